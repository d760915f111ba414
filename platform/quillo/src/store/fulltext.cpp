// fulltext: the index and search calls. Nothing is indexed; a search reads the text items of every document.
#include <quillo/nquillo.h>
#include <quillo/qextmgr.h>
#include <quillo/qstatus.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/dispatch.h"
#include "store/db.h"
#include "store/remote_db.h"
#include "store/store.h"

using namespace quillo;
using namespace quillo::store;

namespace {

// Appends to `out` without clearing it. A failed step leaves the ids read so far in place, so
// callers use the list only when the status is 0. The ascending order decides which documents a
// limited search returns.
QSTATUS liveDocuments(Database& db, std::vector<QNOTEID>& out) {
  Stmt q(db.prepare("SELECT note_id FROM note WHERE class = 1 AND deleted = 0 ORDER BY note_id"));
  if (!q) return QERR_FILE_IO;
  int rc;
  while ((rc = q.step()) == SQLITE_ROW) out.push_back(static_cast<QNOTEID>(q.i64(0)));
  return rc == SQLITE_DONE ? 0 : statusOf(rc);
}

// The entries of a text or text-list value (layout without the type word); nothing for other types.
std::vector<std::string> texts(const Item& it) {
  std::vector<std::string> out;
  const auto& v = it.value;
  if (it.type == QTYPE_TEXT) {
    out.emplace_back(v.begin(), v.end());
  } else if (it.type == QTYPE_TEXT_LIST && v.size() >= 2) {
    // The count comes first, then one length word per entry, then the texts end to end. With
    // lengths 3 and 1 the count is 2, `pos` starts at 6, and the entries lie at bytes 6 to 8 and
    // at byte 9.
    size_t count = getU16(v.data());
    size_t pos = 2 + 2 * count;
    // All length words must lie inside the value, or the loop would read them past its end.
    if (pos > v.size()) return out;
    for (size_t i = 0; i < count; ++i) {
      size_t len = getU16(v.data() + 2 + 2 * i);
      if (pos + len > v.size()) break;  // a damaged value yields what it holds
      out.emplace_back(reinterpret_cast<const char*>(v.data() + pos), len);
      pos += len;
    }
  }
  return out;
}

// `folded` must already be folded, as only the item side is folded here. A match has to lie within
// one entry of a list. An empty query matches any note with at least one entry, even an empty one.
bool containsQuery(const std::vector<Item>& items, const std::string& folded) {
  for (const auto& it : items)
    for (const auto& t : texts(it))
      if (fold(t).find(folded) != std::string::npos) return true;
  return false;
}

}  // namespace

extern "C" {

QUILLO_API QSTATUS QSFFTIndex(QDBHANDLE hDb, uint16_t options, const char* stopFile, uint32_t* stats) {
  return rt::hooked(QEVT_FTINDEX, {rt::slot(hDb), rt::slot(options), rt::slot(stopFile), rt::slot(stats)},
                    [&]() -> QSTATUS {
                      QSTATUS st;
                      if (auto r = findRemoteDb(hDb, st)) {
                        // The reply goes to a local array first, so a failed remote call leaves
                        // `stats` untouched. When given, `stats` needs room for four values.
                        uint32_t got[4] = {};
                        if ((st = remote::ftIndex(*r, options, got))) return st;
                        if (stats) std::memcpy(stats, got, sizeof got);
                        return 0;
                      }
                      auto db = findDbFile(hDb, st);
                      if (!db) return st;
                      std::vector<QNOTEID> ids;
                      {
                        ReadTx tx(*db);
                        if ((st = liveDocuments(*db, ids))) return st;
                      }
                      if (stats) {
                        // A local file is only counted: the first value is the number of live
                        // documents.
                        stats[0] = static_cast<uint32_t>(ids.size());
                        stats[1] = stats[2] = stats[3] = 0;
                      }
                      return 0;
                    });
}

QUILLO_API QSTATUS QSFFTSearch(QDBHANDLE hDb, QHANDLE* hSearch, QHANDLE hColl, const char* query,
                               uint32_t options, uint16_t limit, QHANDLE idTable, uint32_t* numDocs) {
  return rt::hooked(QEVT_FTSEARCH,
                    {rt::slot(hDb), rt::slot(hSearch), rt::slot(hColl), rt::slot(query), rt::slot(options),
                     rt::slot(limit), rt::slot(idTable), rt::slot(numDocs)},
                    [&]() -> QSTATUS {
                      // Set before the first check, so that the error returns below leave a count
                      // of 0.
                      if (numDocs) *numDocs = 0;
                      if (!query) return QERR_BAD_ARG;
                      QSTATUS st;
                      auto r = findRemoteDb(hDb, st);
                      auto db = r ? r : findDbFile(hDb, st);
                      if (!db) return st;
                      // Checked before the search, so a bad handle costs no reading of documents.
                      if (idTable && !rt::find<IdTable>(idTable)) return QERR_BAD_HANDLE;
                      std::string folded = fold(query);
                      std::vector<QNOTEID> hits;
                      if (r) {
                        // the partner reads its documents; the hits come back in one reply
                        if ((st = remote::ftSearch(*r, query, options, limit, hits))) return st;
                      } else {
                        ReadTx tx(*db);
                        std::vector<QNOTEID> ids;
                        if ((st = liveDocuments(*db, ids))) return st;
                        for (QNOTEID id : ids) {
                          // A limit of 0 means no limit. With a limit of 2 and matches in notes 4,
                          // 9 and 12, the loop ends after 9 without loading another note, and the
                          // count reported is 2.
                          if (limit && hits.size() >= limit) break;
                          std::vector<Item> items;
                          if ((st = db->loadItems(id, false, items))) return st;
                          if (containsQuery(items, folded)) hits.push_back(id);
                        }
                      }
                      // Hits join what the table already holds; ids already there still count in
                      // `numDocs`.
                      if (idTable)
                        for (QNOTEID id : hits)
                          if ((st = IDInsert(idTable, id, nullptr))) return st;
                      if (numDocs) *numDocs = static_cast<uint32_t>(hits.size());
                      return 0;
                    });
}
}
