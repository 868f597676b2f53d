/*
 * Turns a text-format file into message bytes by running protoc as a child process: the input file
 * becomes its standard input, and two temporary files take its standard output and standard error.
 * Since these are files and not pipes, the parent can wait for the child to end and read both
 * afterwards, with no pipe buffer that could fill and block protoc. The caller's bytes are
 * assigned only once protoc has exited with status 0.
 */
#include "tools/common/text_format.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tools/common/sensor_log_io.h"

extern char** environ;

namespace keelmark_tools {
namespace {

constexpr char kPackage[] = "location.tenebrel.keelmark";

bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// An anonymous temporary file, open for reading and writing.
int TemporaryFile() {
  const char* dir = std::getenv("TMPDIR");
  std::string name = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") +
                     "/keelmark-encode-XXXXXX";
  // mkstemp writes the chosen name over the X's, so it needs the string's own writable buffer.
  const int fd = mkstemp(&name[0]);
  // The name goes at once, while the open descriptor keeps the file alive; closing it frees the
  // space, with nothing left to delete on an error path.
  if (fd >= 0) unlink(name.c_str());
  return fd;
}

std::string ReadAll(int fd) {
  std::string out;
  // The child wrote through a duplicate of this descriptor, which shares its offset, so the offset
  // stands at the end of the output until it is moved back.
  if (lseek(fd, 0, SEEK_SET) != 0) return out;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof(buffer))) > 0) out.append(buffer, static_cast<size_t>(n));
  return out;
}

// The first line of protoc's complaint, without protoc's name for the input.
std::string FirstLine(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  const std::string input_prefix = "input:";
  if (line.rfind(input_prefix, 0) == 0) line = "line " + line.substr(input_prefix.size());
  return line;
}

// The schemas installed with the program (beside its bin/ folder), else
// those of the sources it was built from.
std::string SchemaDir() {
  char program[4096];
  // readlink does not terminate the text, so the string is built from the returned length.
  const ssize_t n = readlink("/proc/self/exe", program, sizeof(program) - 1);
  if (n > 0) {
    std::string dir(program, static_cast<size_t>(n));
    dir = dir.substr(0, dir.rfind('/') + 1) + KEELMARK_INSTALLED_PROTO_DIR;
    struct stat st;
    if (stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return dir;
  }
  return KEELMARK_PROTO_DIR;
}

}  // namespace

bool IsTextFormatPath(const std::string& path) {
  return EndsWith(path, ".txtpb") || EndsWith(path, ".textproto") || EndsWith(path, ".pbtxt");
}

bool EncodeTextFormat(const std::string& path, const std::string& proto_file,
                      const std::string& message, std::string* bytes, std::string* error) {
  std::ifstream probe;
  if (!OpenInputFile(path, &probe, error)) return false;
  probe.close();
  const char* env_dir = std::getenv("KEELMARK_PROTO_DIR");
  // A variable that is set but empty counts as unset.
  const std::string proto_dir = env_dir != nullptr && *env_dir != '\0' ? env_dir : SchemaDir();
  struct stat st;
  if (stat((proto_dir + "/" + proto_file).c_str(), &st) != 0) {
    *error = path + ": cannot encode the text: no schema " + proto_dir + "/" + proto_file +
             " (set KEELMARK_PROTO_DIR)";
    return false;
  }

  const int in = open(path.c_str(), O_RDONLY);
  const int out = TemporaryFile();
  const int err = TemporaryFile();
  std::string arg_encode = std::string("--encode=") + kPackage + "." + message;
  std::string arg_include = "-I" + proto_dir;
  std::string arg_proto = proto_dir + "/" + proto_file;
  std::string protoc = KEELMARK_PROTOC;
  std::vector<char*> argv = {&protoc[0], &arg_encode[0], &arg_include[0], &arg_proto[0], nullptr};

  int status = -1;
  // Keeps this value when one of the three descriptors could not be opened, so that case takes the
  // same error return as a failed spawn.
  int spawn_error = EBADF;
  if (in >= 0 && out >= 0 && err >= 0) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
    pid_t pid = 0;
    spawn_error = posix_spawnp(&pid, protoc.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawn_error == 0) {
      // A signal can interrupt the wait with EINTR; without the retry, status would be read before
      // the child had ended.
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  const std::string encoded = out >= 0 ? ReadAll(out) : std::string();
  const std::string complaint = err >= 0 ? ReadAll(err) : std::string();
  for (int fd : {in, out, err}) {
    if (fd >= 0) close(fd);
  }
  if (spawn_error != 0) {
    *error = path + ": cannot run protoc (" + protoc + "): " + std::strerror(spawn_error);
    return false;
  }
  // Death by a signal counts as a failure too, perhaps with no complaint to quote.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    *error = path + ": not a valid text-format " + message +
             (complaint.empty() ? std::string() : ": " + FirstLine(complaint));
    return false;
  }
  *bytes = encoded;
  return true;
}

}  // namespace keelmark_tools
