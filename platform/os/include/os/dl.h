// Dynamic libraries loaded by the suite's names ("hvrt.dll" finds libhvrt.so), searched in the installation
// first.
#pragma once
#include <string>
#include <string_view>

#include "os/err.h"

namespace os::dl {
// "hvrt.dll" → "libhvrt.so"; "x" → "libx.so"; "libx.so*" unchanged.
OS_API std::string mapName(std::string_view);

class OS_API Library {
 public:
  Library() = default;
  ~Library();
  Library(Library&&) noexcept;
  Library& operator=(Library&&) noexcept;
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  static Result load(std::string_view name, Library& out);  // 0; 2 not found or not loadable
  void* symbol(std::string_view name) const;                // nullptr, last() = 1522
  std::string loadError() const;                            // dlerror text
  bool unload();                                            // true when the library really left the process
  bool loaded() const { return handle_ != nullptr; }

 private:
  void* handle_ = nullptr;
  std::string path_;
  std::string error_;
};
}  // namespace os::dl
