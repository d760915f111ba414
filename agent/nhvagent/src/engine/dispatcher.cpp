// The command dispatcher and the agent-level notifications.
#include "engine/dispatcher.h"

#include <cstring>
#include <vector>

#include "actions/actionenv.h"
#include "agent.h"
#include "engine/commandcache.h"
#include "hvnrt/hvlib.h"
#include "hvnrt/hvquillo.h"
#include "hvnrt/hvtrigstate.h"
#include "hvrt/hvgen.h"
#include "hvrt/hvlogs.h"
#include "hvrt/hvmain.h"
#include "hvrt/hvsnmp.h"
#include "hvrt/hvunit.h"
#include "hvrt/killpc.h"
#include "os/clock.h"
#include "os/text.h"
#include "params.h"
#include "plugins.h"

namespace {
// At most this much of a level's command list is taken.
constexpr std::size_t kMaxCommandList = 3999;

// TipText and SendTipMemo both check against 30, the size of this array, so the three must change
// together. An array with fewer texts than its size would hold null pointers at its end, which
// TipText must not turn into a string.
const char* const kTips[30] = {
    "Halvern Monitor Tip of the Day\n\nA trigger can escalate through three levels. Give each level its own "
    "commands so that a condition that persists reaches more people.",
    "Halvern Monitor Tip of the Day\n\nSet \"Next monitoring cycle\" after a level to give a corrective "
    "action "
    "time to work before the trigger escalates.",
    "Halvern Monitor Tip of the Day\n\nMax Fires limits how often a trigger runs its commands while its "
    "condition holds; the count starts again once the condition clears.",
    "Halvern Monitor Tip of the Day\n\nA success message tells you when a condition no longer holds. Write "
    "one "
    "for the last level of every trigger.",
    "Halvern Monitor Tip of the Day\n\nUse the idle window (Begin Idle Time, End Idle Time) to keep the "
    "monitor "
    "quiet during backups and maintenance.",
    "Halvern Monitor Tip of the Day\n\nTriggers with a monitoring frequency of their own run on a thread of "
    "their own, so a slow trigger does not hold up the others.",
    "Halvern Monitor Tip of the Day\n\nAn Application trigger can watch a server task: mark it as a Quillo "
    "server add-in task and give the task's name.",
    "Halvern Monitor Tip of the Day\n\nA User trigger runs your own program and fires on the exit code you "
    "choose, so any check you can script becomes a trigger.",
    "Halvern Monitor Tip of the Day\n\nMessages may name action variables such as <DATABASE> or <VALUE>; the "
    "monitor fills in the values of the firing.",
    "Halvern Monitor Tip of the Day\n\nKeep shared settings in the parameter database: a document for * "
    "applies to every server, one for a server overrides it.",
    "Halvern Monitor Tip of the Day\n\nParameter documents may name a group of servers; a document for one "
    "server still takes precedence over the group's.",
    "Halvern Monitor Tip of the Day\n\nThe monitor picks up changed triggers and commands at every cache "
    "refresh; there is no need to restart it.",
    "Halvern Monitor Tip of the Day\n\nTurn on \"Display Trigger Processing\" to see in the server log which "
    "trigger is evaluated and which one evaluated to true.",
    "Halvern Monitor Tip of the Day\n\nA trigger statistic counts the firings of a trigger; show it with the "
    "console command \"show statistics hvstats\".",
    "Halvern Monitor Tip of the Day\n\nNT Log commands write to the event log of this machine, where your "
    "event log tools can pick them up.",
    "Halvern Monitor Tip of the Day\n\nUse the days of the week and the evaluation window of a trigger to "
    "watch only during business hours.",
    "Halvern Monitor Tip of the Day\n\nA server list limits a trigger to some servers, or, with the exclude "
    "option, keeps it off them.",
    "Halvern Monitor Tip of the Day\n\nThe monitor refuses a second start on the same server; look for "
    "\"Halvern Monitor already active.\" in the server log.",
    "Halvern Monitor Tip of the Day\n\nMax Programs Per Cycle limits how many programs the commands of one "
    "cycle may start.",
    "Halvern Monitor Tip of the Day\n\nMax Threads limits how many triggers may fire at the same time; the "
    "server log warns when it is reached.",
    "Halvern Monitor Tip of the Day\n\nA Database trigger on the server log can watch for error messages of "
    "the server and its tasks.",
    "Halvern Monitor Tip of the Day\n\nWhite Space triggers tell you when a database should be compacted.",
    "Halvern Monitor Tip of the Day\n\nDocument Timeout triggers remind people of documents that waited too "
    "long for an answer.",
    "Halvern Monitor Tip of the Day\n\nReplication triggers compare a database with its replica and report "
    "what did not arrive.",
    "Halvern Monitor Tip of the Day\n\nAvailability triggers probe a port or open a database and fire when "
    "the answer takes too long.",
    "Halvern Monitor Tip of the Day\n\nA Compound trigger fires only when two conditions hold at once.",
    "Halvern Monitor Tip of the Day\n\nFile triggers watch the size, date or presence of a file.",
    "Halvern Monitor Tip of the Day\n\nThe Lookout hub collects the alerts of many servers in one database.",
    "Halvern Monitor Tip of the Day\n\nSNMP Trap commands send traps to your network management station.",
    "Halvern Monitor Tip of the Day\n\nThe tip of the day can be switched off in the Mail settings: set "
    "\"Send Tip of the Day\" to 0.",
};

}  // namespace

