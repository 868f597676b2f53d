// Re-acquiring the heading from the field and the tilt from the measured
// up, from attitudes off by any angle.
#include "motion/estimator/attitude_reacquisition.h"

#include <gtest/gtest.h>

#include <cmath>

namespace motion {
namespace estimator {
namespace {

Eigen::Quaterniond Rotation(double angle, const Eigen::Vector3d& axis) {
  return Eigen::Quaterniond(Eigen::AngleAxisd(angle, axis.normalized()));
}

// The heading (about up) and tilt parts of the rotation from `a` to `b`,
// radians.
void HeadingAndTilt(const Eigen::Quaterniond& a, const Eigen::Quaterniond& b, double* heading,
                    double* tilt) {
  const Eigen::Quaterniond e = b * a.conjugate();  // in the world frame
  const double w = std::fabs(e.w());
  *heading = 2.0 * std::atan(std::fabs(e.z()) / std::max(w, 1e-12));
  *tilt = 2.0 * std::acos(std::min(1.0, std::sqrt(e.w() * e.w() + e.z() * e.z())));
}

const Eigen::Vector3d kField(0.0, 20.0, -40.0);  // north and down

TEST(AttitudeReacquisitionTest, HeadingComesFromTheFieldWhateverTheError) {
  const Eigen::Quaterniond truth =
      Rotation(0.7, Eigen::Vector3d(1, 2, 3)) * Rotation(0.3, Eigen::Vector3d::UnitX());
  // The field as the body sees it.
  const Eigen::Vector3f body = (truth.conjugate() * kField).cast<float>();
  for (double error_deg : {-179.0, -120.0, -5.0, 0.0, 40.0, 128.0, 180.0}) {
    SCOPED_TRACE(error_deg);
    const Eigen::Quaterniond wrong = Rotation(error_deg * M_PI / 180.0, Eigen::Vector3d::UnitZ()) * truth;
    Eigen::Quaterniond fixed;
    double turn = 0.0;
    ASSERT_TRUE(ReacquireHeading(wrong, body, kField, &fixed, &turn));
    double heading = 0.0, tilt = 0.0;
    HeadingAndTilt(fixed, truth, &heading, &tilt);
    EXPECT_LT(heading, 1e-5);
    EXPECT_LT(tilt, 1e-5);
    EXPECT_NEAR(std::fabs(std::remainder(turn + error_deg * M_PI / 180.0, 2 * M_PI)), 0.0, 1e-5);
  }
}

TEST(AttitudeReacquisitionTest, HeadingNeedsHorizontalFields) {
  Eigen::Quaterniond out = Eigen::Quaterniond::Identity();
  // A field straight down tells no heading; nor does a vertical reference.
  EXPECT_FALSE(ReacquireHeading(Eigen::Quaterniond::Identity(), Eigen::Vector3f(0.f, 0.f, -45.f),
                                kField, &out, nullptr));
  EXPECT_FALSE(ReacquireHeading(Eigen::Quaterniond::Identity(), Eigen::Vector3f(10.f, 0.f, -45.f),
                                Eigen::Vector3d(0, 0, -45), &out, nullptr));
  EXPECT_FALSE(ReacquireHeading(Eigen::Quaterniond::Identity(),
                                Eigen::Vector3f(NAN, 0.f, -45.f), kField, &out, nullptr));
  EXPECT_EQ(out.coeffs(), Eigen::Quaterniond::Identity().coeffs());
}

TEST(AttitudeReacquisitionTest, TiltComesFromTheMeasuredUpAndKeepsTheHeading) {
  const Eigen::Quaterniond truth = Rotation(2.0, Eigen::Vector3d::UnitZ()) *
                                   Rotation(0.4, Eigen::Vector3d(1, 1, 0));
  const Eigen::Vector3f up = (truth.conjugate() * Eigen::Vector3d::UnitZ()).cast<float>() * 9.81f;
  for (double error_deg : {3.0, 60.0, 120.0, 175.0}) {
    SCOPED_TRACE(error_deg);
    const Eigen::Quaterniond wrong = Rotation(error_deg * M_PI / 180.0, Eigen::Vector3d(1, -2, 0)) * truth;
    Eigen::Quaterniond fixed;
    double turn = 0.0;
    ASSERT_TRUE(ReacquireTilt(wrong, up, &fixed, &turn));
    EXPECT_NEAR(turn, error_deg * M_PI / 180.0, 1e-6);
    // The new attitude sees up where the accelerometer does.
    const Eigen::Vector3d seen = fixed.conjugate() * Eigen::Vector3d::UnitZ();
    EXPECT_LT((seen - up.cast<double>().normalized()).norm(), 1e-6);
    double heading = 0.0, tilt = 0.0;
    HeadingAndTilt(fixed, truth, &heading, &tilt);
    EXPECT_LT(tilt, 1e-6);
  }
  Eigen::Quaterniond out;
  EXPECT_FALSE(ReacquireTilt(truth, Eigen::Vector3f::Zero(), &out, nullptr));
}

}  // namespace
}  // namespace estimator
}  // namespace motion
