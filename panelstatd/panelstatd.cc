// panelstatd: keeps the front-panel icons for HDMI, SD card, MMC card and
// Wi-Fi in step with the box. About once a second the worker thread checks
// the four conditions and writes a code into the display driver's flag file
// for each one that differs from what it last wrote.

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "panelstatd/box_io.h"

namespace panelstatd {
namespace {

// What was last written for a condition.
constexpr int kUnset = -1;
constexpr int kOff = 0;
constexpr int kOn = 1;

struct PanelStates {
  int hdmi = kUnset;
  int sd = kUnset;
  int mmc = kUnset;
  int wifi = kUnset;
};

pthread_mutex_t g_mutex;
pthread_cond_t g_wake;
// Set by the main thread, taken by the worker: one pass per wake-up.
bool g_wake_pending = false;

void CheckHdmi(PanelStates& states) {
  char first = '\0';
  if (!ReadHdmiState(&first)) return;
  if (first == '1' && states.hdmi != kOn) {
    WriteFlag("51");
    states.hdmi = kOn;
  } else if (first == '0' && states.hdmi != kOff) {
    WriteFlag("50");
    states.hdmi = kOff;
  }
}

void CheckCard(const char* mount_path, const char* marker, const char* on_code,
               const char* off_code, int& state) {
  char command[100];
  std::snprintf(command, sizeof(command), "df | grep %s", mount_path);
  char output[kCaptureLimit + 1];
  CaptureOutput(command, output);
  const bool present = std::strstr(output, marker) != nullptr;
  if (present && state != kOn) {
    WriteFlag(on_code);
    state = kOn;
  } else if (!present && state != kOff) {
    WriteFlag(off_code);
    state = kOff;
  }
}

void CheckWifi(PanelStates& states) {
  char address[kAddressSize];
  GetInterfaceAddress(kWifiInterface, address);
  if (address[0] != '\0' && states.wifi != kOn) {
    std::printf("get_local_ip %s ip: %s\n", kWifiInterface, address);
    WriteFlag("61");
    states.wifi = kOn;
  } else if (address[0] == '\0' && states.wifi != kOff) {
    std::printf("wifi no link\n");
    WriteFlag("60");
    states.wifi = kOff;
  }
}

void RunPass(PanelStates& states) {
  if (!IsEnabled()) {
    states = PanelStates{};
    return;
  }
  CheckHdmi(states);
  CheckCard(kSdMountPath, "sd", "01", "00", states.sd);
  CheckCard(kMmcMountPath, "mmc", "31", "30", states.mmc);
  CheckWifi(states);
}

void* Worker(void*) {
  PanelStates states;
  for (;;) {
    pthread_mutex_lock(&g_mutex);
    while (!g_wake_pending) pthread_cond_wait(&g_wake, &g_mutex);
    g_wake_pending = false;
    // The main thread waits for the wake-up to be taken before it gives the
    // next one.
    pthread_cond_signal(&g_wake);
    RunPass(states);
    pthread_mutex_unlock(&g_mutex);
    sleep(1);
  }
  return nullptr;
}

}  // namespace
}  // namespace panelstatd

constexpr char kUsage[] =
    "usage: panelstatd\n"
    "Keeps the front-panel icons for HDMI, SD card, MMC card and Wi-Fi in step with the box,\n"
    "about once a second, while the property persist.checkvfd_status is true. Started by the\n"
    "init system; takes no arguments and does not exit.\n";

int main(int argc, char** argv) {
  using namespace panelstatd;
  // The daemon takes no arguments: -h/--help shows what it is, anything
  // else is a mistake rather than a reason to start.
  if (argc > 1) {
    const bool help = std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0;
    std::fputs(kUsage, help ? stdout : stderr);
    if (!help) std::fprintf(stderr, "panelstatd: unexpected argument '%s'\n", argv[1]);
    return help && argc == 2 ? 0 : 2;
  }
  // Whatever stdout is connected to sees each line when it is printed.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  pthread_mutex_init(&g_mutex, nullptr);
  pthread_cond_init(&g_wake, nullptr);
  pthread_t worker;
  const int error = pthread_create(&worker, nullptr, Worker, nullptr);
  if (error != 0) {
    std::printf("cannot start worker: %s\n", std::strerror(error));
    return 1;
  }

  // Wakes the worker for each pass. The worker paces the passes by sleeping
  // after each one; this thread hands over the next wake-up only once the
  // previous one was taken, so it blocks instead of spinning. The worker only
  // waits while no wake-up is pending and this thread only while one is, so a
  // single condition variable serves both directions.
  pthread_mutex_lock(&g_mutex);
  for (;;) {
    g_wake_pending = true;
    pthread_cond_signal(&g_wake);
    while (g_wake_pending) pthread_cond_wait(&g_wake, &g_mutex);
  }
}
