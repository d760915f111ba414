// Evaluation dispatch and trigger processing.
#include "engine/evaluate.h"
#include "evaluators/statcheck.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>

#include "agent.h"
#include "engine/triggercache.h"
#include "evalutil.h"
#include "hvnrt/hvlib.h"
#include "hvnrt/hvquillo.h"
#include "hvnrt/hvtrigdoc.h"
#include "hvnrt/hvtrigstate.h"
#include "hvrt/hvfunc.h"
#include "hvrt/hvgen.h"
#include "hvrt/hvunit.h"
#include "hvrt/killpc.h"
#include "os/text.h"
#include "params.h"
#include "plugins.h"

namespace {
void logFor(const char* format, const trigger_info* t) {
  logAgent(formatText(format, t->basic.Description));
}

// Used wherever an evaluator or the wildcard expansion has not been registered, so that a trigger
// that cannot be worked shows up in the log instead of staying quiet.
void notEvaluated(const trigger_info* t, const char* what) {
  logAgent(formatText("Halvern Monitor : %s trigger %s not evaluated: %s is not part of this agent.",
                      GetKindName(t->basic.kind).c_str(), t->basic.Description, what));
}

// Stands in for an empty table entry. Its result is not kEvalTrue, so the callers do not fire the
// trigger but still maintain its state.
int defaultEvaluator(const EvalCall& c) {
  notEvaluated(c.trigger, "its evaluator");
  return kEvalNotEvaluated;
}

void showEvaluating(const trigger_info* t) {
  if (agentSettings()->displayTriggerProcessing)
    LogQsfMessage(8, GetKindName(t->basic.kind).c_str(), t->basic.Description, 0);
}

// Compares ranges, so it depends on the order of the kind constants. A new kind placed between
// WHITESPACE_TRIGGER and ACLHISTORY_TRIGGER, or after AVAILABILITY_TRIGGER, has its path built
// without a change here.
bool kindHasPath(std::int32_t kind) {
  return kind == FILE_TRIGGER || (kind >= WHITESPACE_TRIGGER && kind <= ACLHISTORY_TRIGGER) ||
         kind >= AVAILABILITY_TRIGGER;
}

// One instance: the current state (the primary one when there is none or when asked), evaluated unless a
// firing thread works it.
void evaluateSingle(const EvalCall& c, bool primaryAlways) {
  trigger_info* t = c.trigger;
  if (primaryAlways || !t->currentState) t->currentState = t->stateList;
  trigState* st = t->currentState;
  if (!st) return;
  // Cleared before the check below, so an instance that is skipped does not report the result of
  // an earlier cycle through EvaluateTrigger.
  st->trueThisCycle = 0;
  // Level 0 is idle and is evaluated. At level 2, for example, the instance is left alone until
  // its reevaluate flag is set.
  if (st->level != 0 && !st->reevaluate) return;
  showEvaluating(t);
  EvaluatorTable& table = evaluatorTable();
  // The path is built before the evaluator is called, which receives the same condition through
  // the trigger.
  if (kindHasPath(t->basic.kind) && table.buildConditionPath)
    table.buildConditionPath(t->basic.kind, &t->condition);
  TriggerEvaluator fn = table.evaluate[t->basic.kind];
  int r = fn ? fn(c) : defaultEvaluator(c);
  if (r == kEvalTrue) TriggerFired(t, c.thread, c.slotDatabase);
  // Runs after every evaluation, true or not, and after TriggerFired, so it works on the state as
  // the firing left it.
  MaintainTriggerState(t, c.slotDatabase, c.thread, *c.session);
}

// A wildcard or sub-directory search goes to the expansion, unless the primary state says stop.
bool wildcardInstance(const EvalCall& c, const char* directory, const char* object, int subDirectories) {
  // True means that the trigger has been dealt with and the caller must not evaluate it as a
  // single instance. That includes the cases where nothing was searched: a primary state at level
  // 4, or no registered expansion.
  trigger_info* t = c.trigger;
  if (!(FileNameHasWildCard(object) || subDirectories)) return false;
  if (t->stateList && t->stateList->level == 4) return true;
  showEvaluating(t);
  if (auto expand = evaluatorTable().expandWildcard)
    expand(c, directory, object, subDirectories);
  else
    notEvaluated(t, "the wildcard expansion");
  return true;
}

// The database kinds: a required database name, a directory that may be empty, then wildcard or single.
void processLocation(const EvalCall& c, const char* dbRequired, const char* noDirectory) {
  trigger_info* t = c.trigger;
  ConditionPlace l = ConditionPlaceOf(t->basic.kind, t->condition);
  if (!l.name || !l.name[0]) {
    logFor(dbRequired, t);
    return;
  }
  // Unlike a missing name, an empty directory is only logged and the evaluation goes on.
  if (!l.directory[0]) logFor(noDirectory, t);
  if (t->basic.kind == REPINTEGRITY_TRIGGER || t->basic.kind == REPREADINESS_TRIGGER) {
    const char* replica = t->basic.kind == REPINTEGRITY_TRIGGER ? t->condition.repIntegrity.ReplicaServer
                                                                : t->condition.repReadiness.ReplicaServer;
    if (!replica[0])
      logFor("Halvern Monitor : ERROR - Replication Integrity Trigger %s, Replica server required", t);
  }
  if (wildcardInstance(c, l.directory, l.name, *l.subDirectories)) return;
  evaluateSingle(c, false);
}

// Type 1 needs a database name and may search with wildcards; the other types need a port of at
// least 1 and are evaluated as one instance. A timeout of 0 is accepted, a negative one is
// refused.
void processAvailability(const EvalCall& c) {
  trigger_info* t = c.trigger;
  AVAILABILITY_TRIGGER_INFO& a = t->condition.availability;
  if (a.Type == 1) {
    if (!a.dbname[0]) {
      logFor("Halvern Monitor : ERROR - Availability Trigger %s, database name required", t);
      return;
    }
  } else if (a.Port < 1) {
    logFor("Halvern Monitor : ERROR - Availability Trigger %s, port number required", t);
    return;
  }
  if (a.Timeout < 0) {
    logFor("Halvern Monitor : ERROR - Availability Trigger %s, timeout required", t);
    return;
  }
  if (a.Type == 1 && wildcardInstance(c, a.Directory, a.dbname, a.SubDirectorySearch)) return;
  evaluateSingle(c, false);
}

// Repeats the steps of evaluateSingle instead of calling it, because the decision to share a log
// scan has to fall between the state checks and the evaluator.
void processDatabase(const EvalCall& c) {
  trigger_info* t = c.trigger;
  DATABASE_TRIGGER_INFO& d = t->condition.database;
  if (!d.dbname[0]) {
    logFor("Halvern Monitor : ERROR - Database Trigger %s, database name required", t);
    return;
  }
  if (!d.fieldname[0]) {
    logFor("Halvern Monitor : ERROR - Database Trigger %s, FieldName required", t);
    return;
  }
  os::text::copyTo(d.currentDatabase, d.dbname);
  if (!t->currentState) t->currentState = t->stateList;
  trigState* st = t->currentState;
  if (!st) return;
  st->trueThisCycle = 0;
  if (st->level != 0 && !st->reevaluate) return;
  // Kept in the trigger because a trigger put on the shared list is evaluated after this call and
  // its EvalCall are gone.
  os::text::copyTo(t->slotDatabase, textOf(c.slotDatabase));
  showEvaluating(t);
  if (c.sharedList && CanShareLogScan(t, c.thread, c.mayShare, *c.sharedList)) {
    // Puts the trigger at the head of the list: with A on it, adding B gives B, then A. The link
    // must be set before the head is replaced, or the rest of the list would be lost. The trigger
    // is neither evaluated, fired nor maintained here.
    t->sharedNext = *c.sharedList;
    *c.sharedList = t;
    return;
  }
  // Clears a link left from an earlier cycle, so a trigger evaluated alone does not lead on to
  // others.
  t->sharedNext = nullptr;
  TriggerEvaluator fn = evaluatorTable().evaluate[DATABASE_TRIGGER];
  int r = fn ? fn(c) : defaultEvaluator(c);
  if (r == kEvalTrue) TriggerFired(t, c.thread, c.slotDatabase);
  MaintainTriggerState(t, c.slotDatabase, c.thread, *c.session);
}

void processFile(const EvalCall& c) {
  trigger_info* t = c.trigger;
  FILE_TRIGGER_INFO& f = t->condition.file;
  if (!f.FileName[0]) {
    logFor("Halvern Monitor : ERROR - File Trigger %s, file name required", t);
    return;
  }
  if (FileNameHasWildCard(f.FileName) || f.SubDirectorySearch) {
    // The directory is resolved in a local copy, so the condition keeps the directory as it was
    // given in the document.
    char directory[HV_LINKPATH_MAX] = "";
    os::text::copyTo(directory, f.Directory);
    DetermineLinkPath(directory, agentSettings()->dataDirectory.c_str());
    // The result can be ignored: the test above is the same one wildcardInstance makes, so it
    // always takes the trigger.
    wildcardInstance(c, directory, f.FileName, f.SubDirectorySearch);
    return;
  }
  evaluateSingle(c, false);
}

void processStatistic(const EvalCall& c) {
  trigger_info* t = c.trigger;
  STATISTIC_TRIGGER_INFO& s = t->condition.statistic;
  if (!s.StatName[0]) {
    logFor("Halvern Monitor : ERROR - Statistic Trigger %s, Stat Name required", t);
    return;
  }
  // A pattern is expanded into one instance for each matching statistic. A primary state at level
  // 4 stops the whole expansion.
  if (FileNameHasWildCard(s.StatName)) {
    if (t->stateList && t->stateList->level == 4) return;
    showEvaluating(t);
    TraverseStatistics(t, c.thread, c.slotDatabase, *c.session);
    return;
  }
  // The evaluator gets the name in currentName in both cases; for a pattern,
  // processStatisticInstance fills it with the name that matched.
  os::text::copyTo(s.currentName, s.StatName);
  evaluateSingle(c, false);
}

int applicationEvaluator(const EvalCall& c) {
  return CountApplicationInstances(c.trigger) ? kEvalTrue : kEvalFalse;
}

// The results of programs run in advance for this thread, or null. It does not own them:
// UserProgramScope sets and restores it, and the runs must outlive that scope.
thread_local const UserProgramRuns* t_userPrograms = nullptr;

// The User condition's program (up to 1,024 characters) with the agent's time-out; the stop request leaves it
// the shutdown's wait.
int runUserCommand(const char* appName, const char* description) {
  char program[1025] = "";
  os::text::copyTo(program, std::string_view(appName, strnlen(appName, 1024)));
  // The product is formed in 64 bits and then capped. 4,294,967 seconds still fit as 4,294,967,000
  // ms, while one second more would pass the 32-bit limit of 4,294,967,295 and becomes that limit.
  const std::uint32_t seconds = agentSettings()->userProgramTimeout;
  // A time-out past the wait's range (about 49 days) waits as long as it can.
  const auto ms = static_cast<std::uint32_t>(std::min<std::uint64_t>(seconds * 1000ULL, UINT32_MAX));
  bool ended = false;
  const auto stop = [] { return agentShouldStop(); };
  int code = static_cast<int>(GenSpawnWait(program, 1, ms, stop, kShutdownWaitMs, &ended));
  // A program ended early has no exit code of its own, so a fixed code is returned. It is logged
  // only when the time-out was the cause, not when the agent is stopping.
  if (ended) {
    if (!agentShouldStop())
      logAgent(
          formatText("Halvern Monitor : ERROR - User Trigger %s, user application ended after %u seconds",
                     description, static_cast<unsigned>(seconds)));
    return kUserProgramEnded;
  }
  if (code == -1)
    logAgent(
        formatText("Halvern Monitor : ERROR - User Trigger %s, user application not found", description));
  return code;
}

// The result of the condition's program when it was run before the evaluation took the locks.
bool preparedCode(const trigger_info* t, int* code) {
  // False means that no code is at hand, either because no scope is open on this thread or because
  // this program was not collected; userEvaluator then runs the program itself.
  if (!t_userPrograms) return false;
  auto found = t_userPrograms->runs.find({t->noteId, t->condition.user.AppName});
  if (found == t_userPrograms->runs.end()) return false;
  *code = found->second.code;
  return true;
}

// True when the exit code equals the one chosen in the condition. The fallback uses mode 0 with
// waiting, so it has the same time-out and stop handling as a program run in advance.
int userEvaluator(const EvalCall& c) {
  int code = 0;
  if (!preparedCode(c.trigger, &code)) code = RunUserProgram(c.trigger, 0, 1);
  return code == c.trigger->condition.user.AppReturnState ? kEvalTrue : kEvalFalse;
}

// Whether an evaluation now would run the trigger's conditions: due, and its first state idle.
bool evaluatesNow(const trigger_info* t) {
  // Looks at the first state and not the current one, because EvaluateTrigger always evaluates a
  // User trigger on its primary state.
  const trigState* st = t->stateList;
  if (!st || (st->level != 0 && !st->reevaluate)) return false;
  return IsTriggerDue(t);
}

// Evaluates one matched statistic with a state of its own, found by name in the trigger's state
// list, so that each statistic can escalate separately.
void processStatisticInstance(trigger_info* t, int thread, const char* slotDatabase, const std::string& name,
                              OQQuilloSession& session) {
  if (agentShouldStop()) return;
  STATISTIC_TRIGGER_INFO& s = t->condition.statistic;
  os::text::copyTo(s.currentName, name);
  trigState* st = InsertTriggerStateInfo(name.c_str(), &t->stateList);
  t->currentState = st;
  if (!st || (st->level != 0 && !st->reevaluate)) return;
  st->trueThisCycle = 0;
  t->sharedNext = nullptr;
  os::text::copyTo(t->slotDatabase, textOf(slotDatabase));
  EvalCall c{t, thread, slotDatabase, nullptr, 0, &session};
  TriggerEvaluator fn = evaluatorTable().evaluate[STATISTIC_TRIGGER];
  int r = fn ? fn(c) : defaultEvaluator(c);
  if (r == kEvalTrue) TriggerFired(t, thread, slotDatabase);
  MaintainTriggerState(t, slotDatabase, thread, session);
}

}  // namespace

