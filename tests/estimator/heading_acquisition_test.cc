// Taking the heading in from magnetometer samples: the turn that brings the
// field onto the reference, only from an unbroken run that agrees.
#include "motion/estimator/heading_acquisition.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace motion {
namespace estimator {
namespace {

constexpr double kDeg = M_PI / 180.0;

// The reference field of a dip of 1.1 rad, pointing north (east-north-up).
const Eigen::Vector3d kReference = 45.0 * Eigen::Vector3d(0.0, std::cos(1.1), -std::sin(1.1));

Eigen::Quaterniond Attitude(double yaw, double roll, double pitch) {
  return Eigen::Quaterniond(Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()) *
                            Eigen::AngleAxisd(pitch, Eigen::Vector3d::UnitY()) *
                            Eigen::AngleAxisd(roll, Eigen::Vector3d::UnitX()));
}

// The field a device of true attitude `truth` measures, plus `offset` (a
// raw magnetometer) in the body.
Eigen::Vector3f Measured(const Eigen::Quaterniond& truth, const Eigen::Vector3d& offset) {
  return (truth.conjugate() * kReference + offset).cast<float>();
}

TEST(HeadingAcquisitionTest, TakesTheTurnThatPutsTheFieldOntoTheReference) {
  // The estimate's heading is off by `error`; its tilt is right. The turn
  // taken in undoes the error, whatever the tilt.
  for (const double error : {-170.0, -35.0, 0.0, 12.0, 90.0, 179.0}) {
    for (const double roll : {0.0, 0.6}) {
      SCOPED_TRACE(testing::Message() << error << " deg, roll " << roll);
      HeadingAcquisition acquisition(5);
      acquisition.Start();
      double turn = 0.0;
      int taken_at = -1;
      for (int i = 0; i < 5; ++i) {
        const Eigen::Quaterniond truth = Attitude(0.3 * i, roll, -0.2);
        const Eigen::Quaterniond estimate = Attitude(0.3 * i + error * kDeg, roll, -0.2);
        if (acquisition.Add(estimate, Measured(truth, Eigen::Vector3d::Zero()), kReference, true,
                            &turn)) {
          taken_at = i;
          const Eigen::Quaterniond fixed = TurnedAboutVertical(estimate, turn);
          EXPECT_LT(fixed.angularDistance(truth), 1e-6);
        }
      }
      EXPECT_EQ(taken_at, 4);
      EXPECT_FALSE(acquisition.pending());
    }
  }
}

TEST(HeadingAcquisitionTest, OnlyAnUnbrokenRunThatAgreesIsTakenIn) {
  const struct {
    const char* name;
    Eigen::Vector3d offset;     // raw magnetometer offset
    std::vector<bool> consistent;
    int taken_at;               // -1: never
  } cases[] = {
      {"calibrated", Eigen::Vector3d::Zero(), {true, true, true, true, true}, 4},
      {"a disturbed sample restarts the run", Eigen::Vector3d::Zero(),
       {true, true, false, true, true, true, true, true}, 7},
      // The raw field turns with the device: the turns scatter.
      {"raw offset", Eigen::Vector3d(40.0, -30.0, 20.0),
       {true, true, true, true, true, true, true, true, true, true}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeadingAcquisition acquisition(5);
    double turn = 0.0;
    EXPECT_FALSE(acquisition.Add(Attitude(0, 0, 0), Measured(Attitude(0, 0, 0), c.offset),
                                 kReference, true, &turn))
        << "not started";
    acquisition.Start();
    int taken_at = -1;
    for (size_t i = 0; i < c.consistent.size() && taken_at < 0; ++i) {
      const Eigen::Quaterniond truth = Attitude(0.5 * static_cast<double>(i), 0.4, 0.1);
      if (acquisition.Add(truth, Measured(truth, c.offset), kReference, c.consistent[i], &turn)) {
        taken_at = static_cast<int>(i);
        EXPECT_NEAR(turn, 0.0, 1e-6);  // the field is single precision
      }
    }
    EXPECT_EQ(taken_at, c.taken_at);
    EXPECT_EQ(acquisition.pending(), c.taken_at < 0);
  }
}

}  // namespace
}  // namespace estimator
}  // namespace motion
