/*
 * Checks how estimator configurations are decoded from protobuf bytes and how an incomplete filter
 * configuration is filled up from the built-in defaults. The fixture runs a Python script once,
 * which writes one encoded file per named case into a temporary directory; tests load a case by
 * name, decode it and inspect the fields and their presence flags. The plain tests need no such
 * files and work on empty input, on the defaults and on a hand-made partial configuration. A last
 * test feeds random and edited bytes to the decoder and checks what it leaves behind.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "motion/estimator/default_configuration.h"
#include "motion/proto/estimator_configuration.h"
#include "motion/proto/message_codec.h"
#include "tests/support/log_capture.h"

namespace motion {
namespace {

using proto::InertialEstimatorConfiguration;

// Copies by iterator range, so zero bytes inside the encoded message are kept.
std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// An empty vector passes length 0 and possibly a null pointer; that counts as a valid message
// without fields.
bool Decode(const std::vector<uint8_t>& bytes, InertialEstimatorConfiguration* c) {
  return proto::DecodeEstimatorConfiguration(bytes.data(), bytes.size(), c);
}

// Bytes written by the official protobuf library (Debian's python3-protobuf).
class OfficialEncodingTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, which is why the directory is static: gtest
  // makes a new fixture object for each test.
  static void SetUpTestSuite() {
    // mkdtemp overwrites the X characters in place, so the template must be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/keelmark_cfg_XXXXXX";
    dir_ = mkdtemp(tmpl);
    const std::string cmd = std::string("PYTHONPATH=") + KM_PYPROTO_DIR + " /usr/bin/python3 " +
                            KM_ENCODE_SCRIPT + " " + dir_;
    // A script that exits with an error stops the set-up here, with the full command in the
    // message so that it can be run by hand.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  static std::vector<uint8_t> Case(const std::string& name) {
    std::ifstream in(dir_ + "/" + name + ".bin", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    // A file that did not open has its fail bit set, so neither condition holds. The check matters
    // because a missing file would come back as empty bytes, and those decode successfully.
    EXPECT_TRUE(in.good() || in.eof()) << name;
    return Bytes(ss.str());
  }
  static std::string dir_;
};
std::string OfficialEncodingTest::dir_;

TEST_F(OfficialEncodingTest, FullConfigurationDecodesEveryKindOfField) {
  InertialEstimatorConfiguration c;
  ASSERT_TRUE(Decode(Case("full"), &c));
  ASSERT_TRUE(c.has_inertial_navigation_filter_configuration);
  const auto& f = c.inertial_navigation_filter_configuration;
  EXPECT_EQ(f.update_mode, 2u);
  EXPECT_EQ(f.dynamics_model_type, 3u);
  // Absence is tested through the has_ flag, since the value alone cannot tell an unset field from
  // one set to zero.
  EXPECT_FALSE(f.has_aux_mode_2);
  const auto& p = f.filter_parameters;
  EXPECT_TRUE(p.initial_state_uncertainties_parameters.has_attitude_z);
  EXPECT_EQ(p.initial_state_uncertainties_parameters.attitude_z, 0.25);
  // This value is far below the float range and would turn into 0 if the field passed through a
  // float on its way.
  EXPECT_EQ(p.initial_state_uncertainties_parameters.accel_bias_z, 1e-300);
  EXPECT_FALSE(p.initial_state_uncertainties_parameters.has_attitude_x);
  EXPECT_EQ(p.measurement_noise_parameters.mag_stddev, 7.5f);
  // A negative number shows that the sign survives decoding.
  EXPECT_EQ(p.attitude_estimate_initialization_parameters.timeout_ns, -5);
  EXPECT_EQ(p.attitude_estimate_initialization_parameters.min_mag_samples, 3);
  // The count is asserted first, because an entry of the fixed array means something only below
  // that count.
  ASSERT_EQ(p.reinitialization_parameters.change_detection.detectors_count, 1u);
  EXPECT_EQ(p.reinitialization_parameters.change_detection.detectors[0].sensor_type, 2);
  EXPECT_FLOAT_EQ(p.reinitialization_parameters.change_detection.detectors[0].bias_change_threshold,
                  0.02f);
  EXPECT_EQ(p.heading_uncertainty_model.model_type, 1u);
  // The parameters are a choice of one, so the tag has to name the empirical set before its member
  // is read on the next line.
  EXPECT_EQ(p.heading_uncertainty_model.which_parameters,
            location_tenebrel_keelmark_HeadingUncertaintyModelConfiguration_empirical_parameters_tag);
  EXPECT_EQ(p.heading_uncertainty_model.parameters.empirical_parameters.cal_inv_kappa_stddev, 0.5f);
  EXPECT_TRUE(f.filter_flags.has_low_quality_magnetometer_flags);
  EXPECT_TRUE(f.filter_flags.low_quality_magnetometer_flags.use_gain_modifier);
  EXPECT_FALSE(f.filter_flags.has_magnetometer_flags);
  EXPECT_EQ(c.synchronizer_configuration.timestamp_origin, 1u);
  EXPECT_EQ(c.insitu_calibration.magnetometer_algorithm, 3u);
  // 5000000000 is above 4294967295, the largest unsigned 32-bit value, so a narrowed field would
  // show up here.
  EXPECT_EQ(c.session_configuration.pose_buffer.max_time_period_nanos, 5000000000LL);
  EXPECT_TRUE(c.session_configuration.health_logging.enable_health_logging);
  EXPECT_EQ(c.session_configuration.health_logging.debug_log_buffer_size, 4096);
  EXPECT_TRUE(c.measurement_delay.use_time_delay_buffer);
  EXPECT_EQ(c.measurement_delay.buffer_time_delay_ns, 20000000);
}

// The record has room for four overrides. Four fill it up to index 3; a fifth must make the decode
// fail, not be dropped in silence.
TEST_F(OfficialEncodingTest, RepeatLimitFailsTheWholeDecode) {
  InertialEstimatorConfiguration c;
  ASSERT_TRUE(Decode(Case("four_overrides"), &c));
  const auto& o = c.inertial_navigation_filter_configuration.filter_parameters
                      .calibration_state_overrides;
  ASSERT_EQ(o.entries_count, 4u);
  EXPECT_EQ(o.entries[3].sensor_type, 4);
  EXPECT_EQ(o.entries[3].calibration_state, 2u);
  EXPECT_FALSE(Decode(Case("five_overrides"), &c));
}

TEST_F(OfficialEncodingTest, UnknownTagsAreSkippedAnywhere) {
  InertialEstimatorConfiguration c;
  ASSERT_TRUE(Decode(Case("unknown_tags"), &c));
  // Known fields at the top and deep inside must still arrive, which shows that the decoder finds
  // its place again after a tag it does not know.
  EXPECT_EQ(c.inertial_navigation_filter_configuration.update_mode, 2u);
  EXPECT_TRUE(c.inertial_navigation_filter_configuration.filter_flags.accel_flags.use_accel_verifier);
}

TEST_F(OfficialEncodingTest, UpdateModeOnlyIsCompletedWithTwoWarnings) {
  InertialEstimatorConfiguration c;
  ASSERT_TRUE(Decode(Case("update_mode_only"), &c));
  // Started after the decode, so that the exact comparison below sees only the messages of the
  // completion.
  keelmark_test::LogCapture capture;
  const auto done =
      estimator::CompleteFilterConfiguration(&c.inertial_navigation_filter_configuration);
  EXPECT_EQ(capture.Messages(),
            (std::vector<std::string>{
                "The input inertial filter config proto filter_parametersfield was not set. The "
                "constructor will use the default filter parameters specified in "
                "kDefaultConfigProto.",
                "The input inertial filter config proto filter_flagsfield was not set. The "
                "constructor will use the default filter flags specified in "
                "kDefaultConfigProto."}));
  // The given mode 2 wins over the default 1, while the noise value and the flags below come from
  // the defaults.
  EXPECT_EQ(done.update_mode, 2u);
  EXPECT_EQ(done.filter_parameters.measurement_noise_parameters.mag_stddev, 9.0f);
  EXPECT_TRUE(done.filter_flags.accel_flags.normalize_accel);
}

TEST(ConfigurationTest, EmptyBytesGiveNoFields) {
  InertialEstimatorConfiguration c;
  // Filled with non-zero bytes so that the flags can read false only if the decoder clears the
  // record itself.
  std::memset(&c, 0xAB, sizeof(c));
  ASSERT_TRUE(Decode({}, &c));
  EXPECT_FALSE(c.has_inertial_navigation_filter_configuration);
  EXPECT_FALSE(c.has_synchronizer_configuration);
  EXPECT_FALSE(c.has_insitu_calibration);
  EXPECT_FALSE(c.has_session_configuration);
  EXPECT_FALSE(c.has_measurement_delay);
  // A null pointer with a non-zero length is refused, unlike the empty input above.
  EXPECT_FALSE(proto::DecodeEstimatorConfiguration(nullptr, 4, &c));
}

TEST(ConfigurationTest, BuiltInDefaultValues) {
  const auto& d = estimator::DefaultFilterConfiguration();
  // Comparing addresses checks that each call returns the same object and not a new copy.
  EXPECT_EQ(&d, &estimator::DefaultFilterConfiguration());
  EXPECT_EQ(d.update_mode, 1u);
  EXPECT_EQ(d.aux_mode_3, 2u);
  EXPECT_EQ(d.dynamics_model_type, 1u);
  const auto& p = d.filter_parameters;
  EXPECT_EQ(p.initial_state_uncertainties_parameters.position_x, 0.1);
  EXPECT_EQ(p.initial_state_uncertainties_parameters.attitude_y, 0.08726646);
  EXPECT_EQ(p.initial_state_uncertainties_parameters.accel_bias_z, 9.81e-06);
  // Some defaults are left unset on purpose of this check: code that reads them must look at the
  // has_ flag, as completion does not supply them.
  EXPECT_FALSE(p.process_noise_parameters.has_position_x);
  EXPECT_EQ(p.process_noise_parameters.mag_inclination, 0.0001745329);
  EXPECT_FALSE(p.measurement_noise_parameters.has_low_quality_mag_stddev);
  EXPECT_FALSE(p.attitude_estimate_initialization_parameters.has_min_mag_samples);
  EXPECT_EQ(p.attitude_estimate_initialization_parameters.timeout_ns, 100);
  EXPECT_EQ(p.reinitialization_parameters.change_detection.detectors[0].sensor_type, 3);
  EXPECT_FALSE(p.has_metrics_configuration);
  EXPECT_FALSE(p.has_saturation_thresholds);
  EXPECT_EQ(p.model_verifier.accel_force_valid_norm_deviation, 0.03f);
  EXPECT_TRUE(d.filter_flags.magnetometer_flags.normalize_measurement);
  EXPECT_TRUE(d.filter_flags.magnetometer_flags.use_noise_adapter);
  EXPECT_FALSE(d.filter_flags.magnetometer_flags.use_gain_modifier);
  EXPECT_FALSE(d.filter_flags.has_low_quality_magnetometer_flags);
}

TEST(ConfigurationTest, PartialParametersCompletedInOrderWithWarnings) {
  proto::InertialNavigationFilterConfiguration in;
  // Zeroing clears all the has_ flags, so only the parts marked below count as given.
  std::memset(&in, 0, sizeof(in));
  in.has_filter_parameters = true;
  in.filter_parameters.has_measurement_noise_parameters = true;
  in.filter_parameters.measurement_noise_parameters.has_accel_stddev = true;
  in.filter_parameters.measurement_noise_parameters.accel_stddev = 0.5f;
  // The flags are marked present but left empty, which is the case that separates present from
  // filled in.
  in.has_filter_flags = true;
  keelmark_test::LogCapture capture;
  const auto done = estimator::CompleteFilterConfiguration(&in);
  std::vector<std::string> expected;
  // Six groups are missing, and the order of the names is part of the check because the message
  // lists are compared as sequences.
  for (const char* name :
       {"reinitialization_parameters", "attitude_estimate_initialization_parameters",
        "initial_state_uncertainties_parameters",
        "magnetic_anomaly_detection_threshol_parameters", "process_noise_parameters",
        "model_verifier"}) {
    expected.push_back(std::string("The input inertial filter constructor config_proto input ") +
                       name +
                       " field was not set. The constructor will use the default values "
                       "specified in default_config.");
  }
  EXPECT_EQ(capture.Messages(), expected);
  const auto lines = capture.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].priority, 'W');
  // The given sub-message is kept as it is, not merged with the default.
  EXPECT_EQ(done.filter_parameters.measurement_noise_parameters.accel_stddev, 0.5f);
  EXPECT_FALSE(done.filter_parameters.measurement_noise_parameters.has_mag_stddev);
  // The defaults have no metrics configuration either, so it stays absent, and the exact list
  // above shows that no warning is given for it.
  EXPECT_FALSE(done.filter_parameters.has_metrics_configuration);
  EXPECT_FALSE(done.filter_flags.has_accel_flags);  // present flags are not completed
  EXPECT_EQ(done.filter_parameters.reinitialization_parameters.max_mag_invalid_ratio, 0.5f);
}

// Random and mutated bytes: the decoder must fail or succeed cleanly and
// never read outside its input (run under the address sanitizer in CI).
TEST_F(OfficialEncodingTest, RandomAndMutatedBytesNeverCrash) {
  const std::vector<std::vector<uint8_t>> seeds = {Case("full"), Case("four_overrides"),
                                                   Case("unknown_tags")};
  // The fixed seed makes a failing run repeatable with the same standard library.
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> byte(0, 255);
  int decoded = 0, failed = 0;
  for (int i = 0; i < 30000; ++i) {
    std::vector<uint8_t> data;
    if (i % 3 == 0) {
      // Lengths run from 0 to 95, so empty input is among the random cases.
      data.resize(rng() % 96);
      for (auto& b : data) b = static_cast<uint8_t>(byte(rng));
    } else {
      data = seeds[i % seeds.size()];
      const int edits = 1 + rng() % 4;
      // A cut at position 0 can empty the data while edits remain; the loop must then end, since a
      // remainder by a size of zero is undefined.
      for (int e = 0; e < edits && !data.empty(); ++e) {
        const size_t at = rng() % data.size();
        switch (rng() % 4) {
          // The four edits flip one bit, cut off the tail, insert a byte, or write 0xFF. The last
          // has the continuation bit set, so inside a varint it makes the decoder read on into the
          // next byte.
          case 0: data[at] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
          case 1: data.resize(at); break;
          case 2: data.insert(data.begin() + at, static_cast<uint8_t>(byte(rng))); break;
          default: data[at] = 0xFF; break;
        }
      }
    }
    // Decode into a heap copy of exactly the record's size so that any
    // write past the record is caught as well.
    auto c = std::make_unique<InertialEstimatorConfiguration>();
    const bool ok = Decode(data, c.get());
    (ok ? decoded : failed)++;
    if (!ok) {
      // Nothing of a failed decode survives.
      ASSERT_FALSE(c->has_inertial_navigation_filter_configuration || c->has_session_configuration);
    } else if (c->has_inertial_navigation_filter_configuration) {
      const auto& o =
          c->inertial_navigation_filter_configuration.filter_parameters.calibration_state_overrides;
      // Four is the capacity of the array, so a larger count would send later readers past its
      // end.
      ASSERT_LE(o.entries_count, 4u);
    }
  }
  // Both outcomes have to occur, or the loop would have tested only one of the two branches above.
  EXPECT_GT(decoded, 0);
  EXPECT_GT(failed, 0);
}

}  // namespace
}  // namespace motion
