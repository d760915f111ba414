// The performance handlers of tasks 2 and 15 in this process, through the handler manager, where a server
// is not needed: counters switched off, and a statistic-definition database that cannot be read for the
// "Process" object's add-in tasks.
#include <gtest/gtest.h>

#include "console_fixture.h"

namespace {
using namespace consoletest;

struct Reply {
  std::uint32_t result;
  std::string text;
};

class PerfHandlers : public ManagerRoot {
 protected:
  void SetUp() override {
    ManagerRoot::SetUp();
    if (HasFatalFailure()) return;
    manager_->hMgrInit(8);  // the performance manager installed
  }
  void TearDown() override {
    hvinfo::taskState().ntCounters = true;
    ManagerRoot::TearDown();
  }
  Reply ask(std::uint8_t task, std::uint8_t command, const std::string& data = "") {
    std::string body = std::string("\x02\x00", 2) + login(book::kBob, book::kBobPassword) + data;
    MsgHeader header(2, task, static_cast<std::uint8_t>(0x80 | command), 0);
    const std::uint32_t r = manager_->hMgrDispatch(header, body);
    return {r, body};
  }
};

TEST_F(PerfHandlers, CountersSwitchedOffGiveEmptyRepliesToEveryObjectCommand) {
  Reply r = ask(2, 0x01);
  ASSERT_EQ(r.result, 0u) << r.text;
  ASSERT_FALSE(r.text.empty());
  hvinfo::taskState().ntCounters = false;
  for (std::uint8_t command : {0x00, 0x01, 0x05, 0x0D, 0x0E}) {
    r = ask(2, command, "Memory");
    EXPECT_EQ(r.result, 0u) << int(command) << " " << r.text;
    EXPECT_EQ(r.text, "") << int(command);
  }
  // A command that is not valid is refused all the same.
  r = ask(2, 0x04);
  EXPECT_EQ(r.result, 0x20002u);
}

TEST_F(PerfHandlers, ProcessWithoutTheAddinTasksOfTheDefinitionDatabaseFails) {
  // The data directory has no statistic-definition database.
  Reply r = ask(2, 0x0A, "Process");
  EXPECT_EQ(r.result, 0x40008u);
  EXPECT_EQ(
      r.text.rfind("HVPerfInfo: HVPerfInfo - failed reading list of addin-tasks from the hvpmstat database "
                   "with return code 0x",
                   0),
      0u)
      << r.text;
  // Objects without instances, or the counters alone, need no add-in tasks.
  r = ask(2, 0x06, "Process");
  EXPECT_EQ(r.result, 0u) << r.text;
  r = ask(15, 0);
  EXPECT_EQ(r.result, 0xB0006u);
  EXPECT_EQ(
      r.text,
      "Performance Msg Handler - Get All: Performance Msg Handler - Failed loading list of addin tasks names "
      "from Statistic Definition database.");
  // The store's failure is in the task log.
  EXPECT_NE(readLog("nhvinfo.log").find("failed reading list of addin-tasks from the hvpmstat database"),
            std::string::npos);
}

}  // namespace
