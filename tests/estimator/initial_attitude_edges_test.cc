// Edge cases of the starting attitude: tilt only, the substitute field
// direction, the covariance of identical samples, and the magnetometer
// anomaly limits.
#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "motion/estimator/default_configuration.h"
#include "motion/estimator/initial_attitude_estimation.h"
#include "tests/support/log_capture.h"

namespace motion {
namespace estimator {
namespace {

using keelmark_test::LogCapture;
using V = Eigen::Vector3f;

class InitialAttitudeTest : public ::testing::Test {
 protected:
  InitialAttitudeTest()
      : model_(DefaultFilterConfiguration().filter_parameters,
               DefaultFilterConfiguration().filter_flags, nullptr) {}

  static void ExpectRotation(const Eigen::Matrix3f& r) {
    EXPECT_TRUE((r * r.transpose()).isIdentity(1e-5f)) << r;
    EXPECT_NEAR(r.determinant(), 1.f, 1e-5f);
  }

  measurements::MagnetometerMetaModel model_;
};

// With one accelerometer sample and no magnetometer sample the attitude
// is the tilt alone, and the caller's covariance is not touched.
TEST_F(InitialAttitudeTest, OneAccelerometerSampleGivesTiltOnly) {
  const Eigen::Matrix3f sentinel = 7.f * Eigen::Matrix3f::Identity();
  for (const V& a : {V(0.f, 0.f, 9.81f), V(1.f, 2.f, 9.f), V(0.f, 9.81f, 0.1f), V(-3.f, 0.f, -9.f),
                     V(9.81f, 0.f, 0.f)}) {
    Eigen::Matrix3f b_r_g = Eigen::Matrix3f::Zero();
    Eigen::Matrix3f p = sentinel;
    ASSERT_TRUE(EstimateInitialAttitude({a}, {}, 0.1f, &model_, &b_r_g, &p)) << a.transpose();
    ExpectRotation(b_r_g);
    // Global up, seen in the body, is the measured gravity direction.
    EXPECT_TRUE((b_r_g * V::UnitZ()).isApprox(a.normalized(), 1e-5f)) << a.transpose();
    EXPECT_EQ(p, sentinel);
  }
}

TEST(SubstituteMagTest, PerpendicularToAMostlyVerticalOrSidewaysAccelerometer) {
  struct Case {
    V accel, mag;
  };
  const Case cases[] = {
      {V(0.f, 0.f, 9.81f), V::UnitY()},          {V(9.81f, 0.f, 0.f), V::UnitY()},
      {V(0.f, 9.81f, 0.f), V::UnitZ()},          {V(0.f, -9.81f, 0.f), V::UnitZ()},
      {V(0.f, 0.7071f, 0.7071f), V::UnitY()},    // |a_y| / |a| = 0.70710678, not above the limit
      {V(0.f, 0.7072f, 0.707f), V::UnitZ()},
      {V(0.f, 0.002f, 0.f), V::UnitZ()},  // short, but above 0.001
  };
  for (const Case& c : cases) {
    V mag = V::Constant(-1.f);
    ASSERT_TRUE(MakeReferenceMagFromAccel(c.accel, &mag)) << c.accel.transpose();
    EXPECT_EQ(mag, c.mag) << c.accel.transpose();
  }
}

TEST(SubstituteMagTest, TooShortAccelerometerIsRefusedWithTheMessage) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    V accel;
    std::string norm_text;
  };
  for (const Case& c : {Case{V(0.f, 0.0005f, 0.f), "0.0005"}, Case{V::Zero(), "0"},
                        Case{V(nan, 0.f, 1.f), "nan"}}) {
    LogCapture capture;
    V mag = V::Constant(-1.f);
    EXPECT_FALSE(MakeReferenceMagFromAccel(c.accel, &mag));
    EXPECT_EQ(mag, V::Constant(-1.f));
    ASSERT_EQ(capture.Lines().size(), 1u);
    EXPECT_EQ(capture.Lines()[0].priority, 'E');
    EXPECT_EQ(capture.Lines()[0].message, "Accelerometer measurement with invalid norm of " +
                                              c.norm_text +
                                              " passed to attitude initialization.  Must be >= "
                                              "0.001.");
  }
}

// Identical accelerometer samples have no spread, so only the
// magnetometer's relative deviation remains:
// P = sigma_m^2 a a^T / |a x m|^2 + 1e-5 I.
TEST_F(InitialAttitudeTest, IdenticalAccelerometerSamplesLeaveTheMagnetometerTerm) {
  const double incl = model_.reference_field().inclination_rad();
  const V field_dir = V(0.f, std::cos(incl), -std::sin(incl));
  struct Case {
    V accel;
    std::vector<V> mags;
    float rel_stddev;
    V mag_direction;  // the direction the estimate must use
  };
  const Case cases[] = {
      {V(0.f, 0.f, 9.81f), {45.f * field_dir, 45.f * field_dir}, 0.05f, field_dir},
      {V(0.f, 0.f, 9.81f), {30.f * field_dir}, 0.02f, field_dir},
      {V(0.f, 0.f, 9.81f), {45.f * field_dir, 45.f * field_dir}, 0.f, field_dir},
      {V(1.f, 0.5f, 9.7f), {}, 0.1f, V::UnitY()},  // substitute direction
      {V(0.f, 9.81f, 0.2f), {}, 0.1f, V::UnitZ()},  // mostly along y: the other substitute
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.accel.transpose() << ", " << c.mags.size() << " mags, rel "
                                    << c.rel_stddev);
    Eigen::Matrix3f b_r_g = Eigen::Matrix3f::Zero();
    Eigen::Matrix3f p = Eigen::Matrix3f::Zero();
    LogCapture capture;
    ASSERT_TRUE(EstimateInitialAttitude({c.accel, c.accel}, c.mags, c.rel_stddev, &model_, &b_r_g, &p));
    EXPECT_TRUE(capture.Lines().empty()) << capture.Text();
    ExpectRotation(b_r_g);
    const V a = c.accel.normalized();
    const V m = c.mag_direction.normalized();
    const V n = a.cross(m);
    const Eigen::Matrix3f want =
        c.rel_stddev * c.rel_stddev * (a * a.transpose()) / n.squaredNorm() +
        1e-5f * Eigen::Matrix3f::Identity();
    EXPECT_TRUE(p.isApprox(want, 1e-4f)) << p << "\nwant\n" << want;
    EXPECT_TRUE(p.allFinite());
  }
}

