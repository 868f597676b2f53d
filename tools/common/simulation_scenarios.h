// Named recordings that reproduce what goes wrong on real hand-held motion,
// each a motion script with the sensor and hand effects that provoke it.
#ifndef TOOLS_COMMON_SIMULATION_SCENARIOS_H_
#define TOOLS_COMMON_SIMULATION_SCENARIOS_H_

#include <string>
#include <vector>

#include "tools/common/motion_simulator.h"

namespace keelmark_tools {

struct Scenario {
  const char* name;
  const char* description;
};

// The known scenarios:
//   long-fast-motion      100 s of fast swings with translation, then rest;
//   fast-rotation-breaks  fast swings with rests between, gyroscope scale errors;
//   magnetic-disturbance  a magnet that tilts and strengthens the field while
//                         the device turns;
//   hand-motion           slow figure-eights with the hand's own accelerations;
//   fast-translation      a hand's fast back-and-forth with little rotation.
const std::vector<Scenario>& Scenarios();

// Sets the script, rates and realism options of `options` for a scenario
// (other fields keep their values); false for an unknown name.
bool ApplyScenario(const std::string& name, SimulationOptions* options);

}  // namespace keelmark_tools

#endif  // TOOLS_COMMON_SIMULATION_SCENARIOS_H_
