// The server recycle: its parameter set (settings, switches, recycle.msg) and its steps (graceful stop, kill,
// restart through the recycle starter as a program or a service, alive check, notifications, reboot).
#include "hvnrt/srvrcycl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <quillo/nquillo.h>

#include "hvnrt/hvquillo.h"
#include "hvnrt/hvstartup.h"
#include "hvrt/hvfunc.h"
#include "hvrt/hvgen.h"
#include "hvrt/hvlogs.h"
#include "hvrt/hvparam.h"
#include "hvrt/hvservice.h"
#include "hvrt/hvstrings.h"
#include "hvrt/hvsync.h"
#include "hvrt/hvunit.h"
#include "hvrt/killpc.h"
#include "os/proc.h"
#include "os/text.h"

namespace {
constexpr const char* kVersion = "28.00";
// Longest text taken from a switch or from recycle.msg; bounded() cuts the rest.
constexpr std::size_t kTextField = 255;
constexpr const char* kKessraService = "ormala kessra server";
constexpr const char* kQuilloService = "ormala quillo server";
constexpr const char* kLookoutService = "Halvern Lookout Server";
constexpr std::uint32_t kStopStepSeconds = 12;
constexpr std::uint32_t kQuitClientSeconds = 15;
constexpr std::uint32_t kBeforeStartSeconds = 10;
constexpr int kSuccessTrapPriority = 6;
constexpr int kAliveJoinMs = 30000;
constexpr int kKillLooks = 10;
constexpr std::uint32_t kKillLookMs = 500;

// One set shared by every step, without a lock. The alive check's thread reads logDatabase from it
// through OpenQuilloLog, so that field must not change while a check runs.
RecycleParameters g_params;
// Written by the alive check's thread while StartQuilloServer looks at it.
std::atomic<int> g_alive{1};

RecycleParameters& P() {
  return g_params;
}

std::string bounded(std::string_view text) {
  return std::string(text.substr(0, std::min(text.size(), kTextField)));
}

std::string withSeparator(std::string dir) {
  // An empty directory stays empty: with a slash added, a file name joined to it would point at
  // the root directory instead of the current one.
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir;
}

// An unknown or empty word counts as LIMITED. levelWord is the inverse, so a level survives the
// trip through the starter's /V: switch.
int levelOf(std::string_view word) {
  if (os::text::asciiEqual(word, "VERBOSE")) return kRecycleLevelVerbose;
  if (os::text::asciiEqual(word, "NONE")) return kRecycleLevelNone;
  return kRecycleLevelLimited;
}

const char* levelWord(int level) {
  switch (level) {
    case kRecycleLevelVerbose:
      return "VERBOSE";
    case kRecycleLevelNone:
      return "NONE";
    default:
      return "LIMITED";
  }
}

// Seconds never run backwards: a negative count from a switch, a setting or the file is no wait at all.
std::uint32_t seconds(long long value) {
  return value < 0 ? 0u : static_cast<std::uint32_t>(value);
}

// Settings readers. A value the table gives for a missing setting also stands for an empty one.
int intOr(const char* name, const char* section, int fallback) {
  int value = 0;
  return GetParamInt(name, &value, section) ? value : fallback;
}
// A component of -1 reads the setting without a component. Callers get nullopt for a missing
// setting and for an empty one alike, and so need a single fallback.
std::optional<std::string> textOf(const char* name, const char* section, int component = -1) {
  char value[257] = "";
  int read = component < 0 ? GetParamString(name, value, section)
                           : GetParamStringEx(name, value, section, component);
  if (!read || !value[0]) return std::nullopt;
  return std::string(value);
}
// A setting without such a value: missing leaves the text, empty empties it.
void textInto(std::string& target, const char* name, const char* section, int component = -1) {
  char value[257] = "";
  // The present text goes into the buffer first, so a reader that finds no setting and leaves the
  // buffer alone hands it back. At most 256 characters are copied into 257 zeroed ones, which
  // keeps the terminator.
  target.copy(value, 256);
  if (component < 0)
    GetParamString(name, value, section);
  else
    GetParamStringEx(name, value, section, component);
  target = value;
}

std::string quilloIniLocation() {
  return textOf("Quillo.ini Location", "Quillo", HV_COMPONENT_BREVANT).value_or("");
}

std::string formatted(const char* format, std::string_view text) {
  std::string out;
  // The copy supplies the terminating null that a string_view need not have; it lives until the
  // call is over. The format may ask for one text argument at most.
  hv_format(out, format, std::string(text).c_str());
  return out;
}

void logLine(const std::string& text) {
  LogMessage(text.c_str(), P().logFile.c_str());
}
void trace(const char* text) {
  if (P().traceLines) logLine(text);
}

enum class Kind { Progress, Failure, Success };

// Logs a message and notifies it when the notification level asks for its kind.
void message(Kind kind, const std::string& text) {
  logLine(text);
  const int level = P().notificationLevel;
  // Progress is notified at VERBOSE only, failure and success at LIMITED as well, and at NONE
  // nothing is sent. The log line above is written in every case.
  const bool notify = kind == Kind::Progress ? level == kRecycleLevelVerbose
                                             : level == kRecycleLevelLimited || level == kRecycleLevelVerbose;
  if (!notify) return;
  const int priority = kind == Kind::Success ? kSuccessTrapPriority : P().trapPriority;
  // The third argument asks for a page: progress never pages anybody, a final result does if
  // paging is switched on.
  NotificationRoutine(text.c_str(), priority, kind == Kind::Progress ? 0 : 1, "", "");
}
void serverMessage(Kind kind, const char* format) {
  message(kind, formatted(format, P().serverName));
}

// 1 with the first message when no groupware process is left, else 0 with the second.
int outcome(const char* stopped, const char* left) {
  // The processes are counted anew here, so the answer reflects the state after the last wait and
  // not the look that ended a caller's loop.
  const bool none = NoQuilloProcessesRunning() == 1;
  serverMessage(Kind::Progress, none ? stopped : left);
  return none ? 1 : 0;
}

void sleepSeconds(std::uint32_t s) {
  // 4294967 seconds is the last count whose milliseconds fit in 32 bits. A larger one would wrap
  // to a short sleep, so it becomes the longest wait below the all-ones value.
  GenSleep(s > 0xFFFFFFFFu / 1000 ? 0xFFFFFFFFu - 1 : s * 1000);
}

int runThroughInterpreter(const std::string& line) {
  return os::proc::runCommand(line);
}

// Each comma-separated entry of a list, leading white space skipped.
std::vector<std::string> entries(const std::string& list) {
  std::vector<std::string> out;
  for (const std::string& part : os::text::split(list, ',')) {
    std::size_t start = part.find_first_not_of(" \t");
    // White space behind an entry stays part of it, and entries of blanks alone are dropped: "a, b
    // ,," gives "a" and "b ".
    if (start != std::string::npos) out.push_back(part.substr(start));
  }
  return out;
}

// Opens a service of the service table; the two handles are closed with it.
class Scm {
 public:
  // The handles are closed only if this open succeeded, so every user has to ask opened() before
  // stop() or start().
  explicit Scm(const char* name) : opened_(ConnectToSCM(&service_, &manager_, name) == 0) {}
  ~Scm() {
    if (opened_) CloseSCM(service_, manager_);
  }
  // A copy would close the same two handles a second time.
  Scm(const Scm&) = delete;
  Scm& operator=(const Scm&) = delete;
  bool opened() const { return opened_; }
  std::uint32_t stop() { return SCMControlService(service_, 1); }
  std::uint32_t start() { return SCMStartService(service_, 0, nullptr); }

