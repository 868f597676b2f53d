/*
 * Runs a logger that turns named matrices into CSV rows, and compares the finished file byte for
 * byte with the expected text. It covers the storage order of the input, the shortened forms of
 * the covariance and the state, and the accepted and refused counts taken from the "_valid"
 * entries. A second test checks how failures to open and to write come back through Open() and
 * Close().
 */
#include "tools/common/debug_csv_logger.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tests/tools/temp_dir.h"

namespace keelmark_tools {
namespace {

// A file that cannot be opened yields an empty string, which then fails the comparison.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(DebugCsvLoggerTest, WritesEntriesColumnMajorAndCondensesStateAndCovariance) {
  const keelmark_test::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string path = dir.File("debug.csv");
  DebugCsvLogger logger;
  std::string error;
  ASSERT_TRUE(logger.Open(path, &error)) << error;

  const float innov[3] = {0.5f, -0.25f, 2.f};
  logger.LogFloatMatrix("accel_model_innov", 7, innov, 3, 1, true);
  // A 2x3 matrix handed over row-major comes out column-major.
  const double m[6] = {1, 2, 3, 4, 5, 6};
  // The last argument says whether the input is column-major. Here the rows are 1 2 3 and 4 5 6,
  // so the columns come out as 1,4,2,5,3,6.
  logger.LogDoubleMatrix("row_major", 8, m, 2, 3, false);
  logger.LogDoubleMatrix("col_major", 8, m, 2, 3, true);
  double covariance[16 * 16] = {};
  for (int i = 0; i < 16; ++i) covariance[i * 16 + i] = i + 1;
  covariance[1] = 99;  // off the diagonal, outside the attitude block: not written
  // The attitude block is rows and columns 6 to 8, with diagonal 7, 8, 9. Both mirrored elements
  // are set to keep the matrix symmetric.
  covariance[6 * 16 + 7] = covariance[7 * 16 + 6] = 0.5;  // within the attitude block
  logger.LogDoubleMatrix("covariance", 9, covariance, 16, 16, true);
  double state[17];
  // Elements 10 to 12 become 5, 5.5 and 6, which reappear in the extra gyro_bias row.
  for (int i = 0; i < 17; ++i) state[i] = 0.5 * i;
  logger.LogDoubleMatrix("state", 9, state, 17, 1, true);
  const int32_t valid = 1, invalid = 0;
  logger.LogIntMatrix("accel_model_valid", 10, &valid, 1, 1, false);
  logger.LogIntMatrix("accel_model_valid", 11, &invalid, 1, 1, false);
  logger.LogIntMatrix("mag_model_valid", 11, &invalid, 1, 1, false);
  logger.LogIntMatrix("accel_model_valid", 12, &valid, 1, 1, false);
  logger.LogFloatMatrix(nullptr, 13, innov, 3, 1, true);  // ignored
  // Closing comes before reading, so that buffered rows are in the file.
  ASSERT_TRUE(logger.Close(&error)) << error;

  EXPECT_EQ(ReadFile(path),
            "timestamp_ns,name,values\n"
            "7,accel_model_innov,0.5,-0.25,2\n"
            "8,row_major,1,4,2,5,3,6\n"
            "8,col_major,1,2,3,4,5,6\n"
            "9,covariance_diag,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16\n"
            "9,attitude_covariance,7,0.5,0,0.5,8,0,0,0,9\n"
            "9,state,0,0.5,1,1.5,2,2.5,3,3.5,4,4.5,5,5.5,6,6.5,7,7.5,8\n"
            "9,gyro_bias,5,5.5,6\n"
            "10,accel_model_valid,1\n"
            "11,accel_model_valid,0\n"
            "11,mag_model_valid,0\n"
            "12,accel_model_valid,1\n");
  // Rows are counted, not calls: nine named calls give 11, as the covariance and the state write
  // two rows each.
  EXPECT_EQ(logger.entries(), 11u);
  ASSERT_EQ(logger.update_counts().size(), 2u);
  EXPECT_EQ(logger.update_counts().at("accel_model").accepted, 2u);
  EXPECT_EQ(logger.update_counts().at("accel_model").refused, 1u);
  EXPECT_EQ(logger.update_counts().at("mag_model").accepted, 0u);
  EXPECT_EQ(logger.update_counts().at("mag_model").refused, 1u);
}

TEST(DebugCsvLoggerTest, ReportsFilesThatCannotBeWritten) {
  DebugCsvLogger logger;
  std::string error;
  EXPECT_FALSE(logger.Open("/nonexistent-dir/debug.csv", &error));
  EXPECT_NE(error.find("/nonexistent-dir/debug.csv: cannot create"), std::string::npos) << error;
  // Unopened: entries are dropped, closing succeeds.
  const float v = 1.f;
  logger.LogFloatMatrix("x", 1, &v, 1, 1, false);
  EXPECT_TRUE(logger.Close(&error));

  // On Linux this device opens normally but fails every write for lack of space.
  std::ifstream full("/dev/full");
  if (!full.good()) GTEST_SKIP() << "no /dev/full";
  ASSERT_TRUE(logger.Open("/dev/full", &error)) << error;
  double big[16 * 16] = {};
  // The 4000 rows come to well over 100 kB, so writes can fail long before Close(), which must
  // still report it.
  for (int i = 0; i < 2000; ++i) logger.LogDoubleMatrix("covariance", i, big, 16, 16, true);
  EXPECT_FALSE(logger.Close(&error));
  EXPECT_NE(error.find("/dev/full: write failed"), std::string::npos) << error;
}

}  // namespace
}  // namespace keelmark_tools
