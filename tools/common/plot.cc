#include "tools/common/plot.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace keelmark_tools {
namespace {

// A gnuplot single-quoted string: only the quote itself needs doubling.
std::string Quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    if (c != '\n' && c != '\r') out += c;
  }
  return out + "'";
}

}  // namespace

bool RenderPlot(const PlotRequest& request, const std::string& png_path, std::string* error,
                size_t max_points) {
  bool any_point = false;
  for (const PlotSeries& s : request.series) {
    for (size_t i = 0; i < s.x.size() && i < s.y.size() && !any_point; ++i) {
      any_point = std::isfinite(s.x[i]) && std::isfinite(s.y[i]);
    }
  }

  std::ostringstream script;
  script << "if (strstrt(GPVAL_TERMINALS, 'pngcairo') > 0) {\n"
            "  set terminal pngcairo size 1400,800 font ',11' rounded\n"
            "} else {\n"
            "  set terminal png size 1400,800\n"
            "}\n"
            "set termoption noenhanced\n"
         << "set output " << Quote(png_path) << "\n"
         << "set title " << Quote(request.title) << "\n"
         << "set xlabel " << Quote(request.x_label) << "\n"
         << "set ylabel " << Quote(request.y_label) << "\n"
         << "set grid\nset key outside right top\n";
  script.precision(9);
  for (size_t k = 0; k < request.series.size(); ++k) {
    const PlotSeries& s = request.series[k];
    script << "$d" << k << " << EOD\n";
    const size_t n = s.x.size() == s.y.size() ? s.x.size() : 0;
    const size_t step = n > max_points && max_points > 0 ? (n + max_points - 1) / max_points : 1;
    double last_x = NAN;
    for (size_t i = 0; i < n; i += step) {
      if (!std::isfinite(s.x[i]) || !std::isfinite(s.y[i])) continue;
      if (request.break_at_x_gap > 0.0 && s.x[i] - last_x > request.break_at_x_gap) script << '\n';
      script << s.x[i] << ' ' << s.y[i] << '\n';
      last_x = s.x[i];
    }
    script << "EOD\n";
  }
  if (any_point) {
    script << "plot ";
    for (size_t k = 0; k < request.series.size(); ++k) {
      if (k > 0) script << ", ";
      script << "$d" << k << " using 1:2 with lines lw 1.5 title " << Quote(request.series[k].title);
    }
  } else {
    // An empty frame that says so, rather than no file at all.
    script << "set label 'no data' at graph 0.5, 0.5 center\n"
              "set xrange [0:1]\nset yrange [0:1]\nplot 2 notitle";
  }
  script << "\nset output\n";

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
    status = pclose(pipe);
  }
  sigaction(SIGPIPE, &previous, nullptr);
  if (pipe == nullptr) {
    *error = "cannot start gnuplot";
    return false;
  }
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    const bool missing = status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 127;
    *error = missing ? "gnuplot is not installed (Debian package gnuplot-nox)"
                     : "gnuplot failed to draw " + png_path;
    return false;
  }
  return true;
}

}  // namespace keelmark_tools
