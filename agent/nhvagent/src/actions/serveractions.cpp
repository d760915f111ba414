// Server and program actions: a console command, a program, a database agent, a pause, the restart of an
// add-in task, killing processes, rebooting the machine and recycling the server. Programs start through the
// platform's command interpreter with their arguments as a vector, so no value of an action variable is ever
// parsed as a part of a command line.
#include <quillo/qhandles.h>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "actions/actionenv.h"
#include "actions/actions.h"
#include "agent.h"
#include "hvnrt/hvlib.h"
#include "hvnrt/hvquillo.h"
#include "hvnrt/hvragent.h"
#include "hvnrt/hvtext.h"
#include "hvrt/hvgen.h"
#include "hvrt/hvunit.h"
#include "hvrt/killpc.h"
#include "os/clock.h"
#include "os/proc.h"
#include "os/text.h"
#include "params.h"

namespace {
using actions::logExecuted;
using actions::substituted;

// Accepted next to 0 as success by both users of console(). They compare it with the full status,
// before any masking: 18867 & 0x3FFF would be 2483 and no longer match.
constexpr QSTATUS kConsoleNoReply = 18867;

// Counts a program or "load" command against "Max Programs Per Cycle"; false when the limit is reached.
bool countProgram() {
  // The test and the increment share one hold of programLock, so two threads cannot both take the
  // last slot. With a limit of 3, the counts 0, 1 and 2 pass and the next call is refused. A slot
  // stays used even when the start that follows fails.
  Agent& a = agent();
  Hold hold(a.programLock);
  if (static_cast<std::uint32_t>(a.programCount) >= agentSettings()->maxProgramsPerCycle) return false;
  ++a.programCount;
  return true;
}

// Sleeps in steps of 5 seconds while fewer than seconds have passed; false when the task was told to stop.
bool sleepSteps(std::int64_t seconds) {
  // Elapsed time is measured on the steady clock, so a change of the system time does not alter
  // the wait. The time is tested only between steps: 12 seconds gives sleeps at about 0, 5 and 10
  // and ends near 15. Zero or a negative value skips the loop.
  const std::uint64_t start = os::clock::steadyMs();
  while (static_cast<std::int64_t>((os::clock::steadyMs() - start) / 1000) < seconds) {
    if (agentShouldStop()) return false;
    GenSleep(5000);
  }
  // A stop request may arrive during the last step, after the check inside the loop.
  return !agentShouldStop();
}

// Expects a status already masked with 0x3FFF, as RunConsoleCommand passes it. Other codes add no
// line to the log.
void ExplainConsoleError(QSTATUS status) {
  if (status == 2055)
    logAgent(
        "[2055] Possibly server not running or you typed in the wrong server name during Halvern Monitor "
        "installation.");
  else if (status == 2066)
    logAgent(
        "[2066] The server needs to be listed as an administrator in its server document in the Name and "
        "Address book.");
}

// The console's reply as one native line.
std::string replyText(QMEMHANDLE reply) {
  if (!reply) return "";
  // The length is bounded by the size of the memory block, so a reply without a terminator is not
  // read past its end. The text is copied before the unlock because the pointer counts only while
  // the block is locked.
  const char* p = static_cast<const char*>(qcMemLock(reply));
  std::string platform = p ? std::string(p, strnlen(p, qcMemSize(reply))) : std::string();
  qcMemUnlock(reply);
  return hvnrt_text::nativeText(platform);
}

// Clears the caller's handle first, so that it is null when the call fails without writing one;
// replyText() turns a null handle into an empty text.
QSTATUS console(const std::string& command, QMEMHANDLE* reply) {
  *reply = 0;
  return hvQSFRemoteConsole(agentSettings()->serverName.c_str(), command.c_str(), reply);
}
}  // namespace

