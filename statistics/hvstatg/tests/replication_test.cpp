// The replication collector over decoded records of the replicator tasks: which sequences of opens and
// closes complete a replication with which partner, the nine values of a partner, and when they are
// published and written; and the factory's rows for the mail and replication types.
#include <gtest/gtest.h>
#include <hvAPICtr/CSpoolRec.h>
#include <hvnrt/hvBPMStatDef.h>
#include <hvnrt/qualifiers.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "definitions.h"
#include "hvstatg/mailatttype.h"
#include "hvstatg/maildelivery.h"
#include "hvstatg/maildomain.h"
#include "hvstatg/mailperatt.h"
#include "hvstatg/mailsize.h"
#include "hvstatg/mailvolume.h"
#include "hvstatg/repldelay.h"
#include "hvstatg/replication.h"
#include "hvstatg/statstables.h"
#include "testing/statistics.h"
#include "unit_fixture.h"

namespace {

// One record of a replicator task: event 63 opens, 2 closes.
struct Rec {
  std::uint32_t event;
  std::string path;
  std::string user;
  // An empty server means a database on this server. A record with a server and a path is the
  // partner's own database, which the cases below expect not to count.
  std::string server = "";
  std::string module = "qreplica";
  // Records that give no thread share thread 7, so their opens and closes are balanced against
  // each other.
  std::uint32_t thread = 7;
};
// The open with which a replicator thread names its partner: it has a server but neither path nor
// user. Later local opens and closes on the same thread are credited to that partner, whatever
// their user.
Rec partnerStart(const std::string& server, std::uint32_t thread = 7) {
  return Rec{63, "", "", server, "qreplica", thread};
}

class ReplUnit : public statstest::StatsUnitTest {
 protected:
  void TearDown() override {
    // The statistics are destroyed first, while the fixture they were created on is still set up.
    stats_.clear();
    statstest::StatsUnitTest::TearDown();
  }
  // A replication statistic as the factory builds it: the replicator programs among its module qualifiers.
  CCollRepl* start(const std::string& name, std::vector<std::string> paths = {}) {
    std::vector<std::string> modules{"qreplica", "qclrepl"};
    auto* container =
        new CQualifierContainer(&paths, &modules, nullptr, nullptr, nullptr, &hvstatg_detail::moduleLog());
    CHookIDArray ids;
    ids.Add(CHookID(63, HVHOOK_AFTER, 7));
    ids.Add(CHookID(2, HVHOOK_AFTER, 7));
    // The vector keeps the statistic for the whole test, because the test goes on using the
    // collector that it creates.
    stats_.push_back(std::make_unique<CStatRepl>(ids, name, std::vector<std::string>{}));
    // The unchecked cast relies on CStatRepl creating a CCollRepl, which the Factory test below
    // confirms with typeid.
    auto* c = static_cast<CCollRepl*>(stats_.back()->CreateCollector(session_, container, name, 1, 1, 300));
    // Start already runs the first update, so a test needs one more Update before Publish shows
    // anything.
    c->Start();
    return c;
  }
  static void feed(CCollRepl* c, const Rec& r) {
    CSpoolRec rec = statstest::record(r.event, true, r.module, r.path, r.user, r.thread);
    rec.db.server = r.server;
    // A record that the qualifiers refuse is dropped here without a failure, so a case notices it
    // only by the totals that stay unchanged.
    if (c->IsInterested(&rec)) c->ProcessSpoolEntry(&rec);
  }
  static std::string self() { return Controls.GetServerName(); }

