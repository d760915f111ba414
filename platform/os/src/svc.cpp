#include "os/svc.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "os/clock.h"
#include "os/env.h"
#include "os/fs.h"
#include "os/proc.h"
#include "os/reg.h"
#include "os/root.h"
#include "os/text.h"

namespace os::svc {
namespace {
constexpr const char* kTable = "SYSTEM\\CurrentControlSet\\Services";
constexpr std::uint32_t kControlWaitMs = 30000;
// The time factor speeds the services' own timers, not the start of a program or the scheduling of its
// control thread: the wait for either, which only ever ends a failure, keeps this much real time.
constexpr std::uint64_t kLeastProgramWaitMs = 10000;

Result fail(Result r) {
  err::setLast(r);
  return r;
}

// Real monotonic milliseconds; deadlines are the design's waits divided by the time factor.
std::uint64_t nowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000;
}
std::uint64_t scaledMs(std::uint32_t ms) {
  const double f = os::clock::factor();
  return f > 1 ? static_cast<std::uint64_t>(ms / f) + 1 : ms;
}
// A wait for the program to answer: scaled, but never below the least real wait.
std::uint64_t programWaitMs() {
  return std::max(scaledMs(kControlWaitMs), kLeastProgramWaitMs);
}
void pollPause() {
  ::usleep(5000);
}

// The program and arguments of an "ImagePath". A quoted program, or an unquoted one whose first word names a
// file, is split as any command line. An unquoted path with blanks (as installers stored them before they
// quoted) is read as the system's service manager reads it: the shortest run of its words that names a file
// is the program, the rest its arguments.
std::vector<std::string> imageCommand(std::string_view line) {
  std::vector<std::string> words = proc::splitCommandLine(line);
  const std::size_t start = line.find_first_not_of(" \t");
  if (words.empty() || line[start] == '"') return words;
  auto isFile = [](std::string_view path) {
    struct stat st {};
    return ::stat(std::string(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
  };
  if (isFile(words[0])) return words;
  for (std::size_t end = line.find_first_of(" \t", start); end != std::string_view::npos;
       end = line.find_first_of(" \t", end + 1)) {
    const std::string_view program = line.substr(start, end - start);
    if (program.find('"') != std::string_view::npos) break;
    if (!isFile(program)) continue;
    std::vector<std::string> out{std::string(program)};
    for (std::string& w : proc::splitCommandLine(line.substr(end))) out.push_back(std::move(w));
    return out;
  }
  const std::string_view whole = os::text::trim(line.substr(start));
  if (whole.find('"') == std::string_view::npos && isFile(whole)) return {std::string(whole)};
  return words;
}

// The service's key name as the table holds it (names are case-insensitive).
std::optional<std::string> tableName(std::string_view name) {
  reg::Key k;
  if (name.empty() || reg::Key::open(reg::Root::LocalMachine, kTable, reg::Read, k) != err::kOk)
    return std::nullopt;
  for (const auto& s : k.subKeys())
    if (os::text::asciiEqual(s, name)) return s;
  return std::nullopt;
}

std::string fileBase(std::string_view name) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : os::text::asciiLower(name)) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return os::root::dir("services") + "/" + out;
}

struct RunState {
  Status status;
  std::uint32_t handled = 0;
  bool dispatcher = false;
};

std::optional<RunState> readState(const std::string& name) {
  auto text = os::fs::readFile(fileBase(name) + ".state");
  if (!text) return std::nullopt;
  RunState r;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string k = line.substr(0, eq);
    const auto v = static_cast<std::uint32_t>(std::strtoul(line.c_str() + eq + 1, nullptr, 10));
    if (k == "pid")
      r.status.pid = v;
    else if (k == "type")
      r.status.type = v;
    else if (k == "state" && v >= 1 && v <= 7)
      r.status.state = static_cast<State>(v);
    else if (k == "accepted")
      r.status.controlsAccepted = v;
    else if (k == "win32")
      r.status.win32ExitCode = v;
    else if (k == "specific")
      r.status.serviceExitCode = v;
    else if (k == "checkpoint")
      r.status.checkPoint = v;
    else if (k == "waithint")
      r.status.waitHint = v;
    else if (k == "handled")
      r.handled = v;
    else if (k == "dispatcher")
      r.dispatcher = v != 0;
  }
  return r;
}

