// An online estimator that records what a session hands to it, in order.
#ifndef TESTS_SUPPORT_FAKE_ONLINE_ESTIMATOR_H_
#define TESTS_SUPPORT_FAKE_ONLINE_ESTIMATOR_H_

#include <string>
#include <vector>

#include "motion/estimator/online_estimator_interface.h"

namespace keelmark_test {

// Computes no estimate. Samples and calibrations go into their own vectors and also into the
// shared `journal`, which is what shows the order between the two kinds. The remaining setters
// drop their input.
class FakeEstimator : public motion::estimator::OnlineEstimatorInterface {
 public:
  void Reset() override {}
  void ResetFromProto(const motion::proto::InertialEstimatorConfiguration&) override {}
  bool ConfigureMetadata(const motion::estimator::InertialTraceMetadataProto&) override {
    return false;
  }
  bool RegisterCalibrationNotificationSubscriber(
      motion::common::CalibrationCallback callback) override {
    // The callback is stored and not called here; a test can call it itself to act as the
    // estimator.
    calibration_subscribers.push_back(std::move(callback));
    return true;
  }
  void RegisterFilterReInitCallback(motion::common::FilterReInitCallback) override {}
  void RegisterPoseRateCallback(motion::common::PoseRateCallback) override {}
  bool SetCalibration(const motion::common::ThreeAxisCalibrationData& cal,
                      motion::estimator::CalibrationTypeFlagsValue flags) override {
    // Pushed together with the flags, so the same index in `calibrations` and `flag_values`
    // belongs to one call.
    calibrations.push_back(cal);
    flag_values.push_back(flags);
    journal.push_back("calibration " + std::to_string(cal.sensor_type()) + " " +
                      std::to_string(cal.bias_timestamp_ns()));
    return true;
  }
  void Set1AxisMeasurement(const motion::estimator::Sensor1Axis&) override {}
  bool Set3AxisMeasurement(const motion::common::Sensor3Axis& s) override {
    samples.push_back(s);
    journal.push_back("sample " + std::to_string(s.sensor_type) + " " +
                      std::to_string(s.timestamp_ns));
    // The state is updated even when `report_new_state` is false; that flag sets just the return
    // value. The sample is stored first, so the count in element 0 starts at 1.
    state.timestamp_ns = s.timestamp_ns;
    state.state[0] = static_cast<double>(samples.size());
    return report_new_state;
  }
  void SetMagAnomalyScore(float) override {}
  // Returns the live member, so a caller that needs the state beyond the next sample has to copy
  // it.
  const motion::common::PoseState& GetLatestState() const override { return state; }

  bool report_new_state = true;
  // A test may preset this; samples change only the timestamp and element 0.
  motion::common::PoseState state;
  std::vector<motion::common::Sensor3Axis> samples;
  std::vector<motion::common::ThreeAxisCalibrationData> calibrations;
  std::vector<motion::estimator::CalibrationTypeFlagsValue> flag_values;
  std::vector<motion::common::CalibrationCallback> calibration_subscribers;
  // "sample <type> <time>" and "calibration <type> <bias time>", in call order.
  std::vector<std::string> journal;
};

}  // namespace keelmark_test

#endif  // TESTS_SUPPORT_FAKE_ONLINE_ESTIMATOR_H_
