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
};

struct PlotRequest {
  std::string title;
  std::string x_label;
  std::string y_label;
  std::vector<PlotSeries> series;
  // Lines break where x jumps by more than this (0: never), so that a time
  // gap shows as one.
  double break_at_x_gap = 0.0;
};

// Runs gnuplot on the data; false with a message when gnuplot is missing or
// fails. Without any finite point the image is an empty frame saying "no
// data". At most `max_points` points per series are drawn (evenly thinned).
bool RenderPlot(const PlotRequest& request, const std::string& png_path, std::string* error,
                size_t max_points = 20000);

}  // namespace keelmark_tools

#endif  // TOOLS_COMMON_PLOT_H_