// The same into `out`; false when there is no state.
bool readStateInto(const std::string& name, RunState& out) {
  std::optional<RunState> r = readState(name);
  if (r) out = *r;
  return r.has_value();
}

bool writeState(const std::string& name, const RunState& r) {
  std::ostringstream o;
  o << "pid=" << r.status.pid << "\ntype=" << r.status.type
    << "\nstate=" << static_cast<std::uint32_t>(r.status.state) << "\naccepted=" << r.status.controlsAccepted
    << "\nwin32=" << r.status.win32ExitCode << "\nspecific=" << r.status.serviceExitCode
    << "\ncheckpoint=" << r.status.checkPoint << "\nwaithint=" << r.status.waitHint
    << "\nhandled=" << r.handled << "\ndispatcher=" << (r.dispatcher ? 1 : 0) << "\n";
  return os::fs::writeFileAtomic(fileBase(name) + ".state", o.str()) == err::kOk;
}

// A service process writes its state only while the state still names it: once it has reported Stopped, a
// controller may already have started its successor, whose state a late write (the count of a control it
// handled, its end) would turn back to its own.
bool writeOwnState(const std::string& name, const RunState& r) {
  RunState now;
  if (readStateInto(name, now) && now.status.pid != 0 && now.status.pid != r.status.pid) return false;
  return writeState(name, r);
}

// The recorded state, with a service whose process died shown as Stopped (1512).
RunState currentState(const std::string& name) {
  auto r = readState(name);
  if (!r) return RunState{};
  if (r->status.state != State::Stopped && (r->status.pid == 0 || !os::proc::isAlive(r->status.pid))) {
    r->status = Status{r->status.type, State::Stopped, 0, err::kServiceEndedUnexpectedly, 0, 0, 0, 0};
    r->dispatcher = false;
    writeState(name, *r);
  }
  return *r;
}

// Serialises the controllers of one service.
class ServiceLock {
 public:
  explicit ServiceLock(const std::string& name) {
    fd_ = ::open((fileBase(name) + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0660);
    if (fd_ >= 0)
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
  }
  ~ServiceLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  ServiceLock(const ServiceLock&) = delete;
  ServiceLock& operator=(const ServiceLock&) = delete;

 private:
  int fd_ = -1;
};

bool markedForDelete(const std::string& name) {
  reg::Key k;
  reg::Value v;
  return reg::Key::open(reg::Root::LocalMachine, std::string(kTable) + "\\" + name, reg::Read, k) ==
             err::kOk &&
         k.get("DeleteFlag", v) == err::kOk && v.number() != 0;
}

void dropFromTable(const std::string& name) {
  reg::Key k;
  if (reg::Key::open(reg::Root::LocalMachine, kTable, reg::AllAccess, k) == err::kOk) k.deleteTree(name);
  for (const char* ext : {".state", ".args", ".ctl"}) ::unlink((fileBase(name) + ext).c_str());
}
}  // namespace

std::string stateName(State s) {
  switch (s) {
    case State::Stopped:
      return "STOPPED";
    case State::StartPending:
      return "START_PENDING";
    case State::Running:
      return "RUNNING";
    case State::StopPending:
      return "STOP_PENDING";
    case State::PausePending:
      return "PAUSE_PENDING";
    case State::ContinuePending:
      return "CONTINUE_PENDING";
    case State::Paused:
      return "PAUSED";
  }
  return "UNKNOWN";
}

Result install(const Config& c) {
  if (c.name.empty() || c.name.find('\\') != std::string::npos || c.imagePath.empty())
    return fail(err::kInvalidParameter);
  if (tableName(c.name) || nameFromDisplayName(c.displayName.empty() ? c.name : c.displayName))
    return fail(err::kServiceExists);
  reg::Key k;
  Result r =
      reg::Key::create(reg::Root::LocalMachine, std::string(kTable) + "\\" + c.name, reg::AllAccess, k);
  if (r != err::kOk) return fail(r);
  k.setText("DisplayName", c.displayName.empty() ? c.name : c.displayName);
  k.setText("ImagePath", c.imagePath);
  k.setNumber("Type", c.type);
  k.setNumber("Start", static_cast<std::uint32_t>(c.startType));
  k.setText("ObjectName", c.account.empty() ? "LocalSystem" : c.account);
  k.setNumber("ErrorControl", 1);
  return err::kOk;
}

