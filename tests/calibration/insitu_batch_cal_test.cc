/*
 * Tests the in-situ calibrator, mostly with a scripted algorithm in place of the real ones, and
 * then the conversions between calibration records and the online algorithms' data. A sample goes
 * to each installed algorithm; when one reports an update, its data are converted, handed to the
 * registered callback, and its update flag is cleared. Seeding goes the other way, from a record
 * into the matching algorithm, and is also announced through the callback. The fixture holds the
 * calibrator, the journal and the received updates, so a test installs algorithms and calls Listen
 * before it sends the sample whose result it expects.
 */
#include "motion/calibration/insitu_batch_cal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "motion/calibration/calibration_conversion.h"
#include "motion/calibration/online/mag_diverse_cal.h"
#include "motion/calibration/online/mag_gyro_diverse_cal.h"
#include "tests/support/log_capture.h"

namespace motion {
namespace calibration {
namespace {

using common::ThreeAxisCalibrationData;
using online_calibration::CalibrationDataThreeAxis;
using online_calibration::CalibrationUpdateFlags;
using online_calibration::SensorData;

const char kUnknownAlgorithm[] =
    "[InSituBatchCal]: Tried to initialize with an unknown magnetometer algorithm type.";

// An algorithm that records its input and answers with scripted results.
class ScriptedAlgorithm : public InSituBatchCal::Algorithm {
 public:
  // The journal is borrowed and shared by all algorithms of a test, which is what makes the order
  // of calls between them visible.
  ScriptedAlgorithm(uint8_t type, std::vector<std::string>* journal)
      : type_(type), journal_(journal) {
    // Runs in the constructor body, where type_ already has its value and GetSensorType already
    // resolves to this class.
    ResetCalibration();
  }
  CalibrationUpdateFlags SetMeasurement(const SensorData& s) override {
    // The sample is stored before the script runs, so the count written to the offset includes it:
    // a result on the first sample has an offset x of 1.
    samples.push_back(s);
    journal_->push_back("alg" + std::to_string(type_) + ":" + std::to_string(s.type));
    if (next_result != online_calibration::NO_UPDATE) {
      cal_data_.offset[0] = static_cast<float>(samples.size());
      cal_data_.update_time_ns = s.timestamp_ns;
      cal_data_.quality_value = 5.f;
      new_update_ = next_result;
      // The scripted result is used up by one sample; a test has to set next_result again to get
      // another.
      next_result = online_calibration::NO_UPDATE;
    }
    // Returns the pending flag rather than the result of this sample alone, so an update keeps
    // being reported until the calibrator clears it.
    return new_update_;
  }
  // Leaves new_update_ alone, so a notification after seeding is the calibrator's own doing and
  // not a reaction to an algorithm update. The assignment copies the model point pointer, not the
  // points.
  bool SetInitialCalibration(const CalibrationDataThreeAxis& c) override {
    seeded.push_back(c);
    cal_data_ = c;
    return true;
  }
  uint8_t GetSensorType() const override { return type_; }
  // Lets a test change the result data directly, for example to give them a sensor type that
  // cannot be converted.
  CalibrationDataThreeAxis& data() { return cal_data_; }

  std::vector<SensorData> samples;
  std::vector<CalibrationDataThreeAxis> seeded;
  CalibrationUpdateFlags next_result = online_calibration::NO_UPDATE;

