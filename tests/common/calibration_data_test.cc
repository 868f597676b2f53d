/*
 * Checks how a three-axis calibration is filled, from a message or through setters, and what it
 * then does to raw readings. The tests start from a default object or a zeroed message, change a
 * few fields, and compare the stored values or the output of ApplyCalibration. Applying means
 * subtracting the bias, multiplying by the scale matrix and then rotating. A rotation from a
 * message is applied inverted, whereas one given to SetRotationMatrix is applied as it stands.
 * Loading a message also replaces unusable scale factors and quaternions before they are used.
 */
#include "motion/common/calibration_data.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "motion/proto/sensor_calibration.pb.h"

namespace motion {
namespace common {
namespace {

using Proto = location_tenebrel_keelmark_SensorCalibration;

// Clearing the bytes turns the has_ flags off and sets numbers and counts to 0, so a test states
// just the fields it is about.
Proto EmptyProto() {
  Proto p;
  std::memset(&p, 0, sizeof(p));
  return p;
}

TEST(CalibrationDataTest, DefaultsAndIdentityApply) {
  const ThreeAxisCalibrationData cal;
  EXPECT_EQ(cal.source(), kCalSourceUnspecified);
  EXPECT_TRUE(std::isinf(cal.quality()));
  EXPECT_EQ(cal.bias_timestamp_ns(), -1);
  // This default lies below absolute zero (-273.15), so no real temperature can be mistaken for
  // it.
  EXPECT_EQ(cal.temperature_c(), -274.f);
  const Eigen::Vector3f raw(1.5f, -2.f, 40.f);
  // Compared exactly, because an untouched calibration must hand back the reading without any
  // rounding.
  EXPECT_EQ(cal.ApplyCalibration(raw), raw);
  EXPECT_STREQ(CalibrationSourceName(5), "CAL_SOURCE_INTERNAL");
  EXPECT_STREQ(CalibrationSourceName(1), "CAL_SOURCE_SENSOR_HUB [deprecated]");
}

TEST(CalibrationDataTest, FromProtoWithOnlySourceAndTypeRepairsScaleAndRotation) {
  Proto p = EmptyProto();
  p.has_source = true;
  p.source = 3;
  p.has_sensor_type = true;
  p.sensor_type = 3;
  ThreeAxisCalibrationData cal;
  cal.FromProto(p);
  EXPECT_EQ(cal.source(), 3);
  EXPECT_EQ(cal.sensor_type(), 3);
  // The zeroed message carries a scale of 0, which has no inverse, and a quaternion of length 0,
  // which gives no direction; both have to come out as the identity.
  EXPECT_TRUE(cal.scale_matrix().isIdentity());
  EXPECT_TRUE(cal.inverse_scale_matrix().isIdentity());
  EXPECT_EQ(cal.bias(), Eigen::Vector3f::Zero());
  EXPECT_EQ(cal.rotation().coeffs(), Eigen::Quaternionf::Identity().coeffs());
  // Loading overwrites the temperature even when the message leaves it at 0, so the default of
  // -274 is gone.
  EXPECT_EQ(cal.temperature_c(), 0.f);
  EXPECT_TRUE(cal.temperature_model().model_points.empty());
  // With has_temperature_model off the timestamp stays at -1 and does not become the 0 held in the
  // zeroed message.
  EXPECT_EQ(cal.temperature_model_timestamp_ns(), -1);
}

TEST(CalibrationDataTest, FromProtoScaleBelowLimitKeepsCrossAxis) {
  Proto p = EmptyProto();
  p.scale_factor_x = 1.0f;
  // A factor of 0.69 is read back as 1 on the diagonal, while the cross-axis terms stay in the
  // lower triangle: yx in row 1, zx and zy in row 2.
  p.scale_factor_y = 0.69f;
  p.scale_factor_z = 1.0f;
  p.cross_axis_yx = 0.01f;
  p.cross_axis_zx = 0.02f;
  p.cross_axis_zy = 0.03f;
  ThreeAxisCalibrationData cal;
  cal.FromProto(p);
  Eigen::Matrix3f expected;
  expected << 1, 0, 0, 0.01f, 1, 0, 0.02f, 0.03f, 1;
  EXPECT_TRUE(cal.scale_matrix().isApprox(expected));
  // Shows that the inverse belongs to the repaired matrix: one taken with 0.69 still in place
  // would leave about 1.449 (1 / 0.69) in the middle of this product.
  EXPECT_TRUE((cal.scale_matrix() * cal.inverse_scale_matrix()).isIdentity(1e-6f));
}

TEST(CalibrationDataTest, FromProtoQuaternionRepairAndNormalisation) {
  struct Case {
    float x, y, z, w;
    Eigen::Vector4f expected;  // x, y, z, w
  };
  // The last two inputs both have length 2 and are divided by it: (0, 0, 2, 0) gives (0, 0, 1, 0),
  // and four ones give four halves. The first is too short to normalise and becomes the identity.
  const Case cases[] = {
      {0.0005f, 0.0005f, 0.0005f, 0.0005f, Eigen::Vector4f(0, 0, 0, 1)},  // norm 0.001 - 
      {0.f, 0.f, 2.f, 0.f, Eigen::Vector4f(0, 0, 1, 0)},
      {1.f, 1.f, 1.f, 1.f, Eigen::Vector4f(0.5f, 0.5f, 0.5f, 0.5f)},
  };
  for (const Case& c : cases) {
    Proto p = EmptyProto();
    p.rotation_x = c.x;
    p.rotation_y = c.y;
    p.rotation_z = c.z;
    // This makes w 0.0004995 and the norm about 0.00099975. The exact float comparison works
    // because both sides come from the same literal.
    p.rotation_w = c.w * (c.w == 0.0005f ? 0.999f : 1.f);  // keep the first case just below 0.001
    ThreeAxisCalibrationData cal;
    cal.FromProto(p);
    EXPECT_TRUE(cal.rotation().coeffs().isApprox(c.expected, 1e-6f)) << cal.rotation().coeffs();
  }
}

TEST(CalibrationDataTest, FromProtoRotatesByInverseAndCopiesTemperatureModel) {
  Proto p = EmptyProto();
  // 90 degrees about z.
  p.rotation_z = std::sqrt(0.5f);
  // A quaternion holds half the angle, so z is sin 45 and w is cos 45, both sqrt(0.5). The norm is
  // already 1.
  p.rotation_w = std::sqrt(0.5f);
  // With this bias the raw (1, 1, 0) used below becomes (0, 1, 0) before the rotation, so the bias
  // has to be removed first.
  p.bias_x = 1.f;
  p.has_temperature_model = true;
  p.temperature_model.temperature_sensitivity_y = 0.5f;
  p.temperature_model.temperature_model_timestamp_ns = 77;
  p.temperature_model.model_points_count = 40;
  // Each point holds its own index, so finding 39 in the last one shows that the whole list
  // arrived in order.
  for (int i = 0; i < 40; ++i) p.temperature_model.model_points[i].temperature = float(i);
  ThreeAxisCalibrationData cal;
  cal.FromProto(p);
  // q rotates x to y; its inverse rotates y back to x.
  EXPECT_TRUE(cal.ApplyCalibration(Eigen::Vector3f(1.f, 1.f, 0.f))
                  .isApprox(Eigen::Vector3f(1.f, 0.f, 0.f), 1e-5f));
  EXPECT_EQ(cal.temperature_model_timestamp_ns(), 77);
  ASSERT_EQ(cal.temperature_model().model_points.size(), 40u);

  // Copy and move must each end up with their own model points: clearing the copy's model must
  // leave the 40 points of the moved object alone.
  ThreeAxisCalibrationData copy = cal;
  ThreeAxisCalibrationData moved = std::move(cal);
  copy.SetTemperatureModel(TemperatureModel{}, kCalSourceInternal, 5);
  EXPECT_TRUE(copy.temperature_model().model_points.empty());
  ASSERT_EQ(moved.temperature_model().model_points.size(), 40u);
  EXPECT_EQ(moved.temperature_model().model_points[39].temperature, 39.f);
  // A later rotation replaces the one from the message in what is applied.
  moved.SetRotationMatrix(Eigen::Matrix3f::Identity(), kCalSourceInternal, 6);
  // The bias from the message still applies: (1, 1, 0) less (1, 0, 0) is (0, 1, 0), now left
  // unrotated.
  EXPECT_TRUE(moved.ApplyCalibration(Eigen::Vector3f(1.f, 1.f, 0.f))
                  .isApprox(Eigen::Vector3f(0.f, 1.f, 0.f), 1e-6f));
}

// calibrated = R^-1 (S (raw - bias)) with every product and sum written out,
// for a calibration whose stored inverse rotation is the identity's.
Eigen::Vector3f FullArithmetic(const Eigen::Matrix3f& scale, const Eigen::Vector3f& bias,
                               const Eigen::Vector3f& raw) {
  // Eigen takes w first here. The inverse of a unit quaternion negates x, y and z, which turns the
  // identity's zeros into -0, and those signs can decide the sign of a zero result.
  const Eigen::Quaternionf qi(1.f, -0.f, -0.f, -0.f);
  const Eigen::Vector3f v = scale * (raw - bias);
  // Rotates v without building a matrix. The products with zero cannot be dropped for every input,
  // since zero times infinity is NaN and spreads to other components.
  const Eigen::Vector3f u = 2.f * qi.vec().cross(v);
  return v + qi.w() * u + qi.vec().cross(u);
}

// A calibration that only removes a bias gives what the full arithmetic
// gives, bit for bit (signs of zero, infinities and NaN included), and a
// scale set later is applied again.
TEST(CalibrationDataTest, BiasOnlyCalibrationMatchesTheFullArithmetic) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    Eigen::Vector3f bias;
    Eigen::Vector3f raw;
  } cases[] = {
      {{0.f, 0.f, 0.f}, {1.5f, -2.f, 40.f}},
      {{0.01f, -0.02f, 0.5f}, {0.01f, 0.3f, -7.f}},  // one component cancels to +0
      {{0.f, 0.f, 0.f}, {-0.f, -3.f, -1e-30f}},      // -0 beside negative components
      {{0.f, 0.f, 0.f}, {-0.f, 2.f, 0.f}},
      {{1.f, 2.f, 3.f}, {1e30f, -1e30f, 3.f}},
      {{0.f, inf, 0.f}, {1.f, 1.f, 1.f}},
      {{0.f, 0.f, 0.f}, {nan, 1.f, -1.f}},
      {{0.f, 0.f, 0.f}, {1e-30f, -1e-30f, 2.f}},  // finite, with a product that underflows
      {{0.f, 0.f, 0.f}, {inf, 0.f, -1.f}},        // a product that is NaN
  };
  Eigen::Matrix3f scale;
  scale << 1.1f, 0, 0, 0.02f, 0.9f, 0, -0.01f, 0.03f, 1.05f;
  // Identity() returns an expression type, so it is wrapped to give the list a single element
  // type.
  for (const Eigen::Matrix3f& s : {Eigen::Matrix3f(Eigen::Matrix3f::Identity()), scale,
                                   Eigen::Matrix3f(Eigen::Matrix3f::Identity())}) {
    ThreeAxisCalibrationData cal;
    cal.SetScaleMatrix(s, kCalSourceRobot, 1);
    for (const auto& c : cases) {
      // The object is kept across the cases, so each bias must fully replace the one before, the
      // infinite one included.
      cal.SetBias(c.bias, kCalSourceBatch, 2);
      const Eigen::Vector3f got = cal.ApplyCalibration(c.raw);
      const Eigen::Vector3f want = FullArithmetic(s, c.bias, c.raw);
      for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(::testing::Message() << "raw " << c.raw.transpose() << " bias "
                                          << c.bias.transpose() << " axis " << i);
        EXPECT_EQ(std::isnan(got[i]), std::isnan(want[i]));
        // NaN is unequal even to itself, so two matching NaNs would fail the comparison below.
        if (std::isnan(want[i])) continue;
        EXPECT_EQ(got[i], want[i]);
        // Needed besides the equality, because +0 and -0 compare equal.
        EXPECT_EQ(std::signbit(got[i]), std::signbit(want[i]));
      }
    }
  }
}

