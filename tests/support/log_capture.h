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
    std::vector<LogLine> out;
    std::istringstream in(Text());
    std::string line;
    LogLine parsed;
    while (std::getline(in, line)) {
      if (ParseHeader(line, &parsed)) {
        out.push_back(parsed);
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
  // A line that begins a message: "<tag> <P> <MM-DD> <HH:MM:SS> <pid> <tid> "
  // (the two numbers after one or more spaces each), then the message.
  static bool ParseHeader(const std::string& line, LogLine* parsed) {
    size_t at = line.find(' ');
    if (at == 0 || at == std::string::npos || line.find_first_of("\t\v\f\r") < at) return false;
    parsed->tag = line.substr(0, at);
    ++at;
    if (at + 2 > line.size() || std::string("VDIWEFA").find(line[at]) == std::string::npos ||
        line[at + 1] != ' ') {
      return false;
    }
    parsed->priority = line[at];
    at += 2;
    // Digits where the pattern has 'd', the character itself elsewhere.
    for (const char c : std::string("dd-dd dd:dd:dd")) {
      if (at >= line.size()) return false;
      const bool digit = line[at] >= '0' && line[at] <= '9';
      if (c == 'd' ? !digit : line[at] != c) return false;
      ++at;
    }
    for (int number = 0; number < 2; ++number) {
      const size_t spaces = at;
      while (at < line.size() && line[at] == ' ') ++at;
      const size_t digits = at;
      while (at < line.size() && line[at] >= '0' && line[at] <= '9') ++at;
      if (digits == spaces || at == digits) return false;
    }
    if (at >= line.size() || line[at] != ' ') return false;
    parsed->message = line.substr(at + 1);
    return true;
  }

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