 private:
  uint8_t type_;
  std::vector<std::string>* journal_;
};

struct Update {
  ThreeAxisCalibrationData record;
  CalibrationTypeFlags flags;
};

class InSituBatchCalTest : public ::testing::Test {
 protected:
  ScriptedAlgorithm* Install(uint8_t type) {
    auto algorithm = std::make_unique<ScriptedAlgorithm>(type, &journal_);
    // The raw pointer is taken before the move, since the calibrator owns the algorithm
    // afterwards. It is valid only until the calibrator drops the algorithm, as Initialize does.
    ScriptedAlgorithm* raw = algorithm.get();
    EXPECT_TRUE(cal_.SetAlgorithm(std::move(algorithm)));
    return raw;
  }
  void Listen() {
    ASSERT_TRUE(cal_.RegisterUpdateCallback(
        [this](const ThreeAxisCalibrationData& r, CalibrationTypeFlags f) {
          updates_.push_back({r, f});
        }));
  }
  // The reading is the same for every sample; only the type and the time tell samples apart.
  static common::Sensor3Axis Sample(common::SensorType type, int64_t t) {
    common::Sensor3Axis s;
    s.sensor_type = type;
    s.timestamp_ns = t;
    s.data = Eigen::Vector3f(1.f, 2.f, 3.f);
    s.calibration_state = common::kCalibrationStateRaw;
    return s;
  }

  // Declared first and therefore destroyed last, after the journal its algorithms point to. They
  // touch the journal only in SetMeasurement, and their destruction must not start to use it.
  InSituBatchCal cal_;
  std::vector<std::string> journal_;
  std::vector<Update> updates_;
};

TEST_F(InSituBatchCalTest, UnknownMagnetometerAlgorithmNumbersLeaveTheSlotEmpty) {
  // The numbers lie below, between and above 1 and 3, the two that name an algorithm.
  for (uint32_t number : {0u, 2u, 4u, 99u}) {
    SCOPED_TRACE(number);
    proto::InSituCalibrationConfiguration settings =
        location_tenebrel_keelmark_InSituCalibrationConfiguration_init_zero;
    settings.magnetometer_algorithm = number;
    // An accelerometer algorithm is asked for as well, but it neither fills a slot nor logs
    // anything: the one line expected below is about the magnetometer.
    settings.accelerometer_algorithm = 1;
    keelmark_test::LogCapture capture;
    // The constructor itself reads the settings and logs, so the capture has to be opened before
    // it.
    InSituBatchCal cal(settings);
    const auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].priority, 'E');
    EXPECT_EQ(lines[0].message, kUnknownAlgorithm);
    for (common::SensorType type : {1, 2, 3}) EXPECT_EQ(cal.algorithm(type), nullptr);
    // Samples are accepted and ignored.
    int calls = 0;
    cal.RegisterUpdateCallback([&calls](const ThreeAxisCalibrationData&, CalibrationTypeFlags) {
      ++calls;
    });
    cal.SetMeasurement(Sample(3, 10));
    cal.SetTemperature(4, 20.f, 10);
    cal.InitializeCalibrationData(ThreeAxisCalibrationData());
    EXPECT_EQ(calls, 0);
  }
}

TEST_F(InSituBatchCalTest, AlgorithmsOneAndThreeFillTheMagnetometerSlot) {
  for (uint32_t number : {1u, 3u}) {
    SCOPED_TRACE(number);
    proto::InSituCalibrationConfiguration settings =
        location_tenebrel_keelmark_InSituCalibrationConfiguration_init_zero;
    settings.magnetometer_algorithm = number;
    keelmark_test::LogCapture capture;
    InSituBatchCal cal(settings);
    EXPECT_TRUE(capture.Messages().empty());
    EXPECT_EQ(cal.algorithm(1), nullptr);
    EXPECT_EQ(cal.algorithm(2), nullptr);
    const InSituBatchCal::Algorithm* mag = cal.algorithm(3);
    ASSERT_NE(mag, nullptr);
    EXPECT_EQ(mag->GetSensorType(), 3);
    // The sensor type is the same for both numbers, so only the concrete class tells which
    // algorithm was built.
    if (number == 1) {
      EXPECT_NE(dynamic_cast<const online_calibration::MagDiverseCal*>(mag), nullptr);
    } else {
      const auto* gyro_aided = dynamic_cast<const online_calibration::MagGyroDiverseCal*>(mag);
      ASSERT_NE(gyro_aided, nullptr);
      EXPECT_TRUE(gyro_aided->always_run());
    }
    // A seeded calibration reaches the callbacks as an in-situ result with
    // unknown quality.
    std::vector<Update> updates;
    cal.RegisterUpdateCallback([&updates](const ThreeAxisCalibrationData& r,
                                          CalibrationTypeFlags f) { updates.push_back({r, f}); });
    ThreeAxisCalibrationData seed;
    seed.SetSensorType(3);
    seed.SetBias(Eigen::Vector3f(4.f, 5.f, 6.f), common::kCalSourceBatch, 500);
    cal.InitializeCalibrationData(seed);
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].record.bias(), Eigen::Vector3f(4.f, 5.f, 6.f));
    // The seed came in as a batch calibration; the conversion on the way out puts the calibrator's
    // own source in its place.
    EXPECT_EQ(updates[0].record.source(), common::kCalSourceInternal);
    EXPECT_FLOAT_EQ(updates[0].record.quality(), -1.f);
  }
}

