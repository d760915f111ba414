// The Lookout as a task of a real server with its router, telling a person and the machine about a watched
// server that stops answering: the profiles of steps 0 and 2 fire on the first and third cycle down, one
// recovery notification follows; each channel is seen where it arrives (the memo in the person's mail file,
// the page at the paging server, the trap at snmptrapd through the trap agent, the program's arguments and
// variables, the event-log entry). Then busy with busy counting as down, a maintenance window across
// midnight, and the agent-down alerts of an agent that stops writing its evaluations.
#include <gtest/gtest.h>
#include <quillo/nquillo.h>
#include <quillo/ocppq801.h>
#include <quillo/qadmin.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "helpers.h"
#include "os/clock.h"
#include "os/env.h"
#include "os/evlog.h"
#include "testing/hive.h"
#include "testing/pagingpeer.h"
#include "testing/ports.h"
#include "testing/quillo.h"
#include "testing/servers.h"
#include "testing/trapreceiver.h"

namespace {
namespace qa = quillo::admin;
using V = qa::ItemValue;
const std::string kHalvern = "Software\\Tarnwell\\Halvern";
// Full names, as the servers are started and the documents written with them; the settings below
// use the short form "Alpha/Acme" for the same hub.
constexpr const char* kHub = "CN=Alpha/O=Acme";
constexpr const char* kBeta = "CN=Beta/O=Test";
constexpr const char* kGamma = "CN=Gamma/O=Acme";

// Every process of the test runs a hundred times fast on one time line (cycles of 15 s take 150 ms).
const bool kFastClock = lookouttest::startFastClock("100");

using hvtest::waitFor;
using lookouttest::count;
using lookouttest::Doc;
using lookouttest::hex;
using lookouttest::slurp;

// The hub runs the router and the Lookout task, and Beta is the server it watches. The test steers
// the task only from outside, by writing documents into hvazl.qsf and by stopping, starting or
// slowing Beta with console commands, and reads the effects where they arrive. Because those
// effects come in later cycles, nearly every check waits for its condition first.
class NotifyServer : public hvtest::ServersTest {
 protected:
  void SetUp() override {
    // Checked before any server starts: at normal speed three cycles down alone would take 45
    // seconds, and the waits below are not made for that.
    ASSERT_TRUE(kFastClock);
    ServersTest::SetUp();
    logs_ = rootPath() + "/logs";
    std::filesystem::create_directories(logs_);
    // Beta runs from here on, but the hub is only added: its task must not start before the
    // settings, databases and mail file below exist, so the test starts it.
    beta_ = &startServer(kBeta, {{"Administrators", kHub}});
    hub_ = &addServer(kHub,
                      {{"NetTimeout", "200000"},
                       {"ServerShutdownWait", "500"},
                       {"TaskIdleYield", "1"},
                       {"RouterInterval", "20"}},
                      {"router", "hvazl"});
    runAs(*hub_);
    data_ = hub_->dataDir();
    recorder_ = rootPath() + "/record.sh";
    record_ = rootPath() + "/record.txt";
    lookouttest::writeRecorder(recorder_, record_);
    // "Send To" names someone other than the profiles do, so a memo in Ann's file shows that a
    // profile's own address wins. "Window Subsystem" NONE makes the task wait for the program it
    // starts.
    ASSERT_TRUE(hvtest::importHive(
        lookouttest::hubHive(logs_, data_, hvtest::freeTcpPort()) + "[" + kHalvern +
        "\\Brevant\\Quillo]\n\"Server Name\"=\"Alpha/Acme\"\n\"Window Subsystem\"=\"NONE\"\n[" + kHalvern +
        "\\Monitor\\Mail]\n\"Send To\"=\"Nobody/Acme\"\n[" + kHalvern +
        "\\Brevant\\Mail]\n\"Mail Server\"=\"Alpha/Acme\"\n\"Mail Database\"=\"hvmail.qsf\"\n[" + kHalvern +
        "\\Monitor\\Paging]\n\"Paging Server (TCP/IP Name)\"=\"127.0.0.1\"\n\"Port Number\"=dword:" +
        hex(pager_.port()) + "\n\"Connection Timeout\"=dword:00000190\n\"Pager Timeout\"=dword:00000190\n"));
    ASSERT_TRUE(lookouttest::makeLookoutDatabases(data_, false));
    // This is the database that "Mail Database" in the settings names; without it the task has
    // nowhere to put its memos.
    ASSERT_EQ(qa::CreateDatabase(data_ + "/hvmail.qsf", "HV Temp Mail",
                                 hvtest::sourceFile("setup/designs/hvmail.json")),
              0u);
    // The router finds the mail file through this person entry, so its path must stay the same as
    // that of the file created next.
    ASSERT_EQ(qa::AddPerson(data_ + "/names.qsf", "Ann Archer/Acme", "Ann", "ann@acme.example", kHub,
                            "mail/ann.qsf", ""),
              0u);
    ASSERT_EQ(qa::CreateMailFile(data_ + "/mail/ann.qsf", "Ann Archer/Acme"), 0u);
  }
  void TearDown() override {
    // agent_ is started only where snmptrapd is available, hence the check for a valid process
    // first. It has to end before the base class takes down the root it works in.
    if (agent_.valid() && agent_.running()) agent_.terminate(9);
    ServersTest::TearDown();
  }

