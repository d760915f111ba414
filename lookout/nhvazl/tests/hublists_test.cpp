// The hub's lists on a real Lookout database: loaded from the alerts and the Server documents, refreshed
// from what changed, the server and message replies, deletion and archive of alerts with the watched
// servers they take along, and the housekeeping after an agent's start.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "helpers.h"
#include "hub_fixture.h"
#include "os/text.h"

namespace {
using lookouttest::Item;
using lookouttest::split;

// Calls the hub's lists directly, without the dispatcher, and checks the reply text, the records
// in memory and the documents in the database against each other. A test first writes its Server
// documents and alerts, then calls startHub(), whose Load reads them. Documents changed after that
// are taken in by serverRecords(true), the refreshing form of the list command. The helpers cut
// replies into fields and expect status 0 themselves, so a test that expects a failure calls the
// list methods itself.
class HubLists_ : public lookouttest::HubDbTest {
 protected:
  // The server records of command 6 (or 7), by name, each as its fields.
  std::map<std::string, std::vector<std::string>> serverRecords(bool refresh) {
    std::string reply;
    EXPECT_EQ(hub_->Lists().GetServerList(refresh, reply), 0u);
    std::map<std::string, std::vector<std::string>> out;
    for (const std::string& r : split(reply, kHubRecordSeparator)) {
      // The added "end" keeps an empty last field from being lost in the split: a server without a
      // date in field 8 still gives nine fields once "end" is popped.
      std::vector<std::string> f = split(r + kHubFieldSeparator + "end", kHubFieldSeparator);
      f.pop_back();
      // Names that differ only in case fall on one key here, so the size of the map can't show
      // such a duplicate; tests check messageCount() for that.
      out[os::text::lower(f.at(1))] = f;
    }
    return out;
  }
  // The note ids of the message records of command 8.
  std::vector<std::string> messageIds(const std::string& query) {
    std::string reply;
    EXPECT_EQ(hub_->Lists().GetServersMessages(query, reply), 0u);
    std::vector<std::string> f = split(reply, kHubFieldSeparator), ids;
    EXPECT_EQ(f.size() % 9, 0u) << reply;
    // Each message is nine fields with its note id first, so 18 fields give f[0] and f[9]. With an
    // empty reply the loop doesn't start, as 0 + 8 is not below 0 + 1.
    for (std::size_t i = 0; i + 8 < f.size() + 1 && i < f.size(); i += 9) ids.push_back(f[i]);
    return ids;
  }
  // Builds the request text of command 8: the most messages wanted, the order flag (0 priority, 1
  // time) and the server's name.
  static std::string query(int max, int flag, const std::string& server) {
    return std::to_string(max) + kHubFieldSeparator + std::to_string(flag) + kHubFieldSeparator + server;
  }
};

TEST_F(HubLists_, LoadsServersAndAlertsAndAnswersTheListCommands) {
  QNOTEID beta = serverDoc("CN=Beta/O=Test");
  updateDoc(beta, {{"Current_State", 2.0}, {"Message", std::string("Server not responding")}});
  QNOTEID gamma = serverDoc("CN=Gamma/O=Test");
  updateDoc(gamma, {{"Current_State", 1.0}, {"Response_Time", 42.0}, {"Load_Index", 77.0}});
  // Times and priorities of Beta's four alerts disagree on purpose, so that each order gives its
  // own sequence: by priority a3 (3), a2 (5, kept as 2), a1 (1), a4 (0); by time a2 (200), a1
  // (100), a3 (50), a4 (10).
  QNOTEID a1 = alert("CN=Beta/O=Test", "disk low", "1", 100);
  QNOTEID a2 = alert("cn=beta/o=test", "disk full", "5", 200, {{"HasHistory", std::string("1")}});
  QNOTEID a3 = alert(
      "CN=Beta/O=Test", "mail stuck", "3", 50,
      {{"db_name", std::string("mail.box")}, {"Trigger_UID", std::string("T-1")}, {"trigger_type", 12.0}});
  QNOTEID a4 = alert("CN=Beta/O=Test", "old", "0", 10);
  alert("CN=Delta/O=Test", "only alerts", "2", 10);
  startHub();

  auto records = serverRecords(false);
  ASSERT_EQ(records.size(), 3u);
  // Beta has alerts, and its record keeps the full form of the name that they use, unlike Gamma's
  // below.
  const std::vector<std::string>& b = records.at("cn=beta/o=test");
  EXPECT_EQ(b[0], std::to_string(beta));
  EXPECT_EQ(b[2], "1");
  EXPECT_EQ(b[3], "3");  // the highest priority of its alerts
  EXPECT_EQ(b[4], "2");
  EXPECT_EQ(b[5], "Server not responding");
  EXPECT_EQ(b[6], "0");
  EXPECT_FALSE(b[8].empty());
  // A record made from its Server document carries the document's name abbreviated.
  const std::vector<std::string>& g = records.at("gamma/test");
  EXPECT_EQ(g[3], "0");
  EXPECT_EQ(g[4], "1");
  EXPECT_EQ(g[5], "");
  // Fields 6 and 7 are the document's Response_Time and Load_Index; the numbers 42.0 and 77.0 come
  // out as whole numbers.
  EXPECT_EQ(g[6], "42");
  EXPECT_EQ(g[7], "77");
  const std::vector<std::string>& d = records.at("cn=delta/o=test");
  EXPECT_EQ(d[0], "0");  // named only by alerts: no document, not active
  EXPECT_EQ(d[2], "0");
  EXPECT_EQ(d[8], "");

  // Both spellings of Beta's name are one record; priority 5 is kept as 2.
  Server* rec = hub_->Lists().FindServer("CN=BETA/O=TEST");
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->messageCount(), 4u);
  EXPECT_EQ(rec->priorityCount(2), 1);

