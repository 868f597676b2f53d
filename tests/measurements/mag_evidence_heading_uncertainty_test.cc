// The heading uncertainty that follows the magnetometer's evidence.
#include "motion/measurements/uncertainty_models/mag_evidence_heading_uncertainty_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>

#include "motion/common/attitude_uncertainty.h"
#include "motion/measurements/uncertainty_models/heading_uncertainty_model_factory.h"
#include "tests/support/log_capture.h"

namespace motion {
namespace measurements {
namespace {

constexpr float kPi = 3.1415927f;
constexpr float kNorm = 50.f;
constexpr float kDip = 1.0471976f;  // 60 deg: horizontal field 25 uT
constexpr int64_t kMs = 1'000'000;

using Kind = HeadingEvidence::Kind;

// Only the floor and the term under test are non-zero.
proto::MagEvidenceHeadingUncertaintyParameters FloorOnly() {
  proto::MagEvidenceHeadingUncertaintyParameters p{};
  p.filter_variance_scale = 1.f;
  p.floor_rad = 0.01f;
  p.acquire_s = 0.1f;
  return p;
}

// A field of norm `norm` and dip `dip` below the horizontal, in a sensor
// frame whose z is up.
HeadingEvidence Mag(Kind kind, int64_t t_ms, float norm = kNorm, float dip = kDip) {
  HeadingEvidence e;
  e.kind = kind;
  e.timestamp_ns = t_ms * kMs;
  e.field_ut = Eigen::Vector3f(0.f, norm * std::cos(dip), -norm * std::sin(dip));
  return e;
}

HeadingEvidence Step(int64_t t_ms, float rate_rps = 0.f) {
  HeadingEvidence e;
  e.timestamp_ns = t_ms * kMs;
  e.rotation_rate_rps = rate_rps;
  return e;
}

class MagEvidenceModelTest : public ::testing::Test {
 protected:
  explicit MagEvidenceModelTest() : model_(std::make_unique<MagEvidenceHeadingUncertaintyModel>(FloorOnly())) {}
  void Use(const proto::MagEvidenceHeadingUncertaintyParameters& p) {
    model_ = std::make_unique<MagEvidenceHeadingUncertaintyModel>(p);
    model_->SetReferenceField(kNorm, kDip);
  }
  void SetUp() override { model_->SetReferenceField(kNorm, kDip); }
  // Initialises at t_ms and accepts samples every 20 ms for 200 ms.
  int64_t Acquire(int64_t t_ms) {
    model_->AddEvidence(Mag(Kind::kInitialized, t_ms));
    for (int i = 0; i <= 10; ++i) model_->AddEvidence(Mag(Kind::kMagAccepted, t_ms + 20 * i));
    return t_ms + 200;
  }
  std::unique_ptr<MagEvidenceHeadingUncertaintyModel> model_;
};

TEST_F(MagEvidenceModelTest, UnknownUntilTheMagnetometerIsAcceptedAfterEachInitialisation) {
  EXPECT_EQ(model_->HeadingStddev(0.0), kPi) << "no field seen";
  model_->AddEvidence(Mag(Kind::kInitialized, 0));
  for (int i = 0; i <= 20; ++i) model_->AddEvidence(Mag(Kind::kMagRefused, 20 * i));
  EXPECT_EQ(model_->HeadingStddev(0.0), kPi) << "refused samples acquire nothing";
  for (int i = 21; i <= 25; ++i) model_->AddEvidence(Mag(Kind::kMagAccepted, 20 * i));
  EXPECT_EQ(model_->HeadingStddev(0.0), kPi) << "80 ms of the 100 needed";
  model_->AddEvidence(Mag(Kind::kMagAccepted, 520));
  EXPECT_TRUE(model_->acquired());
  // Filter variance and floor, nothing else: the field matches.
  EXPECT_NEAR(model_->HeadingStddev(4e-4), std::sqrt(4e-4 + 1e-4), 1e-6);

  // A re-initialisation (say in motion, the heading possibly far off) is
  // unknown again until re-acquired; a gap between accepted samples counts
  // for at most 250 ms.
  model_->AddEvidence(Mag(Kind::kInitialized, 600));
  EXPECT_EQ(model_->HeadingStddev(0.0), kPi);
  model_->AddEvidence(Mag(Kind::kMagAccepted, 5000));
  EXPECT_TRUE(model_->acquired());
}

TEST_F(MagEvidenceModelTest, FieldEvidenceTermsAddInQuadrature) {
  struct Case {
    const char* label;
    float norm, dip, quality;
    double field_error_ut;  // the expected e
  } cases[] = {
      {"reference field", kNorm, kDip, INFINITY, 0.0},
      {"norm 3 uT high", kNorm + 3.f, kDip, INFINITY, 3.0},
      {"dip 0.02 rad steeper", kNorm, kDip + 0.02f, INFINITY, 0.02 * kNorm},
      {"calibration quality 4: 0.5 x 4 uT", kNorm, kDip, 4.f, 2.0},
      {"all three", kNorm - 3.f, kDip - 0.02f, 4.f,
       std::sqrt(9.0 + 1.0 + 4.0)},
  };
  for (const Case& c : cases) {
    auto p = FloorOnly();
    p.norm_deviation_gain = 1.f;
    p.dip_deviation_gain = 1.f;
    p.calibration_quality_gain = 0.5f;
    Use(p);
    model_->SetCalibrationError(c.quality);
    model_->AddEvidence(Mag(Kind::kInitialized, 0));
    // No time constant: each sample replaces the deviations.
    for (int i = 0; i <= 10; ++i) model_->AddEvidence(Mag(Kind::kMagAccepted, 20 * i, c.norm, c.dip));
    const double angle = std::atan(c.field_error_ut / (kNorm * std::cos(kDip)));
    EXPECT_NEAR(model_->HeadingStddev(0.0), std::sqrt(1e-4 + angle * angle), 2e-5) << c.label;
  }
}

TEST_F(MagEvidenceModelTest, CalibrationAndReferenceChangesAfterTheFieldIsInCountAtOnce) {
  // The field's share is worked out when what it rests on changes, not on
  // every state: each change must be seen by the next state.
  struct Case {
    const char* label;
    std::function<void(MagEvidenceHeadingUncertaintyModel&)> change;
    double field_error_ut, horizontal_ut;
  } cases[] = {
      {"a better calibration quality",
       [](auto& m) { m.UpdateCalibrationError(4.f); }, 2.0, kNorm * std::cos(kDip)},
      {"a calibration quality replaced", [](auto& m) { m.SetCalibrationError(6.f); }, 3.0,
       kNorm * std::cos(kDip)},
      {"a new reference field, the quality 4",
       [](auto& m) {
         m.SetCalibrationError(4.f);
         m.SetReferenceField(40.f, 1.2f);
       },
       2.0, 40.0 * std::cos(1.2)},
  };
  for (const Case& c : cases) {
    auto p = FloorOnly();
    p.calibration_quality_gain = 0.5f;
    Use(p);
    Acquire(0);
    ASSERT_NEAR(model_->HeadingStddev(0.0), 0.01, 1e-6) << c.label;
    c.change(*model_);
    const double angle = std::atan(c.field_error_ut / c.horizontal_ut);
    EXPECT_NEAR(model_->HeadingStddev(0.0), std::sqrt(1e-4 + angle * angle), 1e-6) << c.label;
  }
}

TEST_F(MagEvidenceModelTest, DeviationsOfAcceptedSamplesAreLowPassed) {
  auto p = FloorOnly();
  p.norm_deviation_gain = 1.f;
  p.deviation_time_constant_s = 1.f;
  Use(p);
  int64_t t = Acquire(0);
  const float quiet = model_->HeadingStddev(0.0);
  // Refused samples did not turn the heading: their field does not count.
  for (int i = 1; i <= 50; ++i) {
    model_->AddEvidence(Mag(Kind::kMagRefused, t + 20 * i, kNorm + 10.f));
  }
  EXPECT_EQ(model_->HeadingStddev(0.0), quiet);
  t += 1000;
  // Accepted 10 uT off for a second: the uncertainty climbs towards what
  // 10 uT means, then falls back.
  float previous = quiet;
  for (int i = 1; i <= 50; ++i) {
    model_->AddEvidence(Mag(Kind::kMagAccepted, t + 20 * i, kNorm + 10.f));
    const float now = model_->HeadingStddev(0.0);
    ASSERT_GT(now, previous) << i;
    previous = now;
  }
  t += 1000;
  EXPECT_NEAR(model_->norm_deviation_ut(), 10.f * std::sqrt(1.f - std::exp(-1.f)), 0.05f);
  for (int i = 1; i <= 250; ++i) model_->AddEvidence(Mag(Kind::kMagAccepted, t + 20 * i));
  EXPECT_LT(model_->norm_deviation_ut(), 10.f * std::exp(-2.4f));
}

TEST_F(MagEvidenceModelTest, DriftGrowsWhileRefusedAndDecaysOnceAccepted) {
  auto p = FloorOnly();
  p.drift_grace_s = 0.5f;
  p.drift_rate_rps = 0.01f;
  p.drift_per_turn = 0.02f;
  p.deviation_time_constant_s = 1.f;
  Use(p);
  int64_t t = Acquire(0);
  // Propagation every 10 ms at 2 rad/s with the magnetometer refused: no
  // drift within the grace time, then 0.01 rad per second and a variance of
  // 0.02^2 per radian turned: over 2 s, 0.02 rad and 4 rad turned.
  for (int i = 1; i <= 50; ++i) model_->AddEvidence(Step(t + 10 * i, 2.f));
  EXPECT_NEAR(model_->drift_rad(), 0.f, 1e-6f);
  for (int i = 51; i <= 250; ++i) model_->AddEvidence(Step(t + 10 * i, 2.f));
  const float drift = std::sqrt(0.02f * 0.02f + 4 * 0.02f * 0.02f);
  EXPECT_NEAR(model_->drift_rad(), drift, 2e-4f);
  EXPECT_NEAR(model_->HeadingStddev(0.0), std::sqrt(1e-4f + drift * drift), 2e-4f);
  t += 2500;
  // Accepted again every 20 ms: the drift falls with the time constant.
  for (int i = 1; i <= 300; ++i) {
    if (i % 2 == 0) model_->AddEvidence(Mag(Kind::kMagAccepted, t + 10 * i));
    model_->AddEvidence(Step(t + 10 * i, 2.f));
  }
  EXPECT_NEAR(model_->drift_rad(), drift * std::exp(-3.f), 2e-4f);
  // One accepted sample and then none: after the grace time it grows again,
  // at rest by the bias part alone.
  t += 3000;
  for (int i = 1; i <= 100; ++i) model_->AddEvidence(Step(t + 10 * i, 0.f));
  const float bias = 0.02f * std::exp(-3.5f) + 0.005f, turn = 0.04f * std::exp(-3.5f);
  EXPECT_NEAR(model_->drift_rad(), std::sqrt(bias * bias + turn * turn), 2e-4f);
}

TEST_F(MagEvidenceModelTest, RotationRateTermAndPiWhenTheSumReachesIt) {
  auto p = FloorOnly();
  p.rotation_rate_gain_s = 0.01f;
  Use(p);
  int64_t t = Acquire(0);
  model_->AddEvidence(Step(t + 10, 3.f));
  EXPECT_NEAR(model_->HeadingStddev(0.0), std::sqrt(1e-4 + 9e-4), 1e-6);
  EXPECT_EQ(model_->HeadingStddev(10.0), kPi);
  EXPECT_EQ(model_->HeadingStddev(NAN), kPi);
}

TEST_F(MagEvidenceModelTest, WritesThePoseFromItsCovarianceAndKappa) {
  Acquire(0);
  common::PoseState pose;  // identity attitude, identity factor: heading variance 1e-2 below
  pose.sqrt_covariance(8, 8) = 0.1f;
  model_->UpdateHeadingUncertainty(&pose);
  const float sigma = std::sqrt(1e-2f + 1e-4f);
  EXPECT_NEAR(pose.heading_error_rad, sigma, 1e-6f);
  EXPECT_NEAR(pose.heading_kappa, 1.f / (sigma * sigma), 1e-2f);

  model_->AddEvidence(Mag(Kind::kInitialized, 300));
  model_->UpdateHeadingUncertainty(&pose);
  EXPECT_EQ(pose.heading_error_rad, kPi);
  EXPECT_EQ(pose.heading_kappa, 0.f);
}

HeadingEvidence Accel(Kind kind, int64_t t_ms) {
  HeadingEvidence e;
  e.kind = kind;
  e.timestamp_ns = t_ms * kMs;
  return e;
}

// A pose whose tilt variance by its factor is 2 x 0.01^2 (identity
// attitude: x and y are the horizontal axes).
common::PoseState TiltedPose() {
  common::PoseState pose;
  pose.sqrt_covariance(6, 6) = pose.sqrt_covariance(7, 7) = 0.01f;
  return pose;
}

TEST_F(MagEvidenceModelTest, TiltFromTheCovarianceAloneUnlessAskedFor) {
  Acquire(0);
  common::PoseState pose = TiltedPose();
  for (int i = 1; i <= 100; ++i) model_->AddEvidence(Step(200 + 10 * i, 3.f));
  model_->UpdateHeadingUncertainty(&pose);
  EXPECT_EQ(pose.tilt_variance_scale, 1.f);
  EXPECT_EQ(pose.tilt_extra_variance, 0.f);
  EXPECT_FLOAT_EQ(common::TiltErrorRad(pose), std::sqrt(2e-4f));
}

TEST_F(MagEvidenceModelTest, TiltTermsAddInQuadratureWithALowPassedRate) {
  auto p = FloorOnly();
  p.filter_variance_scale = 4.f;
  p.tilt_from_evidence = true;
  p.tilt_floor_rad = 0.005f;
  p.tilt_rotation_rate_gain_s = 0.01f;
  p.tilt_rate_time_constant_s = 0.5f;
  Use(p);
  const int64_t t = Acquire(0);
  model_->AddEvidence(Step(t));
  common::PoseState pose = TiltedPose();
  auto tilt = [&]() {
    model_->UpdateHeadingUncertainty(&pose);
    return common::TiltErrorRad(pose);
  };
  // At rest: the scaled covariance and the floor.
  EXPECT_NEAR(tilt(), std::sqrt(4.f * 2e-4f + 2.5e-5f), 1e-6f);
  // 2 rad/s from now on, accelerometer accepted: after one time constant
  // the squared rate has reached 1 - 1/e of 4, after ten all of it.
  for (int i = 1; i <= 50; ++i) {
    model_->AddEvidence(Accel(Kind::kAccelAccepted, t + 10 * i));
    model_->AddEvidence(Step(t + 10 * i, 2.f));
  }
  const float rate_sq = 4.f * (1.f - std::exp(-1.f));
  EXPECT_NEAR(tilt(), std::sqrt(8e-4f + 2.5e-5f + 1e-4f * rate_sq), 2e-5f);
  for (int i = 51; i <= 500; ++i) {
    model_->AddEvidence(Accel(Kind::kAccelAccepted, t + 10 * i));
    model_->AddEvidence(Step(t + 10 * i, 2.f));
  }
  EXPECT_NEAR(tilt(), std::sqrt(8e-4f + 2.5e-5f + 4e-4f), 2e-5f);
  EXPECT_EQ(model_->tilt_drift_rad(), 0.f);
}

TEST_F(MagEvidenceModelTest, EachDriftFollowsItsOwnInput) {
  // The magnetometer holds the heading, the accelerometer the tilt: each
  // drifts only while its own input is refused, by the same gyroscope
  // figures (0.01 rad/s at rest after the grace time).
  struct Case {
    const char* label;
    bool mag_accepted, accel_accepted;
  } cases[] = {{"both accepted", true, true},
               {"magnetometer refused", false, true},
               {"accelerometer refused", true, false},
               {"both refused", false, false}};
  for (const Case& c : cases) {
    auto p = FloorOnly();
    p.tilt_from_evidence = true;
    p.drift_grace_s = 0.5f;
    p.drift_rate_rps = 0.01f;
    Use(p);
    const int64_t t = Acquire(0);
    for (int i = 1; i <= 250; ++i) {
      const int64_t now = t + 10 * i;
      model_->AddEvidence(Mag(c.mag_accepted ? Kind::kMagAccepted : Kind::kMagRefused, now));
      model_->AddEvidence(
          Accel(c.accel_accepted ? Kind::kAccelAccepted : Kind::kAccelRefused, now));
      model_->AddEvidence(Step(now));
    }
    // Steps up to 2.7 s; refused since the end of the acquisition at
    // 0.2 s (magnetometer) or since the initialisation (accelerometer):
    // 2.0 s and 2.2 s past the grace time.
    EXPECT_NEAR(model_->drift_rad(), c.mag_accepted ? 0.f : 0.020f, 1e-5f) << c.label;
    EXPECT_NEAR(model_->tilt_drift_rad(), c.accel_accepted ? 0.f : 0.022f, 1e-5f) << c.label;
  }
}

TEST(MagEvidenceModelConstructionTest, NegativeValuesAreTakenAsZeroWithAWarning) {
  auto p = MagEvidenceHeadingUncertaintyModel::DefaultParameters();
  p.floor_rad = -1.f;
  p.drift_rate_rps = -0.1f;
  keelmark_test::LogCapture capture;
  MagEvidenceHeadingUncertaintyModel model(p);
  const auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].message, "floor_rad less than 0, setting to this value.");
  EXPECT_EQ(lines[1].message, "drift_rate_rps less than 0, setting to this value.");
  EXPECT_EQ(model.parameters().floor_rad, 0.f);
  EXPECT_EQ(model.parameters().drift_rate_rps, 0.f);
}

TEST(MagEvidenceModelConstructionTest, FactoryBuildsItForModelTypeTwoWithItsParameters) {
  // Type 2 alone is what a stored configuration may carry from before the
  // evidence model: it keeps the calibration-based model.
  proto::HeadingUncertaintyModelConfiguration config{};
  config.model_type = 2;
  auto stored = CreateHeadingUncertaintyModel(&config);
  EXPECT_EQ(dynamic_cast<MagEvidenceHeadingUncertaintyModel*>(stored.get()), nullptr);
  EXPECT_FALSE(stored->FollowsEvidence());

  config.which_parameters =
      location_tenebrel_keelmark_HeadingUncertaintyModelConfiguration_mag_evidence_parameters_tag;
  config.parameters.mag_evidence_parameters.floor_rad = 0.25f;
  auto configured = CreateHeadingUncertaintyModel(&config);
  auto* model = dynamic_cast<MagEvidenceHeadingUncertaintyModel*>(configured.get());
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(model->parameters().floor_rad, 0.25f);
  EXPECT_EQ(model->parameters().filter_variance_scale, 1.f) << "0 reads as 1";
  EXPECT_FALSE(CreateHeadingUncertaintyModel(nullptr)->FollowsEvidence());
}

}  // namespace
}  // namespace measurements
}  // namespace motion
