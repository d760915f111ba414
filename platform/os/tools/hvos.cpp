// hvos: inspect and edit the machine's settings hive, services, event log, objects and performance data.
// Invoked as "net", it maps "net start|stop <service>" to "svc start|stop <service>".
#include "hvos.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {
// Only the pointers are kept, so name and usage must live as long as the program; string literals
// do.
struct Entry {
  const char* name;
  HvosCommand::Fn fn;
  const char* usage;
};

// Commands register from static constructors in other source files, whose order is not fixed. A
// static inside the function is built on first use, so the table exists before the first
// push_back.
std::vector<Entry>& table() {
  static std::vector<Entry> t;
  return t;
}

int usage() {
  std::fprintf(stderr, "usage: hvos <command> [arguments]\n");
  for (const auto& e : table()) std::fprintf(stderr, "  %s\n", e.usage);
  return 2;
}

// The pointer leads into the vector and would dangle if a later registration made it grow; main
// looks up only after static registration. Null means that no command has exactly this name.
const Entry* lookup(const char* name) {
  for (const auto& e : table())
    if (std::strcmp(e.name, name) == 0) return &e;
  return nullptr;
}
}  // namespace

HvosCommand::HvosCommand(const char* name, Fn fn, const char* usageText) {
  table().push_back(Entry{name, fn, usageText});
}

int main(int argc, char** argv) {
  const char* self = argc > 0 ? argv[0] : "hvos";
  const char* slash = std::strrchr(self, '/');
  // A path such as /usr/bin/net is cut down to net, so a link of that name selects the mode.
  std::string base = slash ? slash + 1 : self;
  if (base == "net") {
    if (argc < 3 || (std::strcmp(argv[1], "start") != 0 && std::strcmp(argv[1], "stop") != 0)) {
      std::fprintf(stderr, "usage: net start|stop <service>\n");
      return 2;
    }
    const Entry* svc = lookup("svc");
    if (!svc) {
      std::fprintf(stderr, "net: services are not available in this build\n");
      return 1;
    }
    // "net stop web" becomes svc, stop, web and a closing null. The null is not counted, so the
    // function gets argc 3.
    std::vector<char*> args;
    static char svcName[] = "svc";
    args.push_back(svcName);
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    return svc->fn(static_cast<int>(args.size() - 1), args.data());
  }
  if (argc < 2 || std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0) return usage();
  const Entry* e = lookup(argv[1]);
  if (!e) {
    std::fprintf(stderr, "hvos: unknown command \"%s\"\n", argv[1]);
    return usage();
  }
  return e->fn(argc - 1, argv + 1);
}