  std::vector<std::unique_ptr<CStatistic>> stats_;
};

TEST_F(ReplUnit, OpensAndClosesBalancedOnAThreadCompleteAReplicationWithItsPartner) {
  const std::string beta = "CN=Beta/O=Acme";
  const struct {
    const char* name;
    std::vector<Rec> records;
    // The partners expected with their completed replications, by abbreviated name:
    // "CN=Beta/O=Acme" is looked up as "Beta/Acme". An empty map means that not even an entry for
    // a partner may exist.
    std::map<std::string, double> completed;
  } cases[] = {
      {"two databases for a partner",
       {partnerStart(beta),
        {63, "a.qsf", "Beta/Acme"},
        {2, "a.qsf", "Beta/Acme"},
        {63, "b.qsf", "Beta/Acme"},
        {2, "b.qsf", "Beta/Acme"}},
       {{"Beta/Acme", 2}}},
      {"nested opens",
       {partnerStart(beta),
        {63, "a.qsf", "Beta/Acme"},
        {63, "a.qsf", "Beta/Acme"},
        {2, "a.qsf", "Beta/Acme"},
        {2, "a.qsf", "Beta/Acme"}},
       {{"Beta/Acme", 1}}},
      {"a close before the open",
       {partnerStart(beta), {2, "a.qsf", "Beta/Acme"}, {63, "a.qsf", "Beta/Acme"}},
       {{"Beta/Acme", 1}}},
      {"a replicator thread that named no partner",
       {{63, "a.qsf", "Beta/Acme"}, {2, "a.qsf", "Beta/Acme"}},
       {}},
      {"the cluster replicator names its partner by the user",
       {{63, "a.qsf", "Gamma/Acme", "", "qclrepl"}, {2, "a.qsf", "Gamma/Acme", "", "qclrepl"}},
       {{"Gamma/Acme", 1}}},
      {"a change of database starts the counts again",
       {partnerStart(beta),
        {63, "a.qsf", "Beta/Acme"},
        {63, "b.qsf", "Beta/Acme"},
        {2, "b.qsf", "Beta/Acme"}},
       {{"Beta/Acme", 1}}},
      {"the partner's databases are not counted",
       {partnerStart(beta), {63, "a.qsf", "Beta/Acme", beta}, {2, "a.qsf", "Beta/Acme", beta}},
       {}},
      {"a program path in capitals is the replicator",
       {{63, "", "", beta, "/opt/Quillo/QREPLICA"},
        {63, "a.qsf", "Beta/Acme", "", "/opt/Quillo/QREPLICA"},
        {2, "a.qsf", "Beta/Acme", "", "/opt/Quillo/QREPLICA"}},
       {{"Beta/Acme", 1}}},
      {"threads apart",
       {partnerStart(beta, 1),
        partnerStart("CN=Gamma/O=Acme", 2),
        {63, "a.qsf", "x", "", "qreplica", 1},
        {63, "a.qsf", "x", "", "qreplica", 2},
        {2, "a.qsf", "x", "", "qreplica", 2}},
       {{"Gamma/Acme", 1}}},
  };
  // A replication completes when the closes on a thread equal the opens of the same database.
  // Nested opens stand at 2 to 1 after the first close and at 2 to 2 after the second, which makes
  // one replication. With a change of database, the open of a.qsf is forgotten and b.qsf completes
  // at 1 to 1; had it been kept, 2 opens would face 1 close and nothing would complete.
  int n = 0;
  for (const auto& k : cases) {
    // A new collector for each case, so that no open or partner of an earlier case is counted in
    // it.
    CCollRepl* c = start("Repl" + std::to_string(++n));
    for (const Rec& r : k.records) feed(c, r);
    // Finds partners that should not be there, which the loop over the expected names would miss.
    // In "threads apart", Beta's open on thread 1 is never closed and must leave no entry.
    EXPECT_EQ(c->PartnerCount(), k.completed.size()) << k.name;
    for (const auto& [partner, count] : k.completed) {
      const ReplServerTotals* t = c->Partner(partner);
      ASSERT_NE(t, nullptr) << k.name << ": " << partner;
      EXPECT_EQ(t->publish[ReplServerTotals::kSuccesses], count) << k.name;
      // The sums for publishing and for the database are separate: publishing clears the first,
      // while the second lasts until WakeupDb writes it. A completed replication has to be added
      // to both.
      EXPECT_EQ(t->db[ReplServerTotals::kSuccesses], count) << k.name;
    }
  }
}

TEST_F(ReplUnit, ThisServersOwnOpensAreNotCountedButANameThatOnlyBeginsLikeItsIs) {
  ASSERT_EQ(self(), "Alpha/Acme");
  // The user is compared with this server's name as a whole, without regard to case and in either
  // the abbreviated or the CN= form. "Alpha" and "Alpha/Ac" are mere beginnings of "Alpha/Acme"
  // and therefore count, as does an empty user.
  const struct {
    std::string user;
    double completed;
  } users[] = {{"Alpha/Acme", 0}, {"CN=ALPHA/O=ACME", 0}, {"Alpha", 1}, {"Alpha/Ac", 1}, {"", 1}};
  int n = 0;
  for (const auto& u : users) {
    CCollRepl* c = start("Self" + std::to_string(++n));
    feed(c, partnerStart("CN=Beta/O=Acme"));
    feed(c, {63, "a.qsf", u.user});
    feed(c, {2, "a.qsf", u.user});
    const ReplServerTotals* t = c->Partner("Beta/Acme");
    // When nothing completed there may be no entry for the partner, so a null pointer is read as
    // 0.
    EXPECT_EQ(t ? t->publish[ReplServerTotals::kSuccesses] : 0.0, u.completed) << "user '" << u.user << "'";
  }
  // The database qualifiers choose the local databases that count.
  CCollRepl* mail = start("OnlyMail", {"mail/*.qsf"});
  feed(mail, partnerStart("CN=Beta/O=Acme"));
  for (const char* path : {"a.qsf", "mail/pat.qsf"}) {
    feed(mail, {63, path, "Beta/Acme"});
    feed(mail, {2, path, "Beta/Acme"});
  }
  // Both databases have a balanced open and close, but only mail/pat.qsf matches the qualifier,
  // hence 1 and not 2.
  EXPECT_EQ(mail->Partner("Beta/Acme")->publish[ReplServerTotals::kSuccesses], 1);
  CSpoolRec router = statstest::record(63, true, "qrouter", "a.qsf", "Beta/Acme");
  EXPECT_EQ(mail->IsInterested(&router), 0) << "other programs' records";
}

TEST_F(ReplUnit, ThePartnersNineValuesArePublishedFromTheSecondUpdateOnAndEveryPeriodAfter) {
  const std::string log = rootPath() + "/logs/hvstatg.log";
  std::filesystem::create_directories(rootPath() + "/logs");
  HVCLog file;
  file.SetLogFile(log);
  // Set before the collector starts, because its first update already attempts the search whose
  // failure is counted in this file at the end.
  Controls.SetLog(file);
  CCollRepl* c = start("Repl");  // the first update: this root has no server log to search
  EXPECT_EQ(c->GetUpdateCount(), 1u);
  // Index 0 holds the pulled and index 1 the pushed amounts. The values all differ within a kind,
  // so that an exchange of direction would show in the names below.
  REPLICA_STATS s{};
  s.documents[0] = 3;
  s.documents[1] = 4;
  s.kbReceived[0] = 1.5;
  s.kbReceived[1] = 2.5;
  s.kbSent[0] = 0.5;
  s.kbSent[1] = 0.25;
  s.minutes = 2;
  s.missed = 1;
  c->AddStats("Beta/Acme", s);
  EXPECT_EQ(c->Publish(), 0);
  EXPECT_EQ(published("Repl.Time.Beta/Acme"), "") << "nothing before the second update";
  OQDatabase db;
  ASSERT_EQ(session_.GetDatabase(db, "halvern/hvstats.qsf", ""), 0u);
  ASSERT_EQ(db.Open(), 0u);
  TIMEDATE when{};
  qcTimeNow(&when);
  // Writing waits for the second update just as publishing does: the call succeeds but leaves no
  // document.
  EXPECT_EQ(c->WakeupDb(when, db), 0);
  EXPECT_TRUE(hvtest::sampleDocs("halvern/hvstats.qsf").empty());

  EXPECT_EQ(c->Update(), 0) << "a log that cannot be searched does not end the cycle";
  // The values added before the first Publish appear now, so the call that published nothing did
  // not clear them either.
  EXPECT_EQ(c->Publish(), 0);
  const std::map<std::string, std::string> values = {{"Repl.Pulled.KBReceived.Beta/Acme", "1.5"},
                                                     {"Repl.Pulled.KBSent.Beta/Acme", "0.5"},
                                                     {"Repl.Pulled.Documents.Transferred.Beta/Acme", "3"},
                                                     {"Repl.Pushed.KBReceived.Beta/Acme", "2.5"},
                                                     {"Repl.Pushed.KBSent.Beta/Acme", "0.25"},
                                                     {"Repl.Pushed.Documents.Transferred.Beta/Acme", "4"},
                                                     {"Repl.Time.Beta/Acme", "2"},
                                                     {"Repl.TotalMissed.Beta/Acme", "1"},
                                                     {"Repl.TotalSuccesses.Beta/Acme", "0"}};
  for (const auto& [name, v] : values) EXPECT_EQ(published(name), v) << name;
  // The last Publish cleared the sums, so this period has none, but the partner stays and its time
  // goes from 2 to 0.
  c->Update();
  c->Publish();
  EXPECT_EQ(published("Repl.Time.Beta/Acme"), "0") << "a partner without activity is published with 0";
  // The database still receives 1.5 although the published value is 0 by now, because its sums run
  // from one write to the next and not from one publication to the next.
  EXPECT_EQ(c->WakeupDb(when, db), 0);
  const auto docs = hvtest::sampleDocs("halvern/hvstats.qsf");
  ASSERT_EQ(docs.size(), 1u);
  // One document holds the nine values in a fixed order. The sizes are asserted first because the
  // lines below index into them.
  ASSERT_EQ(docs[0].size(), 9u);
  EXPECT_EQ(docs[0][0], (std::pair<std::string, std::string>{"Repl.Pulled.KBReceived.Beta/Acme", "1.5"}));
  EXPECT_EQ(docs[0][8], (std::pair<std::string, std::string>{"Repl.TotalSuccesses.Beta/Acme", "0"}));

  // Stop withdraws the published names, forgets the partners and sets the update count back to 0.
  c->Stop();
  for (const auto& [name, v] : values) EXPECT_EQ(published(name), "") << name;
  EXPECT_EQ(c->PartnerCount(), 0u);
  EXPECT_EQ(c->GetUpdateCount(), 0u);
  std::ifstream in(log);
  const std::string text(std::istreambuf_iterator<char>(in), {});
  std::size_t lines = 0;
  // Counts the lines by the name of the search. Three updates failed, the one within Start and the
  // two above, but only the first failure may be logged.
  for (std::size_t at = text.find("ReplicationLog::Search"); at != std::string::npos;
       at = text.find("ReplicationLog::Search", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u) << "the failing search is logged once while it fails\n" << text;
}

class Factory : public statstest::StatsUnitTest {
 protected:
  void TearDown() override {
    // CreateStat registers the statistics in the shared Controls object, so they are removed here
    // before the fixture goes and cannot reach the next test.
    Controls.Shutdown();
    statstest::StatsUnitTest::TearDown();
  }
};

TEST_F(Factory, EachMailAndReplicationTypeGetsItsClassAndTheHookIdsOfItsRecords) {
  const struct {
    HVBPM_STAT_TYPE type;
    // Held by reference because type_info cannot be copied. Comparing typeid demands the exact
    // class, where a dynamic_cast would also accept a derived one.
    const std::type_info& statistic;
    const std::type_info& collector;
    std::vector<int> events;
  } rows[] = {
      {HVBPM_MAIL_SIZE_SUMMARY, typeid(CStatMailSize), typeid(CCollectorMailSize), {306, 307}},
      {HVBPM_MAIL_SIZE_USER_REPORT,
       typeid(CStatMailSizeUserRpt),
       typeid(CCollectorMailSizeUserRpt),
       {306, 307}},
      {HVBPM_MAIL_SIZE_SERVER_REPORT, typeid(CStatMailSizeRpt), typeid(CCollectorMailSizeRpt), {309}},
      {HVBPM_MAIL_SERVER_VOLUME, typeid(CStatMailVol), typeid(CCollectorMailVol), {309}},
      {HVBPM_MAIL_ATTACH_PERCENT, typeid(CStatMailPerAtt), typeid(CCollectorMailPerAtt), {309}},
      {HVBPM_MAIL_DELIVERY, typeid(CStatMailDel), typeid(CCollectorMailDel), {308}},
      {HVBPM_REPLICATION, typeid(CStatRepl), typeid(CCollRepl), {63, 2}},
      {HVBPM_REPLICATION_DELAY, typeid(CStatReplDelay), typeid(CCollReplDelay), {}},
      {HVBPM_MAIL_ATTACH_TYPE, typeid(CStatMailAttType), typeid(CCollectorMailAttType), {306}},
      {HVBPM_MAIL_DOMAIN, typeid(CStatMailDomain), typeid(CCollMailDomain), {307, 306}},
  };
  // Incremented before each definition, so that every statistic has a note ID of its own: 101 to
  // 110 for the rows, then 111 and 112.
  std::uint32_t note = 100;
  for (const auto& r : rows) {
    hvBPMStatDef d = statstest::definition("Type" + std::to_string(r.type), r.type, ++note);
    d.setAddinQuals({"hvagent"});
    Controls.CreateStat(session_, d);
    auto it = Controls.GetStatsTable()->find(d.getName());
    ASSERT_NE(it, Controls.GetStatsTable()->end()) << r.type;
    CStatistic* s = it->second;
    EXPECT_EQ(typeid(*s), r.statistic) << r.type;
    auto* collector = s->GetCollector();
    ASSERT_NE(collector, nullptr) << r.type;
    EXPECT_EQ(typeid(*collector), r.collector) << r.type;
    // CreateStat also starts the collector; the test never calls Start itself.
    EXPECT_EQ(s->GetCollector()->IsActive(), 1) << r.type;
    std::vector<int> events;
    for (int i = 0; i < s->GetHookIds().GetSize(); ++i) {
      events.push_back(s->GetHookIds().GetAt(i).GetEventId());
      EXPECT_EQ(s->GetHookIds().GetAt(i).GetFlags(), HVHOOK_AFTER) << r.type;
    }
    // The order counts as well: the domain type lists 307 before 306, the size types the reverse.
    // The delay type has no hook IDs, as it does not work from records.
    EXPECT_EQ(events, r.events) << r.type;
    const std::string modules = s->GetCollector()->GetQualifiers()->Qual2Str(HVQUAL_MODULE);
    // Checks both directions at once: the replicator must be among the modules of the replication
    // type and absent from those of every other type.
    EXPECT_EQ(modules.find("qreplica") != std::string::npos, r.type == HVBPM_REPLICATION) << modules;
    // The add-in given as "hvagent" appears with the prefix n, and the replication type keeps it
    // beside its replicator programs.
    EXPECT_NE(modules.find("nhvagent"), std::string::npos) << modules;
  }
  // The delivery report flag and the database of the delay statistic come from the definition.
  hvBPMStatDef del = statstest::definition("Flagged", HVBPM_MAIL_DELIVERY, ++note);
  del.setMailDeliveryRpt(1);
  Controls.CreateStat(session_, del);
  EXPECT_EQ(dynamic_cast<CStatMailDel*>(Controls.GetStatsTable()->find("Flagged")->second)->GetReport(), 1);
  hvBPMStatDef delay = statstest::definition("Delay", HVBPM_REPLICATION_DELAY, ++note);
  delay.setReplDelayDatabase("orders.qsf");
  Controls.CreateStat(session_, delay);
  auto* delayed =
      dynamic_cast<CCollReplDelay*>(Controls.GetStatsTable()->find("Delay")->second->GetCollector());
  ASSERT_NE(delayed, nullptr);
  EXPECT_EQ(delayed->GetDbName(), "orders.qsf");
}
}  // namespace
