// A plain nine-axis Madgwick update (gradient-descent orientation filter,
// beta 0.1): the yardstick that the estimator benchmarks divide their
// per-sample cost by, so that a figure does not depend on the machine or
// on its load at the time.
#ifndef BENCH_MADGWICK_YARDSTICK_H_
#define BENCH_MADGWICK_YARDSTICK_H_

#include <cstdint>
#include <vector>

#include "motion/common/measurement_data.h"

namespace keelmark_bench {

// Gyroscope (rad/s), accelerometer and magnetometer readings of one instant.
struct ImuTriple {
  int64_t timestamp_ns = 0;
  float gyro[3] = {0.f, 0.f, 0.f};
  float accel[3] = {0.f, 0.f, 0.f};
  float mag[3] = {0.f, 0.f, 0.f};
};

// Groups a recording's samples by timestamp into triples; instants that
// lack one of the three sensors are left out.
std::vector<ImuTriple> GroupByInstant(const std::vector<motion::common::ThreeAxisSample>& samples);

class MadgwickFilter {
 public:
  explicit MadgwickFilter(float beta = 0.1f) : beta_(beta) {}
  // One update over `dt_s` seconds; a zero accelerometer or magnetometer
  // vector leaves the gyroscope integration only.
  void Update(const float gyro[3], const float accel[3], const float mag[3], float dt_s);
  // Attitude quaternion w, x, y, z (sensor to earth).
  const float* quaternion() const { return q_; }

 private:
  float beta_;
  float q_[4] = {1.f, 0.f, 0.f, 0.f};
};

// Runs a fresh filter over the triples (dt from their timestamps) and
// returns the thread CPU time it took, in seconds; `checksum` receives a
// value of the final attitude so that the work cannot be optimised away.
double TimeMadgwickOverRecording(const std::vector<ImuTriple>& triples, float* checksum);

// Thread CPU time in seconds, for timing parts of a benchmark iteration.
double ThreadCpuSeconds();

}  // namespace keelmark_bench

#endif  // BENCH_MADGWICK_YARDSTICK_H_
