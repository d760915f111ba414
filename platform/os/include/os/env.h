// Process environment kept in a table of the layer, so that values set at run time reach started programs
// without racing setenv against other threads' getenv.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/err.h"

namespace os::env {
OS_API std::optional<std::string> get(std::string_view name);
// 87 for an empty name or one holding '='.
OS_API Result set(std::string_view name, std::string_view value);
OS_API Result unset(std::string_view name);
// Stops set/unset from calling setenv(3): called by os::thread once a second thread exists.
OS_API void freezeProcessEnvironment();

// An explicit environment for a child.
class OS_API Block {
 public:
  static Block current();  // snapshot of the process table
  void set(std::string_view name, std::string_view value);
  void unset(std::string_view name);
  std::optional<std::string> get(std::string_view name) const;
  std::vector<std::string> entries() const;  // "NAME=value", for execve

 private:
  std::map<std::string, std::string, std::less<>> vars_;
};
// %NAME% expansion; unknown names stay as written. SystemRoot and TEMP/TMP have defaults when unset.
OS_API std::string expand(std::string_view text);
}  // namespace os::env
