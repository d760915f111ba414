// The Lookout as a task of a real server watching two more: the default settings of an empty database, the
// states responding, busy, restricted and not responding in the Server documents, an inactive server left
// alone, a deleted document dropping its server, the response-time statistics published and stored, a
// second instance refused and the shutdown that deletes the statistics again.
#include <gtest/gtest.h>
#include <quillo/nquillo.h>
#include <quillo/qadmin.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "helpers.h"
#include "os/clock.h"
#include "os/env.h"
#include "testing/hive.h"
#include "testing/ports.h"
#include "testing/quillo.h"
#include "testing/servers.h"

namespace {
constexpr const char* kHub = "CN=Hub/O=Test";
constexpr const char* kBeta = "CN=Beta/O=Test";
constexpr const char* kGamma = "CN=Gamma/O=Test";

// Every process of the test, this one included, runs a hundred times fast on one shared time line, so that
// the documents this process writes carry times the task's passes compare with its own.
const bool kFastClock = lookouttest::startFastClock("100");

using hvtest::waitFor;
using lookouttest::Doc;

class LookoutServer : public hvtest::ServersTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kFastClock);
    ServersTest::SetUp();
    logs_ = rootPath() + "/logs";
    std::filesystem::create_directories(logs_);
    // The watched servers take console commands from the hub's identity, which this process works as.
    beta_ = &startServer(kBeta, {{"Administrators", kHub}});
    gamma_ = &startServer(kGamma, {{"Administrators", kHub}});
    // Network waits follow the time factor: two real seconds for a ping; five for the task to stop.
    hub_ = &addServer(kHub, {{"NetTimeout", "200000"}, {"ServerShutdownWait", "500"}, {"TaskIdleYield", "1"}},
                      {"hvazl"});
    runAs(*hub_);
    data_ = hub_->dataDir();
    ASSERT_TRUE(hvtest::importHive(lookouttest::hubHive(logs_, data_, hvtest::freeTcpPort())));
    ASSERT_TRUE(lookouttest::makeLookoutDatabases(data_, false));
  }

  std::string lookoutDb() const { return data_ + "/halvern/hvazl.qsf"; }

  // The documents of a form in the Lookout database, each as its items' first texts (numbers as "%g").
  std::vector<Doc> docs(const std::string& form) {
    return lookouttest::docsOfForm(
        lookoutDb(), form,
        {"Server_Name", "IsActive", "Status", "Message", "Monitoring_Frequency", "Response_Threshold",
         "EnableActivityLogging", "EnableActivityLogging_icon", "Activity_Logging_Frequency",
         "EnableHousekeeping", "HousekeepingAction", "EnableAgentMonitoring", "AgentMonitoringThreshold",
         "Current_State", "Response_Time", "Load_Index"});
  }
  Doc server(const std::string& name) {
    for (const Doc& d : docs("Server"))
      if (d["Server_Name"] == name) return d;
    return {};
  }
  QNOTEID serverDoc(const std::string& name, const std::string& active, bool textState = false) {
    using V = quillo::admin::ItemValue;
    quillo::admin::Items items = {{"Server_Name", V::text(name)},
                                  {"IsActive", V::text(active)},
                                  {"Status", V::text("")},
                                  {"Message", V::text("")},
                                  {"Response_Time", V::number(0)},
                                  {"Load_Index", V::number(100)},
                                  {"Current_State", textState ? V::text("0") : V::number(0)}};
    QNOTEID id = 0;
    EXPECT_EQ(quillo::admin::WriteDocument(lookoutDb(), "Server", items, &id), 0u);
    return id;
  }
  std::string taskLog() {
    std::ifstream in(logs_ + "/hvazl.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool logHas(const std::string& text) { return taskLog().find(text) != std::string::npos; }
  bool serverLogHas(const std::string& text) {
    for (const auto& l : hvtest::serverLogTexts())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  bool serverIs(const std::string& name, const std::string& state, const std::string& status) {
    Doc d = server(name);
    return d["Current_State"] == state && d["Status"] == status;
  }

  std::string logs_, data_;
  hvtest::Server* beta_ = nullptr;
  hvtest::Server* gamma_ = nullptr;
  hvtest::Server* hub_ = nullptr;
};

TEST_F(LookoutServer, WatchesServersAndPublishesResponseTimes) {
  ASSERT_TRUE(hub_->start());
  // An empty database gets the default settings document.
  ASSERT_TRUE(waitFor([&] { return docs("Monitoring Parameters").size() == 1; })) << taskLog();
  Doc settings = docs("Monitoring Parameters")[0];
  EXPECT_EQ(settings["Monitoring_Frequency"], "300");
  EXPECT_EQ(settings["Response_Threshold"], "100");
  EXPECT_EQ(settings["EnableActivityLogging"], "");
  EXPECT_EQ(settings["EnableActivityLogging_icon"], "81");
  EXPECT_EQ(settings["Activity_Logging_Frequency"], "60");
  EXPECT_EQ(settings["HousekeepingAction"], "Archive");
  EXPECT_EQ(settings["EnableAgentMonitoring"], "Enable HV Agent Monitoring");
  EXPECT_EQ(settings["AgentMonitoringThreshold"], "15");
  EXPECT_TRUE(hub_->waitForTask("HV AZL 28.01"));

  // Cycles of 15 seconds, activity logging every minute, a threshold no loopback ping passes.
  hvtest::withDb(lookoutDb(), [&](QDBHANDLE db) {
    QNOTEHANDLE n = 0;
    ASSERT_EQ(QSFNoteOpen(db, settings.id, 0, &n), 0);
    const double frequency = 15, threshold = 100000, ticked = 82, minutes = 1;
    QSFItemSetNumber(n, "Monitoring_Frequency", &frequency);
    QSFItemSetNumber(n, "Response_Threshold", &threshold);
    QSFItemSetText(n, "EnableActivityLogging", "Enable Activity Logging", 23);
    QSFItemSetNumber(n, "EnableActivityLogging_icon", &ticked);
    QSFItemSetNumber(n, "Activity_Logging_Frequency", &minutes);
    ASSERT_EQ(QSFNoteUpdate(n, 0), 0);
    QSFnoteClose(n);
  });
  EXPECT_EQ(beta_->console("set loadindex 42").find("42") != std::string::npos, true);
  serverDoc(kBeta, "Active");
  serverDoc(kGamma, "Inactive");
  QNOTEID nobody = serverDoc("CN=Nobody/O=Test", "Active", true);

  ASSERT_TRUE(waitFor([&] { return serverIs(kBeta, "1", "RESPONDING"); }, 60000)) << taskLog();
  Doc beta = server(kBeta);
  EXPECT_EQ(beta["Message"], "");
  EXPECT_EQ(beta["Load_Index"], "42");
  ASSERT_TRUE(waitFor([&] { return serverIs("CN=Nobody/O=Test", "2", "NOT RESPONDING"); })) << taskLog();
  EXPECT_NE(server("CN=Nobody/O=Test")["Message"], "");  // the platform's reason
  EXPECT_EQ(server(kGamma)["Current_State"], "0");
  EXPECT_EQ(server(kGamma)["Status"], "");
  EXPECT_FALSE(logHas(std::string("Checking Server ") + kGamma));
  EXPECT_TRUE(logHas(std::string("Checking Server ") + kBeta));

  // Busy and restricted answers count as up without notification profiles: state 1, their own status.
  beta_->console("set busy on");
  ASSERT_TRUE(waitFor([&] { return serverIs(kBeta, "1", "BUSY"); })) << taskLog();
  EXPECT_NE(server(kBeta)["Message"], "");
  EXPECT_EQ(server(kBeta)["Load_Index"], "42");
  beta_->console("set busy off");
  beta_->console("set restricted on");
  ASSERT_TRUE(waitFor([&] { return serverIs(kBeta, "1", "RESTRICTED"); })) << taskLog();
  beta_->console("set restricted off");

  // A deleted Server document drops its server.
  hvtest::withDb(lookoutDb(), [&](QDBHANDLE db) { ASSERT_EQ(QSFNoteDelete(db, nobody, 0), 0); });
  ASSERT_TRUE(waitFor([&] {
    return logHas("Deleted doc id: " + std::to_string(nobody) + " was a server record");
  })) << taskLog();

  // The response times, published under hvStats and stored as samples.
  const std::string stat = "ResponseTime.from.Hub/Test.to." + std::string(kBeta);
  ASSERT_TRUE(waitFor([&] {
    return hub_->console("show statistics hvStats.*").find(stat) != std::string::npos;
  })) << hub_->console("show statistics hvStats.*")
      << taskLog();
  bool stored = false;
  ASSERT_TRUE(waitFor([&] {
    hvtest::forEachDoc(data_ + "/halvern/hvstats.qsf", [&](QNOTEHANDLE n) {
      for (const char* item : {"a00", "a01", "a02", "a03"})
        if (hvtest::itemText(n, item).find(stat) != std::string::npos) stored = true;
    });
    return stored;
  })) << "no sample of "
      << stat;

  // A second instance on the same server refuses to start and leaves the first alone.
  EXPECT_EQ(hub_->console("load nhvazl").rfind("Task nhvazl loaded", 0), 0u);
  ASSERT_TRUE(waitFor([&] { return logHas("Initialization Failed - Process already active."); }))
      << taskLog();
  ASSERT_TRUE(waitFor([&] { return serverLogHas("Task nhvazl ended, exit code 0"); }));

  // A server that is gone does not respond.
  beta_->kill();
  ASSERT_TRUE(waitFor([&] { return serverIs(kBeta, "2", "NOT RESPONDING"); })) << taskLog();

  // Told to quit, the task joins its threads, ends normally and deletes its statistics.
  EXPECT_EQ(hub_->console("tell hvazl quit"), "Told 1 task(s) hvazl to quit");
  ASSERT_TRUE(waitFor([&] { return serverLogHas("Task hvazl ended, exit code 0"); })) << taskLog();
  EXPECT_TRUE(logHas("Shutdown Complete - Normal Termination"));
  EXPECT_TRUE(logHas("Response Time Thread exited"));
  EXPECT_TRUE(serverLogHas("HV AZL shutdown complete"));
  EXPECT_EQ(hub_->console("show statistics hvStats.*").find(stat), std::string::npos);
}

}  // namespace
