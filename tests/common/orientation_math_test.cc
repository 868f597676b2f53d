/*
 * Checks rotations built from pairs of directions, such as gravity and the magnetic field, along
 * with the field's inclination and a table lookup over a log scale. Most rotation tests pick a
 * known rotation, produce the sensor vectors with it and expect it back. The attitude functions
 * return the rotation from world to sensor axes, with world z up. Input that is too short or too
 * nearly parallel makes the functions return false.
 */
#include "motion/common/orientation_math.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>

#include "tests/support/log_capture.h"

namespace motion {
namespace common {
namespace {

// Unit vector in the xy plane, turned from x towards y by the given angle.
Eigen::Vector3f AtAngleFromX(float degrees) {
  const float r = degrees * float(M_PI) / 180.f;
  return Eigen::Vector3f(std::cos(r), std::sin(r), 0.f);
}

TEST(OrientationMathTest, TriadRefusesNearlyParallelVectors) {
  // The fill of 7 shows whether a refused call wrote to its output. The limit lies between the 4
  // degrees refused and the 6 degrees accepted.
  Eigen::Matrix3f r = Eigen::Matrix3f::Constant(7.f);
  EXPECT_FALSE(Triad(Eigen::Vector3f::UnitX(), AtAngleFromX(4.f), &r));
  EXPECT_EQ(r, Eigen::Matrix3f::Constant(7.f));
  ASSERT_TRUE(Triad(Eigen::Vector3f::UnitX(), AtAngleFromX(6.f), &r));
  EXPECT_TRUE((r.transpose() * r).isIdentity(1e-5f));
  EXPECT_TRUE(r.col(0).isApprox(Eigen::Vector3f::UnitX()));
}

TEST(OrientationMathTest, TriadRotationMapsFramePairs) {
  const Eigen::Matrix3f truth =
      Eigen::AngleAxisf(1.1f, Eigen::Vector3f(0.3f, -1.f, 0.4f).normalized()).toRotationMatrix();
  // The two vectors need not be perpendicular or of equal length.
  const Eigen::Vector3f a1(0.f, 0.f, 1.f), a2(0.f, 0.5f, -0.8f);
  Eigen::Matrix3f r;
  // Each vector is followed by its image, and the result maps the first of a pair onto the second.
  ASSERT_TRUE(TriadRotation(a1, truth * a1, a2, truth * a2, &r));
  EXPECT_TRUE(r.isApprox(truth, 1e-5f));
}

TEST(OrientationMathTest, AttitudeFromAccelMagFlatDevice) {
  Eigen::Vector3f field;
  Eigen::Matrix3f r;
  // Gravity lies along z and the field in the yz plane, so sensor and world axes coincide.
  ASSERT_TRUE(AttitudeFromAccelMag(Eigen::Vector3f(0, 0, 9.81f), Eigen::Vector3f(0, 20, -40),
                                   &field, &r));
  EXPECT_TRUE(r.isIdentity(1e-5f));
  EXPECT_NEAR(field.x(), 0.f, 1e-6f);
  // The field comes back at unit length: the input's norm is about 44.72, so 20 becomes 0.447 and
  // -40 becomes -0.894.
  EXPECT_NEAR(field.y(), 0.447f, 1e-3f);
  EXPECT_NEAR(field.z(), -0.894f, 1e-3f);
}

TEST(OrientationMathTest, AttitudeFromAccelMagAndFieldRecoversRotation) {
  const Eigen::Matrix3f world_to_sensor =
      Eigen::AngleAxisf(-0.6f, Eigen::Vector3f(1.f, 0.2f, 0.5f).normalized()).toRotationMatrix();
  const Eigen::Vector3f field(0.f, 20.f, -40.f);
  Eigen::Matrix3f r;
  // Here the world field is an input, not a result as in AttitudeFromAccelMag.
  ASSERT_TRUE(AttitudeFromAccelMagAndField(world_to_sensor * Eigen::Vector3f(0, 0, 9.81f),
                                           world_to_sensor * field, field, &r));
  EXPECT_TRUE(r.isApprox(world_to_sensor, 1e-5f));
}

TEST(OrientationMathTest, AttitudeFromAccelerometerChoosesSubstituteField) {
  // Along y the substitute field is z; the result must still map up onto a.
  for (const Eigen::Vector3f& a :
       {Eigen::Vector3f(0, 9.81f, 0), Eigen::Vector3f(1, 2, 9), Eigen::Vector3f(-3, 8, 1)}) {
    Eigen::Matrix3f r;
    ASSERT_TRUE(AttitudeFromAccelerometer(a, &r));
    // Only the up direction is compared, because an accelerometer cannot tell the heading, which
    // depends on the substitute field.
    EXPECT_TRUE((r * Eigen::Vector3f::UnitZ()).isApprox(a.normalized(), 1e-5f));
  }
}

TEST(OrientationMathTest, InvalidNormsAreRefusedWithMessages) {
  keelmark_test::LogCapture capture;
  Eigen::Matrix3f r;
  Eigen::Vector3f field;
  double angle = 0;
  EXPECT_FALSE(AttitudeFromAccelMag(Eigen::Vector3f::Zero(), Eigen::Vector3f::UnitX(), &field, &r));
  // The accelerometer vector is valid here, so the message must name the magnetometer, whose norm
  // of 0.0005 is under the 0.001 limit.
  EXPECT_FALSE(Inclination(Eigen::Vector3f::UnitZ(), Eigen::Vector3f(0, 0, 0.0005f), &angle));
  EXPECT_FALSE(AttitudeFromAccelerometer(Eigen::Vector3f::Zero(), &r));
  const auto messages = capture.Messages();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0],
            "Accelerometer measurement with invalid norm of 0 passed to attitude "
            "initialization.  Must be >= 0.001.");
  EXPECT_EQ(messages[1],
            "Magnetometer measurement with invalid norm of 0.0005 passed to attitude "
            "initialization.  Must be >= 0.001.");
}

TEST(OrientationMathTest, InclinationOfSteepField) {
  const float dip = 63.4f * float(M_PI) / 180.f;
  double angle = 0;
  ASSERT_TRUE(Inclination(Eigen::Vector3f(0, 0, 9.81f),
                          Eigen::Vector3f(0, std::cos(dip), -std::sin(dip)) * 45.f, &angle));
  // 63.4 degrees is about 1.107 radians. A field pointing below the horizontal counts as positive,
  // and its strength of 45 has no effect.
  EXPECT_NEAR(angle, 1.107, 1e-3);
}

TEST(OrientationMathTest, ScaledLogTableLookup) {
  // The result is a table value divided by x squared, so at 1 it is the table value itself.
  EXPECT_FLOAT_EQ(ScaledLogTableLookup(1.f), 1.46f);
  EXPECT_TRUE(std::isinf(ScaledLogTableLookup(0.f)));
  EXPECT_TRUE(std::isinf(ScaledLogTableLookup(-2.f)));
  EXPECT_FLOAT_EQ(ScaledLogTableLookup(100.f), 134.7f / 1e4f);
  // Beyond 100 the last table value, 134.7, is kept and only the divisor grows.
  EXPECT_FLOAT_EQ(ScaledLogTableLookup(1000.f), 134.7f / 1e6f);
  // Below 0.1 the first bin is extrapolated with a negative weight.
  const float x = 0.05f;
  // Thirty bins cover the three decades from 0.1 to 100, ten to each. For 0.05 the position is
  // about -3.01.
  const float phi = (std::log10(x) + 1.f) / 3.f * 30.f;
  EXPECT_LT(phi, 0.f);
  // The first two table values are both 1, so the extrapolation changes nothing and the result is
  // 1 / 0.0025 = 400.
  EXPECT_FLOAT_EQ(ScaledLogTableLookup(x), (1.f - phi * (1.f - 1.f)) / (x * x));
  // Between bins: linear in the table over the log scale.
  const float y = std::pow(10.f, 0.15f);  // v = 11.5
  // Position 11.5 is halfway between the entries 1.8 and 2.24, giving 2.02, and dividing by y
  // squared (about 1.995) leaves about 1.012.
  EXPECT_NEAR(ScaledLogTableLookup(y), (0.5f * 1.8f + 0.5f * 2.24f) / (y * y), 1e-4f);
}

}  // namespace
}  // namespace common
}  // namespace motion
