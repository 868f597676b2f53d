/*
 * Fits a sphere to magnetometer samples in one of two modes. In batch mode samples gather in kasa_
 * and diversity_ until there are enough over a long enough time; Evaluate then accepts or rejects
 * the fit, and the batch is cleared either way. In continuous mode continuous_fit_ takes every
 * sample and its results are copied out.
 */
#include "motion/calibration/online/sphere_fit_mag_cal.h"

#include <cmath>
#include <cstring>

namespace online_calibration {

bool GetMagDiverseCalPreset(int selector, SphereFitParameters* sphere_fit,
                            DiversityParameters* diversity) {
  if (sphere_fit == nullptr || diversity == nullptr) return false;
  *sphere_fit = SphereFitParameters();
  // Clearing the lowest bit makes selectors 2 and 3 share the 3 s window; the others get 1 s.
  sphere_fit->min_batch_window_us = (selector & ~1) == 2 ? 3000000u : 1000000u;
  *diversity = {6.0f, 10.0f, 48.0f, 0.5f, 2.552f, 8, 1};
  return true;
}

void SphereFitMagCal::Initialize(const SphereFitParameters& sphere_fit,
                                 const DiversityParameters& diversity) {
  Reset();
  update_time_us_ = 0;
  radius_ = 0.f;
  min_batch_window_us_ = sphere_fit.min_batch_window_us;
  std::memcpy(bias_, sphere_fit.initial_bias, sizeof(bias_));
  std::memcpy(matrix_, sphere_fit.matrix, sizeof(matrix_));
  diversity_.Initialize(diversity);
}

// Clears collected samples only: bias_ and radius_ survive, so Update can reset right after an
// accepted fit.
void SphereFitMagCal::Reset() {
  kasa_.Reset();
  diversity_.Reset();
  batch_start_us_ = 0;
  batching_ = false;
  continuous_fit_.Reset();
}

void SphereFitMagCal::EnableContinuousFit(const ContinuousFitParameters& parameters) {
  continuous_fit_.Initialize(parameters);
  continuous_ = true;
  continuous_soft_iron_ = parameters.soft_iron;
}

void SphereFitMagCal::Seed(const float bias[3], const Eigen::Matrix3f& matrix) {
  Reset();
  std::memcpy(bias_, bias, sizeof(bias_));
  if (continuous_) continuous_fit_.Seed(Eigen::Vector3f(bias[0], bias[1], bias[2]), matrix);
}

bool SphereFitMagCal::Update(uint64_t t_us, const float p[3]) {
  if (continuous_) {
    if (!continuous_fit_.Update(static_cast<int64_t>(t_us) * 1000, Eigen::Vector3f(p[0], p[1], p[2]))) {
      return false;
    }
    for (int i = 0; i < 3; ++i) bias_[i] = continuous_fit_.offset()[i];
    radius_ = continuous_fit_.radius();
    update_time_us_ = t_us;
    return true;
  }
  diversity_.Update(p);
  kasa_.Accumulate(p[0], p[1], p[2]);
  if (kasa_.n == 1) {
    batch_start_us_ = t_us;
    batching_ = true;
  }
  const uint64_t elapsed = t_us - batch_start_us_;
  if (kasa_.n < kMinBatchSamples || elapsed <= min_batch_window_us_) {
    // Reached only while the batch is not ready: one still short of samples at the age limit is
    // dropped, this sample included.
    if (elapsed > kMaxBatchAgeUs) Reset();
    return false;
  }
  const bool accepted = Evaluate(t_us);
  Reset();
  return accepted;
}

bool SphereFitMagCal::Evaluate(uint64_t t_us) {
  kasa_.Normalize();
  const Eigen::Vector3f lambda = SymmetricEigenvalues3(kasa_.Covariance());
  const float sum = lambda.sum();
  // For points spread evenly over a sphere the covariance eigenvalues add up to the squared
  // radius: at 48 uT each is 768, the sum 2304 and its root 48. The negated test below also
  // rejects NaN, and flat point sets fail its eigenvalue ratio.
  const float spread = sum > 0.f ? std::sqrt(sum) : 0.f;
  if (!(spread < kMaxRadiusUt && kMaxEigenvalueRatio * lambda.minCoeff() > lambda.maxCoeff() &&
        spread > kMinRadiusUt)) {
    return false;
  }
  Eigen::Vector3f centre;
  float radius = 0.f;
  if (!kasa_.Fit(&centre, &radius, kMaxRadiusUt, kMinRadiusUt)) return false;
  // Sets the point distances for later batches, even if this fit is rejected below; the points
  // judged here were chosen with the earlier ones.
  diversity_.UpdateLocalField(radius);
  if (!diversity_.NormQuality(centre.data()) ||
      diversity_.num_max_distance_violations() > kMaxDistanceViolations) {
    return false;
  }
  for (int i = 0; i < 3; ++i) bias_[i] = centre[i];
  update_time_us_ = t_us;
  radius_ = radius;
  return true;
}

}  // namespace online_calibration
