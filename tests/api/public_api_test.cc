// The public C++ interface, used as an application would: sessions from
// presets and bytes, samples pushed in, callbacks and the latest pose.
#include "keelmark/keelmark.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "motion/proto/estimator_configuration.h"
#include "motion/proto/message_codec.h"
#include "tools/common/motion_simulator.h"
#include "tools/common/replay_session.h"
#include "tools/common/text_format.h"
#include "tests/support/log_capture.h"
#include "tools/common/truth_metrics.h"

namespace {

// Samples of a simulated still phase and a turn about z.
std::vector<keelmark::Sample> SimulatedSamples(bool uncalibrated) {
  // The checks in this helper are EXPECT because gtest's ASSERT returns without a value, which
  // does not compile in a function that returns a vector. A failed parse or simulation is
  // recorded, and the caller still gets whatever samples there are.
  keelmark_tools::SimulationOptions options;
  std::string error;
  EXPECT_TRUE(keelmark_tools::ParseMotionScript("still:2,rotate-z:2", &options.script, &error));
  options.uncalibrated = uncalibrated;
  keelmark_tools::SimulatedRecording recording;
  EXPECT_TRUE(keelmark_tools::Simulate(options, &recording, &error)) << error;
  std::vector<keelmark::Sample> samples;
  for (const auto& s : recording.samples) samples.push_back(keelmark_tools::ToApiSample(s));
  return samples;
}

// The callback has to be registered before the first push, since OnPose returns false once samples
// flow; a session can therefore go through here once. The callback refers to the local vector, so
// push nothing more into the session after the return.
std::vector<keelmark::Pose> PushAll(keelmark::Session* session,
                                const std::vector<keelmark::Sample>& samples) {
  std::vector<keelmark::Pose> poses;
  EXPECT_TRUE(session->OnPose([&](const keelmark::Pose& p) { poses.push_back(p); }));
  // Push's verdict is ignored here: a discarded sample does not fail the helper, and the callers
  // judge the poses that come back.
  for (const keelmark::Sample& s : samples) session->Push(s);
  return poses;
}

TEST(PublicApiTest, PresetsByNameAndAsBytesGiveTheSamePoses) {
  // The comparison covers the order and the number of names, so adding, renaming or reordering a
  // preset means changing this list too.
  EXPECT_EQ(keelmark::PresetNames(),
            (std::vector<std::string>{"default", "nine-axis", "nine-axis-insitu"}));
  const std::vector<keelmark::Sample> samples = SimulatedSamples(false);
  std::string error;
  auto by_name = keelmark::Session::CreateFromPreset("nine-axis", &error);
  ASSERT_TRUE(by_name) << error;
  std::string bytes;
  ASSERT_TRUE(keelmark::PresetConfiguration("nine-axis", &bytes));
  auto by_bytes = keelmark::Session::Create(bytes, &error);
  ASSERT_TRUE(by_bytes) << error;
  auto built_in = keelmark::Session::CreateFromPreset("default");
  ASSERT_TRUE(built_in);

  // Each session gets the same samples, so a difference between the pose lists comes from the
  // configuration.
  const std::vector<keelmark::Pose> a = PushAll(by_name.get(), samples);
  const std::vector<keelmark::Pose> b = PushAll(by_bytes.get(), samples);
  const std::vector<keelmark::Pose> c = PushAll(built_in.get(), samples);
  // Without a lower bound the comparison below could pass on two empty lists.
  ASSERT_GT(a.size(), 100u);
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    ASSERT_EQ(a[i].timestamp_ns, b[i].timestamp_ns);
    // Equality is exact, with no tolerance: the same configuration and the same samples must
    // repeat the same arithmetic, whichever way the configuration came in.
    for (int k = 0; k < 4; ++k) ASSERT_EQ(a[i].attitude[k], b[i].attitude[k]) << i;
  }
  // The built-in configuration (gyroscope only) differs from the preset.
  ASSERT_FALSE(c.empty());
  double difference = 0.0;
  // Sums the absolute differences of the four components of the last poses. The sum has to exceed
  // 1e-6, so the two configurations cannot quietly be the same one.
  for (int k = 0; k < 4; ++k) difference += std::fabs(a.back().attitude[k] - c.back().attitude[k]);
  EXPECT_GT(difference, 1e-6);