  std::string lookoutDb() const { return data_ + "/halvern/hvazl.qsf"; }
  std::string taskLog() { return slurp(logs_ + "/hvazl.log"); }
  bool logHas(const std::string& text) { return taskLog().find(text) != std::string::npos; }

  std::vector<Doc> docs(const std::string& path, const std::string& form,
                        const std::vector<const char*>& names) {
    return lookouttest::docsOfForm(path, form, names);
  }
  Doc server(const std::string& name) {
    for (const Doc& d : docs(lookoutDb(), "Server", {"Server_Name", "Current_State", "Status"}))
      if (d["Server_Name"] == name) return d;
    // An empty Doc stands for a server not found, so serverIs() can be asked repeatedly before the
    // document is there and is simply false.
    return {};
  }
  bool serverIs(const std::string& name, const std::string& state, const std::string& status) {
    Doc d = server(name);
    return d["Current_State"] == state && d["Status"] == status;
  }
  std::vector<std::string> memoSubjects() {
    std::vector<std::string> out;
    for (const Doc& d : docs(data_ + "/mail/ann.qsf", "Memo", {"Subject"})) out.push_back(d["Subject"]);
    return out;
  }
  std::vector<std::string> eventTexts(std::uint16_t category) {
    std::vector<os::evlog::Entry> all;
    os::evlog::read("", "Application", all);
    std::vector<std::string> out;
    // Category 13 is the one the Lookout's entries carry. Entries without strings are passed over,
    // which makes strings[0] valid.
    for (const auto& e : all)
      if (e.category == category && !e.strings.empty()) out.push_back(e.strings[0]);
    return out;
  }
  std::size_t events(const std::string& text) {
    std::size_t n = 0;
    // Compares the whole text, not a part, and adds the result of the comparison as 0 or 1.
    for (const std::string& t : eventTexts(13)) n += t == text;
    return n;
  }
  void setNumbers(QNOTEID id, const std::vector<std::pair<const char*, double>>& numbers,
                  const std::vector<std::pair<const char*, const char*>>& texts = {}) {
    // The changes are made on the open note and reach the database only with QSFNoteUpdate; the
    // task sees them when it next reads the document.
    hvtest::withDb(lookoutDb(), [&](QDBHANDLE db) {
      QNOTEHANDLE n = 0;
      ASSERT_EQ(QSFNoteOpen(db, id, 0, &n), 0);
      for (const auto& [name, v] : numbers) QSFItemSetNumber(n, name, &v);
      for (const auto& [name, t] : texts)
        QSFItemSetText(n, name, t, static_cast<std::uint16_t>(std::strlen(t)));
      ASSERT_EQ(QSFNoteUpdate(n, 0), 0);
      QSFnoteClose(n);
    });
  }
  void setTime(QNOTEID id, const char* item, const TIMEDATE& t) {
    hvtest::withDb(lookoutDb(), [&](QDBHANDLE db) {
      QNOTEHANDLE n = 0;
      ASSERT_EQ(QSFNoteOpen(db, id, 0, &n), 0);
      QSFItemSetTime(n, item, &t);
      ASSERT_EQ(QSFNoteUpdate(n, 0), 0);
      QSFnoteClose(n);
    });
  }
  QNOTEID write(const std::string& form, const qa::Items& items) {
    QNOTEID id = 0;
    // EXPECT instead of ASSERT, because a fatal check cannot be used in a function that returns a
    // value; after a failure the id is still 0.
    EXPECT_EQ(qa::WriteDocument(lookoutDb(), form, items, &id), 0u);
    return id;
  }
  // The agent-down alerts (the test's only agent is Gamma's): Message and Maintenance of each.
  std::vector<std::pair<std::string, std::string>> alerts() {
    // Only messages that begin with "Halvern Monitor is " count as agent-down alerts, so other
    // "input" documents do not disturb the comparisons with whole lists below.
    std::vector<std::pair<std::string, std::string>> out;
    // The agent-down view's Maintenance column: the item, else IsAgentDownAlert.
    for (const Doc& d : docs(lookoutDb(), "input", {"Message", "Maintenance", "IsAgentDownAlert"}))
      if (d["Message"].rfind("Halvern Monitor is ", 0) == 0)
        out.emplace_back(d["Message"],
                         d.items.count("Maintenance") ? d["Maintenance"] : d["IsAgentDownAlert"]);
    return out;
  }

