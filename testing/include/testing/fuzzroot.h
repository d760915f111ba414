// Fuzz support: one machine root for the whole run of a target, with its logs inside it.
#pragma once
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "hvrt/hvparam.h"
#include "os/testing.h"

namespace hvtest {
// The run's machine root (HALVERN_ROOT, removed at exit) with "Logs Directory" at its logs/, so that what a
// target logs never falls back to the working directory (a run by hand from the tree would write there).
// The first call makes it; a root that cannot be made ends the run.
inline const std::string& fuzzRoot() {
  static os::testing::TempRoot root;
  static const bool made = [] {
    const std::string logs = root.path() + "/logs";
    return ::mkdir(logs.c_str(), 0700) == 0 &&
           SetParamStringEx("Logs Directory", logs.c_str(), "Logs", HV_COMPONENT_BREVANT) == 1;
  }();
  if (!made) std::abort();
  return root.path();
}
}  // namespace hvtest
