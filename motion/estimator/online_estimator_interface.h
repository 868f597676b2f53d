// The estimator as the session drives it.
#ifndef MOTION_ESTIMATOR_ONLINE_ESTIMATOR_INTERFACE_H_
#define MOTION_ESTIMATOR_ONLINE_ESTIMATOR_INTERFACE_H_

#include <cstdint>
#include <functional>

#include "motion/common/calibration_data.h"
#include "motion/common/callbacks.h"
#include "motion/common/measurement_data.h"
#include "motion/common/published_pose.h"
#include "motion/common/sensor_pose_state.h"
#include "motion/proto/estimator_configuration.h"

struct _location_tenebrel_keelmark_InertialTraceMetadata;

namespace motion {
namespace estimator {

using InertialTraceMetadataProto = _location_tenebrel_keelmark_InertialTraceMetadata;

// Bit set telling which parts of a calibration record are to be taken over.
using CalibrationTypeFlagsValue = uint32_t;

// A one-axis sample (the IMU temperature).
struct Sensor1Axis {
  common::SensorType sensor_type = common::kSensorTypeUnspecified;
  float data = 0.f;
  int64_t timestamp_ns = 0;
};

class OnlineEstimatorInterface {
 public:
  virtual ~OnlineEstimatorInterface() = default;
  virtual void Reset() = 0;
  virtual void ResetFromProto(const proto::InertialEstimatorConfiguration& configuration) = 0;
  virtual bool ConfigureMetadata(const InertialTraceMetadataProto& metadata) = 0;
  virtual bool RegisterCalibrationNotificationSubscriber(common::CalibrationCallback callback) = 0;
  virtual void RegisterFilterReInitCallback(common::FilterReInitCallback callback) = 0;
  virtual void RegisterPoseRateCallback(common::PoseRateCallback callback) = 0;
  virtual bool SetCalibration(const common::ThreeAxisCalibrationData& calibration,
                              CalibrationTypeFlagsValue flags) = 0;
  virtual void Set1AxisMeasurement(const Sensor1Axis& sample) = 0;
  // True when the sample led to a new filter state.
  virtual bool Set3AxisMeasurement(const common::Sensor3Axis& sample) = 0;
  // How many samples given to Set3AxisMeasurement were discarded so far
  // (refused as calibrated, implausible, saturated or out of order), so
  // that a caller can tell a discarded sample from one that is still
  // waiting for its partner.
  virtual uint64_t discarded_samples() const { return 0; }
  virtual void SetMagAnomalyScore(float score) = 0;
  virtual const common::PoseState& GetLatestState() const = 0;
  // The published part of GetLatestState(), which an estimator may form
  // without the rest.
  virtual void GetLatestPublishedPose(common::PublishedPose* pose) const {
    *pose = common::ToPublishedPose(GetLatestState());
  }
};

}  // namespace estimator
}  // namespace motion

#endif  // MOTION_ESTIMATOR_ONLINE_ESTIMATOR_INTERFACE_H_
