// A small generator of IMU and magnetometer streams with known truth: a
// device rotating at a scripted rate, gravity and a fixed field, sensor
// noise and a constant gyroscope bias.
#ifndef TESTS_SUPPORT_SYNTHETIC_MOTION_H_
#define TESTS_SUPPORT_SYNTHETIC_MOTION_H_

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <cmath>
#include <functional>
#include <random>
#include <vector>

#include "motion/common/measurement_data.h"

namespace keelmark_test {

struct MotionSettings {
  double rate_hz = 100.0;
  double duration_s = 20.0;
  double gravity = 9.81;
  double field_norm_ut = 45.0;
  double inclination_rad = 1.0;  // positive: the field points below the horizon
  Eigen::Vector3d gyro_bias = Eigen::Vector3d::Zero();
  double gyro_noise = 0.0;   // rad/s per sample
  double accel_noise = 0.0;  // m/s^2 per sample
  double mag_noise = 0.0;    // uT per sample
  // Body angular rate as a function of time; still by default.
  std::function<Eigen::Vector3d(double)> angular_rate = [](double) {
    return Eigen::Vector3d::Zero();
  };
  Eigen::Quaterniond initial_attitude = Eigen::Quaterniond::Identity();  // body to world
  int64_t start_ns = 1'000'000'000;
  unsigned seed = 7;
};

struct Tick {
  int64_t timestamp_ns;
  motion::common::Sensor3Axis gyro, accel, mag;
  Eigen::Quaterniond truth;  // body to world at this time
};

// Field in the east-north-up world frame, declination 0.
inline Eigen::Vector3d WorldField(const MotionSettings& s) {
  return s.field_norm_ut *
         Eigen::Vector3d(0.0, std::cos(s.inclination_rad), -std::sin(s.inclination_rad));
}

inline std::vector<Tick> GenerateMotion(const MotionSettings& s) {
  std::mt19937 rng(s.seed);
  std::normal_distribution<double> unit(0.0, 1.0);
  auto noise = [&](double sigma) {
    return Eigen::Vector3d(sigma * unit(rng), sigma * unit(rng), sigma * unit(rng));
  };
  const int n = static_cast<int>(s.duration_s * s.rate_hz);
  const double dt = 1.0 / s.rate_hz;
  const Eigen::Vector3d field = WorldField(s);
  std::vector<Tick> ticks;
  ticks.reserve(n);
  Eigen::Quaterniond q = s.initial_attitude.normalized();
  for (int i = 0; i < n; ++i) {
    const double t = i * dt;
    Tick tick;
    tick.timestamp_ns = s.start_ns + static_cast<int64_t>(std::llround(t * 1e9));
    tick.truth = q;
    const Eigen::Vector3d w = s.angular_rate(t);
    const Eigen::Matrix3d world_to_body = q.toRotationMatrix().transpose();
    auto fill = [&](motion::common::Sensor3Axis* out, motion::common::SensorType type,
                    const Eigen::Vector3d& v) {
      out->sensor_type = type;
      out->timestamp_ns = tick.timestamp_ns;
      out->data = v.cast<float>();
      out->calibration_state = motion::common::kCalibrationStateRaw;
    };
    fill(&tick.gyro, motion::common::kSensorTypeGyroscope, w + s.gyro_bias + noise(s.gyro_noise));
    fill(&tick.accel, motion::common::kSensorTypeAccelerometer,
         world_to_body * Eigen::Vector3d(0, 0, s.gravity) + noise(s.accel_noise));
    fill(&tick.mag, motion::common::kSensorTypeMagnetometer,
         world_to_body * field + noise(s.mag_noise));
    ticks.push_back(tick);
    // Exact integration over the step at the midpoint rate.
    const Eigen::Vector3d wm = s.angular_rate(t + 0.5 * dt);
    const double angle = wm.norm() * dt;
    if (angle > 0) q = (q * Eigen::Quaterniond(Eigen::AngleAxisd(angle, wm.normalized()))).normalized();
  }
  return ticks;
}

// Angle of the rotation between two attitudes, and its parts about the
// world vertical (heading) and about a horizontal axis (tilt).
struct AttitudeError {
  double total_rad, heading_rad, tilt_rad;
};

inline AttitudeError CompareAttitudes(const Eigen::Quaterniond& estimate,
                                      const Eigen::Quaterniond& truth) {
  Eigen::Quaterniond e = estimate * truth.inverse();
  if (e.w() < 0) e.coeffs() = -e.coeffs();
  const double w = std::min(1.0, std::fabs(e.w()));
  AttitudeError out;
  out.total_rad = 2.0 * std::acos(w);
  out.heading_rad = 2.0 * std::atan(std::fabs(e.z() / e.w()));
  out.tilt_rad = 2.0 * std::acos(std::min(1.0, std::sqrt(e.w() * e.w() + e.z() * e.z())));
  return out;
}

inline Eigen::Quaterniond PoseAttitude(const Eigen::Matrix<double, 17, 1>& state) {
  return Eigen::Quaterniond(state[9], state[6], state[7], state[8]).normalized();
}

}  // namespace keelmark_test

#endif  // TESTS_SUPPORT_SYNTHETIC_MOTION_H_
