// The Replication Readiness and Replication Integrity triggers.
#include "evaluators/hvrepl.h"

#include <algorithm>
#include <cstring>

#include "agent.h"
#include "evalutil.h"
#include "hvnrt/RepCheck.h"
#include "hvnrt/hvidlist.h"
#include "hvnrt/hvlib.h"
#include "hvnrt/hvquillo.h"
#include "hvnrt/hvtext.h"
#include "hvnrt/hvtrigstate.h"
#include "hvrt/hvunit.h"
#include "os/text.h"
#include "outcome.h"
#include "params.h"
#include "plugins.h"

namespace {
constexpr std::size_t kResultTextSize = 512;
constexpr std::uint32_t kPlatformError = 0x20000;
// The lock is tried again after each wait, so that a stop request is seen.
constexpr std::uint32_t kLockWaitMs = 10000;
constexpr int kJoinMs = 2000;

std::string abbreviated(const std::string& name) {
  char out[256] = "";
  if (hvDNAbbreviate(0, nullptr, name.c_str(), out, sizeof out, nullptr) != 0) return name;
  return out;
}

std::string fullServerName(OQQuilloSession& session, const std::string& name) {
  std::string full = name;
  try {
    hvLookupFullServerName(session, name, full);
  } catch (...) {
    // Without a server document the name stands as given.
  }
  return full;
}

// Names are compared abbreviated and without regard to case, so any form of this server's name counts.
bool isThisServer(OQQuilloSession& session, const std::string& self, const char* replica) {
  return os::text::iequal(abbreviated(fullServerName(session, self)),
                          abbreviated(fullServerName(session, std::string(textOf(replica)))));
}

// The replication-check lock, waited for in steps until it is had or the task must stop.
class CheckHold {
 public:
  CheckHold() = default;
  ~CheckHold() { release(); }
  CheckHold(const CheckHold&) = delete;
  CheckHold& operator=(const CheckHold&) = delete;
  bool take() {
    AgentMutex& m = agent().replicationCheckLock;
    while (!agentShouldStop()) {
      if (!m.lockWithin(kLockWaitMs)) continue;
      held_ = true;
      if (!agentShouldStop()) return true;
      release();
      return false;
    }
    return false;
  }
  void release() {
    if (held_) agent().replicationCheckLock.unlock();
    held_ = false;
  }

 private:
  bool held_ = false;
};

// The two document-check threads of one evaluation. They are only ever asked to stop and joined, never
// ended by force, since each holds a session of its own; the blocks they fill outlive them.
class DocumentCheck {
 public:
  DocumentCheck() = default;
  ~DocumentCheck() { stop(); }
  DocumentCheck(const DocumentCheck&) = delete;
  DocumentCheck& operator=(const DocumentCheck&) = delete;

  bool start(RepDocThreadParams* blocks, const trigger_info* t) {
    static const char* const kTitles[2] = {"hvCheckRepDocThreadSource", "hvCheckRepDocThreadDest"};
    for (int i = 0; i < 2; ++i) {
      threads_[i].SetTitle(kTitles[i]);
      threads_[i].SetFunction(repDocThreadBody());
      threads_[i].SetParams(&blocks[i]);
      threads_[i].SetAutoCleanup(false);
      started_[i] = HVCreateQuilloThread(&threads_[i]) == 1;
      if (!started_[i]) {
        logAgent(formatText("Halvern Monitor : ERROR - Replication Integrity Trigger %s, unable to start %s",
                            t->basic.Description, kTitles[i]));
        return false;
      }
    }
    return true;
  }
  // The source thread, then the destination thread; false (both stopped and joined) when the task must stop.
  bool wait() {
    for (int i = 0; i < 2; ++i) {
      while (started_[i] && threads_[i].Join(kJoinMs) != 1) {
        if (agentShouldStop()) {
          stop();
          return false;
        }
      }
    }
    return !agentShouldStop();
  }
  void stop() {
    for (int i = 0; i < 2; ++i)
      if (started_[i]) threads_[i].ShouldTerm();
    for (int i = 0; i < 2; ++i)
      if (started_[i]) threads_[i].Join(-1);
    started_[0] = started_[1] = false;
  }