// Without magnetometer samples the accelerometer spread stands in for the
// magnetometer's, on top of the relative deviation given.
TEST_F(InitialAttitudeTest, WithoutMagnetometerTheAccelerometerSpreadCountsTwice) {
  const std::vector<V> accels = {V(1.f, 0.f, 9.81f), V(-2.f, 0.f, 9.81f), V(0.5f, 0.f, 9.6f)};
  V a;
  float sigma_a = 0.f;
  EstimateNormalizedMeanAndStddev(accels, &a, &sigma_a);
  ASSERT_GT(sigma_a, 0.01f);
  for (float rel : {0.f, 0.1f}) {
    Eigen::Matrix3f b_r_g, p = Eigen::Matrix3f::Zero();
    ASSERT_TRUE(EstimateInitialAttitude(accels, {}, rel, &model_, &b_r_g, &p));
    const V m = V::UnitY();
    const V n = a.cross(m);
    const float sigma_m2 = sigma_a * sigma_a + rel * rel;
    const Eigen::Matrix3f want =
        (sigma_a * sigma_a * (m * m.transpose() + n * n.transpose()) + sigma_m2 * a * a.transpose()) /
            n.squaredNorm() +
        1e-5f * Eigen::Matrix3f::Identity();
    EXPECT_TRUE(p.isApprox(want, 1e-4f)) << "rel " << rel << "\n" << p << "\nwant\n" << want;
  }
}

