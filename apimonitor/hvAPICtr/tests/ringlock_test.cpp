// The ring's lock word against a holder that stops, a word written over and a block whose file is cut short:
// writers never wait past the bound, what they could not write counts as lost for every consumer, and a
// damaged ring is given up in the process, logged, instead of hanging or ending it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fcntl.h>

#include <string>
#include <vector>

#include "apictr_fixture.h"
#include "os/shm.h"

namespace {
using apictrtest::ApiCtrTest;
using apictrtest::BlockView;
using apictrtest::Participant;

class RingLockTest : public ApiCtrTest {
 protected:
  // Adds n records, all of which must come back failed (and come back at all).
  static void addFailing(CSpool& s, int n) {
    for (int i = 0; i < n; ++i) ASSERT_EQ(s.addAPIdata("lost", 4), spoolFailed) << i;
  }
};

TEST_F(RingLockTest, AStoppedHolderCostsRecordsNotWaits) {
  ring(16, 1000, 2);
  auto& o = attach();
  ASSERT_EQ(o.result, 0);
  void* id = o.spool.getConsumerID();
  void* other = o.spool.getConsumerID();
  Participant holder({"holdring"});
  ASSERT_EQ(holder.line(), "ready");
  ASSERT_EQ(::kill(holder.pid(), SIGSTOP), 0);
  addFailing(o.spool, 200);
  EXPECT_EQ(o.spool.getLostCount(id), 200u);
  EXPECT_EQ(o.spool.getLostCount(other), 200u);
  EXPECT_TRUE(o.spool.usable()) << "a holder that stops is no damage";
  EXPECT_NE(logText("hvmembuf.log").find("has held the record ring's lock"), std::string::npos);

  // Once it goes on and lets go, records are written again, and nothing was written meanwhile.
  ASSERT_EQ(::kill(holder.pid(), SIGCONT), 0);
  holder.closeInput();
  EXPECT_EQ(holder.wait(), 0);
  ASSERT_EQ(o.spool.addAPIdata("back", 4), spoolAdded);
  std::string text;
  ASSERT_EQ(o.spool.getAPIdata(id, &text), spoolAdded);
  EXPECT_EQ(text, "back");
  EXPECT_EQ(o.spool.getAPIdata(id, &text), spoolEmpty);
  EXPECT_EQ(o.spool.getLostCount(id), 200u);
}

TEST_F(RingLockTest, ALockWordWrittenOverMakesTheRingUnusableHere) {
  ring(16, 1000, 8);
  // A process that is alive but does not have the block open.
  Participant stranger({"wait"});
  ASSERT_EQ(stranger.line(), "ready");
  struct Case {
    const char* what;
    std::uint32_t word;
  } cases[] = {
      {"bits no process id has", 0x12345678u},
      {"all ones", 0xFFFFFFFFu},
      {"the waiters bit alone", 0x80000000u},
      {"a live process without the block", static_cast<std::uint32_t>(stranger.pid())},
  };
  std::size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto& o = attach();
    ASSERT_EQ(o.result, 0);
    void* id = o.spool.getConsumerID();
    ASSERT_NE(id, nullptr);
    BlockView b;
    b.header().lock = c.word;
    addFailing(o.spool, 5);
    EXPECT_FALSE(o.spool.usable());
    EXPECT_EQ(o.spool.getLostCount(id), 5u);
    // Given up for good in this process: a word that looks right again does not make it trusted.
    b.header().lock = 0;
    addFailing(o.spool, 3);
    EXPECT_EQ(o.spool.getLostCount(id), 8u);
    EXPECT_EQ(count(logText("hvmembuf.log"), "can no longer be used"), ++seen);
  }
  stranger.closeInput();
  EXPECT_EQ(stranger.wait(), 0);
}

TEST_F(RingLockTest, AHolderThatEndedIsTakenOverAndTheRingChecked) {
  ring(16, 1000, 2);
  auto& o = attach();
  ASSERT_EQ(o.result, 0);
  void* id = o.spool.getConsumerID();
  ASSERT_EQ(o.spool.addAPIdata("kept", 4), spoolAdded);
  Participant holder({"holdring"});
  ASSERT_EQ(holder.line(), "ready");
  EXPECT_EQ(holder.kill(), 128 + SIGKILL);
  ASSERT_EQ(o.spool.addAPIdata("next", 4), spoolAdded);
  std::string text;
  ASSERT_EQ(o.spool.getAPIdata(id, &text), spoolAdded);
  EXPECT_EQ(text, "kept");
  ASSERT_EQ(o.spool.getAPIdata(id, &text), spoolAdded);
  EXPECT_EQ(text, "next");
  EXPECT_TRUE(o.spool.usable());
  EXPECT_EQ(o.spool.getLostCount(id), 0u);
}

