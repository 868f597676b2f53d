// Simulated recordings for the online calibration tests: a device with a
// distorted magnetometer, turned through a script of motions.
#ifndef TESTS_CALIBRATION_ONLINE_CALIBRATION_FIXTURE_H_
#define TESTS_CALIBRATION_ONLINE_CALIBRATION_FIXTURE_H_

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "motion/calibration/online_calibration.h"
#include "tools/common/motion_simulator.h"

namespace keelmark_test {

// The hard-iron offset and soft-iron matrix of the simulated magnetometer:
// a few percent of scale error and one percent of cross-axis coupling. The
// sphere fit does not model the soft iron, so its centre is off by up to
// about 2 uT (45 uT times the distortion, partly averaged out).
inline Eigen::Vector3d TrueMagOffset() { return Eigen::Vector3d(20.0, -15.0, 30.0); }
inline Eigen::Matrix3d TrueSoftIron() {
  Eigen::Matrix3d m;
  m << 1.02, 0.01, -0.005,
       0.01, 0.98, 0.008,
       -0.005, 0.008, 1.01;
  return m;
}

// Gyroscope and magnetometer samples of `script` simulated with `options`,
// as the calibration algorithms take them, in time order.
inline std::vector<online_calibration::SensorData> SimulatedSamples(
    const std::string& script, keelmark_tools::SimulationOptions options) {
  std::string error;
  EXPECT_TRUE(keelmark_tools::ParseMotionScript(script, &options.script, &error)) << error;
  keelmark_tools::SimulatedRecording recording;
  EXPECT_TRUE(keelmark_tools::Simulate(options, &recording, &error)) << error;
  std::vector<online_calibration::SensorData> samples;
  for (const auto& s : recording.samples) {
    if (s.sensor_type != 2 && s.sensor_type != 3) continue;
    online_calibration::SensorData d;
    d.type = static_cast<uint8_t>(s.sensor_type);
    d.timestamp_ns = s.timestamp_ns;
    for (int i = 0; i < 3; ++i) d.data[i] = s.values[i];
    samples.push_back(d);
  }
  return samples;
}

// Samples of `script` with sensor noise and the distorted magnetometer.
inline std::vector<online_calibration::SensorData> SimulatedSamples(const std::string& script,
                                                                    uint64_t seed = 7) {
  keelmark_tools::SimulationOptions options;
  options.seed = seed;
  options.mag_hard_iron_ut = TrueMagOffset();
  options.mag_soft_iron = TrueSoftIron();
  return SimulatedSamples(script, options);
}

inline float OffsetError(const online_calibration::CalibrationDataThreeAxis& c) {
  return (Eigen::Vector3f(c.offset[0], c.offset[1], c.offset[2]) - TrueMagOffset().cast<float>())
      .norm();
}

}  // namespace keelmark_test

#endif  // TESTS_CALIBRATION_ONLINE_CALIBRATION_FIXTURE_H_