  std::string logs_, data_, recorder_, record_;
  // Built with the fixture, before SetUp runs, so its port is known when the settings are written.
  hvtest::PagingPeer pager_;
  os::proc::Process agent_;
  hvtest::Server* beta_ = nullptr;
  hvtest::Server* hub_ = nullptr;
};

TEST_F(NotifyServer, EscalatesRecoversMaintainsAndWatchesAgents) {
  // The trap agent and a trap manager on loopback, where the machine has snmptrapd.
  std::unique_ptr<hvtest::TrapReceiver> traps;
  // Without a usable receiver traps stays empty, and the trap checks further down are left out
  // while the other channels are still tested.
  if (hvtest::TrapReceiver::available()) {
    std::filesystem::create_directories(rootPath() + "/traps");
    traps = std::make_unique<hvtest::TrapReceiver>(rootPath() + "/traps");
    if (traps->ready()) {
      // The destination is written before the agent starts, so that it finds the address when it
      // reads its settings.
      ASSERT_TRUE(
          hvtest::writeHiveText(kHalvern + "\\SNMP Agent", "Trap Destinations", traps->destination()));
      os::proc::StartOptions options;
      os::env::Block env = hvtest::rootEnvironment(rootPath());
      // Only the address of env is stored, so env must live until start() has returned.
      options.environment = &env;
      ASSERT_EQ(os::proc::start({hvtest::binDir() + "/hvsnmpagent"}, options, &agent_), 0u);
    } else {
      traps.reset();
    }
  }
  if (!traps) std::printf("snmptrapd is missing here: traps are not checked at a manager\n");

  ASSERT_TRUE(hub_->start());
  // The test does not write this document itself but waits for exactly one and keeps its id, since
  // the agent steps at the end change the threshold in it again.
  ASSERT_TRUE(waitFor([&] { return docs(lookoutDb(), "Monitoring Parameters", {}).size() == 1; }))
      << taskLog();
  QNOTEID settings = docs(lookoutDb(), "Monitoring Parameters", {})[0].id;
  // Cycles of 15 seconds, a threshold no loopback ping passes, agents not watched yet.
  setNumbers(settings, {{"Monitoring_Frequency", 15}, {"Response_Threshold", 100000}},
             {{"EnableAgentMonitoring", ""}});

  // Beta is the second name in the group, so matching has to look through the whole list. With 0
  // retries this profile is due on connect attempt 1.
  write("Notification Profile", {{"Profile_Name", V::text("first")},
                                 {"Server_Group", V::textList({"Other/Acme", kBeta})},
                                 {"Number_of_Retries", V::number(0)},
                                 {"email_display", V::number(82)},
                                 {"Email_Addr_List", V::text("Ann Archer/Acme")},
                                 {"page_display", V::number(82)},
                                 {"Page_Addr_List", V::text("555")},
                                 {"snmp_display", V::number(82)},
                                 {"Priority", V::number(2)},
                                 {"Priority_Restart", V::number(5)},
                                 {"batch_display", V::number(82)},
                                 {"Program_Name", V::text(recorder_)},
                                 {"nt_log_display", V::number(82)},
                                 {"busy_up_display", V::number(81)}});
  // The group "*" takes in every server, and 2 retries make it due on attempt 3. It mails the same
  // person as the first profile, which is what the single recovery memo later depends on.
  write("Notification Profile", {{"Profile_Name", V::text("third")},
                                 {"Server_Group", V::text("*")},
                                 {"Number_of_Retries", V::number(2)},
                                 {"email_display", V::number(82)},
                                 {"Email_Addr_List", V::text("Ann Archer/Acme")},
                                 {"nt_log_display", V::number(82)}});
  // Written after the profiles, so they are in place when the server is first polled. The state
  // starts at 0, so a 1 can only come from the task.
  write("Server",
        {{"Server_Name", V::text(kBeta)}, {"IsActive", V::text("Active")}, {"Current_State", V::number(0)}});
  ASSERT_TRUE(waitFor([&] { return serverIs(kBeta, "1", "RESPONDING"); }, 60000)) << taskLog();

  // Down: step 0 on the first cycle, step 2 on the third, nothing on the second.
  const std::string down = std::string("WARNING: Server ") + kBeta + " is Not Responding. Reason: ";
  beta_->kill();
  // Once attempt 3 is logged, attempts 1 and 2 are past, so the check that nothing was posted on
  // attempt 2 cannot pass merely for being early.
  ASSERT_TRUE(waitFor([&] { return logHas("using Profile \"third\" on connect attempt 3"); }, 60000))
      << taskLog();
  EXPECT_TRUE(logHas(std::string("Posting Notifications for Server ") + kBeta +
                     " using Profile \"first\" on connect attempt 1"));
  EXPECT_FALSE(logHas("on connect attempt 2"));
  ASSERT_TRUE(waitFor([&] { return eventTexts(13).size() >= 2; })) << taskLog();
  std::vector<std::string> logged = eventTexts(13);
  EXPECT_EQ(logged.size(), 2u);
  // Only the beginning is compared, since the reason that follows depends on how the connection
  // failed.
  EXPECT_EQ(logged[0].rfind(down, 0), 0u) << logged[0];
  EXPECT_EQ(logged[1].rfind(down, 0), 0u) << logged[1];
  const std::string notResponding =
      std::string("Lookout Notification - Server ") + kBeta + " is NOT Responding";
  // Memos pass through the router and arrive later than the event entries, so they have a wait of
  // their own. Two equal subjects are right: one for each profile.
  ASSERT_TRUE(waitFor([&] { return memoSubjects().size() >= 2; })) << taskLog();
  EXPECT_EQ(memoSubjects(), (std::vector<std::string>{notResponding, notResponding}));
  std::vector<hvtest::PageSeen> pages = pager_.waitFor(1);
  // Just the first profile has the page channel, so the third attempt adds no page.
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].pagerId, "555");
  EXPECT_EQ(pages[0].message.rfind(down, 0), 0u) << pages[0].message;
  ASSERT_TRUE(waitFor([&] { return !slurp(record_).empty(); }));
  EXPECT_EQ(slurp(record_).rfind(std::string("1|") + down, 0), 0u) << slurp(record_);
  EXPECT_NE(slurp(record_).find(std::string("|NOT_RESPONDING|") + kBeta + "\n"), std::string::npos);
  if (traps) {
    EXPECT_TRUE(traps->waitFor(down, 10000)) << traps->output();
  }

  // Back: one combined recovery notification, the shared recipient once.
  ASSERT_TRUE(beta_->start());
  const std::string up = std::string("Server ") + kBeta + " is Responding or has been restarted.";
  ASSERT_TRUE(waitFor([&] { return events(up) == 1; }, 60000)) << taskLog();
  EXPECT_TRUE(logHas("using Profile \"Server Up Notification\""));
  const std::string responding = std::string("Lookout Notification - Server ") + kBeta + " is Responding";
  // Two memos from the outage and one for the recovery make three; if the shared recipient were
  // mailed once per profile there would be four.
  ASSERT_TRUE(waitFor([&] { return memoSubjects().size() == 3; })) << taskLog();
  EXPECT_EQ(memoSubjects().back(), responding);
  // The bars keep the earlier outage line out of the count: "|NOT_RESPONDING|" does not contain
  // "|RESPONDING|".
  ASSERT_TRUE(waitFor([&] { return count(slurp(record_), "|RESPONDING|") == 1; })) << slurp(record_);
  if (traps) {
    EXPECT_TRUE(traps->waitFor(up, 10000)) << traps->output();
  }
  // Waits for the document to settle before counting again, so a second recovery entry from the
  // same cycle would be noticed.
  ASSERT_TRUE(waitFor([&] { return serverIs(kBeta, "1", "RESPONDING"); })) << taskLog();
  EXPECT_EQ(events(up), 1u);

  // Busy with busy counting as down: not responding, told as busy.
  beta_->console("set busy on");
  const std::string busy =
      std::string("Server ") + kBeta + " is BUSY (Treating as Not Responding). Quillo error: ";
  // State 2 with the status BUSY: the first profile counts busy as down, so the state says not
  // responding while the status keeps the cause.
  ASSERT_TRUE(waitFor([&] { return serverIs(kBeta, "2", "BUSY"); })) << taskLog();
  ASSERT_TRUE(waitFor([&] {
    for (const std::string& t : eventTexts(13))
      if (t.rfind(busy, 0) == 0) return true;
    return false;
  })) << taskLog();
  beta_->console("set busy off");
  // The second recovery must be complete before the window is written; otherwise the maintenance
  // step would begin with Beta still down.
  ASSERT_TRUE(waitFor([&] { return events(up) == 2; }, 60000)) << taskLog();

  // A daily window that began half an hour ago and runs past midnight: scheduled, not polled, not told.
  std::time_t now = static_cast<std::time_t>(os::clock::now().seconds) - 30 * 60;
  std::tm local{};
  localtime_r(&now, &local);
  OQDatetime startAt;
  // SetNow supplies the date and SetTime replaces only the time of day, so the start is always
  // dated today. If it is 00:10 now, the start becomes 23:40 today, which is still ahead, and the
  // window that counts is the one from the day before.
  startAt.SetNow();
  startAt.SetTime(local.tm_hour, local.tm_min, 0, 0);
  // 1430 minutes are 23 hours 50 minutes. A window that began at 09:30 ends at 09:20 the next day,
  // so it crosses midnight at almost any hour and, begun half an hour ago, has 1400 minutes left.
  QNOTEID window = write("Maintenance Profile", {{"Profile_Name", V::text("nightly")},
                                                 {"Server_Group", V::text(kBeta)},
                                                 {"Interval", V::number(1)},
                                                 {"Sub_Interval", V::number(0)},
                                                 {"Duration", V::number(1430)},
                                                 {"Down_At", V::time(startAt.GetTimeDate())}});
  ASSERT_TRUE(waitFor([&] { return serverIs(kBeta, "3", "SCHEDULED FOR MAINTENANCE"); })) << taskLog();
  const std::string scheduled = std::string("Server ") + kBeta + " is scheduled for maintenance";
  // Both counts are taken after the state has become 3, so polls made before the window are
  // already in them.
  std::size_t polls = count(taskLog(), std::string("Checking Server ") + kBeta);
  std::size_t seen = count(taskLog(), scheduled);
  // Two more "scheduled" lines mean that the task has gone on through further cycles; only then
  // does an unchanged number of polls prove that Beta was skipped.
  ASSERT_TRUE(waitFor([&] { return count(taskLog(), scheduled) >= seen + 2; })) << taskLog();
  EXPECT_EQ(count(taskLog(), std::string("Checking Server ") + kBeta), polls);
  // Looks for the event-log wording with a capital S, which differs from the log line counted
  // above.
  for (const std::string& t : eventTexts(13))
    EXPECT_EQ(t.find("Scheduled for maintenance"), std::string::npos) << t;
  // The callback of withDb returns nothing, so the status is carried out through a variable and
  // the lambda is called on the spot. Deleting the profile ends the window.
  ASSERT_EQ(QSTATUS(0), [&] {
    QSTATUS st = 0;
    hvtest::withDb(lookoutDb(), [&](QDBHANDLE db) { st = QSFNoteDelete(db, window, 0); });
    return st;
  }());
  ASSERT_TRUE(waitFor([&] { return serverIs(kBeta, "1", "RESPONDING"); })) << taskLog();

  // Agents. The platform's clock, by which documents are stamped, is the real one, so the threshold moves
  // the agent instead of the clock: 0 minutes makes every evaluation late, an hour makes it current.
  TIMEDATE written;
  qcTimeNow(&written);
  // This stands in for an agent's own write: Gamma has no server here, only this document with the
  // time of its last evaluation.
  QNOTEID evaluation = write("Last Agent Evaluation Form",
                             {{"Server", V::text(kGamma)}, {"LastEvaluationTime", V::time(written)}});
  // The text in EnableAgentMonitoring switches the watch on; it was left empty at the start so
  // that no alert could appear during the steps before.
  setNumbers(settings, {{"AgentMonitoringThreshold", 0}},
             {{"EnableAgentMonitoring", "Enable HV Agent Monitoring"}});
  using A = std::vector<std::pair<std::string, std::string>>;
  // The text after the check is put together only on failure; it then lists every "input" document
  // and the server log.
  ASSERT_TRUE(waitFor([&] { return !alerts().empty(); }, 60000)) << taskLog() << [&] {
    std::string all;
    for (const Doc& d : docs(lookoutDb(), "input", {"Server", "Message", "Maintenance"}))
      all += d["Server"] + "|" + d["Message"] + "|" + d["Maintenance"] + "\n";
    for (const auto& l : hvtest::serverLogTexts()) all += l + "\n";
    return all;
  }();
  EXPECT_EQ(alerts(), (A{{"Halvern Monitor is not running properly.", "Yes"}}));
  // In a window for every server: down for maintenance.
  QNOTEID all = write("Maintenance Profile", {{"Profile_Name", V::text("all")},
                                              {"Server_Group", V::text("*")},
                                              {"Interval", V::number(1)},
                                              {"Sub_Interval", V::number(0)},
                                              {"Duration", V::number(1430)},
                                              {"Down_At", V::time(startAt.GetTimeDate())}});
  // Comparing with a list of one shows that the existing alert is changed; a second alert beside
  // it would fail the test.
  ASSERT_TRUE(waitFor([&] {
    return alerts() == A{{"Halvern Monitor is down for Maintenance.", "Maintenance"}};
  })) << taskLog();
  hvtest::withDb(lookoutDb(), [&](QDBHANDLE db) { ASSERT_EQ(QSFNoteDelete(db, all, 0), 0); });
  // With the window gone the evaluation is still late at a threshold of 0, so the alert must
  // return to its first text.
  ASSERT_TRUE(waitFor([&] {
    return alerts() == A{{"Halvern Monitor is not running properly.", "Yes"}};
  })) << taskLog();
  // The agent's write counts as recent: active.
  setNumbers(settings, {{"AgentMonitoringThreshold", 60}});
  // The evaluation itself is not touched: it was stamped shortly before, well within 60 minutes,
  // and the alert stays as a notice with "No".
  ASSERT_TRUE(waitFor([&] { return alerts() == A{{"Halvern Monitor is now active.", "No"}}; })) << taskLog();
  // The agent is not enabled: alert and evaluation removed.
  OQDatetime stopped(OQString("1/1/95 12:00:01 AM"));
  // A time in 1995 is far beyond the 60 minutes as well, so a plain lateness check would bring
  // back "not running properly". Both lists being empty shows that this value is treated as a case
  // of its own.
  setTime(evaluation, "LastEvaluationTime", stopped.GetTimeDate());
  ASSERT_TRUE(waitFor([&] {
    return alerts().empty() && docs(lookoutDb(), "Last Agent Evaluation Form", {}).empty();
  })) << taskLog();
}
}  // namespace