// Runs one cycle of monitor thread 0, 1 or 2; another number does nothing. Thread 0 also resets
// the count of programs started, which is shared by the whole agent and therefore has its own
// lock.
int RunCycle(int thread, OQQuilloSession& session) {
  HV_GUARD_BEGIN
  if (agentShouldStop() || thread < 0 || thread > 2) return 0;
  Agent& a = agent();
  if (thread == 0) {
    Hold program(a.programLock);
    a.programCount = 0;
  }
  {
    Hold row(a.rowLock[thread]);
    CycleRecord& r = a.cycles[thread];
    r.cycleOpen = 1;
    r.firingStarted = 0;
    // The old start time must be saved before qcTimeNow overwrites it: a cycle starting at 10:05
    // after one at 10:00 has 10:00 as previous and 10:05 as current.
    r.previous = r.current;
    qcTimeNow(&r.current);
  }
  // Called after the block above has released the row lock, so the lock is not held while the
  // triggers are worked.
  RunCycleTriggers(thread, session);
  Hold row(a.rowLock[thread]);
  // Cleared only after the triggers have run, because CanShareLogScan reads the flag during the
  // cycle.
  a.cycles[thread].firstCycle = 0;
  return 0;
  HV_GUARD_END
}

// Checks that the trigger is due, then hands it to the handler for its kind. Returns 9 when it is
// not due, otherwise the trueThisCycle value of its current state, or 0 when it has none.
std::int16_t EvaluateTrigger(trigger_info* t, int thread, const char* slotDatabase, trigger_info** sharedList,
                             int mayShare, OQQuilloSession& session) {
  HV_GUARD_BEGIN
  if (agentShouldStop() || !t) return 0;
  if (!IsTriggerDue(t)) {
    // A trigger outside its window or days has its state flags reset here, since none of the
    // handlers below will be reached.
    ResetStateFlags(t);
    return 9;
  }
  auto s = agentSettings();
  if (s->hubEnabled == 1 && s->sendLastEvaluationMessage == 1 && agentServices().sendLastEvaluationAlert)
    agentServices().sendLastEvaluationAlert(s->hubServer.c_str(), s->serverName.c_str(), session, 1);
  EvalCall c{t, thread, slotDatabase, sharedList, mayShare, &session};
  EvaluatorTable& table = evaluatorTable();
  switch (t->basic.kind) {
    case APPLICATION_TRIGGER:
      if (!t->condition.application.AppName[0]) {
        logFor("Halvern Monitor : ERROR - Application Trigger %s, Application Name required", t);
        break;
      }
      // The primary state is used each time, because an Application trigger has no wildcard
      // instances that could have left another state current.
      evaluateSingle(c, true);
      break;
    case DATABASE_TRIGGER:
      processDatabase(c);
      break;
    case FILE_TRIGGER:
      processFile(c);
      break;
    case STATISTIC_TRIGGER:
      processStatistic(c);
      break;
    case USER_TRIGGER:
      if (!t->condition.user.AppName[0]) {
        logFor("Halvern Monitor : ERROR - User Trigger %s, application name required", t);
        break;
      }
      evaluateSingle(c, true);
      break;
    case WHITESPACE_TRIGGER:
      processLocation(c, "Halvern Monitor : ERROR - White Space Trigger %s, database name required",
                      "Halvern Monitor : ERROR - White Space Trigger %s, no directory given");
      break;
    case DOCCOUNT_TRIGGER:
    case DOCTIMEOUT_TRIGGER:
      processLocation(c, "Halvern Monitor : ERROR - Document Count Trigger %s, database name required",
                      "Halvern Monitor : ERROR - Document Count Trigger %s, no directory given");
      break;
    case DBACTIVITY_TRIGGER:
    case ACLHISTORY_TRIGGER:
    case REPINTEGRITY_TRIGGER:
    case REPREADINESS_TRIGGER:
      processLocation(c, "Halvern Monitor : ERROR - Database Activity Trigger %s, database name required",
                      "Halvern Monitor : ERROR - Database Activity Trigger %s, no directory given");
      break;
    case COMPOUND_TRIGGER:
      if (table.processCompound)
        table.processCompound(c);
      else
        notEvaluated(t, "its evaluator");
      break;
    case AVAILABILITY_TRIGGER:
      processAvailability(c);
      break;
    // A kind without a case is not evaluated and not logged; the value of its current state is
    // still returned.
    default:
      break;
  }
  return t->currentState ? t->currentState->trueThisCycle : 0;
  HV_GUARD_END
}

