/*
 * Selects well-spread points from a sample stream and tests whether they lie at nearly one
 * distance from a given centre. Initialize sets the limits, Update collects points until the set
 * is full, and NormQuality judges them without changing them. Distances between points are
 * compared as squares, which saves a root per stored point.
 */
#include "motion/calibration/online/diversity_checker.h"

#include <cmath>

namespace online_calibration {
namespace {

float SquaredDistance(const float a[3], const float b[3]) {
  const float dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
  return dx * dx + dy * dy + dz * dz;
}

}  // namespace

void DiversityChecker::Initialize(const DiversityParameters& parameters) {
  threshold_tuning_sq_ = parameters.threshold_tuning * parameters.threshold_tuning;
  max_distance_tuning_sq_ = parameters.max_distance_tuning * parameters.max_distance_tuning;
  // Needs the squared tunings set above. A field of 50 with a threshold tuning of 0.5 gives 50 *
  // 50 * 0.25 = 625, a least distance of 25.
  UpdateLocalField(parameters.local_field > 0.f ? parameters.local_field : 1.f);
  min_num_diverse_vectors_ =
      parameters.min_num_diverse_vectors == 0 ? 1 : parameters.min_num_diverse_vectors;
  max_num_max_distance_ = parameters.max_num_max_distance;
  var_threshold_ = parameters.var_threshold;
  max_min_threshold_ = parameters.max_min_threshold;
  Reset();
}

void DiversityChecker::UpdateLocalField(float field) {
  if (!(field > 0.f)) return;
  threshold_ = field * field * threshold_tuning_sq_;
  max_distance_ = field * field * max_distance_tuning_sq_;
}

void DiversityChecker::Reset() {
  for (auto& point : points_) point[0] = point[1] = point[2] = 0.f;
  num_points_ = 0;
  num_max_distance_violations_ = 0;
  full_ = false;
}

void DiversityChecker::Update(const float p[3]) {
  if (full_) return;
  for (uint32_t i = 0; i < num_points_; ++i) {
    // Stored points are tried in order and the first one too near or too far decides, so a sample
    // counts at most one violation.
    const float d = SquaredDistance(p, points_[i]);
    if (d < threshold_) return;
    if (d > max_distance_) {
      ++num_max_distance_violations_;
      return;
    }
  }
  for (int k = 0; k < 3; ++k) points_[num_points_][k] = p[k];
  if (++num_points_ == kMaxPoints) full_ = true;
}

bool DiversityChecker::NormQuality(const float centre[3]) const {
  // Strictly more points than the minimum are needed, so n below is at least 1. A violation limit
  // of 0 fails every set.
  if (num_points_ <= min_num_diverse_vectors_ ||
      num_max_distance_violations_ >= max_num_max_distance_) {
    return false;
  }
  float sum = 0.f, sum_sq = 0.f, lowest = 0.f, highest = 0.f;
  for (uint32_t i = 0; i < num_points_; ++i) {
    const float r = std::sqrt(SquaredDistance(points_[i], centre));
    if (i == 0) lowest = highest = r;
    if (r < lowest) lowest = r;
    if (r > highest) highest = r;
    if (highest - lowest > max_min_threshold_) return false;
    sum += r;
    sum_sq += r * r;
  }
  const float n = static_cast<float>(num_points_);
  // Radii of 49 and 51 give (5002 - 10000 / 2) / 2 = 1.
  const float variance = (sum_sq - sum * sum / n) / n;
  return variance < var_threshold_;
}

}  // namespace online_calibration
