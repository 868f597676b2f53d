// What enters through the public interface from outside: configurations
// and metadata with values no block can work with are refused with a
// reason, and every sample the session does not use is reported as such.
#include "keelmark/keelmark.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "motion/proto/configuration_validator.h"
#include "motion/proto/estimator_configuration.h"
#include "motion/proto/message_codec.h"
#include "motion/proto/message_fields.h"
#include "motion/proto/trace_metadata.h"
#include "tests/support/log_capture.h"
#include "tools/common/motion_simulator.h"
#include "tools/common/replay_session.h"
#include "tools/common/truth_metrics.h"

namespace {

using motion::proto::InertialEstimatorConfiguration;
using motion::proto::ScalarField;

const pb_msgdesc_t* const kFields = location_tenebrel_keelmark_InertialEstimatorConfiguration_fields;

// A short recording with a still start (initialisation) and turns about two
// axes, so that every update and gate runs.
const keelmark_tools::SimulatedRecording& Simulated() {
  static const keelmark_tools::SimulatedRecording recording = [] {
    keelmark_tools::SimulationOptions options;
    std::string error;
    EXPECT_TRUE(keelmark_tools::ParseMotionScript("still:1,rotate-z:1,rotate-x:1,still:0.5",
                                                  &options.script, &error))
        << error;
    keelmark_tools::SimulatedRecording r;
    EXPECT_TRUE(keelmark_tools::Simulate(options, &r, &error)) << error;
    return r;
  }();
  return recording;
}

const std::vector<keelmark::Sample>& Recording() {
  static const std::vector<keelmark::Sample> samples = [] {
    std::vector<keelmark::Sample> out;
    for (const auto& s : Simulated().samples) out.push_back(keelmark_tools::ToApiSample(s));
    return out;
  }();
  return samples;
}

InertialEstimatorConfiguration Preset() {
  std::string bytes;
  EXPECT_TRUE(keelmark::PresetConfiguration("nine-axis", &bytes));
  InertialEstimatorConfiguration config;
  EXPECT_TRUE(motion::proto::DecodeEstimatorConfiguration(
      reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &config));
  return config;
}

std::vector<std::string> ScalarPaths(InertialEstimatorConfiguration config) {
  std::vector<std::string> paths;
  motion::proto::ForEachScalar(kFields, &config,
                               [&](const ScalarField& f) { paths.push_back(f.path); });
  return paths;
}

// The preset with the scalar at `path` set to `value`, as message bytes.
std::string Varied(const std::string& path, double value) {
  InertialEstimatorConfiguration config = Preset();
  motion::proto::ForEachScalar(kFields, &config, [&](const ScalarField& f) {
    if (f.path != path) return;
    f.set_value(value);
    if (f.presence != nullptr) *f.presence = true;
  });
  std::string bytes;
  EXPECT_TRUE(motion::proto::EncodeMessage(kFields, &config, &bytes));
  return bytes;
}

// What a session made of a configuration: refused, or its poses judged.
struct Outcome {
  bool refused = false;
  std::string reason;
  size_t poses = 0;
  size_t bad_poses = 0;  // non-finite or not of unit norm
  double final_error_deg = 0.0;  // of the last pose against the truth
};

Outcome RunSession(const std::string& bytes) {
  Outcome outcome;
  auto session = keelmark::Session::Create(bytes, &outcome.reason);
  if (!session) {
    outcome.refused = true;
    return outcome;
  }
  session->SetMagneticField(46.5, 1.013, 0.0);
  session->OnPose([&](const keelmark::Pose& p) {
    ++outcome.poses;
    double norm2 = 0.0;
    bool finite = true;
    for (double q : p.attitude) {
      finite = finite && std::isfinite(q);
      norm2 += q * q;
    }
    if (!finite || std::fabs(std::sqrt(norm2) - 1.0) > 1e-6) ++outcome.bad_poses;
  });
  for (const keelmark::Sample& s : Recording()) session->Push(s);
  keelmark::Pose last;
  if (session->LatestPose(&last)) {
    const Eigen::Quaterniond estimate(last.attitude[3], last.attitude[0], last.attitude[1],
                                      last.attitude[2]);
    outcome.final_error_deg =
        keelmark_tools::ComputeAttitudeError(estimate, Simulated().truth.back().attitude)
            .total_rad * 180.0 / M_PI;
  }
  return outcome;
}

// Every scalar of the nine-axis preset set in turn to values a careless or
// hostile caller may store.
TEST(BoundaryInputTest, EveryScalarAtEveryOddValueIsRefusedOrGivesUnitAttitudes) {
  const std::vector<std::string> paths = ScalarPaths(Preset());
  ASSERT_GT(paths.size(), 100u);  // every scalar of the messages the preset holds
  const double inf = std::numeric_limits<double>::infinity();
  const double values[] = {std::nan(""), inf, -1.0, 0.0, 1e30};
  size_t refused = 0;
  size_t tried = 0;
  size_t far_off = 0;
  for (const std::string& path : paths) {
    for (double value : values) {
      ++tried;
      const Outcome o = RunSession(Varied(path, value));
      if (o.refused) {
        ++refused;
        EXPECT_NE(o.reason.find(path), std::string::npos) << o.reason;
        continue;
      }
      EXPECT_EQ(o.bad_poses, 0u) << path << " = " << value;
      EXPECT_GT(o.poses, 0u) << path << " = " << value << ": accepted but publishes nothing";
      far_off += o.final_error_deg > 10.0 ? 1 : 0;
    }
  }
  // The unchanged preset is admitted and accurate, and the sweep refused
  // some values.
  std::string preset;
  ASSERT_TRUE(keelmark::PresetConfiguration("nine-axis", &preset));
  const Outcome unchanged = RunSession(preset);
  EXPECT_FALSE(unchanged.refused);
  EXPECT_LT(unchanged.final_error_deg, 5.0);
  EXPECT_GT(refused, 0u);
  // Admitted values may still make a poor filter; the count is for the eye.
  std::printf("%zu configurations, %zu refused, %zu admitted ones end more than 10 deg off\n",
              tried, refused, far_off);
}

TEST(BoundaryInputTest, MetadataOutOfRangeIsRefused) {
  using motion::proto::InertialTraceMetadata;
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    double gravity;  // 0: absent
    double norm, dip, declination;
    float bias_x;
    bool accepted;
  };
  const Case cases[] = {
      {"gravity NaN", nan, 45, 1.0, 0.1, 0.f, false},
      {"gravity 100", 100, 45, 1.0, 0.1, 0.f, false},
      {"gravity in g", 1.0, 45, 1.0, 0.1, 0.f, false},
      {"field 500 uT", 0, 500, 1.0, 0.1, 0.f, false},
      {"field NaN", 0, nan, 1.0, 0.1, 0.f, false},
      {"dip 7 rad", 0, 45, 7.0, 0.1, 0.f, false},
      {"declination inf", 0, 45, 1.0, inf, 0.f, false},
      {"calibration bias NaN", 0, 45, 1.0, 0.1, std::nanf(""), false},
      {"calibration bias 1e30", 0, 45, 1.0, 0.1, 1e30f, false},
      {"all in range", 9.81, 45, 1.0, 0.1, 12.f, true},
      {"gravity absent", 0, 45, -1.2, -0.3, 0.f, true},
  };
  for (const Case& c : cases) {
    InertialTraceMetadata m;
    std::memset(&m, 0, sizeof(m));
    m.has_gravity_mps2 = c.gravity != 0.0;
    m.gravity_mps2 = c.gravity;
    m.has_magnetic_field = true;
    m.magnetic_field.has_field_norm_ut = m.magnetic_field.has_inclination_rad =
        m.magnetic_field.has_declination_rad = true;
    m.magnetic_field.field_norm_ut = c.norm;
    m.magnetic_field.inclination_rad = c.dip;
    m.magnetic_field.declination_rad = c.declination;
    m.sensor_calibrations_count = 1;
    m.sensor_calibrations[0].has_sensor_type = true;
    m.sensor_calibrations[0].sensor_type = 3;
    m.sensor_calibrations[0].has_bias_x = true;
    m.sensor_calibrations[0].bias_x = c.bias_x;
    // A calibration's time is a clock reading (here 34.7 s after boot), not a
    // value with a sensor's range: it never makes metadata out of range.
    m.sensor_calibrations[0].has_bias_timestamp_ns = true;
    m.sensor_calibrations[0].bias_timestamp_ns = 34740000000;
    std::string bytes;
    ASSERT_TRUE(motion::proto::EncodeMessage(
        location_tenebrel_keelmark_InertialTraceMetadata_fields, &m, &bytes));
    auto session = keelmark::Session::CreateFromPreset("nine-axis");
    ASSERT_TRUE(session);
    EXPECT_EQ(session->ConfigureMetadata(bytes), c.accepted) << c.name;
    // The short form takes the same checks.
    if (c.gravity == 0.0 && c.bias_x == 0.f) {
      auto other = keelmark::Session::CreateFromPreset("nine-axis");
      EXPECT_EQ(other->SetMagneticField(c.norm, c.dip, c.declination), c.accepted) << c.name;
    }
  }
}

