// hvos svc ...: the service table and service control; also what "net start|stop <service>" runs.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "hvos.h"
#include "os/err.h"
#include "os/svc.h"

namespace {
// Tries the given text as a service name first, then as a display name. Text that matches neither
// comes back unchanged, so the service call that follows reports the error. On a direct match the
// name from the configuration is used, not the text as typed.
std::string resolve(const char* given) {
  os::svc::Config c;
  if (os::svc::queryConfig(given, c) == os::err::kOk) return c.name;
  if (auto n = os::svc::nameFromDisplayName(given)) return *n;
  return given;
}

// Falls back to the service name when the configuration cannot be read or holds an empty display
// name, so the success messages still name something.
std::string display(const std::string& name) {
  os::svc::Config c;
  return os::svc::queryConfig(name, c) == os::err::kOk && !c.displayName.empty() ? c.displayName : name;
}

// Returns the exit code as well as printing, so a caller can report and leave with "return
// failed(r)".
int failed(os::Result r) {
  std::printf("System error %u has occurred. %s\n", static_cast<unsigned>(r), os::err::text(r).c_str());
  return 2;
}

void printStatus(const std::string& name, const os::svc::Status& s) {
  std::printf(
      "SERVICE_NAME: %s\n  TYPE: %u\n  STATE: %u %s\n  ACCEPTED: %u\n  WIN32_EXIT_CODE: %u\n"
      "  SERVICE_EXIT_CODE: %u\n  CHECKPOINT: %u\n  WAIT_HINT: %u\n  PID: %u\n",
      name.c_str(), s.type, static_cast<unsigned>(s.state), os::svc::stateName(s.state).c_str(),
      s.controlsAccepted, s.win32ExitCode, s.serviceExitCode, s.checkPoint, s.waitHint, s.pid);
}

int svcMain(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: svc list|query|install|remove|start|stop|pause|continue|autostart\n");
    return 2;
  }
  const std::string verb = argv[1];
  if (verb == "list") {
    // Carries the position from one batch to the next. Zero is also the starting value, so the
    // loop ends on it even after kMoreData; going on would list from the beginning again.
    std::uint32_t resume = 0;
    os::Result r;
    do {
      std::vector<os::svc::Entry> batch;
      r = os::svc::enumerate(os::svc::Filter::All, 0, 12288, resume, batch);
      for (const auto& e : batch)
        std::printf("%-32s %-16s %s\n", e.name.c_str(), os::svc::stateName(e.status.state).c_str(),
                    e.displayName.c_str());
    } while (r == os::err::kMoreData && resume != 0);
    return 0;
  }
  if (verb == "autostart") {
    std::uint32_t resume = 0;
    // The whole list is gathered before anything is started, because each start changes which
    // services the Inactive filter matches while the batches are still being read.
    std::vector<os::svc::Entry> all;
    os::Result r;
    do {
      std::vector<os::svc::Entry> batch;
      r = os::svc::enumerate(os::svc::Filter::Inactive, 0, 12288, resume, batch);
      all.insert(all.end(), batch.begin(), batch.end());
    } while (r == os::err::kMoreData && resume != 0);
    int rc = 0;
    for (const auto& e : all) {
      // A service whose configuration cannot be read is passed over without a message and leaves
      // the exit code alone.
      os::svc::Config c;
      if (os::svc::queryConfig(e.name, c) != os::err::kOk || c.startType != os::svc::StartType::Auto)
        continue;
      // Unlike the start verb, this does not wait for Running: "started" means only that the start
      // call returned 0.
      os::Result s = os::svc::start(e.name);
      std::printf("%s: %s\n", e.name.c_str(), s == 0 ? "started" : os::err::text(s).c_str());
      // One failure does not end the loop, and the 2 stays even if later services start.
      if (s != 0) rc = 2;
    }
    return rc;
  }
  // list and autostart have returned by now; everything below reads argv[2].
  if (argc < 3) {
    std::fprintf(stderr, "usage: svc %s <service>\n", verb.c_str());
    return 2;
  }
  // Handled before resolve(), which could turn the new name into that of an existing service with
  // the same display name.
  if (verb == "install") {
    // svc install <name> <display> <command line> [auto|demand|disabled]
    if (argc < 5) {
      std::fprintf(stderr,
                   "usage: svc install <name> <display name> <command line> [auto|demand|disabled]\n");
      return 2;
    }
    os::svc::Config c;
    c.name = argv[2];
    c.displayName = argv[3];
    c.imagePath = argv[4];
    // Any other word, "demand" included, leaves the start type that Config starts with.
    if (argc > 5 && std::strcmp(argv[5], "auto") == 0) c.startType = os::svc::StartType::Auto;
    if (argc > 5 && std::strcmp(argv[5], "disabled") == 0) c.startType = os::svc::StartType::Disabled;
    os::Result r = os::svc::install(c);
    return r == 0 ? 0 : failed(r);
  }
  const std::string name = resolve(argv[2]);
  if (verb == "query") {
    os::svc::Status s;
    os::Result r = os::svc::query(name, s);
    if (r != 0) return failed(r);
    printStatus(name, s);
    return 0;
  }
  if (verb == "remove") {
    os::Result r = os::svc::remove(name);
    return r == 0 ? 0 : failed(r);
  }
  if (verb == "start") {
    // Words after the service name become its start arguments; with argc at 3 the range is empty.
    std::vector<std::string> args(argv + 3, argv + argc);
    os::Result r = os::svc::start(name, args);
    // Waits up to a minute, and only if the start was accepted; r then holds the result of
    // whichever step failed.
    if (r == 0) r = os::svc::waitForState(name, os::svc::State::Running, 60000);
    if (r != 0) return failed(r);
    std::printf("The %s service was started successfully.\n", display(name).c_str());
    return 0;
  }
  // Each row pairs a verb with the control to send, the state to wait for and the word for the
  // message: "pause" sends Pause, waits for Paused and prints "paused".
  struct Verb {
    const char* name;
    std::uint32_t control;
    os::svc::State target;
    const char* done;
  } verbs[] = {{"stop", os::svc::Stop, os::svc::State::Stopped, "stopped"},
               {"pause", os::svc::Pause, os::svc::State::Paused, "paused"},
               {"continue", os::svc::Continue, os::svc::State::Running, "continued"}};
  for (const auto& v : verbs) {
    if (verb != v.name) continue;
    os::Result r = os::svc::control(name, v.control);
    if (r == 0) r = os::svc::waitForState(name, v.target, 60000);
    if (r != 0) return failed(r);
    std::printf("The %s service was %s successfully.\n", display(name).c_str(), v.done);
    return 0;
  }
  std::fprintf(stderr, "svc: unknown verb %s\n", verb.c_str());
  return 2;
}

HvosCommand reg(
    "svc", &svcMain,
    "svc list | query|remove|start|stop|pause|continue <service> | install <name> <display> <command> "
    "[auto|demand|disabled] | autostart");
}  // namespace