  // By priority (flag 0), then by time (flag 1, which orders every record), at most the maximum.
  EXPECT_EQ(messageIds(query(3, 0, "CN=Beta/O=Test")),
            (std::vector<std::string>{std::to_string(a3), std::to_string(a2), std::to_string(a1)}));
  // The maximum of the query stays on the record as its limit, in place of the 25 a new record
  // starts with.
  EXPECT_EQ(rec->messageLimit(), 3u);
  // With room for 25, a4 appears too, which the limit of 3 had cut off as the lowest priority.
  EXPECT_EQ(messageIds(query(25, 1, "cn=beta/o=test")),
            (std::vector<std::string>{std::to_string(a2), std::to_string(a1), std::to_string(a3),
                                      std::to_string(a4)}));
  EXPECT_TRUE(hub_->Lists().FindServer("CN=Delta/O=Test")->IsSortedBy(kOrderTime));
  // messageIds() also expects status 0, so a maximum of 0, an unknown server and an empty query
  // are all answered with no records and no error.
  EXPECT_TRUE(messageIds(query(0, 0, "CN=Beta/O=Test")).empty());
  EXPECT_TRUE(messageIds(query(5, 0, "CN=Nobody/O=Test")).empty());
  EXPECT_TRUE(messageIds("").empty());

  std::string reply;
  // One message by time is a2, the newest, whose HasHistory sets field 5.
  hub_->Lists().GetServersMessages(query(1, 1, "CN=Beta/O=Test"), reply);
  std::vector<std::string> f = split(reply, kHubFieldSeparator);
  ASSERT_EQ(f.size(), 9u) << reply;
  EXPECT_EQ(f[1], "disk full");
  EXPECT_EQ(f[5], "1");
  reply.clear();
  // One message by priority is a3, the alert with the trigger fields that come back in fields 6 to
  // 8.
  hub_->Lists().GetServersMessages(query(1, 0, "CN=Beta/O=Test"), reply);
  f = split(reply, kHubFieldSeparator);
  ASSERT_EQ(f.size(), 9u) << reply;
  EXPECT_EQ(f[6], "mail.box");
  EXPECT_EQ(f[7], "12");
  EXPECT_EQ(f[8], "T-1");
}

