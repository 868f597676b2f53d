/*
 * Alters a recorded sample stream the way a sensor or clock fault would, replays it through
 * keelmark::Session and measures the resulting poses against the truth. InjectFault rewrites,
 * drops or delays samples but keeps each one's original time beside it as recorded_ns. RunFault
 * pushes them in the order given, stamps each pose with the newest original time pushed so far,
 * and derives errors, gaps and uncertainties on that time axis. SimulatedFaultRecording and
 * ReadFaultRecording both fill a FaultRecording, so either source serves the same steps.
 */
#include "tools/common/fault_cases.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <regex>
#include <sstream>

#include "tools/common/flags.h"
#include "tools/common/motion_simulator.h"
#include "tools/common/replay_session.h"
#include "tools/common/sensor_log_io.h"

namespace keelmark_tools {
namespace {

constexpr int64_t kSecondNs = 1'000'000'000;
constexpr double kRadToDeg = 180.0 / M_PI;
// A pose older than this at a truth instant does not stand for it.
constexpr int64_t kStalePoseNs = kSecondNs;

// Rounds instead of truncating, so a product that lands just below a whole nanosecond does not
// come out one short.
int64_t Ns(double seconds) { return static_cast<int64_t>(std::llround(seconds * 1e9)); }

bool IsSensor(const keelmark::Sample& s, keelmark::Sensor sensor) { return s.sensor == sensor; }

// Magnetometer samples from `fault_ns` on are held and delivered together
// after the first other sample at least `batch_ns` after the oldest held.
std::vector<FaultedSample> Batch(const std::vector<FaultedSample>& in, int64_t fault_ns,
                                 int64_t batch_ns) {
  std::vector<FaultedSample> out;
  std::vector<FaultedSample> held;
  out.reserve(in.size());
  for (const FaultedSample& f : in) {
    const bool mag = IsSensor(f.sample, keelmark::Sensor::kMagnetometer);
    // Held samples never release a batch themselves; only a sample of another sensor does, so the
    // batch always arrives behind a newer reading.
    if (mag && f.recorded_ns >= fault_ns) {
      held.push_back(f);
      continue;
    }
    out.push_back(f);
    // With a 200 ms batch whose oldest sample was taken at 1.000 s, the first other sample at or
    // after 1.200 s goes out and the whole batch follows it. The recorded times in the output
    // therefore step backwards here, which RunFault absorbs by taking a maximum.
    if (!held.empty() && f.recorded_ns - held.front().recorded_ns >= batch_ns) {
      out.insert(out.end(), held.begin(), held.end());
      held.clear();
    }
  }
  // Samples still held when the recording ends are delivered last, so batching delays samples but
  // loses none.
  out.insert(out.end(), held.begin(), held.end());
  return out;
}

}  // namespace

const std::vector<FaultCase>& FaultCases() {
  // Built once and kept for the life of the program, so pointers handed out by FindFaultCase stay
  // valid. A duration of 0 makes RunFault use settle_s as the length of the fault window. The
  // durations here must agree with the spans written into InjectFault.
  static const std::vector<FaultCase> cases = {
      {Fault::kClockForward1h, "clock-forward-1h", 0.0, true},
      {Fault::kMagBiasGlitch, "mag-bias-glitch", 0.0, true},
      {Fault::kGyroClockBack2s, "gyro-clock-back-2s", 0.0, true},
      {Fault::kAllClocksBack2s, "all-clocks-back-2s", 0.0, true},
      {Fault::kGyroZero10s, "gyro-zero-10s", 10.0, true},
      {Fault::kGyroStuck10s, "gyro-stuck-10s", 10.0, true},
      {Fault::kAccelSilent60s, "accel-silent-60s", 60.0, true},
      {Fault::kNoMagnetometer, "no-magnetometer", 0.0, false},
      {Fault::kMagZero, "mag-zero", 0.0, false},
      {Fault::kGyroBiasStep, "gyro-bias-step", 0.0, true},
      {Fault::kMag10Hz, "mag-10hz", 0.0, true},
      {Fault::kMagBatched200ms, "mag-batched-200ms", 0.0, true},
      {Fault::kMagBatched1s, "mag-batched-1s", 0.0, true},
  };
  return cases;
}

const FaultCase* FindFaultCase(const std::string& name) {
  for (const FaultCase& c : FaultCases()) {
    if (name == c.name) return &c;
  }
  return nullptr;
}

// Goes through the recording once, changing a copy of each sample. Whether the fault has begun is
// judged by the original timestamp, so shifting a clock cannot move the sample across the fault's
// start. The batching faults pass through the loop unchanged and are reordered at the end.
std::vector<FaultedSample> InjectFault(Fault fault, const std::vector<keelmark::Sample>& recording,
                                       int64_t fault_ns) {
  using keelmark::Sensor;
  std::vector<FaultedSample> out;
  out.reserve(recording.size());
  // The gyroscope's last reading before the fault, for a stuck one; the
  // last magnetometer sample kept, for a slower one.
  float last_gyro[3] = {0.f, 0.f, 0.f};
  int64_t last_mag_kept_ns = -1;
  bool glitched = false;
  // A hard-iron offset that an uncalibrated magnetometer carries and its
  // platform estimates.
  const float hard_iron[3] = {20.f, -10.f, 5.f};
  for (const keelmark::Sample& original : recording) {
    FaultedSample f{original, original.timestamp_ns};
    keelmark::Sample& s = f.sample;
    const int64_t t = original.timestamp_ns;
    const bool after = t >= fault_ns;
    const bool gyro = IsSensor(s, Sensor::kGyroscope);
    const bool accel = IsSensor(s, Sensor::kAccelerometer);
    const bool mag = IsSensor(s, Sensor::kMagnetometer);
    bool keep = true;
    switch (fault) {
      case Fault::kNone:
        break;
      case Fault::kClockForward1h:
        if (after) s.timestamp_ns += 3600 * kSecondNs;
        break;
      case Fault::kMagBiasGlitch:
        // This runs over the whole recording, not just from the fault on: each calibrated reading
        // becomes an uncalibrated one with the offset added to the values and the same offset
        // given as bias, so that values minus bias is still the original field.
        if (mag && s.calibrated) {
          s.calibrated = false;
          for (int i = 0; i < 3; ++i) {
            s.values[i] += hard_iron[i];
            s.bias[i] = hard_iron[i];
          }
          if (after && !glitched) {
            // One sample only: its x bias reads 30 instead of 20, so values minus bias is 10 uT
            // too low in x, and the next sample is right again.
            s.bias[0] += 10.f;
            glitched = true;
          }
        }
        break;
      case Fault::kGyroClockBack2s:
        if (after && gyro) s.timestamp_ns -= 2 * kSecondNs;
        break;
      case Fault::kAllClocksBack2s:
        if (after) s.timestamp_ns -= 2 * kSecondNs;
        break;
      case Fault::kGyroZero10s:
      case Fault::kGyroStuck10s:
        // Refreshed up to the last reading before the fault and then frozen. If the fault starts
        // before any gyroscope sample, the stuck reading is the initial 0, 0, 0.
        if (gyro && !after) std::copy(s.values, s.values + 3, last_gyro);
        if (gyro && after && t < fault_ns + 10 * kSecondNs) {
          for (int i = 0; i < 3; ++i) s.values[i] = fault == Fault::kGyroZero10s ? 0.f : last_gyro[i];
        }
        break;
      case Fault::kAccelSilent60s:
        keep = !(accel && after && t < fault_ns + 60 * kSecondNs);
        break;
      case Fault::kNoMagnetometer:
        // A missing magnetometer and a zeroed one are faults of the whole recording; fault_ns
        // plays no part in either.
        keep = !mag;
        break;
      case Fault::kMagZero:
        if (mag) std::fill(s.values, s.values + 3, 0.f);
        break;
      case Fault::kGyroBiasStep:
        if (gyro && after) {
          // Each axis gets about 0.0289 rad/s, which makes the length of the added bias vector
          // 0.05 rad/s.
          for (int i = 0; i < 3; ++i) s.values[i] += static_cast<float>(0.05 / std::sqrt(3.0));
        }
        break;
      case Fault::kMag10Hz:
        // Within a millisecond of 100 ms counts as 100 ms.
        if (mag && after) {
          // The first sample after the fault is kept and starts the spacing. With samples 20 ms
          // apart every fifth one stays; without the millisecond of slack, one at 99.5 ms would be
          // dropped and the next kept only near 120 ms.
          keep = last_mag_kept_ns < 0 || t - last_mag_kept_ns >= 99'000'000;
          if (keep) last_mag_kept_ns = t;
        }
        break;
      case Fault::kMagBatched200ms:
      case Fault::kMagBatched1s:
        break;
    }
    if (keep) out.push_back(f);
  }
  if (fault == Fault::kMagBatched200ms) return Batch(out, fault_ns, Ns(0.2));
  if (fault == Fault::kMagBatched1s) return Batch(out, fault_ns, Ns(1.0));
  return out;
}

namespace {

// recorded_ns never decreases along the list, because RunFault stamps poses with a running
// maximum; the binary search in ErrorAt depends on that.
struct TimedPose {
  int64_t recorded_ns;
  keelmark::Pose pose;
};

Eigen::Quaterniond Attitude(const keelmark::Pose& p) {
  // The pose stores x, y, z, w, while Eigen's constructor takes w first.
  return Eigen::Quaterniond(p.attitude[3], p.attitude[0], p.attitude[1], p.attitude[2]);
}

// The errors of the latest pose at or before `t_ns` against the latest
// valid truth row at or before it; NaN without a recent pose.
AttitudeError ErrorAt(const std::vector<TimedPose>& poses, const std::vector<TruthRow>& truth,
                      int64_t t_ns, const TimedPose** matched) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  AttitudeError e{nan, nan, nan};
  *matched = nullptr;
  // Finds the first pose later than t_ns; the one before it is the match. Of several poses with
  // the same time, the last published wins. An iterator at the beginning means that no pose had
  // come by then.
  auto pose = std::upper_bound(poses.begin(), poses.end(), t_ns,
                               [](int64_t t, const TimedPose& p) { return t < p.recorded_ns; });
  if (pose == poses.begin()) return e;
  --pose;
  if (t_ns - pose->recorded_ns > kStalePoseNs) return e;
  const TruthRow* row = nullptr;
  for (const TruthRow& r : truth) {
    // Stopping here needs the truth rows to be in time order. Invalid rows are passed over, so the
    // match may be an older valid row, within the same one-second limit as the pose.
    if (r.timestamp_ns > t_ns) break;
    if (r.valid) row = &r;
  }
  if (row == nullptr || t_ns - row->timestamp_ns > kStalePoseNs) return e;
  *matched = &*pose;
  return ComputeAttitudeError(Attitude(pose->pose), row->attitude);
}

}  // namespace

