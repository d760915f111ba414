// The layer's test program: the other side of every multi-process test. One table entry per subcommand.
#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "os/clock.h"
#include "os/env.h"
#include "os/evlog.h"
#include "os/perf.h"
#include "os/shm.h"
#include "os/svc.h"
#include "os/sync.h"
#if __has_include("os/reg.h")
#include "os/reg.h"
#define HV_TESTPROG_REG 1
#endif

namespace {
using Args = std::vector<std::string>;

std::uint32_t number(const std::string& s) {
  return static_cast<std::uint32_t>(std::strtoul(s.c_str(), nullptr, 10));
}

void ready() {
  std::fputs("ready\n", stdout);
  std::fflush(stdout);
}

int cmdSleep(const Args& a) {
  os::clock::sleepMs(number(a[0]));
  return 0;
}

int cmdExit(const Args& a) {
  return static_cast<int>(number(a[0]));
}

int cmdEnv(const Args& a) {
  auto v = os::env::get(a[0]);
  if (!v) return 1;
  std::printf("%s\n", v->c_str());
  return 0;
}

int cmdArgs(const Args& a) {
  for (auto& s : a) std::printf("%s\n", s.c_str());
  return 0;
}

int cmdBusy(const Args& a) {
  const auto end = os::clock::steadyMs() + number(a[0]);
  volatile std::uint64_t spin = 0;
  while (os::clock::steadyMs() < end) spin = spin + 1;
  return 0;
}

// Takes the mutex, says "ready", then sleeps and ends still owning it (ms 0: ends at once).
int cmdHoldMutex(const Args& a) {
  os::sync::Mutex m;
  if (os::sync::Mutex::create(a[0], m) != 0) return 2;
  if (m.wait(os::sync::kInfinite) == os::sync::Wait::Failed) return 3;
  ready();
  os::clock::sleepMs(number(a[1]));
  _exit(0);  // no clean-up: the mutex must be left owned by a dead process
}

int cmdCreate(const Args& a) {
  const std::string& kind = a[0];
  os::sync::Mutex m;
  os::sync::Event e;
  os::sync::Semaphore s;
  os::Result r = 87;
  if (kind == "mutex") r = os::sync::Mutex::create(a[1], m);
  if (kind == "event") r = os::sync::Event::create(a[1], false, false, e);
  if (kind == "manual-event") r = os::sync::Event::create(a[1], true, false, e);
  if (kind == "semaphore") r = os::sync::Semaphore::create(a[1], 0, 1, s);
  if (r != 0) return 2;
  ready();
  os::clock::sleepMs(number(a[2]));
  return 0;
}

int cmdSetEvent(const Args& a) {
  os::sync::Event e;
  if (os::Result r = os::sync::Event::open(a[0], e)) return static_cast<int>(r);
  return e.set() == 0 ? 0 : 1;
}

// Restart recorder: appends the force flag and the arguments to <file>.
int cmdRecord(const Args& a) {
  FILE* f = std::fopen(a[0].c_str(), "a");
  if (!f) return 1;
  auto force = os::env::get("HALVERN_RESTART_FORCE");
  std::fprintf(f, "force=%s", force ? force->c_str() : "");
  for (std::size_t i = 1; i < a.size(); ++i) std::fprintf(f, " %s", a[i].c_str());
  std::fputc('\n', f);
  return std::fclose(f) == 0 ? 0 : 1;
}

int cmdWriteFd(const Args& a) {
  const char msg[] = "written\n";
  return ::write(static_cast<int>(number(a[0])), msg, sizeof msg - 1) == static_cast<ssize_t>(sizeof msg - 1)
             ? 0
             : 1;
}

// Reports n information entries from <source> to the local event log.
int cmdReport(const Args& a) {
  os::evlog::Source src;
  if (os::evlog::Source::open("", a[1], src) != 0) return 2;
  const std::uint32_t n = number(a[0]);
  for (std::uint32_t i = 0; i < n; ++i)
    if (src.report(os::evlog::Information, 2, 257, {a[1] + " " + std::to_string(i)}) != 0) return 3;
  return 0;
}

#ifdef HV_TESTPROG_REG
// Writes n distinct values "<prefix><i>" under Software\HalvernTest, one hive write each.
int cmdRegWriter(const Args& a) {
  os::reg::Key k;
  if (os::reg::Key::create(os::reg::Root::LocalMachine, "Software\\HalvernTest", os::reg::AllAccess, k) != 0)
    return 2;
  const std::uint32_t n = number(a[0]);
  for (std::uint32_t i = 0; i < n; ++i)
    if (k.setNumber(a[1] + std::to_string(i), i) != 0) return 3;
  return 0;
}
#endif

struct Command {
  std::string_view name;
  std::size_t minArgs;
  std::string_view usage;
  std::function<int(const Args&)> run;
};

// Opens the block, prints "created" or "opened" and the byte at offset, writes byte there, prints "ready" and
// stays attached until its standard input ends.
int cmdShm(const Args& a) {
  os::shm::Block b;
  bool created = false;
  if (os::shm::Block::open(a[0], number(a[1]), b, created) != 0) return 2;
  const std::uint64_t offset = number(a[2]);
  if (!b.contains(offset, 1)) return 3;
  std::printf("%s %u\n", created ? "created" : "opened", static_cast<unsigned>(b.data()[offset]));
  b.data()[offset] = static_cast<std::byte>(number(a[3]));
  ready();
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}

// Publishes <object> with one instance named after this process (counter "ID Process" = pid, "Ticks" rate),
// prints "ready" and ends after ms.
int cmdPublish(const Args& a) {
  const double pid = static_cast<double>(::getpid());
  std::vector<os::perf::CounterDef> defs = {{"ID Process", false}, {"Ticks", true}};
  std::vector<os::perf::Sample> samples = {{"publisher" + std::to_string(::getpid()), {pid, 0}}};
  if (os::perf::publish(a[0], std::to_string(::getpid()), defs, true, samples) != 0) return 2;
  ready();
  os::clock::sleepMs(number(a[1]));
  return 0;
}

// A service program: service <name> [--accept-pause] [--start-delay ms] [--stop-delay ms] [--linger ms]
// [--no-dispatcher]. --linger: the process goes on that long after it reported its stop, as a program that
// cleans up after it. Prints "dispatcher <code>" when the dispatcher returns.
int cmdService(const Args& a) {
  const std::string name = a[0];
  bool acceptPause = false, noDispatcher = false;
  std::uint32_t startDelay = 0, stopDelay = 0, linger = 0;
  for (std::size_t i = 1; i < a.size(); ++i) {
    if (a[i] == "--accept-pause") acceptPause = true;
    if (a[i] == "--no-dispatcher") noDispatcher = true;
    if (a[i] == "--start-delay" && i + 1 < a.size()) startDelay = number(a[++i]);
    if (a[i] == "--stop-delay" && i + 1 < a.size()) stopDelay = number(a[++i]);
    if (a[i] == "--linger" && i + 1 < a.size()) linger = number(a[++i]);
  }
  if (noDispatcher) {
    // Longer than the service table waits for a dispatcher, whatever the time factor.
    os::clock::sleepMs(600000);
    return 0;
  }
  using os::svc::State;
  os::svc::StatusHandle status;
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  State current = State::StartPending;
  const std::uint32_t accepted = os::svc::AcceptStop | (acceptPause ? os::svc::AcceptPauseContinue : 0u);
  auto report = [&](State s) {
    current = s;
    os::svc::Status st;
    st.state = s;
    st.controlsAccepted = s == State::StartPending ? 0 : accepted;
    status.set(st);
  };
  auto handler = [&](std::uint32_t control) {
    std::lock_guard l(mu);
    switch (control) {
      case os::svc::Stop:
        report(State::StopPending);
        stop = true;
        cv.notify_all();
        break;
      case os::svc::Pause:
        report(State::Paused);
        break;
      case os::svc::Continue:
        report(State::Running);
        break;
      default:
        report(current);
    }
  };
  auto serviceMain = [&](std::vector<std::string>) {
    os::svc::registerHandler(name, handler, status);
    {
      std::lock_guard l(mu);
      report(State::StartPending);
    }
    os::clock::sleepMs(startDelay);
    std::unique_lock l(mu);
    report(State::Running);
    cv.wait(l, [&] { return stop; });
    l.unlock();
    os::clock::sleepMs(stopDelay);
    l.lock();
    report(State::Stopped);
    l.unlock();
    os::clock::sleepMs(linger);
  };
  const os::Result r = os::svc::runDispatcher({{name, serviceMain}});
  std::printf("dispatcher %u\n", static_cast<unsigned>(r));
  std::fflush(stdout);
  return r == 0 ? 0 : 2;
}

const std::vector<Command>& commands() {
  static const std::vector<Command> table = {
      {"sleep", 1, "sleep <ms>", cmdSleep},
      {"exit", 1, "exit <code>", cmdExit},
      {"env", 1, "env <NAME>", cmdEnv},
      {"args", 0, "args [arg...]", cmdArgs},
      {"busy", 1, "busy <ms>", cmdBusy},
      {"hold-mutex", 2, "hold-mutex <name> <ms>", cmdHoldMutex},
      {"create", 3, "create mutex|event|manual-event|semaphore <name> <ms>", cmdCreate},
      {"set-event", 1, "set-event <name>", cmdSetEvent},
      {"record", 1, "record <file> [arg...]", cmdRecord},
      {"write-fd", 1, "write-fd <n>", cmdWriteFd},
      {"report", 2, "report <n> <source>", cmdReport},
      {"shm", 4, "shm <name> <size> <offset> <byte>", cmdShm},
      {"publish", 2, "publish <object> <ms>", cmdPublish},
      {"service", 1, "service <name> [--accept-pause] [--start-delay ms] [--stop-delay ms] [--no-dispatcher]",
       cmdService},
#ifdef HV_TESTPROG_REG
      {"reg-writer", 2, "reg-writer <n> <prefix>", cmdRegWriter},
#endif
  };
  return table;
}

int usage() {
  std::fputs("usage: os_testprog <command> [args]\n", stderr);
  for (auto& c : commands())
    std::fprintf(stderr, "  %.*s\n", static_cast<int>(c.usage.size()), c.usage.data());
  return 64;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string_view name = argv[1];
  Args args(argv + 2, argv + argc);
  for (auto& c : commands()) {
    if (c.name != name) continue;
    if (args.size() < c.minArgs) return usage();
    return c.run(args);
  }
  return usage();
}
