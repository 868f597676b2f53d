/*
 * Gives the daemon its view of the box, partly through shell commands and partly through direct
 * system calls. CaptureOutput is the shared path for reading a command's text, and IsEnabled
 * builds on it, while the flag file is written by a separate shell echo. The HDMI state and the
 * interface address bypass the shell, and each descriptor opened for them is closed before
 * returning.
 */
#include "panelstatd/box_io.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace panelstatd {

int CaptureOutput(const char* command, char (&out)[kCaptureLimit + 1]) {
  std::memset(out, 0, sizeof(out));
  FILE* pipe = popen(command, "r");
  if (pipe == nullptr) {
    out[0] = ' ';
    return -1;
  }
  // One extra byte beyond the limit keeps the text terminated even when the
  // command prints more than is read.
  std::fread(out, 1, kCaptureLimit, pipe);
  const int status = pclose(pipe);
  // The exit code is valid only after a normal exit; a shell killed by a signal gives -1, just
  // like a failed pclose.
  return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void WriteFlag(const char* code) {
  char command[100];
  const int n = std::snprintf(command, sizeof(command), "echo %s > %s", code, kFlagPath);
  // snprintf returns the length the full text needs, so a cut-off command is detected here and
  // never run. Code "51" needs 45 characters.
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof(command)) {
    std::printf("flag command too long for code %s\n", code);
    return;
  }
  (void)std::system(command);
}

bool IsEnabled() {
  constexpr int kNotFound = 127;
  // Whether the shell found no getprop last time.
  static bool getprop_missing = false;
  char output[kCaptureLimit + 1];
  const int status = CaptureOutput(getprop_missing ? "getprop persist.checkvfd_status 2>/dev/null"
                                                   : "getprop persist.checkvfd_status",
                                   output);
  if (status == kNotFound && !getprop_missing) {
    std::printf("getprop not found (not an Android system?): the display stays idle until it is; "
                "said once\n");
    std::fflush(stdout);
  }
  getprop_missing = status == kNotFound;
  // A substring match, because the captured text can carry a trailing newline that would defeat an
  // exact comparison.
  return std::strstr(output, "true") != nullptr;
}

bool ReadHdmiState(char* first_byte) {
  if (access(kHdmiStatePath, F_OK) != 0) return false;
  // Zeroed, and reset after a short or failed read, so that only bytes that
  // really came from the file are looked at.
  char state[5] = {};
  const int fd = open(kHdmiStatePath, O_RDONLY);
  if (fd >= 0) {
    if (read(fd, state, sizeof(state)) <= 0) state[0] = '\0';
    close(fd);
  }
  *first_byte = state[0];
  return true;
}

bool GetInterfaceAddress(const char* name, char (&address)[kAddressSize]) {
  std::memset(address, 0, sizeof(address));
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    std::printf("socket error: %s\n", std::strerror(errno));
    return false;
  }
  ifreq request;
  std::memset(&request, 0, sizeof(request));
  // The copy stops one byte short of the zeroed field, so a longer name is cut but still
  // terminated.
  std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
  if (ioctl(fd, SIOCGIFADDR, &request) < 0) {
    // Saved first, since printf may change errno.
    const int error = errno;
    std::printf("ioctl error: %s\n", std::strerror(error));
    close(fd);
    return false;
  }
  sockaddr_in inet;
  std::memcpy(&inet, &request.ifr_addr, sizeof(inet));
  if (inet_ntop(AF_INET, &inet.sin_addr, address, sizeof(address)) == nullptr) {
    address[0] = '\0';
  }
  close(fd);
  return true;
}

}  // namespace panelstatd