// Returns 69 when the command is refused before it is sent, 0 when the console accepted it, and
// otherwise the masked platform status. The checks run on the substituted parameter, because a
// token's value can bring in characters that the configured text does not have.
std::uint16_t RunConsoleCommand(const ActionCall& call) {
  COMMAND_INFO* c = call.command;
  SERVER_COMMAND_INFO& sc = c->fields.server;
  // The loop below reads the bytes as unsigned, so national characters from 0x80 up pass instead
  // of comparing as negative numbers below 0x20. A tab (0x09) is refused like a line break.
  const std::string param = substituted(sc.Param, 1025);
  // A line break would start a second console command.
  for (unsigned char ch : param)
    if (ch < 0x20 || ch == 0x7F) {
      logAgent(
          formatText("Halvern Monitor : ERROR - Server Console command: %s, parameter refused: it holds a "
                     "control character",
                     c->Description));
      return 69;
    }
  // The && makes only "load", in any letter case, use a program slot. A parameter refused above
  // has not used one.
  if (os::text::iequal(sc.Command, "load") && !countProgram()) {
    logAgent(
        formatText("Halvern Monitor : ERROR - Server Console command: %s, \"Max Programs Per Cycle\" "
                   "reached, program will not be started",
                   c->Description));
    return 69;
  }
  if (!sc.Command[0]) {
    logAgent("Error NO server console command is specified");
    return 0;
  }
  quillo::MemHandle reply;
  QSTATUS st = console(std::string(sc.Command) + " " + param, reply.put());
  // Both codes count as executed, but a reply is read only for 0.
  if (st == 0 || st == kConsoleNoReply) {
    logExecuted(c, c->Description);
    if (st == 0) {
      std::string text = replyText(reply.get());
      logAgent(text.empty() ? std::string("This command has no output.") : text);
    }
    return 0;
  }
  LogQsfMessage(3, "QSFRemoteConsole/ExecConsoleCommand", "", st);
  ExplainConsoleError(st & 0x3FFF);
  logAgent(formatText("Halvern Monitor : above error applies to Console Command %s", c->Description));
  return static_cast<std::uint16_t>(st & 0x3FFF);
}

// Starts the program through "start", then waits for the configured timeout. A missing name is
// refused before countProgram(), so it uses no slot. The wait is a plain pause: the program's own
// end or result is not looked at here.
std::uint16_t StartProgram(const ActionCall& call) {
  COMMAND_INFO* c = call.command;
  PROGRAM_COMMAND_INFO& p = c->fields.program;
  if (!p.BatchFile[0]) {
    logAgent(formatText("Halvern Monitor : ERROR - Start Program command: %s, program name required",
                        c->Description));
    return 69;
  }
  if (!countProgram()) {
    logAgent(
        formatText("Halvern Monitor : ERROR - Start Program command: %s, \"Max Programs Per Cycle\" reached, "
                   "program will not be started",
                   c->Description));
    return 69;
  }
  // The arguments are taken apart as written; each keeps the values of its tokens as one argument.
  std::vector<std::string> words = {"start", "/MIN", p.BatchFile};
  for (const std::string& word : os::proc::splitCommandLine(p.Arguments))
    words.push_back(substituted(word, 1025));
  const int status = os::proc::runCommandWords(words);
  if (status != 0) {
    logAgent(
        formatText("Halvern Monitor : ERROR - Start Program command %s, unable to execute command %s, %d",
                   c->Description, p.BatchFile, status));
    return 69;
  }
  logExecuted(c, c->Description);
  // A negative timeout must become 0 before the cast below: -1 as an unsigned 32-bit number would
  // be a wait of 4,294,967,295 seconds.
  const std::int32_t wait = p.Timeout < 0 ? 0 : p.Timeout;
  // Lives until the function returns, so it spans the whole wait. Its condition is false for 20
  // seconds and true from 21.
  actions::ActionLockRelease unlocked(call.trigger, call.choice, wait >= 21);
  WaitSeconds(static_cast<std::uint32_t>(wait));
  return 0;
}

