// Scripted motions and the sensor samples a device would record along them.
//
// World frame east-north-up. At rest the accelerometer reads the specific
// force (0, 0, g) rotated into the body; the field points north and down at
// the given dip, with no declination. Attitudes rotate body to world.
#ifndef TOOLS_COMMON_MOTION_SIMULATOR_H_
#define TOOLS_COMMON_MOTION_SIMULATOR_H_

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <cstdint>
#include <string>
#include <functional>
#include <vector>

#include "motion/common/measurement_data.h"
#include "motion/common/physical_constants.h"
#include "tools/common/motion_realism.h"
#include "tools/common/truth_metrics.h"

namespace keelmark_tools {

enum class MotionKind {
  kStill,
  kRotateX,  // one full turn about a body axis
  kRotateY,
  kRotateZ,
  kFigureEight,            // a figure-eight path of a few metres, turning and tilting
  kMagneticDisturbance,    // a body-fixed field rises and falls while the heading sways
  kTimeGap,                // no samples while the device turns a quarter about up
  kFastRotation,           // hand-held swings about all axes at up to about 300 deg/s
  kFastCombined,           // the same swings with a hand's back-and-forth translation
  kTumble,                 // turns about up and about a body axis at once, through every
                           // orientation every few seconds
  kTranslation,            // a hand's fast back-and-forth along every axis, the attitude
                           // only swaying
};

struct MotionSegment {
  MotionKind kind = MotionKind::kStill;
  double duration_s = 0.0;
};

struct SimulationOptions {
  uint64_t seed = 1;
  double imu_rate_hz = 100.0;
  double mag_rate_hz = 50.0;
  int64_t start_ns = 1000000000;
  double gravity_mps2 = motion::common::kDefaultGravityMps2;
  double field_norm_ut = 45.0;
  double field_dip_rad = 1.0;
  // Standard deviations of white noise per sample.
  double accel_noise_mps2 = 0.02;
  double gyro_noise_rps = 0.002;
  double mag_noise_ut = 0.3;
  Eigen::Vector3d gyro_bias_rps = Eigen::Vector3d(0.004, -0.003, 0.002);
  // Magnetometer distortion of the device: the reading is
  // mag_soft_iron * (field in the body) + mag_hard_iron_ut, before any
  // disturbance and noise.
  Eigen::Vector3d mag_hard_iron_ut = Eigen::Vector3d::Zero();
  Eigen::Matrix3d mag_soft_iron = Eigen::Matrix3d::Identity();
  // A magnet carried with the device over [magnet_from_s, magnet_to_s): a
  // body-fixed field added to the reading, as a change of the hard iron.
  Eigen::Vector3d magnet_ut = Eigen::Vector3d::Zero();
  double magnet_from_s = 0.0;
  double magnet_to_s = 0.0;
  // The body-fixed field of the disturbance episode at its peak.
  Eigen::Vector3d disturbance_ut = Eigen::Vector3d(25.0, -15.0, 20.0);
  // Write the gyroscope and magnetometer as uncalibrated Android types with
  // the platform's bias estimate (the true gyroscope bias) attached.
  bool uncalibrated = false;
  // Lever arm, hand acceleration, gyroscope errors, truth delay, tilting
  // disturbance; all off by default.
  RealismOptions realism;
  std::vector<MotionSegment> script;
};

struct BodyState {
  Eigen::Quaterniond attitude = Eigen::Quaterniond::Identity();
  Eigen::Vector3d position = Eigen::Vector3d::Zero();
};

// The trajectory of a script: pose, angular rate and acceleration at any
// time from the start (seconds).
class Trajectory {
 public:
  explicit Trajectory(std::vector<MotionSegment> script);

  double duration_s() const { return duration_s_; }
  BodyState StateAt(double t) const;
  Eigen::Vector3d AngularRateBody(double t) const;       // rad/s in the body frame
  Eigen::Vector3d AngularAccelerationBody(double t) const;  // rad/s^2 in the body frame
  Eigen::Vector3d AccelerationWorld(double t) const;     // m/s^2, without gravity
  // The segment that holds `t` (the last one at and past the end).
  const MotionSegment& SegmentAt(double t) const;
  // 0 outside disturbance episodes, rising to 1 in their middle.
  double DisturbanceLevel(double t) const;
  // 0 at rest (still segments and gaps), 1 in moving segments, with smooth
  // ramps over their first and last half second.
  double MotionLevel(double t) const;

 private:
  size_t IndexAt(double t) const;

  std::vector<MotionSegment> segments_;
  std::vector<double> starts_;
  std::vector<BodyState> start_states_;
  double duration_s_ = 0.0;
};

struct SimulatedRecording {
  std::vector<motion::common::ThreeAxisSample> samples;  // in time order
  std::vector<TruthRow> truth;                            // one row per IMU sample time
};

// Deterministic for given options. False, with a message, for options
// out of range (rates, duration, noise, field, a start time whose last
// sample would overflow the 64-bit clock).
bool Simulate(const SimulationOptions& options, SimulatedRecording* recording,
              std::string* error);

// The same, handing each sample and truth row over as it is made instead
// of keeping the recording (a day at the highest rates is billions of
// samples). A callback that returns false stops the simulation, which then
// returns false and leaves `error` as it is.
struct SimulationSink {
  std::function<bool(const motion::common::ThreeAxisSample&)> sample;
  std::function<bool(const TruthRow&)> truth;
};
bool Simulate(const SimulationOptions& options, const SimulationSink& sink, std::string* error);

// The default tour of every motion, scaled to `duration_s`.
std::vector<MotionSegment> DefaultTour(double duration_s);

// "still:5,rotate-x:6,figure-eight:20"; names as MotionKindName gives them.
bool ParseMotionScript(const std::string& text, std::vector<MotionSegment>* script,
                       std::string* error);
bool ParseMotionKind(const std::string& name, MotionKind* kind);
const char* MotionKindName(MotionKind kind);

}  // namespace keelmark_tools

#endif  // TOOLS_COMMON_MOTION_SIMULATOR_H_
