// The picture of a replay: attitude error against the truth, and the
// estimated against the true angles, with rest phases and
// re-initialisations marked.
#ifndef TOOLS_REPLAY_REPLAY_PLOT_H_
#define TOOLS_REPLAY_REPLAY_PLOT_H_

#include <cstdint>
#include <string>
#include <vector>

#include "tools/common/replay_session.h"
#include "tools/common/truth_metrics.h"

namespace keelmark_tools {

struct ReplayEvents {
  // Times of the filter (re-)initialisations, the first one included.
  std::vector<int64_t> reinit_ns;
};

struct PlotInputs {
  std::string name;  // the recording; its trial name heads the plot
  const std::vector<PoseRecord>* poses = nullptr;
  const std::vector<TruthRow>* truth = nullptr;         // may be null
  const TruthComparison* comparison = nullptr;          // with `truth`
  const ReplayEvents* events = nullptr;                 // may be null
};

// The short name of a recording: its folder for ".../trial/sensors.log",
// otherwise the file name without its extension.
std::string TrialName(const std::string& path);

bool PlotReplay(const PlotInputs& inputs, const std::string& png_path, std::string* error);

}  // namespace keelmark_tools

#endif  // TOOLS_REPLAY_REPLAY_PLOT_H_
