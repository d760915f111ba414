// Helpers shared by the runtime's own units; not exported.
#pragma once
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace hvrt_detail {
// A log file path as the code forms it ("\name" = root of the current drive, drive letters) made native.
std::string nativePath(std::string_view path);
// "atoi": leading blanks, a sign and digits; anything else gives 0; clamped to the 32-bit range.
int toInt(std::string_view text);
// The partition used in component paths of the settings store; set by GetPartition.
void rememberPartition(int partition);
// The settings paths read the partition anew at their next use.
void forgetPartition();
// The settings root below HKEY_LOCAL_MACHINE.
inline constexpr const char* kSettingsRoot = "Software\\Tarnwell\\Halvern";
}  // namespace hvrt_detail
