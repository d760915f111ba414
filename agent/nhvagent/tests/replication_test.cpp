// The replication triggers against two real servers: Alpha (this process, the agent's server) holds
// orders.qsf, Beta its replica. A Readiness trigger fires only for the problems it watches for; an Integrity
// trigger reports each differing document at the level it has climbed to, honours the selective
// replication formulas, and reports a side it cannot read as a failed check.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "agent.h"
#include "engine/evaluate.h"
#include "eval_fixture.h"
#include "evaluators/hvrepl.h"
#include "hvnrt/RepCheck.h"
#include "hvnrt/hvQuilloThread.h"
#include "hvnrt/hvtrigstate.h"
#include "hvrt/hvparam.h"
#include "params.h"
#include "plugins.h"
#include "testing/sessionpair.h"

namespace {
using hvtest::setSubject;
using hvtest::withDb;

// What ReplConditions reads from each keyword.
constexpr std::uint32_t kNoConnection = 0x4, kNotResponding = 0x10, kNoReplica = 0x80, kTemporarily = 0x500,
                        kPermanently = 0xA00, kAclConflicts = 0x1E000;

class ReplicationTriggers : public hvtest::SessionPairTest {
 protected:
  void SetUp() override {
    SessionPairTest::SetUp();
    if (HasFatalFailure()) return;
    logs_ = rootPath() + "/logs";
    std::filesystem::create_directories(logs_);
    updateAgentSettings([&](AgentSettings& s) {
      s.serverName = "Alpha/Test";
      s.dataDirectory = alphaData_;
      s.logsDirectory = logs_;
      s.displayTriggerProcessing = 1;
    });
    requestAgentStop(false);
    // The agent's process session, which the document-check threads' sessions count against.
    ASSERT_EQ(SetParamStringEx("Data Directory", alphaData_.c_str(), "Quillo", HV_COMPONENT_BREVANT), 1);
    process_.Init(0, nullptr);
    ASSERT_EQ(CreateAgentLocks(), 0u);
    RegisterTriggerEvaluators();  // the path builders
    RegisterReplicationEvaluators();
    ASSERT_TRUE(alpha().start());
    ASSERT_TRUE(beta().start());
  }
  void TearDown() override {
    for (trigger_info* t : triggers_) FreeTriggerInfo(t, 1, 1, 1);
    evaluatorTable() = EvaluatorTable{};
    DestroyAgentLocks();
    publishAgentSettings(std::make_shared<const AgentSettings>());
    process_.Term();
    SessionPairTest::TearDown();
  }

  // A trigger on orders.qsf of Alpha's data directory with Beta as its replica server, due all day; MaxFires
  // 0, so that firing only marks it true.
  trigger_info* make(TRIGGER_KIND kind, const std::string& description) {
    auto* t = static_cast<trigger_info*>(std::calloc(1, sizeof(trigger_info)));
    InitTriggerInfo(t);
    triggers_.push_back(t);
    t->basic.kind = kind;
    t->basic.enabled = 1;
    os::text::copyTo(t->basic.Description, description);
    t->monitor.BeginTime = t->monitor.EndTime = TIMEDATE{QTIME_NO_TIME, 0};
    t->monitor.appliesToServer = 1;
    t->stateList = AllocateTriggerStateInfo();
    t->currentState = t->stateList;
    os::text::copyTo(t->slotDatabase, "hvserver.qsf");
    if (kind == REPREADINESS_TRIGGER) {
      os::text::copyTo(t->condition.repReadiness.Directory, alphaData_);
      os::text::copyTo(t->condition.repReadiness.dbname, "orders.qsf");
      os::text::copyTo(t->condition.repReadiness.ReplicaServer, "Beta/Test");
    } else {
      REPINTEGRITY_TRIGGER_INFO& r = t->condition.repIntegrity;
      os::text::copyTo(r.Directory, alphaData_);
      os::text::copyTo(r.dbname, "orders.qsf");
      os::text::copyTo(r.ReplicaServer, "Beta/Test");
      r.SelectiveRep = 1;
      r.ReplicaThreshold = 1;
      r.CheckedDoc = HV_CHECK_CLASS_DOCUMENTS;
    }
    return t;
  }
  // One evaluation as the monitor cycle makes it; the trigger's value.
  int evaluate(trigger_info* t) {
    t->currentState = t->stateList;
    return EvaluateTrigger(t, 2, "hvserver.qsf", nullptr, 1, session_);
  }
  int fires(const trigger_info* t) { return agenttest::firedCount(logs_, t->basic.Description); }
  bool logHas(const std::string& part) {
    for (const std::string& l : hvtest::serverLogTexts())
      if (l.find(part) != std::string::npos) return true;
    return false;
  }

