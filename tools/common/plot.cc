/*
 * Builds one complete gnuplot script in memory, then pipes it to a gnuplot child process that
 * writes the PNG. RenderPlot wraps its request in a one-element list, so both entry points share
 * RenderPlots. That function writes the page setup, lets WritePanel append the data blocks and
 * plot command of each panel, and sends the text in one go. The data travels inside the script as
 * named blocks such as $d0_1 (panel 0, series 1), so no temporary data files are involved. Success
 * is judged by gnuplot's exit status.
 */
#include "tools/common/plot.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <vector>

namespace keelmark_tools {
namespace {

// A gnuplot single-quoted string: only the quote itself needs doubling.
std::string Quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    // Line breaks are dropped, since one inside a title would end the gnuplot command in the
    // middle of the string.
    if (c != '\n' && c != '\r') out += c;
  }
  return out + "'";
}

bool AnyPoint(const PlotRequest& request) {
  for (const PlotSeries& s : request.series) {
    for (size_t i = 0; i < s.x.size() && i < s.y.size(); ++i) {
      if (std::isfinite(s.x[i]) && std::isfinite(s.y[i])) return true;
    }
  }
  return false;
}

// The y values between the 0.1 and 99.9 percentiles, widened a little.
bool RobustRange(const PlotRequest& request, double* low, double* high) {
  std::vector<double> ys;
  for (const PlotSeries& s : request.series) {
    for (double y : s.y) {
      if (std::isfinite(y)) ys.push_back(y);
    }
  }
  // Below 1000 values the cut would be zero and trim nothing, so the caller stays with gnuplot's
  // autoscaling.
  if (ys.size() < 1000) return false;
  std::sort(ys.begin(), ys.end());
  // With 5000 values the cut is 5: the range runs from ys[5] to ys[4994], leaving out five values
  // at each end.
  const size_t cut = ys.size() / 1000;
  const double lo = ys[cut], hi = ys[ys.size() - 1 - cut];
  // The floor keeps the range from collapsing when the values are all equal: a constant 2 gives
  // 1.999 to 2.001, while 0 to 10 gives -0.8 to 10.8.
  const double margin = std::max(0.08 * (hi - lo), 1e-3);
  *low = lo - margin;
  *high = hi + margin;
  return true;
}

// The x extent of every finite point of all panels; false when there is none.
bool XExtent(const std::vector<PlotRequest>& panels, double* low, double* high) {
  *low = INFINITY;
  *high = -INFINITY;
  for (const PlotRequest& r : panels) {
    for (const PlotSeries& s : r.series) {
      for (size_t i = 0; i < s.x.size() && i < s.y.size(); ++i) {
        if (!std::isfinite(s.x[i]) || !std::isfinite(s.y[i])) continue;
        *low = std::min(*low, s.x[i]);
        *high = std::max(*high, s.x[i]);
      }
    }
  }
  // Without a finite point the limits are still inverted infinities, and with a single distinct x
  // they are equal; both fail this strict test, so no empty range is written.
  return *low < *high;
}

void WritePanel(const PlotRequest& request, size_t panel, size_t max_points,
                std::ostringstream& script) {
  script << "set title " << Quote(request.title) << "\n"
         << "set xlabel " << Quote(request.x_label) << "\n"
         << "set ylabel " << Quote(request.y_label) << "\n";
  // gnuplot settings persist between the panels of a multiplot, so the bands, markers and y range
  // of the previous panel are cleared here.
  script << "unset object\nunset arrow\nset autoscale y\n";
  for (const PlotBand& band : request.bands) {
    script << "set object rect from " << band.from << ", graph 0 to " << band.to
           << ", graph 1 behind fillcolor rgb '#e4e4e4' fillstyle solid noborder\n";
  }
  for (double x : request.markers) {
    script << "set arrow from " << x << ", graph 0 to " << x
           << ", graph 1 nohead lc rgb '#c03030' dt 2 lw 1\n";
  }
  double low = 0.0, high = 0.0;
  if (request.robust_y_range && RobustRange(request, &low, &high)) {
    script << "set yrange [" << low << ":" << high << "]\n";
  }
  for (size_t k = 0; k < request.series.size(); ++k) {
    const PlotSeries& s = request.series[k];
    script << "$d" << panel << "_" << k << " << EOD\n";
    const size_t n = s.x.size() == s.y.size() ? s.x.size() : 0;
    // Rounds up so the limit holds: 50000 points with a limit of 20000 give a step of 3 and 16667
    // points, where rounding down would give 25000. A limit of zero turns thinning off.
    const size_t step = n > max_points && max_points > 0 ? (n + max_points - 1) / max_points : 1;
    // Comparisons with NaN are false, so the first point written cannot trigger a break.
    double last_x = NAN, last_y = NAN;
    for (size_t i = 0; i < n; i += step) {
      // Skipped points leave last_x and last_y alone, so a gap is measured from the last point
      // actually written.
      if (!std::isfinite(s.x[i]) || !std::isfinite(s.y[i])) continue;
      if ((request.break_at_x_gap > 0.0 && s.x[i] - last_x > request.break_at_x_gap) ||
          (s.break_at_y_jump > 0.0 && std::fabs(s.y[i] - last_y) > s.break_at_y_jump)) {
        // A blank line in a data block makes gnuplot lift the pen and start a new stretch of line.
        script << '\n';
      }
      script << s.x[i] << ' ' << s.y[i] << '\n';
      last_x = s.x[i];
      last_y = s.y[i];
    }
    script << "EOD\n";
  }
  if (!AnyPoint(request)) {
    // An empty frame that says so, rather than no file at all.
    script << "set label 1 'no data' at graph 0.5, 0.5 center\n"
              "set xrange [0:1]\nset yrange [0:1]\nplot 2 notitle\nunset label 1\nset autoscale xfix\n";
    return;
  }
  script << "plot ";
  for (size_t k = 0; k < request.series.size(); ++k) {
    if (k > 0) script << ", ";
    const PlotSeries& s = request.series[k];
    script << "$d" << panel << "_" << k << " using 1:2 with lines lw " << s.line_width
           << (s.dashed ? " dt 2" : "") << " lc ";
    if (s.color.empty()) {
      // gnuplot numbers its line types from 1, hence the offset.
      script << k + 1;
    } else {
      script << "rgb " << Quote(s.color);
    }
    script << " title "
           << Quote(request.series[k].title);
  }
  // Legend entries for the bands and markers.
  if (!request.bands.empty() && !request.band_title.empty()) {
    // Plotting NaN draws nothing but still earns a legend entry, which objects and arrows do not
    // get by themselves.
    script << ", NaN with boxes fillcolor rgb '#e4e4e4' fillstyle solid title "
           << Quote(request.band_title);
  }
  if (!request.markers.empty() && !request.marker_title.empty()) {
    script << ", NaN with lines lc rgb '#c03030' dt 2 title " << Quote(request.marker_title);
  }
  script << "\n";
}

}  // namespace

