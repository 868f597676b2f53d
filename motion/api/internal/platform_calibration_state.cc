/*
 * Keeps two magnetometer calibrations, the platform's and the estimator's, and passes the selected
 * one to a callback. Platform samples drive it: each is compared with the stored bias, and a
 * change or a pending request triggers the callback within that same call. Estimator updates are
 * only stored until then. Nothing here locks, so callers must serialize their calls.
 */
#include "motion/api/internal/platform_calibration_state.h"

#include <cmath>
#include <limits>

#include "motion/api/internal/calibration_utils.h"
#include "motion/common/logging.h"

namespace motion {
namespace api {
namespace internal {
namespace {

// Compared per axis and strictly: one axis moving from 1.0 to 1.1 is enough to count as a change.
constexpr float kBiasChangeThreshold = 0.00001f;
// A hand-over after this long without platform magnetometer events marks
// the in-situ calibration's quality as unknown.
constexpr int64_t kStalePlatformGapNs = 10000000000;

}  // namespace

PlatformCalibrationState::PlatformCalibrationState(
    const proto::SessionConfiguration& configuration,
    common::CalibrationCallback calibration_callback)
    : selection_mode_(configuration.platform_calibration.calibration_selection_mode),
      calibration_callback_(std::move(calibration_callback)) {}

void PlatformCalibrationState::OnPlatformMagnetometerSample(
    const common::ThreeAxisSample& sample) {
  if (sample.sensor_type != common::kSensorTypeMagnetometer) return;
  const Eigen::Vector3f& stored = platform_calibration_.bias();
  bool changed = false;
  for (int i = 0; i < 3; ++i) {
    changed |= std::fabs(sample.bias[i] - stored[i]) > kBiasChangeThreshold;
  }
  if (changed) KM_VLOG(1) << "Platform mag cal change at t=" << sample.timestamp_ns;
  // The first sample is taken even with a zero bias: otherwise its
  // hand-over would carry the default record, which names no sensor.
  if (changed || last_platform_sample_ns_ == -1) ToCalibrationData(sample, &platform_calibration_);
  // Before the first sample the stored time is -1, so dt is then the timestamp plus one.
  const int64_t dt = sample.timestamp_ns - last_platform_sample_ns_;
  last_platform_sample_ns_ = sample.timestamp_ns;
  if (dt > kStalePlatformGapNs && notify_pending_) {
    // Done before Select, so the callback already receives the record with its quality marked.
    internal_calibration_.SetQuality(std::numeric_limits<float>::infinity());
  }
  if ((changed || notify_pending_) && calibration_callback_) calibration_callback_(Select());
  notify_pending_ = false;
}

void PlatformCalibrationState::OnInternalCalibrationUpdate(
    const common::ThreeAxisCalibrationData& calibration) {
  if (calibration.sensor_type() != common::kSensorTypeMagnetometer ||
      calibration.source() != common::kCalSourceInternal) {
    return;
  }
  KM_VLOG(1) << "OnInternalCalibrationUpdate for sensor: " << common::kSensorTypeMagnetometer
             << " at t=" << calibration.bias_timestamp_ns();
  internal_calibration_ = calibration;
  // Gives the record the same source as the platform's, whichever one Select returns.
  internal_calibration_.SetSource(common::kCalSourceUncalSensor);
  has_internal_ = true;
}

// Returns a reference to a member, which later samples or updates overwrite; copy it to keep it.
// In latest mode, equal times choose the platform record.
const common::ThreeAxisCalibrationData& PlatformCalibrationState::Select() const {
  if (!has_internal_) return platform_calibration_;
  switch (selection_mode_) {
    case kSelectPlatformCalibration:
      return platform_calibration_;
    case kSelectLatestCalibration:
      return internal_calibration_.bias_timestamp_ns() > platform_calibration_.bias_timestamp_ns()
                 ? internal_calibration_
                 : platform_calibration_;
    default:
      return internal_calibration_;
  }
}

}  // namespace internal
}  // namespace api
}  // namespace motion
