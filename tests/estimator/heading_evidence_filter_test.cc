// The filter feeding the heading-uncertainty model that follows the
// magnetometer's evidence, on synthetic motion: unknown until the
// magnetometer is accepted after each initialisation, rising while a magnet
// is refused, and the calibration-error model of the built-in configuration
// left as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <vector>

#include "motion/common/attitude_uncertainty.h"
#include "motion/estimator/inertial_navigation_filter.h"
#include "motion/measurements/uncertainty_models/mag_evidence_heading_uncertainty_model.h"
#include "motion/proto/trace_metadata.h"
#include "tests/support/edge_support.h"
#include "tests/support/synthetic_motion.h"

namespace motion {
namespace estimator {
namespace {

using keelmark_test::GenerateMotion;
using keelmark_test::MotionSettings;
using keelmark_test::Tick;

constexpr float kPi = 3.1415927f;

// Nine-axis updates with the full magnetometer model, its outlier test and
// the disturbance test; the evidence model (type 2) with its defaults
// unless `model_type` says otherwise (its drift made faster).
proto::InertialNavigationFilterConfiguration Config(uint32_t model_type) {
  auto f = keelmark_test::FilterConfig(2, 2);
  auto& p = f.filter_parameters;
  p.attitude_estimate_initialization_parameters.min_mag_samples = 1;
  p.measurement_noise_parameters.accel_stddev = 0.4f;
  p.measurement_noise_parameters.mag_stddev = 0.8f;
  p.has_mag_disturbance = true;
  p.mag_disturbance.max_norm_deviation_ut = 3.f;
  p.mag_disturbance.max_dip_deviation_rad = 0.1f;
  p.has_heading_uncertainty_model = true;
  p.heading_uncertainty_model.model_type = model_type;
  // The defaults with a drift that shows within seconds.
  p.heading_uncertainty_model.which_parameters =
      location_tenebrel_keelmark_HeadingUncertaintyModelConfiguration_mag_evidence_parameters_tag;
  auto& evidence = p.heading_uncertainty_model.parameters.mag_evidence_parameters;
  evidence = measurements::MagEvidenceHeadingUncertaintyModel::DefaultParameters();
  evidence.drift_rate_rps = 0.002f;
  auto& mag = f.filter_flags.magnetometer_flags;
  mag.normalize_measurement = true;
  mag.use_nis_verifier = true;
  f.filter_flags.accel_flags.normalize_accel = true;
  f.pose_at_every_imu_sample = true;
  return f;
}

MotionSettings Turning(double duration_s, double rate_rps) {
  MotionSettings m;
  m.duration_s = duration_s;
  m.gyro_noise = 0.002;
  m.accel_noise = 0.05;
  m.mag_noise = 0.3;
  m.angular_rate = [rate_rps](double t) {
    return Eigen::Vector3d(0.2 * std::sin(0.5 * t), 0.15 * std::cos(0.4 * t), rate_rps);
  };
  return m;
}

// The published heading and tilt uncertainty after each tick, from the
// first initialisation on (NaN before it). `disturb` may change each tick,
// given its time (s).
struct FilterRun {
  std::unique_ptr<InertialNavigationFilter> filter;
  std::vector<float> sigma;
  std::vector<float> tilt;
};

using Disturbance = std::function<void(double, Tick*)>;

// A magnet added to the field between the two times (s).
Disturbance Magnet(double from_s, double to_s) {
  return [from_s, to_s](double s, Tick* t) {
    if (s >= from_s && s < to_s) t->mag.data += Eigen::Vector3f(20.f, -5.f, 3.f);
  };
}

FilterRun Feed(const proto::InertialNavigationFilterConfiguration& config, const MotionSettings& m,
               const Disturbance& disturb = {}) {
  FilterRun run{keelmark_test::MakeFilter(config), {}, {}};
  run.filter->SetGyroSampleRate(static_cast<float>(m.rate_hz));
  MagneticFieldParametersProto field{};
  field.field_norm_ut = m.field_norm_ut;
  field.inclination_rad = m.inclination_rad;
  EXPECT_TRUE(run.filter->SetMagneticFieldParameters(field));
  const std::vector<Tick> ticks = GenerateMotion(m);
  for (size_t i = 0; i < ticks.size(); ++i) {
    Tick t = ticks[i];
    const double s = static_cast<double>(i) / m.rate_hz;
    if (disturb) disturb(s, &t);
    common::ImuMeasurement imu;
    imu.gyro = t.gyro;
    imu.accel = t.accel;
    imu.gyro.calibration_state = imu.accel.calibration_state = common::kCalibrationStateCalibrated;
    imu.timestamp_ns = t.timestamp_ns;
    run.filter->SetImuMeasurement(imu);
    t.mag.calibration_state = common::kCalibrationStateCalibrated;
    run.filter->SetMagMeasurement(t.mag);
    const bool known = run.filter->is_initialized();
    run.sigma.push_back(known ? run.filter->pose().heading_error_rad : NAN);
    run.tilt.push_back(known ? common::TiltErrorRad(run.filter->pose()) : NAN);
  }
  return run;
}

size_t At(double t_s, const MotionSettings& m) { return static_cast<size_t>(t_s * m.rate_hz); }

TEST(HeadingEvidenceFilterTest, UnknownUntilAcceptedThenRisesWhileAMagnetIsRefused) {
  const MotionSettings m = Turning(30.0, 0.3);
  const FilterRun run = Feed(Config(2), m, Magnet(10.0, 20.0));
  // Initialised from the first samples; the magnetometer's second of
  // acceptance has not passed at 0.5 s.
  ASSERT_FALSE(std::isnan(run.sigma[At(0.5, m)]));
  EXPECT_EQ(run.sigma[At(0.5, m)], kPi);
  const float settled = run.sigma[At(9.5, m)];
  EXPECT_LT(settled, 0.05f);
  EXPECT_GT(settled, 0.015f);  // never below the floor of the defaults
  // The magnet is refused and the gyroscope carries the heading: the
  // uncertainty grows all along the refusal, and falls once it is over.
  EXPECT_GT(run.filter->disturbed_mag_count(), static_cast<int64_t>(0.9 * 10.0 * m.rate_hz));
  EXPECT_GT(run.sigma[At(15.0, m)], settled);
  EXPECT_GT(run.sigma[At(19.9, m)], run.sigma[At(15.0, m)] + 0.002f);
  EXPECT_LT(run.sigma[At(29.9, m)], 0.5f * (run.sigma[At(19.9, m)] + settled));
}

TEST(HeadingEvidenceFilterTest, TiltDriftsWhileTheAccelerometerIsRefused) {
  // A push of 30 m/s^2 sideways for 5 s pulls the tilt off; once it stops,
  // the accelerometer's outlier test refuses the true vertical for a while
  // and the gyroscope carries the tilt.
  const MotionSettings m = Turning(25.0, 0.3);
  auto config = Config(2);
  config.filter_flags.accel_flags.use_accel_verifier = true;
  auto& evidence =
      config.filter_parameters.heading_uncertainty_model.parameters.mag_evidence_parameters;
  evidence.drift_rate_rps = 0.02f;
  const Disturbance push = [](double s, Tick* t) {
    if (s >= 10.0 && s < 15.0) t->accel.data.x() += 30.f;
  };
  const FilterRun by_covariance = Feed(config, m, push);
  evidence.tilt_from_evidence = true;
  evidence.tilt_floor_rad = 0.004f;
  const FilterRun run = Feed(config, m, push);
  // The model does not act on the filter: what the published tilt gains
  // over the covariance's and the floor is the drift alone.
  auto drift = [&](double t_s) {
    const double e = run.tilt[At(t_s, m)], c = by_covariance.tilt[At(t_s, m)];
    return std::sqrt(std::max(0.0, e * e - c * c - 0.004 * 0.004));
  };
  EXPECT_LT(drift(9.9), 1e-4);
  double largest = 0.0, when = 0.0;
  for (double t = 0.5; t < 25.0; t += 0.05) {
    if (drift(t) > largest) largest = drift(t), when = t;
  }
  EXPECT_GT(largest, 0.005);
  EXPECT_GT(when, 15.0) << "accepted while pushed: the filter took the push for gravity";
  EXPECT_LT(when, 18.0);
  EXPECT_LT(drift(24.9), 0.3 * largest);
}

TEST(HeadingEvidenceFilterTest, UnknownAgainAfterAReinitialisationUntilReacquired) {
  const MotionSettings still = Turning(8.0, 0.0);
  MotionSettings m = still;
  m.angular_rate = [](double) { return Eigen::Vector3d::Zero(); };
  FilterRun run = Feed(Config(2), m);
  ASSERT_LT(run.sigma.back(), 0.05f);
  // A time gap re-initialises the still filter from its next samples.
  run.filter->OnTimeGap(2.f);
  ASSERT_TRUE(run.filter->reinitialization_pending());
  const std::vector<Tick> ticks = GenerateMotion(m);
  const int64_t offset = ticks.back().timestamp_ns + 3'000'000'000;
  std::vector<float> after;
  for (const Tick& tick : ticks) {
    Tick t = tick;
    common::ImuMeasurement imu;
    imu.gyro = t.gyro;
    imu.accel = t.accel;
    imu.gyro.calibration_state = imu.accel.calibration_state = common::kCalibrationStateCalibrated;
    imu.timestamp_ns = t.timestamp_ns + offset;
    run.filter->SetImuMeasurement(imu);
    t.mag.timestamp_ns += offset;
    t.mag.calibration_state = common::kCalibrationStateCalibrated;
    run.filter->SetMagMeasurement(t.mag);
    if (!run.filter->reinitialization_pending()) after.push_back(run.filter->pose().heading_error_rad);
  }
  ASSERT_GT(after.size(), At(5.0, m));
  EXPECT_EQ(after[At(0.5, m)], kPi);
  EXPECT_LT(after.back(), 0.05f);
}

TEST(HeadingEvidenceFilterTest, TheBuiltInModelStaysThatOfTheCalibrationError) {
  // Without a calibration quality the calibration-error model knows nothing.
  const MotionSettings m = Turning(6.0, 0.3);
  const FilterRun run = Feed(Config(0), m);
  for (size_t i = At(0.5, m); i < run.sigma.size(); ++i) ASSERT_EQ(run.sigma[i], kPi) << i;
}

}  // namespace
}  // namespace estimator
}  // namespace motion
