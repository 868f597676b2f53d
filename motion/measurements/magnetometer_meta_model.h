// Owns the reference field and the nominal and optional low-quality
// magnetometer models, and builds magnetometer measurements for the filter
// with the active one.
#ifndef MOTION_MEASUREMENTS_MAGNETOMETER_META_MODEL_H_
#define MOTION_MEASUREMENTS_MAGNETOMETER_META_MODEL_H_

#include <memory>

#include "motion/common/measurement_data.h"
#include "motion/debug/debug_matrix_logger.h"
#include "motion/measurements/magnetometer_measurement_model.h"
#include "motion/measurements/magnetometer_model_interface.h"
#include "motion/measurements/pending_measurement_update.h"
#include "motion/proto/estimator_configuration.h"

namespace motion {
namespace measurements {

class MagnetometerMetaModel {
 public:
  // Noise used when the configured standard deviation is not positive.
  static constexpr float kFallbackStddevUt = 60.f;

  // Reads measurement_noise_parameters, nis_noise_parameters, model_verifier
  // and the mag_inclination entries of process_noise_parameters and
  // initial_state_uncertainties_parameters from `parameters`, and
  // magnetometer_flags and (when present) low_quality_magnetometer_flags from
  // `flags`; absent fields read as 0. With low-quality flags the low-quality
  // model exists and starts active. `debug_logger` may be null, not owned.
  MagnetometerMetaModel(const proto::FilterParameters& parameters,
                        const proto::FilterFlags& flags,
                        debug::DebugMatrixLoggerInterface* debug_logger);

  MagnetometerMetaModel(const MagnetometerMetaModel&) = delete;
  MagnetometerMetaModel& operator=(const MagnetometerMetaModel&) = delete;

  // An update for one magnetometer sample, explained by the active model and
  // judged by its verifier and gain modifier. `extra_stddev_ut` is added in
  // quadrature to the update's standard deviation (not to the NIS one),
  // before normalisation.
  PendingMeasurementUpdate CreateMeasurement(const common::Sensor3Axis& sample,
                                             float extra_stddev_ut = 0.f);
  // What CreateMeasurement learns from `sample` (the active noise adapter's
  // traced length error), for a sample whose update is not built. `norm` is
  // the sample's length, sample.data.norm().
  void TrackSample(const common::Sensor3Axis& sample, float norm) {
    MagnetometerModelObjects* objects = active_objects_;
    if (objects->noise_adapter) objects->noise_adapter->Track(norm, sample.timestamp_ns, "mag");
  }

  // Applies a new reference field as a whole: when the inclination or the
  // field norm is refused (an error line each), or the declination is not
  // finite, nothing changes and the call returns false. Otherwise the noise
  // adapters expect the new norm as well.
  bool SetMagneticField(double field_norm_ut, double inclination_rad, double declination_rad);

  // Each returns false when nothing changes; otherwise the newly active
  // model's verifier and traced noise peak start afresh.
  bool SwitchToLowQualityModel();
  bool SwitchToNominalModel();

  const MagnetometerModelInterface& active_model() const { return *active_model_; }
  MagnetometerModelInterface* mutable_active_model() { return active_model_; }
  const MagnetometerModelInterface& nominal_model() const { return *nominal_model_; }
  MagnetometerModelInterface* mutable_nominal_model() { return nominal_model_.get(); }
  // Null when not configured.
  const MagnetometerModelInterface* low_quality_model() const {
    return low_quality_model_.get();
  }
  MagnetometerModelInterface* mutable_low_quality_model() { return low_quality_model_.get(); }
  bool low_quality_model_active() const {
    return active_model_ != nominal_model_.get();
  }
  const MagnetometerMeasurementModel& reference_field() const { return reference_field_; }

 private:
  void Activate(MagnetometerModelInterface* model);

  MagnetometerMeasurementModel reference_field_;
  std::unique_ptr<MagnetometerModelInterface> nominal_model_;
  std::unique_ptr<MagnetometerModelInterface> low_quality_model_;
  MagnetometerModelInterface* active_model_ = nullptr;
  // active_model_->GetMutableObjects(), kept for the per-sample path.
  MagnetometerModelObjects* active_objects_ = nullptr;
};

}  // namespace measurements
}  // namespace motion

#endif  // MOTION_MEASUREMENTS_MAGNETOMETER_META_MODEL_H_