  std::string logs_;
  std::vector<trigger_info*> triggers_;
  HVQuilloSession process_;
};

TEST_F(ReplicationTriggers, ReadinessFiresForTheProblemsItWatchesFor) {
  connection();
  TIMEDATE replicaId{};
  withDb(local_, [&](QDBHANDLE db) { ASSERT_EQ(qcDbIdRead(db, nullptr, &replicaId), 0); });
  auto setReplicaId = [&](const TIMEDATE& id) {
    withDb(remote_, [&](QDBHANDLE db) {
      QREPLINFO info{};
      ASSERT_EQ(qcDbReplSettingsGet(db, &info), 0);
      info.replicaId = id;
      ASSERT_EQ(qcDbReplSettingsSet(db, &info), 0);
    });
  };
  setReplicaId(replicaId);
  for (const std::string& path : {local_, remote_}) acl(path, {{kAlpha, 6}, {kBeta, 6}});
  trigger_info* t = make(REPREADINESS_TRIGGER, "orders ready");
  const std::uint32_t everything = kNoConnection | kNotResponding | 0x40 | kNoReplica | kTemporarily |
                                   kPermanently | 0x1000 | kAclConflicts;
  struct Case {
    const char* name;
    std::function<void()> problem, undo;
    std::uint32_t watched;
    std::uint32_t found;  // readyWork1; the trigger fires when it is not 0
  } cases[] = {
      {"ready", [] {}, [] {}, everything, 0},
      {"no connection document", [&] { dropConnection(); }, [&] { connection(); }, kNoConnection, 0x4},
      // Without a connection the type is unknown, so no access level is judged.
      {"no connection document, access watched", [&] { dropConnection(); }, [&] { connection(); },
       kAclConflicts, 0},
      {"local copy disabled", [&] { settings(local_, QREPL_DISABLED); }, [&] { settings(local_, 0); },
       kTemporarily, 0x100},
      {"no replica on the replica server",
       [&] {
         setReplicaId(TIMEDATE{1, 2});
       },
       [&] { setReplicaId(replicaId); }, kNoReplica, 0x80},
      {"this server without access here",
       [&] {
         acl(local_, {{kAlpha, -1}});
       },
       [&] {
         acl(local_, {{kAlpha, 6}});
       },
       kAclConflicts, 0x8000},
      {"replica server a depositor here",
       [&] {
         acl(local_, {{kBeta, 1}});
       },
       [&] {
         acl(local_, {{kBeta, 6}});
       },
       kAclConflicts | kNoConnection, 0x10000},
  };
  int expectedFires = 0;
  for (const Case& c : cases) {
    c.problem();
    t->condition.repReadiness.ReplConditions = c.watched;
    EXPECT_EQ(evaluate(t), c.found ? 1 : 0) << c.name;
    EXPECT_EQ(static_cast<std::uint32_t>(t->condition.repReadiness.readyWork1), c.found) << c.name;
    if (c.found) ++expectedFires;
    EXPECT_EQ(fires(t), expectedFires) << c.name;
    c.undo();
  }

  // A replica server that does not answer counts for what it hides, not for an unrelated problem.
  beta().kill();
  t->condition.repReadiness.ReplConditions = kNotResponding;
  EXPECT_EQ(evaluate(t), 1);
  EXPECT_EQ(t->condition.repReadiness.readyWork1, 0x10);
  t->condition.repReadiness.ReplConditions = kNoConnection;
  EXPECT_EQ(evaluate(t), 0);
  EXPECT_EQ(t->condition.repReadiness.readyWork1, 0);
  EXPECT_EQ(fires(t), expectedFires + 1);
}

TEST_F(ReplicationTriggers, IntegrityReportsEachDifferingDocumentAtItsLevel) {
  for (const char* s : {"edited here", "edited there", "deleted there", "same"})
    hvtest::addSubjectDoc(local_, s);
  ASSERT_EQ(qcDbReplicate("Beta", local_.c_str(), QREPLICATE_NOLOG, nullptr), 0);
  setSubject(local_, idOf(local_, "edited here"), "edited here again");
  setSubject(remote_, idOf(remote_, "edited there"), "edited there again");
  deleteNote(remote_, idOf(remote_, "deleted there"));
  const QNOTEID added = hvtest::addSubjectDoc(remote_, "added there");
  auto hex = [](QNOTEID id) {
    char b[16];
    std::snprintf(b, sizeof b, "%X", static_cast<unsigned>(id));
    return std::string(b);
  };
  // By category: only on the source, older on the destination, only on the destination, newer there.
  const std::string expected[4] = {hex(idOf(local_, "deleted there")), hex(idOf(local_, "edited here again")),
                                   hex(added), hex(idOf(remote_, "edited there again"))};

  trigger_info* t = make(REPINTEGRITY_TRIGGER, "orders intact");
  REPINTEGRITY_TRIGGER_INFO& r = t->condition.repIntegrity;
  trigState* st = t->stateList;
  // A difference that stays climbs one level per cycle, up to 3, where it stays.
  for (int cycle = 1; cycle <= 4; ++cycle) {
    const int level = cycle < 3 ? cycle : 3;
    ASSERT_EQ(evaluate(t), 1) << "cycle " << cycle;
    EXPECT_EQ(st->level, level - 1) << "the level the firing thread works, less one";
    EXPECT_EQ(st->pendingResult[0], 1);
    for (int l = 1; l <= 3; ++l)
      for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(r.resultTexts[l - 1][k], l == level ? expected[k] : "") << cycle << " " << l << " " << k;
        EXPECT_EQ(r.results[l - 1][k], l == level ? 1 : 0) << cycle << " " << l << " " << k;
      }
    st->level = 0;  // as the firing thread's write-back leaves it
  }
  EXPECT_EQ(fires(t), 4);

