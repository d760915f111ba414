// Wildcard and sub-directory expansion of the database and file kinds.
#include "evaluators/wildcard.h"

#include <string>
#include <vector>

#include "agent.h"
#include "evaluators/compound.h"
#include "evaluators/filetrigger.h"
#include "evalutil.h"
#include "hvnrt/hvtrigstate.h"
#include "hvrt/hvunit.h"
#include "os/fs.h"
#include "os/path.h"
#include "os/text.h"
#include "outcome.h"
#include "params.h"

namespace {
// Paths and keys live in 256-byte fields.
constexpr std::size_t kPathField = 256;

// One expansion: the trigger, the condition walked (the Compound's condition of conditionIndex, or the
// trigger's own) and what the walk gathers on its way.
struct Walk {
  const EvalCall& call;
  trigger_info* trigger;
  std::int32_t kind;
  TRIGGER_CONDITION* condition;
  bool compound;
  std::string pattern;
  bool recursive;
  std::string start;
  bool found = false;      // a File match was true
  std::string foundValue;  // the value of the last true File match
  std::uint32_t whiteSpaceTaken = 0;
};

bool fileKind(std::int32_t kind) {
  return kind == FILE_TRIGGER;
}

// "Directory", the sub-directory path below the start and the entry name (the File kind's fullPath).
std::string fileFullPath(const char* directory, const std::string& relative, const std::string& name) {
  std::string out = textOf(directory).data();
  auto add = [&](const std::string& part) {
    if (part.empty()) return;
    if (!out.empty() && out.back() != '/' && out.back() != '\\') out += '/';
    out += part;
  };
  add(relative);
  add(name);
  return out;
}

// The match into the condition record, by the walked kind; false for a kind that is not walked.
bool putMatch(Walk& w, const std::string& path, const std::string& relative, const std::string& name) {
  TRIGGER_CONDITION& c = *w.condition;
  switch (w.kind) {
    case DATABASE_TRIGGER:
      os::text::copyTo(c.database.currentDatabase, path);
      return true;
    case FILE_TRIGGER:
      os::text::copyTo(c.file.filePath, path);
      os::text::copyTo(c.file.fullPath, fileFullPath(c.file.Directory, relative, name));
      return true;
    case WHITESPACE_TRIGGER:
    case DOCCOUNT_TRIGGER:
    case DOCTIMEOUT_TRIGGER:
    case DBACTIVITY_TRIGGER:
    case ACLHISTORY_TRIGGER:
    case AVAILABILITY_TRIGGER:
    case REPINTEGRITY_TRIGGER:
    case REPREADINESS_TRIGGER: {
      ConditionPlace p = ConditionPlaceOf(w.kind, c);
      if (!p.fullPath) return false;
      os::text::copyTo(p.fullPath, kPathField, path);
      return true;
    }
    default:
      return false;
  }
}

// The evaluator of the kind on the trigger's own record; kEvalNotEvaluated (logged) without one.
int evaluateOwn(Walk& w) {
  trigger_info* t = w.trigger;
  if (w.kind == FILE_TRIGGER) return EvaluateFileTrigger(t) ? kEvalTrue : kEvalFalse;
  if (w.kind == DATABASE_TRIGGER) {
    t->sharedNext = nullptr;
    os::text::copyTo(t->slotDatabase, textOf(w.call.slotDatabase));
  }
  TriggerEvaluator fn = evaluatorTable().evaluate[w.kind];
  if (!fn) {
    logAgent(
        formatText("Halvern Monitor : %s trigger %s not evaluated: its evaluator is not part of this agent.",
                   GetKindName(w.kind).c_str(), t->basic.Description));
    return kEvalNotEvaluated;
  }
  // In the monitor cycle: the cycle flag of the kinds that take one is 1.
  EvalCall call{t, w.call.thread, w.call.slotDatabase, nullptr, 1, w.call.session};
  return fn(call);
}

// The state of the match; null when there is none or a firing thread works it.
trigState* matchState(Walk& w, const std::string& path) {
  trigState* st = InsertTriggerStateInfo(path.c_str(), &w.trigger->stateList);
  if (!st) return nullptr;
  w.trigger->currentState = st;
  return st;
}

void evaluateMatch(Walk& w, const std::string& path, const std::string& relative, const std::string& name) {
  trigger_info* t = w.trigger;
  if (!putMatch(w, path, relative, name)) return;
  trigState* st = matchState(w, path);
  if (!st) return;
  if (w.compound) {
    CompoundWalkInstance(t, w.call.thread, w.call.slotDatabase, *w.call.session);
    return;
  }
  if (st->level != 0 && !st->reevaluate) return;
  st->trueThisCycle = 0;
  const int r = evaluateOwn(w);
  // A Database match fires by itself in its scan.
  if (r == kEvalTrue && w.kind != DATABASE_TRIGGER) {
    if (fileKind(w.kind)) {
      w.found = true;
      w.foundValue = t->condition.file.fieldWork;
    }
    TriggerFired(t, w.call.thread, w.call.slotDatabase);
  }
  MaintainTriggerState(t, w.call.slotDatabase, w.call.thread, *w.call.session);
}

// A White Space match: the always-open and monitored databases are left alone, and at most "Max Programs
// Per Cycle" + 1 databases that are true and still firing are taken on in one walk.
void evaluateWhiteSpaceMatch(Walk& w, const std::string& path, const std::string& relative,
                             const std::string& name) {
  trigger_info* t = w.trigger;
  if (IsWhiteSpaceExcluded(name, relative.empty() ? name : relative + "/" + name)) return;
  ++w.whiteSpaceTaken;
  if (w.whiteSpaceTaken > agentSettings()->maxProgramsPerCycle + 1) return;
  if (!putMatch(w, path, relative, name)) {
    --w.whiteSpaceTaken;
    return;
  }
  trigState* st = matchState(w, path);
  if (!st || (st->level != 0 && !st->reevaluate)) {
    --w.whiteSpaceTaken;
    return;
  }
  st->trueThisCycle = 0;
  bool hit = false;
  if (w.compound) {
    const int index = t->conditionIndex == 1 ? 1 : 0;
    hit =
        EvaluateCompoundCondition(t, index, w.call.thread, 1, 1, w.call.session, w.call.slotDatabase) != 0 &&
        t->otherResult != 0;
  } else {
    hit = evaluateOwn(w) == kEvalTrue;
  }
  if (hit) TriggerFired(t, w.call.thread, w.call.slotDatabase);
  if (!st->trueThisCycle && !st->reevaluate && st->level == 0 && st->fires > 0)
    MaintainTriggerState(t, w.call.slotDatabase, w.call.thread, *w.call.session);
  if (!st->trueThisCycle && st->level == 0) {
    st->fires = 0;
    --w.whiteSpaceTaken;
  } else if (MaxFiresReached(t, st->fires)) {
    --w.whiteSpaceTaken;
  }
}

std::string withName(const std::string& directory, const std::string& name) {
  return os::path::join(directory, name);
}

// The matches of one directory, then, when asked, every directory below it. Directories that match are not
// evaluated; links are never entered, so a link cannot lead the walk in a circle or out of the tree.
void walkDirectory(Walk& w, const std::string& directory, const std::string& relative) {
  std::vector<os::fs::Entry> entries;
  os::fs::find(directory, w.pattern, entries);
  for (const os::fs::Entry& e : entries) {
    if (agentShouldStop()) return;
    if (e.st.isDir) continue;
    const std::string path = withName(directory, e.name);
    if (e.st.isLink) {
      os::fs::Stat target{};
      if (os::fs::stat(path, target, true) == 0 && target.isDir) continue;
    }
    if (path.size() >= kPathField) {
      logAgent(formatText("Halvern Monitor : ERROR - %s Trigger %s, path too long: %s",
                          GetKindName(w.trigger->basic.kind).c_str(), w.trigger->basic.Description,
                          path.c_str()));
      continue;
    }
    if (w.kind == WHITESPACE_TRIGGER)
      evaluateWhiteSpaceMatch(w, path, relative, e.name);
    else
      evaluateMatch(w, path, relative, e.name);
  }
  if (!w.recursive) return;
  std::vector<os::fs::Entry> all;
  os::fs::find(directory, "*", all);
  for (const os::fs::Entry& e : all) {
    if (agentShouldStop()) return;
    if (!e.st.isDir || e.st.isLink || e.name == "." || e.name == "..") continue;
    walkDirectory(w, withName(directory, e.name), relative.empty() ? e.name : relative + "/" + e.name);
  }
}
}  // namespace

