// Settings of the statistic-definition store and of the rename propagation: a setting with its default, and
// a directory from a setting made ready to take a file name (settings write directories with or without a
// separator at the end, in either style).
#pragma once
#include <string>

#include "hvrt/hvparam.h"

namespace hvpm_settings {

// The suite's folder of the platform's data directory, where its databases are found without settings.
inline constexpr const char* kDefaultDirectory = "halvern";

// The setting of that component (below 0: of the program's own component), or the fallback when it is
// absent or empty.
inline std::string setting(const char* name, const char* section, int component, const char* fallback) {
  char buffer[257] = "";
  const int found = component < 0 ? GetParamString(name, buffer, section)
                                  : GetParamStringEx(name, buffer, section, component);
  buffer[256] = '\0';
  return found && buffer[0] ? std::string(buffer) : std::string(fallback);
}

// The directory with a separator at its end: '/' unless it ends in '/' or '\' already; "" stays "".
inline std::string directory(std::string path) {
  if (!path.empty() && path.back() != '/' && path.back() != '\\') path += '/';
  return path;
}

}  // namespace hvpm_settings
