// Randomised soak through whole sessions of the online estimator: random
// configurations drawn from valid ranges (absent fields included), random
// time gaps, dropouts of each sensor, fixes stamped far in the future or in
// the past, non-finite and absurd samples, calibrations (some with a
// non-finite bias), resets. No published pose may be non-finite, and the
// live heap may not grow once the session has settled.
//
// KEELMARK_SOAK_SESSIONS and KEELMARK_SOAK_SECONDS lengthen the run
// (scripts/soak); the defaults keep it to a few seconds.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <random>
#include <string>

#include "motion/calibration/calibration_type_flags.h"
#include "motion/estimator/default_configuration.h"
#include "motion/estimator/online_estimator.h"
#include "motion/proto/trace_metadata.h"

namespace {
// Runs whole estimator sessions in which one seeded generator decides each random choice, and
// counts the heap they use. The replaced operators new and delete add to and subtract from
// g_live_bytes, a counter shared by the whole process. RunSession notes that counter first, builds
// an estimator from a random configuration, then steps a simulated clock, feeding samples, fixes,
// calibrations and resets while it checks the published poses and the heap growth. The test runs
// one such session per seed and judges the returned Outcome.
std::atomic<int64_t> g_live_bytes{0};
}  // namespace

// Live heap bytes, counted through the replaced global operator new.
void* operator new(std::size_t size) {
  // malloc(0) may return null, which the next line would take for exhaustion, so an empty request
  // asks for one byte.
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  // The usable size is counted, not the requested one, because delete receives only the pointer
  // and must subtract exactly what was added. Relaxed order is enough: the counter guards no other
  // data.
  g_live_bytes.fetch_add(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  return p;
}
// Reports failure by returning null instead of throwing, and then leaves the counter alone.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p != nullptr) {
    g_live_bytes.fetch_add(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  }
  return p;
}
// The array forms forward to the scalar ones, so each block is counted once and in one place.
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  // The size has to be read before free, since the block may not be inspected afterwards.
  g_live_bytes.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}
