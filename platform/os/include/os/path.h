// File paths: Windows-style texts from settings and documents turned native, and plain path helpers.
#pragma once
#include <string>
#include <string_view>

#include "os/err.h"

namespace os::path {
// '\' → '/'; "X:\rest" → root/drives/x/rest; "\rest" → root/drives/c/rest; "\\srv\share\rest" →
// root/unc/srv/share/rest; native paths unchanged.
OS_API std::string toNative(std::string_view p);
OS_API std::string join(std::string_view dir, std::string_view name);
OS_API std::string baseName(std::string_view);
OS_API std::string dirName(std::string_view);
OS_API std::string cutAtFirstDot(std::string_view);
OS_API std::string cutAtLastDot(std::string_view);
OS_API bool isAbsolute(std::string_view);
}  // namespace os::path
