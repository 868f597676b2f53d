// In-situ magnetometer calibration inside a whole session: the estimator's
// lock of calibration sources, and a simulated device with a distorted
// magnetometer replayed with and without in-situ calibration.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "motion/estimator/online_estimator.h"
#include "motion/estimator/presets.h"
#include "tests/calibration/online_calibration_fixture.h"
#include "tests/support/log_capture.h"
#include "tools/common/replay_session.h"
#include "tools/common/truth_metrics.h"

namespace {

using motion::common::ThreeAxisCalibrationData;

ThreeAxisCalibrationData PlatformMagCalibration(float x, int64_t t) {
  ThreeAxisCalibrationData c;
  c.SetSensorType(motion::common::kSensorTypeMagnetometer);
  c.SetBias(Eigen::Vector3f(x, 0.f, 0.f), motion::common::kCalSourceUnspecified, t);
  return c;
}

TEST(InSituLockTest, OnlyABuiltAlgorithmLocksItsSensor) {
  const struct {
    uint32_t magnetometer_algorithm;
    uint32_t accelerometer_algorithm;
    int platform_calibrations_taken;
  } cases[] = {{1, 0, 1}, {3, 0, 1}, {2, 0, 2}, {99, 0, 2}, {0, 1, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.magnetometer_algorithm);
    motion::proto::InertialEstimatorConfiguration config;
    std::memset(&config, 0, sizeof(config));
    config.has_insitu_calibration = true;
    config.insitu_calibration.magnetometer_algorithm = c.magnetometer_algorithm;
    config.insitu_calibration.accelerometer_algorithm = c.accelerometer_algorithm;
    keelmark_test::LogCapture capture;
    motion::estimator::OnlineEstimator estimator(config, nullptr, nullptr, nullptr);
    std::vector<float> seen;
    estimator.RegisterCalibrationNotificationSubscriber(
        [&seen](const ThreeAxisCalibrationData& r) { seen.push_back(r.bias().x()); });
    // A locked sensor takes its first calibration from anywhere and then
    // only in-situ results; an open one takes every calibration.
    estimator.SetCalibration(PlatformMagCalibration(1.f, 10), 0xff);
    estimator.SetCalibration(PlatformMagCalibration(2.f, 20), 0xff);
    EXPECT_EQ(static_cast<int>(seen.size()), c.platform_calibrations_taken);
    // The accelerometer has no algorithm: it stays open, with a warning.
    ThreeAxisCalibrationData accel;
    accel.SetSensorType(motion::common::kSensorTypeAccelerometer);
    estimator.SetCalibration(accel, 0xff);
    estimator.SetCalibration(accel, 0xff);
    EXPECT_EQ(static_cast<int>(seen.size()), c.platform_calibrations_taken + 2);
    const std::string text = capture.Text();
    EXPECT_EQ(text.find("No in-situ calibration algorithm") != std::string::npos,
              c.magnetometer_algorithm == 2 || c.magnetometer_algorithm == 99 ||
                  c.accelerometer_algorithm != 0);
  }
}

struct ReplayResult {
  std::vector<keelmark_tools::PoseRecord> poses;
  std::vector<keelmark_tools::CalibrationRecord> calibrations;
  int calibration_reinits = 0;
  int heading_take_ins = 0;  // after a significant calibration change
};

ReplayResult Replay(const char* preset, const keelmark_tools::SimulatedRecording& recording) {
  motion::proto::InertialEstimatorConfiguration config;
  EXPECT_TRUE(motion::estimator::BuildPreset(preset, &config));
  motion::proto::InertialTraceMetadata metadata;
  std::memset(&metadata, 0, sizeof(metadata));
  metadata.has_magnetic_field = true;
  metadata.magnetic_field.field_norm_ut = 45.0;
  metadata.magnetic_field.inclination_rad = 1.0;
  keelmark_test::LogCapture capture;
  keelmark_tools::ReplaySession session(config, &metadata);
  for (const auto& s : recording.samples) session.Feed(s);
  ReplayResult result{session.poses(), session.calibrations(), 0};
  const std::string text = capture.Text();
  const std::string line = "Reinitializing due to significant calibration change";
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
    ++result.calibration_reinits;
  }
  const std::string take_in = "Taking the heading in again after a significant calibration change";
  for (size_t at = text.find(take_in); at != std::string::npos; at = text.find(take_in, at + 1)) {
    ++result.heading_take_ins;
  }
  return result;
}

// Heading RMSE (degrees) over the moving truth rows at or after `from_ns`.
double HeadingRmseFrom(const ReplayResult& r, const std::vector<keelmark_tools::TruthRow>& truth,
                       int64_t from_ns) {
  std::vector<keelmark_tools::PoseSample> poses;
  for (const auto& p : r.poses) poses.push_back({p.timestamp_ns, p.attitude});
  std::vector<keelmark_tools::TruthRow> later;
  for (const auto& row : truth) {
    if (row.timestamp_ns >= from_ns) later.push_back(row);
  }
  return keelmark_tools::CompareWithTruth(poses, later).rmse_heading_deg;
}