 private:
  HVQuilloThreadInfo threads_[2];
  bool started_[2] = {false, false};
};

// A side whose list is not whole: the check failed, and nothing is compared.
bool collectionFailed(const trigger_info* t, const RepDocThreadParams& block, const std::string& path) {
  if (block.status == 0) return false;
  if (block.status == HV_COLLECT_STOPPED) return true;
  const char* server =
      block.side == 1 ? block.localServer : static_cast<const char*>(t->condition.repIntegrity.ReplicaServer);
  const std::string why = block.status == HV_COLLECT_FAILED
                              ? std::string("unexpected error")
                              : hvnrt_text::statusText(static_cast<OQSTATUS>(block.status));
  logAgent(
      formatText("Halvern Monitor : ERROR - Replication Integrity Trigger %s, the documents of %s on "
                 "server %s could not be read: %s",
                 t->basic.Description, path.c_str(), textOf(server).data(), why.c_str()));
  return true;
}

bool anyResultText(const REPINTEGRITY_TRIGGER_INFO& r) {
  for (const auto& level : r.resultTexts)
    for (const char* text : level)
      if (text[0]) return true;
  return false;
}

int integrityEvaluator(const EvalCall& c) {
  if (!c.session) return kEvalNotEvaluated;
  return CheckReplicationIntegrity(c.trigger, c.thread, c.mayShare, *c.session) ? kEvalTrue : kEvalFalse;
}

int readinessEvaluator(const EvalCall& c) {
  if (!c.session) return kEvalNotEvaluated;
  return CheckReplicationReadiness(c.trigger, c.thread, *c.session) ? kEvalTrue : kEvalFalse;
}
}  // namespace

HVQUILLOTHREADFUNC& repDocThreadBody() {
  static HVQUILLOTHREADFUNC body = hvCheckRepDocThread;
  return body;
}

std::uint32_t ReportReadinessProblems(std::uint32_t bits, std::uint32_t status, trigger_info* t,
                                      const std::string& thisServer, const char* kindName) {
  HV_GUARD_BEGIN
  const REPREADINESS_TRIGGER_INFO& r = t->condition.repReadiness;
  bool wrote = false;
  auto line = [&](const std::string& text) {
    logAgent(text);
    wrote = true;
  };
  if (bits & 0x1) line(formatText("ERROR %s: %s", "No such source server", thisServer.c_str()));
  if (bits & 0x2) line(formatText("ERROR %s: %s", "No such destination server", r.ReplicaServer));
  if (bits & 0x8) line(formatText("ERROR %s: %s", "Source server does not respond", thisServer.c_str()));
  if (bits & 0x20) line(formatText("No such file, %s, on source server, %s", r.fullPath, thisServer.c_str()));
  if (bits & kPlatformError)
    line(formatText("%s: %s", hvnrt_text::statusText(static_cast<OQSTATUS>(status)).c_str(), r.fullPath));
  if (wrote)
    logAgent(formatText("Above errors apply to: %s %s %s", kindName, "Trigger", t->basic.Description));
  const std::uint32_t watched = r.ReplConditions;
  std::uint32_t found =
      bits & watched &
      (0x4 | 0x40 | 0x80 | 0x100 | 0x200 | 0x400 | 0x800 | 0x1000 | 0x2000 | 0x4000 | 0x8000 | 0x10000);
  // A server that does not answer explains every problem of its side.
  if ((bits & 0x10) && (watched & (0x10 | 0x80 | 0x400 | 0x800 | 0x8000 | 0x10000))) found |= 0x10;
  return found;
  HV_GUARD_END
}

int CheckReplicationReadiness(trigger_info* t, int thread, OQQuilloSession& session) {
  HV_GUARD_BEGIN(void) thread;
  REPREADINESS_TRIGGER_INFO& r = t->condition.repReadiness;
  r.readyWork1 = 0;
  const std::string self = agentSettings()->serverName;
  if (isThisServer(session, self, r.ReplicaServer)) return 0;
  const std::string path = pathBelowDataDirectory(r.fullPath);
  CheckHold hold;
  if (!hold.take()) return 0;
  ReturnCode rc{0, 0};
  try {
    rc = checkReplication(self, r.ReplicaServer, path, session);
  } catch (std::uint32_t status) {
    // The availability question failed: reported with the platform's text, not as a watched problem.
    rc = ReturnCode{kPlatformError, status};
  }
  hold.release();
  if (rc.bits == 0) return 0;
  const std::uint32_t found =
      ReportReadinessProblems(rc.bits, rc.status, t, self, GetKindName(REPREADINESS_TRIGGER).c_str());
  r.readyWork1 = static_cast<std::int32_t>(found);
  return found ? 1 : 0;
  HV_GUARD_END
}

