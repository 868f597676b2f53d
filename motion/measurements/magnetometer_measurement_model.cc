/*
 * Keeps a world magnetic field described by strength, declination and inclination, and predicts it
 * in the sensor frame. Each setter validates its value, stores it and then calls UpdateFieldWorld,
 * which refreshes the cached sine and cosine, the field vector and a version number. Predictions
 * take the inclination as an argument instead of using the stored one, but rely on the cached
 * declination terms.
 */
#include "motion/measurements/magnetometer_measurement_model.h"

#include <cmath>

#include "motion/common/logging.h"
#include "motion/measurements/quaternion_rotation.h"

namespace motion {
namespace measurements {
namespace {

// Logs a refused value in the form shared by the validated fields.
bool InRange(const char* what, double value, double low, double high, double previous) {
  // NaN fails both comparisons and is refused too; the bounds themselves are accepted.
  if (value >= low && value <= high) return true;
  KM_LOG(ERROR) << "Provided invalid " << what << " value of " << value
                << ". Value must be between " << low << " and " << high << "."
                << " Maintaining previous value of: " << previous;
  return false;
}

}  // namespace

// Fills the cached values from the initial parameters, so predictions work before any setter is
// called.
MagnetometerMeasurementModel::MagnetometerMeasurementModel() { UpdateFieldWorld(); }

// Declination turns the horizontal part from y toward x, and a positive inclination tips the field
// toward negative z. A norm of 50 with both angles 0 gives (0, 50, 0); an inclination of 30
// degrees gives about (0, 43.3, -25).
Eigen::Vector3d MagnetometerMeasurementModel::ComputeFieldVector(double field_norm_ut,
                                                                 double declination_rad,
                                                                 double inclination_rad) const {
  const double horizontal = std::cos(inclination_rad);
  return field_norm_ut * Eigen::Vector3d(std::sin(declination_rad) * horizontal,
                                         std::cos(declination_rad) * horizontal,
                                         -std::sin(inclination_rad));
}

bool MagnetometerMeasurementModel::IsValidInclination(double inclination_rad) const {
  return InRange("inclination", inclination_rad, -kMaxAbsInclinationRad, kMaxAbsInclinationRad,
                 inclination_rad_);
}

bool MagnetometerMeasurementModel::IsValidFieldNorm(double field_norm_ut) const {
  return InRange("field norm", field_norm_ut, kMinFieldNormUt, kMaxFieldNormUt, field_norm_ut_);
}

// A refused value leaves the parameter, the cached field and the version untouched.
bool MagnetometerMeasurementModel::SetInclination(double inclination_rad) {
  if (!IsValidInclination(inclination_rad)) return false;
  inclination_rad_ = inclination_rad;
  UpdateFieldWorld();
  return true;
}

bool MagnetometerMeasurementModel::SetFieldNorm(double field_norm_ut) {
  if (!IsValidFieldNorm(field_norm_ut)) return false;
  field_norm_ut_ = field_norm_ut;
  UpdateFieldWorld();
  return true;
}

// No range is needed, since the angle is used only through its sine and cosine; infinity or NaN
// would spoil both.
bool MagnetometerMeasurementModel::IsValidDeclination(double declination_rad) const {
  if (std::isfinite(declination_rad)) return true;
  KM_LOG(ERROR) << "Provided invalid declination value of " << declination_rad
                << ". Maintaining previous value of: " << declination_rad_;
  return false;
}

bool MagnetometerMeasurementModel::SetDeclination(double declination_rad) {
  if (!IsValidDeclination(declination_rad)) return false;
  declination_rad_ = declination_rad;
  UpdateFieldWorld();
  return true;
}

// Yields the field and its derivative with respect to inclination from one sine and cosine pair.
// At declination 0 and inclination 0 with `normalize` set, the field is (0, 1, 0) and the
// derivative (0, 0, -1).
void MagnetometerMeasurementModel::FieldAtInclination(double inclination_rad, bool normalize,
                                                      Eigen::Vector3d* field,
                                                      Eigen::Vector3d* derivative) const {
  const double n = normalize ? 1.0 : field_norm_ut_;
  const double s = std::sin(inclination_rad);
  const double c = std::cos(inclination_rad);
  // As ComputeFieldVector(n, declination, inclination).
  *field = n * Eigen::Vector3d(sin_declination_ * c, cos_declination_ * c, -s);
  *derivative = n * Eigen::Vector3d(-sin_declination_ * s, -cos_declination_ * s, -c);
}

Eigen::Vector3f MagnetometerMeasurementModel::PredictFieldInSensorFrame(
    const Eigen::Vector4d& attitude, double inclination_rad, bool normalize) const {
  Eigen::Vector3d field, derivative;
  FieldAtInclination(inclination_rad, normalize, &field, &derivative);
  return RotateByInverseQuaternion(attitude, field).cast<float>();
}

// The rotation does not depend on inclination, so rotating the world-frame derivative gives the
// derivative of the rotated field.
Eigen::Vector3f MagnetometerMeasurementModel::PredictFieldInclinationDerivativeInSensorFrame(
    const Eigen::Vector4d& attitude, double inclination_rad, bool normalize) const {
  Eigen::Vector3d field, derivative;
  FieldAtInclination(inclination_rad, normalize, &field, &derivative);
  return RotateByInverseQuaternion(attitude, derivative).cast<float>();
}

// Has to run after every change of a field parameter, or FieldAtInclination would work with stale
// declination terms.
void MagnetometerMeasurementModel::UpdateFieldWorld() {
  sin_declination_ = std::sin(declination_rad_);
  cos_declination_ = std::cos(declination_rad_);
  field_world_ = ComputeFieldVector(field_norm_ut_, declination_rad_, inclination_rad_);
  // Skips 0 when the counter wraps, so the version is nonzero after any update.
  if (++field_version_ == 0) field_version_ = 1;
}

}  // namespace measurements
}  // namespace motion