// Replays first and evaluates afterwards. Errors at single instants come from ErrorAt, the RMSE
// figures from CompareWithTruth. It returns false only when the session cannot be made or refuses
// the field; refused samples and missing poses are reported in the result instead.
bool RunFault(const FaultRunOptions& options, const FaultCase& fault_case,
              const std::vector<FaultedSample>& samples, const std::vector<TruthRow>& truth,
              FaultResult* result, std::string* error, std::vector<ErrorPoint>* series) {
  *result = FaultResult();
  auto session = keelmark::Session::Create(options.configuration_bytes, error);
  if (!session) return false;
  if (!session->SetMagneticField(options.field_norm_ut, options.inclination_rad, 0.0)) {
    *error = "the session refuses the field";
    return false;
  }
  std::vector<TimedPose> poses;
  poses.reserve(samples.size());
  int64_t now_ns = std::numeric_limits<int64_t>::min();
  session->OnPose([&](const keelmark::Pose& p) {
    // now_ns is captured by reference, so it must be advanced before each Push for the poses to
    // get the time of the sample that produced them.
    poses.push_back({now_ns, p});
    const double n2 = p.attitude[0] * p.attitude[0] + p.attitude[1] * p.attitude[1] +
                      p.attitude[2] * p.attitude[2] + p.attitude[3] * p.attitude[3];
    // Written as a negated comparison so that a NaN, which fails every comparison, also marks the
    // attitudes invalid.
    if (!(std::fabs(n2 - 1.0) < 1e-6)) result->attitudes_valid = false;
  });
  session->OnReinitialization([&](int64_t) { ++result->initializations; });
  int64_t since_ns = -1;  // the last pose, or the first gyroscope sample
  int64_t longest_gap_ns = 0;
  for (const FaultedSample& f : samples) {
    // Batched magnetometer samples come with older recorded times; the maximum keeps the pose
    // times from going backwards.
    now_ns = std::max(now_ns, f.recorded_ns);
    if (!session->Push(f.sample)) ++result->refused_pushes;
    // Read after the push, so a pose that this very sample produced already restarts the gap.
    if (!poses.empty()) since_ns = poses.back().recorded_ns;
    if (f.sample.sensor == keelmark::Sensor::kGyroscope) {
      if (since_ns < 0) since_ns = now_ns;
      if (now_ns - since_ns > longest_gap_ns) {
        longest_gap_ns = now_ns - since_ns;
        result->longest_pose_gap_end_s = static_cast<double>(now_ns - options.fault_ns) * 1e-9;
      }
    }
  }
  result->poses = poses.size();
  result->longest_pose_gap_s = static_cast<double>(longest_gap_ns) * 1e-9;
  // A 10 s gyroscope fault is judged over its 10 s; a step fault, with duration 0, over settle_s,
  // which is 30 s by default.
  const int64_t window_ns = Ns(fault_case.duration_s > 0.0 ? fault_case.duration_s
                                                           : options.settle_s);
  const auto during = [&](int64_t t_ns) {
    return t_ns >= options.fault_ns && t_ns < options.fault_ns + window_ns;
  };
  std::vector<float> sigmas;
  for (const TimedPose& p : poses) {
    if (during(p.recorded_ns)) sigmas.push_back(p.pose.heading_error_rad);
  }
  result->poses_during_fault = sigmas.size();
  result->heading_uncertainty_median_during_rad = std::numeric_limits<double>::quiet_NaN();
  if (!sigmas.empty()) {
    // Only the middle element needs to be in its place, so a full sort is not necessary. With an
    // even count this is the upper of the two middle values: the third of four.
    std::nth_element(sigmas.begin(), sigmas.begin() + sigmas.size() / 2, sigmas.end());
    result->heading_uncertainty_median_during_rad = sigmas[sigmas.size() / 2];
  }
  const TimedPose* matched = nullptr;
  const AttitudeError after = ErrorAt(poses, truth, options.fault_ns + Ns(options.settle_s), &matched);
  result->heading_after_deg = after.heading_rad * kRadToDeg;
  result->tilt_after_deg = after.inclination_rad * kRadToDeg;
  // matched stays null when ErrorAt found no recent pose or truth, and the uncertainty is then NaN
  // like the errors.
  result->heading_uncertainty_after_rad =
      matched ? matched->pose.heading_error_rad : std::numeric_limits<double>::quiet_NaN();
  // The end is the last valid truth row, not the last row or pose, and never earlier than the
  // fault.
  int64_t end_ns = options.fault_ns;
  for (const TruthRow& r : truth) {
    if (r.valid) end_ns = std::max(end_ns, r.timestamp_ns);
  }
  const AttitudeError end = ErrorAt(poses, truth, end_ns, &matched);
  result->heading_end_deg = end.heading_rad * kRadToDeg;
  result->tilt_end_deg = end.inclination_rad * kRadToDeg;
  std::vector<PoseSample> timed;
  timed.reserve(poses.size());
  for (const TimedPose& p : poses) timed.push_back({p.recorded_ns, Attitude(p.pose)});
  std::vector<TruthRow> from_fault, while_faulted;
  for (const TruthRow& r : truth) {
    // Only the truth rows are cut to the time span; the full list of poses goes into each
    // comparison.
    if (r.timestamp_ns >= options.fault_ns) from_fault.push_back(r);
    if (during(r.timestamp_ns)) while_faulted.push_back(r);
  }
  result->heading_rmse_after_deg = CompareWithTruth(timed, from_fault).rmse_heading_deg;
  result->heading_rmse_during_deg = CompareWithTruth(timed, while_faulted).rmse_heading_deg;
  if (series != nullptr) *series = CompareWithTruth(timed, truth).series;
  return true;
}