// All conditions must hold together: enabled, inside the time window, meant for this server and on
// a selected day. A stop request makes every trigger not due.
bool IsTriggerDue(const trigger_info* t) {
  if (agentShouldStop() || !t->basic.enabled) return false;
  return IsInTimeWindow(t->monitor.BeginTime, t->monitor.EndTime) && t->monitor.appliesToServer != 0 &&
         IsTodaySelected(t->monitor.DaysOfWeek);
}

// Moves both limits to today's date by way of their text form, and then compares them with the
// current time. A limit that cannot be converted back makes the trigger not due.
bool IsInTimeWindow(const TIMEDATE& begin, const TIMEDATE& end) {
  HV_GUARD_BEGIN
  // A document without a window (no value in either time) is evaluated all day.
  auto noValue = [](const TIMEDATE& t) { return t.lo == QTIME_NO_TIME && (t.hi & 0x00FFFFFF) == 0; };
  if (noValue(begin) || noValue(end)) return true;
  TIMEDATE now{};
  qcTimeNow(&now);
  auto text = [](const TIMEDATE& t) {
    char buf[81] = "";
    std::uint16_t len = 0;
    hvConvertTIMEDATEToText(nullptr, nullptr, &t, buf, sizeof buf, &len);
    // The buffer holds 81 characters, so the length is held to 80 to leave room for the closing
    // zero.
    buf[std::min<std::uint16_t>(len, 80)] = 0;
    return std::string(buf);
  };
  std::string today = text(now);
  // Keeps the date and the blank after it, so a time can be appended directly. A text without a
  // blank is kept whole.
  today = today.substr(0, today.find(' ') == std::string::npos ? today.size() : today.find(' ') + 1);
  // A time given with a date counts by its time of day.
  auto timeOfDay = [&](const TIMEDATE& t) {
    std::string s = text(t);
    std::size_t blank = s.find(' ');
    // Only a text with a slash is taken to start with a date and is cut after its first blank. A
    // bare time such as 08:00:00 AM has a blank too and must stay whole.
    if (s.find('/') != std::string::npos && blank != std::string::npos) s = s.substr(blank + 1);
    return s;
  };
  TIMEDATE from{}, to{};
  if (ConvertStringToQuilloTime((today + timeOfDay(begin)).c_str(), &from) != 0) return false;
  if (ConvertStringToQuilloTime((today + timeOfDay(end)).c_str(), &to) != 0) return false;
  return CompareTimes(from, to, now) != 0;
  HV_GUARD_END
}

