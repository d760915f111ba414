// An agent running in the test process: the monitor and command databases made from the suite's designs,
// this process registered as the groupware server, the locks, tables and plug-ins of the agent in place,
// and helpers that write trigger and command documents and read the event log.
#pragma once
#include <gtest/gtest.h>
#include <quillo/ocppq801.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent.h"
#include "agent_fixture.h"
#include "engine/agentmain.h"
#include "engine/commandcache.h"
#include "engine/triggercache.h"
#include "hvnrt/hvQuilloThread.h"
#include "hvrt/hvprocid.h"
#include "os/env.h"
#include "os/evlog.h"
#include "plugins.h"
#include "testing/servers.h"

namespace agenttest {

// Every wait of the agent (2-second steps, 40-second cycle units) runs a thousand times fast; set before the
// clock first reads its factor.
inline const bool kFastClock = [] {
  os::env::set("HALVERN_TIME_FACTOR", "1000");
  return true;
}();

// The plug-in services as the process has them from its start, before any registration: the engine's own
// are wired (a case that runs the evaluators alone relies on them), the others are empty.
inline const AgentServices kStartServices = agentServices();

using hvtest::waitFor;

// The texts of the event-log entries of source "Halvern Monitor".
inline std::vector<std::string> eventLogTexts() {
  std::vector<os::evlog::Entry> entries;
  std::vector<std::string> out;
  if (os::evlog::read("", "Application", entries) != 0) return out;
  for (const auto& e : entries)
    if (e.source == "Halvern Monitor" && !e.strings.empty()) out.push_back(e.strings[0]);
  return out;
}
inline int eventLogCount(const std::string& text) {
  int n = 0;
  for (const auto& t : eventLogTexts())
    if (t == text) ++n;
  return n;
}

class AgentRunTest : public AgentTest {
 protected:
  static constexpr const char* kMa = "hvserver.qsf";

  void SetUp() override {
    ASSERT_TRUE(kFastClock);
    AgentTest::SetUp();
    if (HasFatalFailure()) return;
    // The process session as the agent's own: threads with sessions of their own count against it.
    process_.Init(0, nullptr);
    map_ = std::make_unique<HvProcessMap>();
    ASSERT_EQ(map_->AddProcess(static_cast<int>(::getpid()), "QSERVER"), 0);
    // Plain databases: the readers need no design, and the server tests use the real ones.
    ASSERT_EQ(QSFDbCreate("hvcmd.qsf", 0xFF01, 0), 0);
    ASSERT_EQ(QSFDbCreate(kMa, 0xFF01, 0), 0);
    ASSERT_EQ(SetParamStringEx("MA Database List", kMa, "HVAgent", HV_COMPONENT_MONITOR), 1);
    ASSERT_EQ(SetParamStringEx("Corrective Action", "OFF", "Crash Detection", HV_COMPONENT_MONITOR), 1);
    ASSERT_EQ(SetParamIntEx("Enabled", 0, "Availability Stats", HV_COMPONENT_MONITOR), 1);
    ASSERT_EQ(SetParamIntEx("Save Mail", 1, "Mail", HV_COMPONENT_BREVANT), 1);
    // A User program's time-out counts on the fast clock too: a second of it is a millisecond here, too short
    // for a program to start on a loaded machine.
    ASSERT_EQ(SetParamIntEx("User Program Timeout (seconds)", 100000, "HVAgent", HV_COMPONENT_MONITOR), 1);
    RegisterAgentPlugins();
    ASSERT_EQ(CreateAgentLocks(), 0u);
    // The cycle's counts are the process's: a test that ran before in this process leaves its own.
    agent().programCount = 0;
  }
  void TearDown() override {
    requestAgentStop(true);
    agent().threads.joinAll();
    FreeCaches();
    DestroyAgentLocks();
    Agent& a = agent();
    a.threadCount = a.busyCount = a.programCount = 0;
    a.maxThreadsWarned = false;
    for (CycleRecord& r : a.cycles) r = CycleRecord{};
    evaluatorTable() = EvaluatorTable{};
    actionTable() = ActionTable{};
    agentServices() = kStartServices;
    map_.reset();
    process_.Term();
    AgentTest::TearDown();
  }

  // Reads the settings and loads every trigger and command.
  void load() {
    ASSERT_EQ(ReadAgentParameters(), 0);
    BuildDatabaseList();
    LoadTriggers(1);
    LoadCommands(1);
  }
  void refresh() {
    ASSERT_EQ(ReadAgentParameters(), 0);
    BuildDatabaseList();
    LoadTriggers(0);
    LoadCommands(0);
  }

  // An NT Log command.
  QNOTEID ntLogCommand(const std::string& id, const std::string& message) {
    return addDoc("hvcmd.qsf", {text("Form", "NT Log"), text("UniqueID", id),
                                text("Description", "log " + id), text("Message", message),
                                text("NTEventType", "Information"), text("NTEventCategory", "General")});
  }

  // The items every trigger document carries, evaluated all day on every server.
  static std::vector<Item> triggerItems(const std::string& form, const std::string& id, int frequency,
                                        const std::string& description) {
    return {text("Form", form),
            text("UniqueID", id),
            text("Description", description),
            text("Flag", "Yes"),
            number("MonitorFrequency", frequency),
            timeItem("BeginTime", "12:00:00 AM"),
            timeItem("EndTime", "11:59:59 PM"),
            list("Version", "All")};
  }
  static void append(std::vector<Item>& to, const std::vector<Item>& more) {
    to.insert(to.end(), more.begin(), more.end());
  }

  // All nodes of a row, over every slot.
  std::vector<trigger_info*> row(int r) {
    std::vector<trigger_info*> out;
    for (auto& s : databaseSlots()) out.insert(out.end(), s.cells[r].begin(), s.cells[r].end());
    return out;
  }

  HVQuilloSession process_;
  OQQuilloSession& session_ = process_.GetSession();
  std::unique_ptr<HvProcessMap> map_;
};

}  // namespace agenttest
