// Parses a debug log with the official protobuf library (Debian's
// python3-protobuf) through tests/health/debug_log_tool.py. The including
// test is built with KM_HEALTH_PYPROTO_DIR and KM_DEBUG_LOG_TOOL defined
// (km_health_python_defs) and depends on km_pyproto_health.
#ifndef TESTS_SUPPORT_DEBUG_LOG_PROTOBUF_H_
#define TESTS_SUPPORT_DEBUG_LOG_PROTOBUF_H_

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace keelmark_test {

// The tool's output lines: "events N", one line per event, and
// "reencoded same" when the log re-encodes to the same bytes.
inline std::vector<std::string> ParseDebugLogWithProtobufLibrary(const std::vector<uint8_t>& log) {
  char path[] = "/tmp/keelmark_debug_log_XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, log.data(), log.size()), static_cast<ssize_t>(log.size()));
  close(fd);
  const std::string cmd = std::string("PYTHONPATH=") + KM_HEALTH_PYPROTO_DIR +
                          " /usr/bin/python3 " + KM_DEBUG_LOG_TOOL + " parse " + path;
  std::vector<std::string> lines;
  FILE* pipe = popen(cmd.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  if (pipe != nullptr) {
    std::string text;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof(chunk), pipe)) > 0) text.append(chunk, n);
    EXPECT_EQ(pclose(pipe), 0) << cmd;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  unlink(path);
  return lines;
}

}  // namespace keelmark_test

#endif  // TESTS_SUPPORT_DEBUG_LOG_PROTOBUF_H_
