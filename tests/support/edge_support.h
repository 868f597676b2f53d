// Shared pieces of the estimator edge-case tests: configurations, sample
// builders and loggers that record what the estimator tells them.
#ifndef TESTS_SUPPORT_EDGE_SUPPORT_H_
#define TESTS_SUPPORT_EDGE_SUPPORT_H_

#include <Eigen/Core>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "motion/common/measurement_data.h"
#include "motion/debug/debug_matrix_logger.h"
#include "motion/estimator/default_configuration.h"
#include "motion/estimator/health/estimator_health_logger_interface.h"
#include "motion/estimator/inertial_navigation_filter.h"
#include "motion/proto/estimator_configuration.h"

namespace keelmark_test {

// Zeroing the bytes leaves every has_ flag false and every number 0, so a test starts from a
// configuration with nothing present. This needs the struct to stay plain data: a member with a
// constructor, such as a std::string, would be overwritten by the memset.
inline motion::proto::InertialEstimatorConfiguration EmptyEstimatorConfig() {
  motion::proto::InertialEstimatorConfiguration c;
  std::memset(&c, 0, sizeof(c));
  return c;
}

// The built-in filter configuration with the given update mode and
// dynamics model type.
inline motion::proto::InertialNavigationFilterConfiguration FilterConfig(uint32_t update_mode,
                                                                         uint32_t dynamics) {
  // Starting from the defaults keeps the noise and threshold settings usable; a test that needs
  // another value changes it on the returned copy.
  motion::proto::InertialNavigationFilterConfiguration f =
      motion::estimator::DefaultFilterConfiguration();
  f.update_mode = update_mode;
  f.dynamics_model_type = dynamics;
  return f;
}

inline motion::proto::InertialEstimatorConfiguration EstimatorConfig(
    const motion::proto::InertialNavigationFilterConfiguration& filter) {
  auto c = EmptyEstimatorConfig();
  // The flag is false after zeroing, so it has to be set together with the nested configuration.
  c.has_inertial_navigation_filter_configuration = true;
  c.inertial_navigation_filter_configuration = filter;
  return c;
}

inline std::unique_ptr<motion::estimator::InertialNavigationFilter> MakeFilter(
    const motion::proto::InertialNavigationFilterConfiguration& config,
    motion::debug::DebugMatrixLoggerInterface* debug_logger = nullptr,
    motion::estimator::health::EstimatorHealthLoggerInterface* health_logger = nullptr) {
  // The filter gets its own heap copy of the configuration, so later changes to the caller's
  // struct do not reach it. The loggers go in as raw pointers and stay the caller's: declare them
  // before the filter, so that they are destroyed after it.
  return std::make_unique<motion::estimator::InertialNavigationFilter>(
      std::make_unique<motion::proto::InertialNavigationFilterConfiguration>(config), debug_logger,
      health_logger);
}

// The state defaults to raw, so a test that wants a sample taken as already calibrated must say
// so, as Imu() does.
inline motion::common::Sensor3Axis Sample(motion::common::SensorType type, int64_t t,
                                          const Eigen::Vector3f& v,
                                          uint32_t state = motion::common::kCalibrationStateRaw) {
  motion::common::Sensor3Axis s;
  s.sensor_type = type;
  s.timestamp_ns = t;
  s.data = v;
  s.calibration_state = state;
  return s;
}

// A device lying flat and still: gravity along body z.
inline const Eigen::Vector3f& FlatAccel() {
  // A function-local static is built once on first use and lives until the program ends, so the
  // returned reference can serve as a default argument.
  static const Eigen::Vector3f a(0.f, 0.f, 9.81f);
  return a;
}

// Both samples and the measurement itself carry the same time t. With the defaults this is a
// device at rest: no rotation, and gravity along body z.
inline motion::common::ImuMeasurement Imu(int64_t t, const Eigen::Vector3f& gyro = Eigen::Vector3f::Zero(),
                                          const Eigen::Vector3f& accel = FlatAccel()) {
  motion::common::ImuMeasurement m;
  m.gyro = Sample(motion::common::kSensorTypeGyroscope, t, gyro, motion::common::kCalibrationStateCalibrated);
  m.accel = Sample(motion::common::kSensorTypeAccelerometer, t, accel,
                   motion::common::kCalibrationStateCalibrated);
  m.timestamp_ns = t;
  return m;
}

// Streams begin at 1 s rather than 0, which leaves room for a test to use earlier, still positive
// times.
constexpr int64_t kStartNs = 1'000'000'000;
constexpr int64_t kStepNs = 10'000'000;  // 100 Hz

// Feeds IMU samples k = first..last (inclusive) at kStartNs + k * kStepNs.
inline void FeedImu(motion::estimator::InertialNavigationFilter* filter, int first, int last,
                    const Eigen::Vector3f& gyro = Eigen::Vector3f::Zero()) {
  // The product is computed in 64 bits because kStepNs is int64_t. For example, first = 0 and last
  // = 100 feed 101 samples from 1.00 s to 2.00 s. To continue a stream without a gap or a repeated
  // time, start the next call at last + 1; a last below first feeds nothing.
  for (int k = first; k <= last; ++k) filter->SetImuMeasurement(Imu(kStartNs + k * kStepNs, gyro));
}

// Records every named value, with its time.
class RecordingDebugLogger : public motion::debug::DebugMatrixLoggerInterface {
 public:
  struct Entry {
    std::string name;
    int64_t timestamp_ns;
  };
  // The matrix values are dropped. The name is copied into a std::string, so the caller's buffer
  // may go away afterwards, but it must not be null. The three overloads share one list, which
  // keeps the call order across value types.
  void LogFloatMatrix(const char* name, int64_t t, const float*, int, int, bool) override {
    entries.push_back({name, t});
  }
  void LogDoubleMatrix(const char* name, int64_t t, const double*, int, int, bool) override {
    entries.push_back({name, t});
  }
  void LogIntMatrix(const char* name, int64_t t, const int32_t*, int, int, bool) override {
    entries.push_back({name, t});
  }
  // Times of the entries called `name`, in order.
  std::vector<int64_t> TimesOf(const std::string& name) const {
    // The name must match in full, and repeated times are kept, so the size of the result is the
    // number of times that name was logged.
    std::vector<int64_t> out;
    for (const Entry& e : entries)
      if (e.name == name) out.push_back(e.timestamp_ns);
    return out;
  }
  std::vector<Entry> entries;
};

// Keeps the samples it is shown; counts the events the tests look at.
class RecordingHealthLogger : public motion::estimator::health::EstimatorHealthLoggerInterface {
 public:
  void LogFilterInitialization(float, float, float) override {}
  void LogFirstImuTimestamp(int64_t) override {}
  // Calibrated and raw samples go to separate lists: the order within each list is kept, but not
  // the order between a raw sample and a calibrated one.
  void LogCalibratedSample(const motion::common::Sensor3Axis& s) override {
    calibrated.push_back(s);
  }
  void LogRawSample(const motion::common::Sensor3Axis& s) override { raw.push_back(s); }
  void LogPoseState(const motion::common::PoseState&) override {}
  void LogValue(float) override {}
  void LogInvalidMeasurementUpdate(motion::common::SensorType) override {}
  void LogMagInvalidModelRatio(float) override {}
  void LogCalibration(const motion::common::ThreeAxisCalibrationData&, bool) override {}
  void LogReinitializationTriggered() override { ++reinitializations; }
  // The lengths are kept in seconds, so the list's size also tells how many gaps were reported.
  void LogTimeGap(float seconds) override { time_gaps.push_back(seconds); }
  void LogGyroSampleRate(float) override {}
  void LogText(const std::string&) override {}
  void LogGyroSaturation() override { ++gyro_saturations; }
  void LogFilterDestruction() override {}

  // Calibrated samples of one type, in the order they reached the filter.
  std::vector<motion::common::Sensor3Axis> CalibratedOf(motion::common::SensorType type) const {
    // The sensor types are interleaved in the shared list, so this returns a filtered copy.
    std::vector<motion::common::Sensor3Axis> out;
    for (const auto& s : calibrated)
      if (s.sensor_type == type) out.push_back(s);
    return out;
  }

  std::vector<motion::common::Sensor3Axis> raw, calibrated;
  std::vector<float> time_gaps;
  // These counts run for the logger's whole life and are not reset here; a test with several
  // phases compares against an earlier reading.
  int reinitializations = 0;
  int gyro_saturations = 0;
};

}  // namespace keelmark_test

#endif  // TESTS_SUPPORT_EDGE_SUPPORT_H_
