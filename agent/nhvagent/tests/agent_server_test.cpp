// The agent as a task of a real server: loaded from the console with the suite's databases, its status
// line, Application and User triggers that fire, escalate, stop at MaxFires and clear, the trigger
// statistic, a second agent refused, the refresh of changed documents and parameters, and both ways to stop;
// Statistic, Database and Compound triggers that fire on what the test makes and clear when it stops.
#include <gtest/gtest.h>
#include <quillo/nquillo.h>
#include <quillo/qadmin.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "docwriter.h"
#include "hvnrt/hvtrigdoc.h"
#include "hvrt/hveventhandler.h"
#include "os/evlog.h"
#include "os/fs.h"
#include "os/proc.h"
#include "os/svc.h"
#include "os/testing.h"
#include "quillo/qnames.h"
#include "testing/hive.h"
#include "testing/pagingpeer.h"
#include "testing/ports.h"
#include "testing/quillo.h"
#include "testing/servers.h"
#include "testing/trapreceiver.h"

namespace {
using agenttest::aclLevel;
using agenttest::addDoc;
using agenttest::documentCount;
using agenttest::Item;
using agenttest::list;
using agenttest::number;
using agenttest::text;
using agenttest::timeItem;
using agenttest::updateDoc;
using hvtest::console;
using hvtest::serverLogTexts;

const char* const kServer = "CN=Alpha/O=Acme";
const std::string kHalvern = "Software\\Tarnwell\\Halvern";

using hvtest::sourceFile;

std::vector<std::string> eventLog() {
  std::vector<os::evlog::Entry> entries;
  std::vector<std::string> out;
  os::evlog::read("", "Application", entries);
  for (const auto& e : entries)
    if (e.source == "Halvern Monitor" && !e.strings.empty()) out.push_back(e.strings[0]);
  return out;
}
// The entries that begin with prefix, in order.
std::vector<std::string> entries(const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& e : eventLog())
    if (e.rfind(prefix, 0) == 0) out.push_back(e);
  return out;
}

// The statuses of the server status log in hvstats.qsf, oldest first.
std::vector<std::string> statusLog() {
  std::vector<std::pair<TIMEDATE, std::string>> found;
  hvtest::forEachDoc("hvstats.qsf", [&](QNOTEHANDLE n) {
    char form[64] = "", status[32] = "";
    QSFItemGetText(n, "Form", form, sizeof form);
    QSFItemGetText(n, "Status", status, sizeof status);
    TIMEDATE at{};
    QSFItemGetTime(n, "StatusTime", &at);
    if (std::string(form) == "Server Status Log") found.emplace_back(at, status);
  });
  std::sort(found.begin(), found.end(),
            [](const auto& a, const auto& b) { return qcTimeCompare(&a.first, &b.first) < 0; });
  std::vector<std::string> out;
  for (const auto& f : found) out.push_back(f.second);
  return out;
}

// For failure messages: the event log with the milliseconds of each entry, then the server log.
std::string dump() {
  std::vector<os::evlog::Entry> all;
  os::evlog::read("", "Application", all);
  std::string out;
  for (const auto& e : all)
    out += std::to_string(e.timeMs % 100000) + " " + (e.strings.empty() ? "" : e.strings[0]) + "\n";
  for (const auto& l : serverLogTexts()) out += l + "\n";
  return out;
}
int logCount(const std::string& line) {
  int n = 0;
  for (const auto& l : serverLogTexts())
    if (l == line) ++n;
  return n;
}
bool logHas(const std::string& part) {
  for (const auto& l : serverLogTexts())
    if (l.find(part) != std::string::npos) return true;
  return false;
}

// Waits with the margins of a loaded machine; each look reads whole databases, so one every 100 ms.
bool settle(const std::function<bool()>& cond, int ms = 30000) {
  return hvtest::waitFor(
      [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(80));
        return cond();
      },
      ms);
}

std::vector<Item> trigger(const std::string& form, const std::string& id, const std::string& name) {
  return {text("Form", form),
          text("UniqueID", id),
          text("Description", name),
          text("Flag", "Yes"),
          number("MonitorFrequency", 1),
          timeItem("BeginTime", "12:00:00 AM"),
          timeItem("EndTime", "11:59:59 PM"),
          list("Version", "All"),
          number("MaxFires", 3),
          list("SelectedIDs1", "log"),
          list("SelectedIDs2", "log"),
          list("SelectedIDs3", "log"),
          text("Message1", name + " level 1"),
          text("Message2", name + " level 2"),
          text("Message3", name + " level 3"),
          text("MessageFailure1", name + " still 1"),
          text("MessageFailure2", name + " still 2"),
          text("MessageFailure3", name + " still 3"),
          text("MessageSuccess3", name + " cleared")};
}