#pragma GCC diagnostic pop
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { operator delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { operator delete(p); }
// The size argument is ignored: it is the requested size, and subtracting it instead of the usable
// size would make the counter drift.
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

namespace motion {
namespace estimator {
namespace {

using common::Sensor3Axis;
using common::SensorType;

// Falls back when the variable is unset, not a number, zero or negative, so "0" gives the default
// and not an empty run. atoi reads leading digits only: "12x" gives 12.
int EnvOr(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

// Holds the generator behind every draw. The sequence of draws is what a seed means: adding,
// removing or moving a Chance, Uniform or Pick call changes all later values, so a seed noted
// earlier then stands for another session.
class Soak {
 public:
  explicit Soak(unsigned seed) : rng_(seed) {}

  float Uniform(float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng_); }
  bool Chance(double p) { return std::bernoulli_distribution(p)(rng_); }
  // Returns 0 to n - 1; n must be at least 1, or the distribution's range is invalid.
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  // A value from [lo, hi], sometimes 0 (as if absent).
  float MaybeAbsent(float lo, float hi) { return Chance(0.2) ? 0.f : Uniform(lo, hi); }

  proto::InertialEstimatorConfiguration RandomConfiguration() {
    proto::InertialEstimatorConfiguration c;
    // Clears all has_ flags and counts, so a section not filled in below reads as absent.
    std::memset(&c, 0, sizeof(c));
    if (Chance(0.1)) return c;  // the built-in configuration
    c.has_inertial_navigation_filter_configuration = true;
    auto& f = c.inertial_navigation_filter_configuration;
    // Starting from the defaults leaves usable values in the fields that are not drawn here.
    f = DefaultFilterConfiguration();
    f.update_mode = Chance(0.8) ? 2 : 1;
    f.dynamics_model_type = 1 + Pick(3);
    auto& fp = f.filter_parameters;
    auto& noise = fp.measurement_noise_parameters;
    noise.accel_stddev = MaybeAbsent(0.05f, 3.f);
    noise.mag_stddev = MaybeAbsent(0.5f, 20.f);
    noise.velocity_stddev = MaybeAbsent(0.01f, 2.f);
    noise.position_stddev = MaybeAbsent(0.01f, 2.f);
    noise.gyro_bias_stddev = MaybeAbsent(1e-4f, 0.05f);
    auto& init = fp.attitude_estimate_initialization_parameters;
    // Gives 1 to 200 accelerometer samples, while the magnetometer count on the next line runs
    // from 0 to 19 and so may ask for none.
    init.min_accel_samples = 1 + Pick(200);
    init.min_mag_samples = Pick(20);
    // Half the sessions get a timeout of 100 ns, far below the 2.5 to 20 ms between samples; the
    // others get up to 5 s.
    init.timeout_ns = Chance(0.5) ? 100 : static_cast<int64_t>(Uniform(0.f, 5e9f));
    auto& reinit = fp.reinitialization_parameters;
    if (Chance(0.7)) {
      // The section is marked present even if its values are drawn as 0, which happens to both
      // with chance 0.2 * 0.2 = 0.04. Present sections with absent values are thus covered too.
      reinit.has_gyro_rate_change_parameters = true;
      reinit.gyro_rate_change_parameters.max_gap_s = MaybeAbsent(0.05f, 2.f);
      reinit.gyro_rate_change_parameters.relative_change_threshold = MaybeAbsent(0.01f, 0.5f);
    }
    if (Chance(0.5)) {
      fp.has_saturation_thresholds = true;
      fp.saturation_thresholds.accel_threshold = Uniform(30.f, 200.f);
      fp.saturation_thresholds.gyro_threshold = Uniform(10.f, 40.f);
      fp.saturation_thresholds.mag_threshold = Uniform(100.f, 2000.f);
    }
    f.filter_flags.accel_flags.use_accel_verifier = Chance(0.5);
    f.filter_flags.magnetometer_flags.use_nis_verifier = Chance(0.5);
    if (Chance(0.5)) {
      fp.has_metrics_configuration = true;
      auto& metrics = fp.metrics_configuration;
      // Must match the number of entries filled in below, here indices 0 and 1.
      metrics.nis_statistics_count = 2;
      metrics.nis_statistics[0].sensor_type = common::kSensorTypeAccelerometer;
      metrics.nis_statistics[0].nis_statistic_mean = Uniform(1.f, 5.f);
      metrics.nis_statistics[0].track_invalid_durations = Chance(0.5);
      metrics.nis_statistics[1].sensor_type = common::kSensorTypeMagnetometer;
      metrics.nis_statistics[1].nis_statistic_mean = Uniform(1.f, 5.f);
      metrics.nis_statistics[1].track_invalid_durations = Chance(0.5);
    }
    if (Chance(0.5)) RandomMotionAdaptation(&f);
    return c;
  }

  // The motion-adaptation options, each on or off, with values from their
  // useful ranges (or absent).
  void RandomMotionAdaptation(proto::InertialNavigationFilterConfiguration* f) {
    auto& fp = f->filter_parameters;
    f->pose_at_every_imu_sample = Chance(0.5);
    if (Chance(0.5)) {
      auto& g = fp.filtered_gravity;
      fp.has_filtered_gravity = true;
      g.time_constant_s = MaybeAbsent(0.2f, 5.f);
      g.stddev_mps2 = MaybeAbsent(0.05f, 1.f);
      g.update_interval_s = MaybeAbsent(0.01f, 0.5f);
      g.rotation_rate_gain = MaybeAbsent(0.f, 0.2f);
      g.norm_deviation_gain = MaybeAbsent(0.f, 1.f);
      g.second_order = Chance(0.5);
    }
    if (Chance(0.5)) {
      fp.has_tilt_consistency = true;
      fp.tilt_consistency.window_s = MaybeAbsent(0.5f, 5.f);
      fp.tilt_consistency.min_tilt_rad = MaybeAbsent(0.005f, 0.1f);
    }
    if (Chance(0.5)) {
      fp.has_accel_trust = true;
      fp.accel_trust.norm_deviation_gain = MaybeAbsent(0.f, 2.f);
      fp.accel_trust.rotation_rate_gain = MaybeAbsent(0.f, 0.5f);
    }
    if (Chance(0.5)) {
      fp.has_mag_trust = true;
      fp.mag_trust.rotation_rate_gain = MaybeAbsent(0.f, 3.f);
      fp.mag_trust.max_extra_stddev_ut = MaybeAbsent(0.5f, 5.f);
    }
    if (Chance(0.5)) {
      fp.has_mag_disturbance = true;
      fp.mag_disturbance.max_norm_deviation_ut = MaybeAbsent(1.f, 10.f);
      fp.mag_disturbance.max_dip_deviation_rad = MaybeAbsent(0.02f, 0.3f);
    }
    if (Chance(0.5)) {
      auto& b = fp.gyro_bias_learning;
      fp.has_gyro_bias_learning = true;
      b.motion_rate_rps = MaybeAbsent(0.5f, 5.f);
      b.rest_bias_stddev_rps = MaybeAbsent(0.001f, 0.05f);
      b.rest_min_duration_s = MaybeAbsent(0.1f, 2.f);
      b.rest_gyro_deviation_rps = MaybeAbsent(0.01f, 0.1f);
      b.rest_max_rate_rps = MaybeAbsent(0.05f, 0.5f);
      b.rest_accel_deviation_mps2 = MaybeAbsent(0.1f, 1.f);
      b.rest_bias_reopen_stddev_rps = MaybeAbsent(0.001f, 0.05f);
    }
    if (Chance(0.5)) {
      fp.has_outlier_recovery = true;
      fp.outlier_recovery.max_refusal_s = MaybeAbsent(0.5f, 5.f);
      fp.outlier_recovery.reopen_attitude_stddev_rad = MaybeAbsent(0.01f, 0.5f);
      fp.outlier_recovery.reopen_gyro_bias_stddev_rps = MaybeAbsent(0.001f, 0.05f);
      // Without this draw the gate fields keep what DefaultFilterConfiguration gave them, so
      // outlier recovery runs both with and without random gate values.
      if (Chance(0.5)) {
        auto& r = fp.outlier_recovery;
        r.gate_window_s = MaybeAbsent(0.2f, 4.f);
        r.gate_max_norm_deviation_ut = MaybeAbsent(1.f, 10.f);
        r.gate_max_dip_deviation_rad = MaybeAbsent(0.02f, 0.3f);
        r.gate_max_norm_stddev_ut = MaybeAbsent(0.3f, 3.f);
        r.gate_max_dip_stddev_rad = MaybeAbsent(0.01f, 0.1f);
        r.gate_min_turn_rad = MaybeAbsent(0.1f, 1.f);
      }
    }
    auto& mag = f->filter_flags.magnetometer_flags;
    mag.model_type = Pick(2);
    mag.full_model_sideways_about_vertical = Chance(0.5);
    mag.normalize_measurement = Chance(0.5);
    f->filter_flags.accel_flags.normalize_accel = Chance(0.5);
    if (Chance(0.5)) {
      f->has_multi_rate_interval_s = true;
      // Compared with the sample period of 2.5 to 20 ms, the interval can be shorter than one step
      // or span many.
      f->multi_rate_interval_s = MaybeAbsent(0.002f, 0.3f);
    }
    if (Chance(0.5)) {
      f->has_exponential_attitude_step = true;
      // The flag and the value are drawn separately, so an explicit false occurs as well as an
      // absent field.
      f->exponential_attitude_step = Chance(0.5);
    }
  }

  // A sample of `type` at time t on a slowly turning device, now and then
  // corrupted.
  Sensor3Axis RandomSample(SensorType type, int64_t t) {
    // Kept in double: a float's 24-bit mantissa would round nanosecond timestamps of this size.
    const double s = static_cast<double>(t) * 1e-9;
    Sensor3Axis out;
    out.sensor_type = type;
    out.timestamp_ns = t;
    out.calibration_state = common::kCalibrationStateRaw;
    const Eigen::Vector3f noise(Uniform(-1.f, 1.f), Uniform(-1.f, 1.f), Uniform(-1.f, 1.f));
    switch (type) {
      case common::kSensorTypeGyroscope:
        // The three signals use unrelated sine rates and do not describe one consistent motion, so
        // a session can test finiteness and memory but not accuracy.
        out.data = Eigen::Vector3f(0.5f * std::sin(0.3 * s), 0.4f * std::cos(0.2 * s), 0.3f) +
                   0.01f * noise;
        break;
      case common::kSensorTypeAccelerometer:
        out.data = Eigen::Vector3f(0.3f * std::sin(0.7 * s), 0.2f, 9.78f) + 0.1f * noise;
        break;
      case common::kSensorTypeMagnetometer:
        out.data = Eigen::Vector3f(20.f * std::cos(0.3 * s), 20.f * std::sin(0.3 * s), -38.f) +
                   0.5f * noise;
        break;
      default:
        // Velocity and position fixes land here and stay within 0.1 of zero on each axis.
        out.data = 0.1f * noise;
    }
    if (Chance(0.002)) out.data[Pick(3)] = std::numeric_limits<float>::quiet_NaN();
    // These values are finite but extreme: squaring -3e38 overflows a float to infinity, so a
    // check of the input for finiteness alone does not catch the trouble they cause.
    if (Chance(0.002)) out.data[Pick(3)] = Chance(0.5) ? 1e7f : -3e38f;
    // The accelerometer's z value of 9.78 becomes about 391, above any threshold drawn in
    // RandomConfiguration (30 to 200). Applied last, it can also turn -3e38 into negative
    // infinity.
    if (Chance(0.001)) out.data *= 40.f;  // saturation levels
    return out;
  }

  common::ThreeAxisCalibrationData RandomCalibration(int64_t t) {
    common::ThreeAxisCalibrationData cal;
    const SensorType types[] = {common::kSensorTypeGyroscope, common::kSensorTypeMagnetometer,
                                common::kSensorTypeAccelerometer};
    cal.SetSensorType(types[Pick(3)]);
    Eigen::Vector3f bias(Uniform(-5.f, 5.f), Uniform(-5.f, 5.f), Uniform(-5.f, 5.f));
    // Brings a gyroscope bias from within 5 down to within 0.05 per axis, small beside the
    // simulated rates.
    if (cal.sensor_type() == common::kSensorTypeGyroscope) bias *= 0.01f;
    if (Chance(0.1)) bias[Pick(3)] = std::numeric_limits<float>::quiet_NaN();
    cal.SetBias(bias, Chance(0.5) ? common::kCalSourceInternal : common::kCalSourceUncalSensor, t);
    cal.SetQuality(Uniform(0.f, 10.f));
    return cal;
  }

  // The result of one session; peak_bytes is growth over the heap level at its start, not an
  // absolute size.
  struct Outcome {
    int64_t poses = 0;
    int64_t non_finite_poses = 0;
    int64_t peak_bytes = 0;
  };

  Outcome RunSession(int seconds) {
    Outcome outcome;
    // Taken before the estimator is built, so that the estimator's own allocation counts towards
    // the peak.
    const int64_t base_bytes = g_live_bytes.load(std::memory_order_relaxed);
    auto estimator = std::make_unique<OnlineEstimator>(RandomConfiguration(), nullptr, nullptr,
                                                       nullptr);
    proto::InertialTraceMetadata metadata;
    std::memset(&metadata, 0, sizeof(metadata));
    metadata.has_magnetic_field = true;
    metadata.magnetic_field.field_norm_ut = Uniform(30.f, 60.f);
    metadata.magnetic_field.inclination_rad = Uniform(-1.2f, 1.2f);
    estimator->ConfigureMetadata(metadata);

    // 50 Hz gives a step of 20 ms and 400 Hz one of 2.5 ms; the rate stays fixed for the session.
    const int64_t period_ns = static_cast<int64_t>(1e9 / Uniform(50.f, 400.f));
    const int64_t end_ns = 1'000'000'000 + static_cast<int64_t>(seconds) * 1'000'000'000;
    // Dropout ends per sensor: gyroscope, accelerometer, magnetometer.
    int64_t dropout_until[3] = {0, 0, 0};
    const SensorType inertial[3] = {common::kSensorTypeGyroscope,
                                    common::kSensorTypeAccelerometer,
                                    common::kSensorTypeMagnetometer};
    for (int64_t t = 1'000'000'000; t < end_ns; t += period_ns) {
      // Moves the clock itself, so all sensors fall silent together, unlike a dropout. At 200 Hz a
      // 60 s session has about 12,000 steps and so around six gaps at most. A jump past end_ns
      // still gets its one pass through the body.
      if (Chance(0.0005)) t += static_cast<int64_t>(Uniform(0.1f, 5.f) * 1e9f);  // time gap
      for (int i = 0; i < 3; ++i) {
        // Drawn per sensor and step even during a dropout, so a new draw replaces the old end
        // time.
        if (Chance(0.00005)) dropout_until[i] = t + static_cast<int64_t>(Uniform(0.5f, 30.f) * 1e9f);
        if (t < dropout_until[i]) continue;
        // Thins the magnetometer to about half the inertial rate, at irregular intervals.
        if (inertial[i] == common::kSensorTypeMagnetometer && Chance(0.5)) continue;
        const bool published = estimator->Set3AxisMeasurement(RandomSample(inertial[i], t));
        if (published) {
          ++outcome.poses;
          const common::PoseState& pose = estimator->GetLatestState();
          // The covariance is checked along with the state, since it can turn non-finite while the
          // state still looks right.
          if (!pose.state.allFinite() || !pose.sqrt_covariance.allFinite()) {
            ++outcome.non_finite_poses;
          }
        }
      }
      if (Chance(0.01)) {
        // A fix: mostly on time, sometimes far ahead or behind.
        int64_t ft = t;
        // Both shifts are drawn independently, so 0.9 * 0.9 = 81% of fixes are on time and a few
        // get both. Early in a session the backward shift can make the timestamp negative: 1 s -
        // 10 s = -9 s.
        if (Chance(0.1)) ft += static_cast<int64_t>(Uniform(1.f, 3600.f) * 1e9f);
        if (Chance(0.1)) ft -= static_cast<int64_t>(Uniform(0.01f, 10.f) * 1e9f);
        const SensorType fix = Chance(0.5) ? common::kSensorTypeVelocity : common::kSensorTypePosition;
        estimator->Set3AxisMeasurement(RandomSample(fix, ft));
      }
      if (Chance(0.001)) {
        estimator->SetCalibration(RandomCalibration(t), calibration::BIAS);
      }
      if (Chance(0.0005)) estimator->SetMagAnomalyScore(Uniform(0.f, 1.f));
      if (Chance(0.00005)) {
        if (Chance(0.5)) {
          estimator->Reset();
        } else {
          // Replaces the configuration inside the same estimator, so memory kept from the previous
          // one would show in this session's peak.
          estimator->ResetFromProto(RandomConfiguration());
        }
        // Given again after either kind of reset, so the estimator continues with the same
        // magnetic field as before.
        estimator->ConfigureMetadata(metadata);
      }
      // Sampled once per step, after the calls have returned, so it measures what the estimator
      // holds on to between steps.
      outcome.peak_bytes =
          std::max(outcome.peak_bytes, g_live_bytes.load(std::memory_order_relaxed) - base_bytes);
    }
    return outcome;
  }

 private:
  std::mt19937 rng_;
};

TEST(EstimatorSoakTest, RandomSessionsPublishOnlyFinitePosesInBoundedMemory) {
  const int sessions = EnvOr("KEELMARK_SOAK_SESSIONS", 8);
  const int seconds = EnvOr("KEELMARK_SOAK_SECONDS", 60);
  const unsigned first_seed = static_cast<unsigned>(EnvOr("KEELMARK_SOAK_SEED", 1));
  int64_t poses = 0;
  for (int i = 0; i < sessions; ++i) {
    // Each session has its own seed, 1 to 8 by default. To repeat only the session of seed 5, set
    // KEELMARK_SOAK_SEED to 5 and KEELMARK_SOAK_SESSIONS to 1.
    const unsigned seed = first_seed + static_cast<unsigned>(i);
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    Soak soak(seed);
    const Soak::Outcome outcome = soak.RunSession(seconds);
    EXPECT_EQ(outcome.non_finite_poses, 0);
    // Every buffer is bounded by count or time: an estimator, its queues
    // and rings full included, lives in well under a megabyte, whatever
    // the session's length.
    EXPECT_LT(outcome.peak_bytes, 1024 * 1024);
    poses += outcome.poses;
    std::printf("seed %u: %lld poses, heap peak %lld bytes\n", seed,
                static_cast<long long>(outcome.poses), static_cast<long long>(outcome.peak_bytes));
  }
  // Summed over all sessions, as one random configuration may publish little. Without any pose the
  // finiteness checks would pass without having tested anything.
  EXPECT_GT(poses, 0);
}

}  // namespace
}  // namespace estimator
}  // namespace motion