keelmark::Sample MakeSample(keelmark::Sensor sensor, int64_t t, float x, float y, float z) {
  keelmark::Sample s;
  s.sensor = sensor;
  s.timestamp_ns = t;
  s.values[0] = x;
  s.values[1] = y;
  s.values[2] = z;
  return s;
}

// Each kind of sample the session discards, pushed in the middle of a
// recording: Push() says false, and the poses are those of the recording
// without it. (A magnetometer sample older than the filter state is not
// among them: the filter applies it at the state time.)
TEST(BoundaryInputTest, PushIsFalseForEverySampleItDiscards) {
  const std::vector<keelmark::Sample>& recording = Recording();
  const size_t half = recording.size() / 2;
  const int64_t t = recording[half - 1].timestamp_ns;
  auto last_of = [&](keelmark::Sensor sensor) {
    for (size_t i = half; i-- > 0;) {
      if (recording[i].sensor == sensor) return recording[i].timestamp_ns;
    }
    return int64_t{0};
  };
  using S = keelmark::Sensor;
  const float nan = std::nanf("");
  const struct {
    const char* name;
    keelmark::Sample sample;
  } discarded[] = {
      {"position (not taken)", MakeSample(static_cast<S>(8), t, 0, 0, 0)},
      {"temperature (not taken)", MakeSample(static_cast<S>(4), t, 20, 0, 0)},
      {"gyroscope NaN", MakeSample(S::kGyroscope, t + 1, nan, 0, 0)},
      {"accelerometer 1e30", MakeSample(S::kAccelerometer, t + 1, 0, 0, 1e30f)},
      {"magnetometer inf", MakeSample(S::kMagnetometer, t + 1, 0, INFINITY, 0)},
      {"gyroscope at its previous time", MakeSample(S::kGyroscope, last_of(S::kGyroscope), 0, 0, 0)},
      {"gyroscope back in time", MakeSample(S::kGyroscope, last_of(S::kGyroscope) - 5000000, 0, 0, 0)},
      {"accelerometer back in time",
       MakeSample(S::kAccelerometer, last_of(S::kAccelerometer) - 5000000, 0, 0, 9.8f)},
      {"gyroscope saturated", MakeSample(S::kGyroscope, t + 1, 40, 0, 0)},
  };
  auto reference = keelmark::Session::CreateFromPreset("nine-axis");
  std::vector<keelmark::Pose> expected;
  reference->OnPose([&](const keelmark::Pose& p) { expected.push_back(p); });
  for (const keelmark::Sample& s : recording) reference->Push(s);

  for (const auto& c : discarded) {
    SCOPED_TRACE(c.name);
    auto session = keelmark::Session::CreateFromPreset("nine-axis");
    std::vector<keelmark::Pose> poses;
    session->OnPose([&](const keelmark::Pose& p) { poses.push_back(p); });
    for (size_t i = 0; i < half; ++i) EXPECT_TRUE(session->Push(recording[i])) << i;
    EXPECT_FALSE(session->Push(c.sample));
    for (size_t i = half; i < recording.size(); ++i) EXPECT_TRUE(session->Push(recording[i])) << i;
    // A saturation starts the filter afresh; every other discard leaves
    // no trace.
    if (std::string(c.name) == "gyroscope saturated") continue;
    ASSERT_EQ(poses.size(), expected.size());
    for (size_t i = 0; i < poses.size(); ++i) {
      ASSERT_EQ(poses[i].timestamp_ns, expected[i].timestamp_ns);
      for (int k = 0; k < 4; ++k) ASSERT_EQ(poses[i].attitude[k], expected[i].attitude[k]) << i;
    }
  }
}