// A copy of sleep under a name of the test, running for a minute unless ended; ended with the test.
struct SleepCopy {
  SleepCopy(const std::string& dir, const std::string& name) {
    std::filesystem::copy_file("/bin/sleep", dir + "/" + name);
    os::proc::StartOptions options;
    options.searchPath = false;
    EXPECT_EQ(os::proc::start({dir + "/" + name, "60"}, options, &process), 0u);
  }
  ~SleepCopy() {
    if (process.valid() && process.running()) process.terminate(9);
  }
  os::proc::Process process;
};

class AgentServer : public hvtest::ServersTest {
 protected:
  void SetUp() override {
    hvtest::ServersTest::SetUp();
    ini_ = hvtest::makeServer(rootPath(), kServer,
                              {{"EXTMGR_ADDINS", "hvprocmapext"},
                               {"TaskIdleYield", "1"},
                               // Network waits follow the time factor: 2 seconds for the server and agent.
                               {"NetTimeout", "400000"},
                               {"ServerShutdownWait", "1000"}});  // 5 seconds at the server's pace
    data_ = rootPath() + "/servers/Alpha/data";
    logs_ = rootPath() + "/logs";
    std::filesystem::create_directories(logs_);
    ASSERT_TRUE(hvtest::importHive(
        "[" + kHalvern + "\\Brevant\\Quillo]\n\"Server Name\"=\"Alpha/Acme\"\n\"Data Directory\"=\"" + data_ +
        "\"\n[" + kHalvern + "\\Brevant\\Logs]\n\"Logs Directory\"=\"" + logs_ + "\"\n[" + kHalvern +
        "\\Monitor\\HVAgent]\n\"MA Database List\"=\"hvserver.qsf\"\n"
        "\"Server Init Time (seconds)\"=dword:00000001\n"
        // 10,000 seconds, 50 real ones at the server's fast pace: the user programs start in time on a loaded
        // machine.
        "\"User Program Timeout (seconds)\"=dword:00002710\n[" +
        kHalvern + "\\Monitor\\Crash Detection]\n\"Corrective Action\"=\"OFF\"\n[" + kHalvern +
        "\\Monitor\\Availability Stats]\n\"Enabled\"=dword:00000000\n[" + kHalvern +
        "\\Brevant\\Mail]\n\"Save Mail\"=dword:00000001\n"));
    ASSERT_EQ(qcRuntimeInit(ini_.c_str()), 0);
    namespace qa = quillo::admin;
    ASSERT_EQ(qa::CreateDatabase(data_ + "/hvcmd.qsf", "Brevant Command Database",
                                 sourceFile("setup/designs/hvcmd.json")),
              0u);
    ASSERT_EQ(
        qa::CreateDatabase(data_ + "/hvserver.qsf", "Core Server MA", sourceFile("setup/designs/hvmon.json")),
        0u);
    ASSERT_EQ(
        qa::CreateDatabase(data_ + "/hvparam.qsf", "HV Parameters", sourceFile("setup/designs/hvparam.json")),
        0u);
    command_ = addDoc("hvcmd.qsf",
                      {text("Form", "NT Log"), text("UniqueID", "log"), text("Description", "event log"),
                       text("Message", "#"), text("NTEventType", "Warning")});
  }
  void TearDown() override {
    for (auto& p : procs_) hvtest::stopServer(p);
    hvtest::ServersTest::TearDown();
  }
  void startAgent() {
    if (procs_.empty()) startFast();
    QSTATUS st = 0;
    std::string reply = console("load nhvagent", &st);
    EXPECT_EQ(reply.rfind("Task nhvagent loaded", 0), 0u) << reply << " " << st;
    ASSERT_TRUE(settle([] { return logHas("Halvern Monitor : initialization completed."); })) << [] {
      std::string all;
      for (const auto& l : serverLogTexts()) all += l + "\n";
      return all;
    }();
  }
  // The server, and with it the agent, runs every wait two hundred times fast; the test keeps real time.
  void startFast() {
    os::env::Block e = hvtest::rootEnvironment(rootPath());
    e.set("HALVERN_TIME_FACTOR", "200");
    for (const auto& [name, value] : serverEnvironment_) e.set(name, value);
    os::proc::StartOptions opts;
    opts.searchPath = false;
    opts.environment = &e;
    procs_.emplace_back();
    ASSERT_EQ(os::proc::start({hvtest::binDir() + "/qserver", "=" + ini_}, opts, &procs_.back()), 0u);
    ASSERT_TRUE(settle([] { return hvtest::registered(kServer); }));
  }
  std::string ini_, data_, logs_;
  std::vector<os::proc::Process> procs_;
  QNOTEID command_ = 0;
  std::vector<std::pair<std::string, std::string>> serverEnvironment_;
};