// Tips are numbered from 1: tip 1 is kTips[0] and tip 30 is kTips[29], while 0 or 31 gives an
// empty text.
std::string TipText(int tip) {
  return tip >= 1 && tip <= 30 ? kTips[tip - 1] : "";
}

// DispatchCommand asks this when runActions is 0. The kinds listed here run in such a pass without
// further conditions, a program command only when its own NotificationCommand flag is set, and
// every other kind is left out.
bool RunsInNotificationPasses(const COMMAND_INFO* c) {
  switch (c->kind) {
    case PAGER_COMMAND:
    case MAIL_COMMAND:
    case SNMP_COMMAND:
    case NTLOG_COMMAND:
    case CONSOLE_COMMAND:
    case KILL_COMMAND:
    case VRX_COMMAND:
    case ACL_COMMAND:
      return true;
    case PROGRAM_COMMAND:
      return c->fields.program.NotificationCommand != 0;
    default:
      return false;
  }
}

// Takes the id list of the current state's level and runs its commands in list order through
// ExecuteCommandById. A command that fails does not stop those after it; its nonzero result is
// kept and the loop goes on.
std::uint16_t RunLevelCommands(trigger_info* trigger, std::int16_t runActions, const char* slotDatabase,
                               std::int16_t choice, OQQuilloSession& session) {
  HV_GUARD_BEGIN
  if (!trigger || !trigger->currentState) return 0;
  const int level = trigger->currentState->level;
  // Levels 1 to 3 map to SelectedIDs[0] to SelectedIDs[2]. A level outside that range has no list,
  // so it ends in the same error message as an empty one and does not index past the array.
  const char* ids = level >= 1 && level <= 3 ? trigger->action.SelectedIDs[level - 1] : nullptr;
  if (!ids || !*ids) {
    logAgent("Halvern Monitor : ERROR - No actions selected for this trigger");
    return 0;
  }
  // strnlen bounds the copy, so a list longer than kMaxCommandList characters is cut at that
  // length.
  std::string list(ids, strnlen(ids, kMaxCommandList));
  debugTrace(formatText("\nThe Command ids in commandlist are %s\n", list.c_str()));
  std::uint16_t result = 0;
  bool ran = false;
  // The ids are separated by ";", blanks after it optional.
  for (const std::string& id : os::text::split(list, ';', true)) {
    // A stop request ends the pass with 0: results gathered so far are dropped and the statistic
    // is not updated.
    if (agentShouldStop()) return 0;
    if (id.empty()) continue;
    debugTrace(formatText("\nLooking for %s in command Cache\n", id.c_str()));
    // Set for every id that is not empty, before the command is looked up, so the statistic below
    // also counts a pass whose command was not found or failed.
    ran = true;
    std::uint16_t r = ExecuteCommandById(slotDatabase, id.c_str(), runActions, trigger, choice, session);
    // Only a nonzero result replaces the earlier one. Results of 1, 0 and 65535 give 65535, and 1
    // followed by 0 gives 1.
    if (r != 0) result = r;
  }
  if (ran && trigger->monitor.GenerateStatistic && trigger->monitor.statisticName) {
    trigState* st = trigger->currentState;
    // Goes up by one for each pass over the list, not for each command: a level with three
    // commands adds 1. The count belongs to the current state, so every instance of a trigger has
    // its own.
    st->statCount += 1;
    // The variables are filled in on this local copy, so the trigger keeps its statistic name with
    // the placeholders for the next firing.
    char name[1025] = "";
    os::text::copyTo(name, textOf(trigger->monitor.statisticName));
    SubstituteVariables(name, sizeof name);
    std::uint32_t value = static_cast<std::uint32_t>(st->statCount);
    hvStatUpdate("hvstats", name, 1, 0, &value);
  }
  return result;
  HV_GUARD_END
}

