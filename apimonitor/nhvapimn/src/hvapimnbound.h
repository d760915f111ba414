// The bound of the extension's maps (caches and mail lists): entries carry the time they were added (member
// `at`, monotonic ms); at the limit the entries older than the age limit go first, and when too few of them
// are old, the oldest, down to seven eighths of the limit, so that pruning is not paid on every add.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "os/clock.h"

namespace hvapimn {
template <class Map>
void prune(Map& map, std::size_t limit, std::uint64_t ageMs) {
  if (map.size() < limit) return;
  const std::uint64_t now = os::clock::steadyMs();
  for (auto it = map.begin(); it != map.end();)
    it = now - it->second.at > ageMs ? map.erase(it) : std::next(it);
  const std::size_t keep = limit - std::max<std::size_t>(1, limit / 8);
  if (map.size() <= keep) return;
  std::vector<std::uint64_t> ages;
  ages.reserve(map.size());
  for (const auto& e : map) ages.push_back(e.second.at);
  std::size_t drop = map.size() - keep;
  std::nth_element(ages.begin(), ages.begin() + static_cast<std::ptrdiff_t>(drop - 1), ages.end());
  const std::uint64_t cut = ages[drop - 1];
  for (auto it = map.begin(); it != map.end() && drop > 0;) {
    if (it->second.at <= cut) {
      it = map.erase(it);
      --drop;
    } else {
      ++it;
    }
  }
}

// Enters or replaces the entry of key; a new key may first make room.
template <class Map, class Key, class Entry>
void put(Map& map, Key&& key, Entry&& entry, std::size_t limit, std::uint64_t ageMs) {
  auto it = map.find(key);
  if (it != map.end()) {
    it->second = std::forward<Entry>(entry);
    return;
  }
  prune(map, limit, ageMs);
  map.emplace(std::forward<Key>(key), std::forward<Entry>(entry));
}
}  // namespace hvapimn