TEST_F(AgentServer, TriggersFireEscalateStopAtMaxFiresAndClear) {
  // The program counted: a copy of sleep under a name of this test.
  std::string program = "hvapp" + std::to_string(::getpid());
  auto app = trigger("Application Trigger", "APP", "app");
  app.insert(app.end(), {text("AppName", program), text("AppState", ">"), number("Instances", 0),
                         text("GenerateStatistic", "Generate trigger statistic")});
  QNOTEID appId = addDoc("hvserver.qsf", app);
  // The user program: 0 while the flag file exists.
  std::string flag = rootPath() + "/flag", script = rootPath() + "/check";
  std::ofstream(script) << "#!/bin/sh\n[ -f " << flag << " ]\n";
  ::chmod(script.c_str(), 0755);
  std::ofstream(flag) << "x";
  auto user = trigger("User Trigger", "USR", "user");
  user.insert(user.end(), {text("AppName", script), number("AppReturnState", 0)});
  addDoc("hvserver.qsf", user);

  SleepCopy copy(rootPath(), program);
  os::proc::Process& running = copy.process;
  ASSERT_TRUE(running.valid());
  startAgent();
  std::string tasks = console("show tasks");
  EXPECT_NE(tasks.find("HV Monitor 28.01"), std::string::npos) << tasks;
  EXPECT_EQ(logCount(std::string(24, '<') + std::string(25, '>') + " "), 2);
  EXPECT_EQ(logCount("Halvern Monitor : Version 28.01 for NT "), 1);
  EXPECT_EQ(logCount("Server: Alpha/Acme "), 1);

  // Level by level, each re-evaluated before the next, until MaxFires.
  const std::vector<std::string> escalation = {"level 1 #", "still 1 #", "level 2 #",
                                               "still 2 #", "level 3 #", "still 3 #"};
  auto expect = [&](const std::string& who) {
    std::vector<std::string> want;
    for (const auto& e : escalation) want.push_back(who + " " + e);
    return want;
  };
  ASSERT_TRUE(settle([&] { return entries("app ").size() >= 6 && entries("user ").size() >= 6; })) << dump();
  EXPECT_EQ(entries("app "), expect("app"));
  EXPECT_EQ(entries("user "), expect("user"));
  EXPECT_TRUE(logHas("Halvern Monitor : >>>>> User trigger: user"));
  EXPECT_TRUE(logHas("Halvern Monitor : NT Log command executed: event log"));
  std::string stats = console("show statistics hvstats.*");
  char name[96];
  // Every pass with commands counts: the three levels and their three failure messages.
  std::snprintf(name, sizeof name, "hvstats.CoreServerMA.Application.%s.NT%08X = 6", program.c_str(), appId);
  EXPECT_NE(stats.find(name), std::string::npos) << stats;

  // Both stay quiet while they hold; cleared, each sends its message once.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(entries("app ").size(), 6u);
  running.terminate(9);
  running.wait(5000);
  std::filesystem::remove(flag);
  ASSERT_TRUE(settle([&] { return entries("app ").size() == 7 && entries("user ").size() == 7; }));
  EXPECT_EQ(entries("app ").back(), "app cleared #");
  EXPECT_EQ(entries("user ").back(), "user cleared #");

  EXPECT_EQ(console("tell nhvagent quit"), "Told 1 task(s) nhvagent to quit");
  ASSERT_TRUE(settle([] { return logHas("Task nhvagent ended, exit code 0"); }));
  EXPECT_EQ(logCount("Halvern Monitor shutdown. "), 1);
}

