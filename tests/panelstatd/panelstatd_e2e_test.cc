// End-to-end tests of the panelstatd binary against a simulated box.
//
// The daemon runs unmodified in a private mount and network namespace:
// - folders of the test are bind-mounted over /sys/devices/platform and
//   /sys/devices/virtual, so the flag file and the HDMI switch state are the
//   test's; the flag file is a named pipe, so every code the daemon writes is
//   read back in order;
// - `getprop` and `df` are shell scripts of the test, first on PATH, whose
//   answers the test changes while the daemon runs; each call of `getprop`
//   marks the start of a pass, which lets the test wait for whole passes;
// - wlan0 is one end of a veth pair inside the namespace, with an address of
//   a documentation range that the test adds and removes.
// Without root the namespaces are made in a user namespace where the system
// allows it; otherwise the tests skip.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

extern char** environ;

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

constexpr char kAddress[] = "192.0.2.10";
constexpr char kOtherAddress[] = "192.0.2.77";

constexpr char kDfHeader[] = "Filesystem      1K-blocks    Used Available Use% Mounted on\n"
                             "/dev/root          999320  702344    280592  72% /\n"
                             "tmpfs              437380     512    436868   1% /dev\n";
constexpr char kDfSd[] = "/dev/block/vold/public:179,65 15630336 40960 15589376 1% /mnt/media_rw/sd\n";
constexpr char kDfMmc[] = "/dev/block/vold/public:179,1 7745536 1024 7744512 1% /mnt/media_rw/mmc\n";

enum class NamespaceMode { kUnavailable, kRoot, kUserNamespace };

// Spawns argv with the given environment; `stdout_fd` >= 0 becomes its stdout.
// With `own_group` the child leads a new process group. Returns the pid or -1.
pid_t Spawn(const std::vector<std::string>& argv, char* const* env, int stdout_fd, bool own_group) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (own_group) {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
  }
  pid_t pid = -1;
  const int error = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), env);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (error != 0) {
    std::cerr << "cannot start " << argv[0] << ": " << std::strerror(error) << "\n";
    return -1;
  }
  return pid;
}

// Waits for `pid` until `deadline`; returns its wait status or -1 on timeout.
int WaitUntil(pid_t pid, Clock::time_point deadline) {
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0) return -1;
    if (Clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(milliseconds(5));
  }
}

// Runs a helper command to completion (bounded); true when it exits with 0.
bool RunHelper(const std::vector<std::string>& argv, bool quiet = false) {
  int null_fd = -1;
  if (quiet) null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  const pid_t pid = Spawn(argv, environ, null_fd, false);
  if (null_fd >= 0) close(null_fd);
  if (pid < 0) return false;
  const int status = WaitUntil(pid, Clock::now() + seconds(10));
  if (status == -1) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::vector<std::string> UnshareArgs(NamespaceMode mode) {
  std::vector<std::string> args = {"unshare", "--mount", "--net"};
  if (mode == NamespaceMode::kUserNamespace) args.push_back("--map-root-user");
  return args;
}

struct HostSupport {
  NamespaceMode mode = NamespaceMode::kUnavailable;
  bool wlan0 = false;  // a veth named wlan0 can be made in the namespace
};

const HostSupport& Support() {
  static const HostSupport support = [] {
    HostSupport s;
    for (NamespaceMode mode : {NamespaceMode::kRoot, NamespaceMode::kUserNamespace}) {
      if (mode == NamespaceMode::kRoot && geteuid() != 0) continue;
      std::vector<std::string> probe = UnshareArgs(mode);
      probe.insert(probe.end(),
                   {"--", "/bin/sh", "-c", "mount -t tmpfs none /sys/devices/platform"});
      if (RunHelper(probe, true)) {
        s.mode = mode;
        break;
      }
    }
    if (s.mode != NamespaceMode::kUnavailable) {
      std::vector<std::string> probe = UnshareArgs(s.mode);
      probe.insert(probe.end(),
                   {"--", "/bin/sh", "-c", "ip link add wlan0 type veth peer name wlan0peer"});
      s.wlan0 = RunHelper(probe, true);
    }
    return s;
  }();
  return support;
}

bool WriteFile(const std::string& path, const std::string& content) {
  // Written beside and renamed into place, so that a reader never sees a
  // half-written file.
  const std::string tmp = path + ".new";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out.flush()) return false;
  }
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

// Splits complete lines off the front of `buffer`.
void TakeLines(std::string& buffer, std::vector<std::string>& lines) {
  std::size_t start = 0;
  for (std::size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(buffer.substr(start, nl - start));
  }
  buffer.erase(0, start);
}

