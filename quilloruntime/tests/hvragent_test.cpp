// Agent runs: the agent changes its documents, the run report holds the run data and the agent's own log,
// failures name what failed, and the messages go either to standard output or to the server log.
#include "hvnrt/hvragent.h"

#include <gtest/gtest.h>
#include <quillo/qadmin.h>

#include <filesystem>
#include <string>

#include "testing/nativeroot.h"

namespace {

namespace qa = quillo::admin;

const char* kDesign = R"({"format": 1, "agents": [
  {"name": "Mark Done", "selection": "SELECT Form = \"Task\"", "formula": "FIELD Status := \"Done\""},
  {"name": "Broken", "formula": "FIELD := 1"}]})";

class RunAgentTest : public nrttest::QuilloTest {
 protected:
  void SetUp() override {
    nrttest::QuilloTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(qa::CreateDatabase(data_ + "/agents.qsf", "Agents", kDesign), 0);
    for (const char* t : {"one", "two"})
      ASSERT_EQ(qa::WriteDocument(data_ + "/agents.qsf", "Task", {{"Title", qa::ItemValue::text(t)}}), 0);
    ASSERT_EQ(qa::WriteDocument(data_ + "/agents.qsf", "Other", {{"Title", qa::ItemValue::text("x")}}), 0);
  }

  struct Outcome {
    std::uint16_t status;
    std::string printed;
  };
  Outcome run(const char* db, const char* agent, int toServerLog) {
    ::testing::internal::CaptureStdout();
    std::uint16_t st = HVRunAgent(db, agent, logs_.c_str(), toServerLog);
    return {st, ::testing::internal::GetCapturedStdout()};
  }
  std::string report() const { return readLog("hvrunagt.log"); }
  bool serverLogHas(const std::string& text) const {
    for (const auto& line : serverLog())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
  int doneCount() {
    std::string dump;
    EXPECT_EQ(qa::DumpDatabase(data_ + "/agents.qsf", dump), 0);
    return occurrences(dump, "Status [0x0501] = Done") + occurrences(dump, "Status [0x0500] = Done");
  }
};

TEST_F(RunAgentTest, ARunChangesItsDocumentsAndReportsItsRunDataAndLog) {
  Outcome o = run("agents.qsf", "Mark Done", 0);
  ASSERT_EQ(o.status, 0) << o.printed;
  EXPECT_EQ(doneCount(), 2);
  EXPECT_EQ(o.printed, "Agent Mark Done execution completed in database agents.qsf.\n");
  std::string r = report();
  const char* inOrder[] = {"Successfully ran agent 'Mark Done'.\n",
                           "Agent Run Information:\n",
                           "TimeDate of Execution: ",
                           "Documents Processed By Formula: 2\n",
                           "Exit Code: 0\n\n",
                           "Agent Log <Start>:\nStarted running agent 'Mark Done'",
                           "Done running agent 'Mark Done'",
                           "\nAgent Log <End>:\n",
                           "Successfully read run data for agent 'Mark Done'.\n",
                           "Agent Mark Done execution completed in database agents.qsf.\n\n\n"};
  std::size_t at = 0;
  for (const char* part : inOrder) {
    std::size_t found = r.find(part, at);
    ASSERT_NE(found, std::string::npos) << "missing, or out of order: " << part << "\n" << r;
    at = found;
  }
  EXPECT_EQ(r.find('\0'), std::string::npos) << "the log's terminator is not written";

  // A second run appends a second report.
  ASSERT_EQ(run("agents.qsf", "Mark Done", 0).status, 0);
  EXPECT_EQ(occurrences(report(), "Agent Run Information:"), 2);
}

TEST_F(RunAgentTest, FailuresNameTheirStepAndTheChannelIsKept) {
  // A database that does not open: the catalogue text, no report.
  Outcome o = run("missing.qsf", "Mark Done", 0);
  EXPECT_EQ(o.status, QERR_NOEXIST);
  EXPECT_EQ(o.printed, "ERROR: unable to open target database 'missing.qsf'\n");
  EXPECT_FALSE(std::filesystem::exists(logs_ + "/hvrunagt.log"));

  // An agent that is neither shared nor private.
  o = run("agents.qsf", "Nope", 0);
  EXPECT_NE(o.status, 0);
  EXPECT_NE(report().find("error when open Agent Nope error code " + std::to_string(o.status) + "\n"),
            std::string::npos)
      << report();
  EXPECT_NE(report().find("Agent Nope execution stopped in database agents.qsf with error code.\n\n\n"),
            std::string::npos);
  EXPECT_NE(o.printed.find("Agent Nope execution stopped in database agents.qsf with error code " +
                           std::to_string(o.status) + ".\n"),
            std::string::npos)
      << o.printed;

  // A formula that fails ends the run with its status.
  o = run("agents.qsf", "Broken", 0);
  EXPECT_NE(o.status, 0);
  EXPECT_NE(report().find("error when excute Agent Broken error code " + std::to_string(o.status) + "\n"),
            std::string::npos);
  EXPECT_FALSE(serverLogHas("Halvern Monitor error")) << "with the flag 0 nothing goes to the server log";

  // With the flag set the same failures go to the server log and nothing is printed.
  o = run("missing.qsf", "Mark Done", 1);
  EXPECT_EQ(o.printed, "");
  EXPECT_TRUE(serverLogHas("ERROR: unable to open target database 'missing.qsf'"));
  o = run("agents.qsf", "Nope", 1);
  EXPECT_EQ(o.printed, "");
  EXPECT_TRUE(serverLogHas("QIFFindDesignNote"));
}

}  // namespace
