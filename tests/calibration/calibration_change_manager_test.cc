/*
 * Feeds bias-only calibrations to a change detector and to the manager that holds one detector per
 * configured sensor type, and checks both the returned verdict and the exact log text. Config
 * turns pairs of sensor type and threshold into the configuration message, Bias builds the record,
 * and a LogCapture opened before the call under test collects what is logged. Detectors remember
 * the last bias they saw, so the order of calls within a test decides the expected results.
 */
#include "motion/calibration/calibration_change_manager/calibration_change_manager.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"

namespace motion {
namespace calibration {
namespace {

using common::ThreeAxisCalibrationData;

// The timestamp is fixed at 0, so two records with the same arguments are identical and the
// verdicts here cannot come from time.
ThreeAxisCalibrationData Bias(common::SensorType type, float x, float y = 0.f, float z = 0.f,
                              common::CalibrationSource source = common::kCalSourceInternal) {
  ThreeAxisCalibrationData c;
  c.SetSensorType(type);
  c.SetBias(Eigen::Vector3f(x, y, z), source, 0);
  return c;
}

proto::CalibrationChangeDetectionConfiguration Config(
    std::vector<std::pair<common::SensorType, float>> entries) {
  proto::CalibrationChangeDetectionConfiguration config =
      location_tenebrel_keelmark_CalibrationChangeDetectionConfiguration_init_zero;
  for (const auto& [type, threshold] : entries) {
    // The count doubles as the write index, so it has to start at zero, and callers may pass no
    // more entries than the message's fixed array holds.
    auto& entry = config.detectors[config.detectors_count++];
    // Presence is kept in a flag beside each optional value, so both are filled in, as they would
    // be in a decoded message.
    entry.has_sensor_type = true;
    entry.sensor_type = type;
    entry.has_bias_change_threshold = true;
    entry.bias_change_threshold = threshold;
  }
  return config;
}

TEST(CalibrationChangeManagerTest, BiasStepAboveThresholdIsSignificantOnce) {
  CalibrationChangeManager manager(Config({{common::kSensorTypeGyroscope, 0.05f}}));
  keelmark_test::LogCapture capture;
  // The first bias is compared with zero: 0.01 stays under 0.05. It is remembered all the same, so
  // the next step is 0.07 - 0.01 = 0.06 and counts, while the repeated 0.07 gives a change of 0.
  EXPECT_FALSE(manager.IsSignificantChange(Bias(2, 0.01f)));
  EXPECT_TRUE(capture.Lines().empty());
  EXPECT_TRUE(manager.IsSignificantChange(Bias(2, 0.07f)));
  EXPECT_FALSE(manager.IsSignificantChange(Bias(2, 0.07f)));
  const auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].priority, 'W');
  EXPECT_EQ(lines[0].message,
            "Signficant calibration change for SENSOR_TYPE_GYROSCOPE_RPS from "
            "CAL_SOURCE_INTERNAL, delta=0.06, threshold=0.05");
}

TEST(CalibrationChangeDetectorTest, DeltaIsTheLargestAxisChangeAgainstTheLastSeen) {
  // One detector receives the biases in order; significant holds the expected verdict for the bias
  // at the same index, so both lists need the same length.
  struct Case {
    const char* name;
    float threshold;
    std::vector<Eigen::Vector3f> biases;
    std::vector<bool> significant;
  };
  const float nan = std::nanf("");
  // In the second case the axes change by 0.1, 0.7 and 0.3, and 0.7 exceeds 0.5. In the third each
  // step is 0.4; measured from the last significant bias, the second would be 0.8 and count. A
  // change of 0 exceeds -1, hence the negative threshold case. With NaN in x the verdict stays
  // false although y and z move by 5 and then by 4.
  const Case cases[] = {
      {"first counts against zero", 0.5f, {{0.f, -0.6f, 0.f}, {0.f, -0.6f, 0.4f}}, {true, false}},
      {"largest axis decides", 0.5f, {{0.1f, 0.2f, 0.3f}, {0.2f, 0.9f, 0.f}}, {false, true}},
      {"remembered even when not significant",
       0.5f,
       {{0.4f, 0.f, 0.f}, {0.8f, 0.f, 0.f}, {1.2f, 0.f, 0.f}},
       {false, false, false}},
      {"negative threshold: always", -1.f, {{0.f, 0.f, 0.f}, {0.f, 0.f, 0.f}}, {true, true}},
      {"NaN change: never", 0.f, {{nan, 5.f, 5.f}, {nan, 9.f, 9.f}}, {false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    keelmark_test::LogCapture capture;
    // A new detector for each case starts again from a zero bias; a shared one would carry over
    // the last bias of the previous case.
    CalibrationChangeDetector detector(c.threshold);
    for (size_t i = 0; i < c.biases.size(); ++i) {
      const Eigen::Vector3f& b = c.biases[i];
      EXPECT_EQ(detector.Check(Bias(3, b.x(), b.y(), b.z())), c.significant[i]) << i;
    }
  }
}

TEST(CalibrationChangeManagerTest, MessageNamesSensorAndSource) {
  CalibrationChangeManager manager(Config({{common::kSensorTypeMagnetometer, 2.f}}));
  keelmark_test::LogCapture capture;
  // The y axis has the largest change, and its size counts rather than its sign: -2.5 against zero
  // is logged as 2.5, above the threshold of 2.
  EXPECT_TRUE(manager.IsSignificantChange(
      Bias(3, 0.f, -2.5f, 1.f, common::kCalSourceUncalSensor)));
  EXPECT_EQ(capture.Messages(),
            (std::vector<std::string>{"Signficant calibration change for "
                                      "SENSOR_TYPE_MAGNETOMETER_UT from CAL_SOURCE_UNCAL_SENSOR, "
                                      "delta=2.5, threshold=2"}));
}

TEST(CalibrationChangeManagerTest, RepeatedAndInvalidEntriesAreIgnoredWithMessages) {
  keelmark_test::LogCapture capture;
  // The second entry for type 3 gives one message. Types 9 and -1 lie outside 0 to 8 and give two
  // each, the range error and then the repeat message, which makes five in total. The capture has
  // to exist before this constructor runs, because the messages come from it.
  CalibrationChangeManager manager(Config({{3, 0.5f}, {3, 0.01f}, {9, 0.1f}, {-1, 0.1f}}));
  EXPECT_EQ(capture.Messages(),
            (std::vector<std::string>{
                "The configuration proto has repeated the sensor type: 3. The repeated entries "
                "will be ignored.",
                ": array index out of range: 9. Min is 0, max is 8",
                "The configuration proto has repeated the sensor type: 9. The repeated entries "
                "will be ignored.",
                ": array index out of range: -1. Min is 0, max is 8",
                "The configuration proto has repeated the sensor type: -1. The repeated entries "
                "will be ignored."}));
  const auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0].priority, 'W');
  EXPECT_EQ(lines[1].priority, 'E');
  // The first threshold for type 3 stays in force.
  EXPECT_FALSE(manager.IsSignificantChange(Bias(3, 0.1f)));
  // The preceding step of 0.1 would have exceeded the repeated entry's 0.01 but not 0.5. This step
  // is 0.7 - 0.1 = 0.6, above 0.5.
  EXPECT_TRUE(manager.IsSignificantChange(Bias(3, 0.7f)));
  // AddDetector on its own reports the same way.
  proto::CalibrationChangeDetectorConfiguration entry =
      location_tenebrel_keelmark_CalibrationChangeDetectorConfiguration_init_zero;
  // Type 3 already has a detector and is refused; type 1 is still free and is accepted.
  entry.sensor_type = 3;
  EXPECT_FALSE(manager.AddDetector(entry));
  entry.sensor_type = 1;
  EXPECT_TRUE(manager.AddDetector(entry));
}

TEST(CalibrationChangeManagerTest, UnmanagedSensorTypesAreNeverSignificant) {
  CalibrationChangeManager manager(Config({{3, 0.01f}}));
  keelmark_test::LogCapture capture;
  // Type 1 is a valid index without a detector, so even a change of 100 is not significant. Type
  // 12 is outside the array and also logs a range error.
  EXPECT_FALSE(manager.IsSignificantChange(Bias(1, 100.f)));
  EXPECT_TRUE(capture.Lines().empty());  // the note is verbose only
  EXPECT_FALSE(manager.IsSignificantChange(Bias(12, 100.f)));
  EXPECT_EQ(capture.Messages(),
            (std::vector<std::string>{": array index out of range: 12. Min is 0, max is 8"}));

  // Without any entry nothing is managed.
  CalibrationChangeManager empty(Config({}));
  EXPECT_FALSE(empty.IsSignificantChange(Bias(3, 100.f)));
}

TEST(CalibrationChangeManagerTest, EntryCountBeyondTheArrayIsBounded) {
  proto::CalibrationChangeDetectionConfiguration config = Config({{1, 0.1f}, {2, 0.1f}});
  config.detectors_count = 1000;  // a hand-built message, never a decoded one
  keelmark_test::LogCapture capture;
  // Reading has to stop at the end of the array whatever the count claims; the single repeat
  // message shows that only two zero entries followed the real ones.
  CalibrationChangeManager manager(config);
  // Entries 3 and 4 of the array are zero: type 0 once, then repeated.
  EXPECT_EQ(capture.Messages(),
            (std::vector<std::string>{"The configuration proto has repeated the sensor type: 0. "
                                      "The repeated entries will be ignored."}));
  // The genuine entries still work: 0.2 exceeds the 0.1 set for type 2.
  EXPECT_TRUE(manager.IsSignificantChange(Bias(2, 0.2f)));
}

}  // namespace
}  // namespace calibration
}  // namespace motion