bool RenderPlot(const PlotRequest& request, const std::string& png_path, std::string* error,
                size_t max_points) {
  return RenderPlots({request}, png_path, error, max_points);
}

bool RenderPlots(const std::vector<PlotRequest>& panels, const std::string& png_path,
                 std::string* error, size_t max_points) {
  // One panel gets 800 pixels; three stacked ones get 1350.
  const size_t height = panels.size() <= 1 ? 800 : 450 * panels.size();
  std::ostringstream script;
  // gnuplot picks the terminal itself when the script runs: strstrt returns 0 if the name is
  // absent from its list. With noenhanced, underscores and carets in titles stay literal.
  script << "if (strstrt(GPVAL_TERMINALS, 'pngcairo') > 0) {\n"
            "  set terminal pngcairo size 1400," << height << " font ',11' rounded\n"
            "} else {\n"
            "  set terminal png size 1400," << height << "\n"
            "}\n"
            "set termoption noenhanced\n"
         << "set output " << Quote(png_path) << "\n"
         << "set grid\nset key outside right top\nset autoscale xfix\n"
         // Equal margins, so that stacked plots share their x scale.
         << "set lmargin at screen 0.07\nset rmargin at screen 0.78\n";
  // The stream's default of six significant digits would print 12345.678 as 12345.7 and merge
  // neighbouring samples on a long time axis.
  script.precision(9);
  if (panels.size() > 1) {
    script << "set multiplot layout " << panels.size() << ",1\n";
    // Stacked plots share one time axis.
    double low = 0.0, high = 0.0;
    if (XExtent(panels, &low, &high)) script << "set xrange [" << low << ":" << high << "]\n";
  }
  for (size_t p = 0; p < panels.size(); ++p) WritePanel(panels[p], p, max_points, script);
  if (panels.size() > 1) script << "unset multiplot\n";
  // Closes the PNG. This has to follow unset multiplot, because gnuplot does not change its output
  // in multiplot mode.
  script << "set output\n";

  // gnuplot reads the script from standard input; its own messages go to
  // our standard error.
  // An early exit of gnuplot must not end this process with SIGPIPE.
  struct sigaction ignore = {}, previous = {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &previous);
  FILE* pipe = popen("gnuplot", "w");
  int status = -1;
  if (pipe != nullptr) {
    const std::string text = script.str();
    std::fwrite(text.data(), 1, text.size(), pipe);
    // pclose ends gnuplot's input and waits for it to exit, so the drawing is over before the
    // status is examined.
    status = pclose(pipe);
  }
  // Restored ahead of the returns below, so the caller's SIGPIPE handling comes back on failure
  // too.
  sigaction(SIGPIPE, &previous, nullptr);
  if (pipe == nullptr) {
    *error = "cannot start gnuplot";
    return false;
  }
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // popen runs the command through a shell, which starts even if gnuplot is absent and then
    // exits with 127. A null pipe therefore means something else went wrong.
    const bool missing = status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 127;
    *error = missing ? "gnuplot is not installed (Debian package gnuplot-nox)"
                     : "gnuplot failed to draw " + png_path;
    return false;
  }
  return true;
}

}  // namespace keelmark_tools
