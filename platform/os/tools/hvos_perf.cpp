// hvos perf ...: performance objects, their counters and instances, and single values.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "hvos.h"
#include "os/perf.h"

namespace {
int perfMain(int argc, char** argv) {
  // A missing verb becomes an empty string, which matches no branch and ends at the usage text.
  const std::string verb = argc > 1 ? argv[1] : "";
  if (verb == "objects") {
    for (const auto& n : os::perf::objectNames()) std::printf("%s\n", n.c_str());
    return 0;
  }
  if (verb == "items" && argc > 2) {
    os::perf::Items items;
    if (os::perf::objectItems(argv[2], items) != os::perf::kOk) {
      std::fprintf(stderr, "perf: no object %s\n", argv[2]);
      return 2;
    }
    std::printf("counters:\n");
    for (const auto& c : items.counters) std::printf("  %s\n", c.c_str());
    // The heading is tied to hasInstances and not to the list, so an object that supports
    // instances but has none now still shows an empty section.
    if (items.hasInstances) {
      std::printf("instances:\n");
      for (const auto& i : items.instances) std::printf("  %s\n", i.c_str());
    }
    return 0;
  }
  if (verb == "read" && argc > 2) {
    os::perf::Query q;
    os::perf::Query::open(q);
    std::uint32_t id = 0;
    std::uint32_t r = q.addCounter(argv[2], id);
    if (r == os::perf::kOk) {
      q.collect();
      double v = 0;
      r = q.value(id, v);
      // Only this status is worth a retry, since a rate needs two samples. The half second between
      // them is the interval that the printed rate covers; a plain value is printed without the
      // delay.
      if (r == os::perf::kInvalidData) {  // a rate: take a second sample
        ::usleep(500000);
        q.collect();
        r = q.value(id, v);
      }
      if (r == os::perf::kOk) {
        std::printf("%s = %.3f\n", argv[2], v);
        return 0;
      }
    }
    // Shared by both failures: r holds the status of addCounter or, if that succeeded, of the last
    // value call.
    std::fprintf(stderr, "perf: %s: status 0x%08X\n", argv[2], r);
    return 2;
  }
  std::fprintf(stderr, "usage: perf objects | items <object> | read <path>\n");
  return 2;
}

HvosCommand reg("perf", &perfMain, "perf objects | items <object> | read <path>");
}  // namespace
