// The agent-down cycle over the evaluation documents of a Lookout database: an agent that stopped writing
// gets one alert, a maintenance window turns it to "down for Maintenance" and back, a new write makes it
// "now active", and an agent that says it is not enabled loses its alert and its evaluation document.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "helpers.h"
#include "lookout_fixture.h"
#include "os/clock.h"

namespace {
using A = std::vector<std::pair<std::string, std::string>>;

class AgentDown : public lookouttest::LookoutDbTest {
 protected:
  void SetUp() override {
    LookoutDbTest::SetUp();
    if (HasFatalFailure()) return;
    list_ = std::make_unique<CServerList>(session_, true);
    ASSERT_TRUE(list_->Init());
  }
  void TearDown() override {
    list_.reset();
    taskParameters().agentThreshold = 15;
    taskParameters().agentMonitoring = false;
    LookoutDbTest::TearDown();
  }
  QNOTEID evaluation(const std::string& server, const char* when = nullptr) {
    OQDatabase d = db();
    OQDocument doc;
    d.CreateDocument(doc, "Last Agent Evaluation Form");
    doc.ReplaceItemValue("Server", OQText(server.c_str()));
    OQDatetime t;
    if (when)
      t.SetText(when);
    else
      t.SetNow();
    doc.ReplaceItemValue("LastEvaluationTime", OQDatetimes(t));
    doc.Save(0);
    QNOTEID id = doc.GetNoteID();
    doc.Close();
    d.Close();
    return id;
  }
  // The agent-down alerts of a server: message and Maintenance.
  A alerts(const std::string& server) {
    A out;
    for (QNOTEID id : docsOf("input"))
      if (textOf(id, "Server") == server) out.emplace_back(textOf(id, "Message"), maintenance(id));
    return out;
  }
  // What the agent-down view shows as the alert's Maintenance value.
  std::string maintenance(QNOTEID id) {
    Read r = item(id, "Maintenance");
    return r.present ? r.text : item(id, "IsAgentDownAlert").text;
  }
  std::unique_ptr<CServerList> list_;
};

TEST_F(AgentDown, AlertsFollowTheAgentsWritesAndTheWindows) {
  const std::string beta = "CN=Beta/O=Acme", gamma = "CN=Gamma/O=Acme";
  QNOTEID b = evaluation(beta);
  evaluation(gamma);
  taskParameters().agentThreshold = 60;  // both wrote within the hour
  list_->AgentMonitoringCycle();
  EXPECT_TRUE(alerts(beta).empty());
  taskParameters().agentThreshold = -60;  // the cutoff an hour ahead: nobody wrote after it
  list_->AgentMonitoringCycle();
  EXPECT_EQ(alerts(beta), (A{{"Halvern Monitor is not running properly.", "Yes"}}));
  EXPECT_EQ(alerts(gamma), (A{{"Halvern Monitor is not running properly.", "Yes"}}));
  list_->AgentMonitoringCycle();
  EXPECT_EQ(alerts(beta).size(), 1u);  // one alert per outage

  // A window for Beta only (all day, every day).
  CMaintenanceProfile window("w", beta, 0x21, 0, CDateTime(0.0), CDateTimeSpan(0, 0, 1440, 0), 900);
  ASSERT_TRUE(list_->AddOrUpdate(window));
  list_->AgentMonitoringCycle();
  EXPECT_EQ(alerts(beta), (A{{"Halvern Monitor is down for Maintenance.", "Maintenance"}}));
  EXPECT_EQ(alerts(gamma), (A{{"Halvern Monitor is not running properly.", "Yes"}}));
  list_->MaintenanceProfiles().Remove(900);
  list_->AgentMonitoringCycle();
  EXPECT_EQ(alerts(beta), (A{{"Halvern Monitor is not running properly.", "Yes"}}));

  // Writing again: active; a new silence with that alert in place is not told again.
  taskParameters().agentThreshold = 60;
  list_->AgentMonitoringCycle();
  EXPECT_EQ(alerts(beta), (A{{"Halvern Monitor is now active.", "No"}}));
  taskParameters().agentThreshold = -60;
  list_->AgentMonitoringCycle();
  EXPECT_EQ(alerts(beta), (A{{"Halvern Monitor is now active.", "No"}}));

  // Not enabled: alert and evaluation gone in one cycle, the next entry still handled.
  deleteDoc(b);
  evaluation(beta, "1/1/95 12:00:01 AM");
  evaluation("CN=Delta/O=Acme", "1/1/95 12:00:01 AM");  // no alert: only the evaluation goes
  list_->AgentMonitoringCycle();
  EXPECT_TRUE(alerts(beta).empty());
  EXPECT_EQ(docsOf("Last Agent Evaluation Form").size(), 1u);  // Gamma's
  EXPECT_EQ(alerts(gamma), (A{{"Halvern Monitor is now active.", "No"}}));
}
TEST_F(AgentDown, TheFirstCycleWithMonitoringOnIsSkipped) {
  std::string dir = rootPath() + "/logs";
  std::filesystem::create_directories(dir);
  std::string path = dir;
  InitLog(path, "hvazl.log", 3);
  evaluation("CN=Beta/O=Acme");
  // The list's updates apply the settings document: it says so too.
  updateDoc(docsOf("Monitoring Parameters").at(0), {{"AgentMonitoringThreshold", -60.0}});
  taskParameters().agentMonitoring = true;
  taskParameters().agentThreshold = -60;
  // The cycle's sleeps pass at once on a fake clock; the test waits in real time.
  os::clock::Fake fake(os::clock::now());
  std::thread monitor([&] { list_->Monitor(); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (alerts("CN=Beta/O=Acme").empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  StopMonitor();
  monitor.join();
  const std::string log = lookouttest::slurp(path);
  ASSERT_EQ(alerts("CN=Beta/O=Acme"), (A{{"Halvern Monitor is not running properly.", "Yes"}})) << log;
  std::size_t firstEnd = log.find("Ending Monitor Cycle");
  std::size_t secondStart = log.find("Starting Monitor Cycle", firstEnd);
  std::size_t agents = log.find("Starting hvAgent Monitoring Cycle");
  ASSERT_NE(firstEnd, std::string::npos);
  ASSERT_NE(agents, std::string::npos);
  EXPECT_GT(agents, secondStart) << log;
}
}  // namespace
