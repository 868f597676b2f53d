// Callback types passed between the session, the estimator and its blocks.
#ifndef MOTION_COMMON_CALLBACKS_H_
#define MOTION_COMMON_CALLBACKS_H_

#include <cstdint>
#include <functional>

#include "motion/common/calibration_data.h"
#include "motion/common/measurement_data.h"
#include "motion/common/published_pose.h"
#include "motion/common/sensor_pose_state.h"

namespace motion {
namespace common {

using JniPoseCallback = std::function<void(SensorPoseState<double, float>)>;
using PoseCallback = std::function<void(const SensorPoseState<double, float>&)>;
using PublishedPoseCallback = std::function<void(const PublishedPose&)>;
using CalibrationCallback = std::function<void(const ThreeAxisCalibrationData&)>;
using PoseRateCallback = std::function<void(float)>;
using FilterReInitCallback = std::function<void(int64_t)>;
using SensorTypeCallback = std::function<void(const SensorType&)>;
using SampleCallback = std::function<void(const Sensor3Axis&)>;
using SamplePredicate = std::function<bool(const Sensor3Axis&)>;
// Accelerometer first, gyroscope second.
using ImuPairCallback = std::function<bool(const Sensor3Axis&, const Sensor3Axis&)>;

}  // namespace common
}  // namespace motion

#endif  // MOTION_COMMON_CALLBACKS_H_
