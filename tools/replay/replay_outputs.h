// The files a replay writes: checked before the run, written as it goes.
#ifndef TOOLS_REPLAY_REPLAY_OUTPUTS_H_
#define TOOLS_REPLAY_REPLAY_OUTPUTS_H_

#include <cstdio>
#include <string>
#include <vector>

#include "tools/common/replay_session.h"
#include "tools/common/truth_metrics.h"

namespace keelmark_tools {

// The column header of the pose CSV.
constexpr char kPoseCsvHeader[] = 
    "timestamp_ns,qx,qy,qz,qw,vx,vy,vz,px,py,pz,heading_error_rad,tilt_error_rad";

// Whether a file can be created or replaced at `path` (its folder exists
// and is writable, and `path` is not a folder or a read-only file), without
// touching it; false with "path: reason".
bool CheckOutputPath(const std::string& path, std::string* error);

// Poses as CSV rows, written as they are published; "-" is standard output.
class PoseCsvWriter {
 public:
  PoseCsvWriter() = default;
  ~PoseCsvWriter();
  PoseCsvWriter(const PoseCsvWriter&) = delete;
  PoseCsvWriter& operator=(const PoseCsvWriter&) = delete;

  // Creates the file and writes the header.
  bool Open(const std::string& path, std::string* error);
  void Write(const PoseRecord& pose);
  // Flushes and closes; false when any write failed.
  bool Close(std::string* error);

 private:
  std::string path_;
  FILE* file_ = nullptr;
};

// Compares the published poses with the truth rows and writes the summary
// lines of the comparison (rows matched, RMSE) to `summary`; when the truth
// plainly does not belong to the recording, also a "truth check:" line and
// a warning on standard error prefixed by `tool`.
TruthComparison ReportTruthComparison(const std::vector<PoseRecord>& poses,
                                      const std::vector<TruthRow>& truth, const char* tool,
                                      FILE* summary);

// Writes `calibration` as the text of an InertialTraceMetadata that holds it
// alone (for --metadata FILE.txtpb); false with "path: reason".
bool WriteCalibrationMetadata(const std::string& path,
                              const motion::common::ThreeAxisCalibrationData& calibration,
                              std::string* error);

}  // namespace keelmark_tools

#endif  // TOOLS_REPLAY_REPLAY_OUTPUTS_H_
