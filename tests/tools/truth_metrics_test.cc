/*
 * Checks how estimated attitudes are scored against true ones. ComputeAttitudeError splits a
 * single error into total, heading and inclination angles; CompareWithTruth pairs truth rows with
 * poses by time and condenses the errors into RMS values in degrees plus a series. The CSV tests
 * cover reading and writing the truth rows that such a comparison takes as input. Expected angles
 * are built from known rotations, so they can be worked out by hand.
 */
#include "tools/common/truth_metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "tests/tools/temp_dir.h"

namespace keelmark_tools {
namespace {

using Eigen::AngleAxisd;
using Eigen::Quaterniond;
using Eigen::Vector3d;

constexpr double kDeg = M_PI / 180.0;

// An angle-axis rotation needs a unit axis, so callers may pass any nonzero vector, such as (1, 2,
// 3). In a product of two results the right-hand rotation acts first.
Quaterniond Rot(double degrees, const Vector3d& axis) {
  return Quaterniond(AngleAxisd(degrees * kDeg, axis.normalized()));
}

TEST(AttitudeErrorTest, SplitsTheWorldFrameErrorIntoHeadingAndInclination) {
  // A tilted true attitude: the error must be taken in the world frame, so a
  // world yaw offset stays pure heading however the body is tilted.
  const Quaterniond tilted = Rot(40, Vector3d::UnitX()) * Rot(-25, Vector3d::UnitY());
  // Multiplying the offset on the left of the truth applies it in the world frame. Errors are
  // magnitudes, so a pitch of -7 counts as 7, and a negated quaternion is the same rotation with
  // no error. The unnormalised case has w = 2 cos 15, about 1.93, which is outside the domain of
  // acos unless the input is normalised first.
  const struct {
    const char* name;
    Quaterniond estimate;
    Quaterniond truth;
    double total, heading, inclination;  // degrees
  } cases[] = {
      {"equal", tilted, tilted, 0, 0, 0},
      {"world yaw", Rot(20, Vector3d::UnitZ()) * tilted, tilted, 20, 20, 0},
      {"world roll", Rot(10, Vector3d::UnitX()) * tilted, tilted, 10, 0, 10},
      {"world pitch", Rot(-7, Vector3d::UnitY()) * tilted, tilted, 7, 0, 7},
      {"opposite sign", Quaterniond(-tilted.coeffs()), tilted, 0, 0, 0},
      {"half turn about up", Rot(180, Vector3d::UnitZ()), Quaterniond::Identity(), 180, 180, 0},
      {"unnormalised input", Quaterniond(2.0 * Rot(30, Vector3d::UnitZ()).coeffs()),
       Quaterniond::Identity(), 30, 30, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const AttitudeError e = ComputeAttitudeError(c.estimate, c.truth);
    // acos near 1 resolves about 1e-6 degrees in double precision.
    EXPECT_NEAR(e.total_rad / kDeg, c.total, 1e-5);
    // In the half-turn case w is practically 0, so the ratio z / w is huge or infinite and the
    // arctangent has to carry it to 180 degrees.
    EXPECT_NEAR(e.heading_rad / kDeg, c.heading, 1e-5);
    EXPECT_NEAR(e.inclination_rad / kDeg, c.inclination, 1e-5);
  }
}

TEST(AttitudeErrorTest, CombinedErrorFollowsTheDefinitions) {
  // q_err = Rz(30) * Rx(40): w and z give heading and inclination directly.
  const Quaterniond truth = Rot(15, Vector3d(1, 2, 3));
  // The product has w = cos 15 cos 20 and z = sin 15 cos 20. Their ratio is tan 15, giving a
  // heading of 30, and sqrt(w^2 + z^2) = cos 20 gives an inclination of 40. The total is about
  // 49.6 degrees, not the sum of 70.
  const Quaterniond err = Rot(30, Vector3d::UnitZ()) * Rot(40, Vector3d::UnitX());
  // The truth cancels out of the error, so an arbitrary tilted one must not change the result.
  const AttitudeError e = ComputeAttitudeError(err * truth, truth);
  EXPECT_NEAR(e.total_rad, 2 * std::acos(std::abs(err.w())), 1e-9);
  EXPECT_NEAR(e.heading_rad, 2 * std::atan(std::abs(err.z() / err.w())), 1e-9);
  EXPECT_NEAR(e.heading_rad, 30 * kDeg, 1e-9);
  EXPECT_NEAR(e.inclination_rad, 40 * kDeg, 1e-9);
}

// An invalid row keeps the attitude it is given, so the valid flag alone has to make the
// comparison skip it.
TruthRow Row(int64_t t, const Quaterniond& q, bool moving, bool valid = true) {
  TruthRow row;
  row.timestamp_ns = t;
  row.attitude = q;
  row.moving = moving;
  row.valid = valid;
  return row;
}

TEST(CompareWithTruthTest, MatchesTheLatestPoseAtOrBeforeEachMovingRow) {
  const Quaterniond truth = Rot(60, Vector3d::UnitZ()) * Rot(10, Vector3d::UnitY());
  const auto off = [&truth](double yaw_deg) { return Rot(yaw_deg, Vector3d::UnitZ()) * truth; };
  // Two poses share t = 30: the later one in the list counts.
  const std::vector<PoseSample> poses = {
      {30, off(100)}, {10, off(3)}, {20, off(50)}, {30, off(6)}};
  // The poses above are deliberately out of order, so matching has to sort them by time while
  // keeping the list order of the two at t = 30. The 100 degree pose is then superseded, and the
  // 50 degree pose at t = 20 would serve only the invalid row at 25.
  const std::vector<TruthRow> rows = {
      Row(5, truth, true),               // before the first pose: missing
      Row(10, truth, true),              // pose at 10: 3 deg
      Row(15, truth, true),              // pose at 10: 3 deg
      Row(25, truth, true, false),       // NaN: skipped
      Row(30, truth, false),             // not moving: only in the series
      Row(35, truth, true),              // pose at 30 (the second): 6 deg
  };
  const TruthComparison c = CompareWithTruth(poses, rows);
  EXPECT_EQ(c.rows, 6u);
  // The five moving rows split into 1 missing, 1 NaN and 3 matched.
  EXPECT_EQ(c.moving_rows, 5u);
  EXPECT_EQ(c.missing_rows, 1u);
  EXPECT_EQ(c.nan_rows, 1u);
  EXPECT_EQ(c.matched_rows, 3u);
  // Pure yaw offsets make total and heading agree: 54 / 3 = 18, whose root is about 4.24 degrees.
  EXPECT_NEAR(c.rmse_total_deg, std::sqrt((9.0 + 9.0 + 36.0) / 3.0), 1e-6);
  EXPECT_NEAR(c.rmse_heading_deg, std::sqrt(18.0), 1e-6);
  EXPECT_NEAR(c.rmse_inclination_deg, 0.0, 1e-6);
  // The series holds the rows at 10, 15, 30 and 35. Rows without a pose or without a valid truth
  // are left out, while the resting row at 30 is included although it does not enter the RMS.
  ASSERT_EQ(c.series.size(), 4u);
  EXPECT_EQ(c.series[2].timestamp_ns, 30);
  EXPECT_NEAR(c.series[2].error.heading_rad / kDeg, 6.0, 1e-6);
}

TEST(CompareWithTruthTest, NothingMatchedGivesNaN) {
  const std::vector<TruthRow> rows = {Row(1, Quaterniond::Identity(), true)};
  // The second list has a pose at t = 2, after the row at t = 1; a later pose must not be used for
  // an earlier row. NaN keeps an empty comparison from passing for a perfect score of 0.
  for (const auto& poses : {std::vector<PoseSample>{}, std::vector<PoseSample>{{2, Quaterniond::Identity()}}}) {
    const TruthComparison c = CompareWithTruth(poses, rows);
    EXPECT_EQ(c.missing_rows, 1u);
    EXPECT_EQ(c.matched_rows, 0u);
    EXPECT_TRUE(std::isnan(c.rmse_total_deg));
    EXPECT_TRUE(std::isnan(c.rmse_heading_deg));
    EXPECT_TRUE(std::isnan(c.rmse_inclination_deg));
  }
}

TEST(TruthCsvTest, ReadsRowsWithNaNAndNormalises) {
  std::istringstream in(
      "timestamp_ns,qw,qx,qy,qz,moving\r\n"
      "1000,nan,nan,nan,nan,0\r\n"
      "1000,2,0,0,0,1\n"
      "\n"
      "2000,0.7071068,0,0,0.7071068,1\n");
  std::vector<TruthRow> rows;
  std::string error;
  ASSERT_TRUE(ParseTruthCsv(in, "t.csv", &rows, &error)) << error;
  // The blank line is skipped, and the repeated timestamp 1000 is accepted because time only must
  // not go backwards.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_FALSE(rows[0].valid);
  EXPECT_FALSE(rows[0].moving);
  EXPECT_TRUE(rows[1].valid);
  EXPECT_TRUE(rows[1].moving);
  EXPECT_DOUBLE_EQ(rows[1].attitude.w(), 1.0);
  EXPECT_EQ(rows[2].timestamp_ns, 2000);
  // The text 0.7071068 is off by about 2e-8, so this tolerance is met only because the quaternion
  // is normalised after reading.
  EXPECT_NEAR(rows[2].attitude.z(), std::sqrt(0.5), 1e-9);
}

TEST(TruthCsvTest, RejectsMalformedFilesNamingTheLine) {
  const std::string header = "timestamp_ns,qw,qx,qy,qz,moving\n";
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "t.csv: empty file"},
      {"timestamp_ns,w,x,y,z,moving\n", "t.csv:1: expected the header"},
      {header + "1,1,0,0\n", "t.csv:2: expected 6 comma-separated items, found 4"},
      {header + "1,1,0,0,0,1,7\n", "t.csv:2: expected 6"},
      {header + "x,1,0,0,0,1\n", "t.csv:2: timestamp_ns is not an integer"},
      {header + "1,1,0,0,0,1\n1,1,abc,0,0,1\n", "t.csv:3: qx is neither"},
      {header + "1,1,0,0,inf,1\n", "t.csv:2: qz is neither"},
      {header + "1,1,0,0,0,2\n", "t.csv:2: moving is neither 0 nor 1"},
      {header + "1,0,0,0,0,1\n", "t.csv:2: quaternion has zero norm"},
      {header + "5,1,0,0,0,1\n4,1,0,0,0,1\n", "t.csv:3: timestamp_ns goes backwards"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::istringstream in(c.text);
    std::vector<TruthRow> rows;
    std::string error;
    EXPECT_FALSE(ParseTruthCsv(in, "t.csv", &rows, &error));
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
  }
}

// The pose CSV's quaternion order is accepted too, by its header.
TEST(TruthCsvTest, EitherQuaternionOrderByTheHeader) {
  const double h = std::sqrt(0.5);
  std::istringstream scalar_first("timestamp_ns,qw,qx,qy,qz,moving\n1," + std::to_string(h) +
                                  ",0,0," + std::to_string(h) + ",1\n");
  std::istringstream scalar_last("timestamp_ns,qx,qy,qz,qw,moving\n1,0,0," + std::to_string(h) +
                                 "," + std::to_string(h) + ",1\n");
  std::vector<TruthRow> a, b;
  std::string error;
  ASSERT_TRUE(ParseTruthCsv(scalar_first, "a.csv", &a, &error)) << error;
  ASSERT_TRUE(ParseTruthCsv(scalar_last, "b.csv", &b, &error)) << error;
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_TRUE(a[0].attitude.isApprox(b[0].attitude, 1e-6));
  EXPECT_NEAR(b[0].attitude.z(), h, 1e-6);
  std::istringstream unit_x("timestamp_ns,qx,qy,qz,qw,moving\n1,1,0,0,0,1\n");
  // The row 1,0,0,0 is a half turn about x when the scalar comes last but the identity when it
  // comes first, so it shows which order was used. The vector already holds a row from the first
  // file, so the parser must replace old contents rather than append.
  ASSERT_TRUE(ParseTruthCsv(unit_x, "c.csv", &a, &error)) << error;
  EXPECT_DOUBLE_EQ(a[0].attitude.x(), 1.0);
}

TEST(TruthCsvTest, WrittenFilesReadBack) {
  const keelmark_test::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string path = dir.File("truth.csv");
  // The file has no column for validity, so the invalid row can read back as invalid only if the
  // writer stores NaN in place of its identity attitude.
  const std::vector<TruthRow> rows = {Row(-3, Rot(33, Vector3d(1, -2, 0.5)), true),
                                      Row(7, Quaterniond::Identity(), false, false)};
  std::string error;
  ASSERT_TRUE(WriteTruthCsv(path, rows, &error)) << error;
  std::vector<TruthRow> read;
  ASSERT_TRUE(ReadTruthCsv(path, &read, &error)) << error;
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].timestamp_ns, -3);
  // This compares coefficients to 1e-8, so the writer needs more than six digits and must keep the
  // quaternion's sign.
  EXPECT_TRUE(read[0].attitude.isApprox(rows[0].attitude, 1e-8));
  EXPECT_TRUE(read[0].moving);
  EXPECT_FALSE(read[1].valid);
}

}  // namespace
}  // namespace keelmark_tools