TEST_F(AgentServer, OneAgentPerServerThatFollowsItsDocumentsAndStopsWithTheServer) {
  std::string flag = rootPath() + "/flag", script = rootPath() + "/check";
  std::ofstream(script) << "#!/bin/sh\n[ -f " << flag << " ]\n";
  ::chmod(script.c_str(), 0755);
  auto first = trigger("User Trigger", "ONE", "first");
  first.insert(first.end(), {text("AppName", script), number("AppReturnState", 0), number("MaxFires", 1),
                             list("SelectedIDs2", ""), list("SelectedIDs3", ""),
                             text("MessageSuccess1", "first cleared")});
  QNOTEID firstId = addDoc("hvserver.qsf", first);
  ASSERT_TRUE(hvtest::writeHiveNumber(kHalvern + "\\Monitor\\HVAgent", "Display Trigger Processing", 1));
  // The availability statistics run on their thread while the agent runs.
  ASSERT_TRUE(hvtest::writeHiveNumber(kHalvern + "\\Monitor\\Availability Stats", "Enabled", 1));
  ASSERT_EQ(quillo::admin::CreateDatabase(data_ + "/hvstats.qsf", "HV Statistics",
                                          sourceFile("setup/designs/hvstats.json")),
            0u);
  startAgent();
  ASSERT_TRUE(settle([] { return statusLog() == std::vector<std::string>{"Up"}; })) << dump();

  // A second agent on the same server refuses to start and leaves the first alone.
  EXPECT_EQ(console("load nhvagent").rfind("Task nhvagent loaded", 0), 0u);
  ASSERT_TRUE(settle([] { return logHas("Halvern Monitor already active."); }));
  ASSERT_TRUE(settle([] { return logHas("Task nhvagent ended, exit code 0"); }));

  // Changed command, added trigger, deleted trigger and two parameter documents reach the running agent.
  std::ofstream(flag) << "x";
  ASSERT_TRUE(settle([&] { return entries("first level 1").size() == 1; }));
  EXPECT_TRUE(logHas("Halvern Monitor : evaluating User trigger: first"));
  EXPECT_TRUE(logHas("Halvern Monitor : evaluated to true: User trigger: first"));
  updateDoc("hvcmd.qsf", command_, {text("Message", "changed")});
  auto second = trigger("User Trigger", "TWO", "second");
  second.insert(second.end(), {text("AppName", script), number("AppReturnState", 0), number("MaxFires", 1),
                               list("SelectedIDs2", ""), list("SelectedIDs3", "")});
  addDoc("hvserver.qsf", second);
  agenttest::deleteDoc("hvserver.qsf", firstId);
  addDoc("hvparam.qsf", {text("Form", "Parameters Form"), text("ServerName", "*"), text("Section", "Monitor"),
                         text("Category", "HVAgent"), text("Parameter", "Run Silent"), text("Value", "0")});
  addDoc("hvparam.qsf",
         {text("Form", "Parameters Form"), text("ServerName", "Alpha/Acme"), text("Section", "Brevant"),
          text("Category", "Logs"), text("Parameter", "Logs Directory"), text("Value", "/tmp")});
  ASSERT_TRUE(settle([&] { return entries("second level 1 changed").size() == 1; }));
  ASSERT_TRUE(settle([] { return logHas("Halvern Monitor : monitoring..."); }));
  EXPECT_TRUE(logHas("Halvern Monitor : Modified triggers in hvserver.qsf being updated."));
  EXPECT_TRUE(logHas("Halvern Monitor : Modified commands in hvcmd.qsf being updated."));
  EXPECT_TRUE(logHas("Halvern Monitor : Modified parameters being updated."));
  EXPECT_TRUE(settle([] {
    return logHas(
        "The setting \"Logs Directory\" of section \"Logs\" may not be changed by a parameter document.");
  }));
  // The deleted trigger sends nothing more, also when its condition clears.
  std::filesystem::remove(flag);
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_TRUE(entries("first cleared").empty());

  // The server's own stop ends the agent in order.
  hvtest::stopServer(procs_.back(), 30000);
  EXPECT_EQ(procs_.back().exitCode(), 0u);
  EXPECT_EQ(logCount("Halvern Monitor shutdown. "), 2) << dump();  // the refused second agent, then this one
  EXPECT_EQ(statusLog(), (std::vector<std::string>{"Up", "Down"}));
}
TEST_F(AgentServer, StatisticDatabaseAndCompoundTriggersFireAndClear) {
  ASSERT_EQ(QSFDbCreate("docs.qsf", 0xFF01, 0), 0);
  addDoc("docs.qsf", {text("Form", "Memo"), text("Subject", "disk alarm raised")});
  auto stat = trigger("Statistic Trigger", "STA", "stat");
  stat.insert(stat.end(), {text("StatName", "Probe.Load"), text("condition", ">"), text("StatValue", "50")});
  addDoc("hvserver.qsf", stat);
  auto db = trigger("Database Trigger", "DBT", "db");
  db.insert(db.end(),
            {text("dbname", "docs.qsf"), text("FormName", "Memo"), text("Scope", "All Documents"),
             text("fieldname", "Subject"), text("condition", "contains"), text("FieldValue", "alarm")});
  addDoc("hvserver.qsf", db);
  // Both conditions of the Compound hold: the statistic and the document count.
  auto both = trigger("Compound Trigger", "CMP", "both");
  const std::string s = TriggerItemPrefix(STATISTIC_TRIGGER), d = TriggerItemPrefix(DOCCOUNT_TRIGGER);
  both.insert(both.end(),
              {text("conditionType1", "Statistic"), text("conditionType2", "Document Count"),
               text(s + "StatName1", "Probe.Load"), text(s + "condition1", ">"), text(s + "StatValue1", "50"),
               text(d + "dbname2", "docs.qsf"), text(d + "condition2", "="), number(d + "FieldValue2", 1)});
  addDoc("hvserver.qsf", both);
  startAgent();
  // The server starts with its own statistics only.
  std::uint32_t load = 90;
  ASSERT_EQ(StatUpdate("Probe", "Load", 1, 0, &load), 0);
  // A Database trigger is an event: its levels without failure messages.
  ASSERT_TRUE(settle([&] {
    return entries("stat ").size() >= 6 && entries("db level").size() >= 3 && entries("both ").size() >= 6;
  })) << dump();
  for (const char* who : {"stat", "db", "both"})
    for (const char* level : {" level 1 #", " level 2 #", " level 3 #"})
      EXPECT_EQ(entries(std::string(who) + level).size(), 1u) << who << level;
  EXPECT_TRUE(entries("stat cleared").empty());
  EXPECT_TRUE(entries("both cleared").empty());

  // The statistic drops: both triggers on it clear once.
  load = 10;
  ASSERT_EQ(StatUpdate("Probe", "Load", 1, 0, &load), 0);
  ASSERT_TRUE(settle([&] {
    return entries("stat cleared").size() == 1 && entries("both cleared").size() == 1;
  })) << dump();
  EXPECT_EQ(console("tell nhvagent quit"), "Told 1 task(s) nhvagent to quit");
  ASSERT_TRUE(settle([] { return logHas("Task nhvagent ended, exit code 0"); }));
}

