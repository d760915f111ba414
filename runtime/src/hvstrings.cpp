// Message-text catalogue: a slot table of 500 texts built on first use from the data table.
#include "hvrt/hvstrings.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <mutex>

namespace {
struct Entry {
  std::int32_t number;
  const char* text;
};
constexpr Entry kTexts[] = {
#include "hvstrings.tbl"
};
constexpr std::int32_t kSlots = 500;
constexpr std::int32_t kFallback = 499;

std::array<const char*, kSlots> gSlots{};
std::atomic<bool> gBuilt{false};
std::mutex gBuildLock;

void build() {
  std::lock_guard<std::mutex> lock(gBuildLock);
  // Another thread may have built the table while this one waited for the lock.
  if (gBuilt.load(std::memory_order_relaxed)) return;
  gSlots.fill(nullptr);
  // Numbers outside 0 to 499 are skipped, and of two entries with the same number the later one
  // wins.
  for (const Entry& e : kTexts)
    if (e.number >= 0 && e.number < kSlots) gSlots[static_cast<std::size_t>(e.number)] = e.text;
  // The release store pairs with the acquire load in GetStringPtr: a reader that sees true also
  // sees the filled slots.
  gBuilt.store(true, std::memory_order_release);
}
}  // namespace

const char* GetStringPtr(std::int32_t number) {
  if (!gBuilt.load(std::memory_order_acquire)) build();
  if (number >= 0 && number < kSlots && gSlots[static_cast<std::size_t>(number)] != nullptr)
    return gSlots[static_cast<std::size_t>(number)];
  std::printf("id string: %d\n", number);
  std::fflush(stdout);
  // Null if the data table has no entry 499.
  return gSlots[kFallback];
}

std::int32_t FreeStringPtrs() {
  std::lock_guard<std::mutex> lock(gBuildLock);
  if (!gBuilt.load(std::memory_order_relaxed)) return 0;
  // The texts are constants, so pointers handed out earlier stay valid; the next GetStringPtr
  // builds the table again.
  gSlots.fill(nullptr);
  gBuilt.store(false, std::memory_order_release);
  return 1;
}
