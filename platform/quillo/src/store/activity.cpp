// activity: the user activity a database recorded, summed over the day, week and month windows, with one
// entry per day and user.
#include <quillo/nquillo.h>

#include <algorithm>

#include "runtime/runtime.h"
#include "store/db.h"
#include "store/dbpool.h"
#include "store/remote_db.h"

using namespace quillo;
using namespace quillo::store;

namespace {

// One stored activity row. Negative counters are read as 0, and the fields stay 64 bits wide so
// that the sums are only clamped when they are handed out.
struct Row {
  int64_t day;
  std::string user;
  uint64_t uses, reads, writes;
};

// Clamps instead of wrapping: 5,000,000,000 comes out as 4,294,967,295, where a plain cast would
// give 705,032,704.
uint32_t sat(uint64_t v) {
  return static_cast<uint32_t>(std::min<uint64_t>(v, 0xFFFFFFFFu));
}

// Rows carry days since 1970 (UTC), the day of the close of the handle that counted them.
TIMEDATE dateOfDay(int64_t day) {
  return TIMEDATE{QTIME_NO_TIME, static_cast<uint32_t>(day + QDAY_1970) & 0x00FFFFFFu};
}

}  // namespace

extern "C" {

QUILLO_API QSTATUS QSFDbGetUserActivity(QDBHANDLE hDb, uint32_t, QUSERACTIVITY* summary, QMEMHANDLE* hEntries,
                                        uint16_t* count) {
  // The outputs are cleared before the argument check, so a failing call never leaves a stale
  // handle or count.
  if (hEntries) *hEntries = 0;
  if (count) *count = 0;
  if (!summary) return QERR_BAD_ARG;
  *summary = QUSERACTIVITY{};
  summary->first = summary->last = TIMEDATE{QTIME_NO_TIME, 0};
  QSTATUS st;
  if (auto r = findRemoteDb(hDb, st)) {
    std::string entries;
    uint16_t n = 0;
    QUSERACTIVITY got{};
    if ((st = remote::userActivity(*r, got, entries, n))) return st;
    *summary = got;
    if (hEntries && !(*hEntries = rt::newBlock(std::vector<uint8_t>(entries.begin(), entries.end()))))
      return QERR_MEMORY;
    if (count) *count = n;
    return 0;
  }
  auto db = findDbFile(hDb, st);
  if (!db) return st;
  // what this process counted and has not written yet counts as well, for every reader of the file
  writeActivity(db->conn, db->path, db->fileId);
  std::vector<Row> rows;
  {
    // The option and the rows are read inside one read transaction, which ends with this block,
    // before the summing.
    ReadTx rtx(*db);
    if (!(db->infoInt("options", 1) & 1)) return QERR_NOT_RECORDED;
    // The order matters below: the front row is the newest day, the back row the oldest, and
    // entries go out newest first.
    Stmt q(db->prepare("SELECT day, user, uses, reads, writes FROM activity ORDER BY day DESC, user"));
    if (!q) return QERR_INTERNAL;
    int rc;
    while ((rc = q.step()) == SQLITE_ROW)
      rows.push_back({q.i64(0), q.text(1), static_cast<uint64_t>(std::max<int64_t>(q.i64(2), 0)),
                      static_cast<uint64_t>(std::max<int64_t>(q.i64(3), 0)),
                      static_cast<uint64_t>(std::max<int64_t>(q.i64(4), 0))});
    // The loop also ends on an error, and sums over a partial read must not be returned.
    if (rc != SQLITE_DONE) return statusOf(rc);
  }
  int64_t today = modKeyOf(nowTime()) / QTICKS_PER_DAY;
  // window is laid out as window * 3 + counter, so the reads of the week are at 1 * 3 + 1 = 4.
  uint64_t total[3] = {}, window[9] = {};
  const int64_t spans[3] = {1, 7, 30};
  for (const Row& r : rows) {
    uint64_t v[3] = {r.uses, r.reads, r.writes};
    // Age 0 is today and counts in all three windows, age 6 in week and month, age 7 in the month
    // alone, age 30 in none. A day in the future has a negative age and enters the totals only.
    int64_t age = today - r.day;
    for (int k = 0; k < 3; ++k) {
      total[k] += v[k];
      for (int w = 0; w < 3; ++w)
        if (age >= 0 && age < spans[w]) window[w * 3 + k] += v[k];
    }
  }
  if (!rows.empty()) {
    summary->first = dateOfDay(rows.back().day);
    summary->last = dateOfDay(rows.front().day);
  }
  summary->uses = sat(total[0]);
  summary->reads = sat(total[1]);
  summary->writes = sat(total[2]);
  for (int i = 0; i < 9; ++i) summary->counters[i] = sat(window[i]);

  // The count is 16 bits, so at most the 65,535 newest rows become entries; the totals above still
  // cover every row.
  size_t n = std::min<size_t>(rows.size(), 0xFFFF);
  if (hEntries) {
    std::vector<uint8_t> b;
    for (size_t i = 0; i < n; ++i) {
      const Row& r = rows[i];
      putTime(b, dateOfDay(r.day));
      putU32(b, sat(r.uses));
      putU32(b, sat(r.reads));
      putU32(b, sat(r.writes));
      // The length field has 16 bits, so the name is cut to fit it. The name follows without a
      // terminating zero, and a reader must step by its length.
      std::string_view name(r.user.data(), std::min<size_t>(r.user.size(), 0xFFFF));
      putU16(b, static_cast<uint16_t>(name.size()));
      b.insert(b.end(), name.begin(), name.end());
    }
    *hEntries = rt::newBlock(std::move(b));
    if (!*hEntries) return QERR_MEMORY;
  }
  if (count) *count = static_cast<uint16_t>(n);
  return 0;
}
}