Result queryConfig(std::string_view name, Config& out) {
  auto n = tableName(name);
  if (!n) return fail(err::kServiceDoesNotExist);
  reg::Key k;
  if (reg::Key::open(reg::Root::LocalMachine, std::string(kTable) + "\\" + *n, reg::Read, k) != err::kOk)
    return fail(err::kServiceDoesNotExist);
  reg::Value v;
  out = Config{};
  out.name = *n;
  if (k.get("DisplayName", v) == err::kOk) out.displayName = v.text();
  if (k.get("ImagePath", v) == err::kOk) out.imagePath = v.text();
  if (k.get("ObjectName", v) == err::kOk) out.account = v.text();
  if (k.get("Type", v) == err::kOk) out.type = v.number();
  if (k.get("Start", v) == err::kOk && v.number() >= 1 && v.number() <= 3)
    out.startType = static_cast<StartType>(v.number());
  return err::kOk;
}

std::optional<std::string> nameFromDisplayName(std::string_view display) {
  reg::Key k;
  if (reg::Key::open(reg::Root::LocalMachine, kTable, reg::Read, k) != err::kOk) return std::nullopt;
  for (const auto& s : k.subKeys()) {
    reg::Key sub;
    reg::Value v;
    if (k.openSub(s, reg::Read, sub) == err::kOk && sub.get("DisplayName", v) == err::kOk &&
        os::text::asciiEqual(v.text(), display))
      return s;
  }
  return std::nullopt;
}

Result query(std::string_view name, Status& out) {
  auto n = tableName(name);
  if (!n) return fail(err::kServiceDoesNotExist);
  ServiceLock lock(*n);
  out = currentState(*n).status;
  return err::kOk;
}

Result remove(std::string_view name) {
  auto n = tableName(name);
  if (!n) return fail(err::kServiceDoesNotExist);
  ServiceLock lock(*n);
  if (markedForDelete(*n)) return fail(err::kServiceMarkedForDelete);
  if (currentState(*n).status.state == State::Stopped) {
    dropFromTable(*n);
    return err::kOk;
  }
  reg::Key k;
  if (reg::Key::open(reg::Root::LocalMachine, std::string(kTable) + "\\" + *n, reg::AllAccess, k) == err::kOk)
    k.setNumber("DeleteFlag", 1);
  return err::kOk;
}

Result start(std::string_view name, const std::vector<std::string>& args) {
  auto n = tableName(name);
  if (!n) return fail(err::kServiceDoesNotExist);
  Config cfg;
  queryConfig(*n, cfg);
  ServiceLock lock(*n);
  if (markedForDelete(*n)) return fail(err::kServiceMarkedForDelete);
  if (cfg.startType == StartType::Disabled) return fail(err::kServiceDisabled);
  RunState st = currentState(*n);
  if (st.status.state != State::Stopped) return fail(err::kServiceAlreadyRunning);
  // A program that reported its stop may still be cleaning up: its successor starts once it has gone, so that
  // two instances never hold the service's ports, named objects and control pipe at once.
  const std::uint64_t goneBy = nowMs() + programWaitMs();
  while (st.status.pid != 0 && st.status.pid != os::proc::currentPid() && os::proc::isAlive(st.status.pid) &&
         nowMs() < goneBy)
    pollPause();

  std::string argText = *n + "\n";
  for (const auto& a : args) argText += a + "\n";
  os::fs::writeFileAtomic(fileBase(*n) + ".args", argText);
  os::env::Block environment = os::env::Block::current();
  environment.set("HALVERN_SERVICE_NAME", *n);
  os::proc::StartOptions o;
  o.mode = os::proc::StartOptions::Mode::NoWait;
  o.inheritHandles = false;
  o.newProcessGroup = true;
  o.environment = &environment;
  // The state names the pid once the spawn gave it, so the program's dispatcher can tell it was started as
  // the service; until then the state is pending without a pid, which the dispatcher waits out.
  RunState pending;
  pending.status = Status{cfg.type, State::StartPending, 0, 0, 0, 0, 0, 0};
  writeState(*n, pending);
  os::proc::Process p;
  if (os::proc::start(imageCommand(cfg.imagePath), o, &p) != err::kOk) {
    writeState(*n, RunState{});
    return fail(err::kServiceStartFailed);
  }
  pending.status.pid = p.pid();
  writeState(*n, pending);
  const std::uint64_t deadline = nowMs() + programWaitMs();
  for (;;) {
    auto now = readState(*n);
    if (now && now->dispatcher) return err::kOk;
    if (!p.running()) {
      writeState(*n, RunState{});
      return fail(err::kServiceStartFailed);
    }
    if (nowMs() >= deadline) {
      ::kill(static_cast<pid_t>(p.pid()), SIGTERM);
      writeState(*n, RunState{});
      return fail(err::kServiceRequestTimeout);
    }
    pollPause();
  }
}

