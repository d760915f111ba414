// replhist: the replication history of a database as one block of fixed entries and a text area.
#include <quillo/nquillo.h>

#include <algorithm>

#include "runtime/runtime.h"
#include "store/db.h"
#include "store/remote_db.h"

using namespace quillo;
using namespace quillo::store;

namespace {

// Reads a database's replication history in one read transaction and packs it into a memory block:
// a fixed-size entry per row, then the texts those entries point into. Handles of remote databases
// go to remote::replHistory instead. Row carries a history row from the query to the packing, so
// sorting and encoding run after the transaction has ended.
struct Row {
  std::string partner, database;
  uint16_t direction;
  TIMEDATE time;
};

}  // namespace

extern "C" {

QUILLO_API QSTATUS qcDbReplHistory(QDBHANDLE hDb, uint16_t flags, QMEMHANDLE* h, uint32_t* count) {
  if (h) *h = 0;
  if (count) *count = 0;
  if (!h || !count) return QERR_BAD_ARG;
  QSTATUS st;
  if (auto r = findRemoteDb(hDb, st)) return remote::replHistory(*r, flags, h, count);
  auto db = findDbFile(hDb, st);
  if (!db) return st;
  std::vector<Row> rows;
  {
    ReadTx rtx(*db);
    Stmt q(db->prepare("SELECT partner, direction, time, database FROM repl_history ORDER BY rowid"));
    if (!q) return QERR_INTERNAL;
    int rc;
    while ((rc = q.step()) == SQLITE_ROW)
      rows.push_back({q.text(0), q.text(3), static_cast<uint16_t>(q.i64(1)), q.td(2)});
    if (rc != SQLITE_DONE) return statusOf(rc);
  }
  // The sort is stable, so entries whose partners compare equal keep their rowid order.
  if (flags & QREPLHIST_BYNAME)
    std::stable_sort(rows.begin(), rows.end(),
                     [](const Row& a, const Row& b) { return compareFolded(a.partner, b.partner) < 0; });

  // texts are cut to what the u16 lengths can say
  auto cut = [](const std::string& s) {
    return std::string_view(s.data(), std::min<size_t>(s.size(), 0xFFFF));
  };
  std::vector<uint8_t> b, texts;
  // Text offsets count from the start of the block, so the fields put for an entry must add up to
  // exactly QREPLHIST_ENTRY_SIZE.
  size_t textBase = rows.size() * QREPLHIST_ENTRY_SIZE;
  for (const Row& r : rows) {
    std::string_view partner = cut(r.partner), path = cut(r.database);
    putTime(b, r.time);
    putU16(b, 1);  // entry version
    putU16(b, 0);
    putU16(b, r.direction);
    putU16(b, 0);
    // Taken before the partner is appended: for a first row with a 5-byte partner the offsets are
    // textBase and textBase + 5.
    putU32(b, static_cast<uint32_t>(textBase + texts.size()));
    putU16(b, static_cast<uint16_t>(partner.size()));
    texts.insert(texts.end(), partner.begin(), partner.end());
    putU16(b, static_cast<uint16_t>(path.size()));
    putU32(b, static_cast<uint32_t>(textBase + texts.size()));
    texts.insert(texts.end(), path.begin(), path.end());
    putU32(b, 0);
  }
  if (b.size() + texts.size() > QMEM_MAX) return QERR_TOO_LARGE;
  b.insert(b.end(), texts.begin(), texts.end());
  *h = rt::newBlock(std::move(b));
  if (!*h) return QERR_MEMORY;
  *count = static_cast<uint32_t>(rows.size());
  return 0;
}
}