 private:
  // The handles must be declared before opened_. Members are set up in this order, and the
  // initializer of opened_ fills both handles; declared after it, they would be reset to null once
  // the service was open.
  HVSCHANDLE service_ = nullptr, manager_ = nullptr;
  bool opened_;
};

// A stop control to a service; its "net stop" through the interpreter when the control fails. False when the
// service does not open.
bool stopService(const char* name, const std::string& fallback) {
  Scm scm(name);
  // False tells the caller to try another name. Once the service opens the answer is true,
  // whatever becomes of the stop itself, so callers must look at the processes to learn whether it
  // worked.
  if (!scm.opened()) return false;
  if (scm.stop() != 0) runThroughInterpreter(fallback);
  return true;
}

// Only asks for the stop. StopQuilloServerGraceful does the waiting and decides whether the server
// has gone.
void StopQuilloServer(int serviceFlag) {
  HV_GUARD_BEGIN
  if (!serviceFlag) {
    // The server's own quit client; it is ended after its time whether or not it is done.
    os::proc::StartOptions options;
    options.newConsole = true;
    os::proc::Process quitter;
    const bool started =
        os::proc::startCommandLine("qserver =" + quilloIniLocation() + " -q", options, &quitter) == 0;
    sleepSeconds(kQuitClientSeconds);
    // A client that never started has nothing to end, yet the wait above has been spent all the
    // same.
    if (started && quitter.terminate(0) == 0)
      logLine("The Kessra server task was terminated");
    else
      logLine("The Kessra server task was not terminated");
    return;
  }
  auto netStops = [] {
    runThroughInterpreter(std::string("net stop \"") + kKessraService + "\"");
    runThroughInterpreter(std::string("net stop \"") + kQuilloService + "\"");
  };
  // A configured name is used alone; the two built-in names are tried in turn only when the
  // setting is missing or empty.
  if (auto name = textOf("Service Name", "Quillo", HV_COMPONENT_BREVANT)) {
    if (!stopService(name->c_str(), "start net stop " + *name)) netStops();
    return;
  }
  if (stopService(kKessraService, std::string("start net stop \"") + kKessraService + "\"")) return;
  if (stopService(kQuilloService, std::string("start net stop \"") + kQuilloService + "\"")) return;
  netStops();
  HV_GUARD_END
}

void StartAService(const std::string& name) {
  HV_GUARD_BEGIN
  logLine(formatted("Starting service %s", name));
  const std::string netStart = "net start \"" + name + "\"";
  Scm scm(name.c_str());
  // The interpreter's "net start" stands in both for a service that does not open and for a start
  // that fails.
  if (!scm.opened() || scm.start() != 0) runThroughInterpreter(netStart);
  HV_GUARD_END
}

void startServerProgram() {
  logLine("Starting Quillo server");
  const std::string dir = P().executableDirectory;
  std::string path = dir;
  // The separator is added only when missing: "/opt/q" and "/opt/q/" both give
  // "/opt/q/qserver.exe", and an empty directory leaves the bare program name.
  if (!path.empty() && path.back() != '/') path += '/';
  path += "qserver.exe";
  os::proc::StartOptions options;
  options.mode = os::proc::StartOptions::Mode::Detached;
  options.newConsole = true;
  // The path is quoted so that a directory with blanks stays one word. A result other than 0 is
  // logged and goes no further; whether the server came up is found out by the alive check.
  if (os::Result r = os::proc::startCommandLine("\"" + path + "\" =" + quilloIniLocation(), options, nullptr))
    logLine(formatted("CreateProcess rc = %s", std::to_string(r)));
}

// Starts the service when it opens; false when it does not. A failed start falls back to the program.
bool startServerService(const char* name, const std::string& connected) {
  Scm scm(name);
  if (!scm.opened()) return false;
  logLine(connected);
  // True is returned even after a failed start, because the program has then been started in its
  // place; a caller that went on to another name could start a second server.
  if (std::uint32_t rc = scm.start()) {
    logLine(formatted("SCMStartService failed, rc = %s", std::to_string(rc)));
    startServerProgram();
  }
  return true;
}

void LaunchQuilloServer(int serviceFlag) {
  HV_GUARD_BEGIN
  if (!serviceFlag) {
    startServerProgram();
    return;
  }
  logLine("Starting Quillo service");
  if (auto name = textOf("Service Name", "Quillo", HV_COMPONENT_BREVANT)) {
    // Here the service did not open at all, so the fallback inside startServerService has not run
    // and the program is started from this line.
    if (!startServerService(name->c_str(), formatted("Connected to %s service", *name))) startServerProgram();
    return;
  }
  if (startServerService(kKessraService, "Connected to ormala kessra server service")) return;
  startServerService(kQuilloService, "Connected to ormala quillo server service");
  HV_GUARD_END
}

// Called once the old server is gone. The starter is a separate program that gets the parameters
// on its command line, so what is to reach it must be in P() by now.
void RestartQuillo() {
  HV_GUARD_BEGIN
  hvCleanUpProcs();
  const std::string line = RecycleStarterCommandLine();
  logLine(formatted("Start %s", line));
  os::proc::StartOptions options;
  options.mode = os::proc::StartOptions::Mode::Detached;
  options.newConsole = true;
  options.newProcessGroup = true;
  options.inheritHandles = false;
  // No process object is kept: a result of 0 says that the starter was launched, not that the
  // server came back.
  if (os::Result r = os::proc::startCommandLine(line, options, nullptr))
    logLine("rc = 0 error = " + std::to_string(r));
  else
    logLine("HVStart was started successfully");
  HV_GUARD_END
}

// Both formats take the server name as their one argument. The message goes out first, since a
// reboot would cut off the log line and the notifications.
void finalFailure(const char* rebootFormat) {
  const char* format = P().reboot
                           ? rebootFormat
                           : "URGENT: Halvern Monitor could not recycle server %s.  You may need to reboot.";
  serverMessage(Kind::Failure, format);
  if (P().reboot) GenReboot(P().dataDirectory.c_str(), P().logsDirectory.c_str());
}

// The alive check's threads: a new look is started whenever the previous one has ended without success.
class AliveChecks {
 public:
  ~AliveChecks() {
    // Each check gets up to 30 seconds to end before its thread record is destroyed. Leaving
    // StartQuilloServer can therefore take longer than its own waits.
    for (auto& t : threads_) t->Join(kAliveJoinMs);
  }
  void start() {
    auto info = std::make_unique<HVThreadInfo>();
    info->SetTitle("IsQuilloAlive");
    info->SetFunction(IsQuilloAlive);
    // The record belongs to threads_, and running() and the destructor use it after the thread has
    // ended, so the thread must not clean it up itself.
    info->SetAutoCleanup(false);
    if (HVCreateThread(info.get()) == 1) threads_.push_back(std::move(info));
  }
  // Looks at the newest check only; StartQuilloServer starts another one just when this says
  // false.
  bool running() const { return !threads_.empty() && threads_.back()->isThreadRunning(); }

