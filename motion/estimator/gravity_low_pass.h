// A gravity reference that rejects the hand's linear accelerations: the
// accelerometer samples are low-passed in a frame carried by the
// bias-corrected gyroscope alone. In a frame that does not turn with the
// device gravity is constant, while a linear acceleration integrates to a
// bounded velocity and so averages out over a few seconds. The low-pass is
// kept in the sensor frame of the latest sample: over each step its state
// is turned back by the step's rotation, which is the same as rotating the
// samples into the carried frame and the output out of it, without
// carrying the frame itself. The rotation is never corrected by
// measurement updates: it drifts slowly with the gyroscope's errors but
// never jumps. The vectors have four lanes (x, y, z and a zero), which the
// vector unit takes whole.
#ifndef MOTION_ESTIMATOR_GRAVITY_LOW_PASS_H_
#define MOTION_ESTIMATOR_GRAVITY_LOW_PASS_H_

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <cmath>
#include <cstdint>

namespace motion {
namespace estimator {

class GravityLowPass {
 public:
  // A step between samples longer than this restarts the low-pass: the
  // gyroscope cannot carry the frame over it.
  static constexpr double kMaxStepS = 0.1;

  // `time_constant_s` > 0 (checked by the caller). A first-order low-pass,
  // or with `second_order` two first-order stages of half the time constant
  // each (the same delay, a steeper fall: a 1 Hz shake is damped by the
  // square of what one stage does).
  GravityLowPass(double time_constant_s, bool second_order)
      : time_constant_s_(time_constant_s), second_order_(second_order) {}

  // Feeds one sample: `gyro` already bias-corrected (rad/s), `accel` the
  // specific force (m/s^2), both in the sensor frame. A sample that is not
  // finite, not later than the previous one or after a step longer than
  // kMaxStepS restarts the low-pass (a non-finite one is then left out).
  void Update(const Eigen::Vector3f& gyro, const Eigen::Vector3f& accel, int64_t timestamp_ns);

  // Forgets everything: the next sample starts afresh.
  void Reset();

  // True once the low-pass has run for a time constant since its start, so
  // that its output is an average rather than the latest samples.
  bool settled() const { return settled_; }
  bool empty() const { return last_timestamp_ns_ < 0; }

  // The low-passed specific force in the sensor frame of the latest sample
  // (zero while empty).
  const Eigen::Vector3f& GravityInSensorFrame() const { return gravity_in_sensor_frame_; }

 private:
  double time_constant_s_;
  bool second_order_;
  // The output and, of the second order, the first stage; in the sensor
  // frame of the latest sample. Each in the first three lanes, the last 0.
  Eigen::Vector4d filtered_ = Eigen::Vector4d::Zero();
  Eigen::Vector4d first_stage_ = Eigen::Vector4d::Zero();
  Eigen::Vector3f last_gyro_ = Eigen::Vector3f::Zero();
  int64_t last_timestamp_ns_ = -1;
  int64_t start_ns_ = -1;
  bool settled_ = false;
  // The low-pass gain of a step of alpha_dt_ seconds (none yet: NaN).
  double alpha_dt_ = std::nan("");
  double alpha_ = 0.0;
  // The first three lanes of filtered_, in float, for the callers.
  Eigen::Vector3f gravity_in_sensor_frame_ = Eigen::Vector3f::Zero();
};

}  // namespace estimator
}  // namespace motion

#endif  // MOTION_ESTIMATOR_GRAVITY_LOW_PASS_H_
