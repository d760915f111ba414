// White Space, Document Count and Database Activity triggers.
#include "evaluators/dbchecks.h"
#include <quillo/qhandles.h>

#include <algorithm>

#include "agent.h"
#include "evaluators/dbscan.h"
#include "evalutil.h"
#include "hvnrt/hvlib.h"
#include "hvnrt/hvquillo.h"
#include "hvnrt/hvtrigstate.h"
#include "hvrt/hvunit.h"
#include "params.h"

namespace {
// "=", "<>", ">", "<" and "range" with both ends excluded, on whole numbers; false (logged) otherwise.
bool judge(const trigger_info* t, std::int32_t condition, double value, double threshold, double from,
           double to, const char* path) {
  // The five kinds must stay contiguous from HV_COND_EQUAL to HV_COND_RANGE: a kind numbered
  // between them would pass this test and reach compareNumber.
  if (condition < HV_COND_EQUAL || condition > HV_COND_RANGE) {
    logInvalidCondition(t, path);
    return false;
  }
  return compareNumber(condition, value, threshold, from, to, true);
}
}  // namespace

// Hands out a reference to the one static pointer, so an assignment through it redirects every
// later CheckWhiteSpace in the process.
SpaceUsageCall& spaceUsageCall() {
  static SpaceUsageCall call = qcDbSpaceUsage64;
  return call;
}

int CheckWhiteSpace(trigger_info* t) {
  HV_GUARD_BEGIN
  WHITESPACE_TRIGGER_INFO& w = t->condition.whiteSpace;
  TriggerDatabase db;
  QSTATUS st = openCycleDatabase(w.fullPath, db);
  // A path that does not open gets a second try as the log database. When its name does not
  // qualify, st becomes 259, and that is the status logged below.
  if (st != 0) st = OpenLogDatabase(db, w.fullPath);
  if (st != 0) {
    logEvaluatorFailure(1, "QSFDbOpen/CheckWhiteSpace.", st, t, "Database", w.fullPath);
    return 0;
  }
  std::uint64_t allocated = 0, freeBytes = 0;
  st = cycleSpaceUsage(db.get(), spaceUsageCall(), &allocated, &freeBytes);
  if (st != 0) {
    logEvaluatorFailure(1, "QSFDbSpaceUsage/CheckWhiteSpace", st, t, "Database", w.fullPath);
    return 0;
  }
  // Summed in 64 bits: a file over 4 GiB does not wrap.
  const std::uint64_t size = allocated + freeBytes;
  // The zero test protects the division. Both early ends leave w.result at its earlier value.
  if (size < agentSettings()->minDatabaseSizeToCompact || size == 0) return 0;
  const double percent = static_cast<double>(freeBytes) / static_cast<double>(size) * 100.0;
  // The stored figure is truncated but the judgement uses the full one: 300 allocated and 105 free
  // give 25.93, stored as 25, and "> 25" still holds.
  w.result = static_cast<std::int32_t>(percent);
  return judge(t, w.condition, percent, w.FieldValue, w.from, w.to, w.fullPath) ? 1 : 0;
  HV_GUARD_END_AS("nsearch")
}

QSTATUS CountAddIDUnique(void* table, const QSEARCHMATCH* match, const void*) {
  return insertSearchMatch(*static_cast<QHANDLE*>(table), match, "IDInsert/CountAddIDUnique");
}

int CheckDocumentCount(trigger_info* t) {
  HV_GUARD_BEGIN
  DOCCOUNT_TRIGGER_INFO& d = t->condition.docCount;
  const TriggerDatabase db =
      openTriggerDatabase(d.fullPath, "QSFDbOpen/CheckDocumentCount.", t, "Document Count");
  if (!db) return 0;
  std::vector<QNOTEID> found;
  // Null start and end times: documents are counted whatever their modified time.
  QSTATUS st = searchCycleDatabase(db.get(), "", 0, 0, 1, nullptr, nullptr, found);
  if (st != 0) {
    logEvaluatorFailure(1, "QSFSearch/CheckDocumentCount", st, t, "Document Count", d.fullPath);
    return 0;
  }
  // The documents counted as an ID table of them counts them: each once.
  std::sort(found.begin(), found.end());
  // std::unique drops only neighbouring duplicates, hence the sort first: IDs 5, 3, 5 become 3, 5,
  // 5 and count as 2.
  const std::int32_t count =
      static_cast<std::int32_t>(std::unique(found.begin(), found.end()) - found.begin());
  d.result = count;
  return judge(t, d.condition, count, d.FieldValue, d.from, d.to, d.fullPath) ? 1 : 0;
  HV_GUARD_END
}

int CheckDatabaseActivity(trigger_info* t, int thread) {
  HV_GUARD_BEGIN
  DBACTIVITY_TRIGGER_INFO& a = t->condition.dbActivity;
  const TriggerDatabase db =
      openTriggerDatabase(a.fullPath, "QSFDbOpen/CheckDatabaseActivity.", t, "Database Activity");
  if (!db) return 0;
  QUSERACTIVITY summary{};
  QSTATUS st = cycleUserActivity(db.get(), &summary);
  if (st != 0) {
    // Logged in the first cycle only, and never for a database that does not record activity.
    const bool first = thread >= 0 && thread <= 2 && agent().cycles[thread].firstCycle;
    if (first && (st & 0x3FFF) != 578)
      logEvaluatorFailure(1, "QSFDbGetUserActivity/CheckDatabaseActivity.", st, t, "Database Activity",
                          a.fullPath);
    // Leaves before previousValue is written, so "increases by" compares the next readable figure
    // with the last one really read.
    return 0;
  }
  const int scope = a.ActivityScope >= 0 && a.ActivityScope <= 2 ? a.ActivityScope : 1;
  const int type = a.ActivityType >= 0 && a.ActivityType <= 2 ? a.ActivityType : 2;
  // The counters are three scopes of three types each: scope 2 with type 1 reads element 7.
  // Out-of-range settings were replaced above by scope 1 and type 2, which together read element
  // 5.
  a.result = static_cast<std::int32_t>(summary.counters[scope * 3 + type]);
  bool hit = false;
  trigState* state = t->currentState;
  const int ci = conditionSlot(t);
  switch (a.condition) {
    case HV_COND_GREATER:
      hit = a.result > a.Value;
      break;
    case HV_COND_LESS:
      hit = a.result < a.Value;
      break;
    case HV_COND_RANGE:
      hit = a.from < a.result && a.result < a.to;
      break;
    case HV_COND_INCREASES_BY:
      // A previousValue of -1 means no figure has been kept yet, so the first reading cannot hit.
      // The sum is taken in 64 bits because it could overflow 32. With 100 kept and a Value of 50,
      // the condition holds from 150.
      hit = state && state->previousValue[ci] != -1 &&
            static_cast<std::int64_t>(a.result) >=
                static_cast<std::int64_t>(state->previousValue[ci]) + a.Value;
      break;
    default:
      logInvalidCondition(t, a.fullPath);
      break;
  }
  // Stored after the switch, since "increases by" needs the previous figure, and stored for every
  // condition kind, hit or not.
  if (state) state->previousValue[ci] = a.result;
  return hit ? 1 : 0;
  HV_GUARD_END
}
