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
  const bool ok = std::fflush(file_) == 0 && std::ferror(file_) == 0;
  const bool closed = file_ == stdout || std::fclose(file_) == 0;
  file_ = nullptr;
  if (!ok || !closed) {
    *error = FileError(path_, "write failed");
    return false;
  }
  return true;
}

TruthComparison ReportTruthComparison(const std::vector<PoseRecord>& poses,
                                      const std::vector<TruthRow>& truth, FILE* summary) {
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
  return comparison;
}

}  // namespace keelmark_tools