void ReadAvailable(int fd, std::string& buffer) {
  char chunk[4096];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof(chunk));
    if (n > 0) {
      buffer.append(chunk, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return;
    }
  }
}

// User plus system CPU time of a process, in seconds.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name, which is in parentheses and may hold spaces.
  const std::size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return -1.0;
  std::istringstream fields(stat.substr(paren + 2));
  std::string field;
  long long utime = 0;
  long long stime = 0;
  // Field 3 (state) is the first here; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// What the daemon did between two looks: codes written to the flag file and
// lines printed, each in order.
struct Activity {
  std::vector<std::string> codes;
  std::vector<std::string> lines;

  long CountLines(const std::string& line) const {
    return std::count(lines.begin(), lines.end(), line);
  }
  // Lines other than the address-request failure the daemon prints on every
  // pass without an address.
  std::vector<std::string> NoticeLines() const {
    std::vector<std::string> out;
    for (const std::string& l : lines) {
      if (l.rfind("ioctl error: ", 0) != 0) out.push_back(l);
    }
    return out;
  }
};

class PanelBoxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Support().mode == NamespaceMode::kUnavailable) {
      GTEST_SKIP() << "cannot make a private mount and network namespace (needs root or "
                      "unprivileged user namespaces) to run panelstatd against a simulated box";
    }
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                          "/panelstatd-box-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
    root_ = pattern;
    namespace fs = std::filesystem;
    fs::create_directories(root_ + "/bin");
    fs::create_directories(root_ + "/platform/m1-vfd.0");
    fs::create_directories(root_ + "/virtual/switch/hdmi");

    const std::string flag = root_ + "/platform/m1-vfd.0/flag";
    ASSERT_EQ(mkfifo(flag.c_str(), 0600), 0) << std::strerror(errno);
    // Read and write end at once: opening never blocks, the daemon's writers
    // never wait for a reader, and the pipe never reports a hang-up between
    // two writes.
    flag_fd_ = open(flag.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(flag_fd_, 0) << std::strerror(errno);

    ASSERT_TRUE(WriteScript("getprop", "printf . >> '" + root_ + "/passes'\n"
                                       "if [ \"$1\" = persist.checkvfd_status ]; then cat '" +
                                           root_ + "/prop'; fi\n"));
    ASSERT_TRUE(WriteScript("df", "cat '" + root_ + "/df'\n"));
    ASSERT_TRUE(WriteFile(root_ + "/passes", ""));

    // HDMI connected, SD card in, no MMC card, Wi-Fi up.
    SetProperty("true");
    SetHdmi("1\n");
    SetDf(std::string(kDfHeader) + kDfSd);
  }

  void TearDown() override {
    StopDaemon();
    if (flag_fd_ >= 0) close(flag_fd_);
    if (!root_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(root_, ignored);
    }
  }

  static bool HaveWlan0() { return Support().wlan0; }

  // The codes of a full pass from unset states with the default box.
  static std::vector<std::string> DefaultFullPass() {
    return {"51", "01", "30", HaveWlan0() ? "61" : "60"};
  }

  bool WriteScript(const std::string& name, const std::string& body) {
    const std::string path = root_ + "/bin/" + name;
    if (!WriteFile(path, "#!/bin/sh\n" + body)) return false;
    return chmod(path.c_str(), 0755) == 0;
  }

  // getprop prints the value and a newline; an unset property is an empty line.
  void SetProperty(const std::string& value) {
    ASSERT_TRUE(WriteFile(root_ + "/prop", value + "\n"));
  }
  void SetDf(const std::string& output) { ASSERT_TRUE(WriteFile(root_ + "/df", output)); }
  // nullptr removes the state file.
  void SetHdmi(const char* content) {
    const std::string path = root_ + "/virtual/switch/hdmi/state";
    if (content == nullptr) {
      ASSERT_TRUE(std::remove(path.c_str()) == 0 || errno == ENOENT);
    } else {
      ASSERT_TRUE(WriteFile(path, content));
    }
  }

  // Runs `ip` inside the daemon's network namespace.
  bool Ip(const std::vector<std::string>& ip_args) {
    std::vector<std::string> argv = {"nsenter", "-t", std::to_string(pid_)};
    if (Support().mode == NamespaceMode::kUserNamespace) {
      argv.insert(argv.end(), {"-U", "--preserve-credentials"});
    }
    argv.insert(argv.end(), {"-n", "ip"});
    argv.insert(argv.end(), ip_args.begin(), ip_args.end());
    return RunHelper(argv);
  }

  // Starts the daemon in its namespaces; wlan0 gets `address` (none if empty).
  void StartDaemon(const std::string& address = kAddress) {
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    out_fd_ = out[0];
    fcntl(out_fd_, F_SETFL, O_NONBLOCK);

    // Runs inside the new namespaces: makes wlan0, puts the box's folders in
    // place of the driver's and becomes the daemon.
    const std::string script =
        "set -e\n"
        "if [ \"$4\" = 1 ]; then\n"
        "  ip link add wlan0 type veth peer name wlan0peer\n"
        "  if [ -n \"$3\" ]; then ip addr add \"$3\" dev wlan0; fi\n"
        "fi\n"
        "mount --bind \"$1/platform\" /sys/devices/platform\n"
        "mount --bind \"$1/virtual\" /sys/devices/virtual\n"
        "exec \"$2\"\n";
    std::vector<std::string> argv = UnshareArgs(Support().mode);
    argv.insert(argv.end(), {"--", "/bin/sh", "-c", script, "sh", root_, PANELSTATD_BIN,
                             address.empty() ? "" : address + "/24", HaveWlan0() ? "1" : "0"});

    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "PATH=", 5) != 0) env_strings.push_back(*e);
    }
    env_strings.push_back("PATH=" + root_ + "/bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
    std::vector<char*> env;
    for (std::string& s : env_strings) env.push_back(s.data());
    env.push_back(nullptr);

    pid_ = Spawn(argv, env.data(), out[1], true);
    close(out[1]);
    ASSERT_GT(pid_, 0);

    // Wait until the setup shell has become the daemon.
    const auto deadline = Clock::now() + seconds(10);
    for (;;) {
      std::ifstream comm("/proc/" + std::to_string(pid_) + "/comm");
      std::string name;
      std::getline(comm, name);
      if (name == "panelstatd") break;
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        FAIL() << "setting up the box failed (wait status " << status << ")";
      }
      ASSERT_LT(Clock::now(), deadline) << "daemon did not start";
      std::this_thread::sleep_for(milliseconds(5));
    }
  }

  // Stops the daemon by its pid, then whatever shell it left running in its
  // process group.
  void StopDaemon() {
    if (pid_ <= 0) return;
    int status = 0;
    EXPECT_EQ(waitpid(pid_, &status, WNOHANG), 0) << "daemon exited early, wait status " << status;
    kill(pid_, SIGKILL);
    EXPECT_NE(WaitUntil(pid_, Clock::now() + seconds(10)), -1) << "daemon did not stop";
    kill(-pid_, SIGKILL);
    pid_ = -1;
    if (out_fd_ >= 0) close(out_fd_);
    out_fd_ = -1;
  }

  long PassCount() const {
    struct stat st;
    return stat((root_ + "/passes").c_str(), &st) == 0 ? static_cast<long>(st.st_size) : 0;
  }

  void Drain() {
    ReadAvailable(flag_fd_, flag_buffer_);
    TakeLines(flag_buffer_, pending_.codes);
    if (out_fd_ >= 0) ReadAvailable(out_fd_, out_buffer_);
    TakeLines(out_buffer_, pending_.lines);
  }

  // Waits until pass number `count` has begun, which means every pass before
  // it has finished.
  bool WaitForPassStart(long count) {
    const auto deadline = Clock::now() + seconds(5 + (count - PassCount()) * 3);
    while (PassCount() < count) {
      Drain();
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        ADD_FAILURE() << "daemon exited, wait status " << status;
        return false;
      }
      if (Clock::now() >= deadline) {
        ADD_FAILURE() << "timed out waiting for pass " << count << " (at " << PassCount() << ")";
        return false;
      }
      std::this_thread::sleep_for(milliseconds(10));
    }
    Drain();
    return true;
  }

  // Waits until at least one whole pass has run after the box was changed and
  // returns everything the daemon did since the last look.
  Activity Settle(int passes = 1) {
    WaitForPassStart(PassCount() + passes + 1);
    return Take();
  }

  // Waits for the daemon's first pass after start-up to finish.
  Activity FirstPass() {
    WaitForPassStart(2);
    return Take();
  }

  Activity Take() {
    Drain();
    Activity a = std::move(pending_);
    pending_ = Activity{};
    return a;
  }

  std::string root_;
  int flag_fd_ = -1;
  int out_fd_ = -1;
  pid_t pid_ = -1;
  std::string flag_buffer_;
  std::string out_buffer_;
  Activity pending_;
};