  // The latest pose is the last one called back, a unit quaternion.
  keelmark::Pose latest;
  ASSERT_TRUE(by_name->LatestPose(&latest));
  // The session's own count must agree with the number of callbacks: one call per published pose.
  EXPECT_EQ(by_name->pose_count(), a.size());
  EXPECT_EQ(latest.timestamp_ns, a.back().timestamp_ns);
  const double norm = std::sqrt(latest.attitude[0] * latest.attitude[0] +
                                latest.attitude[1] * latest.attitude[1] +
                                latest.attitude[2] * latest.attitude[2] +
                                latest.attitude[3] * latest.attitude[3]);
  EXPECT_NEAR(norm, 1.0, 1e-6);
}

// The entry point without arguments is the tuned preset.
TEST(PublicApiTest, CreateWithoutAConfigurationGivesTheTunedPreset) {
  const std::vector<keelmark::Sample> samples = SimulatedSamples(false);
  auto tuned = keelmark::Session::Create();
  ASSERT_TRUE(tuned);
  auto nine_axis = keelmark::Session::CreateFromPreset("nine-axis");
  const std::vector<keelmark::Pose> a = PushAll(tuned.get(), samples);
  const std::vector<keelmark::Pose> b = PushAll(nine_axis.get(), samples);
  // back() on an empty vector is undefined, so the test must stop here if nothing was published.
  ASSERT_FALSE(a.empty());
  ASSERT_EQ(a.size(), b.size());
  // The number of poses and the last attitude stand for the whole run; the test of presets by name
  // and as bytes compares pose by pose.
  for (int k = 0; k < 4; ++k) EXPECT_EQ(a.back().attitude[k], b.back().attitude[k]);
}

TEST(PublicApiTest, AndroidSensorCodesConvert) {
  const struct {
    int32_t android_type;
    bool known;
    keelmark::Sensor sensor;
    // Whether the values count as calibrated, which is not simply Android's naming: 14 and 16 give
    // false, but 35, Android's uncalibrated accelerometer, gives true.
    bool calibrated;
  } cases[] = {
      {1, true, keelmark::Sensor::kAccelerometer, true},
      {2, true, keelmark::Sensor::kMagnetometer, true},
      {4, true, keelmark::Sensor::kGyroscope, true},
      {14, true, keelmark::Sensor::kMagnetometer, false},
      {16, true, keelmark::Sensor::kGyroscope, false},
      {35, true, keelmark::Sensor::kAccelerometer, true},
      {3, false, {}, false},   // orientation: not read
      {9, false, {}, false},   // gravity
      {0, false, {}, false},
      {-1, false, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.android_type);
    // No row expects kVelocity, so it serves as a marker: if it is still there after the call, the
    // output was not written.
    keelmark::Sensor sensor = keelmark::Sensor::kVelocity;
    // Starts as the opposite of the expected value, so a conversion that forgets to write it is
    // caught. For code 1 it starts false and has to become true.
    bool calibrated = !c.calibrated;
    ASSERT_EQ(keelmark::SensorFromAndroidType(c.android_type, &sensor, &calibrated), c.known);
    if (!c.known) {
      EXPECT_EQ(sensor, keelmark::Sensor::kVelocity);  // untouched
      continue;
    }
    EXPECT_EQ(sensor, c.sensor);
    EXPECT_EQ(calibrated, c.calibrated);
    EXPECT_TRUE(keelmark::SensorFromAndroidType(c.android_type, &sensor));  // calibrated optional
  }
}

TEST(PublicApiTest, PosesCarryTheirTiltUncertainty) {
  const std::vector<keelmark::Sample> samples = SimulatedSamples(false);
  auto updates = keelmark::Session::CreateFromPreset("nine-axis");
  // An empty string is not the same as no argument: Create("") selects the built-in gyroscope-only
  // configuration, Create() the tuned preset.
  auto gyroscope_only = keelmark::Session::Create("");
  ASSERT_TRUE(updates && gyroscope_only);
  const std::vector<keelmark::Pose> a = PushAll(updates.get(), samples);
  const std::vector<keelmark::Pose> b = PushAll(gyroscope_only.get(), samples);
  // The first and last poses are compared below, so there must be enough poses between them for
  // the uncertainty to move.
  ASSERT_GT(a.size(), 100u);
  ASSERT_GT(b.size(), 100u);
  // The accelerometer narrows the tilt from its initial uncertainty; with
  // the gyroscope alone it only widens.
  EXPECT_LT(a.back().tilt_error_rad, 0.5f * a.front().tilt_error_rad);
  EXPECT_GT(b.back().tilt_error_rad, b.front().tilt_error_rad);
  for (const auto* poses : {&a, &b}) {
    // Both sessions must keep the uncertainty strictly between 0 and 0.5 rad, about 28.6 degrees,
    // at every pose, including the one whose uncertainty keeps growing.
    for (const keelmark::Pose& p : *poses) {
      ASSERT_GT(p.tilt_error_rad, 0.f);
      ASSERT_LT(p.tilt_error_rad, 0.5f);
    }
  }
  keelmark::Pose latest;
  ASSERT_TRUE(updates->LatestPose(&latest));
  EXPECT_EQ(latest.tilt_error_rad, a.back().tilt_error_rad);
}