Result control(std::string_view name, std::uint32_t code, Status* after) {
  if (code < Stop || code > Shutdown) return fail(err::kInvalidServiceControl);
  auto n = tableName(name);
  if (!n) return fail(err::kServiceDoesNotExist);
  ServiceLock lock(*n);
  RunState st = currentState(*n);
  if (st.status.state == State::Stopped || !st.dispatcher) return fail(err::kServiceNotActive);
  const std::uint32_t acc = st.status.controlsAccepted;
  bool accepted = code == Interrogate;
  if (code == Stop) accepted = acc & AcceptStop;
  if (code == Pause || code == Continue) accepted = acc & AcceptPauseContinue;
  if (code == Shutdown) accepted = acc & AcceptShutdown;
  if (st.status.state == State::StartPending && code != Interrogate) accepted = false;
  if (!accepted) return fail(err::kServiceCannotAcceptControl);
  int fd = ::open((fileBase(*n) + ".ctl").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(err::kServiceNotActive);
  const std::uint32_t seq = st.handled + 1;
  const std::uint32_t rec[2] = {seq, code};
  const bool sent = ::write(fd, rec, sizeof rec) == static_cast<ssize_t>(sizeof rec);
  ::close(fd);
  if (!sent) return fail(err::kServiceNotActive);
  const std::uint64_t deadline = nowMs() + programWaitMs();
  for (;;) {
    auto now = readState(*n);
    if (now && now->handled >= seq) {
      if (after) *after = now->status;
      return err::kOk;
    }
    if (!now || (now->status.pid && !os::proc::isAlive(now->status.pid))) {
      RunState dead = currentState(*n);
      if (after) *after = dead.status;
      return code == Stop ? err::kOk : fail(err::kServiceNotActive);
    }
    if (nowMs() >= deadline) return fail(err::kServiceRequestTimeout);
    pollPause();
  }
}

Result enumerate(Filter filter, std::uint32_t typeMask, std::size_t batchBytes, std::uint32_t& resume,
                 std::vector<Entry>& out) {
  out.clear();
  reg::Key k;
  std::vector<std::string> names;
  if (reg::Key::open(reg::Root::LocalMachine, kTable, reg::Read, k) == err::kOk) names = k.subKeys();
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return os::text::asciiCompare(a, b) < 0; });
  std::size_t used = 0;
  for (std::size_t i = resume; i < names.size(); ++i) {
    Config c;
    Status s;
    if (queryConfig(names[i], c) != err::kOk || query(names[i], s) != err::kOk) continue;
    if (typeMask && !(c.type & typeMask)) continue;
    const bool active = s.state != State::Stopped;
    if ((filter == Filter::Active && !active) || (filter == Filter::Inactive && active)) continue;
    const std::size_t need = 64 + c.name.size() + c.displayName.size();
    if (used + need > batchBytes) {
      if (out.empty()) return fail(err::kMoreData);  // not even one entry fits
      resume = static_cast<std::uint32_t>(i);
      return err::kMoreData;
    }
    used += need;
    out.push_back({c.name, c.displayName, s});
  }
  resume = 0;
  return err::kOk;
}

Result waitForState(std::string_view name, State wanted, std::uint32_t ms) {
  const std::uint64_t deadline = nowMs() + scaledMs(ms);
  for (;;) {
    Status s;
    Result r = query(name, s);
    if (r != err::kOk) return r;
    if (s.state == wanted) return err::kOk;
    if (nowMs() >= deadline) return fail(err::kTimeout);
    pollPause();
  }
}

// ---- service side

namespace {
struct ServiceContext {
  std::mutex mu;
  std::string name;
  RunState state;
  Handler handler;
  bool stopped = false;
};
ServiceContext& context() {
  static ServiceContext c;
  return c;
}
}  // namespace