// Through a delay buffer a sample is judged when the buffer releases it:
// Push() says whether the buffer took the sample, and a discard at release
// is not blamed on the sample pushed then.
TEST(BoundaryInputTest, PushThroughADelayBufferReportsTheBuffersVerdict) {
  InertialEstimatorConfiguration config = Preset();
  config.has_measurement_delay = true;
  config.measurement_delay.has_use_time_delay_buffer = true;
  config.measurement_delay.use_time_delay_buffer = true;
  config.measurement_delay.has_buffer_time_delay_ns = true;
  config.measurement_delay.buffer_time_delay_ns = 30000000;
  std::string bytes;
  ASSERT_TRUE(motion::proto::EncodeMessage(kFields, &config, &bytes));
  auto session = keelmark::Session::Create(bytes);
  ASSERT_TRUE(session);
  const std::vector<keelmark::Sample>& recording = Recording();
  const size_t half = recording.size() / 2;
  for (size_t i = 0; i < recording.size(); ++i) {
    EXPECT_TRUE(session->Push(recording[i])) << i;
    if (i == half) {
      EXPECT_TRUE(session->Push(MakeSample(keelmark::Sensor::kGyroscope,
                                           recording[i].timestamp_ns + 1, std::nanf(""), 0, 0)));
    }
  }
  EXPECT_GT(session->pose_count(), 0u);
}

