// The Lookout as a task of a real server, watching one that answers, on a clock a hundred times fast that
// passes local midnight soon after the start: a maintenance start that does not parse never silences the
// server, the housekeeping runs at 15-second cycles, a paging server nobody listens on does not stop the
// cycle, and the task's status line tells the hub's state.
#include <gtest/gtest.h>
#include <quillo/nquillo.h>
#include <quillo/qadmin.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "helpers.h"
#include "os/clock.h"
#include "os/env.h"
#include "testing/hive.h"
#include "testing/msgclient.h"
#include "testing/ports.h"
#include "testing/quillo.h"
#include "testing/servers.h"

namespace {
namespace qa = quillo::admin;
using V = qa::ItemValue;
const std::string kHalvern = "Software\\Tarnwell\\Halvern";
constexpr const char* kHub = "CN=Hub/O=Test";
constexpr const char* kBeta = "CN=Beta/O=Test";
constexpr const char* kPat = "CN=Pat Admin/O=Test";
constexpr const char* kPatPassword = "pat-secret";
constexpr char FS = 0x1C, US = 0x1F;

// Every process of the test runs a hundred times fast on one time line that starts five fast minutes before
// the coming local midnight (3 real seconds), so that every test's cycles run past it.
std::int64_t gMidnight = 0;  // seconds, on that time line
bool startBeforeMidnight() {
  using namespace std::chrono;
  const long long real = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  const std::time_t t = static_cast<std::time_t>(real / 1000);
  std::tm local{};
  localtime_r(&t, &local);
  long long toMidnight = 86400 - (local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec);
  if (toMidnight < 400) toMidnight += 86400;
  const long long fast = real + (toMidnight - 300) * 1000;
  gMidnight = fast / 1000 + 300;
  // now = epoch + (real - epoch) * 100 is `fast` at this moment.
  os::env::set("HALVERN_TIME_FACTOR", "100");
  os::env::set("HALVERN_TIME_EPOCH", std::to_string((100 * real - fast) / 99));
  return true;
}
const bool kFastClock = startBeforeMidnight();

using hvtest::waitFor;
using lookouttest::count;
using lookouttest::Doc;
using lookouttest::hex;
using lookouttest::slurp;

// The clock has passed the local midnight the time line started before (on a slow machine, maybe already
// while the servers started).
bool pastMidnight() {
  return static_cast<std::int64_t>(os::clock::now().seconds) >= gMidnight;
}

class WatchServer : public hvtest::ServersTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kFastClock);
    ServersTest::SetUp();
    logs_ = rootPath() + "/logs";
    std::filesystem::create_directories(logs_);
    beta_ = &startServer(kBeta, {{"Administrators", kHub}});
    port_ = hvtest::freeTcpPort();
    deadPager_ = hvtest::freeTcpPort();
    ASSERT_NE(port_, 0);
    ASSERT_NE(deadPager_, 0);
    hub_ = &addServer(kHub, {{"NetTimeout", "200000"}, {"ServerShutdownWait", "500"}, {"TaskIdleYield", "1"}},
                      {"hvazl"});
    runAs(*hub_);
    data_ = hub_->dataDir();
    // The paging server's port has no listener: each page waits its connection timeout of 1200 seconds
    // (twelve real ones), some eighty cycles.
    ASSERT_TRUE(hvtest::importHive(
        lookouttest::hubHive(logs_, data_, port_) + "[" + kHalvern +
        "\\Monitor\\Paging]\n\"Paging Server (TCP/IP Name)\"=\"127.0.0.1\"\n\"Port Number\"=dword:" +
        hex(deadPager_) + "\n\"Connection Timeout\"=dword:000004b0\n\"Pager Timeout\"=dword:000004b0\n"));
    ASSERT_TRUE(lookouttest::makeLookoutDatabases(data_, true));
    ASSERT_EQ(qa::AddPerson(data_ + "/names.qsf", "Pat Admin/Test", "Pat", "", kHub, "", ""), 0u);
    ASSERT_EQ(qa::SetPersonPassword(data_ + "/names.qsf", kPat, kPatPassword), 0u);
    ASSERT_EQ(qa::SetAcl(lookoutDb(), kPat, 6, 0), 0u);
  }

  std::string lookoutDb() const { return data_ + "/halvern/hvazl.qsf"; }
  std::string archiveDb() const { return data_ + "/halvern/hvazlbk.qsf"; }
  std::string taskLog() const { return slurp(logs_ + "/hvazl.log"); }
  QNOTEID write(const std::string& form, const qa::Items& items, const std::string& db = "") {
    QNOTEID id = 0;
    EXPECT_EQ(qa::WriteDocument(db.empty() ? lookoutDb() : db, form, items, &id), 0u);
    return id;
  }
  QNOTEID serverDoc(const std::string& name) {
    return write("Server", {{"Server_Name", V::text(name)},
                            {"IsActive", V::text("Active")},
                            {"Status", V::text("")},
                            {"Message", V::text("")},
                            {"Response_Time", V::number(0)},
                            {"Load_Index", V::number(100)},
                            {"Current_State", V::number(0)}});
  }
  // Cycles of 15 seconds; no loopback ping passes the threshold.
  void settings(bool housekeeping) {
    write("Monitoring Parameters",
          {{"Monitoring_Frequency", V::number(15)},
           {"Response_Threshold", V::number(100000)},
           {"EnableActivityLogging_icon", V::number(81)},
           {"Activity_Logging_Frequency", V::number(60)},
           {"EnableHousekeeping", V::text(housekeeping ? "Enable Housekeeping" : "")},
           {"HousekeepingAction", V::text("Archive")},
           {"EnableAgentMonitoring", V::text("")},
           {"AgentMonitoringThreshold", V::number(15)}});
  }
  Doc server(const std::string& name) {
    for (const Doc& d :
         lookouttest::docsOfForm(lookoutDb(), "Server", {"Server_Name", "Current_State", "Status"}))
      if (d["Server_Name"] == name) return d;
    return {};
  }
  bool serverIs(const std::string& name, const std::string& state, const std::string& status) {
    Doc d = server(name);
    return d["Current_State"] == state && d["Status"] == status;
  }
  std::size_t alertsIn(const std::string& path, const std::string& message) {
    std::size_t n = 0;
    hvtest::forEachDoc(path, [&](QNOTEHANDLE h) {
      if (hvtest::itemText(h, "Form") == "input" && hvtest::itemText(h, "Message") == message) ++n;
    });
    return n;
  }
  // One request of a console with Pat's credentials; answers of the hub's wait for a quiet console, which
  // come in between, are passed over.
  std::optional<hvtest::MsgReply> ask(hvtest::MsgClient& c, std::uint8_t command, const std::string& data) {
    const std::string creds = std::string("\x05\x01") + kPat + FS + kPatPassword + FS;
    if (!c.send(1, command | 0x80, creds + data)) return std::nullopt;
    for (;;) {
      std::optional<hvtest::MsgReply> r = c.receive(3000);
      if (!r || r->header.getErrorCode() != 0x20000 || r->header.getCommand() == command) return r;
    }
  }

  std::string logs_, data_;
  std::uint16_t port_ = 0, deadPager_ = 0;
  hvtest::Server* beta_ = nullptr;
  hvtest::Server* hub_ = nullptr;
};