TEST_F(HubLists_, RefreshTakesNewChangedAndDeletedDocuments) {
  QNOTEID watched = serverDoc("CN=Beta/O=Test");
  QNOTEID retired = serverDoc("CN=Gamma/O=Test", "Inactive");
  QNOTEID b1 = alert("CN=Beta/O=Test", "b1", "1", 100);
  QNOTEID g1 = alert("CN=Gamma/O=Test", "g1", "1", 100);
  alert("CN=Delta/O=Test", "d1", "1", 100);
  startHub();
  ASSERT_EQ(serverRecords(false).size(), 3u);

  // Keeps the time of its writing, which is later than the Load; set back to yesterday like the
  // alerts above, it could be missed by the refresh.
  QNOTEID d2 = addDoc("input", {{"Server", std::string("CN=Delta/O=Test")},
                                {"Message", std::string("d2")},
                                {"Priority", std::string("3")}});
  updateDoc(b1, {{"Priority", std::string("2")}, {"Message", std::string("b1 again")}});
  auto records = serverRecords(true);
  EXPECT_EQ(records.at("cn=delta/o=test")[3], "3");
  EXPECT_EQ(records.at("cn=beta/o=test")[3], "2");
  // The changed alert replaces its old message under the same note id; a count of 2 would mean it
  // had been added again.
  EXPECT_EQ(hub_->Lists().FindServer("CN=Beta/O=Test")->messageCount(), 1u);
  EXPECT_EQ(hub_->Lists().FindServerOfMessage(d2), hub_->Lists().FindServer("CN=Delta/O=Test"));

  // The last alerts go: the active watched server stays without messages; the inactive one goes with its
  // document.
  deleteDoc(b1);
  deleteDoc(g1);
  records = serverRecords(true);
  ASSERT_TRUE(records.count("cn=beta/o=test"));
  EXPECT_EQ(records.at("cn=beta/o=test")[3], "0");
  EXPECT_EQ(records.at("cn=beta/o=test")[0], std::to_string(watched));
  // Both spellings are looked up, since a record may carry the full name from an alert or the
  // abbreviated one from its document.
  EXPECT_FALSE(records.count("cn=gamma/o=test"));
  EXPECT_FALSE(records.count("gamma/test"));
  EXPECT_FALSE(inDb(lookoutPath(), retired));
  // Delta's alert was not touched, so its id must stay in the index while the id of the deleted b1
  // leaves it.
  EXPECT_TRUE(hub_->Lists().MessageIds().count(d2));
  EXPECT_FALSE(hub_->Lists().MessageIds().count(b1));
}

TEST_F(HubLists_, ARenamedServerDocumentKeepsItsRecord) {
  QNOTEID beta = serverDoc("CN=Beta/O=Test");
  alert("CN=Beta/O=Test", "b1", "1", 100);
  startHub();
  updateDoc(beta, {{"Server_Name", std::string("CN=Beta2/O=Test")}});
  auto records = serverRecords(true);
  // Found by its note id, under its old key, with the new name.
  ASSERT_EQ(records.count("beta2/test"), 1u);
  EXPECT_EQ(records.at("beta2/test")[0], std::to_string(beta));
  // The alert still names CN=Beta/O=Test, so the record must be found by that name for the message
  // to stay with it; only the name shown changes.
  Server* rec = hub_->Lists().FindServer("CN=Beta/O=Test");
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->name(), "Beta2/Test");
  EXPECT_EQ(rec->messageCount(), 1u);
}

