#include "os/testing.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace os::testing {
TempRoot::TempRoot() {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/hvroot.XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
  if (const char* p = std::getenv("HALVERN_ROOT")) {
    hadPrevious_ = true;
    previous_ = p;
  }
  setenv("HALVERN_ROOT", path_.c_str(), 1);
}

TempRoot::~TempRoot() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  if (hadPrevious_)
    setenv("HALVERN_ROOT", previous_.c_str(), 1);
  else
    unsetenv("HALVERN_ROOT");
}

std::string testProgramPath() {
  const char* bin = std::getenv("HALVERN_BIN");
  return std::string(bin ? bin : ".") + "/os_testprog";
}
}  // namespace os::testing