TEST(CalibrationDataTest, SettersAndRotationRoundTrip) {
  ThreeAxisCalibrationData cal;
  const Eigen::Matrix3f r =
      Eigen::AngleAxisf(0.7f, Eigen::Vector3f(1, 2, 3).normalized()).toRotationMatrix();
  Eigen::Matrix3f s;
  s << 1.1f, 0, 0, 0.02f, 0.9f, 0, -0.01f, 0.03f, 1.05f;
  const Eigen::Vector3f b(0.3f, -0.2f, 5.f);
  cal.SetBias(b, kCalSourceBatch, 10);
  cal.SetScaleMatrix(s, kCalSourceRobot, 20);
  cal.SetRotationMatrix(r, kCalSourceInternal, 30);
  // The source is shared by the setters and holds the one given last, while bias, scale and
  // rotation keep separate timestamps.
  EXPECT_EQ(cal.source(), kCalSourceInternal);
  EXPECT_EQ(cal.bias_timestamp_ns(), 10);
  EXPECT_EQ(cal.scale_timestamp_ns(), 20);
  EXPECT_EQ(cal.rotation_timestamp_ns(), 30);
  EXPECT_TRUE(cal.GetRotationMatrix().isApprox(r, 1e-5f));
  const Eigen::Vector3f raw(10.f, -4.f, 2.5f);
  // The set rotation is used directly, after the scale, not inverted as one from a message is.
  EXPECT_TRUE(cal.ApplyCalibration(raw).isApprox(r * s * (raw - b), 1e-5f));
  cal.SetBiasAndTemperature(b, 25.f, kCalSourceUncalSensor, 40);
  EXPECT_EQ(cal.temperature_c(), 25.f);
  EXPECT_EQ(cal.source(), kCalSourceUncalSensor);
  cal.SetQuality(5.f);
  EXPECT_EQ(cal.quality(), 5.f);
  // A message without rotation replaces the set one by the identity.
  cal.FromProto(EmptyProto());
  // The empty message also clears the bias and resets the scale to the identity, so the raw
  // reading comes back.
  EXPECT_TRUE(cal.ApplyCalibration(raw).isApprox(raw, 1e-6f));
}

}  // namespace
}  // namespace common
}  // namespace motion
