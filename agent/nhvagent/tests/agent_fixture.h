// A machine root for the agent's units: the platform runtime on a data directory, the agent's settings for
// server Alpha/Acme in the registry, the suite's databases made from their designs, and helpers that write
// documents and read the server log.
#pragma once
#include <gtest/gtest.h>
#include <quillo/nquillo.h>
#include <quillo/qadmin.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "agent.h"
#include "docwriter.h"
#include "hvrt/hvparam.h"
#include "os/env.h"
#include "params.h"
#include "testing/nativeroot.h"

namespace agenttest {

using hvtest::sourceFile;

class AgentTest : public nrttest::QuilloTest {
 protected:
  void SetUp() override {
    extraSettings_.push_back({"TaskIdleYield", "1"});
    nrttest::QuilloTest::SetUp();
    if (HasFatalFailure()) return;
    SetSolution(HV_COMPONENT_MONITOR, 1);
    ASSERT_EQ(SetParamStringEx("Server Name", "Alpha/Acme", "Quillo", HV_COMPONENT_BREVANT), 1);
    ASSERT_EQ(SetParamStringEx("Data Directory", data_.c_str(), "Quillo", HV_COMPONENT_BREVANT), 1);
    requestAgentStop(false);
    resetParameterPrecedence();
  }
  void TearDown() override {
    requestAgentStop(false);
    publishAgentSettings(std::make_shared<const AgentSettings>());
    nrttest::QuilloTest::TearDown();
  }

  // A database of the data directory made from one of the suite's designs (setup/designs/<design>.json).
  void createDb(const std::string& path, const std::string& design, const std::string& title = "") {
    ASSERT_EQ(quillo::admin::CreateDatabase(data_ + "/" + path, title.empty() ? path : title,
                                            sourceFile("setup/designs/" + design + ".json")),
              0u)
        << path;
  }

  QNOTEID addDoc(const std::string& path, const std::vector<Item>& items) {
    return agenttest::addDoc(path, items);
  }
  void updateDoc(const std::string& path, QNOTEID id, const std::vector<Item>& items) {
    agenttest::updateDoc(path, id, items);
  }
  void deleteDoc(const std::string& path, QNOTEID id) { agenttest::deleteDoc(path, id); }

  // The server log's entries without their time stamps, oldest first.
  std::vector<std::string> logLines() { return hvtest::serverLogTexts(); }
  int logCount(const std::string& line) {
    int n = 0;
    for (const std::string& l : logLines())
      if (l == line) ++n;
    return n;
  }
  bool logHas(const std::string& part) {
    for (const std::string& l : logLines())
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
};

}  // namespace agenttest
