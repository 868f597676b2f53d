/*
 * Supplies the imperfections that are layered onto an ideal motion: range checks for the options,
 * a gyroscope error matrix, the acceleration felt away from the centre of rotation, and a seeded
 * hand motion. The functions share no state. HandAcceleration draws its sinusoids once, in the
 * constructor, and At only evaluates them, so times can be asked for in any order.
 */
#include "tools/common/motion_realism.h"

#include <cmath>
#include <random>

namespace keelmark_tools {

bool ValidateRealism(const RealismOptions& o, std::string* error) {
  const auto fail = [error](const std::string& text) {
    *error = text;
    return false;
  };
  // The limits are written as negated comparisons because a comparison with NaN is false, so NaN
  // is refused as well.
  if (!o.lever_arm_m.allFinite() || !(o.lever_arm_m.norm() <= 1.0)) {
    return fail("the lever arm must be finite and at most 1 m long");
  }
  if (!(o.hand_accel_mps2 >= 0.0 && o.hand_accel_mps2 <= 50.0)) {
    return fail("the hand acceleration must lie in [0, 50] m/s^2");
  }
  if (!o.gyro_scale.allFinite() || !o.gyro_misalignment_rad.allFinite() ||
      !(o.gyro_scale.cwiseAbs().maxCoeff() <= 0.2) ||
      !(o.gyro_misalignment_rad.cwiseAbs().maxCoeff() <= 0.2)) {
    return fail("gyroscope scale errors and misalignments must be finite and at most 0.2");
  }
  if (!(std::abs(o.truth_delay_s) <= 1.0)) return fail("the truth delay must lie in [-1, 1] s");
  if (!(std::abs(o.disturbance_dip_rad) <= M_PI / 2.0)) {
    return fail("the disturbance dip change must lie in [-pi/2, pi/2]");
  }
  return true;
}

Eigen::Matrix3d GyroErrorMatrix(const RealismOptions& o) {
  Eigen::Matrix3d m = Eigen::Matrix3d::Identity();
  m.diagonal() += o.gyro_scale;
  const Eigen::Vector3d& c = o.gyro_misalignment_rad;
  m(0, 1) = m(1, 0) = c.x();
  m(0, 2) = m(2, 0) = c.y();
  m(1, 2) = m(2, 1) = c.z();
  return m;
}

// Turning steadily at 2 rad/s about z with the point 0.1 m out on x gives (-0.4, 0, 0) m/s^2,
// which points back at the centre.
Eigen::Vector3d LeverArmAcceleration(const Eigen::Vector3d& rate,
                                     const Eigen::Vector3d& angular_accel,
                                     const Eigen::Vector3d& lever_arm) {
  return angular_accel.cross(lever_arm) + rate.cross(rate.cross(lever_arm));
}

HandAcceleration::HandAcceleration(uint64_t seed, double rms_mps2) {
  std::mt19937_64 engine(seed ^ 0x68616e64ull);  // a stream apart from the sensor noise
  // Keeps the top 53 bits, as many as a double holds, for a value in [0, 1). Standard
  // distributions may give different numbers with another library.
  const auto uniform = [&engine]() { return static_cast<double>(engine() >> 11) * 0x1.0p-53; };
  for (int axis = 0; axis < 3; ++axis) {
    for (int k = 0; k < kTerms; ++k) {
      frequency_hz_[axis][k] = 0.5 + 2.0 * uniform();
      phase_[axis][k] = 2.0 * M_PI * uniform();
    }
  }
  // Each unit sinusoid has a mean square of 1/2.
  amplitude_ = rms_mps2 / std::sqrt(0.5 * kTerms);
}

Eigen::Vector3d HandAcceleration::At(double t) const {
  Eigen::Vector3d a = Eigen::Vector3d::Zero();
  if (amplitude_ == 0.0) return a;
  for (int axis = 0; axis < 3; ++axis) {
    for (int k = 0; k < kTerms; ++k) {
      a[axis] += std::sin(2.0 * M_PI * frequency_hz_[axis][k] * t + phase_[axis][k]);
    }
  }
  return amplitude_ * a;
}

}  // namespace keelmark_tools
