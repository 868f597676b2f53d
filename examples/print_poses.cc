// Pushes a sensor-log recording through a keelmark session and prints a
// pose per tenth of a second:
//   print_poses SENSORS.log [CONFIG.bin] [FIELD_UT DIP_RAD DECLINATION_RAD]
// CONFIG.bin holds InertialEstimatorConfiguration bytes (for instance from
// protoc --encode); without it the "nine-axis" preset is used.
#include <keelmark/keelmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3 && argc != 6) {
    std::fprintf(stderr, "usage: %s SENSORS.log [CONFIG.bin] [FIELD_UT DIP_RAD DECL_RAD]\n", argv[0]);
    return 2;
  }
  std::string error;
  std::unique_ptr<keelmark::Session> session;
  if (argc >= 3) {
    std::ifstream config_file(argv[2], std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(config_file)), {});
    session = keelmark::Session::Create(bytes, &error);
  } else {
    session = keelmark::Session::Create();
  }
  if (!session) {
    std::fprintf(stderr, "no session: %s\n", error.c_str());
    return 1;
  }
  if (argc == 6 && !session->SetMagneticField(std::atof(argv[3]), std::atof(argv[4]), std::atof(argv[5]))) {
    return 1;
  }
  int64_t next_print_ns = 0;
  session->OnPose([&](const keelmark::Pose& p) {
    if (p.timestamp_ns < next_print_ns) return;
    next_print_ns = p.timestamp_ns + 100000000;
    std::printf("%lld q(x,y,z,w)=%.4f,%.4f,%.4f,%.4f heading+-%.3f rad\n",
                static_cast<long long>(p.timestamp_ns), p.attitude[0], p.attitude[1],
                p.attitude[2], p.attitude[3], p.heading_error_rad);
  });
  std::ifstream log(argv[1]);
  std::string line;
  keelmark::Sample sample;
  while (std::getline(log, line)) {
    if (keelmark::ParseSensorLogLine(line, &sample, &error)) session->Push(sample);
  }
  keelmark::Pose last;
  if (!session->LatestPose(&last)) {
    std::fprintf(stderr, "no pose from %s\n", argv[1]);
    return 1;
  }
  std::printf("keelmark %s: %llu poses, last at %lld ns\n", keelmark::Version(),
              static_cast<unsigned long long>(session->pose_count()),
              static_cast<long long>(last.timestamp_ns));
  return 0;
}