// A magnetometer that reads NaN on every sample: each sample is refused
// with the same line. Without a limit the log takes a line a sample; with
// the default one it stays short and says how often the line repeated.
TEST(BoundaryInputTest, ARepeatedFaultDoesNotFloodTheLog) {
  std::vector<keelmark::Sample> dead = Recording();
  size_t mag_samples = 0;
  for (keelmark::Sample& s : dead) {
    if (s.sensor != keelmark::Sensor::kMagnetometer) continue;
    s.values[0] = s.values[1] = s.values[2] = std::nanf("");
    ++mag_samples;
  }
  auto count_lines = [&](int repeat_limit, std::vector<std::string>* texts) {
    keelmark::LogSettings log;
    log.callback = [&](int, const std::string& text) { texts->push_back(text); };
    log.repeat_limit = repeat_limit;
    keelmark::SetLogSettings(log);
    auto session = keelmark::Session::CreateFromPreset("nine-axis");
    for (const keelmark::Sample& s : dead) session->Push(s);
    keelmark::SetLogSettings(keelmark::LogSettings());
    return texts->size();
  };
  std::vector<std::string> unlimited, limited;
  EXPECT_GE(count_lines(0, &unlimited), mag_samples);
  EXPECT_LE(count_lines(10, &limited), 40u);
  size_t summaries = 0;
  for (const std::string& text : limited) {
    summaries += text.rfind("message repeated ", 0) == 0 ? 1 : 0;
  }
  EXPECT_GE(summaries, 1u);
  // The lines written as they are keep their texts.
  EXPECT_EQ(limited.front(), unlimited.front());
}

TEST(BoundaryInputTest, TheLogCanBeSilenced) {
  keelmark::LogSettings quiet;
  quiet.silent = true;
  keelmark::SetLogSettings(quiet);
  std::string error;
  {
    keelmark_test::LogCapture capture;
    EXPECT_FALSE(keelmark::Session::CreateFromPreset("ten-axis", &error));
    EXPECT_TRUE(capture.Lines().empty()) << capture.Text();
  }
  EXPECT_FALSE(error.empty());  // the reason still reaches the caller
  keelmark::SetLogSettings(keelmark::LogSettings());
  keelmark_test::LogCapture capture;
  EXPECT_FALSE(keelmark::Session::CreateFromPreset("ten-axis", &error));
  EXPECT_EQ(capture.Lines().size(), 1u) << capture.Text();
}

}  // namespace
