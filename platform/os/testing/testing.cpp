/*
 * Gives a test a fresh temporary root directory and afterwards puts back the earlier HALVERN_ROOT,
 * or unsets it if there was none. The variable is changed in both environments before the root is
 * reset, on the way in and on the way out.
 */
#include "os/testing.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "os/env.h"
#include "os/root.h"
#include "os/sync.h"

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
  // Both the C environment (for children that read it at exec) and the layer's table.
  setenv("HALVERN_ROOT", path_.c_str(), 1);
  os::env::set("HALVERN_ROOT", path_);
  os::root::reset();
}

TempRoot::~TempRoot() {
  // Runs first, while HALVERN_ROOT still names the temporary root and its directory exists.
  os::sync::removeAllObjects();
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  if (hadPrevious_) {
    setenv("HALVERN_ROOT", previous_.c_str(), 1);
    os::env::set("HALVERN_ROOT", previous_);
  } else {
    unsetenv("HALVERN_ROOT");
    os::env::unset("HALVERN_ROOT");
  }
  os::root::reset();
}

std::string testProgramPath() {
  const char* bin = std::getenv("HALVERN_BIN");
  return std::string(bin ? bin : ".") + "/os_testprog";
}
}  // namespace os::testing
