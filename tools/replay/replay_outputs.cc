/*
 * Checks output paths ahead of a run and writes what a replay produces: pose rows, truth
 * comparison lines and the latest magnetometer calibration as text-format metadata. The pose
 * writer revolves around its file handle: Open sets it, Write adds a row while it is set, and
 * Close collects the failures the stream has remembered, then clears it. The other functions keep
 * nothing between calls. File failures come back as false with a message in `error`.
 */
#include "tools/replay/replay_outputs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tools/common/sensor_log_io.h"

namespace keelmark_tools {

bool CheckOutputPath(const std::string& path, std::string* error) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      *error = path + ": is a folder, not a file";
      return false;
    }
    if (access(path.c_str(), W_OK) != 0) {
      *error = FileError(path, "cannot write");
      return false;
    }
    return true;
  }
  // Nothing could be examined at the path, so its folder decides. The slash stays in the folder's
  // name: "out/a.csv" gives "out/", "/a.csv" gives "/" and not an empty string, and a bare "a.csv"
  // gives ".".
  const size_t slash = path.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *error = path + ": no folder " + dir;
    return false;
  }
  if (access(dir.c_str(), W_OK) != 0) {
    *error = FileError(path, "cannot create in " + dir);
    return false;
  }
  return true;
}

// A writer dropped without Close still flushes and closes its file, but the error text is lost;
// call Close to learn of a failure. After an earlier Close this does nothing.
PoseCsvWriter::~PoseCsvWriter() {
  std::string ignored;
  Close(&ignored);
}

bool PoseCsvWriter::Open(const std::string& path, std::string* error) {
  path_ = path;
  file_ = path == "-" ? stdout : std::fopen(path.c_str(), "w");
  if (file_ == nullptr) {
    *error = FileError(path, "cannot create");
    return false;
  }
  std::fprintf(file_, "%s\n", kPoseCsvHeader);
  return true;
}

// The values must stay in the order of kPoseCsvHeader, with the quaternion as x, y, z, w. A failed
// write is not reported here: it sets the stream's error flag, which Close reads.
void PoseCsvWriter::Write(const PoseRecord& p) {
  if (file_ == nullptr) return;
  std::fprintf(file_, "%lld,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g\n",
               static_cast<long long>(p.timestamp_ns), p.attitude.x(), p.attitude.y(),
               p.attitude.z(), p.attitude.w(), p.velocity.x(), p.velocity.y(), p.velocity.z(),
               p.position.x(), p.position.y(), p.position.z(),
               static_cast<double>(p.heading_error_rad), static_cast<double>(p.tilt_error_rad));
}

bool PoseCsvWriter::Close(std::string* error) {
  if (file_ == nullptr) return true;
  // Flushing pushes out the buffered rows, while ferror still remembers a failure from an earlier
  // Write even when this flush succeeds.
  const bool ok = std::fflush(file_) == 0 && std::ferror(file_) == 0;
  // Standard output is flushed but left open, as the rest of the process may still print to it.
  const bool closed = file_ == stdout || std::fclose(file_) == 0;
  // Cleared on failure too, so a second Close, or the destructor, cannot close the same stream
  // twice.
  file_ = nullptr;
  if (!ok || !closed) {
    *error = FileError(path_, "write failed");
    return false;
  }
  return true;
}

TruthComparison ReportTruthComparison(const std::vector<PoseRecord>& poses,
                                      const std::vector<TruthRow>& truth, const char* tool,
                                      FILE* summary) {
  std::vector<PoseSample> attitudes;
  attitudes.reserve(poses.size());
  for (const PoseRecord& p : poses) attitudes.push_back({p.timestamp_ns, p.attitude});
  const TruthComparison comparison = CompareWithTruth(attitudes, truth);
  std::fprintf(summary,
               "truth rows:         %zu (moving %zu: matched %zu, missing before the first "
               "pose %zu, NaN %zu)\n",
               comparison.rows, comparison.moving_rows, comparison.matched_rows,
               comparison.missing_rows, comparison.nan_rows);
  std::fprintf(summary, "RMSE (deg):         total %.3f  heading %.3f  inclination %.3f\n",
               comparison.rmse_total_deg, comparison.rmse_heading_deg,
               comparison.rmse_inclination_deg);
  std::fprintf(summary,
               "RMSE after 30 s of motion (deg): total %.3f  heading %.3f  inclination %.3f "
               "(%zu rows)\n",
               comparison.settled_total_deg, comparison.settled_heading_deg,
               comparison.settled_inclination_deg, comparison.settled_rows);
  // An empty text means there is nothing to warn about. Otherwise the reason goes to both streams,
  // so it is still seen when the summary is redirected; the comparison is returned either way.
  const std::string mismatch = TruthMismatch(comparison);
  if (!mismatch.empty()) {
    std::fprintf(summary, "truth check:        does not match the poses: %s\n", mismatch.c_str());
    std::fprintf(stderr, "%s: warning: the truth does not look like this recording's: %s\n", tool,
                 mismatch.c_str());
  }
  return comparison;
}

bool WriteCalibrationMetadata(const std::string& path,
                              const motion::common::ThreeAxisCalibrationData& c,
                              std::string* error) {
  FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  const Eigen::Vector3f& b = c.bias();
  const Eigen::Matrix3f& s = c.scale_matrix();
  // In a cross_axis name the first letter is the row and the second the column: cross_axis_yx is
  // s(1, 0). The arguments must keep the order of the format. Setting only rotation_w, to 1, gives
  // the identity rotation.
  std::fprintf(file,
               "# The latest magnetometer calibration of a keelmark-replay session; give it\n"
               "# back with --metadata to start the next session with it.\n"
               "sensor_calibrations {\n"
               "  source: %d\n  sensor_type: SENSOR_TYPE_MAGNETOMETER_UT\n  quality: %.9g\n"
               "  bias_timestamp_ns: %lld\n  scale_timestamp_ns: %lld\n"
               "  bias_x: %.9g\n  bias_y: %.9g\n  bias_z: %.9g\n"
               "  scale_factor_x: %.9g\n  scale_factor_y: %.9g\n  scale_factor_z: %.9g\n"
               "  cross_axis_yx: %.9g\n  cross_axis_zx: %.9g\n  cross_axis_zy: %.9g\n"
               "  cross_axis_xy: %.9g\n  cross_axis_xz: %.9g\n  cross_axis_yz: %.9g\n"
               "  rotation_w: 1\n"
               "}\n",
               static_cast<int>(c.source()), static_cast<double>(c.quality()),
               static_cast<long long>(c.bias_timestamp_ns()),
               static_cast<long long>(c.scale_timestamp_ns()), b.x(), b.y(), b.z(), s(0, 0),
               s(1, 1), s(2, 2), s(1, 0), s(2, 0), s(2, 1), s(0, 1), s(0, 2), s(1, 2));
  // The error flag has to be read before fclose, which ends the stream. The close result counts as
  // well, because buffered text may reach the disk only then.
  const bool written = !std::ferror(file);
  if (std::fclose(file) != 0 || !written) {
    *error = path + ": write failed";
    return false;
  }
  return true;
}

}  // namespace keelmark_tools
