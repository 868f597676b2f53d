/*
 * Turns the poses of a replay, and the truth when there is one, into plot panels and renders them
 * to a PNG. PlotReplay first fixes a common time origin, then gathers rest bands and
 * re-initialisation markers, which its panel setup copies into each panel. Attitudes become roll,
 * pitch and yaw in degrees and go into a yaw panel and a tilt panel, the estimate before the
 * truth. With truth and comparison both given, an error panel is put on top.
 */
#include "tools/replay/replay_plot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "tools/common/plot.h"

namespace keelmark_tools {
namespace {

constexpr double kRadToDeg = 180.0 / M_PI;

// Roll about x, pitch about y, yaw about z (applied z-y-x), in degrees, of
// a body-to-world attitude.
Eigen::Vector3d EulerDegrees(const Eigen::Quaterniond& q) {
  const double w = q.w(), x = q.x(), y = q.y(), z = q.z();
  const double roll = std::atan2(2.0 * (w * x + y * z), 1.0 - 2.0 * (x * x + y * y));
  // Rounding can push the sine just past 1, where asin gives NaN: w = y = 0.7071068 yields about
  // 1.00000005. The clamp turns that into a pitch of 90 degrees.
  const double pitch = std::asin(std::clamp(2.0 * (w * y - z * x), -1.0, 1.0));
  const double yaw = std::atan2(2.0 * (w * z + x * y), 1.0 - 2.0 * (y * y + z * z));
  return Eigen::Vector3d(roll, pitch, yaw) * kRadToDeg;
}

std::string Rmse(double value) {
  char text[48];
  std::snprintf(text, sizeof(text), " (RMSE %.2f deg)", value);
  return text;
}

// The angle panels: yaw in one, roll and pitch in the other; estimates
// solid, truth dashed in the same colour.
void AddAngles(const std::string& label, const std::vector<double>& t,
               const std::vector<Eigen::Vector3d>& angles, bool dashed, PlotRequest* yaw,
               PlotRequest* tilt) {
  PlotSeries roll{"roll " + label, {}, {}}, pitch{"pitch " + label, {}, {}},
      heading{"yaw " + label, {}, {}};
  for (PlotSeries* s : {&roll, &pitch, &heading}) {
    s->x = t;
    s->dashed = dashed;
    // Yaw and roll wrap at 180 degrees: a step from 179 to -179 is a jump of 358 and must not be
    // drawn as a stroke across the panel.
    s->break_at_y_jump = 180.0;
  }
  for (const Eigen::Vector3d& a : angles) {
    roll.y.push_back(a.x());
    pitch.y.push_back(a.y());
    heading.y.push_back(a.z());
  }
  // The truth thin and dark over the estimate, so that differences show.
  roll.color = dashed ? "#202020" : "#9400d3";
  pitch.color = dashed ? "#606060" : "#009e73";
  heading.color = dashed ? "#202020" : "#0072b2";
  for (PlotSeries* s : {&roll, &pitch, &heading}) s->line_width = dashed ? 1.0 : 1.5;
  yaw->series.push_back(heading);
  tilt->series.push_back(roll);
  tilt->series.push_back(pitch);
}

}  // namespace

std::string TrialName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
  // For "data/trial7/sensors.log" the slashes are at 4 and 11, so the six characters from 5 on,
  // "trial7", are the name. "/sensors.log" has no folder name to take and ends up as "sensors".
  if (file == "sensors.log" && slash != std::string::npos && slash > 0) {
    const size_t before = path.find_last_of('/', slash - 1);
    return path.substr(before == std::string::npos ? 0 : before + 1,
                       slash - (before == std::string::npos ? 0 : before + 1));
  }
  const size_t dot = file.find_last_of('.');
  // Only the last extension goes, so "run.2.log" gives "run.2"; a leading dot does not count as
  // one.
  return dot == std::string::npos || dot == 0 ? file : file.substr(0, dot);
}

