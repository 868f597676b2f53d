// A simulated recording replayed through a whole session with a given
// configuration, its poses compared with the simulator's truth. The trace
// metadata carries the gravity and field the recording was made with.
#ifndef TESTS_TOOLS_SIMULATED_REPLAY_H_
#define TESTS_TOOLS_SIMULATED_REPLAY_H_

#include <cstring>
#include <vector>

#include "motion/proto/trace_metadata.h"
#include "tools/common/motion_simulator.h"
#include "tools/common/replay_session.h"
#include "tools/common/truth_metrics.h"

namespace keelmark_tools {

inline TruthComparison ReplaySimulated(const motion::proto::InertialEstimatorConfiguration& config,
                                       const SimulationOptions& options,
                                       const SimulatedRecording& recording) {
  motion::proto::InertialTraceMetadata metadata;
  std::memset(&metadata, 0, sizeof(metadata));
  metadata.has_gravity_mps2 = true;
  metadata.gravity_mps2 = options.gravity_mps2;
  metadata.has_magnetic_field = true;
  metadata.magnetic_field.has_field_norm_ut = true;
  metadata.magnetic_field.field_norm_ut = options.field_norm_ut;
  metadata.magnetic_field.has_inclination_rad = true;
  metadata.magnetic_field.inclination_rad = options.field_dip_rad;
  metadata.magnetic_field.has_declination_rad = true;
  ReplaySession session(config, &metadata);
  for (const auto& sample : recording.samples) session.Feed(sample);
  std::vector<PoseSample> poses;
  for (const PoseRecord& p : session.poses()) poses.push_back({p.timestamp_ns, p.attitude});
  return CompareWithTruth(poses, recording.truth);
}

}  // namespace keelmark_tools

#endif  // TESTS_TOOLS_SIMULATED_REPLAY_H_
