// Reference model of the local geomagnetic field (world frame east, north,
// up) and its prediction in the sensor frame.
#ifndef MOTION_MEASUREMENTS_MAGNETOMETER_MEASUREMENT_MODEL_H_
#define MOTION_MEASUREMENTS_MAGNETOMETER_MEASUREMENT_MODEL_H_

#include <Eigen/Core>
#include <cstdint>

#include "motion/common/physical_constants.h"

namespace motion {
namespace measurements {

class MagnetometerMeasurementModel {
 public:
  static constexpr double kDefaultFieldNormUt = common::kDefaultFieldNormUt;
  static constexpr double kDefaultInclinationRad = common::kDefaultMagInclinationRad;
  static constexpr double kDefaultDeclinationRad = 0.203936874958726;
  static constexpr double kMaxAbsInclinationRad = 1.5707963267949;
  static constexpr double kMinFieldNormUt = 10.0;
  static constexpr double kMaxFieldNormUt = 80.0;

  MagnetometerMeasurementModel();
  virtual ~MagnetometerMeasurementModel() = default;

  // B = n * (sin(decl) cos(incl), cos(decl) cos(incl), -sin(incl)); the
  // inclination is positive downward, the declination from north toward east.
  Eigen::Vector3d ComputeFieldVector(double field_norm_ut, double declination_rad,
                                     double inclination_rad) const;

  // Each refuses a value outside its range (NaN included) with an error
  // line and keeps the previous value.
  bool SetInclination(double inclination_rad);
  bool SetFieldNorm(double field_norm_ut);
  // No range; a non-finite value is refused.
  bool SetDeclination(double declination_rad);

  // Validation alone, with the same error lines as the setters.
  bool IsValidInclination(double inclination_rad) const;
  bool IsValidFieldNorm(double field_norm_ut) const;
  bool IsValidDeclination(double declination_rad) const;

  // The field at `inclination_rad` (the filter's inclination state, not the
  // stored one) with the stored declination, rotated by the inverse of
  // `attitude` (x, y, z, w); unit strength when `normalize` is set.
  Eigen::Vector3f PredictFieldInSensorFrame(const Eigen::Vector4d& attitude,
                                            double inclination_rad, bool normalize) const;

  // Derivative of PredictFieldInSensorFrame with respect to the inclination.
  Eigen::Vector3f PredictFieldInclinationDerivativeInSensorFrame(const Eigen::Vector4d& attitude,
                                                                 double inclination_rad,
                                                                 bool normalize) const;

  // The world-frame field of PredictFieldInSensorFrame (before the
  // rotation) and its derivative with respect to the inclination, from one
  // sine and cosine of the inclination.
  void FieldAtInclination(double inclination_rad, bool normalize, Eigen::Vector3d* field,
                          Eigen::Vector3d* derivative) const;

  double field_norm_ut() const { return field_norm_ut_; }
  double inclination_rad() const { return inclination_rad_; }
  double declination_rad() const { return declination_rad_; }
  const Eigen::Vector3d& field_world() const { return field_world_; }
  // Changes whenever the reference field does (never 0), so that a user
  // can tell a change without comparing the field.
  uint32_t field_version() const { return field_version_; }

 private:
  void UpdateFieldWorld();

  double field_norm_ut_ = kDefaultFieldNormUt;
  double inclination_rad_ = kDefaultInclinationRad;
  double declination_rad_ = kDefaultDeclinationRad;
  // Sine and cosine of the declination, kept with it.
  double sin_declination_ = 0.0;
  double cos_declination_ = 1.0;
  Eigen::Vector3d field_world_;
  uint32_t field_version_ = 0;
};

}  // namespace measurements
}  // namespace motion

#endif  // MOTION_MEASUREMENTS_MAGNETOMETER_MEASUREMENT_MODEL_H_