bool SimulatedFaultRecording(FaultRecording* recording, std::string* error) {
  // The script's running total is 8, 14, 44, 64, 70, 85, 118 and 130 s, so 70 s is where the
  // second figure-eight begins and 100 s lies inside the second fast-rotation. Changing a
  // segment's length shifts all that follow it.
  SimulationOptions options;
  options.seed = 26;
  // Moving from 8 s to 118 s: the fault at 70 s falls into figure-eights,
  // the time 30 s after it into fast swings.
  if (!ParseMotionScript(
          "still:8,rotate-z:6,fast-rotation:30,figure-eight:20,rotate-x:6,figure-eight:15,"
          "fast-rotation:33,still:12",
          &options.script, error)) {
    return false;
  }
  SimulatedRecording simulated;
  if (!Simulate(options, &simulated, error)) return false;
  recording->name = "simulated";
  recording->samples.clear();
  recording->samples.reserve(simulated.samples.size());
  for (const auto& s : simulated.samples) recording->samples.push_back(ToApiSample(s));
  recording->truth = std::move(simulated.truth);
  // The field and dip the simulation used travel with the samples, so that a session can be told
  // the same field through FaultRunOptions.
  recording->field_norm_ut = options.field_norm_ut;
  recording->inclination_rad = options.field_dip_rad;
  return true;
}

