// Trigger records built in memory and handed to the evaluators directly, on databases, statistics and files
// of the test's machine root; TriggerFired only marks them (MaxFires 0) and says so in hvagent.log, which
// tells how often each trigger fired.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent.h"
#include "agent_fixture.h"
#include "engine/evaluate.h"
#include "evaluators/evaluators.h"
#include "evalutil.h"
#include "hvnrt/hvQuilloThread.h"
#include "hvnrt/hvtrigstate.h"
#include "params.h"
#include "plugins.h"

namespace agenttest {

// The lines of hvagent.log in a logs directory.
inline std::vector<std::string> agentLogLines(const std::string& logs) {
  std::vector<std::string> out;
  std::ifstream in(logs + "/hvagent.log");
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}
// How often TriggerFired took a trigger as true ("[" time stamp "] evaluated to true: " description).
inline int firedCount(const std::string& logs, const std::string& description) {
  int n = 0;
  for (const std::string& l : agentLogLines(logs))
    if (l.size() > 27 && l.substr(27) == "evaluated to true: " + description) ++n;
  return n;
}

class EvaluatorTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    if (HasFatalFailure()) return;
    std::filesystem::create_directories(logs_);
    updateAgentSettings([&](AgentSettings& s) {
      s.dataDirectory = data_;
      s.logsDirectory = logs_;
      s.displayTriggerProcessing = 1;
    });
    process_.Init(0, nullptr);
    RegisterTriggerEvaluators();
    RegisterOwnEvaluators();
    for (CycleRecord& r : agent().cycles) {
      r = CycleRecord{};
      qcTimeNow(&r.current);
    }
  }
  void TearDown() override {
    for (trigger_info* t : triggers_) FreeTriggerInfo(t, 1, 1, 1);
    triggers_.clear();
    evaluatorTable() = EvaluatorTable{};
    for (CycleRecord& r : agent().cycles) r = CycleRecord{};
    process_.Term();
    AgentTest::TearDown();
  }

  // A record of the kind with one state; MaxFires 0, so TriggerFired starts no thread.
  trigger_info* make(TRIGGER_KIND kind, const std::string& description) {
    auto* t = static_cast<trigger_info*>(std::calloc(1, sizeof(trigger_info)));
    InitTriggerInfo(t);
    t->basic.kind = kind;
    t->basic.enabled = 1;
    os::text::copyTo(t->basic.Description, description);
    t->stateList = AllocateTriggerStateInfo();
    t->currentState = t->stateList;
    os::text::copyTo(t->slotDatabase, "hvserver.qsf");
    if (kind == COMPOUND_TRIGGER) {
      t->compoundFlag = 1;
      t->condition.compound.condition1 =
          static_cast<TRIGGER_CONDITION*>(std::calloc(1, sizeof(TRIGGER_CONDITION)));
      t->condition.compound.condition2 =
          static_cast<TRIGGER_CONDITION*>(std::calloc(1, sizeof(TRIGGER_CONDITION)));
    }
    triggers_.push_back(t);
    return t;
  }

  std::vector<std::string> agentLog() { return agentLogLines(logs_); }
  // How often TriggerFired took the trigger as true.
  int fires(const std::string& description) { return firedCount(logs_, description); }
  // A plain database of the data directory.
  void plainDb(const std::string& path) { ASSERT_EQ(QSFDbCreate(path.c_str(), 0xFF01, 0), 0) << path; }

  std::vector<trigger_info*> triggers_;
  HVQuilloSession process_;
  OQQuilloSession& session_ = process_.GetSession();
};

}  // namespace agenttest