TEST(PublicApiTest, BadInputIsRefusedWithAReason) {
  std::string error;
  // Empty bytes, the built-in configuration, are also what a failed
  // encoding leaves: taken, with a warning that names what they select.
  {
    // The capture must exist before Create is called to see its warning, and its scope ends before
    // the refusals below.
    keelmark_test::LogCapture log;
    EXPECT_TRUE(keelmark::Session::Create(std::string(), &error));
    EXPECT_TRUE(log.Contains("empty configuration bytes: the built-in configuration, gyroscope "
                             "propagation only"))
        << log.Text();
  }
  EXPECT_FALSE(keelmark::Session::CreateFromPreset("ten-axis", &error));
  EXPECT_NE(error.find("unknown preset 'ten-axis'"), std::string::npos) << error;
  // Bytes that are present but do not decode are refused, unlike the empty ones above, which
  // select a configuration.
  EXPECT_FALSE(keelmark::Session::Create(std::string("\x0a\xff\xff\xff\x0f", 5), &error));
  EXPECT_NE(error.find("not a valid InertialEstimatorConfiguration"), std::string::npos);
  std::string bytes;
  EXPECT_FALSE(keelmark::PresetConfiguration("ten-axis", &bytes));

  auto session = keelmark::Session::CreateFromPreset("nine-axis");
  ASSERT_TRUE(session);
  keelmark::Pose pose;
  // No sample has been pushed yet, so there is no pose to hand out and the call returns false.
  EXPECT_FALSE(session->LatestPose(&pose));
  EXPECT_FALSE(session->SetMagneticField(-5.0, 1.0, 0.0));
  // The dip is taken in radians. 68.77 degrees would be about 1.2 rad, but read as radians it lies
  // far beyond the quarter turn, about 1.571, that a dip can reach.
  EXPECT_FALSE(session->SetMagneticField(45.0, 68.77, 0.0));  // degrees by mistake
  EXPECT_FALSE(session->ConfigureMetadata(std::string("\x12\x05\x09", 3)));
  // The refusals above leave the session usable: a valid field is still accepted after them.
  EXPECT_TRUE(session->SetMagneticField(45.0, 1.0, 0.0));
  keelmark::Sample position;
  position.sensor = static_cast<keelmark::Sensor>(8);  // not taken
  // Even a sample that is refused ends the set-up phase. The calls below then return false, among
  // them SetMagneticField with the very arguments accepted a few lines earlier.
  EXPECT_FALSE(session->Push(position));
  // Setting up is over once samples flow.
  EXPECT_FALSE(session->OnPose([](const keelmark::Pose&) {}));
  EXPECT_FALSE(session->OnCalibration([](const keelmark::Calibration&) {}));
  EXPECT_FALSE(session->SetMagneticField(45.0, 1.0, 0.0));
}

TEST(PublicApiTest, UncalibratedSamplesHandTheirBiasToTheCalibrationCallback) {
  auto session = keelmark::Session::CreateFromPreset("nine-axis");
  ASSERT_TRUE(session);
  std::vector<keelmark::Calibration> calibrations;
  std::vector<int64_t> reinits;
  // Both callbacks are registered before PushAll, which adds the pose callback and then starts the
  // samples; after that, registering is refused.
  ASSERT_TRUE(session->OnCalibration(
      [&](const keelmark::Calibration& c) { calibrations.push_back(c); }));
  ASSERT_TRUE(session->OnReinitialization([&](int64_t t) { reinits.push_back(t); }));
  const std::vector<keelmark::Sample> samples = SimulatedSamples(true);
  const std::vector<keelmark::Pose> poses = PushAll(session.get(), samples);
  EXPECT_FALSE(poses.empty());
  // The filter's first initialisation is reported through this callback too, so even an
  // undisturbed run gives at least one entry.
  EXPECT_FALSE(reinits.empty());
  ASSERT_FALSE(calibrations.empty());
  // The simulator hands the true gyroscope bias over as the platform's.
  bool gyro_bias_seen = false;
  for (const keelmark::Calibration& c : calibrations) {
    if (c.sensor != keelmark::Sensor::kGyroscope) continue;
    // Compares the x component, within 1e-6, with the bias carried by the first sample of the
    // recording. Once set, the flag stays set, so a later gyroscope calibration with another value
    // does not undo the match.
    gyro_bias_seen = std::fabs(c.bias[0] - samples.front().bias[0]) < 1e-6f || gyro_bias_seen;
  }
  EXPECT_TRUE(gyro_bias_seen);
}