 private:
  std::vector<std::unique_ptr<HVThreadInfo>> threads_;
};

void applyRecord(const RecycleMessage& r) {
  RecycleParameters& p = P();
  auto text = [](const char* field, std::size_t size) {
    // A field may fill its whole array without a terminating null, so the search for its end stops
    // at the array's size.
    return bounded(std::string(field, strnlen(field, size)));
  };
  // Only negative times are corrected here. The lower and upper limits are set in parseParameters
  // and hold for these values only if it runs afterwards.
  p.stopWait = seconds(r.stopWait);
  p.programTimeout = seconds(r.programTimeout);
  p.restartWait = seconds(r.restartWait);
  p.quilloPrograms = text(r.quilloPrograms, sizeof r.quilloPrograms);
  p.program = text(r.program, sizeof r.program);
  p.reboot = r.reboot;
  p.notificationLevel = levelOf(text(r.notificationLevel, sizeof r.notificationLevel));
  p.sendPages = r.sendPages;
  p.sendTraps = r.sendTraps;
  p.trapPriority = r.trapPriority;
  p.actionProgram = text(r.actionProgram, sizeof r.actionProgram);
  // A program named in the record switches the action on; an empty name does not switch it off.
  if (!p.actionProgram.empty()) p.runActionProgram = 1;
  p.checkInterval = seconds(r.checkInterval);
  p.retries = r.retries;
}

// A text switch of the starter's command line. A program with arguments would reach the starter cut at its
// first blank, so such a text travels as one quoted argument, its own quotes escaped. Backslashes that end
// the text follow the closing quote: before it they would escape it and take the rest of the line along.
std::string textSwitch(const char* name, const std::string& text) {
  // A text without blanks or quotes is attached as it is, so an empty one leaves just the name,
  // such as "/B:".
  if (text.find_first_of(" \t\"") == std::string::npos) return name + text;
  const std::size_t end = text.find_last_not_of('\\') + 1;  // 0 when the text is only backslashes
  std::string quoted = std::string("\"") + name;
  for (std::size_t i = 0; i < end; ++i) {
    // The whole switch goes inside the quotes: /H: with the text run "x" becomes "/H:run \"x\"".
    if (text[i] == '"') quoted += '\\';
    quoted += text[i];
  }
  return quoted + "\"" + text.substr(end);
}

// Why a parameter file may not be applied, or null: it could steer what the recycle runs, so only a file of
// this account that no other account may change is taken.
const char* refusal(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return "it is not a regular file";
  if (st.st_uid != ::geteuid()) return "it is owned by another account";
  if (st.st_mode & S_IWOTH) return "it is writable by other accounts";
  // A longer file passes, but ReadParametersFromFile takes no more than the first record from it.
  if (st.st_size < static_cast<off_t>(sizeof(RecycleMessage))) return "it is shorter than one record";
  return nullptr;
}
}  // namespace

