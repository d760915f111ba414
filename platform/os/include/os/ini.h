// INI files ("private profile" files): [section] and key=value lines, case-insensitive lookup, in-place
// rewrites.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "os/err.h"

namespace os::ini {
// The first matching section, then its first matching key; blanks trimmed and one pair of quotes removed.
OS_API std::optional<std::string> getString(std::string_view file, std::string_view section,
                                            std::string_view key);
// Copies at most size - 1 characters and a NUL (the default when the key is absent); returns the number
// copied.
OS_API std::uint32_t getString(std::string_view file, std::string_view section, std::string_view key,
                               const char* defaultText, char* out, std::uint32_t size);
OS_API std::vector<std::pair<std::string, std::string>> getSection(std::string_view file,
                                                                   std::string_view section);
OS_API std::vector<std::string> sectionNames(std::string_view file);
// value == nullptr deletes the key, key == nullptr the whole section. Other lines stay as they were; the file
// is rewritten through a temporary file and rename under an exclusive lock.
OS_API Result writeString(std::string_view file, std::string_view section, const char* key,
                          const char* value);
}  // namespace os::ini
