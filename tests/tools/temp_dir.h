// A fresh directory under /tmp, removed with everything in it at the end of
// the scope.
#ifndef TESTS_TOOLS_TEMP_DIR_H_
#define TESTS_TOOLS_TEMP_DIR_H_

#include <stdlib.h>

#include <cstdlib>
#include <string>

namespace keelmark_test {

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/keelmark_tools_XXXXXX";
    if (mkdtemp(pattern) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Empty when the directory could not be made.
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace keelmark_test

#endif  // TESTS_TOOLS_TEMP_DIR_H_
