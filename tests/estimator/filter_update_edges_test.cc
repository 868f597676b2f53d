// Edge cases of the filter's inputs: gravity, refused sample times, the
// update queue's time window, which updates each configuration enables,
// and the magnetometer anomaly gate.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <string>

#include "motion/estimator/inertial_navigation_filter.h"
#include "tests/support/edge_support.h"
#include "tests/support/log_capture.h"

namespace motion {
namespace estimator {
namespace {

using common::Sensor3Axis;
using keelmark_test::FeedImu;
using keelmark_test::FilterConfig;
using keelmark_test::Imu;
using keelmark_test::kStartNs;
using keelmark_test::kStepNs;
using keelmark_test::LogCapture;
using keelmark_test::MakeFilter;
using keelmark_test::RecordingDebugLogger;
using keelmark_test::Sample;

// Field direction of a flat device at the reference field's dip.
Eigen::Vector3f FlatMag(const InertialNavigationFilter& filter) {
  // Read from the filter's own model, so the sample agrees with whatever reference field that
  // filter holds.
  const auto& field = filter.mag_model().reference_field();
  const double incl = field.inclination_rad();
  // The horizontal part, norm * cos(inclination), lies along y, and a positive inclination gives a
  // negative z. With an inclination of 0 the result is (0, norm, 0).
  return (field.field_norm_ut() * Eigen::Vector3d(0.0, std::cos(incl), -std::sin(incl)))
      .cast<float>();
}

// Both ends of the range, 9.7 and 9.9, are accepted. The steps share one filter, so their order
// matters: each refusal must leave the value of the last accepted step.
TEST(FilterGravityTest, AcceptsTheClosedRangeAndKeepsThePreviousValueOtherwise) {
  auto filter = MakeFilter(FilterConfig(1, 1));
  EXPECT_EQ(filter->gravity_mps2(), 9.81);
  struct Step {
    double g;
    bool accepted;
    double after;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // NaN compares false with both limits, so it needs its own case to show that it counts as out of
  // range. The last step exceeds the upper end by just 1e-7.
  const Step steps[] = {{9.7, true, 9.7},   {9.69, false, 9.7},     {9.9, true, 9.9},
                        {9.91, false, 9.9}, {nan, false, 9.9},      {-9.8, false, 9.9},
                        {9.75, true, 9.75}, {9.9000001, false, 9.75}};
  // A capture per step keeps the line counts apart: none for an accepted value, exactly one for a
  // refused one.
  for (const Step& s : steps) {
    LogCapture capture;
    EXPECT_EQ(filter->SetGravity(s.g), s.accepted) << s.g;
    EXPECT_EQ(filter->gravity_mps2(), s.after) << s.g;
    EXPECT_EQ(capture.Lines().size(), s.accepted ? 0u : 1u) << s.g;
  }
  LogCapture capture;
  filter->SetGravity(9.69);
  ASSERT_EQ(capture.Lines().size(), 1u);
  EXPECT_EQ(capture.Lines()[0].priority, 'E');
  EXPECT_EQ(capture.Lines()[0].message,
            "Provided invalid gravity value of 9.69. Value must be between 9.7 and 9.9. Using "
            "default value of 9.81.");
}

TEST(FilterSampleOrderTest, LateImuAndMagnetometerSamplesAreRefusedWithTheirMessages) {
  auto filter = MakeFilter(FilterConfig(1, 1));
  const Eigen::Vector3f mag = FlatMag(*filter);
  {
    // Before the first initialisation magnetometer samples are buffered;
    // one at the newest buffered time or earlier is refused.
    const int64_t t = kStartNs - 5;
    // False does not mean refused here: the sample is buffered and no update is made yet. The
    // refused samples below also return false, so they are recognised by their log line.
    EXPECT_FALSE(filter->SetMagMeasurement(Sample(common::kSensorTypeMagnetometer, t, mag)));
    // The limit is strict, so an equal time is refused just like one that is 1 ns earlier.
    for (int64_t late : {t, t - 1}) {
      LogCapture capture;
      EXPECT_FALSE(filter->SetMagMeasurement(Sample(common::kSensorTypeMagnetometer, late, mag)));
      std::ostringstream want;
      want << "MagMeasurement timestamp " << late
           << " ignored. Must be strictly later in time than state timestamp "
           << filter->pose().timestamp_ns << " and latest mag measurement timestamp " << t << ".";
      ASSERT_EQ(capture.Lines().size(), 1u);
      EXPECT_EQ(capture.Lines()[0].priority, 'E');
      EXPECT_EQ(capture.Lines()[0].message, want.str());
    }
  }
  FeedImu(filter.get(), 0, 2);
  ASSERT_TRUE(filter->is_initialized());
  // A copy, so that the comparisons after the loop see the pose from before the refused samples.
  const common::PoseState before = filter->pose();
  const int64_t newest = kStartNs + 2 * kStepNs;
  // Covers the newest sample's time, 1 ns before it, and the state's own time. The message names
  // both limits, the state time and the newest sample time.
  for (int64_t late : {newest, newest - 1, before.timestamp_ns}) {
    LogCapture capture;
    EXPECT_FALSE(filter->SetImuMeasurement(Imu(late)));
    std::ostringstream want;
    want << "ImuMeasurement timestamp " << late
         << " ignored. Must be strictly later in time than state timestamp "
         << before.timestamp_ns << " and latest measurement timestamp " << newest << ".";
    ASSERT_EQ(capture.Lines().size(), 1u);
    EXPECT_EQ(capture.Lines()[0].message, want.str());
  }
  // A refused sample must leave no trace in the state. The latest timestamp reported by the filter
  // is that of the state.
  EXPECT_EQ(filter->pose().state, before.state);
  EXPECT_EQ(filter->pose().timestamp_ns, before.timestamp_ns);
  EXPECT_EQ(filter->GetLatestTimestamp(), before.timestamp_ns);
}

// State time of a filter fed samples 0..last.
int64_t StateTimeAfter(const proto::InertialNavigationFilterConfiguration& config, int last) {
  // Runs a separate filter to learn the state time in advance. This relies on equal configurations
  // and samples giving equal state times, which the caller checks again on its own filter.
  auto probe = MakeFilter(config);
  FeedImu(probe.get(), 0, last);
  return probe->pose().timestamp_ns;
}

// Wi-Fi fixes relative to the current state time: within 1 ms they are
// applied at once, later ones wait, earlier ones are refused outright.
TEST(FilterUpdateQueueTest, FixesWithinOneMillisecondOfTheStateAreAppliedAtOnce) {
  // Update mode 2 with dynamics type 1 is the combination under which position and velocity fixes
  // are used.
  const auto config = FilterConfig(2, 1);
  struct Case {
    int64_t offset_ns;
    bool applied_now;
    size_t pending;
    bool refused;
  };
  // The window is closed on both sides: 0 and exactly 1'000'000 ns are applied, one nanosecond
  // more waits in the queue, and one nanosecond before the state is refused.
  const Case cases[] = {{0, true, 0, false},
                        {999'999, true, 0, false},
                        {1'000'000, true, 0, false},
                        {1'000'001, false, 1, false},
                        {-1, false, 0, true}};
  for (const Case& c : cases) {
    RecordingDebugLogger debug;
    auto filter = MakeFilter(config, &debug);
    FeedImu(filter.get(), 0, 2);
    // Copied before the fix is set, because an applied fix changes the pose it is compared with.
    const common::PoseState before = filter->pose();
    const int64_t t = before.timestamp_ns + c.offset_ns;
    LogCapture capture;
    filter->SetWifiMeasurement(Sample(common::kSensorTypeWifi, t, Eigen::Vector3f(5.f, -3.f, 1.f)));
    // The innovation is logged under the fix's own time, so an applied fix appears as exactly one
    // entry at t and a waiting one leaves the list empty.
    const auto applied = debug.TimesOf("wifi_model_innov");
    if (c.applied_now) {
      EXPECT_EQ(applied, std::vector<int64_t>{t}) << c.offset_ns;
      EXPECT_NE(filter->pose().state.head<3>(), before.state.head<3>()) << c.offset_ns;
    } else {
      EXPECT_TRUE(applied.empty()) << c.offset_ns;
      EXPECT_EQ(filter->pose().state, before.state) << c.offset_ns;
    }
    EXPECT_EQ(filter->pending_update_count(), c.pending) << c.offset_ns;
    // Only the early fix logs an error; a fix that has to wait is queued without a message.
    if (c.refused) {
      std::ostringstream want;
      want << "WiFi measurement timestamp " << t
           << " ignored. Must be strictly later or equal in time than state timestamp "
           << before.timestamp_ns << ".";
      ASSERT_EQ(capture.Lines().size(), 1u);
      EXPECT_EQ(capture.Lines()[0].priority, 'E');
      EXPECT_EQ(capture.Lines()[0].message, want.str());
    } else {
      EXPECT_TRUE(capture.Lines().empty()) << c.offset_ns;
    }
  }
}

// A fix that waited in the queue meets the state once it has propagated
// past it: up to 1 ms late it is still applied, beyond that it is dropped.
TEST(FilterUpdateQueueTest, QueuedFixMoreThanOneMillisecondBehindTheStateIsDropped) {
  const auto config = FilterConfig(2, 1);
  // The fix's time has to be chosen before the filter reaches that state, so the state time after
  // sample 4 is found with a probe first.
  const int64_t later_state = StateTimeAfter(config, 4);
  struct Case {
    int64_t behind_ns;
    bool applied;
  };
  // Exactly 1 ms behind is still applied and 1 ns more is dropped, the same limit as for fixes
  // ahead of the state.
  for (const Case& c : {Case{1'000'000, true}, Case{1'000'001, false}, Case{0, true}}) {
    RecordingDebugLogger debug;
    auto filter = MakeFilter(config, &debug);
    FeedImu(filter.get(), 0, 2);
    const int64_t waiting = later_state - c.behind_ns;
    // A precondition of the case: a fix within 1 ms of the current state would be applied at once
    // and would not wait in the queue.
    ASSERT_GT(waiting, filter->pose().timestamp_ns + 1'000'000);
    filter->SetVelocityMeasurement(
        Sample(common::kSensorTypeVelocity, waiting, Eigen::Vector3f(0.5f, 0.f, 0.f)));
    ASSERT_EQ(filter->pending_update_count(), 1u);
    FeedImu(filter.get(), 3, 4);
    // Confirms the probe's prediction; with another state time the offsets in behind_ns would not
    // hold.
    ASSERT_EQ(filter->pose().timestamp_ns, later_state);
    // Updates are processed whenever a new one is queued.
    filter->SetVelocityMeasurement(
        Sample(common::kSensorTypeVelocity, later_state + 1, Eigen::Vector3f(0.5f, 0.f, 0.f)));
    // The second fix is 1 ns ahead of the state, so it is applied in each case. The first one
    // comes before it in the list if it was still in time.
    std::vector<int64_t> want;
    if (c.applied) want.push_back(waiting);
    want.push_back(later_state + 1);
    EXPECT_EQ(debug.TimesOf("velocity_model_innov"), want) << c.behind_ns;
    // A dropped fix leaves the queue as well, so nothing is pending in either outcome.
    EXPECT_EQ(filter->pending_update_count(), 0u);
  }
}

// Which inputs become measurement updates under each update mode and
// dynamics model type.
TEST(FilterUpdateModeTest, EachConfigurationEnablesItsUpdates) {
  struct Case {
    uint32_t update_mode, dynamics;
    bool mag, fixes, accel, zero_velocity;
  };
  // Mode 1 turns all measurement updates off. Under mode 2 the dynamics type chooses what
  // accompanies the magnetometer: fixes for 1, the accelerometer for 2 and zero velocity for 3.
  const Case cases[] = {
      {1, 1, false, false, false, false},  // the built-in default: gyroscope only
      {2, 1, true, true, false, false},
      {2, 2, true, false, true, false},
      {2, 3, true, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "update_mode " << c.update_mode << " dynamics "
                                    << c.dynamics);
    RecordingDebugLogger debug;
    auto filter = MakeFilter(FilterConfig(c.update_mode, c.dynamics), &debug);
    EXPECT_EQ(filter->measurement_updates_enabled(), c.update_mode == 2);
    FeedImu(filter.get(), 0, 4);
    ASSERT_TRUE(filter->is_initialized());
    const int64_t t = filter->pose().timestamp_ns;
    // Distinct times within the update window tell the inputs apart.
    const int64_t mag_t = t + 100, wifi_t = t + 200, position_t = t + 300, velocity_t = t + 400;
    // The return value tells whether the sample led to an update, so it has to match the table
    // even though the sample itself is well formed.
    EXPECT_EQ(filter->SetMagMeasurement(
                  Sample(common::kSensorTypeMagnetometer, mag_t, FlatMag(*filter))),
              c.mag);
    filter->SetWifiMeasurement(Sample(common::kSensorTypeWifi, wifi_t, Eigen::Vector3f(1.f, 0.f, 0.f)));
    filter->SetPositionMeasurement(
        Sample(common::kSensorTypePosition, position_t, Eigen::Vector3f(0.f, 1.f, 0.f)));
    filter->SetVelocityMeasurement(
        Sample(common::kSensorTypeVelocity, velocity_t, Eigen::Vector3f(0.f, 0.f, 0.1f)));
    // The inputs lie 100 to 400 ns ahead of the state, inside the 1 ms window, so enabled ones are
    // applied at once. Disabled ones must not be left in the queue either.
    EXPECT_EQ(filter->pending_update_count(), 0u);

    const auto mag_updates = debug.TimesOf("mag_model_innov");
    EXPECT_EQ(mag_updates, c.mag ? std::vector<int64_t>{mag_t} : std::vector<int64_t>{});
    // Wi-Fi and position fixes are logged under the same name, so both times are expected in that
    // one list, in the order they were set.
    const std::vector<int64_t> fixes =
        c.fixes ? std::vector<int64_t>{wifi_t, position_t} : std::vector<int64_t>{};
    EXPECT_EQ(debug.TimesOf("wifi_model_innov"), fixes);
    const auto velocity_updates = debug.TimesOf("velocity_model_innov");
    // Zero-velocity updates share this name with velocity fixes, so the fix is counted by its
    // exact time and entries at other times are attributed to the zero-velocity update.
    EXPECT_EQ(std::count(velocity_updates.begin(), velocity_updates.end(), velocity_t),
              c.fixes ? 1 : 0);
    // The zero-velocity update follows every propagation, at IMU times.
    const bool has_zero_velocity = std::any_of(
        velocity_updates.begin(), velocity_updates.end(), [&](int64_t v) { return v != velocity_t; });
    EXPECT_EQ(has_zero_velocity, c.zero_velocity);
    EXPECT_EQ(!debug.TimesOf("accel_norm").empty(), c.accel);
    EXPECT_EQ(!debug.TimesOf("accel_model_innov").empty(), c.accel);
  }
}

// With the accelerometer update on, a near-zero accelerometer vector is
// traced but gives no update.
TEST(FilterUpdateModeTest, AccelerometerBelowOneMillimetrePerSecondSquaredGivesNoUpdate) {
  struct Case {
    Eigen::Vector3f accel;
    bool update;
  };
  // The limit is on the length of the vector, 0.001 m/s²: 0.0005 lies below it and 0.002 above.
  // The zero vector is the extreme case, having no direction at all.
  const Case cases[] = {{Eigen::Vector3f(0.f, 0.0005f, 0.f), false},
                        {Eigen::Vector3f::Zero(), false},
                        {Eigen::Vector3f(0.f, 0.f, 0.002f), true},
                        {Eigen::Vector3f(0.f, 0.f, 9.81f), true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.accel.norm());
    RecordingDebugLogger debug;
    auto filter = MakeFilter(FilterConfig(2, 2), &debug);
    FeedImu(filter.get(), 0, 4);
    ASSERT_TRUE(filter->is_initialized());
    // The first samples already produce accelerometer entries, so the checks compare against these
    // counts and not against zero.
    const size_t updates_before = debug.TimesOf("accel_model_innov").size();
    const size_t traced_before = debug.TimesOf("accel_norm").size();
    // Sample 5 continues the time grid after sample 4; repeating an earlier index would have the
    // sample refused for its time.
    for (int k = 5; k <= 8; ++k)
      filter->SetImuMeasurement(Imu(kStartNs + k * kStepNs, Eigen::Vector3f::Zero(), c.accel));
    EXPECT_GT(debug.TimesOf("accel_norm").size(), traced_before);
    EXPECT_EQ(debug.TimesOf("accel_model_innov").size() > updates_before, c.update);
    // A zero-length vector must not bring NaN or infinity into the state.
    EXPECT_TRUE(filter->pose().state.allFinite());
  }
}

// The anomaly score gates magnetometer updates with hysteresis: above 0.8
// they stop, and they resume only below 0.6.
TEST(FilterMagAnomalyGateTest, HysteresisBetweenTheExitAndEnterThresholds) {
  auto filter = MakeFilter(FilterConfig(2, 1));
  FeedImu(filter.get(), 0, 2);
  const Eigen::Vector3f mag = FlatMag(*filter);
  struct Step {
    float score;
    bool enabled;
  };
  // Both thresholds are strict: 0.8 keeps updates on and 0.6 keeps them off. The score 0.7 occurs
  // in both conditions, off after 0.8001 and on after 0.5999, so the result depends on the
  // previous state and not on the score alone.
  const Step steps[] = {{0.8f, true},    {0.8001f, false}, {0.6f, false}, {0.7f, false},
                        {0.5999f, true}, {0.7f, true},     {0.8f, true},  {1.0f, false},
                        {0.0f, true}};
  int64_t t = filter->pose().timestamp_ns;
  for (const Step& s : steps) {
    filter->SetMagAnomalyScore(s.score);
    EXPECT_EQ(filter->mag_updates_enabled(), s.enabled) << s.score;
    // Times rise by 1 ns per step, so no sample is refused for its order and the whole run stays
    // within 1 ms of the state. The gate alone then decides the return value.
    EXPECT_EQ(filter->SetMagMeasurement(Sample(common::kSensorTypeMagnetometer, ++t, mag)),
              s.enabled)
        << s.score;
  }
}


// The convergence check counts the refused updates of the full-field
// magnetometer model only; the heading-only model's refusals are not
// counted.
TEST(FilterConvergenceCheckTest, OnlyTheFullFieldModelsRefusalsCountTowardsTheInvalidRatio) {
  struct Case {
    uint32_t model_type;
    bool counted;
  };
  // Type 0 is the full-field model and type 1 the heading-only model; everything else in the
  // configuration is the same for both.
  const Case cases[] = {{0, true}, {1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "model_type " << c.model_type);
    proto::InertialNavigationFilterConfiguration config = FilterConfig(2, 1);
    // A reference into config, as is flags below, so these writes change the configuration itself
    // and have to come before MakeFilter.
    auto& metrics = config.filter_parameters.metrics_configuration;
    config.filter_parameters.has_metrics_configuration = true;
    metrics.convergence_metrics_count = 1;
    // A window that does not end within the test.
    metrics.convergence_metrics[0].has_convergence_type = true;
    metrics.convergence_metrics[0].convergence_type = 1;
    metrics.convergence_metrics[0].has_window_length = true;
    // The test feeds far fewer samples than this, so convergence cannot occur and end the counting
    // early.
    metrics.convergence_metrics[0].window_length = 1'000'000;
    metrics.convergence_metrics[0].has_threshold_percent = true;
    metrics.convergence_metrics[0].threshold_percent = 1e-9;
    auto& flags = config.filter_flags.magnetometer_flags;
    // The NIS verifier is what refuses implausible updates; the flag and its has_ marker are both
    // needed for the setting to count as present.
    flags.has_use_nis_verifier = flags.use_nis_verifier = true;
    flags.has_model_type = true;
    flags.model_type = c.model_type;
    auto filter = MakeFilter(config);
    FeedImu(filter.get(), 0, 4);
    ASSERT_TRUE(filter->is_initialized());
    // A field far stronger than the reference, in the wrong direction:
    // every update is refused.
    const Eigen::Vector3f wrong = Eigen::Vector3f(5.f, 0.f, 0.f).cwiseProduct(FlatMag(*filter)) +
                                  Eigen::Vector3f(200.f, 0.f, 0.f);
    // FlatMag has x = 0 and the factors for y and z are 0, so the field fed in is (200, 0, 0).
    int64_t t = filter->pose().timestamp_ns;
    for (int k = 0; k < 20; ++k) {
      // Each sample is 1 ns later than the one before, which keeps the time-order check from
      // refusing it before the model sees it.
      filter->SetMagMeasurement(Sample(common::kSensorTypeMagnetometer, ++t, wrong));
    }
    if (c.counted) {
      EXPECT_GT(filter->mag_invalid_ratio(), 0.5f);
    } else {
      // Exactly zero, since a refusal that is not counted leaves the ratio at its starting value.
      EXPECT_EQ(filter->mag_invalid_ratio(), 0.f);
    }
  }
}

}  // namespace
}  // namespace estimator
}  // namespace motion
