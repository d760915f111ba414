/*
 * Gives request handlers a common start for a request and a store of serialised records. The store
 * keeps one entry per path and formula: RefreshCache runs the entry's search and drops the records
 * that left the selection, the caller then stores new text for the modified ids, and
 * JoinCachedRecords puts together what is held.
 */
#include "handler.h"

#include <algorithm>

#include "hvrt/hvfunc.h"

namespace hvinfo {

HVIMessage::HVIMessage(OQQuilloSession& s, handlerManager* m) : session(s), manager(m) {}

int HVIMessage::SetRequest(std::uint8_t, std::uint8_t, std::uint8_t, std::uint8_t) {
  return 1;
}

int HVIMessage::setRequestCommon(std::uint8_t format, std::uint8_t cmd, std::uint8_t sub, std::uint8_t fl,
                                 std::uint8_t versionIndex, std::uint8_t highestFormat) {
  formatVersion = format;
  subVersion = sub;
  flags = fl;
  errorCode = 0;
  errorText.clear();
  // The version command is settled before the format check, so a console with a newer format can
  // still ask for it.
  if (cmd == kVersionCommand) {
    command = versionIndex;
    return 1;
  }
  // The index below versionIndex stands for unknown commands: with versionIndex 4, commands 0 to 2
  // stay as they are and the others become 3.
  const std::uint8_t unknown = static_cast<std::uint8_t>(versionIndex - 1);
  command = cmd < unknown ? cmd : unknown;
  if (format > highestFormat) {
    errorCode = kResultFormatTooNew;
    errorText = formatText("%u", static_cast<unsigned>(highestFormat));
    return 0;
  }
  return 1;
}

HandlerCacheEntry* HandlerCache::GetCache(const std::string& path, const std::string& formula) {
  auto& slot = cache_[path + formula];
  if (!slot) slot = std::make_unique<HandlerCacheEntry>(session, path, formula);
  return slot.get();
}

HandlerCacheEntry* HandlerCache::FindCache(const std::string& path, const std::string& formula) {
  auto it = cache_.find(path + formula);
  return it == cache_.end() ? nullptr : it->second.get();
}

std::uint32_t HandlerCache::RefreshCache(HandlerCacheEntry* entry, std::vector<QNOTEID>& modified) {
  if (!entry) return kResultNoCacheEntry;
  modified.clear();
  SearchChanges changes;
  OQSTATUS st = entry->search.getModifiedDocList(changes);
  if (st != 0) {
    entry->search.RestoreSearchTime();
    return st;
  }
  for (QNOTEID id : changes.removed) entry->records.erase(id);
  // What a listing of the whole selection leaves out has left it, also when it selects nothing at all.
  if (changes.listed) {
    // Sorted for the binary search below. With records 1, 2 and 3 and a listing of 3 and 1, record
    // 2 goes.
    std::sort(changes.all.begin(), changes.all.end());
    for (auto it = entry->records.begin(); it != entry->records.end();) {
      if (!std::binary_search(changes.all.begin(), changes.all.end(), it->first))
        it = entry->records.erase(it);
      else
        ++it;
    }
  }
  modified = std::move(changes.modified);
  return 0;
}

int HandlerCache::GetCachedRecord(HandlerCacheEntry* entry, QNOTEID id, std::string& out) {
  if (!entry) return 0;
  auto it = entry->records.find(id);
  if (it == entry->records.end()) return 0;
  out += it->second;
  return 1;
}

void HandlerCache::SetCachedRecord(HandlerCacheEntry* entry, QNOTEID id, const std::string& text) {
  if (entry) entry->records[id] = text;
}

int HandlerCache::RemoveCachedRecord(HandlerCacheEntry* entry, QNOTEID id) {
  if (!entry) return 0;
  return entry->records.erase(id) ? 1 : 0;
}

int HandlerCache::RemoveCachedRecord(QNOTEID id) {
  // Stops at the first entry that holds the id; records under the same id in later entries stay.
  for (auto& [key, entry] : cache_)
    if (entry->records.erase(id)) return 1;
  return 0;
}

void HandlerCache::JoinCachedRecords(HandlerCacheEntry* entry, std::string& out, char sep) {
  out.clear();
  if (!entry) return;
  bool first = true;
  for (const auto& [id, text] : entry->records) {
    // A flag and not out.empty(), so that an empty first record still gets its separator.
    if (!first) out += sep;
    out += text;
    first = false;
  }
}

}  // namespace hvinfo
