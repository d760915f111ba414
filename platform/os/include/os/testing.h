// Test support: a fresh machine root per test.
#pragma once
#include <string>

#include "os/err.h"

namespace os::testing {
// Creates a temporary root, points HALVERN_ROOT at it and removes it (with its named objects) on destruction.
class OS_API TempRoot {
 public:
  TempRoot();
  ~TempRoot();
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string previous_;
  bool hadPrevious_ = false;
};
// Path of the layer's test program os_testprog.
OS_API std::string testProgramPath();
}  // namespace os::testing
