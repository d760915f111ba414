#include "os/epoch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {
std::atomic<int> destroyed{0};

struct Box {
  static constexpr std::uint64_t kLive = 0x5AFE5AFE5AFE5AFEull;
  std::uint64_t magic = kLive;
  std::uint64_t value = 0;
};
void destroyBox(void* p) {
  auto* b = static_cast<Box*>(p);
  b->magic = 0;
  delete b;
  destroyed.fetch_add(1);
}

// Collects until n objects are destroyed or a generous deadline passes.
bool collectUntil(int n) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (destroyed.load() < n && std::chrono::steady_clock::now() < deadline) {
    os::epoch::collect();
    std::this_thread::yield();
  }
  return destroyed.load() >= n;
}

TEST(EpochTest, AReaderInsideHoldsBackWhatWasRetiredAfterItCameIn) {
  destroyed = 0;
  std::atomic<int> step{0};
  std::thread reader([&] {
    os::epoch::Guard outer;
    {
      os::epoch::Guard nested;  // leaving the inner guard does not end the outer one
    }
    step = 1;
    while (step.load() != 2) std::this_thread::yield();
  });
  while (step.load() != 1) std::this_thread::yield();
  os::epoch::retire(new Box, destroyBox);
  EXPECT_EQ(os::epoch::collect(), 1u);
  EXPECT_EQ(destroyed.load(), 0) << "freed while a reader that may hold it is inside";
  step = 2;
  reader.join();
  EXPECT_TRUE(collectUntil(1));
  EXPECT_EQ(os::epoch::collect(), 0u);
  // With nobody inside, a retire of this thread is due at its next collect.
  os::epoch::retire(new Box, destroyBox);
  EXPECT_EQ(os::epoch::collect(), 0u);
  EXPECT_EQ(destroyed.load(), 2);
}

TEST(EpochTest, WhatAnEndedThreadRetiredIsFreedByAnother) {
  destroyed = 0;
  std::atomic<bool> inside{false}, release{false};
  std::thread holder([&] {
    os::epoch::Guard g;
    inside = true;
    while (!release) std::this_thread::yield();
  });
  while (!inside) std::this_thread::yield();
  std::thread([] {
    for (int i = 0; i < 3; ++i) os::epoch::retire(new Box, destroyBox);
  }).join();
  EXPECT_EQ(destroyed.load(), 0);
  release = true;
  holder.join();
  EXPECT_TRUE(collectUntil(3));
}

// Readers follow a pointer that a writer keeps replacing: every object they reach is live (the sanitizer
// and the magic word see any that was freed), and everything retired is freed in the end. The writer starts
// once every reader reads and goes on until they have read a while beside it: on a loaded machine a reader
// thread may not run at all during a fixed number of swaps.
TEST(EpochTest, ReadersNeverReachAFreedObject) {
  destroyed = 0;
  std::atomic<Box*> current{new Box};
  std::atomic<bool> stop{false};
  std::atomic<long> dead{0}, reads{0};
  std::atomic<int> reading{0};
  constexpr int kReaders = 4;
  std::vector<std::thread> readers;
  for (int t = 0; t < kReaders; ++t)
    readers.emplace_back([&] {
      bool first = true;
      while (!stop) {
        os::epoch::Guard g;
        Box* b = current.load(std::memory_order_acquire);
        for (int i = 0; i < 8; ++i)
          if (b->magic != Box::kLive) dead.fetch_add(1);
        reads.fetch_add(1);
        if (first) reading.fetch_add(1);
        first = false;
      }
    });
  while (reading.load() < kReaders) std::this_thread::yield();
  constexpr int kSwaps = 5000;
  constexpr long kReadsBeside = 20000;
  const long readsBefore = reads.load();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int swaps = 0;
  for (; swaps < kSwaps ||
         (reads.load() - readsBefore < kReadsBeside && std::chrono::steady_clock::now() < deadline);
       ++swaps) {
    auto* next = new Box;
    next->value = static_cast<std::uint64_t>(swaps);
    os::epoch::retire(current.exchange(next, std::memory_order_acq_rel), destroyBox);
  }
  const long readsBeside = reads.load() - readsBefore;
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(dead.load(), 0);
  EXPECT_GE(readsBeside, kReadsBeside);
  EXPECT_TRUE(collectUntil(swaps));
  destroyBox(current.load());
}
}  // namespace
