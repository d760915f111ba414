// Note-id maps of the document-examining triggers.
#include "hvnrt/hvidlist.h"

#include <new>

#include "hvrt/hvunit.h"

namespace {
// Keeps a firing count and a seen mark for each note id. A pass clears the marks with
// InitializeIDList, sets them through MatchInIDList or AddIDToIDList, then sweeps with
// DeleteUnmarkedIDsFromIDList. The map owns its heap entries, so the sweep and FreeIDList delete
// them and CopyIDList duplicates them.
constexpr std::int16_t kCapped = 3;  // highest count of capped mode (and of any reported level)
}

HVNRT_API void InitializeIDList(IdMap** map) {
  HV_GUARD_BEGIN
  if (!map) return;
  if (!*map) {
    *map = new (std::nothrow) IdMap;
    return;
  }
  for (auto& [id, entry] : **map) entry->mark = 0;
  HV_GUARD_END
}

HVNRT_API void AddIDToIDList(IdMap* map, std::uint32_t noteId) {
  HV_GUARD_BEGIN
  if (!map || map->count(noteId)) return;
  // Starts marked, so that the sweep of the same pass keeps a note just met.
  auto* entry = new (std::nothrow) idList{1, 1};
  if (!entry) return;
  try {
    map->emplace(noteId, entry);
  } catch (const std::bad_alloc&) {
    delete entry;
  }
  HV_GUARD_END
}

HVNRT_API void UpdateIDList(idList* entry, std::int32_t fired, std::int32_t maxFires, std::int32_t capped) {
  HV_GUARD_BEGIN
  if (!entry) return;
  // Set before the early return, because a note that did not fire was still seen.
  entry->mark = 1;
  if (!fired || entry->count == -1) return;
  if (capped || maxFires == -1) {
    if (entry->count < kCapped) ++entry->count;
  } else if (entry->count < maxFires) {
    ++entry->count;
  } else {
    // With maxFires 2 the count runs 1, 2, -1 and then stays at -1.
    entry->count = -1;
  }
  HV_GUARD_END
}

HVNRT_API std::int32_t MatchInIDList(std::uint32_t noteId, IdMap* map, std::int32_t* level,
                                     std::int32_t fired, std::int32_t maxFires, std::int32_t capped) {
  HV_GUARD_BEGIN
  auto found = map ? map->find(noteId) : IdMap::iterator{};
  if (!map || found == map->end()) {
    if (level) *level = 1;
    return 0;
  }
  idList* entry = found->second;
  UpdateIDList(entry, fired, maxFires, capped);
  if (level) *level = entry->count > kCapped ? kCapped : entry->count;
  return 1;
  HV_GUARD_END
}

HVNRT_API bool DeleteUnmarkedIDsFromIDList(IdMap* map) {
  HV_GUARD_BEGIN
  if (!map) return false;
  for (auto it = map->begin(); it != map->end();) {
    if (it->second->mark == 0) {
      delete it->second;
      it = map->erase(it);
    } else {
      ++it;
    }
  }
  return !map->empty();
  HV_GUARD_END
}

HVNRT_API void FreeIDList(IdMap* map) {
  HV_GUARD_BEGIN
  if (!map) return;
  for (auto& [id, entry] : *map) delete entry;
  delete map;
  HV_GUARD_END
}

HVNRT_API IdMap* CopyIDList(const IdMap* map, bool* failed) {
  HV_GUARD_BEGIN
  if (failed) *failed = false;
  if (!map) return nullptr;
  auto* copy = new (std::nothrow) IdMap;
  if (!copy) {
    // Tells a failed copy from a null source, which also returns null.
    if (failed) *failed = true;
    return nullptr;
  }
  try {
    // Entries are cloned, as two maps sharing one would both delete it.
    for (const auto& [id, entry] : *map) copy->emplace(id, new idList(*entry));
  } catch (const std::bad_alloc&) {
    FreeIDList(copy);
    if (failed) *failed = true;
    return nullptr;
  }
  return copy;
  HV_GUARD_END
}