bool PlotReplay(const PlotInputs& in, const std::string& png_path, std::string* error) {
  const std::vector<PoseRecord>& poses = *in.poses;
  const bool with_truth = in.truth != nullptr && in.comparison != nullptr;
  int64_t t0 = poses.empty() ? 0 : poses.front().timestamp_ns;
  if (with_truth && !in.truth->empty()) t0 = std::min(t0, in.truth->front().timestamp_ns);
  // Without poses the minimum above was taken against 0, which would put a truth starting at
  // 1000000000 ns at 1 s instead of 0.
  if (poses.empty() && with_truth && !in.truth->empty()) t0 = in.truth->front().timestamp_ns;
  // Subtracts as integers before converting, so large timestamps lose no precision. The origin is
  // captured by value and must be final here.
  const auto seconds = [t0](int64_t t) { return static_cast<double>(t - t0) * 1e-9; };

  std::vector<PlotBand> rest;
  if (with_truth) {
    // Rows with moving = 0 are the rest phases, left out of the metrics.
    const std::vector<TruthRow>& truth = *in.truth;
    // Joins neighbouring rest rows into one band: for moving = 1,0,0,0,1 the band runs from row 1
    // to row 3, and the loop goes on at row 4.
    for (size_t i = 0; i < truth.size(); ++i) {
      if (truth[i].moving) continue;
      size_t j = i;
      while (j + 1 < truth.size() && !truth[j + 1].moving) ++j;
      rest.push_back({seconds(truth[i].timestamp_ns), seconds(truth[j].timestamp_ns)});
      i = j;
    }
  }
  std::vector<double> reinits;
  if (in.events != nullptr) {
    // The first initialisation is not a re-initialisation.
    for (size_t i = 1; i < in.events->reinit_ns.size(); ++i) {
      reinits.push_back(seconds(in.events->reinit_ns[i]));
    }
  }
  // Copies the bands and markers into the panel, so both lists must be complete before the first
  // call.
  const auto prepare = [&](PlotRequest* r, const std::string& title, const std::string& y) {
    r->title = title;
    r->x_label = "time (s)";
    r->y_label = y;
    r->break_at_x_gap = 0.5;
    r->bands = rest;
    r->band_title = "rest (not scored)";
    r->markers = reinits;
    r->marker_title = "re-initialisation";
    r->robust_y_range = true;
  };

  const std::string trial = TrialName(in.name);
  PlotRequest error_panel, yaw, tilt;
  prepare(&yaw, "heading (yaw about up)", "angle (deg)");
  prepare(&tilt, "tilt (roll about x, pitch about y)", "angle (deg)");
  yaw.robust_y_range = false;  // the full circle is the natural range
  tilt.robust_y_range = false;

  std::vector<double> t;
  std::vector<Eigen::Vector3d> angles;
  for (const PoseRecord& p : poses) {
    t.push_back(seconds(p.timestamp_ns));
    angles.push_back(EulerDegrees(p.attitude));
  }
  AddAngles("estimated", t, angles, false, &yaw, &tilt);

  std::vector<PlotRequest> panels;
  if (with_truth) {
    const TruthComparison& c = *in.comparison;
    // The title stays empty here because it needs the trial name and the total RMSE, added below.
    prepare(&error_panel, "", "error (deg)");
    PlotSeries heading{"heading" + Rmse(c.rmse_heading_deg), {}, {}};
    PlotSeries inclination{"inclination" + Rmse(c.rmse_inclination_deg), {}, {}};
    for (const ErrorPoint& p : c.series) {
      heading.x.push_back(seconds(p.timestamp_ns));
      heading.y.push_back(p.error.heading_rad * kRadToDeg);
      inclination.x.push_back(seconds(p.timestamp_ns));
      inclination.y.push_back(p.error.inclination_rad * kRadToDeg);
    }
    error_panel.series = {heading, inclination};
    char title[64];
    std::snprintf(title, sizeof(title), ": attitude error (total RMSE %.2f deg)", c.rmse_total_deg);
    error_panel.title = trial + title;
    panels.push_back(error_panel);

    std::vector<double> truth_t;
    std::vector<Eigen::Vector3d> truth_angles;
    for (const TruthRow& r : *in.truth) {
      // Rows without a valid attitude are dropped, not drawn as zeros.
      if (!r.valid) continue;
      truth_t.push_back(seconds(r.timestamp_ns));
      truth_angles.push_back(EulerDegrees(r.attitude));
    }
    AddAngles("true", truth_t, truth_angles, true, &yaw, &tilt);
  } else {
    // With no error panel the yaw panel is the top one, so it carries the trial name.
    yaw.title = trial + ": " + yaw.title;
  }
  // The panels are copied here, so every series must have been added by now.
  panels.push_back(yaw);
  panels.push_back(tilt);
  return RenderPlots(panels, png_path, error);
}

}  // namespace keelmark_tools