// Both names are required; when both are empty, the database is the one reported. The result of
// HVRunAgent is returned unchanged, and any value but 0 is logged as a failure.
std::uint16_t RunAgentCommand(const ActionCall& call) {
  COMMAND_INFO* c = call.command;
  AGENT_COMMAND_INFO& g = c->fields.agent;
  if (!g.dbname[0] || !g.AgentName[0]) {
    std::string text =
        formatText(g.dbname[0] ? "Halvern Monitor : ERROR - Run Agent command: %s, agent name required"
                               : "Halvern Monitor : ERROR - Run Agent command: %s, database name required",
                   c->Description);
    LogQsfMessage(9, text.c_str(), "", 0);
    return 69;
  }
  const std::optional<std::string> database = actions::commandDatabase(c, "database name", g.dbname, 0);
  if (!database) return 69;
  std::uint16_t rc = 0;
  {
    // The inner block ends this object right after the agent run, before the result is logged.
    actions::ActionLockRelease unlocked(call.trigger, call.choice);
    rc = HVRunAgent(database->c_str(), g.AgentName, agentSettings()->logsDirectory.c_str(), 1);
  }
  if (rc)
    logAgent(formatText("Halvern Monitor : above error applies to Run Agent Command %s", c->Description));
  else
    logExecuted(c, c->Description);
  return rc;
}

// A stop request during the pause returns 0 without the "executed" entry. Zero or negative times
// do not wait, but are still logged as executed, with a warning.
std::uint16_t SleepCommand(const ActionCall& call) {
  COMMAND_INFO* c = call.command;
  const std::int32_t seconds = c->fields.SleepTime;
  {
    actions::ActionLockRelease unlocked(call.trigger, call.choice, seconds > 120);
    if (!sleepSteps(seconds)) return 0;
  }
  if (seconds > 0)
    logExecuted(c, c->Description);
  else
    logExecuted(c,
                std::string(c->Description) + " Warning! Sleeptime less than or equal to 0, sleep 0 second.");
  return 0;
}

// Sends "tell ... quit", polls until the task is gone or the time is up, then sends "load". A
// failed quit returns before the load. The load goes straight through console() and is not counted
// by countProgram().
std::uint16_t RestartAddinTask(const ActionCall& call) {
  COMMAND_INFO* c = call.command;
  RESTART_COMMAND_INFO& r = c->fields.restart;
  auto failed = [&](QSTATUS st) {
    logAgent(formatText("Halvern Monitor : ERROR - Restart addin command failed: %s.", c->Description));
    return static_cast<std::uint16_t>(st);
  };
  quillo::MemHandle reply;
  QSTATUS st = console(formatText("tell %s quit", r.AddinTask), reply.put());
  if (st != 0 && st != kConsoleNoReply) return failed(st);
  // Only a negative timeout selects the default of 30 seconds. Zero is kept and skips the loop, so
  // the load follows the quit at once.
  const std::int32_t wait = r.Timeout < 0 ? 30 : r.Timeout;
  {
    actions::ActionLockRelease unlocked(call.trigger, call.choice, wait > 120);
    const std::uint64_t start = os::clock::steadyMs();
    while (static_cast<std::int64_t>((os::clock::steadyMs() - start) / 1000) < wait) {
      if (agentShouldStop()) return 0;
      GenSleep(5000);
      std::int32_t pid = 0;
      // A result of 0 ends the wait early. Otherwise the load is sent once the time has passed,
      // whatever the last poll returned.
      if (GetQuilloAppPID(r.AddinTask, &pid) == 0) break;
    }
  }
  st = console(formatText("load %s", r.AddinTask), reply.put());
  if (st != 0 && st != kConsoleNoReply) return failed(st);
  logExecuted(c, c->Description);
  return static_cast<std::uint16_t>(st);
}