void RecordIntegrityDifferences(const std::vector<std::int32_t>& values, trigger_info* t, int cycleFlag) {
  HV_GUARD_BEGIN
  trigState* st = t->currentState;
  if (!st || values.size() < 4) return;
  REPINTEGRITY_TRIGGER_INFO& r = t->condition.repIntegrity;
  const int ci = conditionSlot(t);
  if (!st->idMaps[ci]) InitializeIDList(&st->idMaps[ci]);
  std::size_t next = 4;
  int highest = 0;
  for (int category = 0; category < 4; ++category) {
    for (std::int32_t n = 0; n < values[category] && next < values.size(); ++n, ++next) {
      const auto id = static_cast<std::uint32_t>(values[next]);
      std::int32_t level = 0;
      if (MatchInIDList(id, st->idMaps[ci], &level, cycleFlag, t->action.MaxFires, 1) == 0)
        AddIDToIDList(st->idMaps[ci], id);
      if (level < 1 || level > 3) continue;
      ++r.results[level - 1][category];
      highest = std::max(highest, static_cast<int>(level));
      // An id that no longer fits is counted but left out of the text.
      char* text = r.resultTexts[level - 1][category];
      const std::string hex = formatText("%X", static_cast<unsigned>(id));
      const std::size_t used = std::strlen(text);
      if (used + hex.size() + 2 < kResultTextSize) {
        if (used) std::strcat(text, ",");
        std::strcat(text, hex.c_str());
      }
    }
  }
  // The firing thread works the highest level reached, so a new difference never holds back the escalation
  // of those that persist.
  if (cycleFlag && highest) st->level = static_cast<std::int16_t>(highest - 1);
  HV_GUARD_END
}

int CheckReplicationIntegrity(trigger_info* t, int thread, int cycleFlag, OQQuilloSession& session) {
  HV_GUARD_BEGIN(void) thread;
  trigState* st = t->currentState;
  if (!st) return 0;
  REPINTEGRITY_TRIGGER_INFO& r = t->condition.repIntegrity;
  const int ci = conditionSlot(t);
  const std::string self = agentSettings()->serverName;
  if (isThisServer(session, self, r.ReplicaServer)) return 0;
  if (st->firstSearch[ci]) {
    InitializeIDList(&st->idMaps[ci]);
    DeleteUnmarkedIDsFromIDList(st->idMaps[ci]);
  }
  qcTimeNow(&st->eventStamp[ci]);
  std::memset(r.results, 0, sizeof r.results);
  std::memset(r.resultTexts, 0, sizeof r.resultTexts);
  InitializeIDList(&st->idMaps[ci]);
  // A check that could not be made neither reports nor clears what the documents showed before.
  const std::int16_t pending = st->pendingResult[ci];
  st->pendingResult[ci] = 0;
  auto notChecked = [&] {
    st->pendingResult[ci] = pending;
    return 0;
  };
  const std::string path = pathBelowDataDirectory(r.fullPath);
  CheckHold hold;
  if (!hold.take()) return notChecked();
  RepDocThreadParams blocks[2] = {{path.c_str(), self.c_str(), t, 1, {}, 0},
                                  {path.c_str(), self.c_str(), t, 0, {}, 0}};
  {
    DocumentCheck check;
    if (!check.start(blocks, t) || !check.wait()) return notChecked();
  }
  const bool failedSource = collectionFailed(t, blocks[0], path);
  const bool failedDestination = collectionFailed(t, blocks[1], path);
  if (failedSource || failedDestination) return notChecked();
  ChckReturnCode rc{0, 0, {}};
  const bool reached =
      compareDocs(std::move(blocks[0].list), std::move(blocks[1].list), r.ReplicaThreshold, &rc);
  hold.release();
  if (!reached) {
    // Fewer differences than the threshold: the trigger starts afresh, unless a firing thread asks.
    if (!st->recheckPending) {
      st->level = st->fires = st->passes = 0;
      st->firstSearch[ci] = 1;
    }
    return 0;
  }
  RecordIntegrityDifferences(rc.values, t, cycleFlag);
  st->pendingResult[ci] = DeleteUnmarkedIDsFromIDList(st->idMaps[ci]) ? 1 : 0;
  if (!anyResultText(r)) {
    st->firstSearch[ci] = 1;
    return 0;
  }
  st->firstSearch[ci] = 0;
  return 1;
  HV_GUARD_END
}

void RegisterReplicationEvaluators() {
  EvaluatorTable& table = evaluatorTable();
  if (!table.evaluate[REPINTEGRITY_TRIGGER]) table.evaluate[REPINTEGRITY_TRIGGER] = integrityEvaluator;
  if (!table.evaluate[REPREADINESS_TRIGGER]) table.evaluate[REPREADINESS_TRIGGER] = readinessEvaluator;
}