TEST_F(HubLists_, ADeletedServerDocumentShowsOnceAsGone) {
  QNOTEID beta = serverDoc("CN=Beta/O=Test");
  alert("CN=Beta/O=Test", "b1", "1", 100);
  startHub();
  Server* rec = hub_->Lists().FindServer("CN=Beta/O=Test");
  ASSERT_NE(rec, nullptr);
  deleteDoc(beta);
  OQDatabase db = hub_->ZL().LookoutDb();
  // No refresh has run, so DataToString itself finds the document gone. That call reports state -1
  // with note id 0 and changes the record, so the next call gives plain state 0.
  std::vector<std::string> f = split(rec->DataToString(db) + kHubFieldSeparator + "end", kHubFieldSeparator);
  EXPECT_EQ(f[0], "0");
  EXPECT_EQ(f[4], "-1");
  f = split(rec->DataToString(db) + kHubFieldSeparator + "end", kHubFieldSeparator);
  EXPECT_EQ(f[4], "0");
  EXPECT_EQ(f[2], "0");
}

TEST_F(HubLists_, DeleteStopsAtTheFirstFailureAndDeactivatesAWatchedServerWithAlerts) {
  QNOTEID beta = serverDoc("CN=Beta/O=Test");
  QNOTEID b1 = alert("CN=Beta/O=Test", "b1", "1", 100);
  QNOTEID b2 = alert("CN=Beta/O=Test", "b2", "1", 110);
  QNOTEID b3 = alert("CN=Beta/O=Test", "b3", "1", 120);
  startHub();
  const char sep = kHubFieldSeparator;
  std::string reply;
  // The watched server's own id: it still has alerts, so it is only deactivated.
  EXPECT_EQ(hub_->Lists().DeleteMessages(std::to_string(beta), reply), 0u);
  EXPECT_TRUE(inDb(lookoutPath(), beta));
  EXPECT_EQ(textOf(beta, "IsActive"), "Inactive");
  EXPECT_FALSE(hub_->Lists().FindServer("CN=Beta/O=Test")->isActive());

  // Four ids for four outcomes: b1 is deleted, x7 is logged and skipped, 999999 has no document
  // and fails, and b2 is never reached. What was deleted before the failure stays deleted, which
  // leaves 3 - 1 = 2 messages.
  const std::string list = std::to_string(b1) + sep + "x7" + sep + "999999" + sep + std::to_string(b2);
  const std::uint32_t st = hub_->Lists().DeleteMessages(list, reply);
  EXPECT_NE(st, 0u);
  EXPECT_EQ(reply, "ERROR");
  EXPECT_FALSE(inDb(lookoutPath(), b1));
  EXPECT_TRUE(inDb(lookoutPath(), b2));
  EXPECT_EQ(hub_->Lists().FindServer("CN=Beta/O=Test")->messageCount(), 2u);
  EXPECT_NE(taskLog().find("Skipping an id that is no note id: x7"), std::string::npos);

  // The last alerts of a server whose watched server is inactive take the record and the document along.
  reply.clear();
  // Relies on the first delete in this test having made Beta inactive; an active watched server
  // would keep its record without alerts.
  EXPECT_EQ(hub_->Lists().DeleteMessages(std::to_string(b2) + sep + std::to_string(b3), reply), 0u);
  EXPECT_EQ(reply, "");
  EXPECT_EQ(hub_->Lists().FindServer("CN=Beta/O=Test"), nullptr);
  EXPECT_FALSE(inDb(lookoutPath(), beta));
  EXPECT_EQ(hub_->ZL().FindServer(beta), nullptr);
  EXPECT_EQ(hub_->Lists().DeleteMessages("", reply), 0u);
}

