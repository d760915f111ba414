// hvSemTimeout under a real server: the semaphore time-outs set on the console become one statistic per
// semaphore; a token without a colon is reported and skipped; the statistics of earlier runs that the value
// no longer names are deleted, and no other statistic is touched.
#include <gtest/gtest.h>

#include <string>

#include "testing/hive.h"
#include "testing/quillo.h"
#include "testing/servers.h"

namespace {

class SemTimeoutServer : public hvtest::ServersTest {
 protected:
  void SetUp() override {
    ServersTest::SetUp();
    alpha_ = &addServer("CN=Alpha/O=Test");
    // The suite's programs find their server by its data directory.
    ASSERT_TRUE(hvtest::writeHiveText("Software\\Tarnwell\\Halvern\\Brevant\\Quillo", "Data Directory",
                                      alpha_->dataDir()));
    ASSERT_TRUE(alpha_->start());
    runAs(*alpha_);
  }
  std::string console(const std::string& command) {
    QSTATUS st = 1;
    std::string reply = alpha_->console(command, &st);
    EXPECT_EQ(st, 0u) << command;
    return reply;
  }
  // One run of the task, to its end.
  void run() {
    const int before = ended();
    EXPECT_NE(console("load hvSemTimeout").find("loaded"), std::string::npos);
    ASSERT_TRUE(hvtest::waitFor([&] { return ended() > before; })) << console("show tasks");
  }
  int ended() {
    int n = 0;
    for (const std::string& line : hvtest::serverLogTexts())
      if (line.find("ended, exit code 0") != std::string::npos) ++n;
    return n;
  }
  int logged(const std::string& text) {
    int n = 0;
    for (const std::string& line : hvtest::serverLogTexts())
      if (line.find(text) != std::string::npos) ++n;
    return n;
  }
  std::string statistics() { return console("show statistics hvStats.*"); }

  hvtest::Server* alpha_ = nullptr;
};

TEST_F(SemTimeoutServer, EachSemaphoreGetsItsStatisticAndStaleOnesGo) {
  console("set statistic hvStats.Semaphore.Timeout.0xDEAD number 9");
  console("set statistic hvStats.Other.Semaphore.Timeout.0x1 number 5");
  console("set statistic Sem.Timeouts text \"0x1A2B:3   0x0C00:12 broken 0x0100:x\"");
  run();
  std::string s = statistics();
  EXPECT_NE(s.find("hvStats.Semaphore.Timeout.0x1A2B = 3"), std::string::npos) << s;
  EXPECT_NE(s.find("hvStats.Semaphore.Timeout.0x0C00 = 12"), std::string::npos) << s;
  EXPECT_NE(s.find("hvStats.Semaphore.Timeout.0x0100 = 0"), std::string::npos) << "a token after the bad one";
  EXPECT_EQ(s.find("Semaphore.Timeout.0xDEAD"), std::string::npos) << "no longer named";
  EXPECT_EQ(s.find("Semaphore.Timeout.broken"), std::string::npos);
  EXPECT_NE(s.find("hvStats.Other.Semaphore.Timeout.0x1 = 5"), std::string::npos) << "not one of the split";
  EXPECT_EQ(logged("Halvern Semaphore Timeout Parser: Sem.Timeouts appears to be invalid."), 1);
  EXPECT_EQ(logged("Sem.Timeouts = 0x1A2B:3   0x0C00:12 broken 0x0100:x"), 1);

  // A later value without 0x0C00 deletes it; an absent one deletes all of the split.
  console("set statistic Sem.Timeouts text \"0x1A2B:4\"");
  run();
  s = statistics();
  EXPECT_NE(s.find("hvStats.Semaphore.Timeout.0x1A2B = 4"), std::string::npos) << s;
  EXPECT_EQ(s.find("Semaphore.Timeout.0x0C00"), std::string::npos) << s;
  EXPECT_EQ(s.find("Semaphore.Timeout.0x0100"), std::string::npos) << s;
  console("drop statistic Sem.Timeouts");
  run();
  s = statistics();
  EXPECT_EQ(s.find("hvStats.Semaphore.Timeout."), std::string::npos) << s;
  EXPECT_NE(s.find("hvStats.Other.Semaphore.Timeout.0x1"), std::string::npos) << s;
}

}  // namespace
