/*
 * Renders plots to PNG files through gnuplot and checks them by their first eight bytes, the PNG
 * signature. One request object is reused in turn for a long sine series with a NaN in it, for a
 * series without points, and for a path in a folder that does not exist, which must fail with an
 * error text. Without gnuplot the test is skipped.
 */
#include "tools/common/plot.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>

#include "tests/tools/temp_dir.h"

namespace keelmark_tools {
namespace {

bool HaveGnuplot() { return std::system("command -v gnuplot >/dev/null 2>&1") == 0; }

std::string ReadHead(const std::string& path, size_t n) {
  std::ifstream in(path, std::ios::binary);
  std::string head(n, '\0');
  in.read(&head[0], static_cast<std::streamsize>(n));
  // Shrinks to the bytes really read, so a short or absent file compares unequal instead of being
  // padded with zeros.
  head.resize(static_cast<size_t>(in.gcount()));
  return head;
}

TEST(PlotTest, WritesPngImagesAndEmptyFramesForNoData) {
  if (!HaveGnuplot()) GTEST_SKIP() << "gnuplot is not installed";
  const keelmark_test::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string png_magic = "\x89PNG\r\n\x1a\n";

  PlotRequest request;
  request.title = "it's a test_title";  // a quote and an underscore survive
  request.x_label = "time (s)";
  request.y_label = "deg";
  PlotSeries wave{"sin", {}, {}};
  for (int i = 0; i < 50000; ++i) {
    wave.x.push_back(i * 1e-3);
    wave.y.push_back(std::sin(i * 1e-3));
  }
  wave.y[10] = NAN;  // skipped, not fatal
  request.series = {wave};
  std::string error;
  const std::string path = dir.File("wave.png");
  ASSERT_TRUE(RenderPlot(request, path, &error)) << error;
  EXPECT_EQ(ReadHead(path, 8), png_magic);

  request.series = {PlotSeries{"empty", {}, {}}};
  const std::string empty_path = dir.File("empty.png");
  ASSERT_TRUE(RenderPlot(request, empty_path, &error)) << error;
  EXPECT_EQ(ReadHead(empty_path, 8), png_magic);

  // gnuplot cannot write into a missing directory.
  EXPECT_FALSE(RenderPlot(request, dir.File("missing/x.png"), &error));
  EXPECT_NE(error.find("gnuplot failed"), std::string::npos) << error;
}

}  // namespace
}  // namespace keelmark_tools
