// hvos obj list|clean: the named objects of this machine root and who holds them.
#include <cstdio>
#include <cstring>
#include <string>

#include "hvos.h"
#include "os/sync.h"

namespace {
const char* kindName(os::sync::Kind k) {
  switch (k) {
    case os::sync::Kind::Mutex:
      return "mutex";
    case os::sync::Kind::Event:
      return "event";
    case os::sync::Kind::Semaphore:
      return "semaphore";
    case os::sync::Kind::Memory:
      return "memory";
  }
  // The switch has no default, so a compiler can warn when a new Kind lacks a case; a value
  // outside the enum ends up here.
  return "?";
}

int objMain(int argc, char** argv) {
  // argc counts the command name itself, so 2 means exactly one verb and extra arguments lead to
  // the usage text.
  if (argc == 2 && std::strcmp(argv[1], "list") == 0) {
    for (const auto& o : os::sync::listObjects()) {
      std::string pids;
      // Holders 12 and 40 are shown as 12,40, and an object without holders as a dash.
      for (auto p : o.holderPids) pids += (pids.empty() ? "" : ",") + std::to_string(p);
      std::printf("%-9s %-40s %s\n", kindName(o.kind), o.name.c_str(), pids.empty() ? "-" : pids.c_str());
    }
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "clean") == 0) {
    std::printf("%zu stale objects removed\n", os::sync::removeStaleObjects());
    return 0;
  }
  std::fprintf(stderr, "usage: hvos obj list|clean\n");
  return 2;
}

HvosCommand command("obj", &objMain, "obj list|clean");
}  // namespace
