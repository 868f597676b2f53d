/*
 * Passes calibrations to a CalibrationManager and reads the outcome back from the stored record,
 * from what subscribers were told and from the log. The tests cover the conditions a calibration
 * must meet (a known sensor type, finite values, the internal-only lock), the merge of the parts
 * named by its flags, and the callbacks that follow. The manager keeps a record and a lock state
 * per sensor type, so results depend on the calls made earlier in the same test.
 */
#include "motion/calibration/calibration_manager.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"

namespace motion {
namespace calibration {
namespace {

using common::ThreeAxisCalibrationData;

// One number spreads to the bias (b, -b, 2b), so checking x is enough to tell which calibration
// was stored. The bias timestamp is 1000 for every record built here, and the scale matrix is left
// at its default.
ThreeAxisCalibrationData Calibration(common::SensorType type, common::CalibrationSource source,
                                     float bias, float quality = 1.f) {
  ThreeAxisCalibrationData c;
  c.SetSensorType(type);
  c.SetBias(Eigen::Vector3f(bias, -bias, 2.f * bias), source, 1000);
  c.SetQuality(quality);
  return c;
}

// Builds a lower triangular matrix whose non-zero elements differ, so an element put in the wrong
// place shows. Lower(2, 0.05) has 2, 2.1, 2.2 on the diagonal and 0.05, 0.1, 0.15 below it, in the
// order (1,0), (2,0), (2,1).
Eigen::Matrix3f Lower(float diag, float off) {
  Eigen::Matrix3f m;
  m << diag, 0.f, 0.f, off, diag + 0.1f, 0.f, 2.f * off, 3.f * off, diag + 0.2f;
  return m;
}

// Records what each subscriber was told.
struct Subscriber {
  // Holds copies, so earlier entries keep their values when the manager merges more into its
  // record.
  std::vector<ThreeAxisCalibrationData> seen;
  common::CalibrationCallback callback() {
    // The lambda keeps a pointer to this object, so the Subscriber must stay where it is for as
    // long as the manager may call it.
    return [this](const ThreeAxisCalibrationData& c) { seen.push_back(c); };
  }
};

TEST(CalibrationManagerTest, NonFiniteCalibrationIsRefusedAndKeepsTheRecord) {
  CalibrationManager manager;
  Subscriber mag;
  ASSERT_TRUE(manager.AddCalibrationSubscriber(common::kSensorTypeMagnetometer, mag.callback()));
  // A good record goes in first, so that a refused calibration can be seen to leave both the
  // record and the notification count alone.
  manager.SetCalibration(Calibration(3, common::kCalSourceInternal, 1.f), BIAS);
  ASSERT_EQ(mag.seen.size(), 1u);

  const float nan = std::nanf("");
  ThreeAxisCalibrationData bad_bias = Calibration(3, common::kCalSourceInternal, 1.f);
  bad_bias.SetBias(Eigen::Vector3f(2.f, nan, 2.f), common::kCalSourceInternal, 2000);
  ThreeAxisCalibrationData bad_scale = Calibration(3, common::kCalSourceInternal, 1.f);
  Eigen::Matrix3f scale = Eigen::Matrix3f::Identity();
  // An element below the diagonal belongs to the cross-axis part, which is why this record is
  // later sent with CROSS_AXIS.
  scale(1, 0) = std::numeric_limits<float>::infinity();
  bad_scale.SetScaleMatrix(scale, common::kCalSourceInternal, 2000);
  struct Case {
    const ThreeAxisCalibrationData* calibration;
    CalibrationTypeFlags flags;
  };
  // Each bad part is sent with the flag that asks for it. Each pass opens its own capture, so the
  // message from the first cannot satisfy the check in the second.
  for (const Case& c : {Case{&bad_bias, BIAS}, Case{&bad_scale, CROSS_AXIS}}) {
    keelmark_test::LogCapture capture;
    manager.SetCalibration(*c.calibration, c.flags);
    EXPECT_TRUE(capture.Contains("non-finite")) << capture.Text();
  }
  // Still the one call from the good calibration: a refusal does not notify.
  EXPECT_EQ(mag.seen.size(), 1u);
  const ThreeAxisCalibrationData kept = manager.GetCalibration(3);
  EXPECT_TRUE(kept.bias().allFinite());
  EXPECT_FLOAT_EQ(kept.bias().x(), 1.f);
  EXPECT_TRUE(kept.scale_matrix().isIdentity());

  // The bias of a record with a bad scale matrix is still taken when only the bias is asked for.
  manager.SetCalibration(bad_scale, BIAS);
  // The infinite scale element does not matter here, since the finiteness check covers only the
  // parts the flags select.
  EXPECT_EQ(mag.seen.size(), 2u);
}

TEST(CalibrationManagerTest, LockedSensorTakesFirstCalibrationThenOnlyInternal) {
  CalibrationManager manager;
  manager.SetInternalOnly(common::kSensorTypeMagnetometer, true);
  Subscriber mag;
  ASSERT_TRUE(manager.AddCalibrationSubscriber(common::kSensorTypeMagnetometer, mag.callback()));

  // The lock is already on, yet a sensor without a calibration accepts one from an outside source.
  // The next call has the same source and is dropped because that one chance is used up.
  manager.SetCalibration(Calibration(3, common::kCalSourceUnspecified, 1.f), BIAS);
  manager.SetCalibration(Calibration(3, common::kCalSourceUnspecified, 2.f), BIAS);  // dropped
  ASSERT_EQ(mag.seen.size(), 1u);
  EXPECT_FLOAT_EQ(manager.GetCalibration(3).bias().x(), 1.f);

  // Two internal calibrations in a row show that the lock does not limit how many of these get
  // through.
  for (float bias : {3.f, 4.f}) {
    manager.SetCalibration(Calibration(3, common::kCalSourceInternal, bias), BIAS);
    EXPECT_FLOAT_EQ(manager.GetCalibration(3).bias().x(), bias);
  }
  manager.SetCalibration(Calibration(3, common::kCalSourceSensorHub, 5.f), BIAS);  // dropped
  // One outside calibration and two internal ones were accepted; the two dropped calls notified
  // nobody.
  ASSERT_EQ(mag.seen.size(), 3u);
  EXPECT_EQ(mag.seen.back().source(), common::kCalSourceInternal);
  EXPECT_FLOAT_EQ(mag.seen.back().bias().x(), 4.f);

  // Unlocking lets every source through again; other sensors were never locked.
  manager.SetInternalOnly(common::kSensorTypeMagnetometer, false);
  manager.SetCalibration(Calibration(3, common::kCalSourceUnspecified, 6.f), BIAS);
  EXPECT_FLOAT_EQ(manager.GetCalibration(3).bias().x(), 6.f);
  // Two outside calibrations are needed to prove that type 2 is not locked, since a locked sensor
  // would take the first as well.
  for (float bias : {7.f, 8.f}) {
    manager.SetCalibration(Calibration(2, common::kCalSourceUnspecified, bias), BIAS);
    EXPECT_FLOAT_EQ(manager.GetCalibration(2).bias().x(), bias);
  }
}

TEST(CalibrationManagerTest, FlagsZeroStillTakesQualityNotifiesAndCountsAsFirst) {
  CalibrationManager manager;
  manager.SetInternalOnly(common::kSensorTypeAccelerometer, true);
  Subscriber accel;
  manager.AddCalibrationSubscriber(common::kSensorTypeAccelerometer, accel.callback());
  // With no flags set neither the bias nor its source is copied, but the quality is, and the
  // subscriber is still called.
  manager.SetCalibration(Calibration(1, common::kCalSourceRobot, 9.f, 0.25f),
                         NO_CALIBRATION_TYPE);
  ASSERT_EQ(accel.seen.size(), 1u);
  const ThreeAxisCalibrationData record = manager.GetCalibration(1);
  EXPECT_FLOAT_EQ(record.quality(), 0.25f);
  EXPECT_EQ(record.bias(), Eigen::Vector3f::Zero());
  EXPECT_EQ(record.source(), common::kCalSourceUnspecified);
  // The flags-0 call used up the one outside calibration.
  manager.SetCalibration(Calibration(1, common::kCalSourceRobot, 9.f), ALL_CALIBRATION_TYPES);
  // The count is unchanged although every part was offered: the earlier call, which brought no
  // bias, already counts as the first calibration of the locked sensor.
  EXPECT_EQ(accel.seen.size(), 1u);
  EXPECT_EQ(manager.GetCalibration(1).bias(), Eigen::Vector3f::Zero());
}

TEST(CalibrationManagerTest, MergesPartsAsFlagsSay) {
  struct Case {
    const char* name;
    CalibrationTypeFlags flags;
    // Each is true where the merged record must hold the second calibration's part, and false
    // where the first one's must remain.
    bool bias, diagonal, cross_axis, rotation;
  };
  const Case cases[] = {
      {"bias", BIAS, true, false, false, false},
      {"scale only", SCALE_FACTOR, false, true, false, false},
      {"cross-axis only", CROSS_AXIS, false, false, true, false},
      {"scale and cross-axis", SCALE_FACTOR | CROSS_AXIS, false, true, true, false},
      {"rotation", ROTATION, false, false, false, true},
      {"everything", ALL_CALIBRATION_TYPES, true, true, true, true},
      {"temperature model and quality bits only", TEMPERATURE_MODEL | QUALITY, false, false, false,
       false},
  };
  // An angle-axis rotation needs a unit axis to give a proper rotation matrix, hence the
  // normalisation.
  const Eigen::Matrix3f rotation =
      Eigen::AngleAxisf(0.3f, Eigen::Vector3f(1.f, 2.f, 3.f).normalized()).toRotationMatrix();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CalibrationManager manager;
    // This calibration sets the starting values: bias x of 1, scale timestamp 10 and no rotation,
    // which leaves the identity. The manager is new for each case, so nothing remains from the
    // previous flags.
    ThreeAxisCalibrationData first = Calibration(2, common::kCalSourceRobot, 1.f);
    first.SetScaleMatrix(Lower(1.f, 0.01f), common::kCalSourceRobot, 10);
    manager.SetCalibration(first, ALL_CALIBRATION_TYPES);

    // Every part differs from the first calibration, so a part merged without its flag, or missed
    // despite it, shows in the checks below.
    ThreeAxisCalibrationData next = Calibration(2, common::kCalSourceBatch, 5.f, 0.5f);
    next.SetScaleMatrix(Lower(2.f, 0.05f), common::kCalSourceBatch, 20);
    next.SetRotationMatrix(rotation, common::kCalSourceBatch, 30);
    common::TemperatureModel model;
    model.temperature_sensitivity = Eigen::Vector3f(1.f, 1.f, 1.f);
    next.SetTemperatureModel(model, common::kCalSourceBatch, 40);
    next.SetTemperature(25.f);
    manager.SetCalibration(next, c.flags);

    const ThreeAxisCalibrationData r = manager.GetCalibration(2);
    EXPECT_EQ(r.sensor_type(), 2);
    // The quality is replaced in every case, including those whose flags lack QUALITY.
    EXPECT_FLOAT_EQ(r.quality(), 0.5f);
    EXPECT_FLOAT_EQ(r.bias().x(), c.bias ? 5.f : 1.f);
    // Both calibrations carry a bias timestamp of 1000, so this value is the same whether or not
    // the bias was merged.
    EXPECT_EQ(r.bias_timestamp_ns(), 1000);
    // An off value of 0 leaves just the diagonal, taken from whichever calibration should supply
    // it.
    const Eigen::Matrix3f expected_diag = (c.diagonal ? Lower(2.f, 0.f) : Lower(1.f, 0.f));
    // Lower adds 0.1 and 0.2 to the last two diagonal elements even when diag is 0, so Lower(0, 0)
    // is subtracted to leave only the elements below the diagonal. With CROSS_AXIS alone the sum
    // has 1, 1.1, 1.2 on the diagonal and 0.05, 0.1, 0.15 below.
    const Eigen::Matrix3f expected_off =
        (c.cross_axis ? Lower(0.f, 0.05f) : Lower(0.f, 0.01f)) - Lower(0.f, 0.f);
    EXPECT_TRUE(r.scale_matrix().isApprox(expected_diag + expected_off))
        << r.scale_matrix();
    // The stored inverse has to follow the merged matrix, even when only the diagonal or only the
    // cross-axis elements were replaced.
    EXPECT_TRUE(r.inverse_scale_matrix().isApprox(r.scale_matrix().inverse(), 1e-5f));
    // The two scale parts share one timestamp, so replacing either moves it from 10 to 20.
    EXPECT_EQ(r.scale_timestamp_ns(), c.diagonal || c.cross_axis ? 20 : 10);
    // The eval call turns the identity expression into a plain matrix, so that both branches of
    // the conditional have the same type.
    EXPECT_TRUE(r.GetRotationMatrix().isApprox(
        c.rotation ? rotation : Eigen::Matrix3f::Identity().eval(), 1e-5f));
    // Temperature data never reach the manager's records.
    EXPECT_EQ(r.temperature_model().temperature_sensitivity, Eigen::Vector3f::Zero());
    EXPECT_FLOAT_EQ(r.temperature_c(), -274.f);
  }
}

TEST(CalibrationManagerTest, SubscribersOfTheSensorAreCalledInOrderWithTheMergedRecord) {
  CalibrationManager manager;
  std::vector<std::string> calls;
  for (common::SensorType type : {1, 2, 3}) {
    for (const char* name : {"a", "b"}) {
      // An entry such as "3a3+" gives the subscribed type, the callback's name, the type in the
      // record, and whether its bias x is 4. The loop variables are captured by value because they
      // change before the callbacks run.
      ASSERT_TRUE(manager.AddCalibrationSubscriber(
          type, [&calls, type, name](const ThreeAxisCalibrationData& c) {
            calls.push_back(std::to_string(type) + name + std::to_string(c.sensor_type()) +
                            (c.bias().x() == 4.f ? "+" : "-"));
          }));
    }
  }
  manager.SetCalibration(Calibration(3, common::kCalSourceBatch, 4.f), BIAS);
  // Only the scale is merged, so the callback sees a bias other than 4 and writes a minus. Passing
  // on the incoming calibration instead of the merged record would give a plus.
  manager.SetCalibration(Calibration(1, common::kCalSourceBatch, 4.f), SCALE_FACTOR);
  EXPECT_EQ(calls, (std::vector<std::string>{"3a3+", "3b3+", "1a1-", "1b1-"}));
}

TEST(CalibrationManagerTest, UnknownSensorTypesAreRejected) {
  for (common::SensorType type : {0, 4, 8, 9, -5, 1000}) {
    SCOPED_TRACE(type);
    CalibrationManager manager;
    Subscriber any;
    // One subscriber listens to all three sensors, so a calibration credited to the wrong one
    // would also be noticed.
    for (common::SensorType t : {1, 2, 3}) manager.AddCalibrationSubscriber(t, any.callback());
    keelmark_test::LogCapture capture;
    manager.SetCalibration(Calibration(type, common::kCalSourceInternal, 1.f),
                           ALL_CALIBRATION_TYPES);
    // Exactly one message is expected, also for 9, -5 and 1000, so the type must be rejected
    // before it is used as an array index, which would log a range error as well.
    EXPECT_EQ(capture.Messages(), (std::vector<std::string>{
                                      "[CalibrationManager]: Unknown sensor_type used in "
                                      "SetCalibration."}));
    EXPECT_TRUE(any.seen.empty());
  }
}

TEST(CalibrationManagerTest, GetCalibrationOfOtherTypesReturnsDefaultRecord) {
  CalibrationManager manager;
  manager.SetCalibration(Calibration(3, common::kCalSourceBatch, 4.f), BIAS);
  EXPECT_EQ(manager.GetCalibration(3).sensor_type(), 3);
  // Type 1 has received no calibration, yet its record already carries its own type.
  EXPECT_EQ(manager.GetCalibration(1).sensor_type(), 1);
  for (common::SensorType type : {6, 0, -1}) {
    keelmark_test::LogCapture capture;
    const ThreeAxisCalibrationData c = manager.GetCalibration(type);
    EXPECT_EQ(capture.Messages(),
              (std::vector<std::string>{"[CalibrationManager]: Sensor Type specified or not found. "
                                        "Returning default calibration data structure."}));
    // Type 0 marks the default record, as opposed to a stored one without a calibration, which
    // names its sensor.
    EXPECT_EQ(c.sensor_type(), 0);
    EXPECT_EQ(c.bias(), Eigen::Vector3f::Zero());
    EXPECT_TRUE(std::isinf(c.quality()));
  }
}

TEST(CalibrationManagerTest, InvalidSubscriptionsAndLocksAreRefusedWithMessages) {
  CalibrationManager manager;
  struct Case {
    common::SensorType type;
    bool empty;
    const char* message;
  };
  // The empty callback comes with the valid type 3, and the invalid types come with a usable
  // callback, so each refusal has a single cause.
  const Case cases[] = {
      {3, true,
       "[CalibrationManager]: Tried to register an empty callback with the calibration manager."},
      {4, false, "[CalibrationManager]: Tried to register a callback for an invalid sensor type."},
      {0, false, "[CalibrationManager]: Tried to register a callback for an invalid sensor type."},
  };
  for (const Case& c : cases) {
    keelmark_test::LogCapture capture;
    common::CalibrationCallback callback;
    if (!c.empty) callback = [](const ThreeAxisCalibrationData&) {};
    EXPECT_FALSE(manager.AddCalibrationSubscriber(c.type, callback));
    EXPECT_EQ(capture.Messages(), (std::vector<std::string>{c.message}));
  }
  keelmark_test::LogCapture capture;
  // 9 and -1 lie just outside the index range 0 to 8, one on each side. The call returns nothing
  // the test could check, so the log is the only evidence.
  manager.SetInternalOnly(9, true);
  manager.SetInternalOnly(-1, true);
  EXPECT_EQ(capture.Messages(),
            (std::vector<std::string>{": array index out of range: 9. Min is 0, max is 8",
                                      ": array index out of range: -1. Min is 0, max is 8"}));
}

}  // namespace
}  // namespace calibration
}  // namespace motion