// The other side of the hand-over, run in the waiting thread once its wait has ended with the holder alive:
// the holder lets go and leaves the block before the wait is judged.
Participant* g_handingOver = nullptr;
bool g_handedOver = false;
void letTheHolderGo() {
  if (!g_handingOver) return;
  g_handedOver = g_handingOver->send("go") && g_handingOver->line() == "detached";
}

TEST_F(RingLockTest, AHandOverAtTheEndOfTheWaitLeavesTheRingUsableOnBothSides) {
  ring(64, 4000, 2);
  ASSERT_TRUE(hvtest::writeHiveText(apictrtest::kRingKey, "LockWait", "5"));
  auto& o = attach();
  ASSERT_EQ(o.result, 0);
  void* id = o.spool.getConsumerID();
  ASSERT_NE(id, nullptr);
  constexpr int kRounds = 20;
  Participant holder({"handover", std::to_string(kRounds)});
  g_handingOver = &holder;
  CSpool::afterBusyWait = letTheHolderGo;
  std::vector<std::string> expected;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(holder.line(), "held");
    g_handedOver = false;
    // Writers and consumers in turn: the consumer waits ten times as long, and judges its wait the same way.
    std::string text;
    if (round % 2 == 0) {
      EXPECT_EQ(o.spool.addAPIdata("lost", 4), spoolFailed) << "the holder had the lock for the whole wait";
    } else {
      EXPECT_EQ(o.spool.getAPIdata(id, &text), spoolFailed) << "the holder had the lock for the whole wait";
    }
    ASSERT_TRUE(g_handedOver) << "the wait ended without the holder";
    EXPECT_TRUE(o.spool.usable()) << "a hand-over is no stray lock word";
    const std::string after = "after" + std::to_string(round);
    ASSERT_EQ(o.spool.addAPIdata(after.data(), static_cast<int>(after.size())), spoolAdded);
    expected.push_back("child" + std::to_string(round));
    expected.push_back(after);
    if (round + 1 < kRounds) {
      ASSERT_TRUE(holder.send("next"));
    }
  }
  CSpool::afterBusyWait = nullptr;
  g_handingOver = nullptr;
  holder.closeInput();
  EXPECT_EQ(holder.wait(), 0) << "each of its records was written";
  // Every record of both written after each hand-over is read, in order; what the writer could not write
  // during the waits counts as lost.
  std::vector<std::string> read;
  std::string text;
  while (o.spool.getAPIdata(id, &text) == spoolAdded) read.push_back(text);
  EXPECT_EQ(read, expected);
  EXPECT_EQ(o.spool.getLostCount(id), static_cast<std::uint64_t>(kRounds / 2));
  EXPECT_EQ(logText("hvmembuf.log").find("can no longer be used"), std::string::npos)
      << logText("hvmembuf.log");
}

TEST_F(RingLockTest, ABlockCutShortIsGivenUpNotASignal) {
  ring(16, 1000, 2);
  auto& o = attach();
  ASSERT_EQ(o.result, 0);
  void* id = o.spool.getConsumerID();
  o.table.Register(5, CHookCont::Before);
  ASSERT_EQ(o.table.run(0, 5), 1);
  ASSERT_EQ(o.spool.addAPIdata("before", 6), spoolAdded);
  const std::string file = os::shm::objectPath("API Collection0");
  const int fd = ::shm_open(file.c_str(), O_RDWR, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 0), 0);
  ::close(fd);
  // Every part of the block is gone: the hook table asks for nothing, the ring takes and gives nothing.
  EXPECT_EQ(o.table.run(0, 5), 0);
  EXPECT_EQ(o.spool.addAPIdata("after", 5), spoolFailed);
  EXPECT_FALSE(o.spool.usable());
  std::string text;
  EXPECT_EQ(o.spool.getAPIdata(id, &text), spoolFailed);
  EXPECT_NE(logText("hvmembuf.log").find("was cut short"), std::string::npos);
  EXPECT_EQ(o.table.run(0, 5), 0);
  EXPECT_NE(logText("hvapictr.log").find("was cut short"), std::string::npos);
}
}  // namespace
