// A small command-line parser for the host tools: "--name value",
// "--name=value" and boolean "--name" switches.
#ifndef TOOLS_COMMON_FLAGS_H_
#define TOOLS_COMMON_FLAGS_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace keelmark_tools {

class Flags {
 public:
  // `with_value` are the names that take a value, `switches` those that
  // do not (both without the leading "--").
  Flags(std::vector<std::string> with_value, std::vector<std::string> switches);

  // A plain argument (one not starting with "-", or "-" alone) is taken as
  // the value of `name`, as if given with "--name".
  void SetPositional(const std::string& name) { positional_ = name; }

  // False, with a message in `error`, on an unknown flag, a missing value,
  // a repeated flag or a plain argument that no positional name takes.
  // "-h" stands for "--help" when "help" is a switch.
  bool Parse(int argc, const char* const* argv, std::string* error);

  bool Has(const std::string& name) const { return values_.count(name) != 0; }
  std::string GetString(const std::string& name, const std::string& fallback = "") const;

  // Each false, with a message naming the flag, when the value is present
  // but not a (finite) number; `value` keeps its fallback when absent.
  bool GetDouble(const std::string& name, double* value, std::string* error) const;
  bool GetInt64(const std::string& name, int64_t* value, std::string* error) const;
  bool GetUint64(const std::string& name, uint64_t* value, std::string* error) const;
  // Three comma-separated numbers, such as "0.01,-0.02,0".
  bool GetVector3(const std::string& name, double value[3], std::string* error) const;
  // `count` comma-separated numbers; like GetVector3 for other counts.
  bool GetNumbers(const std::string& name, int count, double* value, std::string* error) const;

 private:
  std::vector<std::string> with_value_;
  std::vector<std::string> switches_;
  std::string positional_;
  std::map<std::string, std::string> values_;
};

// The command line of a tool, with "--help" among the switches: for --help
// prints `usage` to standard output and returns 0, and likewise for a
// "--version" switch prints "tool version"; for bad flags or a missing
// `required` flag (none when null) prints the reason and the first line of
// the usage to standard error and returns 2; otherwise returns -1 and the
// tool goes on.
int ParseToolCommandLine(Flags* flags, int argc, const char* const* argv, const char* tool,
                         const char* usage, const char* required);

// The version of the project the tools were built from.
const char* ToolVersion();

// Parses a whole string as a finite double / a decimal integer.
bool ParseDouble(const std::string& text, double* value);
bool ParseInt64(const std::string& text, int64_t* value);

}  // namespace keelmark_tools

#endif  // TOOLS_COMMON_FLAGS_H_