HVNRT_API RecycleParameters& GetRecycleParameters() {
  return g_params;
}

HVNRT_C int GetParameters(void) {
  HV_GUARD_BEGIN
  RecycleParameters& p = P();
  auto level = textOf("Notification Level", "Recycle");
  // The notification level serves as the test for the settings as a whole: without it the call
  // returns -1 and no parameter has been changed.
  if (!level) return -1;
  p.notificationLevel = levelOf(*level);
  p.pagingEnabled = intOr("Enabled", "Paging", 0);
  p.snmpEnabled = intOr("Enabled", "SNMP", 0);
  p.sendPages = intOr("Send Pages", "Recycle", 1);
  p.sendTraps = intOr("Send Traps", "Recycle", 1);
  p.traceLines = intOr("Dump Processes", "Recycle", 0);
  p.trapPriority = intOr("Trap Priority", "Recycle", 4);
  p.reboot = intOr("Reboot", "Recycle", 1);
  p.checkInterval = seconds(intOr("How Often to Check", "Recycle", 30));
  p.retries = intOr("Retries", "Recycle", 2);
  p.programTimeout = seconds(intOr("Program Timeout", "Recycle", 300));
  p.stopWait = seconds(intOr("Terminate Quillo Time (seconds)", "Recycle", 60));
  p.restartWait = seconds(intOr("Wait for Server to Restart (seconds)", "Recycle", 40));
  p.runActionProgram = intOr("Run Action Program", "Recycle", 0);
  p.actionProgram = textOf("Action Program", "Recycle").value_or("");
  int startProgram = 0;
  if (GetParamInt("Start Program", &startProgram, "Recycle")) {
    p.startProgram = startProgram;
    p.program = textOf("Program", "Recycle").value_or("");
  } else {
    // Without "Start Program" the flag keeps its value, but the cleared program name is enough to
    // make RunBatchFile return at once.
    p.program.clear();
  }
  // Unlike the settings with a fallback, a missing list leaves the services already held here in
  // place.
  textInto(p.services, "Services", "Recycle");
  p.serverName = textOf("Server Name", "Quillo", HV_COMPONENT_BREVANT).value_or("UNKNOWN");
  textInto(p.dataDirectory, "Data Directory", "Quillo", HV_COMPONENT_BREVANT);
  p.dataDirectory = withSeparator(p.dataDirectory);
  textInto(p.executableDirectory, "Executable Directory", "Quillo", HV_COMPONENT_BREVANT);
  p.executableDirectory = withSeparator(p.executableDirectory);
  textInto(p.monitorExecutableDirectory, "Monitor Executable Directory", "HVAgent");
  p.monitorExecutableDirectory = withSeparator(p.monitorExecutableDirectory);
  textInto(p.logsDirectory, "Logs Directory", "Logs", HV_COMPONENT_BREVANT);
  p.logsDirectory = withSeparator(p.logsDirectory);
  // Joined without a slash of its own, so it has to follow the line that gives the logs directory
  // its separator.
  p.logFile = p.logsDirectory + "hvrecycle.log";
  // The application named for crash detection comes first, then the log database of the server,
  // then log.qsf. OpenQuilloLog opens the result to see whether the server answers.
  if (auto app = textOf("Application to Monitor", "Crash Detection"))
    p.logDatabase = *app;
  else
    p.logDatabase = textOf("Log Database", "Quillo", HV_COMPONENT_BREVANT).value_or("log.qsf");
  p.commandPrefix =
      os::proc::windowSubsystemPrefix(textOf("Window Subsystem", "Quillo", HV_COMPONENT_BREVANT));
  GetSNMPParams(&p.snmp);
  GetPagerParams(&p.paging);
  return 0;
  HV_GUARD_END
}

