// Ground-truth attitude files ("timestamp_ns,qw,qx,qy,qz,moving", or with the
// quaternion as qx,qy,qz,qw as the header says) and the
// attitude error metrics computed against them.
//
// For an estimate q_est and a true attitude q_true (both body to world):
//   q_err       = q_est * inverse(q_true)        (error in the world frame)
//   total       = 2 acos(clamp(|w|, 0, 1))
//   heading     = 2 atan(|z / w|)
//   inclination = 2 acos(clamp(sqrt(w^2 + z^2), 0, 1))
// and each RMSE runs over the moving rows whose truth is not NaN.
#ifndef TOOLS_COMMON_TRUTH_METRICS_H_
#define TOOLS_COMMON_TRUTH_METRICS_H_

#include <Eigen/Geometry>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <cstdio>
#include <string>
#include <vector>

namespace keelmark_tools {

constexpr char kTruthHeader[] = "timestamp_ns,qw,qx,qy,qz,moving";
// The same with the quaternion in the order of the pose CSV.
constexpr char kTruthHeaderScalarLast[] = "timestamp_ns,qx,qy,qz,qw,moving";

struct TruthRow {
  int64_t timestamp_ns = 0;
  Eigen::Quaterniond attitude = Eigen::Quaterniond::Identity();  // normalised when valid
  bool valid = false;   // false where the file holds NaN
  bool moving = false;  // whether the row counts for the metrics
};

// Parses a truth file: the header line (either order of the quaternion), then one row per line with
// non-decreasing timestamps, moving 0 or 1, and either four finite
// components of non-zero norm or NaN. Fails with "name:line: reason".
bool ParseTruthCsv(std::istream& in, const std::string& name, std::vector<TruthRow>* rows,
                   std::string* error);
bool ReadTruthCsv(const std::string& path, std::vector<TruthRow>* rows, std::string* error);
bool WriteTruthCsv(const std::string& path, const std::vector<TruthRow>& rows,
                   std::string* error);

// Writes a truth file row by row (the header on opening), for writers that
// do not hold all rows.
class TruthCsvWriter {
 public:
  TruthCsvWriter() = default;
  ~TruthCsvWriter();
  TruthCsvWriter(const TruthCsvWriter&) = delete;
  TruthCsvWriter& operator=(const TruthCsvWriter&) = delete;
  // Creates or truncates the file; false with "path: reason".
  bool Open(const std::string& path, std::string* error);
  void Write(const TruthRow& row);
  // False with "path: write failed: reason" if any write failed.
  bool Close(std::string* error);

 private:
  std::string path_;
  FILE* file_ = nullptr;
};

struct AttitudeError {
  double total_rad = 0.0;
  double heading_rad = 0.0;
  double inclination_rad = 0.0;
};

AttitudeError ComputeAttitudeError(const Eigen::Quaterniond& estimate,
                                   const Eigen::Quaterniond& truth);

struct PoseSample {
  int64_t timestamp_ns = 0;
  Eigen::Quaterniond attitude = Eigen::Quaterniond::Identity();
};

struct ErrorPoint {
  int64_t timestamp_ns = 0;
  AttitudeError error;
  bool moving = false;
  Eigen::Quaterniond estimate = Eigen::Quaterniond::Identity();
  Eigen::Quaterniond truth = Eigen::Quaterniond::Identity();
};

// Motion that the settled figures leave out: 30 s.
constexpr int64_t kSettleMotionNs = 30000000000;

struct TruthComparison {
  size_t rows = 0;            // all truth rows
  size_t moving_rows = 0;     // rows with moving = 1, NaN or not
  size_t nan_rows = 0;        // moving rows skipped for NaN truth
  size_t missing_rows = 0;    // moving rows before the first pose
  size_t matched_rows = 0;    // moving rows that entered the RMSE
  double rmse_total_deg = 0.0;  // NaN when nothing matched
  double rmse_heading_deg = 0.0;
  double rmse_inclination_deg = 0.0;
  // The same over the matched moving rows after the first
  // kSettleMotionNs of motion (moving time summed over the rows), where a
  // calibration learned in the session has had time to arrive.
  size_t settled_rows = 0;
  double settled_total_deg = 0.0;
  double settled_heading_deg = 0.0;
  double settled_inclination_deg = 0.0;
  // The error at every valid truth row that has a pose, moving or not.
  std::vector<ErrorPoint> series;
};

// Matches each truth row with the latest pose at or before its time (the
// poses need not be sorted).
TruthComparison CompareWithTruth(const std::vector<PoseSample>& poses,
                                 const std::vector<TruthRow>& truth);

// Empty when the truth may belong to the poses; otherwise why it plainly
// does not (a truth file in the other quaternion order, or of another
// recording): the turns of the truth over a quarter of a second, in the
// body frame, unlike those of the poses (which even a drifting estimate
// follows closely), or the error at rest far above the error in motion.
std::string TruthMismatch(const TruthComparison& comparison);

}  // namespace keelmark_tools

#endif  // TOOLS_COMMON_TRUTH_METRICS_H_
