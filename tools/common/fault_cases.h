// Faults a phone really produces, injected into a recording at one instant
// and replayed through the public interface (keelmark::Session), with what
// they do to the heading and to the flow of poses.
//
// Each pose is matched with the truth at the recording time of the sample
// whose Push() published it (the newest recording time pushed so far), so
// that faults which shift a sensor's clock are judged against the motion
// the device really made.
#ifndef TOOLS_COMMON_FAULT_CASES_H_
#define TOOLS_COMMON_FAULT_CASES_H_

#include <cstdint>
#include <string>
#include <vector>

#include "keelmark/keelmark.h"
#include "tools/common/truth_metrics.h"

namespace keelmark_tools {

enum class Fault {
  kNone,
  kClockForward1h,      // every clock jumps 1 h ahead
  kMagBiasGlitch,       // an uncalibrated magnetometer's bias estimate is 10 uT off once
  kGyroClockBack2s,     // the gyroscope's clock alone goes back 2 s
  kAllClocksBack2s,     // every clock goes back 2 s
  kGyroZero10s,         // the gyroscope reads 0 for 10 s
  kGyroStuck10s,        // the gyroscope repeats one reading for 10 s
  kAccelSilent60s,      // no accelerometer samples for 60 s
  kNoMagnetometer,      // a six-axis phone: no magnetometer at all
  kMagZero,             // a dead magnetometer: every reading 0, 0, 0
  kGyroBiasStep,        // the gyroscope bias steps by 0.05 rad/s and stays
  kMag10Hz,             // the magnetometer at 10 Hz
  kMagBatched200ms,     // magnetometer samples delivered in batches of 200 ms
  kMagBatched1s,        // the same with batches of 1 s
};

struct FaultCase {
  Fault fault;
  const char* name;
  // How long the fault lasts, seconds (0 for a step or a lasting change).
  double duration_s;
  // Whether the heading can be known afterwards (not without a usable
  // magnetometer).
  bool heading_observable;
};

// Every fault but kNone, in a fixed order.
const std::vector<FaultCase>& FaultCases();
// The case of `name`; null when there is none.
const FaultCase* FindFaultCase(const std::string& name);

// A sample as pushed, with the recording time it was taken at.
struct FaultedSample {
  keelmark::Sample sample;
  int64_t recorded_ns = 0;
};

// The samples of `recording` (in time order) as the fault turns them, the
// fault starting with the first sample at or after `fault_ns`.
std::vector<FaultedSample> InjectFault(Fault fault, const std::vector<keelmark::Sample>& recording,
                                       int64_t fault_ns);

struct FaultRunOptions {
  std::string configuration_bytes;  // InertialEstimatorConfiguration
  // The Earth's field at the place; declination 0.
  double field_norm_ut = 0.0;
  double inclination_rad = 0.0;
  int64_t fault_ns = 0;
  // When the heading is judged after the fault.
  double settle_s = 30.0;
};

struct FaultResult {
  // Heading and tilt (inclination) errors, degrees, at settle_s after the
  // fault and at the end of the recording; NaN without a pose there.
  double heading_after_deg = 0.0;
  double tilt_after_deg = 0.0;
  double heading_end_deg = 0.0;
  double tilt_end_deg = 0.0;
  // Heading RMSE, degrees, over the moving truth rows from the fault on.
  double heading_rmse_after_deg = 0.0;
  // The published heading uncertainty at settle_s after the fault, radians.
  double heading_uncertainty_after_rad = 0.0;
  // Poses published while the fault lasted (for a step fault: over the
  // settle time after it), and the poses in all.
  uint64_t poses_during_fault = 0;
  uint64_t poses = 0;
  // Over the same time: the heading RMSE, degrees (moving truth rows), and
  // the median published heading uncertainty, radians (NaN without poses).
  double heading_rmse_during_deg = 0.0;
  double heading_uncertainty_median_during_rad = 0.0;
  // The longest time, seconds of recording time, between two poses (or
  // from the first gyroscope sample to the first pose) while gyroscope
  // samples were pushed.
  double longest_pose_gap_s = 0.0;
  // Where that gap ended, seconds after the fault (negative: before it).
  double longest_pose_gap_end_s = 0.0;
  // Push() calls that returned false, and filter (re-)initialisations.
  uint64_t refused_pushes = 0;
  uint64_t initializations = 0;
  // Whether every published attitude was a finite unit quaternion.
  bool attitudes_valid = true;
};

// Replays `samples` through a session made from the options; false, with
// a reason, when no session can be made.
// `series` (may be null) receives the errors at every truth row.
bool RunFault(const FaultRunOptions& options, const FaultCase& fault_case,
              const std::vector<FaultedSample>& samples, const std::vector<TruthRow>& truth,
              FaultResult* result, std::string* error, std::vector<ErrorPoint>* series = nullptr);

// A recording with its truth and its place.
struct FaultRecording {
  std::string name;
  std::vector<keelmark::Sample> samples;
  std::vector<TruthRow> truth;
  double field_norm_ut = 0.0;
  double inclination_rad = 0.0;
};

// A simulated hand-held recording of 130 s: rest, turns, fast swings and
// figure-eights, in motion at the fault time (70 s) and 30 s after it, and
// a final rest.
bool SimulatedFaultRecording(FaultRecording* recording, std::string* error);
// A recording folder with sensors.log, truth.csv and meta.json (the field
// strength and dip of mag_norm_mean_ut and mag_inclination_rad_mean).
bool ReadFaultRecording(const std::string& folder, FaultRecording* recording, std::string* error);

// The time of the first sample plus `seconds`.
int64_t FaultTime(const FaultRecording& recording, double seconds);

}  // namespace keelmark_tools

#endif  // TOOLS_COMMON_FAULT_CASES_H_
