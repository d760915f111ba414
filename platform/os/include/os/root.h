// The machine root: where all machine-wide state lives, the prefix of named objects, program and library
// dirs.
#pragma once
#include <string>
#include <string_view>

#include "os/err.h"

namespace os::root {
// $HALVERN_ROOT (realpath); default /var/lib/halvern for uid 0, else $XDG_STATE_HOME/halvern or
// ~/.local/state/halvern. Created 0770 on first use.
OS_API const std::string& path();
// path()/sub, created 0770 on first use.
OS_API std::string dir(std::string_view sub);
// "hv" + 8 hex digits of FNV-1a-32 over path(): two roots never share a named object.
OS_API const std::string& objectPrefix();
// $HALVERN_BIN, else the directory of /proc/self/exe.
OS_API std::string binDir();
// $HALVERN_LIB, else binDir()/../lib.
OS_API std::string libDir();
// Forget cached values (tests that switch roots in-process).
OS_API void reset();
// Gives a newly created file or directory the group of the root directory (when the process may) so that
// every program of the installation can use it.
OS_API void adoptGroup(int fd);
OS_API void adoptGroup(const std::string& path);
}  // namespace os::root