std::string slurp(const std::string& path) {
  return os::fs::readFile(path).value_or("");
}
// The texts of an item in the documents of a form.
std::vector<std::string> itemTexts(const std::string& db, const char* form, const char* item) {
  std::vector<std::string> out;
  hvtest::forEachDoc(db, [&](QNOTEHANDLE n) {
    char f[64] = "", v[2048] = "";
    QSFItemGetText(n, "Form", f, sizeof f);
    if (std::string(f) != form) return;
    QSFItemGetText(n, item, v, sizeof v);
    out.push_back(v);
  });
  return out;
}
std::string itemText(const std::string& db, const char* form, const char* item) {
  auto all = itemTexts(db, form, item);
  return all.empty() ? std::string() : all.front();
}

// One trigger of a running agent whose first level runs a command of each kind that acts at once; each
// leaves what it did where the test can see it.
TEST_F(AgentServer, EveryCommandKindOfAFiringReachesItsTarget) {
  namespace fs = std::filesystem;
  namespace qa = quillo::admin;
  hvtest::PagingPeer pager;
  // The message gateway's place: an event receiver that queues VRX events and traps by their type.
  EventHandler gateway;
  ASSERT_EQ(gateway.Init(0, "<TYPE>", "default"), EH_NO_ERROR);
  ASSERT_EQ(gateway.AddQueueType("<VRX>"), EH_NO_ERROR);
  ASSERT_EQ(gateway.AddQueueType("<SMNP>"), EH_NO_ERROR);
  const std::string record = rootPath() + "/record.txt", restart = rootPath() + "/restart.txt";
  const fs::path recorders = rootPath() + "/recorders";
  fs::create_directories(recorders);
  // The suite's programs as the server finds them, with the recycle program recorded: it would stop this
  // server.
  for (const auto& e : fs::directory_iterator(hvtest::binDir()))
    if (e.path().filename() != "hvrecycl") fs::create_symlink(e.path(), recorders / e.path().filename());
  fs::copy_file(hvtest::binDir() + "/actionrecorderprog", recorders / "hvrecycl");
  serverEnvironment_ = {{"HALVERN_BIN", recorders},
                        {"HV_RECORD_FILE", record},
                        {"HV_RECORD_ENV", "TRIGGER_TYPE,APPLICATION,THIS_SERVER"}};
  // Waits in seconds follow the time factor too: 400 are 2 seconds.
  ASSERT_TRUE(hvtest::importHive(
      "[" + kHalvern + "\\Monitor\\HVAZL]\n\"Enabled\"=dword:00000001\n\"Hub Server\"=\"Alpha/Acme\"\n[" +
      kHalvern +
      "\\Monitor\\Paging]\n\"Enabled\"=dword:00000001\n\"Paging Server (TCP/IP Name)\"=\"127.0.0.1\"\n"
      "\"Port Number\"=dword:" +
      [&] {
        char hex[9];
        std::snprintf(hex, sizeof hex, "%08x", pager.port());
        return std::string(hex);
      }() +
      "\n\"Connection Timeout\"=dword:00000190\n\"Pager Timeout\"=dword:00000190\n"
      "\"Pager ID\"=\"4711\"\n[" +
      kHalvern +
      "\\Monitor\\Message Center Gateway]\n\"TCPIP Hostname\"=\"127.0.0.1\"\n\"TCPIP Port\"=dword:" +
      [&] {
        char hex[9];
        std::snprintf(hex, sizeof hex, "%08x", gateway.ListeningPort());
        return std::string(hex);
      }() +
      "\n\"VRX Event Enabled\"=dword:00000001\n"));
  ASSERT_TRUE(
      hvtest::writeHiveText("SYSTEM\\Platform\\Shutdown", "Restart Command",
                            "\"" + os::testing::testProgramPath() + "\" record \"" + restart + "\" done"));
  // The hub, a person with a mail file, and the databases and files the commands act on.
  ASSERT_EQ(qa::CreateDatabase(data_ + "/halvern/hvazl.qsf", "HV Advanced Lookout",
                               sourceFile("setup/designs/hvazl.json")),
            0u);
  ASSERT_EQ(
      qa::CreateDatabase(data_ + "/hvmail.qsf", "HV Temp Mail", sourceFile("setup/designs/hvmail.json")), 0u);
  ASSERT_EQ(qa::AddPerson(data_ + "/names.qsf", "Ann Archer/Acme", "Ann", "ann@acme.example", kServer,
                          "mail/ann.qsf", ""),
            0u);
  ASSERT_EQ(qa::CreateMailFile(data_ + "/mail/ann.qsf", "Ann Archer/Acme"), 0u);
  std::ofstream(logs_ + "/report.txt") << "the report";
  ASSERT_EQ(qa::CreateDatabase(data_ + "/docs.qsf", "Docs", ""), 0u);
  ASSERT_EQ(qa::CreateDatabase(data_ + "/archive.qsf", "Archive", ""), 0u);
  QNOTEID moved = 0, kept = 0;
  ASSERT_EQ(
      qa::WriteDocument(data_ + "/docs.qsf", "Note", {{"Subject", qa::ItemValue::text("move me")}}, &moved),
      0u);
  ASSERT_EQ(
      qa::WriteDocument(data_ + "/docs.qsf", "Note", {{"Subject", qa::ItemValue::text("keep me")}}, &kept),
      0u);
  fs::create_directories(data_ + "/in");
  fs::create_directories(data_ + "/out");
  std::ofstream(data_ + "/in/a.log") << "a";
  // The process the kill command ends: a copy of sleep under a name of this test.
  const std::string victim = "hvkill" + std::to_string(::getpid());
  SleepCopy copy(rootPath(), victim);
  os::proc::Process& running = copy.process;
  ASSERT_TRUE(running.valid());

  char movedId[16];
  std::snprintf(movedId, sizeof movedId, "%X", static_cast<unsigned>(moved));
  const std::vector<std::vector<Item>> commands = {
      {text("Form", "Mail"), text("UniqueID", "mail"), text("Description", "memo"),
       text("SendTo", "Ann Archer/Acme"), text("Subject", "Alert: <MESSAGE>"),
       text("AttachFileName", logs_ + "/report.txt"), text("Message", "see the report")},
      {text("Form", "HVConsole"), text("UniqueID", "hub"), text("Description", "hub alert"),
       text("Priority", "1"), text("Message", "for the hub")},
      {text("Form", "Pager"), text("UniqueID", "page"), text("Description", "page"),
       text("Message", "paged")},
      {text("Form", "VRX"), text("UniqueID", "vrx"), text("Description", "vrx event"), text("Severity", "1"),
       text("Slots", "origin=<THIS_SERVER>"), text("Message", "for the console")},
      {text("Form", "SNMP Trap"), text("UniqueID", "trap"), text("Description", "trap"),
       text("UseNative", "0"), number("Priority", 2), text("Message", "trapped")},
      {text("Form", "Sleep"), text("UniqueID", "sleep"), text("Description", "pause"),
       number("SleepTime", 1)},
      {text("Form", "Server"), text("UniqueID", "console"), text("Description", "console"),
       text("Command", "show"), text("Param", "server")},
      {text("Form", "Program"), text("UniqueID", "prog"), text("Description", "program"),
       text("BatchFile", hvtest::binDir() + "/actionrecorderprog"), text("Arguments", "first <APPLICATION>")},
      {text("Form", "Move"), text("UniqueID", "move"), text("Description", "move"),
       text("SrcDir", data_ + "/in"), text("DestDir", data_ + "/out"), text("SrcFiles", "*.log")},
      {text("Form", "Move/Remove Document"), text("UniqueID", "docmove"),
       text("Description", "document move"), text("Database", "docs.qsf"), text("DocumentID", movedId),
       text("DestDatabase", "archive.qsf")},
      {text("Form", "ACL"), text("UniqueID", "acl"), text("Description", "access"),
       text("UserName", "Ann Archer/Acme"), text("Database", "docs.qsf"), text("AccessLevel", "EDITOR"),
       text("Type", "PERSON")},
      {text("Form", "New Replica"), text("UniqueID", "replica"), text("Description", "replica"),
       text("SourceServer", "Alpha/Acme"), list("Database", "docs.qsf"),
       text("DestDirectory", data_ + "/copies")},
      {text("Form", "Kill"), text("UniqueID", "kill"), text("Description", "kill"),
       text("Arguments", victim)},
      {text("Form", "Reboot"), text("UniqueID", "reboot"), text("Description", "reboot"),
       text("RebootType", "Immediate")},
      {text("Form", "Recycle"), text("UniqueID", "recycle"), text("Description", "recycle"),
       text("RecycleStopTime", "30"), text("QuilloAPITasks", "hvagent"), text("Reboot", "No"),
       text("NotificationLevel", "Verbose")},
  };
  std::string ids = "log";
  for (const auto& c : commands) {
    addDoc("hvcmd.qsf", c);
    ids += ";" + c[1].text;
  }
  fs::create_directories(data_ + "/copies");
  auto t = trigger("Application Trigger", "DOWN", "down");
  t.insert(t.end(), {text("AppName", "hvnosuchprog"), text("AppState", "<"), number("Instances", 1),
                     number("MaxFires", 1), list("SelectedIDs1", ids)});
  addDoc("hvserver.qsf", t);
  startFast();
  EXPECT_EQ(console("load router").rfind("Task router loaded", 0), 0u);
  startAgent();

  ASSERT_TRUE(settle([&] { return logHas("Halvern Monitor : Recycle command executed: recycle"); }))
      << dump();
  EXPECT_EQ(entries("down level 1 #"), std::vector<std::string>{"down level 1 #"});
  for (const char* label :
       {"Mail command executed: memo", "HVAlert command executed: hub alert", "Pager command executed: page",
        "VRX Event command executed: vrx event", "SNMP Trap command executed: trap",
        "Sleep command executed: pause", "Server Console command executed: console",
        "Start Program command executed: program", "Move command executed: move",
        "Move/Remove Document command executed: document move", "ACL Change Event command executed: access",
        "New Replica command executed: replica", "Kill Process command executed: kill",
        "Reboot command executed: reboot"})
    EXPECT_TRUE(logHas(std::string("Halvern Monitor : ") + label)) << label << "\n" << dump();

  // The memo, delivered by the router with its attachment.
  ASSERT_TRUE(settle([&] { return !itemText(data_ + "/mail/ann.qsf", "Memo", "Subject").empty(); }));
  EXPECT_EQ(itemText(data_ + "/mail/ann.qsf", "Memo", "Subject"), "Alert: down level 1");
  EXPECT_NE(itemText(data_ + "/mail/ann.qsf", "Memo", "Body").find("see the report"), std::string::npos);
  EXPECT_EQ(itemText(data_ + "/mail/ann.qsf", "Memo", "$FILE"), "report.txt");
  // The hub alert with its history.
  // The hub alert, beside the agent's start alert, with the firing in its history.
  auto alerts = itemTexts(data_ + "/halvern/hvazl.qsf", "input", "Message");
  ASSERT_EQ(alerts.size(), 2u);
  EXPECT_EQ(alerts[0], "Halvern Monitor successfully started.");
  EXPECT_EQ(alerts[1].rfind("down ", 0), 0u) << alerts[1];
  EXPECT_NE(alerts[1].find(" for the hub"), std::string::npos) << alerts[1];
  EXPECT_NE(itemTexts(data_ + "/halvern/hvazl.qsf", "input", "History")[1].find("down level 1 for the hub"),
            std::string::npos);
  // The page, decoded by the paging server.
  auto pages = pager.waitFor(1);
  ASSERT_GE(pages.size(), 1u);
  EXPECT_NE(pages[0].message.find("down level 1"), std::string::npos) << pages[0].message;
  EXPECT_EQ(pages[0].pagerId, "4711");
  // The VRX event and the trap, decoded by the gateway's receiver.
  MessageProperties vrx, trap;
  bool gotVrx = false, gotTrap = false;
  ASSERT_TRUE(settle([&] {
    gateway.ReceiveAndQueueEvent();
    gotVrx = gotVrx || gateway.GetNextFromQueue("<VRX>", vrx) == EH_NO_ERROR;
    gotTrap = gotTrap || gateway.GetNextFromQueue("<SMNP>", trap) == EH_NO_ERROR;
    return gotVrx && gotTrap;
  }));
  auto value = [](const MessageProperties& p, const char* key) {
    std::string v;
    p.GetValue(key, v);
    return v;
  };
  EXPECT_EQ(value(vrx, "<MESSAGE>").rfind("down level 1", 0), 0u) << value(vrx, "<MESSAGE>");
  EXPECT_NE(value(vrx, "<MESSAGE>").find("for the console"), std::string::npos);
  EXPECT_EQ(value(trap, "<MESSAGE>"), "down level 1 trapped");
  // The console's reply in the server log.
  EXPECT_TRUE(logHas("Server name:")) << dump();
  // The program with its arguments and the variables of the firing; the recycle program with its command
  // line.
  EXPECT_TRUE(settle([&] { return slurp(record).find("hvrecycl") != std::string::npos; }));
  EXPECT_NE(slurp(record).find("actionrecorderprog [first] [hvnosuchprog] TRIGGER_TYPE={Application} "
                               "APPLICATION={hvnosuchprog} THIS_SERVER={Alpha/Acme}"),
            std::string::npos)
      << slurp(record);
  EXPECT_NE(slurp(record).find("hvrecycl [/W:30] [/A:hvagent] [/V:VERBOSE] [/Z:0]"), std::string::npos)
      << slurp(record);
  // The moved file, document and the changed access list, the replica, the kill and the reboot.
  EXPECT_TRUE(fs::exists(data_ + "/out/a.log"));
  EXPECT_FALSE(fs::exists(data_ + "/in/a.log"));
  EXPECT_EQ(documentCount(data_ + "/docs.qsf"), 1);
  EXPECT_EQ(itemText(data_ + "/archive.qsf", "Note", "Subject"), "move me");
  EXPECT_EQ(aclLevel(data_ + "/docs.qsf", "Ann Archer/Acme"), ACL_LEVEL_EDITOR);
  EXPECT_EQ(documentCount(data_ + "/copies/docs.qsf"), 1);
  EXPECT_EQ(running.wait(5000), os::sync::Wait::Signaled) << "the kill ended the process";
  EXPECT_TRUE(settle([&] { return slurp(restart) == "force=1 done\n"; })) << slurp(restart);
  // The failure pass runs the access change again (the entry now exists) and goes on past it to the kill.
  ASSERT_TRUE(settle([] { return logCount("Halvern Monitor : Kill Process command executed: kill") == 2; }))
      << dump();
  EXPECT_EQ(entries("down still 1 #").size(), 1u);
}