namespace {

// The number given for `key` in a flat JSON object.
bool JsonValue(const std::string& json, const std::string& key, double* value) {
  // The key goes into the pattern unescaped, so it must hold no regex characters. The pattern
  // accepts any run of number characters and leaves it to ParseDouble to reject a malformed one; a
  // quoted value does not match at all.
  const std::regex pattern("\"" + key + "\"\\s*:\\s*([-+0-9.eE]+)");
  std::smatch match;
  return std::regex_search(json, match, pattern) && ParseDouble(match[1].str(), value);
}

}  // namespace

// Each input is required, and the first that fails ends the reading. The truth is stored before
// meta.json is read, so after a false return the recording may be partly filled.
bool ReadFaultRecording(const std::string& folder, FaultRecording* recording, std::string* error) {
  SensorRecording log;
  if (!ReadSensorLog(folder + "/sensors.log", &log, error)) return false;
  if (!ReadTruthCsv(folder + "/truth.csv", &recording->truth, error)) return false;
  std::ifstream in;
  const std::string meta = folder + "/meta.json";
  if (!OpenInputFile(meta, &in, error)) return false;
  std::ostringstream json;
  json << in.rdbuf();
  if (!JsonValue(json.str(), "mag_norm_mean_ut", &recording->field_norm_ut) ||
      !JsonValue(json.str(), "mag_inclination_rad_mean", &recording->inclination_rad)) {
    *error = meta + ": no field strength and dip";
    return false;
  }
  // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so the whole folder string
  // becomes the name.
  recording->name = folder.substr(folder.find_last_of('/') + 1);
  recording->samples.clear();
  recording->samples.reserve(log.samples.size());
  for (const RecordedSample& r : log.samples) recording->samples.push_back(ToApiSample(r.sample));
  return true;
}

int64_t FaultTime(const FaultRecording& recording, double seconds) {
  // Offsets count from the first sample, since timestamps need not start at zero: with a first
  // sample at 5 s, 70 gives 75 s. An empty recording counts from 0.
  const int64_t start = recording.samples.empty() ? 0 : recording.samples.front().timestamp_ns;
  return start + Ns(seconds);
}

}  // namespace keelmark_tools
