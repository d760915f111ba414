// The Availability trigger watching a server of another machine: the agent's side sees nothing of it but its
// port and its Server document, so its database opens and its port answers only through what the platform
// finds there; stopped, both show it.
#include <gtest/gtest.h>
#include <quillo/qadmin.h>

#include <cstdlib>
#include <string>

#include "agent.h"
#include "evaluators/hvavail.h"
#include "params.h"
#include "plugins.h"
#include "testing/machines.h"

namespace {

class FarAvailabilityTest : public hvtest::MachinesTest {
 protected:
  void SetUp() override {
    hvtest::MachinesTest::SetUp();
    ASSERT_EQ(quillo::admin::CreateDatabase(far().dataDir() + "/avail.qsf", "Watched", ""), 0);
    ASSERT_TRUE(startBoth());
    farPort_ = far().port();
    ASSERT_EQ(session_.Initialize(801, 0, nullptr, 0), 0u);
    updateAgentSettings([&](AgentSettings& s) {
      s.serverName = "Far/Test";
      s.dataDirectory = far().dataDir();
    });
    RegisterAvailabilityEvaluator();
  }
  void TearDown() override {
    evaluatorTable() = EvaluatorTable{};
    publishAgentSettings(std::make_shared<const AgentSettings>());
    session_.Term();
    hvtest::MachinesTest::TearDown();
  }

  // A trigger of the database form (type 1) on `file` or of the port form (type 0) on the far port, with
  // `timeout` seconds, evaluated through the dispatch entry as the agent's cycle calls it; the trigger's text
  // after it.
  int evaluate(int type, const std::string& file, std::string& text, int timeout = 30) {
    trigger_info* t = static_cast<trigger_info*>(std::calloc(1, sizeof(trigger_info)));
    InitTriggerInfo(t);
    t->basic.kind = AVAILABILITY_TRIGGER;
    AVAILABILITY_TRIGGER_INFO& a = t->condition.availability;
    a.Type = type;
    a.Timeout = timeout;
    a.Port = farPort_;
    os::text::copyTo(a.dbname, file);
    os::text::copyTo(a.fullPath, far().dataDir() + "/" + file);
    EvalCall call{t, 0, "hvserver.qsf", nullptr, 0, &session_};
    const int result = evaluatorTable().evaluate[AVAILABILITY_TRIGGER](call);
    text = a.availText2;
    FreeTriggerInfo(t, 1, 1, 1);
    return result;
  }

  OQQuilloSession session_;
  uint16_t farPort_ = 0;
};

TEST_F(FarAvailabilityTest, TheFarServersDatabaseAndPortAnswerThroughWhatThePlatformFinds) {
  const int c = onNearMachine([&] {
    std::string text;
    if (evaluate(1, "avail.qsf", text) != kEvalFalse) return 1;
    if (evaluate(0, "", text) != kEvalFalse) return 2;
    return 0;
  });
  ASSERT_EQ(c, 0) << "step " << c;

  ASSERT_TRUE(far().stop());
  std::string text;
  EXPECT_EQ(evaluate(1, "avail.qsf", text), kEvalTrue);
  EXPECT_NE(text, "") << "the platform's text of the failed open";
  // The probe of the freed port tries again until its time-out: the shortest keeps the time in which a server
  // of another test beside may take that port (and answer for Far) short.
  EXPECT_EQ(evaluate(0, "", text, 1), kEvalTrue);
  EXPECT_EQ(text.rfind("Cannot establish connection: ", 0), 0u) << text;
}

}  // namespace