// Norms are judged against expected +- deviation percent and by their
// spread; both limits are inclusive.
TEST(InitialMagAnomalyTest, LimitsAreInclusiveAndEachExcessHasItsMessage) {
  // 25 % of 50 uT allows 37.5 to 62.5 uT; the spread may reach 10 uT.
  struct Case {
    std::vector<float> norms;
    bool anomalous;
    std::string message;
  };
  const Case cases[] = {
      {{50.f}, false, ""},
      {{62.5f}, false, ""},
      {{37.5f}, false, ""},
      {{45.f, 55.f}, false, ""},
      {{62.75f},
       true,
       "Initial mag measurements have a max norm of 62.75uT which exceeds expected norm of 50uT by "
       "the max allowable of 12.5uT."},
      {{50.f, 37.25f},
       true,
       "Initial mag measurements have a min norm of 37.25uT which exceeds expected norm of 50uT by "
       "the max allowable of 12.5uT."},
      {{45.f, 55.25f},
       true,
       "Initial mag measurements have a norm range of 10.25uT which exceeds allowable of 10uT."},
      {{30.f, 70.f},  // both ends out: the maximum is reported
       true,
       "Initial mag measurements have a max norm of 70uT which exceeds expected norm of 50uT by the "
       "max allowable of 12.5uT."},
  };
  for (const Case& c : cases) {
    std::vector<V> mags;
    for (size_t i = 0; i < c.norms.size(); ++i) {
      // Same norms in different directions: only the norm counts.
      mags.push_back(c.norms[i] * (i % 2 == 0 ? V::UnitX() : V::UnitZ()));
    }
    LogCapture capture;
    EXPECT_EQ(DetectInitialMagAnomaly(mags, 25.f, 10.f, 50.f), c.anomalous) << c.norms[0];
    if (c.message.empty()) {
      EXPECT_TRUE(capture.Lines().empty()) << capture.Text();
    } else {
      ASSERT_EQ(capture.Lines().size(), 1u);
      EXPECT_EQ(capture.Lines()[0].priority, 'W');
      EXPECT_EQ(capture.Lines()[0].message, c.message);
    }
  }
}

TEST(InitialMagAnomalyTest, NonPositiveLimitSwitchesTheTestOffWithAWarning) {
  // Far out of any limit, so only the switch-off can make them normal.
  const std::vector<V> mags = {V(200.f, 0.f, 0.f), V(0.f, 1.f, 0.f)};
  struct Case {
    float deviation_percent, range_ut;
    std::string message;
  };
  const Case cases[] = {
      {0.f, 10.f,
       "Max norm deviation percent value of 0 is non-positive. Aborting anomalous mag measurement "
       "detection."},
      {-5.f, 10.f,
       "Max norm deviation percent value of -5 is non-positive. Aborting anomalous mag measurement "
       "detection."},
      {25.f, 0.f,
       "Max norm range value of 0 is non-positive. Aborting anomalous mag measurement detection."},
      {25.f, -0.5f,
       "Max norm range value of -0.5 is non-positive. Aborting anomalous mag measurement "
       "detection."},
  };
  for (const Case& c : cases) {
    LogCapture capture;
    EXPECT_FALSE(DetectInitialMagAnomaly(mags, c.deviation_percent, c.range_ut, 50.f));
    ASSERT_EQ(capture.Lines().size(), 1u);
    EXPECT_EQ(capture.Lines()[0].priority, 'W');
    EXPECT_EQ(capture.Lines()[0].message, c.message);
  }
  LogCapture capture;
  EXPECT_FALSE(DetectInitialMagAnomaly({}, 0.f, 0.f, 50.f));  // nothing to judge, nothing said
  EXPECT_TRUE(capture.Lines().empty());
}

// The spread is relative: scaling the samples leaves it unchanged.
TEST(NormalizedMeanTest, SpreadIsIndependentOfTheSampleScale) {
  const std::vector<V> base = {V(0.1f, 0.f, 1.f), V(-0.1f, 0.05f, 1.f), V(0.f, -0.05f, 0.9f)};
  V mean_1, mean_k;
  float stddev_1 = -1.f, stddev_k = -1.f;
  EstimateNormalizedMeanAndStddev(base, &mean_1, &stddev_1);
  std::vector<V> scaled;
  for (size_t i = 0; i < base.size(); ++i) scaled.push_back((i + 1) * 500.f * base[i]);
  EstimateNormalizedMeanAndStddev(scaled, &mean_k, &stddev_k);
  EXPECT_GT(stddev_1, 0.f);
  EXPECT_NEAR(stddev_k, stddev_1, 1e-5f);
  EXPECT_TRUE(mean_k.isApprox(mean_1, 1e-5f));
  EXPECT_NEAR(mean_1.norm(), 1.f, 1e-6f);

  LogCapture capture;
  EstimateNormalizedMeanAndStddev({}, &mean_1, &stddev_1);
  ASSERT_EQ(capture.Lines().size(), 1u);
  EXPECT_EQ(capture.Lines()[0].message, "FATAL ERROR. ");
}

}  // namespace
}  // namespace estimator
}  // namespace motion
