// Access to the box: shell commands, the display driver's flag file, the
// enable property, the HDMI switch state and the Wi-Fi interface address.
#ifndef PANELSTATD_BOX_IO_H_
#define PANELSTATD_BOX_IO_H_

#include <cstddef>

namespace panelstatd {

inline constexpr char kFlagPath[] = "/sys/devices/platform/m1-vfd.0/flag";
inline constexpr char kHdmiStatePath[] = "/sys/devices/virtual/switch/hdmi/state";
inline constexpr char kSdMountPath[] = "/mnt/media_rw/sd";
inline constexpr char kMmcMountPath[] = "/mnt/media_rw/mmc";
inline constexpr char kWifiInterface[] = "wlan0";

// Most bytes of a command's output that are looked at.
inline constexpr std::size_t kCaptureLimit = 1000;
// Dotted IPv4 text with its terminator.
inline constexpr std::size_t kAddressSize = 16;

// Runs `command` through the shell and copies at most kCaptureLimit bytes of
// its output into `out`, which is zeroed first and always stays terminated.
// When the command cannot be started the text is a single space. Returns the
// shell's exit status (127: command not found), or -1 when it did not exit
// normally or could not be started.
int CaptureOutput(const char* command, char (&out)[kCaptureLimit + 1]);

// Writes a two-character panel code into the flag file through the shell.
// The result of the shell is not looked at.
void WriteFlag(const char* code);

// True when the property "persist.checkvfd_status" reads "true". Where the
// shell finds no getprop (a host that is not Android), that is said once on
// standard output, and the shell's own complaint is silenced until getprop
// is found again.
bool IsEnabled();

// Reads the first byte of the HDMI switch state. Returns false when the state
// file does not exist; a file that cannot be opened or read gives '\0'.
bool ReadHdmiState(char* first_byte);

// Looks up the IPv4 address of interface `name` and writes it as dotted text
// into `address`, which is cleared first and stays empty on failure.
bool GetInterfaceAddress(const char* name, char (&address)[kAddressSize]);

}  // namespace panelstatd

#endif  // PANELSTATD_BOX_IO_H_
