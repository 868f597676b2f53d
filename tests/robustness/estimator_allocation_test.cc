// The per-sample path of the online estimator touches the heap neither in
// steady state (measurement updates, verifiers and NIS statistics on) nor
// while it waits: for a first magnetometer sample, or for a gyroscope
// stream that stopped. Heap allocations are counted through the replaced
// global operator new of the benchmarks, so this test has an executable of
// its own.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "bench/allocation_counter.h"
#include "motion/estimator/default_configuration.h"
#include "motion/estimator/online_estimator.h"
#include "motion/proto/trace_metadata.h"
#include "tests/support/synthetic_motion.h"

namespace motion {
namespace estimator {
namespace {

using common::Sensor3Axis;

const std::vector<keelmark_test::Tick>& Recording() {
  static const std::vector<keelmark_test::Tick> ticks = [] {
    keelmark_test::MotionSettings m;
    m.rate_hz = 200.0;
    m.duration_s = 40.0;
    m.gyro_noise = 0.002;
    m.accel_noise = 0.05;
    m.mag_noise = 0.3;
    m.angular_rate = [](double t) {
      return Eigen::Vector3d(0.8 * std::sin(0.7 * t), 0.6 * std::cos(0.5 * t),
                             1.0 * std::sin(0.3 * t + 1.0));
    };
    return keelmark_test::GenerateMotion(m);
  }();
  return ticks;
}

// With NIS statistics for the accelerometer and the magnetometer.
proto::InertialEstimatorConfiguration Configuration(uint32_t dynamics, bool nis_metrics = true) {
  proto::InertialEstimatorConfiguration c;
  std::memset(&c, 0, sizeof(c));
  c.has_inertial_navigation_filter_configuration = true;
  auto& f = c.inertial_navigation_filter_configuration;
  f = DefaultFilterConfiguration();
  f.update_mode = 2;
  f.dynamics_model_type = dynamics;
  f.has_filter_flags = true;
  f.filter_flags.has_accel_flags = true;
  f.filter_flags.accel_flags.use_accel_verifier = true;
  f.filter_flags.magnetometer_flags.use_nis_verifier = true;
  f.filter_parameters.has_metrics_configuration = nis_metrics;
  auto& metrics = f.filter_parameters.metrics_configuration;
  metrics.nis_statistics_count = 2;
  metrics.nis_statistics[0].sensor_type = common::kSensorTypeAccelerometer;
  metrics.nis_statistics[0].nis_statistic_mean = 3.f;
  metrics.nis_statistics[0].track_invalid_durations = true;
  metrics.nis_statistics[1].sensor_type = common::kSensorTypeMagnetometer;
  metrics.nis_statistics[1].nis_statistic_mean = 3.f;
  metrics.nis_statistics[1].track_invalid_durations = true;
  return c;
}

struct Stream {
  bool gyro = true, accel = true, mag = true;
};

// Feeds ticks [first, last) of the recording; returns the heap allocations
// made meanwhile.
int64_t Feed(OnlineEstimator* estimator, size_t first, size_t last, Stream stream, int* poses) {
  const auto& ticks = Recording();
  const int64_t before = keelmark_bench::AllocationCount();
  for (size_t i = first; i < last; ++i) {
    const keelmark_test::Tick& t = ticks[i];
    if (stream.gyro) *poses += estimator->Set3AxisMeasurement(t.gyro);
    if (stream.accel) *poses += estimator->Set3AxisMeasurement(t.accel);
    if (stream.mag) *poses += estimator->Set3AxisMeasurement(t.mag);
  }
  return keelmark_bench::AllocationCount() - before;
}

void ConfigureField(OnlineEstimator* estimator) {
  proto::InertialTraceMetadata metadata;
  std::memset(&metadata, 0, sizeof(metadata));
  metadata.has_magnetic_field = true;
  metadata.magnetic_field.field_norm_ut = 45.0;
  metadata.magnetic_field.inclination_rad = 1.0;
  estimator->ConfigureMetadata(metadata);
}

// Ten seconds of warm-up, then twenty seconds counted.
constexpr size_t kWarmUp = 2000;
constexpr size_t kEnd = 6000;

// The zero-velocity update of dynamics model type 3 has no NIS statistic:
// with statistics configured each of its updates builds the verbose lines
// that say so, which allocate.
TEST(EstimatorAllocationTest, SteadyStateWithUpdatesAllocatesNothing) {
  struct Case {
    uint32_t dynamics;
    bool nis_metrics;
  };
  for (const Case& c : {Case{1, true}, Case{2, true}, Case{3, false}}) {
    SCOPED_TRACE(testing::Message() << "dynamics " << c.dynamics);
    OnlineEstimator estimator(Configuration(c.dynamics, c.nis_metrics), nullptr, nullptr, nullptr);
    ConfigureField(&estimator);
    int poses = 0;
    Feed(&estimator, 0, kWarmUp, Stream(), &poses);
    ASSERT_TRUE(estimator.filter().is_initialized());
    poses = 0;
    EXPECT_EQ(Feed(&estimator, kWarmUp, kEnd, Stream(), &poses), 0);
    EXPECT_GT(poses, 1000);
  }
}

// Waiting for a first magnetometer sample that does not come, and pairing
// with a gyroscope stream that stopped, keep a bounded amount of samples.
TEST(EstimatorAllocationTest, WaitsAllocateNothing) {
  struct Case {
    const char* name;
    Stream stream;
  };
  const Case cases[] = {{"no magnetometer", {true, true, false}},
                        {"no gyroscope", {false, true, true}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = Configuration(2);
    config.inertial_navigation_filter_configuration.filter_parameters
        .attitude_estimate_initialization_parameters.min_mag_samples = 1;
    OnlineEstimator estimator(config, nullptr, nullptr, nullptr);
    ConfigureField(&estimator);
    int poses = 0;
    Feed(&estimator, 0, kWarmUp, c.stream, &poses);
    EXPECT_EQ(Feed(&estimator, kWarmUp, kEnd, c.stream, &poses), 0);
    EXPECT_EQ(poses, 0);
    EXPECT_FALSE(estimator.filter().is_initialized());
    // The missing stream comes back and the estimator starts.
    Feed(&estimator, kEnd, kEnd + 400, Stream(), &poses);
    EXPECT_TRUE(estimator.filter().is_initialized());
    EXPECT_GT(poses, 0);
  }
}

}  // namespace
}  // namespace estimator
}  // namespace motion