TEST_F(HubLists_, ArchiveMovesTheAlertsOrSaysWhatFailed) {
  QNOTEID b1 = alert("CN=Beta/O=Test", "b1", "1", 100);
  QNOTEID b2 = alert("CN=Beta/O=Test", "b2", "1", 110);
  QNOTEID b3 = alert("CN=Beta/O=Test", "b3", "1", 120);
  startHub();
  std::string reply;
  EXPECT_EQ(hub_->Lists().LogMessages(std::to_string(b1) + kHubFieldSeparator + std::to_string(b2), reply),
            0u);
  EXPECT_EQ(reply, "");
  EXPECT_FALSE(inDb(lookoutPath(), b1));
  EXPECT_FALSE(inDb(lookoutPath(), b2));
  EXPECT_EQ(alertsIn(archivePath(), "b1"), 1u);
  EXPECT_EQ(alertsIn(archivePath(), "b2"), 1u);
  EXPECT_EQ(hub_->Lists().FindServer("CN=Beta/O=Test")->messageCount(), 1u);

  // With its file gone the archive can't be opened, and an alert that can't be archived must stay
  // in the Lookout database.
  std::filesystem::remove(archivePath());
  EXPECT_NE(hub_->Lists().LogMessages(std::to_string(b3), reply), 0u);
  EXPECT_EQ(reply, "ERROR - unable to open Archive database (Halvern\\hvazlbk.qsf).");
  EXPECT_TRUE(inDb(lookoutPath(), b3));
  // An empty list succeeds even while the archive is missing.
  EXPECT_EQ(hub_->Lists().LogMessages("", reply), 0u);
}

TEST_F(HubLists_, HousekeepingClearsWhatAnAgentStartMadeOld) {
  const struct {
    const char* what;
    bool on;
    int action;
    bool oldInDb, oldInArchive;
  } cases[] = {
      {"archiving", true, 1, false, true},
      {"deleting", true, 2, false, false},
      {"switched off", false, 1, true, false},
  };
  int round = 0;
  for (const auto& c : cases) {
    // The databases are kept from round to round, so the round's number in the texts keeps
    // alertsIn() from counting an alert archived earlier.
    const std::string old = "old " + std::to_string(round), fresh = "fresh " + std::to_string(round);
    ++round;
    // Second 0 leaves the real time of writing, because age is judged against the agent's start
    // written next. The ticks around that start keep the three times apart, in the order old,
    // start, fresh.
    QNOTEID o = alert("CN=Beta/O=Test", old, "1", 0);
    QNOTEID other = alert("CN=Beta/O=Test2", "other", "1", 0);  // a name that only begins like it
    tick();
    QNOTEID started = agentStarted("CN=Beta/O=Test");
    tick();
    QNOTEID f = alert("CN=Beta/O=Test", fresh, "1", 0);
    hub_.reset();
    startHub();
    taskParameters().housekeeping = c.on;
    taskParameters().housekeepingAction = c.action;
    HousekeepingPass(session_);
    // The start document is used up in every case, even with housekeeping switched off.
    EXPECT_FALSE(inDb(lookoutPath(), started)) << c.what;
    EXPECT_EQ(inDb(lookoutPath(), o), c.oldInDb) << c.what;
    EXPECT_EQ(alertsIn(archivePath(), old), c.oldInArchive ? 1u : 0u) << c.what;
    EXPECT_TRUE(inDb(lookoutPath(), f)) << c.what;
    EXPECT_TRUE(inDb(lookoutPath(), other)) << c.what;
    // The hub's index must agree with the database: the id of the old alert is gone exactly when
    // its document is.
    EXPECT_EQ(hub_->Lists().MessageIds().count(o) == 0, !c.oldInDb) << c.what;
  }
}

TEST_F(HubLists_, AFailingHousekeepingIsReportedOnceUntilAPassSucceeds) {
  taskParameters().housekeeping = true;
  SetLookoutDatabasePath("halvern/missing.qsf");
  // Needs no hub, only the session. That a failure was reported is remembered outside the hub,
  // which is why SetUp resets it for each test.
  HousekeepingPass(session_);
  HousekeepingPass(session_);
  const std::string line = "Failed to perform housekeeping.  Error: ";
  EXPECT_EQ(lookouttest::count(taskLog(), line), 1u);
  SetLookoutDatabasePath("halvern/hvazl.qsf");
  agentStarted("CN=Beta/O=Test");
  // This pass succeeds and so allows the next failure to be logged: one line from the first two
  // passes and one from the last make 2.
  HousekeepingPass(session_);
  SetLookoutDatabasePath("halvern/missing.qsf");
  HousekeepingPass(session_);
  EXPECT_EQ(lookouttest::count(taskLog(), line), 2u);
}
}  // namespace
