// Effects of real hand-held recordings that an ideal trajectory lacks: the
// sensor sits off the centre the hand rotates about, the hand accelerates
// on its own, the gyroscope has scale and axis errors, the reference
// system's clock is offset from the sensors', and a nearby magnet tilts the
// field as well as changing its strength.
#ifndef TOOLS_COMMON_MOTION_REALISM_H_
#define TOOLS_COMMON_MOTION_REALISM_H_

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <cstdint>
#include <string>

namespace keelmark_tools {

struct RealismOptions {
  // Position of the sensor in the body frame relative to the point the
  // trajectory moves and rotates (m): adds the tangential and centripetal
  // accelerations alpha x r + w x (w x r).
  Eigen::Vector3d lever_arm_m = Eigen::Vector3d::Zero();
  // Root mean square per world axis of the hand's own linear acceleration
  // while the device moves (m/s^2); none at rest.
  double hand_accel_mps2 = 0.0;
  // Gyroscope reading = (I + diag(scale) + M) * rate + bias + noise, where M
  // is symmetric with zero diagonal and the off-diagonal entries
  // (xy, xz, yz) of gyro_misalignment_rad (axis non-orthogonality).
  Eigen::Vector3d gyro_scale = Eigen::Vector3d::Zero();
  Eigen::Vector3d gyro_misalignment_rad = Eigen::Vector3d::Zero();
  // The truth is stamped late by this many seconds: the row at time T holds
  // the attitude at T - truth_delay_s (negative: stamped early).
  double truth_delay_s = 0.0;
  // Change of the field's dip at the peak of a disturbance episode (rad),
  // its strength kept: a magnet beside the device that tilts the field.
  double disturbance_dip_rad = 0.0;
};

// False, with a message, for values out of range (non-finite, a lever arm
// over 1 m, a hand acceleration over 50 m/s^2, scale or misalignment over
// 0.2, a truth delay over 1 s, a dip change over pi/2).
bool ValidateRealism(const RealismOptions& options, std::string* error);

// I + diag(scale) + the symmetric misalignment.
Eigen::Matrix3d GyroErrorMatrix(const RealismOptions& options);

// Acceleration of a point at `lever_arm` (body frame) on a body turning at
// `rate` with angular acceleration `angular_accel` (both body frame),
// relative to the body's reference point, in the body frame.
Eigen::Vector3d LeverArmAcceleration(const Eigen::Vector3d& rate,
                                     const Eigen::Vector3d& angular_accel,
                                     const Eigen::Vector3d& lever_arm);

// A smooth random hand acceleration in the world frame: per axis a sum of
// three sinusoids between 0.5 and 2.5 Hz with seeded frequencies and phases,
// scaled to the given root mean square. Deterministic for a seed.
class HandAcceleration {
 public:
  HandAcceleration(uint64_t seed, double rms_mps2);
  Eigen::Vector3d At(double t) const;

 private:
  static constexpr int kTerms = 3;
  double amplitude_ = 0.0;
  double frequency_hz_[3][kTerms] = {};
  double phase_[3][kTerms] = {};
};

}  // namespace keelmark_tools

#endif  // TOOLS_COMMON_MOTION_REALISM_H_
