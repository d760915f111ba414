// Small helpers for tests that need settings or a groupware settings file in their machine root.
// Every helper works on the current HALVERN_ROOT (the fixture's), reports a failure through gtest and returns
// false (or nullopt) instead of throwing.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hvtest {
// HKEY_LOCAL_MACHINE\<key>, created with its parents.
bool createHiveKey(std::string_view key);
bool writeHiveText(std::string_view key, std::string_view name, std::string_view value);
bool writeHiveNumber(std::string_view key, std::string_view name, std::uint32_t value);
// Sections and value lines of the hive's text format, merged in one write; the header line is optional:
//   [Software\Tarnwell\Halvern]
//   "Number of Partitions"=dword:00000002
bool importHive(std::string_view text);
std::optional<std::string> readHiveText(std::string_view key, std::string_view name);
std::optional<std::uint32_t> readHiveNumber(std::string_view key, std::string_view name);

// Writes <dir>/quillo.ini: the line "[Quillo]", then one "Name=Value" line per variable, in the order given.
// Creates the directory. Returns the file's path (empty on failure).
std::string writeQuilloIni(const std::string& dir,
                           const std::vector<std::pair<std::string, std::string>>& vars);
}  // namespace hvtest