TEST_F(InSituBatchCalTest, SamplesReachAlgorithmsInSlotOrderAndResultsAreConverted) {
  // The magnetometer goes in first on purpose: the journal must still list type 1 before type 3,
  // which shows that the slot order counts and not the order of installation.
  ScriptedAlgorithm* mag = Install(3);
  Install(1);
  Listen();
  // Only types 1 to 3 are passed on by SetMeasurement. Type 4 is ignored here too, because
  // temperature has its own method.
  for (common::SensorType type : {0, 4, 5, 6, 7, 8, -1}) cal_.SetMeasurement(Sample(type, 1));
  EXPECT_TRUE(journal_.empty());

  mag->next_result = online_calibration::OFFSET | online_calibration::QUALITY;
  // A gyroscope sample reaches both algorithms although neither calibrates the gyroscope; samples
  // are not filtered by the algorithm's own sensor type.
  cal_.SetMeasurement(Sample(2, 77));
  EXPECT_EQ(journal_, (std::vector<std::string>{"alg1:2", "alg3:2"}));
  ASSERT_EQ(mag->samples.size(), 1u);
  EXPECT_EQ(mag->samples[0].timestamp_ns, 77);
  EXPECT_EQ(mag->samples[0].data[2], 3.f);

  ASSERT_EQ(updates_.size(), 1u);
  const Update& u = updates_[0];
  EXPECT_EQ(u.flags, BIAS | QUALITY);
  EXPECT_EQ(u.record.sensor_type(), 3);
  EXPECT_EQ(u.record.source(), common::kCalSourceInternal);
  // The script writes the number of samples seen into x, and this was the first.
  EXPECT_EQ(u.record.bias(), Eigen::Vector3f(1.f, 0.f, 0.f));
  EXPECT_EQ(u.record.bias_timestamp_ns(), 77);
  EXPECT_FLOAT_EQ(u.record.quality(), 5.f);
  // The result was taken: the algorithm's flag is cleared, so the next
  // sample brings no new notification.
  EXPECT_EQ(mag->new_update(), online_calibration::NO_UPDATE);
  // The algorithm returns its pending flag with every sample, so a flag left set would have caused
  // a second notification here.
  cal_.SetMeasurement(Sample(3, 78));
  EXPECT_EQ(updates_.size(), 1u);
}

TEST_F(InSituBatchCalTest, TemperatureGoesToAlgorithmsOnlyForTypeFour) {
  ScriptedAlgorithm* mag = Install(3);
  cal_.SetTemperature(5, 30.f, 1);
  cal_.SetTemperature(1, 30.f, 1);
  EXPECT_TRUE(mag->samples.empty());
  // The temperature arrives as an ordinary sample of type 4, with the reading in the first data
  // element. The calls with types 5 and 1 were dropped before reaching the algorithm.
  cal_.SetTemperature(4, 36.5f, 123);
  ASSERT_EQ(mag->samples.size(), 1u);
  EXPECT_EQ(mag->samples[0].type, 4);
  EXPECT_EQ(mag->samples[0].timestamp_ns, 123);
  EXPECT_FLOAT_EQ(mag->samples[0].data[0], 36.5f);
}

