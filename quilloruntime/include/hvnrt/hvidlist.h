// Note-id maps: which documents a trigger has seen in its searches and how far each has escalated. A search
// pass clears the marks, marks or adds every document it finds and then drops those left unmarked.
#pragma once
#include <cstdint>
#include <map>

#include "hvnrt/export.h"

struct idList {
  std::uint16_t mark;  // 1: seen in the current pass
  std::int16_t count;  // escalation count; -1 once the document fired as often as the trigger allows
};

// Made by InitializeIDList, released by FreeIDList (with its entries).
using IdMap = std::map<std::uint32_t, idList*>;

// Creates an empty map when *map is null, else clears the mark of every entry.
HVNRT_API void InitializeIDList(IdMap** map);
// Adds noteId with mark 1 and count 1 unless it is present.
HVNRT_API void AddIDToIDList(IdMap* map, std::uint32_t noteId);
// 0 when noteId is absent (*level 1, nothing added); 1 when present, after UpdateIDList on its entry, with
// *level its count (at most 3; -1 stays -1).
HVNRT_API std::int32_t MatchInIDList(std::uint32_t noteId, IdMap* map, std::int32_t* level,
                                     std::int32_t fired, std::int32_t maxFires, std::int32_t capped);
// Marks the entry; when fired, raises its count (capped or maxFires -1: up to 3; else up to maxFires, then
// -1).
HVNRT_API void UpdateIDList(idList* entry, std::int32_t fired, std::int32_t maxFires, std::int32_t capped);
// Drops the unmarked entries; true when entries remain.
HVNRT_API bool DeleteUnmarkedIDsFromIDList(IdMap* map);
// Releases every entry and the map; nothing for null.
HVNRT_API void FreeIDList(IdMap* map);
// A map with entries of its own, equal to map's; null for null, and when memory runs out (*failed then set,
// when given).
HVNRT_API IdMap* CopyIDList(const IdMap* map, bool* failed = nullptr);
