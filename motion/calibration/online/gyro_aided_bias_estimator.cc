/*
 * Estimates a magnetometer bias from paired magnetometer and gyroscope samples by least squares.
 * In a constant field the rate of change of m plus g x m equals g x bias, so each pair in Update
 * adds to a 3x3 linear system. Batches that pass the checks go into running totals, which Decide
 * turns into a preliminary or final bias. CheckGyro marks a batch whose rotation rate jumps, and
 * Update then refuses to add it.
 */
#include "motion/calibration/online/gyro_aided_bias_estimator.h"

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <cmath>

namespace online_calibration {
namespace {

constexpr float kMinDeterminant = 0.0001f;
constexpr float kNanosecondsToSeconds = 1e-9f;

Eigen::Matrix3f CrossProductMatrix(const Eigen::Vector3f& v) {
  Eigen::Matrix3f s;
  s << 0.f, -v.z(), v.y(),
       v.z(), 0.f, -v.x(),
       -v.y(), v.x(), 0.f;
  return s;
}

}  // namespace

// Row reduction that takes the largest remaining entry of each column as pivot. A singular matrix
// is not detected and would lead to a division by zero, so Update tests the determinant first.
Eigen::Matrix3f GaussJordanInverse3(const Eigen::Matrix3f& m) {
  Eigen::Matrix3f a = m;
  Eigen::Matrix3f inv = Eigen::Matrix3f::Identity();
  for (int k = 0; k < 3; ++k) {
    int pivot = k;
    for (int i = k + 1; i < 3; ++i) {
      if (std::fabs(a(i, k)) > std::fabs(a(pivot, k))) pivot = i;
    }
    if (pivot != k) {
      a.row(k).swap(a.row(pivot));
      inv.row(k).swap(inv.row(pivot));
    }
    const float scale = 1.f / a(k, k);
    a.row(k) *= scale;
    inv.row(k) *= scale;
    for (int i = 0; i < 3; ++i) {
      if (i == k) continue;
      // Copied first, because the next line changes a(i, k) and inv needs the same factor.
      const float factor = a(i, k);
      a.row(i) -= factor * a.row(k);
      inv.row(i) -= factor * inv.row(k);
    }
  }
  return inv;
}

void GyroAidedBiasEstimator::Initialize(const GyroAidedBiasParameters& parameters) {
  parameters_ = parameters;
  bias_.setZero();
  FullReset();
}

void GyroAidedBiasEstimator::ResetBatch() {
  first_pair_ = true;
  first_gyro_ = true;
  gyro_smooth_ = true;
  batch_start_ns_ = 0;
  last_pair_ns_ = 0;
  last_gyro_ns_ = 0;
  batch_matrix_.setZero();
  batch_vector_.setZero();
  last_mag_.setZero();
  last_gyro_.setZero();
}

void GyroAidedBiasEstimator::FullReset() {
  ResetBatch();
  total_matrix_.setZero();
  total_vector_.setZero();
  has_preliminary_ = false;
  variance_bounds_.setConstant(parameters_.initial_variance_bound);
}

uint8_t GyroAidedBiasEstimator::Update(int64_t t, const Eigen::Vector3f& m,
                                       const Eigen::Vector3f& g) {
  // A non-finite pair would poison the totals and then the bias.
  if (!m.allFinite() || !g.allFinite()) return kGyroAidedNone;
  if (first_pair_) {
    last_mag_ = m;
    batch_start_ns_ = last_pair_ns_ = t;
    first_pair_ = false;
  } else if (t <= last_pair_ns_) {
    ResetBatch();
  } else {
    // Subtracted as integers before the conversion, since a float cannot hold a large nanosecond
    // timestamp exactly.
    const float dt = static_cast<float>(t - last_pair_ns_) * kNanosecondsToSeconds;
    last_pair_ns_ = t;
    const Eigen::Vector3f r = (m - last_mag_) / dt + g.cross(m);
    const Eigen::Matrix3f s = CrossProductMatrix(g);
    // One rotation axis is not enough: a rate of (0, 0, 1) adds diag(1, 1, 0), whose determinant
    // is 0. A further rate of (1, 0, 0) makes it diag(1, 2, 1), determinant 2.
    batch_matrix_ += s.transpose() * s;
    batch_vector_ += s.transpose() * r;
    last_mag_ = m;
  }
  const int64_t elapsed = t - batch_start_ns_;
  if (elapsed >= parameters_.max_batch_ns) {
    FullReset();
    return kGyroAidedTimeout;
  }
  if (elapsed <= parameters_.min_batch_ns) return kGyroAidedNone;
  if (!gyro_smooth_) {
    ResetBatch();
    return kGyroAidedNone;
  }
  // Added on trial and taken back on both refusals below. total_vector_ is added only on
  // acceptance, so the two totals cover the same batches. After a determinant refusal the batch is
  // kept and goes on growing.
  total_matrix_ += batch_matrix_;
  if (!(std::fabs(total_matrix_.determinant()) > kMinDeterminant)) {
    total_matrix_ -= batch_matrix_;
    return kGyroAidedNone;
  }
  const Eigen::Matrix3f p = GaussJordanInverse3(total_matrix_);
  if (p(0, 0) < variance_bounds_[0] && p(1, 1) < variance_bounds_[1] &&
      p(2, 2) < variance_bounds_[2]) {
    total_vector_ += batch_vector_;
    variance_bounds_ = p.diagonal();
    return Decide(p);
  }
  total_matrix_ -= batch_matrix_;
  ResetBatch();
  return kGyroAidedNone;
}

// Every path resets the batch, which is already in the totals and would otherwise be added twice.
uint8_t GyroAidedBiasEstimator::Decide(const Eigen::Matrix3f& p) {
  const Eigen::Vector3f v = p.diagonal();
  if (!(v.maxCoeff() < parameters_.preliminary_variance)) {
    ResetBatch();
    return kGyroAidedNone;
  }
  if (v.maxCoeff() < parameters_.final_variance) {
    const Eigen::Vector3f previous = bias_;
    bias_ = p * total_vector_;
    // Only a final bias that follows a preliminary one is tested for a jump. Too large a jump
    // restores the preliminary bias and discards the totals.
    if (has_preliminary_ &&
        !((bias_ - previous).cwiseAbs().maxCoeff() <= parameters_.max_bias_jump)) {
      bias_ = previous;
      FullReset();
      return kGyroAidedNone;
    }
    FullReset();
    return kGyroAidedFinal;
  }
  if (has_preliminary_) {
    ResetBatch();
    return kGyroAidedNone;
  }
  bias_ = p * total_vector_;
  ResetBatch();
  has_preliminary_ = true;
  return kGyroAidedPreliminary;
}

void GyroAidedBiasEstimator::CheckGyro(int64_t t, const Eigen::Vector3f& g) {
  if (t >= batch_start_ns_ && first_gyro_) {
    last_gyro_ = g;
    last_gyro_ns_ = t;
    first_gyro_ = false;
    return;
  }
  if (t <= last_gyro_ns_) {
    gyro_smooth_ = false;
    return;
  }
  const float dt = static_cast<float>(t - last_gyro_ns_) * kNanosecondsToSeconds;
  last_gyro_ns_ = t;
  // The fastest-changing axis decides: 0.1 rad/s within 0.005 s is 20 rad/s^2. The mark stays
  // until the batch is reset.
  if (((g - last_gyro_).cwiseAbs() / dt).maxCoeff() > parameters_.max_angular_acceleration) {
    gyro_smooth_ = false;
  }
  last_gyro_ = g;
}

}  // namespace online_calibration