TEST_F(InSituBatchCalTest, InitializeCalibrationDataSeedsTheMatchingAlgorithm) {
  ScriptedAlgorithm* mag = Install(3);
  Listen();
  ThreeAxisCalibrationData seed;
  seed.SetSensorType(3);
  seed.SetBias(Eigen::Vector3f(4.f, 5.f, 6.f), common::kCalSourceBatch, 500);
  seed.SetQuality(2.f);
  keelmark_test::LogCapture capture;
  cal_.InitializeCalibrationData(seed);
  EXPECT_TRUE(capture.Messages().empty());
  ASSERT_EQ(mag->seeded.size(), 1u);
  EXPECT_EQ(mag->seeded[0].offset[1], 5.f);
  // The seed has no temperature model points, so the algorithm gets a null pointer rather than the
  // address of an empty buffer.
  EXPECT_EQ(mag->seeded[0].model_points, nullptr);
  ASSERT_EQ(updates_.size(), 1u);
  // A seed announces every part the online data can hold, whether or not the record had set it.
  // Rotation is absent because the online data have no such part.
  EXPECT_EQ(updates_[0].flags, BIAS | SCALE_FACTOR | CROSS_AXIS | TEMPERATURE_MODEL | QUALITY);
  EXPECT_EQ(updates_[0].record.bias(), Eigen::Vector3f(4.f, 5.f, 6.f));
  EXPECT_EQ(updates_[0].record.source(), common::kCalSourceInternal);
  // The time is that of the seeded bias; seeding does not stamp a new one.
  EXPECT_EQ(updates_[0].record.bias_timestamp_ns(), 500);

  // No gyroscope algorithm: nothing happens, silently.
  seed.SetSensorType(2);
  // The slot for type 2 is empty but valid, so this counts as nothing to do and not as an error,
  // unlike the unknown types in the next test.
  cal_.InitializeCalibrationData(seed);
  EXPECT_EQ(updates_.size(), 1u);
  EXPECT_TRUE(capture.Messages().empty());
}

TEST_F(InSituBatchCalTest, InitializeCalibrationDataWithUnknownTypeLogsBothFailures) {
  Install(3);
  Listen();
  // Type 4 shows that a valid array index is not enough: only the three calibrated sensors convert
  // and have a slot.
  for (common::SensorType type : {0, 4, 9}) {
    keelmark_test::LogCapture capture;
    ThreeAxisCalibrationData seed;
    seed.SetSensorType(type);
    cal_.InitializeCalibrationData(seed);
    // Both messages appear for each type, so the search for the slot still runs after the
    // conversion has failed.
    EXPECT_EQ(capture.Messages(),
              (std::vector<std::string>{
                  "[InSituBatchCal]: Could not convert calibration data. Calibration data "
                  "initialization aborted.",
                  "[InSituBatchCal]: Tried to initialize calibration data for an unknown sensor "
                  "type."}));
  }
  EXPECT_TRUE(updates_.empty());
}

TEST_F(InSituBatchCalTest, UnconvertibleResultAbortsTheNotification) {
  ScriptedAlgorithm* mag = Install(3);
  Listen();
  // The conversion accepts only types 1 to 3, so type 7 makes the next result fail on its way to
  // the callback.
  mag->data().sensor_type = 7;
  mag->next_result = online_calibration::OFFSET;
  keelmark_test::LogCapture capture;
  cal_.SetMeasurement(Sample(3, 5));
  EXPECT_EQ(capture.Messages(),
            (std::vector<std::string>{"[InSituBatchCal]: Could not convert calibration data. "
                                      "Update notification aborted."}));
  EXPECT_TRUE(updates_.empty());
  // The flag is cleared even though nothing was delivered, so the failed result is not tried again
  // with the next sample.
  EXPECT_EQ(mag->new_update(), online_calibration::NO_UPDATE);
}

