#include "motion/estimator/gravity_low_pass.h"

#include <cmath>

#include "motion/common/all_finite.h"
#include "motion/common/rotation_vector.h"

namespace motion {
namespace estimator {

namespace {

// `v` in the first three lanes, 0 in the last.
inline Eigen::Vector4d DoubleLanes(const Eigen::Vector3f& v) {
  return Eigen::Vector4d(v.x(), v.y(), v.z(), 0.0);
}

// The cross product of the first three lanes of `a` and `b`, as cross3
// gives it, with the kernel of the vector unit where Eigen has one: Eigen
// 3.4's cross3 looks for the packet access flag in the operands' traits,
// where plain matrices no longer carry it, and so always takes the scalar
// kernel. The last lane is a3 b3 - a3 b3 (the scalar kernel: 0).
inline Eigen::Vector4f Cross3(const Eigen::Vector4f& a, const Eigen::Vector4f& b) {
  return Eigen::internal::cross3_impl<Eigen::Architecture::Target, Eigen::Vector4f,
                                      Eigen::Vector4f, float, true>::run(a, b);
}

// `x` turned by the conjugate of the unit quaternion with coefficients `q`
// (x, y, z, w), as Eigen's q.conjugate() * x: x - w t + q.vec() x t, t =
// 2 q.vec() x x. The last lane of `x` is 0 and stays 0. The change to x,
// small beside it over a sample step, is worked out in single precision
// and added in double: the state keeps the double's resolution, which the
// low-pass needs (a single-precision state would not follow changes
// smaller than its rounding over the gain, about 2e-4 m/s^2 at 200 Hz).
inline Eigen::Vector4d TurnBack(const Eigen::Vector4f& q, const Eigen::Vector4d& x) {
  const Eigen::Vector4f v = x.cast<float>();
  const Eigen::Vector4f t = 2.f * Cross3(q, v);
  const Eigen::Vector4f change = Cross3(q, t) - q.w() * t;
  return x + change.cast<double>();
}

}  // namespace

void GravityLowPass::Update(const Eigen::Vector3f& gyro, const Eigen::Vector3f& accel,
                            int64_t timestamp_ns) {
  // The rate is taken as it comes, three floats: gathered into the four
  // lanes of a vector it would pass through memory as pieces and be read
  // back whole, which the processor cannot forward from the stores.
  if (!common::AllFinite(gyro) || !common::AllFinite(accel)) {
    Reset();
    return;
  }
  const double dt = static_cast<double>(timestamp_ns - last_timestamp_ns_) * 1e-9;
  if (last_timestamp_ns_ < 0 || !(dt > 0.0) || dt > kMaxStepS) {
    Reset();
    filtered_ = first_stage_ = DoubleLanes(accel);  // the carried frame starts as the sensor frame
    gravity_in_sensor_frame_ = accel;
    last_gyro_ = gyro;
    last_timestamp_ns_ = start_ns_ = timestamp_ns;
    return;
  }
  // The sensor turned over the step at the mean rate of its two ends: the
  // state, fixed in the carried frame, turns the other way in the sensor's.
  // The step's quaternion is unit to its rounding, and any error it leaves
  // fades with the low-pass.
  const Eigen::Vector3f turn = (0.5f * static_cast<float>(dt)) * (gyro + last_gyro_);
  const Eigen::Vector4f step = common::QuaternionFromRotationVector(turn).coeffs();
  // Sample steps repeat: the gain of the last one is kept.
  if (dt != alpha_dt_) {
    alpha_dt_ = dt;
    alpha_ = second_order_ ? 1.0 - std::exp(-2.0 * dt / time_constant_s_)
                           : 1.0 - std::exp(-dt / time_constant_s_);
  }
  const Eigen::Vector4d a = DoubleLanes(accel);
  if (second_order_) {
    const Eigen::Vector4d first = TurnBack(step, first_stage_);
    first_stage_ = first + alpha_ * (a - first);
    const Eigen::Vector4d out = TurnBack(step, filtered_);
    filtered_ = out + alpha_ * (first_stage_ - out);
  } else {
    const Eigen::Vector4d out = TurnBack(step, filtered_);
    filtered_ = out + alpha_ * (a - out);
  }
  gravity_in_sensor_frame_ = filtered_.head<3>().cast<float>();
  last_gyro_ = gyro;
  last_timestamp_ns_ = timestamp_ns;
  if (!settled_ && static_cast<double>(timestamp_ns - start_ns_) * 1e-9 >= time_constant_s_) {
    settled_ = true;
  }
}

void GravityLowPass::Reset() {
  filtered_.setZero();
  first_stage_.setZero();
  last_gyro_.setZero();
  last_timestamp_ns_ = -1;
  start_ns_ = -1;
  settled_ = false;
  gravity_in_sensor_frame_.setZero();
}

}  // namespace estimator
}  // namespace motion
