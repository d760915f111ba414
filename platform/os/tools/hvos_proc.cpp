// hvos proc list [name]: processes as the suite sees them (pid, parent, short name, program).
#include <cstdio>
#include <string_view>

#include "hvos.h"
#include "os/proc.h"
#include "os/text.h"

namespace {
int procMain(int argc, char** argv) {
  if (argc < 2 || argc > 3 || std::string_view(argv[1]) != "list") {
    std::fprintf(stderr, "usage: hvos proc list [name]\n");
    return 2;
  }
  for (const auto& p : os::proc::list()) {
    if (argc == 3 && !os::text::asciiEqual(p.name, argv[2])) continue;
    std::printf("%7u %7u %-20s %s\n", p.pid, p.ppid, p.name.c_str(), p.exePath.c_str());
  }
  return 0;
}

HvosCommand command("proc", &procMain, "proc list [name]");
}  // namespace