TEST(PublicApiTest, SensorLogLinesBecomeSamples) {
  keelmark::Sample s;
  std::string error;
  // A complete line has twelve fields and a closing comma. Code 16 gives an uncalibrated
  // gyroscope, the three numbers after the second 1000 become the values (values[2] is 0.3) and
  // the next three the bias (bias[1] is 0.02).
  ASSERT_TRUE(keelmark::ParseSensorLogLine(
      "1000,s,16,Gyroscope Uncalibrated,1000,0.1,0.2,0.3,0.01,0.02,0.03,3,", &s, &error))
      << error;
  EXPECT_EQ(s.sensor, keelmark::Sensor::kGyroscope);
  EXPECT_FALSE(s.calibrated);
  EXPECT_EQ(s.timestamp_ns, 1000);
  EXPECT_FLOAT_EQ(s.values[2], 0.3f);
  EXPECT_FLOAT_EQ(s.bias[1], 0.02f);
  // This line stops after seven fields, and the error has to name the expected count.
  EXPECT_FALSE(keelmark::ParseSensorLogLine("1,s,4,Gyroscope,1,0,0", &s, &error));
  EXPECT_NE(error.find("expected 12"), std::string::npos) << error;
  // This line has all twelve fields, so it passes the count and is refused for its sensor code,
  // -1, with a different reason.
  EXPECT_FALSE(keelmark::ParseSensorLogLine("5,s,-1,Unknown Sensor,5,1,2,3,0,0,0,0,", &s, &error));
  EXPECT_NE(error.find("not read"), std::string::npos) << error;
}

// The shipped text forms of the tuned presets, encoded with protoc, are the
// presets themselves.
TEST(PublicApiTest, TheTextPresetsMatchTheBuiltInOnes) {
  for (const std::string name : {"nine-axis", "nine-axis-insitu"}) {
    SCOPED_TRACE(name);
    std::string text_bytes, error;
    // KEELMARK_PRESET_DIR must be defined by the build as a string, the directory that holds the
    // .txtpb files.
    ASSERT_TRUE(keelmark_tools::EncodeTextFormat(
        std::string(KEELMARK_PRESET_DIR) + "/" + name + ".txtpb", "estimator_configuration.proto",
        "InertialEstimatorConfiguration", &text_bytes, &error))
        << error;
    motion::proto::InertialEstimatorConfiguration decoded;
    // The bytes from the text form are decoded and encoded again before the comparison, because
    // protobuf does not promise one byte form for equal messages. Passing both through the same
    // encoder leaves differences of content.
    ASSERT_TRUE(motion::proto::DecodeEstimatorConfiguration(
        reinterpret_cast<const uint8_t*>(text_bytes.data()), text_bytes.size(), &decoded));
    std::string reencoded, preset;
    ASSERT_TRUE(motion::proto::EncodeMessage(
        location_tenebrel_keelmark_InertialEstimatorConfiguration_fields, &decoded, &reencoded));
    ASSERT_TRUE(keelmark::PresetConfiguration(name, &preset));
    EXPECT_EQ(reencoded, preset)
        << "presets/" << name << ".txtpb differs from the preset; run scripts/update-text-presets";
  }
}