// Overrides what the set already holds and then enforces the limits, so it belongs after the other
// sources. Unknown switches and arguments shorter than three characters are passed over.
HVNRT_C int parseParameters(int argc, char** argv) {
  HV_GUARD_BEGIN
  RecycleParameters& p = P();
  for (int i = 1; argv && i < argc; ++i) {
    if (!argv[i]) continue;
    const std::string_view arg = argv[i];
    // Returns in the middle of the list: switches before it are already applied, and the limits
    // below are not.
    if (arg.size() >= 2 && arg.substr(0, 2) == "/?") return -1;
    if (arg.size() < 3) continue;
    const std::string_view name = arg.substr(0, 3);
    // The first three characters name the switch and the rest is its value: "/T:45" is split into
    // "/T:" and "45". Text that is not a number counts as 0.
    const std::string value(arg.substr(3));
    auto is = [&](const char* sw) { return os::text::asciiEqual(name, sw); };
    const long long number = std::atoll(value.c_str());
    if (is("/T:"))
      p.checkInterval = seconds(number);
    else if (is("/R:"))
      p.retries = std::atoi(value.c_str());
    else if (is("/W:"))
      p.stopWait = seconds(number);
    else if (is("/P:"))
      p.restartWait = seconds(number);
    else if (is("/M:"))
      p.sendPages = std::atoi(value.c_str());
    else if (is("/Y:"))
      p.sendTraps = std::atoi(value.c_str());
    else if (is("/S:"))
      p.serverName = bounded(value);
    else if (is("/D:"))
      p.dataDirectory = bounded(value);
    else if (is("/B:")) {
      p.program = bounded(value);
      // A program on the command line also switches its start on, while an empty /B:, as the
      // starter's line may carry, leaves the flag alone.
      if (!p.program.empty()) p.startProgram = 1;
    } else if (is("/F:"))
      p.programTimeout = seconds(number);
    else if (is("/L:"))
      p.trapPriority = std::atoi(value.c_str());
    else if (is("/Z:"))
      p.reboot = std::atoi(value.c_str());
    else if (is("/H:")) {
      p.actionProgram = bounded(value);
      if (!p.actionProgram.empty()) p.runActionProgram = 1;
    } else if (is("/V:"))
      p.notificationLevel = levelOf(value);
    else if (is("/C:"))
      p.restartLookout = static_cast<std::int16_t>(std::atoi(value.c_str()));
    else if (is("/G:"))
      p.serviceFlag = static_cast<std::int16_t>(std::atoi(value.c_str()));
  }
  if (p.dataDirectory.empty()) p.dataDirectory = "*";
  // These limits cover values from the settings as well as from switches. An interval of 5 becomes
  // 10, a stop wait of 5 becomes 20 and one of 600 becomes 300, and a restart wait of 200 becomes
  // 180.
  if (p.checkInterval < 10) p.checkInterval = 10;
  if (p.retries == 0) p.retries = 1;
  p.stopWait = std::clamp<std::uint32_t>(p.stopWait, 20, 300);
  p.restartWait = std::clamp<std::uint32_t>(p.restartWait, 20, 180);
  return 0;
  HV_GUARD_END
}

