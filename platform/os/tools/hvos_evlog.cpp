// hvos evlog show [log] [--machine root]: event log entries for people.
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

#include "hvos.h"
#include "os/evlog.h"

namespace {
const char* typeName(std::uint16_t t) {
  switch (t) {
    case os::evlog::Error:
      return "Error";
    case os::evlog::Warning:
      return "Warning";
    case os::evlog::Information:
      return "Information";
    case os::evlog::AuditSuccess:
      return "AuditSuccess";
    case os::evlog::AuditFailure:
      return "AuditFailure";
  }
  // Reached for a type outside the five above, so an unusual entry is still listed.
  return "Other";
}

int evlogMain(int argc, char** argv) {
  if (argc < 2 || std::string_view(argv[1]) != "show") {
    std::fprintf(stderr, "usage: hvos evlog show [log] [--machine root]\n");
    return 2;
  }
  // These stand unless the arguments replace them; a plain argument names the log.
  std::string log = "Application", machine;
  for (int i = 2; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--machine" && i + 1 < argc)
      machine = argv[++i];
    else
      log = a;
  }
  std::vector<os::evlog::Entry> entries;
  // Any nonzero Result is a failure and exits with 1, while wrong usage exits with 2.
  if (os::Result r = os::evlog::read(machine, log, entries)) {
    std::fprintf(stderr, "hvos: cannot read the %s log: %s\n", log.c_str(), os::err::text(r).c_str());
    return 1;
  }
  for (const auto& e : entries) {
    // timeMs counts milliseconds since 1970, so 1500 becomes second 1. gmtime_r breaks it down as
    // UTC, which makes the listing independent of the local time zone.
    time_t secs = static_cast<time_t>(e.timeMs / 1000);
    struct tm tm {};
    gmtime_r(&secs, &tm);
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
    std::string text;
    // The separator is added only once text holds something: a and b give "a | b".
    for (const auto& s : e.strings) text += (text.empty() ? "" : " | ") + s;
    // The user label and name are two separate arguments, both empty when the entry has no user.
    std::printf("%u %s %-11s %s cat %u id %u pid %u%s%s: %s\n", e.record, when, typeName(e.type),
                e.source.c_str(), e.category, e.eventId, e.pid, e.user.empty() ? "" : " user ",
                e.user.c_str(), text.c_str());
  }
  return 0;
}

HvosCommand command("evlog", &evlogMain, "evlog show [log] [--machine root]");
}  // namespace