std::uint16_t KillProcessCommand(const ActionCall& call) {
  COMMAND_INFO* c = call.command;
  KILL_COMMAND_INFO& k = c->fields.kill;
  if (!k.Arguments[0]) {
    logAgent(formatText("Halvern Monitor : ERROR - Kill Process command: %s, process name required",
                        c->Description));
    return 69;
  }
  const std::string name = substituted(k.Arguments, 256);
  // Checked after substitution, since the values of tokens decide which name reaches
  // KillProcess().
  if (!actions::singleName(c, "process name", name)) return 69;
  const int left = KillProcess(name.c_str());
  if (left >= 1 || left == -1) {
    // -1: a process could not be opened or ended, which is no success either.
    logAgent(formatText("Halvern Monitor : ERROR - Kill Process command %s, unable to kill process %s, %d",
                        c->Description, name.c_str(), left));
    // 65535 is -1 in 16 bits, which lets the caller tell this case from 69, where processes were
    // left.
    return left == -1 ? 65535 : 69;
  }
  logExecuted(c, c->Description);
  return static_cast<std::uint16_t>(left & 0xFFFF);
}

std::uint16_t RebootServer(const ActionCall& call) {
  COMMAND_INFO* c = call.command;
  // Any value other than HV_REBOOT_IMMEDIATE selects the graceful reboot.
  const char* type = c->fields.RebootType == HV_REBOOT_IMMEDIATE ? "REBOOT_IMMEDIATE" : "REBOOT_GRACEFUL";
  // The prefix has to end with its own space, as the default "start /MIN " does, because none is
  // added before hvreboot. The line is built from the prefix and fixed words only, without values
  // from the action.
  const std::string line = formatText("%shvreboot %s %s", agent().programPrefix.c_str(), type, "");
  const int status = os::proc::runCommand(line);
  if (status != 0) {
    logAgent(formatText("Halvern Monitor : ERROR - Reboot command failed: %s.", c->Description));
    return static_cast<std::uint16_t>(status);
  }
  logExecuted(c, c->Description);
  GenSleep(2000);
  return 0;
}

// Builds one element per switch with its value attached, so a batch file path with spaces stays a
// single argument. Unset fields add nothing.
std::vector<std::string> RecycleArguments(const RECYCLE_COMMAND_INFO& r) {
  std::vector<std::string> out;
  // The last parameter is the smallest value that is passed on. With 1, zero means unset: a
  // Timeout of 0 adds nothing. With 0, zero is a real choice and only negatives are left out: a
  // Reboot of 0 adds "/Z:0".
  auto number = [&](const char* sw, long long v, long long least) {
    if (v >= least) out.push_back(sw + std::to_string(v));
  };
  auto text = [&](const char* sw, const char* v) {
    if (v && *v) out.push_back(std::string(sw) + v);
  };
  number("/W:", r.RecycleStopTime, 1);
  number("/P:", r.RecycleStartTime, 1);
  text("/A:", r.QuilloAPITasks);
  text("/B:", r.BatchFile);
  number("/F:", r.Timeout, 1);
  text("/H:", r.ActionProgram);
  text("/V:", r.NotificationLevel);
  number("/Z:", r.Reboot, 0);
  number("/M:", r.SendPages, 0);
  number("/Y:", r.SendTraps, 0);
  number("/L:", r.TrapPriority, 0);
  return out;
}

std::uint16_t RecycleServer(const ActionCall& call) {
  COMMAND_INFO* c = call.command;
  std::vector<std::string> argv = {"hvrecycl"};
  for (const std::string& a : RecycleArguments(c->fields.recycle)) argv.push_back(a);
  // Its own console and process group, nothing inherited, not waited for.
  os::proc::StartOptions o;
  o.mode = os::proc::StartOptions::Mode::Detached;
  o.newConsole = true;
  o.newProcessGroup = true;
  o.inheritHandles = false;
  // The result tells only whether hvrecycl could be started, so "executed" in the log does not
  // mean that the recycle has finished.
  const os::Result r = os::proc::start(argv, o, nullptr);
  if ((r & 0xFFFF) != 0) {
    logAgent(formatText("Halvern Monitor : ERROR - Recycle command failed: %s.", c->Description));
    return static_cast<std::uint16_t>(r & 0xFFFF);
  }
  logExecuted(c, c->Description);
  GenSleep(2000);
  return 0;
}