std::string WildcardStartDirectory(const char* directory) {
  const std::string d = textOf(directory).data();
  if (d.size() >= 2 && d[1] == ':') return os::path::toNative(d);
  if (!d.empty() && d[0] == '/') return d;
  std::size_t skip = d.find_first_not_of("\\/");
  const std::string rest = skip == std::string::npos ? "" : os::path::toNative(d.substr(skip));
  return os::path::join(agentSettings()->dataDirectory, rest);
}

bool IsWhiteSpaceExcluded(const std::string& entryName, const std::string& relativePath) {
  if (auto monitored = agentServices().isMonitorDatabase; monitored && monitored(entryName)) return true;
  const std::string relative = os::path::toNative(relativePath);
  for (const std::string& entry : os::text::split(agentSettings()->databasesAlwaysOpen, ',', true)) {
    if (entry.empty()) continue;
    const std::string native = os::path::toNative(entry);
    if (os::text::iequal(native, entryName) || os::text::iequal(native, relative)) return true;
  }
  return false;
}

void ExpandWildcard(const EvalCall& call, const char* directory, const char* pattern, int subDirectories) {
  HV_GUARD_BEGIN
  trigger_info* t = call.trigger;
  if (!t || !pattern || agentShouldStop()) return;
  const bool compound = t->basic.kind == COMPOUND_TRIGGER;
  const int index = t->conditionIndex == 1 ? 1 : 0;
  TRIGGER_CONDITION* condition = &t->condition;
  std::int32_t kind = t->basic.kind;
  if (compound) {
    const COMPOUND_TRIGGER_INFO& c = t->condition.compound;
    condition = index == 0 ? c.condition1 : c.condition2;
    kind = index == 0 ? c.conditionType1 : c.conditionType2;
    if (!condition) return;
  }
  Walk w{call, t, kind, condition, compound, pattern, subDirectories != 0, WildcardStartDirectory(directory)};
  // An empty name with a sub-directory search looks at every entry.
  if (w.pattern.empty()) w.pattern = "*";
  os::fs::Stat start{};
  if (os::fs::stat(w.start, start, true) != 0 || !start.isDir) return;
  {
    Hold walk(agent().wildcardLock);
    walkDirectory(w, w.start, "");
  }
  if (w.found && !compound && kind == FILE_TRIGGER && t->condition.file.ChangeFieldValue) {
    // The reference moves once, to the value of the last file that was true.
    os::text::copyTo(t->condition.file.fieldWork, w.foundValue);
    StoreFileReference(t);
  }
  HV_GUARD_END
}
