// Line plots rendered to PNG with gnuplot (pngcairo, or png without cairo).
#ifndef TOOLS_COMMON_PLOT_H_
#define TOOLS_COMMON_PLOT_H_

#include <string>
#include <vector>

namespace keelmark_tools {

struct PlotSeries {
  std::string title;
  std::vector<double> x;
  std::vector<double> y;
  // Dashed rather than solid.
  bool dashed = false;
  // Line colour as "#rrggbb"; empty takes the series' position.
  std::string color = {};
  double line_width = 1.5;
  // The line breaks where y jumps by more than this (0: never), for angles
  // that wrap around.
  double break_at_y_jump = 0.0;
};

// An x interval drawn as a grey band behind the lines.
struct PlotBand {
  double from = 0.0;
  double to = 0.0;
};

struct PlotRequest {
  std::string title;
  std::string x_label;
  std::string y_label;
  std::vector<PlotSeries> series;
  // Lines break where x jumps by more than this (0: never), so that a time
  // gap shows as one.
  double break_at_x_gap = 0.0;
  std::vector<PlotBand> bands;
  // Vertical lines at these x, with `marker_title` in the legend.
  std::vector<double> markers;
  std::string marker_title;
  std::string band_title;
  // With true, the y range leaves out the most extreme 0.1 % of the points
  // at either end, so that a lone spike does not flatten the rest (the
  // spike is cut at the edge).
  bool robust_y_range = false;
};

// Runs gnuplot on the data; false with a message when gnuplot is missing or
// fails. Without any finite point the image is an empty frame saying "no
// data". At most `max_points` points per series are drawn (evenly thinned).
bool RenderPlot(const PlotRequest& request, const std::string& png_path, std::string* error,
                size_t max_points = 20000);

// Several plots stacked in one image sharing the x axis; the first one's
// title heads the image.
bool RenderPlots(const std::vector<PlotRequest>& panels, const std::string& png_path,
                 std::string* error, size_t max_points = 20000);

}  // namespace keelmark_tools

#endif  // TOOLS_COMMON_PLOT_H_
