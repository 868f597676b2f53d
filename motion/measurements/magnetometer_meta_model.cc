/*
 * Builds one or two magnetometer model variants from the filter configuration and turns samples
 * into pending updates with the active one. CreateVariant gathers noise settings and optional
 * helpers into one bundle, which the chosen model then owns. The variants point to the same
 * reference_field_, so SetMagneticField reaches them through it, but their noise adapters hold an
 * expected norm of their own and are told separately. active_objects_ must belong to
 * active_model_, so the constructor and Activate set them as a pair. An update carries raw
 * pointers into the active variant and must not outlive this object.
 */
#include "motion/measurements/magnetometer_meta_model.h"

#include <utility>

#include "motion/common/logging.h"
#include "motion/measurements/magnetometer_sensor_pose_measurement_models.h"

namespace motion {
namespace measurements {
namespace {

constexpr uint32_t kHeadingOnlyModelType = 1;
// The heading-only Jacobian has no inclination column, so its measurements say nothing about that
// state; these settings ask for an inclination that starts almost certain and does not drift.
constexpr float kHeadingOnlyInclinationProcessNoise = 0.f;
constexpr float kHeadingOnlyInclinationInitialStddev = 1e-5f;

// The two noise settings of one variant: the update's standard deviation,
// with a fallback when it is not positive, and the NIS one, which defaults
// to the update's.
void SetNoise(float measurement_stddev, float nis_stddev, bool low_quality,
              MagnetometerModelObjects* objects) {
  // Zero, negative and NaN settings fail this test, so an absent entry, which reads as 0, ends at
  // the fallback of 60.
  if (measurement_stddev > 0.f) {
    objects->measurement_stddev_ut = measurement_stddev;
  } else if (low_quality) {
    KM_LOG(WARNING) << "low-quality magnetometer measurement model noise not set to a valid "
                       "value.  Using default: "
                    << MagnetometerMetaModel::kFallbackStddevUt;
    objects->measurement_stddev_ut = MagnetometerMetaModel::kFallbackStddevUt;
  } else {
    KM_LOG(ERROR) << "Magnetometer model noise was not set to a valid value! Using default value: "
                  << MagnetometerMetaModel::kFallbackStddevUt;
    objects->measurement_stddev_ut = MagnetometerMetaModel::kFallbackStddevUt;
  }
  // Needs measurement_stddev_ut in its final form, fallback included: settings 2 and 5 give 2 and
  // 5, 2 and 0 give 2 and 2, 0 and 0 give 60 and 60.
  objects->nis_stddev_ut = nis_stddev > 0.f ? nis_stddev : objects->measurement_stddev_ut;
}

std::unique_ptr<MagnetometerModelInterface> CreateVariant(
    const proto::FilterParameters& parameters, const proto::MagnetometerModelFlags& flags,
    bool low_quality, const MagnetometerMeasurementModel* reference_field,
    debug::DebugMatrixLoggerInterface* debug_logger) {
  auto objects = std::make_unique<MagnetometerModelObjects>();
  if (flags.use_gain_modifier) {
    objects->gain_modifier = std::make_unique<gain_modifiers::MagnetometerGainModifier>();
  }
  if (flags.use_noise_adapter) {
    objects->noise_adapter = std::make_unique<NormBasedNoiseAdapter>(
        static_cast<float>(MagnetometerMeasurementModel::kDefaultFieldNormUt),
        NormBasedNoiseAdapter::kDefaultNoiseScale, NormBasedNoiseAdapter::kDefaultTracerWeight,
        debug_logger);
  }
  if (flags.use_nis_verifier) {
    objects->verifier = std::make_unique<NisModelVerifier>();
    const proto::ModelVerifierParameters& limits = parameters.model_verifier;
    // An unset maximum reads as 0 and leaves the verifier's own maximum in place, whereas the
    // minimum is passed on even when 0.
    if (limits.max_mag_norm > 0.f) objects->verifier->set_max_meas_norm(limits.max_mag_norm);
    objects->verifier->set_min_meas_norm(limits.min_mag_norm);
  }

  const bool heading_only = flags.model_type == kHeadingOnlyModelType;
  if (heading_only) {
    objects->inclination_process_noise = kHeadingOnlyInclinationProcessNoise;
    objects->inclination_initial_stddev = kHeadingOnlyInclinationInitialStddev;
  } else {
    objects->inclination_process_noise =
        static_cast<float>(parameters.process_noise_parameters.mag_inclination);
    objects->inclination_initial_stddev =
        static_cast<float>(parameters.initial_state_uncertainties_parameters.mag_inclination);
  }

  const proto::MeasurementNoiseParameters& noise = parameters.measurement_noise_parameters;
  const proto::MeasurementNoiseParameters& nis_noise = parameters.nis_noise_parameters;
  if (low_quality) {
    SetNoise(noise.low_quality_mag_stddev, nis_noise.low_quality_mag_stddev, true,
             objects.get());
  } else {
    SetNoise(noise.mag_stddev, nis_noise.mag_stddev, false, objects.get());
  }
  objects->normalize_measurement = flags.normalize_measurement;
  objects->heading_about_vertical = flags.heading_only_about_vertical;
  objects->sideways_about_vertical = flags.full_model_sideways_about_vertical;

  if (heading_only) {
    // The move empties `objects`, so its settings have to be written before this point.
    return std::make_unique<MagnetometerSensorPoseHeadingOnlyMeasurementModel>(
        reference_field, std::move(objects));
  }
  return std::make_unique<MagnetometerSensorPoseMeasurementModel>(reference_field,
                                                                  std::move(objects));
}

}  // namespace

MagnetometerMetaModel::MagnetometerMetaModel(const proto::FilterParameters& parameters,
                                             const proto::FilterFlags& flags,
                                             debug::DebugMatrixLoggerInterface* debug_logger) {
  // The address stays valid for the models because reference_field_ is declared before them, hence
  // destroyed after them, and the class cannot be copied.
  nominal_model_ = CreateVariant(parameters, flags.magnetometer_flags, false, &reference_field_,
                                 debug_logger);
  active_model_ = nominal_model_.get();
  if (flags.has_low_quality_magnetometer_flags) {
    low_quality_model_ = CreateVariant(parameters, flags.low_quality_magnetometer_flags, true,
                                       &reference_field_, debug_logger);
    active_model_ = low_quality_model_.get();
  }
  active_objects_ = active_model_->GetMutableObjects();
}

// Covariances are built in squared microtesla, adapted, widened and then normalised, in that
// order. With a deviation of 2 for both, an extra of 1, no adapter and a sample of length 50, the
// update variance is (4 + 1) / 2500 = 0.002 and the NIS variance 4 / 2500 = 0.0016.
PendingMeasurementUpdate MagnetometerMetaModel::CreateMeasurement(
    const common::Sensor3Axis& sample, float extra_stddev_ut) {
  MagnetometerModelObjects* objects = active_objects_;
  PendingMeasurementUpdate update;
  common::FilterMeasurement& m = update.measurement;
  m.SetValue(sample.data);
  const float variance = objects->measurement_stddev_ut * objects->measurement_stddev_ut;
  const float nis_variance = objects->nis_stddev_ut * objects->nis_stddev_ut;
  m.covariance = Eigen::Matrix3f::Identity() * variance;
  m.nis_covariance = Eigen::Matrix3f::Identity() * nis_variance;
  m.use_nis_covariance = true;
  m.timestamp_ns = sample.timestamp_ns;
  // Has to see the sample before normalisation, because the expected norm is in microtesla and a
  // unit vector would hide the length error.
  if (objects->noise_adapter) objects->noise_adapter->Adapt(&m, "mag");
  if (extra_stddev_ut > 0.f) {
    m.covariance += Eigen::Matrix3f::Identity() * (extra_stddev_ut * extra_stddev_ut);
  }
  if (objects->normalize_measurement) {
    // `norm` keeps the measured length, so the verifier's length limits
    // apply to the raw sample. A zero sample stays zero.
    const float r = m.value.norm();
    // Skipping a zero sample avoids dividing by zero; its covariances then stay in squared
    // microtesla.
    if (r != 0.f) {
      m.value /= r;
      const float scale = 1.f / (r * r);
      m.covariance *= scale;
      m.nis_covariance *= scale;
    }
  }
  update.model = active_model_;
  update.verifier = objects->verifier.get();
  update.gain_modifier = objects->gain_modifier.get();
  return update;
}

bool MagnetometerMetaModel::SetMagneticField(double field_norm_ut, double inclination_rad,
                                             double declination_rad) {
  // Checking the values up front makes the change all or nothing; with the setters alone, a
  // refused norm would come after the declination was already replaced. The chain stops at the
  // first refused value.
  if (!reference_field_.IsValidDeclination(declination_rad) ||
      !reference_field_.IsValidInclination(inclination_rad) ||
      !reference_field_.IsValidFieldNorm(field_norm_ut)) {
    return false;
  }
  // The inactive variant is updated too, so a later switch does not compare samples with the old
  // norm.
  for (MagnetometerModelInterface* model : {nominal_model_.get(), low_quality_model_.get()}) {
    if (model != nullptr && model->GetMutableObjects()->noise_adapter) {
      model->GetMutableObjects()->noise_adapter->SetExpectedNorm(
          static_cast<float>(field_norm_ut));
    }
  }
  return reference_field_.SetDeclination(declination_rad) &&
         reference_field_.SetInclination(inclination_rad) &&
         reference_field_.SetFieldNorm(field_norm_ut);
}

bool MagnetometerMetaModel::SwitchToLowQualityModel() {
  // Asking for the model already in use returns before Activate, which keeps its verifier state
  // and traced peak.
  if (low_quality_model_ == nullptr || active_model_ == low_quality_model_.get()) return false;
  Activate(low_quality_model_.get());
  return true;
}

bool MagnetometerMetaModel::SwitchToNominalModel() {
  if (active_model_ == nominal_model_.get()) return false;
  Activate(nominal_model_.get());
  return true;
}

// CreateMeasurement and TrackSample do not feed the adapter of an inactive variant, so its peak
// dates from its last active period; the resets drop such old state before the next sample.
void MagnetometerMetaModel::Activate(MagnetometerModelInterface* model) {
  active_model_ = model;
  active_objects_ = model->GetMutableObjects();
  MagnetometerModelObjects* objects = active_objects_;
  if (objects->noise_adapter) objects->noise_adapter->ResetPeakTracer();
  if (objects->verifier) objects->verifier->Reset();
}

}  // namespace measurements
}  // namespace motion