TEST_F(InSituBatchCalTest, RegistrationAndInstallationRefuseInvalidInput) {
  EXPECT_FALSE(cal_.RegisterUpdateCallback(nullptr));
  EXPECT_FALSE(cal_.SetAlgorithm(nullptr));
  // The algorithm itself is valid, but type 4 has no slot to hold it.
  EXPECT_FALSE(cal_.SetAlgorithm(std::make_unique<ScriptedAlgorithm>(4, &journal_)));
  EXPECT_EQ(cal_.algorithm(4), nullptr);

  // Initialize drops installed algorithms and registered callbacks.
  Install(3);
  Listen();
  // The settings name magnetometer algorithm 0, for which an error is logged; the capture takes it
  // in without checking it.
  keelmark_test::LogCapture capture;
  cal_.Initialize(location_tenebrel_keelmark_InSituCalibrationConfiguration_init_zero);
  EXPECT_EQ(cal_.algorithm(3), nullptr);
  // The earlier algorithm was destroyed by Initialize, so a new one is needed. Its result shows
  // that the old callback is gone too, since nothing is added to updates_.
  ScriptedAlgorithm* mag = Install(3);
  mag->next_result = online_calibration::OFFSET;
  cal_.SetMeasurement(Sample(3, 5));
  EXPECT_TRUE(updates_.empty());
}

TEST(InertInSituCalibrationTest, AcceptsAndIgnoresEverything) {
  InertInSituCalibration inert;
  // The calls go through the interface, as they would from code that does not know which
  // implementation it holds.
  InSituCalibrationInterface& cal = inert;
  int calls = 0;
  EXPECT_TRUE(cal.RegisterUpdateCallback(
      [&calls](const ThreeAxisCalibrationData&, CalibrationTypeFlags) { ++calls; }));
  // An empty callback is refused here as by the real calibrator, so a caller's error handling
  // works alike with both.
  EXPECT_FALSE(cal.RegisterUpdateCallback(nullptr));
  keelmark_test::LogCapture capture;
  ThreeAxisCalibrationData seed;
  seed.SetSensorType(3);
  cal.InitializeCalibrationData(seed);
  cal.SetTemperature(4, 20.f, 1);
  common::Sensor3Axis sample;
  sample.sensor_type = 3;
  cal.SetMeasurement(sample);
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(capture.Messages().empty());
}

// --- conversions ---------------------------------------------------------

ThreeAxisCalibrationData FullRecord(common::SensorType type, int points) {
  ThreeAxisCalibrationData c;
  c.SetSensorType(type);
  // The timestamps 900, 901 and 902 for bias, scale and temperature model differ, so a test can
  // tell which of them a conversion took.
  c.SetBiasAndTemperature(Eigen::Vector3f(1.f, 2.f, 3.f), 21.f, common::kCalSourceBatch, 900);
  Eigen::Matrix3f scale;
  scale << 1.1f, 0.f, 0.f, 0.01f, 1.2f, 0.f, 0.02f, 0.03f, 1.3f;
  c.SetScaleMatrix(scale, common::kCalSourceBatch, 901);
  c.SetQuality(0.7f);
  common::TemperatureModel model;
  model.temperature_sensitivity = Eigen::Vector3f(0.1f, 0.2f, 0.3f);
  model.temperature_intercept = Eigen::Vector3f(4.f, 5.f, 6.f);
  for (int i = 0; i < points; ++i) {
    common::TemperatureModelPoint p;
    // Point i has offset x of i, temperature 20 + i and timestamp 10 * i, so any copied point
    // reveals its index.
    p.offset = Eigen::Vector3f(static_cast<float>(i), 0.f, 1.f);
    p.temperature = 20.f + static_cast<float>(i);
    p.timestamp = static_cast<uint64_t>(i) * 10u;
    model.model_points.push_back(p);
  }
  c.SetTemperatureModel(model, common::kCalSourceBatch, 902);
  return c;
}