TEST(InSituSessionTest, DistortedMagnetometerIsCalibratedInTheSession) {
  keelmark_tools::SimulationOptions options;
  options.seed = 3;
  options.uncalibrated = true;  // platform bias inputs as a phone delivers them
  options.mag_hard_iron_ut = keelmark_test::TrueMagOffset();
  options.mag_soft_iron = keelmark_test::TrueSoftIron();
  std::string error;
  ASSERT_TRUE(keelmark_tools::ParseMotionScript("still:2,tumble:24,still:2,figure-eight:30",
                                                &options.script, &error));
  keelmark_tools::SimulatedRecording recording, undistorted;
  ASSERT_TRUE(keelmark_tools::Simulate(options, &recording, &error)) << error;
  options.mag_hard_iron_ut.setZero();
  options.mag_soft_iron.setIdentity();
  ASSERT_TRUE(keelmark_tools::Simulate(options, &undistorted, &error)) << error;

  const ReplayResult plain = Replay("nine-axis", recording);
  const ReplayResult reference = Replay("nine-axis", undistorted);
  const ReplayResult insitu = Replay("nine-axis-insitu", recording);

  // Without in-situ calibration only the platform's (zero) bias arrives.
  for (const auto& c : plain.calibrations) {
    if (c.sensor_type == 3) {
      EXPECT_NE(c.source, motion::common::kCalSourceInternal);
    }
  }
  EXPECT_EQ(plain.calibration_reinits, 0);

  // In-situ results reach the session's subscribers with source 5.
  const keelmark_tools::CalibrationRecord* first = nullptr;
  for (const auto& c : insitu.calibrations) {
    if (c.sensor_type != 3 || c.source != motion::common::kCalSourceInternal) continue;
    if (first == nullptr) first = &c;
    EXPECT_FLOAT_EQ(c.quality, 5.f);
    EXPECT_LT((c.bias - keelmark_test::TrueMagOffset().cast<float>()).norm(), 2.f);
  }
  ASSERT_NE(first, nullptr);
  // The change from no offset to the fitted one takes the heading in again
  // (no re-initialisation); later fits move the offset by less than the
  // change threshold.
  EXPECT_EQ(insitu.calibration_reinits, 0);
  EXPECT_EQ(insitu.heading_take_ins, 1);

  // The raw magnetometer does not hold the start back: poses from the first
  // second, with the tilt of the accelerometer before any calibration.
  ASSERT_FALSE(insitu.poses.empty());
  EXPECT_LT(insitu.poses.front().timestamp_ns - recording.truth.front().timestamp_ns, 1000000000);
  std::vector<keelmark_tools::PoseSample> early;
  for (const auto& p : insitu.poses) {
    if (p.timestamp_ns < first->timestamp_ns) early.push_back({p.timestamp_ns, p.attitude});
  }
  std::vector<keelmark_tools::TruthRow> before_calibration;
  for (const auto& row : recording.truth) {
    if (row.timestamp_ns < first->timestamp_ns) before_calibration.push_back(row);
  }
  const auto tilt = keelmark_tools::CompareWithTruth(early, before_calibration);
  ASSERT_GT(tilt.matched_rows, 0u);
  EXPECT_LT(tilt.rmse_inclination_deg, 3.0);

  // The presets' heading uncertainty follows the magnetometer's evidence:
  // pi from the re-initialisation on the first fit until the magnetometer
  // has been accepted for a second, then a finite figure.
  const int64_t settled_ns = first->timestamp_ns + 3000000000LL;
  std::vector<float> insitu_sigma, plain_sigma;
  for (const auto& p : insitu.poses) {
    if (p.timestamp_ns > settled_ns) insitu_sigma.push_back(p.heading_error_rad);
  }
  for (const auto& p : plain.poses) {
    if (p.timestamp_ns > settled_ns) plain_sigma.push_back(p.heading_error_rad);
  }
  ASSERT_FALSE(insitu_sigma.empty());
  ASSERT_FALSE(plain_sigma.empty());
  std::sort(insitu_sigma.begin(), insitu_sigma.end());
  std::sort(plain_sigma.begin(), plain_sigma.end());
  const float insitu_median = insitu_sigma[insitu_sigma.size() / 2];
  const float plain_median = plain_sigma[plain_sigma.size() / 2];
  std::printf("median heading uncertainty after calibration: uncalibrated %.3f rad, in-situ "
              "%.3f rad\n", plain_median, insitu_median);
  EXPECT_GT(insitu_median, 0.016f);  // the floor of the preset
  EXPECT_LT(insitu_median, 0.5f);
  // The uncalibrated offset puts the field far from the reference: it is
  // refused as disturbed, and the heading stays unknown.
  EXPECT_FLOAT_EQ(plain_median, static_cast<float>(M_PI));

  // After the calibration has settled (5 s), the heading is far better than
  // with the distorted field, and near what an undistorted magnetometer
  // gives (the soft iron is not calibrated).
  const int64_t from = first->timestamp_ns + 5000000000LL;
  const double before = HeadingRmseFrom(plain, recording.truth, from);
  const double after = HeadingRmseFrom(insitu, recording.truth, from);
  const double ideal = HeadingRmseFrom(reference, recording.truth, from);
  std::printf("heading RMSE after calibration: uncalibrated %.2f deg, in-situ %.2f deg, "
              "undistorted magnetometer %.2f deg\n",
              before, after, ideal);
  EXPECT_GT(before, ideal + 20.0);
  EXPECT_LT(after, ideal + 3.0);
}

}  // namespace