// The whole road of a trap: the agent's SNMP command goes to the message gateway running as a service, whose
// handler has the trap agent send it, and a trap manager receives it.
TEST_F(AgentServer, AnSnmpCommandReachesATrapManagerThroughTheRunningGateway) {
  if (!hvtest::TrapReceiver::available()) GTEST_SKIP() << "snmptrapd is not installed";
  hvtest::TrapReceiver receiver(rootPath());
  if (!receiver.ready()) GTEST_SKIP() << "snmptrapd did not start: " << receiver.output();
  const std::uint16_t port = hvtest::freeTcpPort();
  auto hex = [](std::uint32_t n) {
    char text[9];
    std::snprintf(text, sizeof text, "%08x", n);
    return std::string(text);
  };
  ASSERT_TRUE(hvtest::importHive("[" + kHalvern + "\\mcg]\n\"Port\"=dword:" + hex(port) +
                                 "\n\"SNMP_enabled\"=dword:00000001\n\"Debug\"=dword:00000001\n[" + kHalvern +
                                 "\\SNMP Agent]\n\"Trap Destinations\"=\"" + receiver.destination() +
                                 "\"\n[" + kHalvern +
                                 "\\Monitor\\Message Center Gateway]\n\"TCPIP Hostname\"=\"127.0.0.1\"\n"
                                 "\"TCPIP Port\"=dword:" +
                                 hex(port) + "\n"));
  os::proc::Process trapAgent;
  os::proc::StartOptions options;
  options.searchPath = false;
  ASSERT_EQ(os::proc::start({hvtest::binDir() + "/hvsnmpagent"}, options, &trapAgent), 0u);
  const std::string service = "Halvern Messaging Center";
  os::svc::Config config;
  config.name = service;
  config.displayName = service;
  config.imagePath = "\"" + hvtest::binDir() + "/hvmcg\"";
  ASSERT_EQ(os::svc::install(config), os::err::kOk);
  ASSERT_EQ(os::svc::start(service), os::err::kOk);
  ASSERT_EQ(os::svc::waitForState(service, os::svc::State::Running, 60000), os::err::kOk);

  addDoc("hvcmd.qsf",
         {text("Form", "SNMP Trap"), text("UniqueID", "trap"), text("Description", "trap"),
          text("UseNative", "0"), number("Priority", 3), text("Message", "through the gateway")});
  auto t = trigger("Application Trigger", "DOWN", "down");
  t.insert(t.end(), {text("AppName", "hvnosuchprog"), text("AppState", "<"), number("Instances", 1),
                     number("MaxFires", 1), list("SelectedIDs1", "trap")});
  addDoc("hvserver.qsf", t);
  startAgent();

  const bool trapped = receiver.waitFor("down level 1 through the gateway", 60000);
  os::svc::Status status;
  if (os::svc::control(service, os::svc::Stop) != os::err::kOk ||
      os::svc::waitForState(service, os::svc::State::Stopped, 60000) != os::err::kOk) {
    if (os::svc::query(service, status) == os::err::kOk && status.pid)
      ::kill(static_cast<pid_t>(status.pid), SIGKILL);
  }
  trapAgent.terminate(15);
  ASSERT_TRUE(trapped) << receiver.output() << "\n" << slurp(logs_ + "/hvmsgsv.log") << dump();
  EXPECT_TRUE(logHas("Halvern Monitor : SNMP Trap command executed: trap"));
  const std::string out = receiver.output();
  EXPECT_NE(out.find("Enterprise Specific Trap (3)"), std::string::npos) << out;
  EXPECT_NE(out.find("Alpha/Acme"), std::string::npos) << "the trap names the agent's server\n" << out;
  // The gateway's log names the server the event claims and the address it came from.
  EXPECT_NE(slurp(logs_ + "/hvmsgsv.log").find("from \"Alpha/Acme\" received from 127.0.0.1"),
            std::string::npos)
      << slurp(logs_ + "/hvmsgsv.log");
}
}  // namespace
