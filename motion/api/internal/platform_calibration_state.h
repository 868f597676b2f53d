// Chooses between the magnetometer bias that the platform attaches to its
// uncalibrated events and the in-situ calibration of the estimator, and
// hands the chosen one on when the platform bias changes or a hand-over is
// pending.
#ifndef MOTION_API_INTERNAL_PLATFORM_CALIBRATION_STATE_H_
#define MOTION_API_INTERNAL_PLATFORM_CALIBRATION_STATE_H_

#include <cstdint>

#include "motion/common/calibration_data.h"
#include "motion/common/callbacks.h"
#include "motion/common/measurement_data.h"
#include "motion/proto/estimator_configuration.h"

namespace motion {
namespace api {
namespace internal {

// Values of calibration_selection_mode; any other value prefers the
// in-situ calibration once one exists.
constexpr uint32_t kSelectPlatformCalibration = 1;
constexpr uint32_t kSelectLatestCalibration = 2;

class PlatformCalibrationState {
 public:
  PlatformCalibrationState(const proto::SessionConfiguration& configuration,
                           common::CalibrationCallback calibration_callback);

  // The next platform magnetometer event hands a calibration on again.
  void RequestNotification() { notify_pending_ = true; }

  // A platform magnetometer sample carrying the platform's bias; samples of
  // other types are ignored.
  void OnPlatformMagnetometerSample(const common::ThreeAxisSample& sample);

  // An in-situ magnetometer calibration from the estimator; anything else
  // is ignored. Nothing is handed on here.
  void OnInternalCalibrationUpdate(const common::ThreeAxisCalibrationData& calibration);

  // The record the estimator should use now.
  const common::ThreeAxisCalibrationData& Select() const;

  const common::ThreeAxisCalibrationData& platform_calibration() const {
    return platform_calibration_;
  }
  const common::ThreeAxisCalibrationData& internal_calibration() const {
    return internal_calibration_;
  }

 private:
  common::ThreeAxisCalibrationData platform_calibration_;
  common::ThreeAxisCalibrationData internal_calibration_;
  uint32_t selection_mode_ = 0;
  bool has_internal_ = false;
  int64_t last_platform_sample_ns_ = -1;
  bool notify_pending_ = true;
  common::CalibrationCallback calibration_callback_;
};

}  // namespace internal
}  // namespace api
}  // namespace motion

#endif  // MOTION_API_INTERNAL_PLATFORM_CALIBRATION_STATE_H_
