/*
 * Checks the conversion between Android sensor type numbers and the library's own sensor types in
 * both directions. A table of supported types drives the Android-side functions, and the way back
 * is checked with explicit calls. Two more tests feed values that have no counterpart and expect a
 * fallback result together with exactly one error line. Each test creates its log capture before
 * the calls it watches, so a stray or repeated message fails it as well.
 */
#include "motion/api/internal/ndk_sensor_type_helper.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/log_capture.h"

namespace motion {
namespace api {
namespace internal {
namespace {

struct NdkCase {
  int32_t ndk_type;
  common::SensorType sensor_type;
  bool calibrated;
  const char* name;
};

// The table cannot be looped for the reverse direction: row 35 carries the flag true, and an
// accelerometer with true converts to 1, not back to 35.
constexpr NdkCase kSupported[] = {
    {1, common::kSensorTypeAccelerometer, true, "Accelerometer"},
    {35, common::kSensorTypeAccelerometer, true, "Accelerometer Uncalibrated"},
    {2, common::kSensorTypeMagnetometer, true, "Magnetometer"},
    {14, common::kSensorTypeMagnetometer, false, "Magnetometer Uncalibrated"},
    {4, common::kSensorTypeGyroscope, true, "Gyroscope"},
    {16, common::kSensorTypeGyroscope, false, "Gyroscope Uncalibrated"},
};

TEST(NdkSensorTypeHelperTest, SupportedTypesConvertBothWaysWithoutMessages) {
  keelmark_test::LogCapture capture;
  for (const NdkCase& c : kSupported) {
    SCOPED_TRACE(c.ndk_type);
    EXPECT_TRUE(IsSupportedNdkSensorType(c.ndk_type));
    EXPECT_EQ(NdkToSensorType(c.ndk_type), c.sensor_type);
    EXPECT_EQ(NdkSensorTypeIsCalibrated(c.ndk_type), c.calibrated);
    EXPECT_STREQ(NdkSensorTypeName(c.ndk_type), c.name);
  }
  // The uncalibrated accelerometer is the only uncalibrated Android type
  // whose samples count as calibrated; from the library side the flag picks
  // the variant.
  EXPECT_EQ(SensorTypeToNdk(common::kSensorTypeAccelerometer, true), 1);
  EXPECT_EQ(SensorTypeToNdk(common::kSensorTypeAccelerometer, false), 35);
  EXPECT_EQ(SensorTypeToNdk(common::kSensorTypeGyroscope, true), 4);
  EXPECT_EQ(SensorTypeToNdk(common::kSensorTypeGyroscope, false), 16);
  EXPECT_EQ(SensorTypeToNdk(common::kSensorTypeMagnetometer, true), 2);
  EXPECT_EQ(SensorTypeToNdk(common::kSensorTypeMagnetometer, false), 14);
  EXPECT_TRUE(capture.Lines().empty());
}

TEST(NdkSensorTypeHelperTest, UnknownAndroidTypesGiveUnspecifiedWithOneError) {
  // The values probe the gaps and edges around the supported numbers: 3 lies between 2 and 4, 15
  // between 14 and 16, and 36 follows 35.
  for (int32_t type : {0, 3, 5, 15, 36, -1, 65536}) {
    SCOPED_TRACE(type);
    // A fresh capture per value keeps the count at one instead of adding up over the loop.
    keelmark_test::LogCapture capture;
    EXPECT_FALSE(IsSupportedNdkSensorType(type));
    EXPECT_EQ(NdkToSensorType(type), common::kSensorTypeUnspecified);
    EXPECT_STREQ(NdkSensorTypeName(type), "Unknown Sensor");
    const auto lines = capture.Lines();
    // Three calls were made above but one line is allowed in total, so the support query and the
    // name lookup must not each add their own.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].priority, 'E');
    EXPECT_EQ(lines[0].message,
              "Sensor type conversion not supported for Ndk sensor type: " + std::to_string(type));
  }
}

TEST(NdkSensorTypeHelperTest, UnconvertibleLibraryTypesGiveMinusOneWithOneError) {
  const struct {
    common::SensorType type;
    bool calibrated;
    const char* message;
  } cases[] = {
      {common::kSensorTypeVelocity, true,
       "Sensor type conversion not supported for Keelmark sensor type: 7 , calibrated: 1"},
      {common::kSensorTypeUnspecified, false,
       "Sensor type conversion not supported for Keelmark sensor type: 0 , calibrated: 0"},
      {common::kSensorTypeImuTemperature, true,
       "Sensor type conversion not supported for Keelmark sensor type: 4 , calibrated: 1"},
      {-3, false, "Sensor type conversion not supported for Keelmark sensor type: -3 , calibrated: 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    keelmark_test::LogCapture capture;
    EXPECT_EQ(SensorTypeToNdk(c.type, c.calibrated), -1);
    const auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].priority, 'E');
    EXPECT_EQ(lines[0].message, c.message);
  }
}

}  // namespace
}  // namespace internal
}  // namespace api
}  // namespace motion
