// Heading-uncertainty models and the factory that picks one.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "motion/common/orientation_math.h"
#include "motion/measurements/uncertainty_models/empirical_heading_uncertainty_model.h"
#include "motion/measurements/uncertainty_models/heading_uncertainty_model_factory.h"
#include "motion/measurements/uncertainty_models/mag_cal_heading_uncertainty_model.h"
#include "tests/support/log_capture.h"

namespace motion {
namespace measurements {
namespace {

// Several checks compare against this with EXPECT_EQ, so it must be the very float the models
// write when the heading is unknown, not merely a close value.
constexpr float kPi = 3.1415927f;
constexpr float kInf = std::numeric_limits<float>::infinity();

// Follows one model through three states: no measured field, a matching field with a good
// calibration, and a field that disagrees in norm.
TEST(EmpiricalHeadingUncertaintyTest, FromUnknownFieldToCalibrated) {
  EmpiricalHeadingUncertaintyModel model;
  common::PoseState pose;
  // Starts at zero so that the pi expected below can only have been written by the model.
  pose.heading_error_rad = 0.f;
  model.UpdateHeadingUncertainty(&pose);
  EXPECT_EQ(pose.heading_kappa, 0.f);
  EXPECT_EQ(pose.heading_error_rad, kPi);

  model.SetMeasuredField(46.483f, 1.0129843f);
  // With the field matching, only the inverse-kappa spread of 0.181 is left in the sum, so kappa
  // is 1 / 0.181^2 = 30.52 and the heading error acos(1 - 2 / 30.52) = 0.364 rad.
  model.UpdateCalibrationError(10.f);
  model.UpdateHeadingUncertainty(&pose);
  EXPECT_NEAR(pose.heading_kappa, 1.f / (0.181f * 0.181f), 1e-3f);  // 30.52
  EXPECT_NEAR(pose.heading_kappa, 30.52f, 0.01f);
  EXPECT_NEAR(pose.heading_error_rad, std::acos(1.0 - 2.0 / pose.heading_kappa), 1e-6);
  EXPECT_NEAR(pose.heading_error_rad, 0.364f, 1e-3f);

  // Field disagreement lowers the concentration.
  model.SetMeasuredField(46.483f + 32.915f, 1.0129843f);
  // The norm is off by 32.915, exactly one default standard deviation, which adds 1 to the sum.
  // Kappa drops to about 0.968, so 1 - 2 / kappa is about -1.07, outside the domain of acos, and
  // the error is expected to be pi.
  model.UpdateHeadingUncertainty(&pose);
  EXPECT_NEAR(pose.heading_kappa, 1.f / (1.f + 0.181f * 0.181f), 1e-5f);
  EXPECT_EQ(pose.heading_error_rad, kPi);
}

TEST(EmpiricalHeadingUncertaintyTest, CalibrationErrorSelectsInverseKappa) {
  // The last two arguments are the calibrated (0.1) and uncalibrated (0.3) spreads; the model
  // starts on the uncalibrated one.
  EmpiricalHeadingUncertaintyModel model(32.915f, 1.0767f, 0.1f, 0.3f);
  EXPECT_EQ(model.inv_kappa_stddev(), 0.3f);
  model.SetCalibrationError(5.f);  // only errors above 10 count here
  EXPECT_EQ(model.inv_kappa_stddev(), 0.3f);
  model.UpdateCalibrationError(10.5f);  // only errors up to 10 count here
  EXPECT_EQ(model.inv_kappa_stddev(), 0.3f);
  model.UpdateCalibrationError(10.f);
  EXPECT_EQ(model.inv_kappa_stddev(), 0.1f);
  // Set can only move the model back to the uncalibrated spread, while Update can only move it to
  // the calibrated one, with 10 itself counting as calibrated.
  model.SetCalibrationError(10.5f);
  EXPECT_EQ(model.inv_kappa_stddev(), 0.3f);
}

TEST(EmpiricalHeadingUncertaintyTest, ConstructionClampsWithWarnings) {
  // Must exist before the model, because the warnings come from the constructor.
  keelmark_test::LogCapture capture;
  EmpiricalHeadingUncertaintyModel model(0.f, -1.f, -0.1f, -0.2f);
  const auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 4u);
  for (const auto& line : lines) EXPECT_EQ(line.priority, 'W');
  // Whole messages are compared, spacing included, and their order follows the constructor's
  // arguments.
  EXPECT_EQ(lines[0].message, "mag_norm_error_stddev less than1e-05, setting to this value.");
  EXPECT_EQ(lines[1].message,
            "incl_angle_error_rad_stddev less than1e-05, setting to this value.");
  EXPECT_EQ(lines[2].message, "cal_inv_kappa_stddev less than0, setting to this value.");
  EXPECT_EQ(lines[3].message, "uncal_inv_kappa_stddev less than0, setting to this value.");
  EXPECT_EQ(model.mag_norm_error_stddev(), 1e-5f);
  EXPECT_EQ(model.incl_angle_error_rad_stddev(), 1e-5f);
  EXPECT_EQ(model.cal_inv_kappa_stddev(), 0.f);
  EXPECT_EQ(model.inv_kappa_stddev(), 0.f);

