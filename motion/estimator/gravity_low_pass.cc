#include "motion/estimator/gravity_low_pass.h"

#include <cmath>

#include "motion/common/all_finite.h"
#include "motion/common/rotation_vector.h"

namespace motion {
namespace estimator {

void GravityLowPass::Update(const Eigen::Vector3f& gyro, const Eigen::Vector3f& accel,
                            int64_t timestamp_ns) {
  if (!common::AllFinite(gyro) || !common::AllFinite(accel)) {
    Reset();
    return;
  }
  const Eigen::Vector3d w = gyro.cast<double>();
  const Eigen::Vector3d a = accel.cast<double>();
  const double dt = static_cast<double>(timestamp_ns - last_timestamp_ns_) * 1e-9;
  if (last_timestamp_ns_ < 0 || !(dt > 0.0) || dt > kMaxStepS) {
    Reset();
    filtered_ = first_stage_ = a;  // the carried frame starts as the sensor frame
    gravity_in_sensor_frame_ = accel;
    last_gyro_ = w;
    last_timestamp_ns_ = start_ns_ = timestamp_ns;
    return;
  }
  // The sensor turned over the step at the mean rate of its two ends: the
  // state, fixed in the carried frame, turns the other way in the sensor's.
  // The step's quaternion is unit to its rounding, and any error it leaves
  // fades with the low-pass.
  const Eigen::Quaterniond step =
      common::QuaternionFromRotationVector(Eigen::Vector3d(0.5 * (w + last_gyro_) * dt));
  const Eigen::Quaterniond back = step.conjugate();
  // Sample steps repeat: the gain of the last one is kept.
  if (dt != alpha_dt_) {
    alpha_dt_ = dt;
    alpha_ = second_order_ ? 1.0 - std::exp(-2.0 * dt / time_constant_s_)
                           : 1.0 - std::exp(-dt / time_constant_s_);
  }
  if (second_order_) {
    const Eigen::Vector3d first = back * first_stage_;
    first_stage_ = first + alpha_ * (a - first);
    const Eigen::Vector3d out = back * filtered_;
    filtered_ = out + alpha_ * (first_stage_ - out);
  } else {
    const Eigen::Vector3d out = back * filtered_;
    filtered_ = out + alpha_ * (a - out);
  }
  gravity_in_sensor_frame_ = filtered_.cast<float>();
  last_gyro_ = w;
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