// An empty day list selects every day, and so does a failure to work out the weekday: in doubt the
// trigger is evaluated.
bool IsTodaySelected(const char* days) {
  HV_GUARD_BEGIN
  if (!days || !*days) return true;
  static const char* const kDays[] = {"Sun", "Mon", "Tues", "Wed", "Thurs", "Fri", "Sat"};
  QTIME fields{};
  qcTimeNow(&fields.td);
  if (qcTimeDateToFields(&fields) != 0) return true;
  int today = fields.weekday;  // 0 Sunday
  for (const std::string& entry : os::text::split(days, ';')) {
    // An entry must match the whole short name, in upper or lower case: on a Tuesday "Mon; Tues"
    // matches, while "Tue" or "Tuesday" does not. The range check protects the index into kDays.
    if (today >= 0 && today < 7 && os::text::iequal(os::text::trimLeading(entry), kDays[today])) return true;
  }
  return false;
  HV_GUARD_END
}

void TraverseStatistics(trigger_info* t, int thread, const char* slotDatabase, OQQuilloSession& session) {
  HV_GUARD_BEGIN
  const STATISTIC_TRIGGER_INFO& s = t->condition.statistic;
  for (const std::string& n : MatchingStatisticNames(s.StatName)) {
    if (agentShouldStop()) return;
    processStatisticInstance(t, thread, slotDatabase, n, session);
  }
  HV_GUARD_END
}