TEST_F(PanelBoxTest, FirstPassWritesEveryConditionThenStaysQuietAndIdle) {
  StartDaemon();
  const Activity first = FirstPass();
  EXPECT_THAT(first.codes, ElementsAreArray(DefaultFullPass()));
  if (HaveWlan0()) {
    EXPECT_THAT(first.lines, ElementsAre(std::string("get_local_ip wlan0 ip: ") + kAddress));
  } else {
    EXPECT_EQ(first.CountLines("wifi no link"), 1);
  }

  // Nothing changes: no writes, no notices, and the daemon mostly sleeps.
  const long passes_before = PassCount();
  const double cpu_before = CpuSeconds(pid_);
  const auto t0 = Clock::now();
  const Activity idle = Settle(3);
  const double cpu = CpuSeconds(pid_) - cpu_before;
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  const long passes = PassCount() - passes_before;
  EXPECT_THAT(idle.codes, IsEmpty());
  EXPECT_THAT(idle.NoticeLines(), IsEmpty());

  const double share = cpu / elapsed;
  std::cout << "panelstatd idle: " << cpu << " s CPU over " << elapsed << " s (" << share * 100.0
            << "% of a core), " << passes << " passes\n";
  EXPECT_LT(share, 0.25) << "the daemon keeps a core busy while nothing happens";
  // Passes are paced by a one-second sleep.
  EXPECT_GE(passes, 1);
  EXPECT_LE(passes, static_cast<long>(elapsed) + 2);
}

