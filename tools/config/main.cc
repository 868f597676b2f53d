// keelmark-config: writes the InertialEstimatorConfiguration message bytes of
// a named preset, for scripts that derive configurations from it.
#include <cstdio>
#include <string>

#include "motion/estimator/presets.h"
#include "motion/proto/estimator_configuration.h"
#include "motion/proto/message_codec.h"
#include "tools/common/flags.h"
#include "tools/common/sensor_log_io.h"

namespace keelmark_tools {
namespace {

constexpr char kUsage[] =
    "usage: keelmark-config [--preset NAME] --out FILE\n"
    "\n"
    "Writes the InertialEstimatorConfiguration message bytes of a preset.\n"
    "  -h, --help      this text; --version prints the version\n"
    "  --preset NAME   nine-axis (the default: tuned measurement updates),\n"
    "                  nine-axis-insitu (nine-axis, magnetometer calibrated in-situ) or\n"
    "                  default (the built-in configuration: gyroscope propagation only)\n"
    "  --out FILE      where the message bytes go\n";

// Bad arguments, encoding failures and file errors all end with this same status.
int Fail(const std::string& message) {
  std::fprintf(stderr, "keelmark-config: %s\n", message.c_str());
  return 2;
}

int Run(int argc, const char* const* argv) {
  Flags flags({"preset", "out"}, {"help", "version"});
  const int code = ParseToolCommandLine(&flags, argc, argv, "keelmark-config", kUsage, "out");
  // A code of 0 or more is the exit status of a run that ends here; a negative one lets it go on.
  if (code >= 0) return code;
  const std::string name = flags.GetString("preset", motion::estimator::kTunedPresetName);
  motion::proto::InertialEstimatorConfiguration config;
  if (!motion::estimator::BuildPreset(name, &config)) {
    // Each name brings its own leading space, which is why the message has none after "known:".
    std::string known;
    for (const std::string& n : motion::estimator::PresetNames()) known += " " + n;
    return Fail("unknown preset '" + name + "' (known:" + known + ")");
  }
  std::string bytes;
  if (!motion::proto::EncodeMessage(location_tenebrel_keelmark_InertialEstimatorConfiguration_fields,
                                    &config, &bytes)) {
    return Fail("cannot encode the configuration of preset '" + name + "'");
  }
  // Not a failure: the empty file is still written and the status stays 0, with the note on
  // standard error as the only sign.
  if (bytes.empty()) {
    std::fprintf(stderr,
                 "keelmark-config: note: preset '%s' is the empty message (0 bytes), which the "
                 "tools refuse as a --config file; give them --preset %s instead\n",
                 name.c_str(), name.c_str());
  }
  const std::string path = flags.GetString("out");
  // Opened only after the preset was found and encoded, so a mistyped name does not truncate an
  // existing file.
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return Fail(FileError(path, "cannot create"));
  // The result is stored first so that the file is closed even after a short write. fclose flushes
  // the buffer, so a full disk may show only there. For an empty message, 0 == 0 counts as
  // written.
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  if (std::fclose(file) != 0 || !written) return Fail(FileError(path, "write failed"));
  return 0;
}

}  // namespace
}  // namespace keelmark_tools

int main(int argc, char** argv) { return keelmark_tools::Run(argc, argv); }
