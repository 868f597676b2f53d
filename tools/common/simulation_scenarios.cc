#include "tools/common/simulation_scenarios.h"

namespace keelmark_tools {

const std::vector<Scenario>& Scenarios() {
  static const std::vector<Scenario> scenarios = {
      {"long-fast-motion", "100 s of fast swings with translation, then 20 s at rest"},
      {"fast-rotation-breaks",
       "fast swings with rests between, gyroscope scale and axis errors, then 30 s at rest"},
      {"magnetic-disturbance",
       "turns through a disturbance that strengthens and tilts the field by 20 deg"},
      {"hand-motion", "slow figure-eights with the hand's own accelerations"},
      {"fast-translation",
       "40 s of fast back-and-forth translation with little rotation, then rest"},
  };
  return scenarios;
}

bool ApplyScenario(const std::string& name, SimulationOptions* options) {
  using K = MotionKind;
  RealismOptions r;
  // A phone held in the hand: the sensor some centimetres from the wrist,
  // gyroscope errors of a consumer part (scale a few tenths of a percent,
  // axes a milliradian or two off).
  r.lever_arm_m = Eigen::Vector3d(0.06, 0.03, 0.01);
  r.gyro_scale = Eigen::Vector3d(0.004, -0.003, 0.005);
  r.gyro_misalignment_rad = Eigen::Vector3d(0.002, -0.001, 0.0015);
  if (name == "long-fast-motion") {
    options->script = {{K::kStill, 5.0}, {K::kFastCombined, 100.0}, {K::kStill, 20.0}};
    r.hand_accel_mps2 = 1.5;
    // Scale errors of about 1 %: with the turning one way they drive the
    // heading off almost linearly, as on real recordings of this kind.
    r.gyro_scale = Eigen::Vector3d(0.01, -0.008, 0.012);
  } else if (name == "fast-rotation-breaks") {
    options->script = {{K::kStill, 5.0},         {K::kFastRotation, 20.0}, {K::kStill, 8.0},
                       {K::kFastRotation, 20.0}, {K::kStill, 30.0}};
    r.gyro_scale = Eigen::Vector3d(0.01, -0.008, 0.012);
  } else if (name == "magnetic-disturbance") {
    options->script = {{K::kStill, 5.0},
                       {K::kRotateZ, 6.0},
                       {K::kMagneticDisturbance, 12.0},
                       {K::kRotateZ, 6.0},
                       {K::kStill, 5.0}};
    r.disturbance_dip_rad = 20.0 * M_PI / 180.0;
  } else if (name == "hand-motion") {
    options->script = {{K::kStill, 5.0}, {K::kFigureEight, 40.0}, {K::kStill, 5.0}};
    r.hand_accel_mps2 = 2.0;
    r.lever_arm_m = Eigen::Vector3d(0.1, 0.04, 0.02);
  } else if (name == "fast-translation") {
    options->script = {{K::kStill, 5.0}, {K::kTranslation, 40.0}, {K::kStill, 10.0}};
  } else {
    return false;
  }
  // All three sensors at one rate, as phones deliver them in a recording.
  options->imu_rate_hz = 200.0;
  options->mag_rate_hz = 200.0;
  options->realism = r;
  return true;
}

}  // namespace keelmark_tools