HVNRT_C void ReadParametersFromFile(void) {
  HV_GUARD_BEGIN
  auto logs = textOf("Logs Directory", "Logs", HV_COMPONENT_BREVANT);
  if (!logs) return;
  // Only the logs directory: a file in whatever directory the program was started from is never taken.
  const std::string path = withSeparator(*logs) + "recycle.msg";
  // O_NOFOLLOW makes the open fail with ELOOP when recycle.msg itself is a symbolic link. A file
  // that is absent is the ordinary case and is not logged.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) logLine("recycle.msg refused: it is a symbolic link");
    return;
  }
  struct stat st {};
  // The open descriptor is examined, not the path, so the answer is about the very file that is
  // read below even if the name is given to another one meanwhile.
  const char* why = ::fstat(fd, &st) == 0 ? refusal(st) : "it cannot be examined";
  if (why) {
    ::close(fd);
    logLine(std::string("recycle.msg refused: ") + why);
    return;
  }
  RecycleMessage record;
  std::memset(&record, 0, sizeof record);
  std::size_t got = 0;
  // One read may deliver less than was asked for, so the loop goes on until the record is full or
  // a read brings nothing more.
  while (got < sizeof record) {
    const ssize_t n = ::read(fd, reinterpret_cast<char*>(&record) + got, sizeof record - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // Removed before it is applied, so that one message serves one recycle and the next start does
  // not find it again. A failed removal is logged as -1 and the record is still used.
  const int rc = ::unlink(path.c_str()) == 0 ? 0 : -1;
  logLine("rc = " + std::to_string(rc));
  // The size was checked before, but the file can have shrunk since; a partly filled record is
  // never applied.
  if (got < sizeof record) {
    logLine("recycle.msg refused: it is shorter than one record");
    return;
  }
  applyRecord(record);
  HV_GUARD_END
}

HVNRT_C void ShowVersionStuff(void) {
  HV_GUARD_BEGIN
  std::printf("\nQuillo Server Recycle Utility:  version %s  \n", kVersion);
  std::printf("%s\n", GetStringPtr(3));
  std::printf("%s\n", GetStringPtr(1));
  std::printf("%s   Version %s\n\n", "NT", kVersion);
  std::fflush(stdout);
  HV_GUARD_END
}

// The counterpart of parseParameters: each value is written under the switch that function reads
// it from. /S: and /D: are left out, so the server name and the data directory do not travel this
// way.
HVNRT_API std::string RecycleStarterCommandLine() {
  HV_GUARD_BEGIN
  const RecycleParameters& p = P();
  std::string program = "hvstart.exe";
  if (!p.monitorExecutableDirectory.empty()) program = withSeparator(p.monitorExecutableDirectory) + program;
  program = textSwitch("", program);  // a directory with blanks stays one word
  auto n = [](long long v) { return std::to_string(v); };
  return program + " /T:" + n(p.checkInterval) + " /R:" + n(p.retries) + " /W:" + n(p.stopWait) +
         " /P:" + n(p.restartWait) + " /M:" + n(p.sendPages) + " /Y:" + n(p.sendTraps) +
         " /L:" + n(p.trapPriority) + " /Z:" + n(p.reboot) + " /G:" + n(p.serviceFlag) +
         " /C:" + n(p.restartLookout) + " /V:" + levelWord(p.notificationLevel) + " " +
         textSwitch("/H:", p.actionProgram) + " " + textSwitch("/B:", p.program) +
         " /F:" + n(p.programTimeout);
  HV_GUARD_END
}

HVNRT_C void recycleServer(std::int16_t serviceFlag) {
  HV_GUARD_BEGIN
  RecycleParameters& p = P();
  trace("recycleServer entered, calling DumpProcess");
  // Stored as well as passed on, because the starter's line takes its /G: from the set and the new
  // server must be started the way the old one was stopped.
  p.serviceFlag = serviceFlag;
  // Three stages, each entered only if the one before left processes behind: graceful stop, kill,
  // and at last the batch program with the final failure. The first two end by handing over to the
  // starter, and nothing here waits for the new server.
  if (StopQuilloServerGraceful(static_cast<int>(p.stopWait), p.serviceFlag) == 1) {
    trace("Server was gracefully shutdown, calling DumpProcesses");
    RestartQuillo();
    trace("Back from RestartQuillo(), calling DumpProcesses");
    return;
  }
  if (KillQuilloServer(20) == 1) {
    trace("Back from KillQuilloServer - killed all known tasks, calling DumpProcesses");
    RestartQuillo();
    trace("Back from RestartQuillo, calling DumpProcesses");
    return;
  }
  trace("Back from KillQuilloServer - could not kill all known tasks, calling DumpProcesses");
  RunBatchFile();
  // With the reboot flag set this call also reboots the machine; the text passed in is used only
  // in that case.
  finalFailure("WARNING: Halvern Monitor rebooting server %s.");
  HV_GUARD_END
}

HVNRT_C int StopQuilloServerGraceful(int stopWait, int serviceFlag) {
  HV_GUARD_BEGIN
  serverMessage(Kind::Progress, "Halvern Monitor: Trying to stop the quillo server %s gracefully. . .");
  StopQuilloServer(serviceFlag);
  sleepSeconds(kStopStepSeconds);
  long long elapsed = kStopStepSeconds;
  // The wait grows in steps of 12 seconds and may overshoot: a limit of 60 is met exactly after
  // five steps, while 20 ends at 24. The 15 seconds given to the quit client are not counted.
  while (NoQuilloProcessesRunning() == 0 && elapsed < stopWait) {
    sleepSeconds(kStopStepSeconds);
    elapsed += kStopStepSeconds;
  }
  return outcome("Halvern Monitor: Quillo server %s stopped gracefully.",
                 "Halvern Monitor: Quillo server %s could not be stopped gracefully.");
  HV_GUARD_END
}

HVNRT_C int KillQuilloServer(int mode) {
  HV_GUARD_BEGIN
  RecycleParameters& p = P();
  // Mode 2 reads the logs directory and the service list itself and writes to a log of its own, so
  // it does not rely on GetParameters having filled them.
  if (mode == 2) {
    std::string logs;
    textInto(logs, "Logs Directory", "Logs", HV_COMPONENT_BREVANT);
    p.logFile = withSeparator(logs) + "hvcrdet.log";
    textInto(p.services, "Services", "Recycle");
  }
  serverMessage(Kind::Progress, "Halvern Monitor: Trying to kill the quillo server %s. . .");
  if (NoQuilloProcessesRunning() == 1) {
    message(Kind::Progress, "Quillo server stopped.");
    return 1;
  }
  logLine("Halvern Monitor: Trying to kill Quillo tasks. . .");
  KillAllQuilloProcs(p.logFile.c_str());
  for (const std::string& service : entries(p.services)) StopAService(service.c_str());
  // A killed process is gone only once the system has ended it; a busy machine is not a failed kill (which
  // may reboot it).
  for (int look = 0; look < kKillLooks && NoQuilloProcessesRunning() == 0; ++look) GenSleep(kKillLookMs);
  return outcome("Halvern Monitor: Quillo server %s stopped.",
                 "Halvern Monitor: Quillo server %s could not be killed.");
  HV_GUARD_END
}

// Runs the whole start: batch program, pause, server, further services, restart wait, then the
// alive checks until one succeeds or the retries are used up. It blocks its caller throughout.
HVNRT_C void StartQuilloServer(void) {
  HV_GUARD_BEGIN
  RecycleParameters& p = P();
  RunBatchFile();
  sleepSeconds(kBeforeStartSeconds);
  serverMessage(Kind::Progress, "Halvern Monitor: Trying to restart the quillo server %s. . .");
  LaunchQuilloServer(p.serviceFlag);
  for (const std::string& service : entries(p.services)) StartAService(service);
  sleepSeconds(p.restartWait);
  // Cleared before the first check starts; done later, it could wipe out a success already found.
  g_alive = 0;
  AliveChecks checks;
  checks.start();
  sleepSeconds(p.checkInterval);
  int left = p.retries;
  // With 2 retries and an interval of 30 the server gets 30 seconds after the first check and 30
  // for each retry, so the failure comes after 90 seconds of waiting in this part.
  while (g_alive == 0) {
    if (left < 1) {
      finalFailure("Halvern Monitor: Quillo server %s could not be successfully restarted.  Rebooting.");
      return;
    }
    serverMessage(Kind::Progress,
                  "Halvern Monitor: Quillo server %s not yet successfully restarted.  Waiting.");
    // A look that found no server is taken again, so that each retry looks at the server once more.
    if (!checks.running() && g_alive == 0) checks.start();
    sleepSeconds(p.checkInterval);
    --left;
  }
  if (p.restartLookout) StartAService(kLookoutService);
  serverMessage(Kind::Success, "Halvern Monitor: Quillo server %s successfully restarted.");
  HV_GUARD_END
}

HVNRT_C void RunBatchFile(void) {
  HV_GUARD_BEGIN
  RecycleParameters& p = P();
  if (!p.startProgram || p.program.empty()) return;
  runThroughInterpreter(p.commandPrefix + p.program + " ");
  std::string text;
  hv_format(text, "Running batch file %s.  Waiting %u seconds...\n", p.program.c_str(), p.programTimeout);
  logLine(text);
  // The full time is waited whatever the program does, 300 seconds by default, and callers go on
  // only afterwards.
  sleepSeconds(p.programTimeout);
  HV_GUARD_END
}

// The three ways out are independent: a trap that fails is logged and holds back neither the
// action program nor the page. The last two arguments are not used.
HVNRT_C void NotificationRoutine(const char* message, int trapPriority, std::int16_t sendPage, const char*,
                                 const char*) {
  HV_GUARD_BEGIN
  RecycleParameters& p = P();
  const std::string text = message ? message : "";
  if (p.snmpEnabled && p.sendTraps) {
    logLine("Sending notification trap...");
    const std::uint16_t rc = SendTrap(p.snmp.hostName, p.snmp.communityName, text.c_str(), trapPriority, 0,
                                      "", p.serverName.c_str());
    if (rc) {
      char error[kSendTrapErrorSize] = "";
      GetSendTrapError(rc, error);
      logLine(error);
    }
  }
  if (p.runActionProgram && !p.actionProgram.empty()) {
    logLine(formatted("Starting user program %s...", p.actionProgram));
    // The message follows as one quoted argument, so that its blanks do not split it.
    runThroughInterpreter(p.commandPrefix + p.actionProgram + " \"" + text + "\" ");
  }
  if (p.pagingEnabled && p.sendPages && sendPage) {
    logLine("Sending notification page...");
    runThroughInterpreter(p.commandPrefix + " /MIN hvpage.exe /m:\"" + text + "\"");
    logLine("Waiting for page to complete...");
    // The sum is formed in 64 bits, so a very large timeout cannot overflow an int, and a negative
    // sum becomes no wait.
    sleepSeconds(seconds(static_cast<long long>(p.paging.connectTimeout) + 2));
  }
  std::printf("\n");
  std::fflush(stdout);
  HV_GUARD_END
}

HVNRT_C std::int16_t NoQuilloProcessesRunning(void) {
  HV_GUARD_BEGIN
  return HaveQuilloProcs() == 0 ? 1 : 0;
  HV_GUARD_END
}

HVNRT_C std::int16_t OpenQuilloLog(void) {
  HV_GUARD_BEGIN
  if (InitQuillo() == 0) return 1;
  QDBHANDLE db = 0;
  const QSTATUS status = hvQSFDbOpen(P().logDatabase.c_str(), &db);
  // The database has to be closed while the runtime is still up, hence before the call that ends
  // it.
  if (status == 0) qcDbClose(db);
  qcRuntimeTerm();
  return static_cast<std::int16_t>(status);
  HV_GUARD_END
}

HVNRT_C void CleanUpMemory(void) {}

HVNRT_API void* IsQuilloAlive(void*, const int&) {
  HV_GUARD_BEGIN
  std::int32_t pid = 0;
  // The process must exist and its log database must open. The second try is made only when the
  // first fails, so one passing error does not count as a dead server.
  const bool alive = GetQuilloAppPID("QSERVER", &pid) > 0 && (OpenQuilloLog() == 0 || OpenQuilloLog() == 0);
  // A failure is stored too, which is what lets StartQuilloServer start another check once this
  // thread has ended.
  g_alive = alive ? 1 : 0;
  return nullptr;
  HV_GUARD_END
}
