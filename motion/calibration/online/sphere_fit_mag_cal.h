// The sphere-fit engine of the magnetometer calibration algorithms: batches
// of samples, a diversity check, a Kasa sphere fit and the tests that decide
// whether the fitted centre becomes the new bias.
#ifndef MOTION_CALIBRATION_ONLINE_SPHERE_FIT_MAG_CAL_H_
#define MOTION_CALIBRATION_ONLINE_SPHERE_FIT_MAG_CAL_H_

#include <cstdint>

#include "motion/calibration/online/continuous_mag_fit.h"
#include "motion/calibration/online/diversity_checker.h"
#include "motion/calibration/online/sphere_fit_numerics.h"

namespace online_calibration {

struct SphereFitParameters {
  uint32_t min_batch_window_us = 0;
  float initial_bias[3] = {0.f, 0.f, 0.f};
  float matrix[3][3] = {{1.f, 0.f, 0.f}, {0.f, 1.f, 0.f}, {0.f, 0.f, 1.f}};  // kept, unused
};

// Parameters of MagDiverseCal for a preset selector; false, writing
// nothing, when an output is missing. Selectors 2 and 3 batch over 3 s,
// every other over 1 s. In-situ calibration uses selector 3.
bool GetMagDiverseCalPreset(int selector, SphereFitParameters* sphere_fit,
                            DiversityParameters* diversity);

class SphereFitMagCal {
 public:
  // Batches of at least this many samples are evaluated.
  static constexpr uint32_t kMinBatchSamples = 26;
  // A batch not evaluated within this time is dropped.
  static constexpr uint64_t kMaxBatchAgeUs = 15000000;
  // Accepted range of the batch spread and of the fitted radius, uT.
  static constexpr float kMaxRadiusUt = 70.f;
  static constexpr float kMinRadiusUt = 20.f;
  // Largest ratio of the batch's largest to smallest covariance eigenvalue.
  static constexpr float kMaxEigenvalueRatio = 15.f;
  static constexpr uint32_t kMaxDistanceViolations = 2;

  void Initialize(const SphereFitParameters& sphere_fit, const DiversityParameters& diversity);
  // Adds a sample (uT) at t_us. True when the batch it completes gave a new
  // bias.
  bool Update(uint64_t t_us, const float p[3]);
  // Drops the current batch; bias, radius, fit time and thresholds stay.
  void Reset();

  // From now on every sample refines one continuous fit (ContinuousMagFit)
  // instead of being judged in batches; an accepted fit is the new bias.
  void EnableContinuousFit(const ContinuousFitParameters& parameters);
  bool continuous() const { return continuous_; }
  // Takes a known bias and soft-iron matrix as the current calibration and
  // drops the batch.
  void Seed(const float bias[3], const Eigen::Matrix3f& matrix);
  // The soft-iron matrix of the latest accepted continuous fit (identity
  // for batch fits); calibrated = matrix * (raw - bias).
  const Eigen::Matrix3f& soft_iron() const { return continuous_fit_.matrix(); }
  bool estimates_soft_iron() const { return continuous_ && continuous_soft_iron_; }
  const ContinuousMagFit& continuous_fit() const { return continuous_fit_; }

  const float* GetBias() const { return bias_; }
  float radius() const { return radius_; }
  uint64_t update_time_us() const { return update_time_us_; }
  const DiversityChecker& diversity() const { return diversity_; }
  const KasaFit& kasa() const { return kasa_; }

 private:
  // Evaluates the normalised batch at t_us; true when its fit is accepted.
  bool Evaluate(uint64_t t_us);

  DiversityChecker diversity_;
  KasaFit kasa_;
  uint64_t batch_start_us_ = 0;
  uint64_t update_time_us_ = 0;
  uint32_t min_batch_window_us_ = 0;
  float bias_[3] = {0.f, 0.f, 0.f};
  float radius_ = 0.f;
  bool batching_ = false;
  float matrix_[3][3] = {};
  ContinuousMagFit continuous_fit_;
  bool continuous_ = false;
  bool continuous_soft_iron_ = false;
};

}  // namespace online_calibration

#endif  // MOTION_CALIBRATION_ONLINE_SPHERE_FIT_MAG_CAL_H_