// Where the shell finds no getprop (a host that is not Android) the daemon
// says so once, the shell's complaint is not repeated on every pass, and the
// daemon works as soon as getprop answers.
TEST_F(PanelBoxTest, AMissingGetpropIsSaidOnce) {
  const std::string passes = "printf . >> '" + root_ + "/passes'\n";
  // Like the shell for a missing command: a complaint on standard error, 127.
  ASSERT_TRUE(WriteScript("getprop", passes +
                                         "[ \"$(readlink /proc/$$/fd/2)\" = /dev/null ] || "
                                         "printf x >> '" + root_ + "/complaints'\n"
                                         "exit 127\n"));
  StartDaemon();
  const Activity missing = Settle(3);
  EXPECT_THAT(missing.codes, IsEmpty());
  EXPECT_THAT(missing.lines,
              ElementsAre("getprop not found (not an Android system?): the display stays idle "
                          "until it is; said once"));
  std::ifstream complaints(root_ + "/complaints");
  std::string said;
  std::getline(complaints, said);
  EXPECT_EQ(said, "x") << "the shell's complaint reached standard error on more than one pass";

  ASSERT_TRUE(WriteScript("getprop", passes + "cat '" + root_ + "/prop'\n"));
  const Activity found = Settle();
  EXPECT_THAT(found.codes, ElementsAreArray(DefaultFullPass()));
}

TEST_F(PanelBoxTest, DisabledPassesWriteNothingAndReenablingRewritesEveryCode) {
  SetProperty("");  // unset
  StartDaemon();
  Activity a = Settle();
  EXPECT_THAT(a.codes, IsEmpty());
  EXPECT_THAT(a.lines, IsEmpty()) << "a disabled pass looks at nothing";

  SetProperty("true");
  EXPECT_THAT(Settle().codes, ElementsAreArray(DefaultFullPass()));

  SetProperty("false");
  EXPECT_THAT(Settle().codes, IsEmpty());
  // Changes while disabled are not acted on until the daemon is enabled again,
  // and then every code is written, changed or not.
  SetDf(kDfHeader);
  EXPECT_THAT(Settle().codes, IsEmpty());
  SetProperty("true");
  std::vector<std::string> want = DefaultFullPass();
  want[1] = "00";
  EXPECT_THAT(Settle().codes, ElementsAreArray(want));
  EXPECT_THAT(Settle().codes, IsEmpty());
}