TEST(CalibrationConversionTest, ToOnlineCopiesEveryPartAndAtMostFortyPoints) {
  // Covers no points, fewer than the buffer holds, and more than its 40.
  for (int points : {0, 3, 45}) {
    SCOPED_TRACE(points);
    // The converted data only point into this buffer, so it has to live at least as long as they
    // are used.
    OnlineModelPointBuffer buffer;
    CalibrationDataThreeAxis o;
    ASSERT_TRUE(ToOnlineCalibration(FullRecord(3, points), &buffer, &o));
    EXPECT_EQ(o.sensor_type, 3);
    // The online data have a single update time, and it is the bias timestamp, not the 901 or 902
    // of the other parts.
    EXPECT_EQ(o.update_time_ns, 900);
    EXPECT_FLOAT_EQ(o.offset[2], 3.f);
    EXPECT_FLOAT_EQ(o.offset_temperature_c, 21.f);
    EXPECT_FLOAT_EQ(o.scale_factor[0], 1.1f);
    EXPECT_FLOAT_EQ(o.scale_factor[2], 1.3f);
    // The cross-axis values are the elements below the diagonal, read as (1,0), (2,0), (2,1).
    EXPECT_FLOAT_EQ(o.cross_axis[0], 0.01f);
    EXPECT_FLOAT_EQ(o.cross_axis[1], 0.02f);
    EXPECT_FLOAT_EQ(o.cross_axis[2], 0.03f);
    EXPECT_FLOAT_EQ(o.temperature_sensitivity[1], 0.2f);
    EXPECT_FLOAT_EQ(o.temperature_intercept[2], 6.f);
    EXPECT_FLOAT_EQ(o.quality_value, 0.7f);
    EXPECT_EQ(o.quality_level, 0);
    const int expected = points > 40 ? 40 : points;
    EXPECT_EQ(o.num_model_points, expected);
    EXPECT_EQ(o.model_points, expected > 0 ? buffer.data() : nullptr);
    if (expected > 0) {
      // Of 45 points the first 40 are kept: the last one copied has index 39 and timestamp 390.
      EXPECT_EQ(o.model_points[expected - 1].timestamp, static_cast<uint64_t>(expected - 1) * 10u);
      EXPECT_FLOAT_EQ(o.model_points[expected - 1].offset[0], static_cast<float>(expected - 1));
    }
    // Without a buffer no point is handed over.
    ASSERT_TRUE(ToOnlineCalibration(FullRecord(3, points), nullptr, &o));
    EXPECT_EQ(o.num_model_points, 0);
    EXPECT_EQ(o.model_points, nullptr);
  }
}

TEST(CalibrationConversionTest, ToOnlineRefusesOtherSensorTypesButFillsTheRest) {
  // 259 is 256 + 3, so cut to eight bits it would look like a magnetometer. The check therefore
  // has to be made on the full value, before narrowing.
  for (common::SensorType type : {0, 4, 255, 259}) {
    CalibrationDataThreeAxis o;
    // Starts at a value other than 0 so that the 0 expected after the refusal must have been
    // written by the call.
    o.sensor_type = 9;
    EXPECT_FALSE(ToOnlineCalibration(FullRecord(type, 0), nullptr, &o));
    EXPECT_EQ(o.sensor_type, 0);
    EXPECT_FLOAT_EQ(o.offset[0], 1.f);
  }
}

