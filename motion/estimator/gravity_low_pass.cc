#include "motion/estimator/gravity_low_pass.h"

#include <cmath>

#include "motion/common/all_finite.h"
#include "motion/common/rotation_vector.h"

namespace motion {
namespace estimator {

void GravityLowPass::Update(const Eigen::Vector3f& gyro, const Eigen::Vector3f& accel,
                            int64_t timestamp_ns) {
  gravity_current_ = false;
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
    last_gyro_ = w;
    last_timestamp_ns_ = start_ns_ = timestamp_ns;
    return;
  }
  // Carry the frame over the step at the mean rate of its two ends.
  const Eigen::Vector3d rotation = 0.5 * (w + last_gyro_) * dt;
  if (rotation.squaredNorm() > 0.0) {
    frame_ = (frame_ * common::QuaternionFromRotationVector(rotation)).normalized();
  }
  const Eigen::Vector3d carried = frame_ * a;
  // Sample steps repeat: the gain of the last one is kept.
  if (dt != alpha_dt_) {
    alpha_dt_ = dt;
    alpha_ = second_order_ ? 1.0 - std::exp(-2.0 * dt / time_constant_s_)
                           : 1.0 - std::exp(-dt / time_constant_s_);
  }
  if (second_order_) {
    first_stage_ += alpha_ * (carried - first_stage_);
    filtered_ += alpha_ * (first_stage_ - filtered_);
  } else {
    filtered_ += alpha_ * (carried - filtered_);
  }
  last_gyro_ = w;
  last_timestamp_ns_ = timestamp_ns;
  if (!settled_ && static_cast<double>(timestamp_ns - start_ns_) * 1e-9 >= time_constant_s_) {
    settled_ = true;
  }
}

void GravityLowPass::Reset() {
  frame_ = Eigen::Quaterniond::Identity();
  filtered_.setZero();
  first_stage_.setZero();
  last_gyro_.setZero();
  last_timestamp_ns_ = -1;
  start_ns_ = -1;
  settled_ = false;
  gravity_current_ = false;
}

}  // namespace estimator
}  // namespace motion