TEST_F(PanelBoxTest, CardAndHdmiChangesWriteOnlyTheChangedCodes) {
  StartDaemon();
  ASSERT_THAT(FirstPass().codes, ElementsAreArray(DefaultFullPass()));

  // Several changes at once may be split over two passes, so only the set of
  // codes is compared; the order within a pass is checked by the full passes.
  SetHdmi("0\n");
  SetDf(std::string(kDfHeader) + kDfMmc);
  EXPECT_THAT(Settle().codes, UnorderedElementsAreArray({"50", "00", "31"}));

  SetDf(std::string(kDfHeader) + kDfSd + kDfMmc);
  EXPECT_THAT(Settle().codes, ElementsAre("01"));

  // Only lines that name the card mount points count; "sd" and "mmc" elsewhere
  // in the table do not.
  SetDf(std::string(kDfHeader) + "/dev/block/sda1 1000 10 990 1% /mnt/usb\n" +
        "/dev/block/mmcblk0p9 1000 10 990 1% /data\n");
  EXPECT_THAT(Settle().codes, UnorderedElementsAreArray({"00", "30"}));
}

TEST_F(PanelBoxTest, HdmiStateCountsOnlyALeadingZeroOrOne) {
  StartDaemon();
  ASSERT_THAT(FirstPass().codes, ElementsAreArray(DefaultFullPass()));

  struct Step {
    const char* content;  // nullptr: the state file is missing
    std::vector<std::string> want;
  };
  const Step steps[] = {
      {"2\n", {}},       // neither 0 nor 1
      {"", {}},          // empty file: nothing read
      {"1\n", {}},       // still on: the odd states changed nothing
      {"0\n", {"50"}},
      {" 1\n", {}},      // the first byte counts, not the first digit
      {nullptr, {}},     // no state file: the icon is left alone
      {"0\n", {}},
      {"1", {"51"}},     // no newline needed
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.content == nullptr ? std::string("(missing)") : "\"" + std::string(step.content) + "\"");
    SetHdmi(step.content);
    EXPECT_THAT(Settle().codes, ElementsAreArray(step.want));
  }
}

TEST_F(PanelBoxTest, LosingTheWifiAddressReportsNoLinkOnce) {
  if (!HaveWlan0()) {
    GTEST_SKIP() << "cannot create a veth interface named wlan0 in a network namespace";
  }
  StartDaemon();
  ASSERT_THAT(FirstPass().codes, ElementsAreArray(DefaultFullPass()));

  ASSERT_TRUE(Ip({"addr", "del", std::string(kAddress) + "/24", "dev", "wlan0"}));
  Activity lost = Settle();
  EXPECT_THAT(lost.codes, ElementsAre("60"));
  EXPECT_THAT(lost.NoticeLines(), ElementsAre("wifi no link"));
  const std::string request_failed = std::string("ioctl error: ") + std::strerror(EADDRNOTAVAIL);
  EXPECT_GE(lost.CountLines(request_failed), 1);

  // Still no address: the failed request is reported each pass, nothing else.
  Activity still = Settle(2);
  EXPECT_THAT(still.codes, IsEmpty());
  EXPECT_THAT(still.NoticeLines(), IsEmpty());
  EXPECT_GE(still.CountLines(request_failed), 2);

  ASSERT_TRUE(Ip({"addr", "add", std::string(kOtherAddress) + "/24", "dev", "wlan0"}));
  Activity back = Settle();
  EXPECT_THAT(back.codes, ElementsAre("61"));
  // The pass under way when the address came back may still report the failed
  // request.
  EXPECT_THAT(back.NoticeLines(),
              ElementsAre(std::string("get_local_ip wlan0 ip: ") + kOtherAddress));
}

TEST_F(PanelBoxTest, MissingWlan0CountsAsNoLink) {
  if (!HaveWlan0()) {
    GTEST_SKIP() << "cannot create a veth interface named wlan0 in a network namespace";
  }
  StartDaemon();
  ASSERT_THAT(FirstPass().codes, ElementsAreArray(DefaultFullPass()));

  ASSERT_TRUE(Ip({"link", "del", "wlan0"}));
  Activity gone = Settle();
  EXPECT_THAT(gone.codes, ElementsAre("60"));
  EXPECT_THAT(gone.NoticeLines(), ElementsAre("wifi no link"));
  EXPECT_GE(gone.CountLines(std::string("ioctl error: ") + std::strerror(ENODEV)), 1);
}

// Asked for help, the daemon says what it is and ends instead of starting;
// an unexpected argument is refused.
TEST(PanelstatdCommandLineTest, HelpEndsWithAUsageLineAndOtherArgumentsAreRefused) {
  EXPECT_TRUE(RunHelper({PANELSTATD_BIN, "--help"}, true));
  EXPECT_TRUE(RunHelper({PANELSTATD_BIN, "-h"}, true));
  EXPECT_FALSE(RunHelper({PANELSTATD_BIN, "--start"}, true));
}

}  // namespace
