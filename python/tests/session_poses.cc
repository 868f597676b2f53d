// The C++ side of the Python package's tests and benchmark: pushes a
// sensor log through a keelmark::Session and prints what it publishes at
// full precision, one line "timestamp_ns,qx,qy,qz,qw,heading_error_rad"
//   - per published pose (default), or
//   - per group of K pushed samples with --every K: the latest pose after
//     the group ("-1,nan,nan,nan,nan,nan" before the first one).
// With --time R it prints instead, for each of R runs over the samples
// already read, the nanoseconds per pushed sample.
//
//   keelmark_session_poses SENSORS.log [--preset NAME | --config FILE]
//       [--field NORM_UT,DIP_RAD,DECLINATION_RAD] [--every K] [--time R]
#include <keelmark/keelmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: keelmark_session_poses SENSORS.log [--preset NAME | --config FILE] "
               "[--field NORM,DIP,DECL] [--every K] [--time R]\n");
  return 2;
}

void PrintPose(const keelmark::Pose* p) {
  if (p == nullptr) {
    std::printf("-1,nan,nan,nan,nan,nan\n");
    return;
  }
  std::printf("%lld,%.17g,%.17g,%.17g,%.17g,%.17g\n", static_cast<long long>(p->timestamp_ns),
              p->attitude[0], p->attitude[1], p->attitude[2], p->attitude[3],
              static_cast<double>(p->heading_error_rad));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  std::string preset = "nine-axis", config_path;
  double field[3] = {0, 0, 0};
  bool has_field = false;
  long every = 0, runs = 0;
  for (int i = 2; i < argc; i += 2) {
    if (i + 1 >= argc) return Usage();
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--preset") {
      preset = value;
    } else if (flag == "--config") {
      config_path = value;
    } else if (flag == "--field") {
      has_field = std::sscanf(value.c_str(), "%lf,%lf,%lf", &field[0], &field[1], &field[2]) == 3;
      if (!has_field) return Usage();
    } else if (flag == "--every") {
      every = std::strtol(value.c_str(), nullptr, 10);
    } else if (flag == "--time") {
      runs = std::strtol(value.c_str(), nullptr, 10);
    } else {
      return Usage();
    }
  }
  std::string config;
  if (!config_path.empty()) {
    std::ifstream file(config_path, std::ios::binary);
    if (!file) return Usage();
    config.assign(std::istreambuf_iterator<char>(file), {});
  }

  std::vector<keelmark::Sample> samples;
  {
    std::ifstream log(argv[1]);
    std::string line, error;
    keelmark::Sample sample;
    while (std::getline(log, line)) {
      if (keelmark::ParseSensorLogLine(line, &sample, &error)) samples.push_back(sample);
    }
  }

  const auto run = [&](bool print) -> bool {
    std::string error;
    auto session = config_path.empty() ? keelmark::Session::CreateFromPreset(preset, &error)
                                       : keelmark::Session::Create(config, &error);
    if (!session || (has_field && !session->SetMagneticField(field[0], field[1], field[2]))) {
      std::fprintf(stderr, "keelmark_session_poses: no session: %s\n", error.c_str());
      return false;
    }
    if (print && every == 0) session->OnPose([](const keelmark::Pose& p) { PrintPose(&p); });
    keelmark::Pose latest;
    for (size_t i = 0; i < samples.size(); ++i) {
      session->Push(samples[i]);
      if (print && every > 0 && (i + 1) % static_cast<size_t>(every) == 0) {
        PrintPose(session->LatestPose(&latest) ? &latest : nullptr);
      }
    }
    return true;
  };

  if (runs <= 0) return run(true) ? 0 : 1;
  for (long r = 0; r < runs; ++r) {
    const auto start = std::chrono::steady_clock::now();
    if (!run(false)) return 1;
    const double ns = std::chrono::duration<double, std::nano>(
                          std::chrono::steady_clock::now() - start).count();
    std::printf("%.3f\n", ns / static_cast<double>(samples.size()));
  }
  return 0;
}