TEST_F(WatchServer, AStartThatDoesNotParseNeverSilencesTheServerPastMidnight) {
  settings(false);
  serverDoc(kBeta);
  // A window written as a form may hold it: a start that is not a time, every day, all day, every server.
  write("Maintenance Profile", {{"Profile_Name", V::text("typed")},
                                {"Server_Group", V::text("*")},
                                {"Interval", V::number(1)},
                                {"Sub_Interval", V::number(0)},
                                {"Duration", V::number(1440)},
                                {"Down_At", V::text("Bad start")}});
  ASSERT_TRUE(hub_->start());
  ASSERT_TRUE(waitFor([&] { return serverIs(kBeta, "1", "RESPONDING"); })) << taskLog();
  // The same window through the hub is refused with its reason, and nothing is stored.
  hvtest::MsgClient c("127.0.0.1", port_, 20);
  ASSERT_TRUE(waitFor([&] { return c.connect(); }));
  auto r = ask(
      c, 10,
      std::string("0") + US + "console" + US + "*" + US + "Bad start" + US + "1440" + US + "1" + US + "0");
  ASSERT_TRUE(r.has_value()) << taskLog();
  EXPECT_NE(r->header.getErrorCode(), 0u);
  EXPECT_NE(r->body.find("is not a time of day"), std::string::npos) << r->body;
  EXPECT_EQ(lookouttest::docsOfForm(lookoutDb(), "Maintenance Profile", {}).size(), 1u);
  c.end();

  // Past midnight the server is still polled and answering, cycle after cycle.
  ASSERT_TRUE(waitFor(pastMidnight));
  const std::string checking = std::string("Checking Server ") + kBeta;
  const std::size_t polls = count(taskLog(), checking);
  ASSERT_TRUE(waitFor([&] { return count(taskLog(), checking) >= polls + 3; })) << taskLog();
  EXPECT_TRUE(serverIs(kBeta, "1", "RESPONDING"));
  EXPECT_EQ(taskLog().find("is scheduled for maintenance"), std::string::npos) << taskLog();
}