  // Replicated, the copies agree: the trigger starts afresh, and a new difference begins at level 1.
  ASSERT_EQ(qcDbReplicate("Beta", local_.c_str(), QREPLICATE_NOLOG, nullptr), 0);
  EXPECT_EQ(evaluate(t), 0);
  EXPECT_EQ(st->firstSearch[0], 1);
  EXPECT_EQ(st->pendingResult[0], 0);
  const QNOTEID unwanted = hvtest::addSubjectDoc(local_, "unwanted");
  EXPECT_EQ(evaluate(t), 1);
  EXPECT_EQ(std::string(r.resultTexts[0][0]), hex(unwanted));
  EXPECT_EQ(st->level, 0);

  // What the replica server's formula keeps out of its copy is no difference when the formulas count.
  for (const std::string& path : {local_, remote_})
    formulaNote(path, {"Beta/Test"}, {"Alpha/Test"}, "SELECT Subject != \"unwanted\"");
  r.SelectiveRep = 0;
  EXPECT_EQ(evaluate(t), 0) << "formulas not taken into account";
  r.SelectiveRep = 1;
  EXPECT_EQ(evaluate(t), 1);
  EXPECT_EQ(std::string(r.resultTexts[0][0]), hex(unwanted));
  const int before = fires(t);

  // A replica server that is down is a failed check: no comparison, no alarm, nothing cleared.
  beta().kill();
  EXPECT_EQ(evaluate(t), 0);
  EXPECT_EQ(fires(t), before);
  EXPECT_EQ(st->pendingResult[0], 1);
  EXPECT_EQ(r.resultTexts[0][0][0], 0);
  EXPECT_TRUE(
      logHas("Halvern Monitor : ERROR - Replication Integrity Trigger orders intact, the documents of "
             "orders.qsf on server Beta/Test could not be read: "));
}
}  // namespace
