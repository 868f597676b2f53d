/*
 * Turns an argument vector into a map from flag name to raw text, and converts that text to
 * numbers later, when a getter asks for it. The accepted names are fixed at construction, and a
 * positional name has to be set before Parse fills the map. The numeric getters treat an absent
 * flag as success and leave the output alone, so a tool presets its variables and checks just for
 * false. ParseToolCommandLine puts Parse together with the help, version and required-flag
 * handling; its result is an exit code, or -1 to carry on.
 */
#include "tools/common/flags.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace keelmark_tools {
namespace {

bool Contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

const char* ToolVersion() { return KEELMARK_VERSION; }

bool ParseDouble(const std::string& text, double* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  const double parsed = std::strtod(text.c_str(), &end);
  // strtod stops at the first character it cannot use, so "1.5x" leaves `end` short of the
  // string's end and fails. The finite test refuses "inf" and "nan", and also "1e999", which
  // overflows to infinity. `value` is written on success alone.
  if (end != text.c_str() + text.size() || !std::isfinite(parsed)) return false;
  *value = parsed;
  return true;
}

bool ParseInt64(const std::string& text, int64_t* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so a value left by an earlier
  // call would make a good number fail.
  errno = 0;
  const long long parsed = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || end != text.c_str() + text.size()) return false;
  *value = parsed;
  return true;
}

int ParseToolCommandLine(Flags* flags, int argc, const char* const* argv, const char* tool,
                         const char* usage, const char* required) {
  std::string error;
  const bool parsed = flags->Parse(argc, argv, &error);
  if (parsed && flags->Has("help")) {
    std::printf("%s", usage);
    return 0;
  }
  if (parsed && flags->Has("version")) {
    std::printf("%s %s\n", tool, ToolVersion());
    return 0;
  }
  // Tested after help and version, so "--help" works without the required flag. An error from
  // Parse skips all three tests and is reported below.
  if (parsed && required != nullptr && !flags->Has(required)) {
    error = std::string("--") + required + " is required";
  }
  if (!error.empty()) {
    // The reason first and the usage line after it, not the whole text.
    const char* end = std::strchr(usage, '\n');
    const int usage_line = end == nullptr ? static_cast<int>(std::strlen(usage))
                                          : static_cast<int>(end - usage);
    std::fprintf(stderr, "%s: %s\n%.*s\n(%s --help lists every option)\n", tool, error.c_str(),
                 usage_line, usage, tool);
    return 2;
  }
  return -1;
}

Flags::Flags(std::vector<std::string> with_value, std::vector<std::string> switches)
    : with_value_(std::move(with_value)), switches_(std::move(switches)) {}

bool Flags::Parse(int argc, const char* const* argv, std::string* error) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // When the tool has no "help" switch, "-h" stays as it is and fails the length test below.
    if (arg == "-h" && Contains(switches_, "help")) arg = "--help";
    const bool plain = arg == "-" || arg.empty() || arg[0] != '-';
    if (plain && !positional_.empty()) {
      // emplace keeps an existing entry and reports it. Plain and named forms share one key, so
      // with the positional name "in", the arguments "--in a b" count as given twice.
      if (!values_.emplace(positional_, arg).second) {
        *error = "--" + positional_ + " given twice (as '" + arg + "')";
        return false;
      }
      continue;
    }
    // Refuses "-x" and a bare "--", and also plain arguments when no positional name is set.
    if (arg.size() < 3 || arg.compare(0, 2, "--") != 0) {
      *error = "unexpected argument '" + arg + "'";
      return false;
    }
    std::string name = arg.substr(2);
    std::string value;
    bool has_inline_value = false;
    // The first '=' splits, so "--a=b=c" gives `a` the value "b=c", and "--a=" gives an empty
    // value rather than a missing one.
    const size_t equals = name.find('=');
    if (equals != std::string::npos) {
      value = name.substr(equals + 1);
      name.resize(equals);
      has_inline_value = true;
    }
    if (Contains(switches_, name)) {
      if (has_inline_value) {
        *error = "--" + name + " takes no value";
        return false;
      }
      value = "1";
    } else if (Contains(with_value_, name)) {
      if (!has_inline_value) {
        if (i + 1 >= argc) {
          *error = "--" + name + " needs a value";
          return false;
        }
        // The next argument is taken whatever it looks like, so "--offset -0.5" works, and a flag
        // name in that place becomes the value too.
        value = argv[++i];
      }
    } else {
      *error = "unknown flag --" + name;
      return false;
    }
    if (!values_.emplace(name, value).second) {
      *error = "--" + name + " given twice";
      return false;
    }
  }
  return true;
}

std::string Flags::GetString(const std::string& name, const std::string& fallback) const {
  const auto it = values_.find(name);
  return it == values_.end() ? fallback : it->second;
}

bool Flags::GetDouble(const std::string& name, double* value, std::string* error) const {
  const auto it = values_.find(name);
  if (it == values_.end()) return true;
  if (ParseDouble(it->second, value)) return true;
  *error = "--" + name + " needs a finite number, got '" + it->second + "'";
  return false;
}

bool Flags::GetInt64(const std::string& name, int64_t* value, std::string* error) const {
  const auto it = values_.find(name);
  if (it == values_.end()) return true;
  if (ParseInt64(it->second, value)) return true;
  *error = "--" + name + " needs an integer, got '" + it->second + "'";
  return false;
}

bool Flags::GetUint64(const std::string& name, uint64_t* value, std::string* error) const {
  const auto it = values_.find(name);
  if (it == values_.end()) return true;
  const std::string& text = it->second;
  char* end = nullptr;
  errno = 0;
  const unsigned long long parsed = std::strtoull(text.c_str(), &end, 10);
  if (!text.empty() && text[0] != '-' && errno == 0 && end == text.c_str() + text.size()) {
    *value = parsed;
    return true;
  }
  *error = "--" + name + " needs a non-negative integer, got '" + text + "'";
  return false;
}

bool Flags::GetVector3(const std::string& name, double value[3], std::string* error) const {
  return GetNumbers(name, 3, value, error);
}

bool Flags::GetNumbers(const std::string& name, int count, double* value,
                       std::string* error) const {
  const auto it = values_.find(name);
  if (it == values_.end()) return true;
  const std::string& text = it->second;
  std::vector<double> parsed(static_cast<size_t>(count));
  size_t start = 0;
  for (int i = 0; i < count; ++i) {
    const size_t comma = text.find(',', start);
    const bool last = i == count - 1;
    // A comma must follow each number but the last, and none may follow the last. For a count of
    // 3, "1,2" fails at the second number and "1,2,3,4" at the third.
    if ((comma == std::string::npos) != last ||
        !ParseDouble(text.substr(start, last ? std::string::npos : comma - start), &parsed[i])) {
      *error = "--" + name + " needs " + (count == 3 ? std::string("three") : std::to_string(count)) +
               " comma-separated numbers, got '" + text + "'";
      return false;
    }
    start = comma + 1;
  }
  // Copied after all numbers have parsed, so a failure leaves the caller's defaults whole.
  for (int i = 0; i < count; ++i) value[i] = parsed[i];
  return true;
}

}  // namespace keelmark_tools