// A magnetometer with a large offset and soft iron, as a phone's raw one:
// a session that tumbles the device learns its calibration, which the
// application keeps from OnCalibration; the next session, given it in the
// metadata, turns the device about the vertical only (from which the offset
// cannot be learned) and has the right heading from the start, without a
// re-initialisation for a calibration change.
TEST(PublicApiTest, ARestoredCalibrationNeedsNoRelearning) {
  struct Recording {
    std::vector<keelmark::Sample> samples;
    std::vector<keelmark_tools::TruthRow> truth;
  };
  auto simulate = [](const char* script, uint64_t seed) {
    keelmark_tools::SimulationOptions options;
    options.seed = seed;
    // The offset is about 55.9 uT long (the root of 1600 + 900 + 625), more than the 45 uT field
    // given to the session, so uncorrected readings point far from north.
    options.mag_hard_iron_ut = Eigen::Vector3d(40.0, -30.0, 25.0);
    // Eigen's comma initialiser fills the matrix row by row. Both recordings share this matrix and
    // the offset, so what is learned from one holds for the other.
    options.mag_soft_iron << 1.03, 0.01, 0.0, 0.01, 0.98, -0.01, 0.0, -0.01, 1.0;
    std::string error;
    EXPECT_TRUE(keelmark_tools::ParseMotionScript(script, &options.script, &error)) << error;
    keelmark_tools::SimulatedRecording recording;
    EXPECT_TRUE(keelmark_tools::Simulate(options, &recording, &error)) << error;
    Recording out;
    for (const auto& s : recording.samples) out.samples.push_back(keelmark_tools::ToApiSample(s));
    out.truth = recording.truth;
    return out;
  };
  const Recording learning = simulate("still:2,tumble:40,still:2", 3);
  const Recording later = simulate("still:3,rotate-z:6,still:2,rotate-z:6,still:3", 4);

  // Heading RMSE over the moving rows, and the re-initialisations.
  auto run = [](const Recording& r, const std::string& metadata, keelmark::Calibration* latest,
                int* reinitialisations) {
    auto session = keelmark::Session::CreateFromPreset("nine-axis-insitu");
    EXPECT_TRUE(session);
    EXPECT_TRUE(session->SetMagneticField(45.0, 1.0, 0.0));
    // An empty string means that nothing is restored, and the session starts without any metadata.
    if (!metadata.empty()) {
      EXPECT_TRUE(session->ConfigureMetadata(metadata));
    }
    *reinitialisations = 0;
    // The count restarts at zero for each run, so a caller must check it before starting the next.
    session->OnReinitialization([&](int64_t) { ++*reinitialisations; });
    session->OnCalibration([&](const keelmark::Calibration& c) {
      // Each magnetometer calibration overwrites the one before, so the caller ends up with the
      // last. If none is reported, *latest keeps what it held.
      if (c.sensor == keelmark::Sensor::kMagnetometer) *latest = c;
    });
    std::vector<keelmark_tools::PoseSample> poses;
    for (const keelmark::Pose& p : PushAll(session.get(), r.samples)) {
      // Eigen's constructor takes w first, while a Pose stores x, y, z, w, hence index 3 in front.
      // In the wrong order this still compiles but compares another rotation with the truth.
      poses.push_back({p.timestamp_ns, Eigen::Quaterniond(p.attitude[3], p.attitude[0],
                                                          p.attitude[1], p.attitude[2])});
    }
    return keelmark_tools::CompareWithTruth(poses, r.truth).rmse_heading_deg;
  };
  keelmark::Calibration saved;
  int reinitialisations = 0;
  run(learning, "", &saved, &reinitialisations);
  // ASSERT, because everything below builds on this calibration: one from another source would
  // make the restored run meaningless.
  ASSERT_EQ(saved.source, 5);  // learned in the session
  EXPECT_NEAR(saved.bias[0], 40.f, 0.5f);
  EXPECT_NEAR(saved.bias[1], -30.f, 0.5f);
  EXPECT_NEAR(saved.bias[2], 25.f, 0.5f);

  std::string metadata;
  // The metadata starts empty, so the result holds this calibration and nothing else.
  ASSERT_TRUE(keelmark::AddCalibrationToMetadata(saved, &metadata));
  keelmark::Calibration unused;
  const double restored = run(later, metadata, &unused, &reinitialisations);
  EXPECT_LT(restored, 2.0);
  EXPECT_EQ(reinitialisations, 1);  // the initial one only
  // The control run: same samples, no metadata. Its error must exceed 10 degrees where the
  // restored run stayed below 2, which shows that the good heading comes from the calibration and
  // not from an easy recording.
  const double unrestored = run(later, "", &unused, &reinitialisations);
  EXPECT_GT(unrestored, 10.0);

  EXPECT_FALSE(keelmark::AddCalibrationToMetadata(saved, nullptr));
  std::string bad = "\xff\xff";
  EXPECT_FALSE(keelmark::AddCalibrationToMetadata(saved, &bad));
  // Metadata that does not decode is refused and left as it was, so a failed call does not cost
  // the caller its bytes.
  EXPECT_EQ(bad, "\xff\xff");
}

}  // namespace