// Despite its name it returns whether the condition holds, 1 or 0; the count itself goes into
// appWork.
int CountApplicationInstances(trigger_info* t) {
  HV_GUARD_BEGIN
  APPLICATION_TRIGGER_INFO& a = t->condition.application;
  int count = 0;
  if (a.QuilloPrefix) {
    std::int32_t pid = 0;
    count = GetQuilloAppPID(a.AppName, &pid);
  } else {
    std::uintptr_t pid = 0;
    count = GetAppPID(a.AppName, &pid);
  }
  a.appWork = static_cast<std::int16_t>(count);
  // AppState 2 asks for more than Instances, any other value for fewer. With Instances 1, two
  // running copies satisfy the first; the second needs none running, and exactly one satisfies
  // neither.
  return a.AppState == 2 ? (a.appWork > a.Instances ? 1 : 0) : (a.appWork < a.Instances ? 1 : 0);
  HV_GUARD_END
}

int RunUserProgram(trigger_info* t, int mode, int wait) {
  // Only a waited run in mode 0 gets the time-out and the stop handling; other combinations go
  // straight to GenSpawnvp.
  HV_GUARD_BEGIN
  if (mode == 0 && wait) return runUserCommand(t->condition.user.AppName, t->basic.Description);
  char program[1025] = "";
  os::text::copyTo(program,
                   std::string_view(t->condition.user.AppName, strnlen(t->condition.user.AppName, 1024)));
  int code = static_cast<int>(GenSpawnvp(program, mode, wait));
  if (code == -1) logFor("Halvern Monitor : ERROR - User Trigger %s, user application not found", t);
  return code;
  HV_GUARD_END
}

