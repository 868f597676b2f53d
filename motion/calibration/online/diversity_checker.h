// Keeps a set of well-spread magnetometer samples of one batch and judges
// how well they lie on a sphere around a fitted centre.
#ifndef MOTION_CALIBRATION_ONLINE_DIVERSITY_CHECKER_H_
#define MOTION_CALIBRATION_ONLINE_DIVERSITY_CHECKER_H_

#include <cstdint>

namespace online_calibration {

struct DiversityParameters {
  float var_threshold = 0.f;        // uT^2, variance of the point radii
  float max_min_threshold = 0.f;    // uT, spread of the point radii
  float local_field = 0.f;          // uT, field strength before the first fit
  float threshold_tuning = 0.f;     // times the field: least distance between points
  float max_distance_tuning = 0.f;  // times the field: largest distance between points
  uint32_t min_num_diverse_vectors = 0;
  uint32_t max_num_max_distance = 0;
};

class DiversityChecker {
 public:
  static constexpr uint32_t kMaxPoints = 30;

  void Initialize(const DiversityParameters& parameters);
  // New thresholds for a field of strength `field` (uT); nothing unless
  // field > 0.
  void UpdateLocalField(float field);
  // Forgets the points and the violations; thresholds stay.
  void Reset();
  // Keeps `p` when no stored point is nearer than the least distance; a
  // stored point farther than the largest distance counts a violation and
  // rejects it. Nothing once 30 points are kept.
  void Update(const float p[3]);
  // Enough points, few enough violations, and point radii around `centre`
  // within the spread and variance limits.
  bool NormQuality(const float centre[3]) const;

  uint32_t num_points() const { return num_points_; }
  uint32_t num_max_distance_violations() const { return num_max_distance_violations_; }
  float threshold() const { return threshold_; }
  float max_distance() const { return max_distance_; }
  bool full() const { return full_; }

 private:
  float points_[kMaxPoints][3] = {};
  uint32_t num_points_ = 0;
  uint32_t num_max_distance_violations_ = 0;
  float threshold_ = 0.f;  // squared distance
  float threshold_tuning_sq_ = 0.f;
  float max_distance_ = 0.f;  // squared distance
  float max_distance_tuning_sq_ = 0.f;
  bool full_ = false;
  uint32_t min_num_diverse_vectors_ = 1;
  uint32_t max_num_max_distance_ = 0;
  float var_threshold_ = 0.f;
  float max_min_threshold_ = 0.f;
};

}  // namespace online_calibration

#endif  // MOTION_CALIBRATION_ONLINE_DIVERSITY_CHECKER_H_
