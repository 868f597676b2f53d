/*
 * Checks linear interpolation between two timed gyroscope and accelerometer records, then the
 * sensor names and the starting values of a pose state. The interpolation tests build a lower and
 * an upper record, ask for a time at, between or outside their timestamps, and look at which
 * members of the output were written.
 */
#include "motion/common/measurement_data.h"

#include <gtest/gtest.h>

#include "motion/common/sensor_pose_state.h"
#include "tests/support/log_capture.h"

namespace motion {
namespace common {
namespace {

// Gives each half its own timestamp and each axis its own multiple, so swapped halves or axes show
// up. Record(100, 1, 2) has gyro (1, 2, 3) stamped 101 and accel (2, -2, 1) stamped 102.
MeasurementData Record(int64_t t, float g, float a) {
  MeasurementData m;
  m.timestamp_ns = t;
  m.gyro.sensor_type = kSensorTypeGyroscope;
  m.gyro.timestamp_ns = t + 1;
  m.gyro.data = Eigen::Vector3f(g, 2 * g, 3 * g);
  m.accel.sensor_type = kSensorTypeAccelerometer;
  m.accel.timestamp_ns = t + 2;
  m.accel.data = Eigen::Vector3f(a, -a, 0.5f * a);
  return m;
}

TEST(InterpolateMeasurementDataTest, EndsCopyWholeRecord) {
  const MeasurementData lo = Record(100, 1.f, 2.f), hi = Record(110, 3.f, 6.f);
  for (const MeasurementData* end : {&lo, &hi}) {
    MeasurementData out;
    // Both ends belong to the valid range, and there the data must match exactly, with no rounding
    // from a weighted sum.
    ASSERT_TRUE(InterpolateMeasurementData(lo, hi, end->timestamp_ns, &out));
    EXPECT_EQ(out.timestamp_ns, end->timestamp_ns);
    EXPECT_EQ(out.gyro.timestamp_ns, end->gyro.timestamp_ns);
    EXPECT_EQ(out.accel.sensor_type, kSensorTypeAccelerometer);
    EXPECT_EQ(out.gyro.data, end->gyro.data);
    EXPECT_EQ(out.accel.data, end->accel.data);
  }
}

TEST(InterpolateMeasurementDataTest, MidpointAveragesDataOnly) {
  const MeasurementData lo = Record(100, 1.f, 2.f), hi = Record(110, 3.f, 6.f);
  MeasurementData out;
  // Neither input holds 777 or type 5, so finding them afterwards proves these members were not
  // written.
  out.gyro.timestamp_ns = 777;
  out.accel.sensor_type = 5;
  ASSERT_TRUE(InterpolateMeasurementData(lo, hi, 105, &out));
  EXPECT_EQ(out.timestamp_ns, 105);
  // Time 105 gives both records a weight of one half: gyro x is (1 + 3) / 2 = 2 and accel x is (2
  // + 6) / 2 = 4.
  EXPECT_TRUE(out.gyro.data.isApprox(Eigen::Vector3f(2.f, 4.f, 6.f)));
  EXPECT_TRUE(out.accel.data.isApprox(Eigen::Vector3f(4.f, -4.f, 2.f)));
  EXPECT_EQ(out.gyro.timestamp_ns, 777);  // halves' own members untouched
  EXPECT_EQ(out.accel.sensor_type, 5);
}

TEST(InterpolateMeasurementDataTest, OutsideRangeFailsWithMessageAndLeavesOutput) {
  const MeasurementData lo = Record(100, 1.f, 2.f), hi = Record(110, 3.f, 6.f);
  // One nanosecond beyond either end is already refused.
  for (int64_t t : {99, 111}) {
    // A new capture in each pass keeps the count at one message per failed call.
    keelmark_test::LogCapture capture;
    MeasurementData out = Record(5, 9.f, 9.f);
    EXPECT_FALSE(InterpolateMeasurementData(lo, hi, t, &out));
    EXPECT_EQ(out.timestamp_ns, 5);
    const auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].priority, 'E');
    EXPECT_EQ(lines[0].message,
              "Requested an interpolation time outside the time range of the given "
              "measurements. Lower time: 100, Upper time: 110, Requested time: " +
                  std::to_string(t));
  }
}

TEST(InterpolateMeasurementDataDeathTest, NullOutputAborts) {
  const MeasurementData lo = Record(100, 1.f, 2.f), hi = Record(110, 3.f, 6.f);
  // The time is inside the range, so the null output is what causes the abort.
  EXPECT_DEATH(InterpolateMeasurementData(lo, hi, 105, nullptr),
               "Check failed: interpolated_meas != nullptr");
}

TEST(SensorTypesTest, NamesAndDefaults) {
  EXPECT_STREQ(SensorTypeName(0), "SENSOR_TYPE_UNSPECIFIED");
  EXPECT_STREQ(SensorTypeName(3), "SENSOR_TYPE_MAGNETOMETER_UT");
  EXPECT_STREQ(SensorTypeName(6), "SENSOR_TYPE_WIFI_M");
  // Numbers on either side of 0 to 6 give an empty string, which this comparison tells apart from
  // a null pointer.
  EXPECT_STREQ(SensorTypeName(7), "");
  EXPECT_STREQ(SensorTypeName(-1), "");

  const SensorPoseState<double, float> pose;
  EXPECT_EQ(pose.state[9], 1.0);
  EXPECT_EQ(pose.state[6] + pose.state[7] + pose.state[8], 0.0);
  EXPECT_DOUBLE_EQ(pose.state[13], 1.0129842497207);
  EXPECT_TRUE(pose.sqrt_covariance.isIdentity());
  // The identity is both upper and lower triangular, so the flag has to say which form is meant.
  EXPECT_TRUE(pose.sqrt_covariance_is_upper);
  EXPECT_EQ(pose.timestamp_ns, 0);
  EXPECT_FLOAT_EQ(pose.heading_error_rad, 3.1415927f);
  EXPECT_EQ(pose.heading_kappa, 0.f);
}

}  // namespace
}  // namespace common
}  // namespace motion