// Gathers the programs a trigger's evaluation would need now, without running them. A Compound
// trigger adds those of its User conditions. The key is note id and program, so one named in both
// conditions is run once.
void CollectUserPrograms(const trigger_info* t, UserProgramRuns& programs) {
  HV_GUARD_BEGIN
  if (!t || !evaluatesNow(t)) return;
  auto add = [&](const TRIGGER_CONDITION* c) {
    if (c && c->user.AppName[0])
      programs.runs[{t->noteId, c->user.AppName}].description = t->basic.Description;
  };
  if (t->basic.kind == USER_TRIGGER) add(&t->condition);
  if (t->basic.kind == COMPOUND_TRIGGER && t->compoundFlag) {
    const COMPOUND_TRIGGER_INFO& c = t->condition.compound;
    if (c.conditionType1 == USER_TRIGGER) add(c.condition1);
    if (c.conditionType2 == USER_TRIGGER) add(c.condition2);
  }
  HV_GUARD_END
}

void RunUserPrograms(UserProgramRuns& programs) {
  HV_GUARD_BEGIN
  for (auto& [key, run] : programs.runs) {
    if (agentShouldStop()) {
      // Once a stop is requested the remaining programs are not started, but each still gets a
      // code, so preparedCode finds an entry and userEvaluator does not start the program after
      // all.
      run.code = kUserProgramEnded;
      continue;
    }
    run.code = runUserCommand(key.second.c_str(), run.description.c_str());
  }
  HV_GUARD_END
}

