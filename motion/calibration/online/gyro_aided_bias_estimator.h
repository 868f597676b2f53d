// Estimates the magnetometer bias b from how the measured field turns
// against the measured rotation: for a world-fixed field the body-frame
// reading m obeys dm/dt + w x m = w x b. Least squares over batches of
// magnetometer-gyroscope pairs, kept as running totals.
#ifndef MOTION_CALIBRATION_ONLINE_GYRO_AIDED_BIAS_ESTIMATOR_H_
#define MOTION_CALIBRATION_ONLINE_GYRO_AIDED_BIAS_ESTIMATOR_H_

#include <Eigen/Core>
#include <cstdint>

namespace online_calibration {

struct GyroAidedBiasParameters {
  int64_t min_batch_ns = 0;
  int64_t max_batch_ns = 0;
  float final_variance = 0.f;
  float preliminary_variance = 0.f;
  float initial_variance_bound = 0.f;
  float max_bias_jump = 0.f;             // uT
  float max_angular_acceleration = 0.f;  // rad/s^2
};

// Result bits of GyroAidedBiasEstimator::Update.
enum GyroAidedBiasResult : uint8_t {
  kGyroAidedNone = 0x00,
  kGyroAidedPreliminary = 0x04,
  kGyroAidedFinal = 0x08,
  kGyroAidedTimeout = 0x10,
};

// Inverse of `m` by Gauss-Jordan elimination with partial pivoting.
Eigen::Matrix3f GaussJordanInverse3(const Eigen::Matrix3f& m);

class GyroAidedBiasEstimator {
 public:
  // Copies the parameters, zeroes the bias and starts afresh.
  void Initialize(const GyroAidedBiasParameters& parameters);
  // One pair at time t: magnetometer reading m (uT), gyroscope reading g
  // (rad/s). Returns a GyroAidedBiasResult. A pair with a non-finite value
  // is ignored.
  uint8_t Update(int64_t t, const Eigen::Vector3f& m, const Eigen::Vector3f& g);
  // Every gyroscope sample: a rate change faster than the angular
  // acceleration limit, or a time going back, spoils the current batch.
  void CheckGyro(int64_t t, const Eigen::Vector3f& g);
  // Drops the batch and the totals; the bias is kept.
  void FullReset();

  const Eigen::Vector3f& bias() const { return bias_; }
  void set_bias(const Eigen::Vector3f& bias) { bias_ = bias; }
  const Eigen::Matrix3f& total_matrix() const { return total_matrix_; }
  const Eigen::Vector3f& variance_bounds() const { return variance_bounds_; }
  bool has_preliminary() const { return has_preliminary_; }

 private:
  void ResetBatch();
  uint8_t Decide(const Eigen::Matrix3f& p);

  GyroAidedBiasParameters parameters_;
  int64_t batch_start_ns_ = 0;
  int64_t last_pair_ns_ = 0;
  bool first_pair_ = true;
  Eigen::Matrix3f batch_matrix_ = Eigen::Matrix3f::Zero();
  Eigen::Vector3f last_mag_ = Eigen::Vector3f::Zero();
  Eigen::Vector3f batch_vector_ = Eigen::Vector3f::Zero();
  int64_t last_gyro_ns_ = 0;
  bool first_gyro_ = true;
  bool gyro_smooth_ = true;
  Eigen::Vector3f last_gyro_ = Eigen::Vector3f::Zero();
  Eigen::Matrix3f total_matrix_ = Eigen::Matrix3f::Zero();
  Eigen::Vector3f total_vector_ = Eigen::Vector3f::Zero();
  bool has_preliminary_ = false;
  Eigen::Vector3f variance_bounds_ = Eigen::Vector3f::Zero();
  Eigen::Vector3f bias_ = Eigen::Vector3f::Zero();
};

}  // namespace online_calibration

#endif  // MOTION_CALIBRATION_ONLINE_GYRO_AIDED_BIAS_ESTIMATOR_H_
