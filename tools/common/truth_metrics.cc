/*
 * Reads and writes ground-truth attitude files and measures estimated poses against them.
 * CompareWithTruth pairs each valid truth row with the latest pose at or before it, turns the pair
 * into angles with ComputeAttitudeError, and sums squares over the moving rows for the RMSE
 * figures. It also keeps the errors of rows at rest, in a series that TruthMismatch then searches
 * for signs that the two inputs do not belong together. Angles stay in radians until a figure is
 * reported in degrees.
 */
#include "tools/common/truth_metrics.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>

#include "tools/common/flags.h"
#include "tools/common/sensor_log_io.h"

namespace keelmark_tools {
namespace {

constexpr double kRadToDeg = 180.0 / M_PI;

// Splits `text` at commas into exactly `n` items.
bool SplitExactly(const std::string& text, size_t n, std::vector<std::string>* items) {
  items->clear();
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    // Empty items are kept, so "a,,b" gives three items and a trailing comma adds an empty last
    // one; the count in the error message includes them.
    items->push_back(text.substr(start, comma == std::string::npos ? comma : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return items->size() == n;
}

// `scalar_last`: the columns are qx,qy,qz,qw rather than qw,qx,qy,qz.
bool ParseRow(const std::string& text, bool scalar_last, TruthRow* row, std::string* reason) {
  std::vector<std::string> items;
  if (!SplitExactly(text, 6, &items)) {
    *reason = "expected 6 comma-separated items, found " + std::to_string(items.size());
    return false;
  }
  if (!ParseInt64(items[0], &row->timestamp_ns)) {
    *reason = "timestamp_ns is not an integer";
    return false;
  }
  double q[4];  // w, x, y, z
  bool any_nan = false;
  for (int i = 0; i < 4; ++i) {
    // q is filled as w, x, y, z in either layout. With the scalar last, i = 0 (w) reads (0 + 3) %
    // 4 = 3, so items[4], and i = 1 (x) reads items[1].
    const std::string& item = items[1 + (scalar_last ? (i + 3) % 4 : i)];
    if (item == "nan" || item == "NaN" || item == "NAN" || item == "-nan") {
      // One NaN makes the whole row invalid, but the loop goes on, so a malformed component beside
      // it still fails the row.
      any_nan = true;
      q[i] = 0.0;
    } else if (!ParseDouble(item, &q[i])) {
      *reason = std::string("q") + "wxyz"[i] + " is neither a finite number nor nan";
      return false;
    }
  }
  if (items[5] != "0" && items[5] != "1") {
    *reason = "moving is neither 0 nor 1";
    return false;
  }
  row->moving = items[5] == "1";
  row->valid = !any_nan;
  row->attitude = Eigen::Quaterniond::Identity();
  if (row->valid) {
    const Eigen::Quaterniond attitude(q[0], q[1], q[2], q[3]);
    // Checked before normalising, which would otherwise divide by a norm at or near zero.
    if (!(attitude.norm() > 1e-6)) {
      *reason = "quaternion has zero norm";
      return false;
    }
    row->attitude = attitude.normalized();
  }
  return true;
}

// The median of `values` (reordered); NaN when empty.
double Median(std::vector<double>* values) {
  if (values->empty()) return std::numeric_limits<double>::quiet_NaN();
  // With an even count this is the upper of the two middle values: for 4 values it is index 2, the
  // third smallest. nth_element puts just that one in place, without a full sort.
  const auto middle = values->begin() + static_cast<std::ptrdiff_t>(values->size() / 2);
  std::nth_element(values->begin(), middle, values->end());
  return *middle;
}

// One decimal place; TruthMismatch uses it for a percentage as well as for angles.
std::string Degrees(double value) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.1f", value);
  return text;
}

// Takes a sum of squared radians and gives degrees. NaN for a count of 0 keeps "nothing matched"
// apart from a perfect score of 0.
double Rmse(double sum_of_squares, size_t count) {
  if (count == 0) return std::numeric_limits<double>::quiet_NaN();
  return std::sqrt(sum_of_squares / static_cast<double>(count)) * kRadToDeg;
}

}  // namespace

bool ParseTruthCsv(std::istream& in, const std::string& name, std::vector<TruthRow>* rows,
                   std::string* error) {
  rows->clear();
  std::string text;
  size_t line = 0;
  bool header_seen = false;
  bool scalar_last = false;
  std::string reason;
  LineStatus status;
  while ((status = ReadLine(in, &text)) != LineStatus::kEnd) {
    // Blank lines are counted as well, so the number in an error message is the line's place in
    // the file.
    ++line;
    if (status == LineStatus::kTooLong) {
      *error = LineTooLongError(name, line);
      return false;
    }
    // Files with CRLF line ends would otherwise fail the header comparison, and the moving column
    // would read "1\r".
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (text.empty()) continue;
    if (!header_seen) {
      if (text != kTruthHeader && text != kTruthHeaderScalarLast) {
        *error = name + ":" + std::to_string(line) + ": expected the header " + kTruthHeader +
                 " or " + kTruthHeaderScalarLast;
        return false;
      }
      scalar_last = text == kTruthHeaderScalarLast;
      header_seen = true;
      continue;
    }
    TruthRow row;
    if (!ParseRow(text, scalar_last, &row, &reason)) {
      *error = name + ":" + std::to_string(line) + ": " + reason;
      return false;
    }
    // Equal timestamps pass; only a step back is refused. The pairing of rows in TruthMismatch
    // relies on this order.
    if (!rows->empty() && row.timestamp_ns < rows->back().timestamp_ns) {
      *error = name + ":" + std::to_string(line) + ": timestamp_ns goes backwards";
      return false;
    }
    rows->push_back(row);
  }
  // Without this check, the rows read before a failure could pass for the whole file.
  if (in.bad()) {
    *error = name + ": read error";
    return false;
  }
  if (!header_seen) {
    *error = name + ": empty file, expected the header " + kTruthHeader;
    return false;
  }
  return true;
}

bool ReadTruthCsv(const std::string& path, std::vector<TruthRow>* rows, std::string* error) {
  std::ifstream in;
  if (!OpenInputFile(path, &in, error)) return false;
  return ParseTruthCsv(in, path, rows, error);
}

bool WriteTruthCsv(const std::string& path, const std::vector<TruthRow>& rows,
                   std::string* error) {
  TruthCsvWriter writer;
  if (!writer.Open(path, error)) return false;
  for (const TruthRow& row : rows) writer.Write(row);
  return writer.Close(error);
}

// Closes a file that was opened but not passed to Close(), with no report of write errors. Close()
// clears file_, so the file is not closed twice.
TruthCsvWriter::~TruthCsvWriter() {
  if (file_ != nullptr) std::fclose(file_);
}

bool TruthCsvWriter::Open(const std::string& path, std::string* error) {
  path_ = path;
  file_ = std::fopen(path.c_str(), "w");
  if (file_ == nullptr) {
    *error = FileError(path, "cannot create");
    return false;
  }
  std::fprintf(file_, "%s\n", kTruthHeader);
  return true;
}

// Needs a successful Open() before it. Write errors are not looked at here; the stream remembers
// them until Close().
void TruthCsvWriter::Write(const TruthRow& row) {
  const Eigen::Quaterniond& q = row.attitude;
  if (row.valid) {
    std::fprintf(file_, "%lld,%.9g,%.9g,%.9g,%.9g,%d\n", static_cast<long long>(row.timestamp_ns),
                 q.w(), q.x(), q.y(), q.z(), row.moving ? 1 : 0);
  } else {
    // The moving flag is kept for an invalid row, and ParseRow reads the four nan items back as
    // valid = false.
    std::fprintf(file_, "%lld,nan,nan,nan,nan,%d\n", static_cast<long long>(row.timestamp_ns),
                 row.moving ? 1 : 0);
  }
}

bool TruthCsvWriter::Close(std::string* error) {
  // The error flag has to be read before fclose, after which the stream may not be used. fclose
  // writes out what is still buffered, so its own result counts too.
  const bool ok = std::ferror(file_) == 0;
  const bool closed = std::fclose(file_) == 0;
  file_ = nullptr;
  if (!closed || !ok) {
    *error = FileError(path_, "write failed");
    return false;
  }
  return true;
}

AttitudeError ComputeAttitudeError(const Eigen::Quaterniond& estimate,
                                   const Eigen::Quaterniond& truth) {
  const Eigen::Quaterniond q = estimate.normalized() * truth.normalized().inverse();
  // q and -q are the same rotation; the absolute value picks the shorter way round, which keeps
  // the total within 0 to 180 degrees. For an estimate turned 10 degrees about the world's z axis,
  // w = cos 5° and z = sin 5°, so total and heading are both 10 degrees and inclination is 0.
  const double w = std::abs(q.w());
  const double z = std::abs(q.z());
  AttitudeError e;
  // Rounding can leave w a hair above 1, where acos would give NaN.
  e.total_rad = 2.0 * std::acos(std::clamp(w, 0.0, 1.0));
  e.heading_rad = 2.0 * std::atan2(z, w);  // 2 atan(|z / w|), also where w = 0
  e.inclination_rad = 2.0 * std::acos(std::clamp(std::sqrt(w * w + z * z), 0.0, 1.0));
  return e;
}

TruthComparison CompareWithTruth(const std::vector<PoseSample>& poses,
                                 const std::vector<TruthRow>& truth) {
  const auto earlier = [](const PoseSample& a, const PoseSample& b) {
    return a.timestamp_ns < b.timestamp_ns;
  };
  std::vector<PoseSample> sorted;
  const std::vector<PoseSample>* ordered = &poses;
  // The poses are copied only when they are out of order. The sort is stable, so among equal
  // timestamps the pose that came last in the input stays last and is the one matched below.
  if (!std::is_sorted(poses.begin(), poses.end(), earlier)) {
    sorted = poses;
    std::stable_sort(sorted.begin(), sorted.end(), earlier);
    ordered = &sorted;
  }

  TruthComparison result;
  result.rows = truth.size();
  double sum_total = 0.0, sum_heading = 0.0, sum_inclination = 0.0;
  double settled_total = 0.0, settled_heading = 0.0, settled_inclination = 0.0;
  int64_t motion_ns = 0;
  const TruthRow* previous = nullptr;
  for (const TruthRow& row : truth) {
    // Only the gap between two neighbouring moving rows counts as motion. Rows at 0, 1, 2, 3 and 4
    // s with just the one at 2 s at rest add up to 2 s, not 4. This runs before the validity
    // check, so moving rows with NaN truth add their time too.
    if (row.moving && previous != nullptr && previous->moving) {
      motion_ns += row.timestamp_ns - previous->timestamp_ns;
    }
    previous = &row;
    if (row.moving) ++result.moving_rows;
    if (!row.valid) {
      if (row.moving) ++result.nan_rows;
      continue;
    }
    // Latest pose at or before the row: the last of equal timestamps.
    const auto after = std::upper_bound(
        ordered->begin(), ordered->end(), row.timestamp_ns,
        [](int64_t t, const PoseSample& pose) { return t < pose.timestamp_ns; });
    // No pose is at or before this row, so std::prev(after) below would step in front of the first
    // element.
    if (after == ordered->begin()) {
      if (row.moving) ++result.missing_rows;
      continue;
    }
    const AttitudeError e = ComputeAttitudeError(std::prev(after)->attitude, row.attitude);
    // Rows at rest enter the series as well, since TruthMismatch compares rest with motion; the
    // sums below take moving rows only.
    result.series.push_back({row.timestamp_ns, e, row.moving, std::prev(after)->attitude,
                             row.attitude});
    if (!row.moving) continue;
    ++result.matched_rows;
    sum_total += e.total_rad * e.total_rad;
    sum_heading += e.heading_rad * e.heading_rad;
    sum_inclination += e.inclination_rad * e.inclination_rad;
    // Tested after the plain sums, so the settled rows are a subset of the matched ones.
    if (motion_ns < kSettleMotionNs) continue;
    ++result.settled_rows;
    settled_total += e.total_rad * e.total_rad;
    settled_heading += e.heading_rad * e.heading_rad;
    settled_inclination += e.inclination_rad * e.inclination_rad;
  }
  result.settled_total_deg = Rmse(settled_total, result.settled_rows);
  result.settled_heading_deg = Rmse(settled_heading, result.settled_rows);
  result.settled_inclination_deg = Rmse(settled_inclination, result.settled_rows);
  result.rmse_total_deg = Rmse(sum_total, result.matched_rows);
  result.rmse_heading_deg = Rmse(sum_heading, result.matched_rows);
  result.rmse_inclination_deg = Rmse(sum_inclination, result.matched_rows);
  return result;
}

std::string TruthMismatch(const TruthComparison& comparison) {
  // Turns of the truth and of the poses over this time, in the body frame.
  constexpr int64_t kTurnWindowNs = 250000000;
  constexpr double kMinTurnRad = 0.2;
  // Relative difference of the two turns; a drifting estimate stays far
  // below it, and so does an estimate slow by a few samples.
  constexpr double kMaxTurnDifference = 0.5;
  constexpr double kMinRestDeg = 30.0;
  constexpr double kRestOverMotion = 3.0;
  constexpr size_t kMinCount = 10;
  const auto& series = comparison.series;
  const char* hint = " (the quaternion order of the header? the truth of another recording?)";
  std::vector<double> differences;
  size_t j = 0;
  for (size_t i = 0; i < series.size(); ++i) {
    // j never moves back, because the series is in time order, so the whole search is one pass.
    // With rows 100 ms apart, the row at 0 is paired with the one at 300 ms, the first at least
    // 250 ms later.
    while (j < series.size() && series[j].timestamp_ns - series[i].timestamp_ns < kTurnWindowNs) {
      ++j;
    }
    if (j == series.size()) break;
    // The turn from row i to row j, seen in the body frame. A constant world-frame error E cancels
    // out, as inverse(E q_i) * (E q_j) = inverse(q_i) * q_j, so a fixed heading offset does not
    // look like a mismatch.
    const Eigen::AngleAxisd truth_turn(series[i].truth.inverse() * series[j].truth);
    const Eigen::AngleAxisd pose_turn(series[i].estimate.inverse() * series[j].estimate);
    // A small turn would make the relative difference below mostly noise.
    if (truth_turn.angle() < kMinTurnRad) continue;
    const Eigen::Vector3d truth_vector = truth_turn.angle() * truth_turn.axis();
    const Eigen::Vector3d pose_vector = pose_turn.angle() * pose_turn.axis();
    // Turns of 0.4 rad about x in the truth and 0.4 rad about y in the poses differ by 0.57 rad, a
    // ratio of 1.41 and well over the limit of 0.5.
    differences.push_back((truth_vector - pose_vector).norm() / truth_turn.angle());
  }
  if (differences.size() >= kMinCount) {
    const double difference = Median(&differences);
    if (difference > kMaxTurnDifference) {
      return "its turns differ from those of the poses by " +
             Degrees(100.0 * difference) + "% (median)" + hint;
    }
  }
  std::vector<double> rest, moving;
  for (const ErrorPoint& p : series) {
    (p.moving ? moving : rest).push_back(p.error.total_rad * kRadToDeg);
  }
  if (rest.size() >= kMinCount && moving.size() >= kMinCount) {
    const double at_rest = Median(&rest);
    const double in_motion = Median(&moving);
    // Both limits must be passed. Medians of 50 degrees at rest and 10 in motion are reported, as
    // 50 exceeds 30 and 3 * 10; 50 and 20 are not, as 50 is below 60.
    if (at_rest > kMinRestDeg && at_rest > kRestOverMotion * in_motion) {
      return "the median attitude error at rest is " + Degrees(at_rest) + " deg, in motion " +
             Degrees(in_motion) + " deg" + hint;
    }
  }
  return "";
}

}  // namespace keelmark_tools
