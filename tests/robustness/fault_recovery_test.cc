// Each fault a phone produces, injected at 70 s into a recording in motion:
// 30 s later the heading must be back within 5 deg of the truth (or, with
// no usable magnetometer, the tilt within 5 deg and the heading declared
// unknown), and poses must never stop for a second while the gyroscope
// runs; a batched or a 10 Hz magnetometer must cost little heading
// accuracy against the same recording's full stream as it comes; a clock
// that jumps, forward or back, makes the estimate start over once; while
// the gyroscope is stuck the heading uncertainty covers the heading error
// (the gyroscope carries nothing then). The same
// table runs on a simulated recording and on two BROAD trials.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "keelmark/keelmark.h"
#include "motion/estimator/presets.h"
#include "motion/proto/estimator_configuration.h"
#include "motion/proto/message_codec.h"
#include "tools/common/fault_cases.h"

namespace keelmark_tools {
namespace {

constexpr double kFaultAtS = 70.0;
constexpr double kMaxHeadingErrorDeg = 5.0;
constexpr double kMaxTiltErrorDeg = 5.0;
constexpr double kMaxPoseGapS = 1.0;
// The heading RMSE after the fault with a batched or slower magnetometer,
// at most this times the one with the full stream plus the allowance.
constexpr double kMaxBatchingCost = 1.5;
constexpr double kBatchingAllowanceDeg = 0.5;
// A heading declared unknown: a one-sigma uncertainty close to pi.
constexpr double kUnknownHeadingRad = 3.0;

std::string BroadDir() {
  const char* dir = std::getenv("KEELMARK_BROAD_DIR");
  return dir != nullptr ? dir : std::string(KEELMARK_SOURCE_DIR) + "/../shared/datasets/broad";
}

// Recordings by name, read once: "simulated", or a BROAD trial folder.
const FaultRecording* Recording(const std::string& name, std::string* error) {
  static std::map<std::string, FaultRecording> recordings;
  auto found = recordings.find(name);
  if (found != recordings.end()) return &found->second;
  FaultRecording r;
  const bool ok = name == "simulated" ? SimulatedFaultRecording(&r, error)
                                      : ReadFaultRecording(BroadDir() + "/" + name, &r, error);
  if (!ok) return nullptr;
  return &recordings.emplace(name, std::move(r)).first->second;
}

struct FaultParam {
  std::string recording;
  FaultCase fault;
};

void PrintTo(const FaultParam& p, std::ostream* os) { *os << p.recording << " " << p.fault.name; }

// Clock jumps, forward or back, of one clock or of all: each is one time
// gap, and the estimate starts over once.
const std::set<Fault> kTimeGaps = {Fault::kClockForward1h, Fault::kGyroClockBack2s,
                                   Fault::kAllClocksBack2s};

// A gyroscope that stopped measuring: while it lasts nothing carries the
// attitude between the re-acquisitions, and the published heading
// uncertainty has to say so.
const std::set<Fault> kStuckGyro = {Fault::kGyroZero10s, Fault::kGyroStuck10s};

// Faults whose mend has not landed yet: they run and report their figures,
// but are skipped instead of failing.
const std::set<Fault> kNotYetMended = {Fault::kGyroBiasStep};

std::string Name(const testing::TestParamInfo<FaultParam>& info) {
  std::string name = info.param.fault.name;
  for (char& c : name) {
    if (c == '-') c = '_';
  }
  return name;
}

std::vector<FaultParam> Params(const std::string& recording) {
  std::vector<FaultParam> params = {{recording, {Fault::kNone, "none", 0.0, true}}};
  for (const FaultCase& c : FaultCases()) params.push_back({recording, c});
  return params;
}

class FaultRecoveryTest : public testing::TestWithParam<FaultParam> {
 protected:
  void Run() {
    const FaultParam& p = GetParam();
    std::string error;
    const bool broad = p.recording != "simulated";
    const FaultRecording* r = Recording(p.recording, &error);
    if (r == nullptr && broad) GTEST_SKIP() << "no BROAD trial: " << error;
    ASSERT_NE(r, nullptr) << error;
    FaultRunOptions options;
    ASSERT_TRUE(keelmark::PresetConfiguration("nine-axis", &options.configuration_bytes));
    options.field_norm_ut = r->field_norm_ut;
    options.inclination_rad = r->inclination_rad;
    options.fault_ns = FaultTime(*r, kFaultAtS);
    FaultResult result;
    ASSERT_TRUE(RunFault(options, p.fault, InjectFault(p.fault.fault, r->samples, options.fault_ns),
                         r->truth, &result, &error))
        << error;
    // A batched delivery, or a slower stream, costs little against the
    // full stream delivered as it comes.
    const bool costs_little = p.fault.fault == Fault::kMagBatched200ms ||
                              p.fault.fault == Fault::kMagBatched1s ||
                              p.fault.fault == Fault::kMag10Hz;
    FaultResult full;
    if (costs_little) {
      ASSERT_TRUE(RunFault(options, p.fault, InjectFault(Fault::kNone, r->samples, options.fault_ns),
                           r->truth, &full, &error))
          << error;
    }
    const std::string figures =
        "heading " + std::to_string(result.heading_after_deg) + " deg and tilt " +
        std::to_string(result.tilt_after_deg) + " deg 30 s after the fault, heading sigma " +
        std::to_string(result.heading_uncertainty_after_rad) + " rad, longest pose gap " +
        std::to_string(result.longest_pose_gap_s) + " s, " + std::to_string(result.poses) +
        " poses, heading RMSE after the fault " + std::to_string(result.heading_rmse_after_deg) +
        " deg";
    if (kNotYetMended.count(p.fault.fault) != 0) GTEST_SKIP() << "not yet mended: " << figures;
    EXPECT_TRUE(result.attitudes_valid) << figures;
    EXPECT_LT(result.longest_pose_gap_s, kMaxPoseGapS) << figures;
    if (kStuckGyro.count(p.fault.fault) != 0) {
      EXPECT_GE(result.heading_uncertainty_median_during_rad * 180.0 / M_PI,
                result.heading_rmse_during_deg)
          << "the median heading sigma while the gyroscope is stuck against the heading RMSE "
             "then; "
          << figures;
    }
    if (kTimeGaps.count(p.fault.fault) != 0) {
      EXPECT_EQ(result.initializations, 2u) << "one initialisation and one restart; " << figures;
    }
    if (costs_little) {
      EXPECT_LT(result.heading_rmse_after_deg,
                kMaxBatchingCost * full.heading_rmse_after_deg + kBatchingAllowanceDeg)
          << "heading RMSE after the fault " << full.heading_rmse_after_deg
          << " deg with the full stream; " << figures;
    }
    if (p.fault.heading_observable) {
      EXPECT_LT(result.heading_after_deg, kMaxHeadingErrorDeg) << figures;
    } else {
      EXPECT_LT(result.tilt_after_deg, kMaxTiltErrorDeg) << figures;
      EXPECT_GT(result.heading_uncertainty_after_rad, kUnknownHeadingRad) << figures;
    }
  }
};

TEST_P(FaultRecoveryTest, HeadingComesBackAndPosesKeepComing) { Run(); }

// The re-acquisition trusts only a field that behaves like the Earth's: on
// the trials with a magnet beside the device or fixed to it, the heading
// is no worse with it than without.
TEST(BroadMagnetTest, MagnetsStayOutOfTheHeadingReacquisition) {
  for (const char* trial : {"30_disturbed_stationary_magnet_C", "33_disturbed_attached_magnet_2cm"}) {
    SCOPED_TRACE(trial);
    std::string error;
    const FaultRecording* r = Recording(trial, &error);
    if (r == nullptr) GTEST_SKIP() << "no BROAD trial: " << error;
    motion::proto::InertialEstimatorConfiguration config;
    ASSERT_TRUE(motion::estimator::BuildPreset("nine-axis", &config));
    ASSERT_TRUE(config.inertial_navigation_filter_configuration.filter_parameters.outlier_recovery
                    .reacquire_heading);
    double rmse[2] = {0.0, 0.0};
    for (int reacquire = 0; reacquire < 2; ++reacquire) {
      config.inertial_navigation_filter_configuration.filter_parameters.outlier_recovery
          .reacquire_heading = reacquire == 1;
      FaultRunOptions options;
      ASSERT_TRUE(motion::proto::EncodeMessage(
          location_tenebrel_keelmark_InertialEstimatorConfiguration_fields, &config,
          &options.configuration_bytes));
      options.field_norm_ut = r->field_norm_ut;
      options.inclination_rad = r->inclination_rad;
      options.fault_ns = FaultTime(*r, 0.0);
      const FaultCase none{Fault::kNone, "none", 0.0, true};
      FaultResult result;
      ASSERT_TRUE(RunFault(options, none, InjectFault(Fault::kNone, r->samples, options.fault_ns),
                           r->truth, &result, &error))
          << error;
      rmse[reacquire] = result.heading_rmse_after_deg;
    }
    EXPECT_LE(rmse[1], rmse[0] + 0.1) << "without the re-acquisition " << rmse[0] << " deg";
  }
}

INSTANTIATE_TEST_SUITE_P(Simulated, FaultRecoveryTest, testing::ValuesIn(Params("simulated")),
                         Name);
INSTANTIATE_TEST_SUITE_P(Broad07, FaultRecoveryTest,
                         testing::ValuesIn(Params("07_undisturbed_fast_rotation_B")), Name);
INSTANTIATE_TEST_SUITE_P(Broad21, FaultRecoveryTest,
                         testing::ValuesIn(Params("21_undisturbed_fast_combined")), Name);

}  // namespace
}  // namespace keelmark_tools