// Finds the action by the command's kind and runs it. The 0 returned for a command that was
// skipped cannot be told from the 0 of an action that succeeded.
std::uint16_t DispatchCommand(COMMAND_INFO* command, std::int16_t runActions, trigger_info* trigger,
                              std::int16_t choice, char* scratch, OQQuilloSession& session) {
  HV_GUARD_BEGIN(void) scratch;
  if (agentShouldStop() || !command) return 0;
  const std::int32_t kind = command->kind;
  // The range check has to come before the table lookup below, because kind is used there directly
  // as an array index. Kinds 4, 5 and 17 are never dispatched, whatever the table holds for them.
  if (kind < 0 || kind >= kCommandKinds || kind == 4 || kind == 5 || kind == 17) return 0;
  if (!runActions && !RunsInNotificationPasses(command)) return 0;
  CommandAction action = actionTable().run[kind];
  // A kind without a registered action is passed over silently, with nothing logged.
  if (!action) return 0;
  ActionCall call{command, trigger, choice, &session};
  // This call is every action's prologue: nothing once the task must stop (checked above), and an action that
  // fails by an exception (recorded here) fails its command, not the firing.
  try {
    return action(call);
  } catch (...) {
    HV_LOG_EXCEPTION();
    logAgent(formatText("Halvern Monitor : ERROR - %s command failed: %s", CommandLabel(kind),
                        command->Description));
    // The largest value of the 16-bit result. Being nonzero, it reaches the caller of
    // RunLevelCommands unless a later command of the same level returns another nonzero value.
    return 65535;
  }
  HV_GUARD_END
}

// Reduces the count returned by GetQuilloAppPID to 1 or 0; the process id it fills in is not used.
int IsQuilloServerRunning() {
  std::int32_t pid = 0;
  return GetQuilloAppPID("QSERVER", &pid) > 0 ? 1 : 0;
}

void SendTipMemo(int tip) {
  HV_GUARD_BEGIN
  if (tip < 1 || tip > 30) return;
  AgentServices& services = agentServices();
  // Sending memos is an optional service of the agent. Without this check the call below would go
  // through an empty entry; with it, the tip is logged as not sent.
  if (!services.sendMemo) {
    logAgent("Halvern Monitor : Tip of the Day not sent: memos are not part of this agent.");
    return;
  }
  auto s = agentSettings();
  char from[256] = "";
  char subject[101] = "Halvern Monitor Tip of the Day";
  std::string body = TipText(tip);
  services.sendMemo(from, s->sendTo.c_str(), "", subject, body.c_str(), "", "", s->mailServer.c_str(),
                    s->mailDatabase.c_str(), s->serverName.c_str(), 1, nullptr, 1);
  HV_GUARD_END
}

// Sends only when both SNMP and the trap on start-up are switched on in the settings; otherwise it
// returns 0 as a successful send might, so a caller cannot see from the result that nothing went
// out.
std::uint16_t SendAgentTrap(const char* text, std::int32_t priority, std::int32_t ignored) {
  HV_GUARD_BEGIN
  auto s = agentSettings();
  if (!s->snmpEnabled || !s->sendTrapOnStartup) return 0;
  std::string t = formatText("Halvern Monitor : Server %s - %s", s->serverName.c_str(), text ? text : "");
  // Line breaks become blanks so that a text of several lines travels as one line.
  for (char& c : t)
    if (c == '\n') c = ' ';
  return SendTrap(s->snmpHost.c_str(), s->community.c_str(), t.c_str(), priority, ignored,
                  s->enterpriseId.c_str(), s->serverName.c_str());
  HV_GUARD_END
}

// Builds the entry text in one of two ways, depending on the partition number, and writes it to
// the log of the server named in the command. A failure returns 1, which RunLevelCommands passes
// on as the result of the level.
std::uint16_t WriteEventLogEntry(COMMAND_INFO* command) {
  HV_GUARD_BEGIN
  if (agentShouldStop()) return 0;
  NTLOG_COMMAND_INFO& n = command->fields.ntLog;
  Agent& a = agent();
  std::string text;
  if (hvGetPartition() < 1) {
    // Without a partition number the text is the agent's action message, a blank and the command's
    // own message. An empty action message still leaves the blank in front.
    text = std::string(a.actionMessage.empty() ? "" : a.actionMessage.data()) + " " + n.Message;
  } else {
    // Must run before actionText is read, since the text for a partitioned server is taken from
    // that shared buffer and not from a return value.
    BuildAlertText(n.Message);
    text = a.actionText.empty() ? "" : a.actionText.data();
  }
  // Only a written entry counts: a server whose log cannot be reached is a failure, not a success.
  int written = WriteNTLog(text.c_str(), n.LogServerName, static_cast<std::uint16_t>(n.NTEventType),
                           static_cast<std::uint16_t>(n.NTEventCategory));
  if (written != 1) {
    logAgent(formatText("Halvern Monitor : ERROR - NT Log command failed: %s.", command->Description));
    return 1;
  }
  LogQsfMessage(6, CommandLabel(NTLOG_COMMAND), command->Description, 0);
  return 0;
  HV_GUARD_END
}