  // Everything matching and no inverse-kappa spread: s = 0.
  model.SetMeasuredField(46.483f, 1.0129843f);
  common::PoseState pose;
  model.UpdateHeadingUncertainty(&pose);
  // Reading the captured lines does not clear them: this is the four construction warnings plus
  // one error for the zero sum.
  ASSERT_EQ(capture.Lines().size(), 5u);
  EXPECT_EQ(capture.Lines()[4].priority, 'E');
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(capture.Lines()[4].message.rfind("FATAL ERROR. ", 0), 0u);
  EXPECT_EQ(pose.heading_kappa, kInf);
  EXPECT_EQ(pose.heading_error_rad, 0.f);
}

TEST(MagCalHeadingUncertaintyTest, HeadingErrorFromCalibrationError) {
  // Horizontal part of the field, about 24.6 uT. No case sets a reference field, so the model's
  // defaults have to give the same value.
  const float h = std::cos(1.0129843f) * 46.483f;
  struct Case {
    const char* label;
    float error;
    float expected_heading;
    float expected_kappa;
  } cases[] = {
      {"uncalibrated", kInf, kPi, 0.f},
      {"perfect", 0.f, 0.f, common::ScaledLogTableLookup(0.f)},
      {"moderate", 5.f, std::acos((2 * h * h - 25.f) / (2 * h * h)),
       common::ScaledLogTableLookup(5.f / 3.f / h)},
      {"larger_than_twice_h", 3 * h, kPi, common::ScaledLogTableLookup(h / h)},
  };
  // The error is treated as the chord between two horizontal vectors of length h: 5 uT gives about
  // 0.204 rad. No chord exceeds 2h, so 3h gives pi, yet kappa still comes from the table, at error
  // / (3h) = 1.
  for (const Case& c : cases) {
    MagCalHeadingUncertaintyModel model;
    model.SetCalibrationError(c.error);
    common::PoseState pose;
    model.UpdateHeadingUncertainty(&pose);
    EXPECT_NEAR(pose.heading_error_rad, c.expected_heading, 1e-5f) << c.label;
    EXPECT_FLOAT_EQ(pose.heading_kappa, c.expected_kappa) << c.label;
  }
}

TEST(MagCalHeadingUncertaintyTest, KeepsBestErrorAndNeedsHorizontalField) {
  MagCalHeadingUncertaintyModel model;
  model.UpdateCalibrationError(8.f);
  // Update keeps the smaller error, so 12 is ignored after 8, whereas Set below replaces it
  // unconditionally.
  model.UpdateCalibrationError(12.f);
  EXPECT_EQ(model.calibration_error_ut(), 8.f);
  model.SetCalibrationError(12.f);
  EXPECT_EQ(model.calibration_error_ut(), 12.f);

  model.SetReferenceField(46.483f, 1.5707964f);  // vertical field
  common::PoseState pose;
  // A non-zero start shows that the model resets kappa when there is no horizontal field to point
  // along.
  pose.heading_kappa = 5.f;
  model.UpdateHeadingUncertainty(&pose);
  EXPECT_EQ(pose.heading_error_rad, kPi);
  EXPECT_EQ(pose.heading_kappa, 0.f);

  keelmark_test::LogCapture capture;
  model.UpdateHeadingUncertainty(nullptr);
  ASSERT_EQ(capture.Lines().size(), 1u);
  EXPECT_EQ(capture.Lines()[0].message.rfind("FATAL ERROR. ", 0), 0u);
}

TEST(HeadingUncertaintyFactoryTest, PicksModelFromConfiguration) {
  using Config = proto::HeadingUncertaintyModelConfiguration;
  EXPECT_NE(dynamic_cast<MagCalHeadingUncertaintyModel*>(
                CreateHeadingUncertaintyModel(nullptr).get()),
            nullptr);
  Config config{};
  config.model_type = 3;
  EXPECT_NE(dynamic_cast<MagCalHeadingUncertaintyModel*>(
                CreateHeadingUncertaintyModel(&config).get()),
            nullptr);

  // No parameter block is selected yet, so the empirical model falls back on its defaults.
  config.model_type = 1;
  auto defaults = CreateHeadingUncertaintyModel(&config);
  // The raw pointer only borrows from the owner returned by the factory, which has to outlive the
  // checks.
  auto* empirical = dynamic_cast<EmpiricalHeadingUncertaintyModel*>(defaults.get());
  ASSERT_NE(empirical, nullptr);
  EXPECT_EQ(empirical->mag_norm_error_stddev(), 32.915f);
  EXPECT_EQ(empirical->uncal_inv_kappa_stddev(), 0.181f);

  // The tag makes the factory read the empirical block; the four values differ from one another,
  // so swapped fields would show up.
  config.which_parameters =
      location_tenebrel_keelmark_HeadingUncertaintyModelConfiguration_empirical_parameters_tag;
  config.parameters.empirical_parameters.mag_norm_error_stddev = 20.f;
  config.parameters.empirical_parameters.incl_angle_error_rad_stddev = 0.5f;
  config.parameters.empirical_parameters.cal_inv_kappa_stddev = 0.1f;
  config.parameters.empirical_parameters.uncal_inv_kappa_stddev = 0.2f;
  auto configured = CreateHeadingUncertaintyModel(&config);
  empirical = dynamic_cast<EmpiricalHeadingUncertaintyModel*>(configured.get());
  ASSERT_NE(empirical, nullptr);
  EXPECT_EQ(empirical->mag_norm_error_stddev(), 20.f);
  EXPECT_EQ(empirical->incl_angle_error_rad_stddev(), 0.5f);
  EXPECT_EQ(empirical->cal_inv_kappa_stddev(), 0.1f);
  EXPECT_EQ(empirical->uncal_inv_kappa_stddev(), 0.2f);
}

}  // namespace
}  // namespace measurements
}  // namespace motion
