// Captures what the library writes to the Android log while in scope.
//
// On a Linux host the Android log library prints each line to standard
// error as "<tag> <P> <MM-DD> <HH:MM:SS> <pid> <tid> <message>"; a message
// with newlines continues on the following lines.
#ifndef TESTS_SUPPORT_LOG_CAPTURE_H_
#define TESTS_SUPPORT_LOG_CAPTURE_H_

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace keelmark_test {

struct LogLine {
  std::string tag;
  char priority = '?';
  std::string message;
};

class LogCapture {
 public:
  LogCapture() {
    char path[] = "/tmp/keelmark_log_XXXXXX";
    const int fd = mkstemp(path);
    path_ = path;
    fflush(stderr);
    saved_ = dup(2);
    dup2(fd, 2);
    close(fd);
  }
  ~LogCapture() {
    Restore();
    unlink(path_.c_str());
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything written so far.
  std::string Text() const {
    fflush(stderr);
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::vector<LogLine> Lines() const {
    static const std::regex kHeader(
        R"(^(\S+) ([VDIWEFA]) \d\d-\d\d \d\d:\d\d:\d\d +\d+ +\d+ (.*)$)");
    std::vector<LogLine> out;
    std::istringstream in(Text());
    std::string line;
    while (std::getline(in, line)) {
      std::smatch m;
      if (std::regex_match(line, m, kHeader)) {
        out.push_back({m[1].str(), m[2].str()[0], m[3].str()});
      } else if (!out.empty()) {
        out.back().message += "\n" + line;
      }
    }
    return out;
  }

  // Messages only, in order.
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& l : Lines()) out.push_back(l.message);
    return out;
  }

  // True when some message contains `text`.
  bool Contains(const std::string& text) const {
    for (const auto& l : Lines())
      if (l.message.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  void Restore() {
    if (saved_ >= 0) {
      fflush(stderr);
      dup2(saved_, 2);
      close(saved_);
      saved_ = -1;
    }
  }
  std::string path_;
  int saved_ = -1;
};

}  // namespace keelmark_test

#endif  // TESTS_SUPPORT_LOG_CAPTURE_H_