// Makes the runs visible to evaluations on this thread. The former pointer is kept, so scopes may
// be nested; they must end on the thread that opened them, in reverse order.
UserProgramScope::UserProgramScope(const UserProgramRuns& programs) : previous_(t_userPrograms) {
  t_userPrograms = &programs;
}

UserProgramScope::~UserProgramScope() {
  t_userPrograms = previous_;
}

// Decides whether a Database trigger may join the shared scan of the server log. It must read the
// log database and the agent's event item, name no form, have Scope 1 and not run on thread 1.
int CanShareLogScan(trigger_info* t, int thread, int mayShare, trigger_info* head) {
  HV_GUARD_BEGIN
  const DATABASE_TRIGGER_INFO& d = t->condition.database;
  auto s = agentSettings();
  if (!os::text::iequal(d.dbname, s->logDatabase)) return 0;
  if (!os::text::iequal(d.fieldname, agent().eventItemName)) return 0;
  if (d.FormName[0] || d.Scope != 1 || thread == 1 || !mayShare) return 0;
  if (thread < 0 || thread > 2) return 0;
  trigState* st = t->currentState;
  if (!st) return 0;
  // The state keeps search positions for two conditions; conditionIndex 1 selects the second, any
  // other value the first.
  int ci = t->conditionIndex == 1 ? 1 : 0;
  // In a thread's first cycle the search positions are not compared, so the trigger may join
  // whatever is already on the list.
  if (agent().cycles[thread].firstCycle) return 1;
  if (st->firstSearch[ci] != 0) return 0;
  if (!head) return 1;
  const trigState* other = head->currentState;
  if (!other) return 0;
  // A trigger may join only if its search starts exactly where the head's does: the same event
  // stamp and the same eventSameTime value. At equal stamps, values of 3 and 2 still keep them
  // apart.
  return qcTimeCompare(&st->eventStamp[ci], &other->eventStamp[ci]) == 0 &&
                 st->eventSameTime[ci] == other->eventSameTime[ci]
             ? 1
             : 0;
  HV_GUARD_END
}

// Fills only empty entries, so an evaluator registered earlier for either kind stays in place and
// a second call changes nothing.
void RegisterOwnEvaluators() {
  EvaluatorTable& table = evaluatorTable();
  if (!table.evaluate[APPLICATION_TRIGGER]) table.evaluate[APPLICATION_TRIGGER] = applicationEvaluator;
  if (!table.evaluate[USER_TRIGGER]) table.evaluate[USER_TRIGGER] = userEvaluator;
}