TEST(CalibrationConversionTest, FromOnlineWritesOnlyTheUpdatedParts) {
  CalibrationDataThreeAxis o;
  o.sensor_type = 1;
  o.update_time_ns = 4242;
  o.offset[0] = 7.f;
  o.offset_temperature_c = 30.f;
  o.quality_value = 0.125f;
  o.scale_factor[1] = 1.5f;
  o.cross_axis[2] = 0.25f;
  o.temperature_sensitivity[0] = 0.5f;
  // The points stay in this local array; the conversion copies them into the record's own list.
  online_calibration::ModelPoint points[2];
  points[1].temperature = 33.f;
  o.model_points = points;
  o.num_model_points = 2;

  struct Case {
    CalibrationUpdateFlags update;
    CalibrationTypeFlags expected;
  };
  const Case cases[] = {
      {online_calibration::NO_UPDATE, NO_CALIBRATION_TYPE},
      {online_calibration::OFFSET, BIAS},
      {online_calibration::TEMPERATURE_MODEL, TEMPERATURE_MODEL},
      {online_calibration::SCALE_FACTOR, SCALE_FACTOR},
      {online_calibration::CROSS_AXIS, CROSS_AXIS},
      {online_calibration::QUALITY, QUALITY},
      {online_calibration::ALL_UPDATES,
       BIAS | TEMPERATURE_MODEL | SCALE_FACTOR | CROSS_AXIS | QUALITY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.update));
    ThreeAxisCalibrationData r;
    // Starts with every flag set, so the case without an update proves that the output is
    // overwritten and not merely added to.
    CalibrationTypeFlags flags = ALL_CALIBRATION_TYPES;
    ASSERT_TRUE(FromOnlineCalibration(common::kCalSourceInternal, c.update, o, &flags, &r));
    EXPECT_EQ(flags, c.expected);
    EXPECT_EQ(r.sensor_type(), 1);
    const bool offset = HasFlag(c.update, online_calibration::OFFSET);
    EXPECT_FLOAT_EQ(r.bias().x(), offset ? 7.f : 0.f);
    // The temperature and the timestamp travel with the offset; without it the record keeps its
    // defaults of -274 and -1.
    EXPECT_FLOAT_EQ(r.temperature_c(), offset ? 30.f : -274.f);
    EXPECT_EQ(r.bias_timestamp_ns(), offset ? 4242 : -1);
    // An offset update brings the quality value along, although the returned flags then name only
    // BIAS. A caller cannot tell from the flags alone that the quality was written.
    const bool quality = offset || HasFlag(c.update, online_calibration::QUALITY);
    if (quality) {
      EXPECT_FLOAT_EQ(r.quality(), 0.125f);
    } else {
      EXPECT_TRUE(std::isinf(r.quality()));
    }
    const bool model = HasFlag(c.update, online_calibration::TEMPERATURE_MODEL);
    ASSERT_EQ(r.temperature_model().model_points.size(), model ? 2u : 0u);
    if (model) {
      EXPECT_FLOAT_EQ(r.temperature_model().model_points[1].temperature, 33.f);
      EXPECT_FLOAT_EQ(r.temperature_model().temperature_sensitivity.x(), 0.5f);
      EXPECT_EQ(r.temperature_model_timestamp_ns(), 4242);
    }
    Eigen::Matrix3f expected_scale = Eigen::Matrix3f::Identity();
    // Each part is applied on its own over the identity: scale factor 1 is the element (1,1), and
    // cross-axis value 2 is the element (2,1).
    if (HasFlag(c.update, online_calibration::SCALE_FACTOR)) expected_scale(1, 1) = 1.5f;
    if (HasFlag(c.update, online_calibration::CROSS_AXIS)) expected_scale(2, 1) = 0.25f;
    EXPECT_EQ(r.scale_matrix(), expected_scale);
    // Quality alone carries no source.
    const bool sourced = (c.update & ~online_calibration::QUALITY) != 0;
    EXPECT_EQ(r.source(), sourced ? common::kCalSourceInternal : common::kCalSourceUnspecified);
  }
}

TEST(CalibrationConversionTest, FromOnlineRefusesOtherSensorTypesAndChangesNothing) {
  for (uint8_t type : {0, 4, 200}) {
    CalibrationDataThreeAxis o;
    o.sensor_type = type;
    o.offset[0] = 3.f;
    ThreeAxisCalibrationData r;
    // The record and the flags start with recognisable values, so any write made before the type
    // is refused would show.
    r.SetSensorType(2);
    CalibrationTypeFlags flags = QUALITY;
    EXPECT_FALSE(FromOnlineCalibration(common::kCalSourceInternal, online_calibration::ALL_UPDATES,
                                       o, &flags, &r));
    EXPECT_EQ(flags, QUALITY);
    EXPECT_EQ(r.sensor_type(), 2);
    EXPECT_EQ(r.bias(), Eigen::Vector3f::Zero());
  }
}

}  // namespace
}  // namespace calibration
}  // namespace motion
