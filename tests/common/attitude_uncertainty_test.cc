#include "motion/common/attitude_uncertainty.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>

#include "motion/common/published_pose.h"

namespace motion {
namespace common {
namespace {

namespace ei = error_index;
namespace si = state_index;

// A state with attitude `q` whose factor carries the attitude covariance
// `block` (upper-triangular, as the filter keeps it) and 0.01 elsewhere.
PoseState StateWith(const Eigen::Quaterniond& q, const Eigen::Matrix3d& block) {
  PoseState pose;
  pose.state.segment<4>(si::kAttitude) = q.coeffs();
  Eigen::Matrix<double, 16, 16> p = Eigen::Matrix<double, 16, 16>::Identity() * 1e-4;
  p.block<3, 3>(ei::kAttitude, ei::kAttitude) = block;
  Eigen::Matrix<double, 16, 16> l = p.llt().matrixL();
  pose.sqrt_covariance = l.transpose().cast<float>();
  return pose;
}

TEST(AttitudeUncertaintyTest, SplitsTheAttitudeBlockAboutTheVertical) {
  const Eigen::Matrix3d block = Eigen::Vector3d(1e-4, 4e-4, 9e-4).asDiagonal();
  struct Case {
    const char* label;
    Eigen::Quaterniond attitude;
    double heading;  // the body axis' variance that points up
  } cases[] = {
      {"level: body z up", Eigen::Quaterniond::Identity(), 9e-4},
      {"on its side: body y up",
       Eigen::Quaterniond(Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitX())), 4e-4},
      {"on its edge: body x up",
       Eigen::Quaterniond(Eigen::AngleAxisd(-M_PI / 2, Eigen::Vector3d::UnitY())), 1e-4},
      {"turned after lying on its side: still body y up (q * z would give x)",
       Eigen::Quaterniond(Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ()) *
                          Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitX())),
       4e-4},
      {"level, turned: the heading does not move the vertical",
       Eigen::Quaterniond(Eigen::AngleAxisd(2.0, Eigen::Vector3d::UnitZ())), 9e-4},
  };
  for (const Case& c : cases) {
    const PoseState pose = StateWith(c.attitude, block);
    EXPECT_TRUE(AttitudeCovariance(pose).isApprox(block, 1e-5)) << c.label;
    const AttitudeVariances v = AttitudeErrorVariances(pose);
    EXPECT_NEAR(v.heading, c.heading, 1e-9) << c.label;
    EXPECT_NEAR(v.tilt, 14e-4 - c.heading, 1e-9) << c.label;
  }
}

TEST(AttitudeUncertaintyTest, CorrelationsBetweenAxesCountAboutTheTiltedVertical) {
  // Tilted by 45 deg about x, up is (0, s, s) in the body frame: the heading
  // variance holds the correlation of y and z.
  const double s = std::sqrt(0.5);
  Eigen::Matrix3d block;
  block << 1e-4, 0, 0, 0, 2e-4, 1e-4, 0, 1e-4, 2e-4;
  const AttitudeVariances v = SplitAttitudeCovariance(block, Eigen::Vector3d(0, s, s));
  EXPECT_NEAR(v.heading, 0.5 * (2e-4 + 2e-4 + 2 * 1e-4), 1e-12);
  EXPECT_NEAR(v.tilt, 5e-4 - v.heading, 1e-12);
}

TEST(AttitudeUncertaintyTest, PublishedTiltIsTheRmsTiltAngleAndStaysNanWhenTheFactorIs) {
  const PoseState pose =
      StateWith(Eigen::Quaterniond::Identity(), Eigen::Vector3d(1e-4, 3e-4, 1.0).asDiagonal());
  EXPECT_NEAR(ToPublishedPose(pose).tilt_error_rad, 0.02f, 1e-6f);

  PoseState unknown;  // the identity factor: a radian and more per axis
  unknown.sqrt_covariance *= 3.f;
  EXPECT_FLOAT_EQ(ToPublishedPose(unknown).tilt_error_rad, 3.1415927f);

  PoseState broken = pose;
  broken.sqrt_covariance(ei::kAttitude, ei::kAttitude) = std::numeric_limits<float>::quiet_NaN();
  EXPECT_TRUE(std::isnan(ToPublishedPose(broken).tilt_error_rad));
}

TEST(AttitudeUncertaintyTest, CacheAnswersForThePoseItIsAskedAboutAfterEveryChange) {
  const Eigen::Matrix3d block = Eigen::Vector3d(1e-4, 4e-4, 9e-4).asDiagonal();
  // The same answers from a cache that compares the factor's columns and
  // from one told of the factor's changes by a count (the attitude is
  // compared by both).
  uint64_t factor_version = 0;
  AttitudeVariancesCache comparing;
  AttitudeVariancesCache counting(&factor_version);
  for (AttitudeVariancesCache* cache : {&comparing, &counting}) {
    const char* kind = cache == &comparing ? "comparing" : "counting";
    PoseState pose = StateWith(Eigen::Quaterniond::Identity(), block);
    // Each change leaves the state as the next one starts from; the last
    // two are of the first and last element the cache must look at.
    struct Change {
      const char* label;
      bool of_factor;
      std::function<void(PoseState*)> apply;
    } changes[] = {
        {"none (first answer)", false, [](PoseState*) {}},
        {"the attitude", false,
         [](PoseState* p) {
           p->state.segment<4>(si::kAttitude) =
               Eigen::Quaterniond(Eigen::AngleAxisd(0.7, Eigen::Vector3d::UnitX())).coeffs();
         }},
        {"the first attitude column, first row", true,
         [](PoseState* p) { p->sqrt_covariance(0, ei::kAttitude) += 0.01f; }},
        {"the last attitude column, last row", true,
         [](PoseState* p) { p->sqrt_covariance(15, ei::kAttitude + 2) += 0.02f; }},
    };
    for (const Change& c : changes) {
      c.apply(&pose);
      if (c.of_factor) ++factor_version;
      const AttitudeVariances want = AttitudeErrorVariances(pose);
      for (int ask = 0; ask < 2; ++ask) {
        const AttitudeVariances& got = cache->Of(pose);
        EXPECT_EQ(got.heading, want.heading) << kind << ": " << c.label << ", asked " << ask + 1;
        EXPECT_EQ(got.tilt, want.tilt) << kind << ": " << c.label << ", asked " << ask + 1;
      }
    }
  }
}

}  // namespace
}  // namespace common
}  // namespace motion
