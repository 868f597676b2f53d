// What the fuzz targets share: a short stream of plausible samples (a
// still start, then turns about two axes) and the check that every pose a
// session publishes is a finite unit quaternion. A check that fails traps,
// so that the fuzzer keeps the input.
#ifndef TESTS_FUZZ_FUZZ_SUPPORT_H_
#define TESTS_FUZZ_FUZZ_SUPPORT_H_

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <Eigen/Geometry>

#include "keelmark/keelmark.h"

namespace keelmark_fuzz {

inline void Require(bool condition) {
  if (!condition) __builtin_trap();
}

// Four seconds at 100 Hz (magnetometer 50 Hz) with a little noise and a
// gyroscope bias: still, turning at 1 rad/s about z, then about x, still
// again; in a 45 uT field of dip 1 rad.
inline const std::vector<keelmark::Sample>& Stream() {
  static const std::vector<keelmark::Sample> samples = [] {
    std::vector<keelmark::Sample> out;
    const Eigen::Vector3d gravity(0.0, 0.0, 9.81);
    const Eigen::Vector3d field(0.0, 45.0 * std::cos(1.0), -45.0 * std::sin(1.0));
    Eigen::Quaterniond attitude = Eigen::Quaterniond::Identity();  // body to world
    uint32_t state = 12345u;
    const auto noise = [&state](double scale) {
      state = state * 1664525u + 1013904223u;
      return scale * (static_cast<double>(state >> 8) / 16777216.0 - 0.5);
    };
    const auto make = [&](keelmark::Sensor sensor, int64_t t, const Eigen::Vector3d& v,
                          double scale) {
      keelmark::Sample sample;
      sample.sensor = sensor;
      sample.timestamp_ns = t;
      for (int k = 0; k < 3; ++k) sample.values[k] = static_cast<float>(v[k] + noise(scale));
      out.push_back(sample);
    };
    const Eigen::Vector3d gyro_bias(0.004, -0.003, 0.002);
    for (int i = 0; i < 400; ++i) {
      const int64_t t = 1000000000 + int64_t{i} * 10000000;
      const Eigen::Vector3d rate = i < 100 || i >= 300 ? Eigen::Vector3d::Zero()
                                   : i < 200           ? Eigen::Vector3d(0.0, 0.0, 1.0)
                                                       : Eigen::Vector3d(1.0, 0.0, 0.0);
      if (!rate.isZero()) attitude = attitude * Eigen::Quaterniond(Eigen::AngleAxisd(0.01, rate));
      const Eigen::Quaterniond to_body = attitude.conjugate();
      make(keelmark::Sensor::kGyroscope, t, rate + gyro_bias, 0.004);
      make(keelmark::Sensor::kAccelerometer, t, to_body * gravity, 0.04);
      if (i % 2 == 0) make(keelmark::Sensor::kMagnetometer, t, to_body * field, 0.6);
    }
    return out;
  }();
  return samples;
}

// Publishes every pose of `session` through the check.
inline void CheckPoses(keelmark::Session* session) {
  session->OnPose([](const keelmark::Pose& pose) {
    double norm2 = 0.0;
    for (double q : pose.attitude) {
      Require(std::isfinite(q));
      norm2 += q * q;
    }
    Require(std::fabs(std::sqrt(norm2) - 1.0) <= 1e-6);
  });
}

// The library's log is silenced: a fuzzer produces millions of refusals.
inline void QuietLog() {
  static const bool done = [] {
    keelmark::LogSettings log;
    log.silent = true;
    keelmark::SetLogSettings(log);
    return true;
  }();
  (void)done;
}

}  // namespace keelmark_fuzz

#endif  // TESTS_FUZZ_FUZZ_SUPPORT_H_
