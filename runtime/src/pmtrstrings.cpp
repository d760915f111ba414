// Numbered log-message catalogue: an ordered map from message number to text, built on first use.
#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

#include "hvrt/hvlogs.h"
#include "hvrt/hvstrings.h"
#include "hvrt/hvunit.h"

namespace {
struct Entry {
  std::int32_t number;
  const char* text;
};
constexpr Entry kTexts[] = {
#include "pmtrstrings.tbl"
};
// The number whose text answers an unknown number; the table must contain it, since at() throws
// without it.
constexpr std::int32_t kFallback = 1;

std::unique_ptr<std::map<std::int32_t, const char*>> gMap;
std::atomic<bool> gBuilt{false};
std::mutex gBuildLock;

void build() {
  HV_GUARD_BEGIN
  std::lock_guard<std::mutex> lock(gBuildLock);
  // A thread that waited for the lock finds the map already built; the mutex gives the ordering,
  // so a relaxed load is enough.
  if (gBuilt.load(std::memory_order_relaxed)) return;
  auto map = std::make_unique<std::map<std::int32_t, const char*>>();
  // emplace keeps the first text when a number occurs twice.
  for (const Entry& e : kTexts) map->emplace(e.number, e.text);
  gMap = std::move(map);
  // Stored last: a lookup that sees true through its acquire load also sees the finished map.
  gBuilt.store(true, std::memory_order_release);
  HV_GUARD_END_AS("pmtrstrings")
}
}  // namespace

const char* pmtrGetStringPtr(std::int32_t number) {
  HV_GUARD_BEGIN
  if (!gBuilt.load(std::memory_order_acquire)) build();
  auto it = gMap->find(number);
  if (it != gMap->end()) return it->second;
  std::printf("id string: %d\n", number);
  std::fflush(stdout);
  return gMap->at(kFallback);
  HV_GUARD_END_AS("pmtrstrings")
}

void pmtrTermStrings() {
  HV_GUARD_BEGIN
  std::lock_guard<std::mutex> lock(gBuildLock);
  if (!gBuilt.load(std::memory_order_relaxed)) return;
  gMap.reset();
  // With the flag cleared, the next lookup builds the map anew.
  gBuilt.store(false, std::memory_order_release);
  HV_GUARD_END_AS("pmtrstrings")
}
