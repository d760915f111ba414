// Several processes on one ring: writers in processes of their own, consumers in the test process.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "apictr_fixture.h"
#include "record_pattern.h"

namespace {
using apictrtest::ApiCtrTest;
using apictrtest::BlockView;
using apictrtest::Participant;

constexpr int kWriters = 4;
constexpr int kPerWriter = 3000;
constexpr int kShortest = 10;
constexpr int kLongest = 200;

// What one consumer saw: whole records only, each writer's in its order.
struct Seen {
  std::uint64_t records = 0;
  std::uint64_t torn = 0;
  std::uint64_t outOfOrder = 0;
  std::map<int, int> lastSeq;
  void take(const std::string& text) {
    auto r = apictrtest::checkRecord(text, kShortest, kLongest);
    if (!r) {
      ++torn;
      return;
    }
    ++records;
    auto it = lastSeq.find(r->first);
    if (it != lastSeq.end() && r->second <= it->second) ++outOfOrder;
    lastSeq[r->first] = r->second;
  }
};

class MultiProcessTest : public ApiCtrTest {};

TEST_F(MultiProcessTest, WritersInSeveralProcessesAndConsumersShareOneRing) {
  ring(64, 4096, 4);
  auto& o = attach();
  ASSERT_EQ(o.result, 0);
  void* reading = o.spool.getConsumerID();  // reads while the writers write
  void* idle = o.spool.getConsumerID();     // reads only once they are done: it must lose records
  ASSERT_NE(reading, nullptr);
  ASSERT_NE(idle, nullptr);

  std::vector<std::unique_ptr<Participant>> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.push_back(std::make_unique<Participant>(
        std::vector<std::string>{"write", std::to_string(w), std::to_string(kPerWriter),
                                 std::to_string(kShortest), std::to_string(kLongest)}));

  Seen live;
  std::atomic<bool> writersDone{false};
  std::thread reader([&] {
    std::string text;
    for (;;) {
      spoolStat r = o.spool.getAPIdata(reading, &text);
      if (r == spoolAdded) {
        live.take(text);
      } else if (r == spoolEmpty) {
        if (writersDone.load()) break;
        std::this_thread::yield();
      } else {
        ++live.torn;
        break;
      }
    }
  });
  for (auto& w : writers) {
    EXPECT_EQ(w->line(), "wrote " + std::to_string(kPerWriter));
    EXPECT_EQ(w->wait(), 0);
  }
  writersDone = true;
  reader.join();

  Seen late;
  std::string text;
  while (o.spool.getAPIdata(idle, &text) == spoolAdded) late.take(text);

  const std::uint64_t total = kWriters * kPerWriter;
  for (auto* s : {&live, &late}) {
    EXPECT_EQ(s->torn, 0u);
    EXPECT_EQ(s->outOfOrder, 0u);
  }
  EXPECT_EQ(live.records + o.spool.getLostCount(reading), total);
  EXPECT_EQ(late.records + o.spool.getLostCount(idle), total);
  // What the ring still held: at most MaxEvents - 1 records, fewer when their bytes fill it first.
  EXPECT_GT(late.records, 0u);
  EXPECT_LE(late.records, 63u);
  EXPECT_GE(BlockView().header().discarded, o.spool.getLostCount(idle));
  EXPECT_EQ(BlockView().header().inconsistencies, 0u);
}

TEST_F(MultiProcessTest, ConsumerIdOfAKilledOwnerIsReused) {
  ring(16, 1000, 2);
  auto& o = attach();
  ASSERT_EQ(o.result, 0);
  Participant first({"consume"});
  Participant second({"consume"});
  std::string a = first.line(), b = second.line();
  ASSERT_EQ(first.line(), "ready");
  ASSERT_EQ(second.line(), "ready");
  EXPECT_NE(a, b);
  EXPECT_EQ(o.spool.getConsumerID(), nullptr);  // both slots held by live processes

  for (const char* r : {"1", "2", "3"}) o.spool.addAPIdata(r, 1);
  EXPECT_EQ(first.kill(), 128 + SIGKILL);
  void* id = o.spool.getConsumerID();
  ASSERT_NE(id, nullptr);
  EXPECT_EQ("consumer " + std::to_string(reinterpret_cast<std::uintptr_t>(id)), a);
  EXPECT_EQ(o.spool.getNumIndices(id), 0);  // starts at the newest record, with nothing lost
  EXPECT_EQ(o.spool.getLostCount(id), 0u);
  BlockView v;
  EXPECT_EQ(v.owner(static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(id))).pid,
            static_cast<std::uint32_t>(getpid()));
  EXPECT_NE(logText("hvmembuf.log").find("which has ended, was released"), std::string::npos);
  // The live holder keeps its slot and its records.
  second.closeInput();
  EXPECT_EQ(second.wait(), 0);
}
}  // namespace