bool StatusHandle::set(const Status& s) {
  ServiceContext& c = context();
  std::lock_guard l(c.mu);
  if (c.name.empty()) return false;
  c.state.status = s;
  c.state.status.pid = os::proc::currentPid();
  c.state.dispatcher = true;
  if (s.state == State::Stopped) c.stopped = true;
  if (!writeOwnState(c.name, c.state)) return false;
  if (s.state == State::Stopped && markedForDelete(c.name)) dropFromTable(c.name);
  return true;
}

Result registerHandler(std::string_view name, Handler h, StatusHandle&) {
  ServiceContext& c = context();
  std::lock_guard l(c.mu);
  if (c.name.empty() || !os::text::asciiEqual(c.name, name)) return fail(err::kServiceDoesNotExist);
  c.handler = std::move(h);
  return err::kOk;
}

Result runDispatcher(const std::vector<TableEntry>& table) {
  auto envName = os::env::get("HALVERN_SERVICE_NAME");
  if (!envName) return fail(err::kNotAServiceProcess);
  const TableEntry* entry = nullptr;
  for (const auto& e : table)
    if (os::text::asciiEqual(e.name, *envName)) entry = &e;
  auto n = tableName(*envName);
  // The starter names the pid as soon as the spawn gave it; a program quicker than that waits for it. (The
  // state is read into a plain value: GCC takes a reassigned std::optional in this loop for uninitialized.)
  RunState st;
  bool known = n && readStateInto(*n, st);
  const std::uint64_t deadline = nowMs() + programWaitMs();
  while (known && st.status.state == State::StartPending && st.status.pid == 0 && nowMs() < deadline) {
    pollPause();
    known = readStateInto(*n, st);
  }
  if (!entry || !n || !known || st.status.pid != os::proc::currentPid())
    return fail(err::kNotAServiceProcess);
  // Children of the service must never be taken for it.
  os::env::unset("HALVERN_SERVICE_NAME");

  const std::string fifo = fileBase(*n) + ".ctl";
  ::unlink(fifo.c_str());
  if (::mkfifo(fifo.c_str(), 0660) != 0) return fail(err::fromErrno(errno));
  ::chmod(fifo.c_str(), 0660);
  int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);  // also a writer: never sees end of file
  if (fd < 0) return fail(err::fromErrno(errno));

  std::vector<std::string> args;
  if (auto text = os::fs::readFile(fileBase(*n) + ".args")) {
    std::istringstream in(*text);
    for (std::string l; std::getline(in, l);) args.push_back(l);
  }
  if (args.empty()) args.push_back(*n);
  ServiceContext& c = context();
  {
    std::lock_guard l(c.mu);
    c.name = *n;
    c.state.status = Status{st.status.type, State::StartPending, 0, 0, 0, 0, 0, os::proc::currentPid()};
    c.state.dispatcher = false;
    c.stopped = false;
  }
  std::thread mainThread([&] { entry->main(args); });
  {
    std::lock_guard l(c.mu);
    c.state.dispatcher = true;
    writeOwnState(c.name, c.state);
  }
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      std::uint32_t rec[2];
      if (::read(fd, rec, sizeof rec) != static_cast<ssize_t>(sizeof rec)) continue;
      Handler h;
      {
        std::lock_guard l(c.mu);
        h = c.handler;
      }
      if (h) h(rec[1]);
      std::lock_guard l(c.mu);
      c.state.handled = rec[0];
      writeOwnState(c.name, c.state);
    }
  });
  mainThread.join();
  done = true;
  reader.join();
  // A successor started after this instance reported its stop has made a pipe of its own under the name.
  struct stat mine {
  }, named{};
  if (::fstat(fd, &mine) == 0 && ::stat(fifo.c_str(), &named) == 0 && mine.st_ino == named.st_ino &&
      mine.st_dev == named.st_dev)
    ::unlink(fifo.c_str());
  ::close(fd);
  std::lock_guard l(c.mu);
  if (!c.stopped) {  // the main returned without reporting: record the end
    c.state.status.state = State::Stopped;
    c.state.status.controlsAccepted = 0;
    writeOwnState(c.name, c.state);
    if (markedForDelete(c.name)) dropFromTable(c.name);
  }
  return err::kOk;
}
}  // namespace os::svc