TEST_F(WatchServer, HousekeepingRunsWithinItsMinuteAtFifteenSecondCycles) {
  settings(true);
  serverDoc(kBeta);
  ASSERT_TRUE(hub_->start());
  // The first pass comes after the first second of the first sleep.
  ASSERT_TRUE(waitFor([&] { return taskLog().find("Agent start documents: 0") != std::string::npos; }))
      << taskLog();
  // An alert of Beta written before its agent started again: made old by the start.
  const QNOTEID old =
      write("input",
            {{"Server", V::text("Beta/Test")}, {"Message", V::text("disk low")}, {"Priority", V::text("2")}});
  TIMEDATE now;
  qcTimeNow(&now);
  const TIMEDATE yesterday{now.lo, (now.hi & ~0xFFFFFFu) | ((now.hi & 0xFFFFFFu) - 1)};
  ASSERT_EQ(qa::SetNoteTimes(lookoutDb(), old, yesterday, yesterday), 0u);
  write("HV Agent Started", {{"Server", V::text("Beta/Test")}});
  ASSERT_TRUE(waitFor([&] { return alertsIn(archiveDb(), "disk low") == 1; })) << taskLog();
  EXPECT_EQ(alertsIn(lookoutDb(), "disk low"), 0u);
  EXPECT_NE(taskLog().find("Performing housekeeping (Archiving) for server Beta/Test"), std::string::npos);
}

TEST_F(WatchServer, APagingServerNobodyListensOnDoesNotStopTheCycle) {
  settings(false);
  serverDoc(kBeta);
  serverDoc("CN=Nobody/O=Test");
  write("Notification Profile", {{"Profile_Name", V::text("pager")},
                                 {"Server_Group", V::text("*")},
                                 {"Number_of_Retries", V::number(0)},
                                 {"page_display", V::number(82)},
                                 {"Page_Addr_List", V::text("555")}});
  ASSERT_TRUE(hub_->start());
  const std::string sending = "Sending Page for Server CN=Nobody/O=Test";
  const std::string failed = "Page Notification failed for Server CN=Nobody/O=Test";
  ASSERT_TRUE(waitFor([&] { return taskLog().find(sending) != std::string::npos; })) << taskLog();
  // While the page waits for its connection, the cycles go on and write Beta's document.
  auto cyclesAfterPage = [&] {
    const std::string log = taskLog();
    const std::size_t from = log.find(sending);
    const std::size_t to = log.find(failed, from);
    return count(log.substr(from, to == std::string::npos ? std::string::npos : to - from),
                 "Ending Monitor Cycle");
  };
  ASSERT_TRUE(waitFor([&] { return cyclesAfterPage() >= 3 || taskLog().find(failed) != std::string::npos; }))
      << taskLog();
  EXPECT_GE(cyclesAfterPage(), 3u) << taskLog();
  EXPECT_TRUE(serverIs(kBeta, "1", "RESPONDING"));
  EXPECT_TRUE(serverIs("CN=Nobody/O=Test", "2", "NOT RESPONDING"));
  // The page fails on its own, and says so.
  ASSERT_TRUE(waitFor([&] { return taskLog().find(failed) != std::string::npos; }, 90000)) << taskLog();
}

TEST_F(WatchServer, TheStatusLineTellsTheHubsPort) {
  settings(false);
  ASSERT_TRUE(hub_->start());
  EXPECT_TRUE(hub_->waitForTask("HV AZL 28.01", "Listening on port " + std::to_string(port_)))
      << hub_->console("show tasks");
}

}  // namespace
