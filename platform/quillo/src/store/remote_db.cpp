// remote_db: the client side of the database verbs. A note travels whole (row and items) in one round trip;
// items are then read and changed in this process and the note goes back whole when it is saved.
#include "store/remote_db.h"

#include <quillo/qstatus.h>

#include <cstring>

#include "store/store.h"
#include "store/wire.h"

namespace quillo::store::remote {

namespace {

// No time travels as an empty field, a given one as its escaped bytes.
std::string timeField(const TIMEDATE* t) {
  return t ? wire::escape(std::string_view(reinterpret_cast<const char*>(t), sizeof *t)) : std::string();
}

// Only a field of exactly `n` bytes once unescaped is copied; a shorter or longer one leaves `out`
// untouched. Callers pass the size of the target, so the copy cannot overrun it.
bool fixed(const std::string& field, void* out, size_t n) {
  auto raw = wire::unescape(field);
  if (!raw || raw->size() != n) return false;
  std::memcpy(out, raw->data(), n);
  return true;
}

// The common end of both ways to open a note. The note is tied to this process's database handle
// before it is registered, so nobody can reach it through `*h` without one. A zero handle is a
// failure on this side and so carries no remote flag.
QSTATUS noteFromReply(QDBHANDLE hDb, const std::vector<std::string>& res, QNOTEHANDLE* h) {
  auto n = std::make_shared<Note>();
  if (res.empty() || !wire::decodeNote(res[0], *n)) return QSTS_REMOTE | QERR_BAD_REPLY;
  n->db = hDb;
  *h = rt::addObject(std::move(n));
  return *h ? 0 : QERR_MEMORY;
}

}  // namespace

// Puts the file in front of the verb's own arguments; `args` is taken by value, so the insertion
// does not touch the caller's list. DbMore names a cursor instead of a file and therefore goes to
// remoteCall directly.
QSTATUS call(const Database& db, net::Verb verb, std::vector<std::string> args,
             std::vector<std::string>& results) {
  args.insert(args.begin(), db.remoteFile);
  return remoteCall(db.server, verb, args, results);
}

void close(const Database& db) {
  std::vector<std::string> res;
  // The status is dropped, as closing has no way to report a failure.
  call(db, net::Verb::DbClose, {}, res);
}

QSTATUS info(const Database& db, Info& out) {
  std::vector<std::string> res;
  if (QSTATUS st = call(db, net::Verb::DbInfo, {}, res)) return st;
  auto buffer = res.size() >= 5 ? wire::unescape(res[0]) : std::nullopt;
  uint64_t change = 0, design = 0;
  // The fields are parsed straight into `out` from left to right, so a bad later field can leave
  // the ids before it already replaced. Use `out` only when the status is 0.
  if (!buffer || !fixed(res[1], &out.dbId, sizeof out.dbId) || !fixed(res[2], &out.repl, sizeof out.repl) ||
      !wire::parseDecimal(res[3], change) || !wire::parseDecimal(res[4], design))
    return QSTS_REMOTE | QERR_BAD_REPLY;
  out.buffer = std::move(*buffer);
  out.lastChange = static_cast<int64_t>(change);
  out.lastDesign = static_cast<int64_t>(design);
  return 0;
}

QSTATUS openNote(QDBHANDLE hDb, const Database& db, QNOTEID id, uint32_t flags, QNOTEHANDLE* h) {
  std::vector<std::string> res;
  if (QSTATUS st = call(db, net::Verb::DbNote, {wire::decimal(id), wire::decimal(flags)}, res)) return st;
  return noteFromReply(hDb, res, h);
}

QSTATUS openNoteByUnid(QDBHANDLE hDb, const Database& db, const QUNID& unid, uint16_t flags, QNOTEHANDLE* h) {
  std::vector<std::string> res;
  std::string u = wire::escape(std::string_view(reinterpret_cast<const char*>(&unid), sizeof unid));
  if (QSTATUS st = call(db, net::Verb::DbNoteUnid, {u, wire::decimal(flags)}, res)) return st;
  return noteFromReply(hDb, res, h);
}

QSTATUS saveNote(const Database& db, Note& n, uint16_t flags) {
  if (db.readOnly()) return QERR_READONLY;
  std::vector<std::string> res;
  // The whole note is sent, and the reply holds it as saved; takeSaved puts that state into `n`,
  // so the caller goes on with the server's row and items.
  if (QSTATUS st = call(db, net::Verb::DbUpdate, {wire::decimal(flags), wire::encodeNote(n)}, res)) return st;
  return takeSaved(res, n);
}

QSTATUS takeSaved(const std::vector<std::string>& res, Note& n) {
  // Decoding into a separate note keeps `n` whole when the reply is bad. Only the row, the
  // sequence and the items are then taken over; `n.db` is not touched, so the note stays tied to
  // the same open database.
  Note saved;
  if (res.empty() || !wire::decodeNote(res[0], saved)) return QSTS_REMOTE | QERR_BAD_REPLY;
  n.row = saved.row;
  n.openedSeq = saved.openedSeq;
  n.items = std::move(saved.items);
  n.pendingObjects.clear();
  n.changed();
  return 0;
}

QSTATUS deleteNote(const Database& db, QNOTEID id, uint16_t flags) {
  if (db.readOnly()) return QERR_READONLY;
  std::vector<std::string> res;
  return call(db, net::Verb::DbDelete, {wire::decimal(id), wire::decimal(flags)}, res);
}

// Matches arrive in batches, and `routine` is called here for each of them between round trips. A
// result of three batches takes one DbSearch and two DbMore calls, the third reply having an empty
// cursor.
QSTATUS search(const Database& db, const std::vector<uint8_t>* formula, uint16_t flags, uint16_t classMask,
               const TIMEDATE* since, QSEARCHROUTINE routine, void* ctx, TIMEDATE* until) {
  std::string f =
      formula
          ? wire::escape(std::string_view(reinterpret_cast<const char*>(formula->data()), formula->size()))
          : std::string();
  std::vector<std::string> res;
  QSTATUS st =
      call(db, net::Verb::DbSearch,
           {formula ? "1" : "0", f, wire::decimal(flags), wire::decimal(classMask), timeField(since)}, res);
  TIMEDATE end{};
  bool first = true;
  // each reply: the end time, the batch, the cursor of the next batch ("" for the last)
  while (true) {
    // Tests the status of the DbSearch above on the first pass and of the DbMore at the loop's end
    // on later ones.
    if (st) return st;
    // The end time is taken from the first reply only; later replies must still have three fields,
    // but their first is not read.
    if (res.size() < 3 || (first && !fixed(res[0], &end, sizeof end))) return QSTS_REMOTE | QERR_BAD_REPLY;
    first = false;
    auto batch = wire::unescape(res[1]);
    if (!batch) return QSTS_REMOTE | QERR_BAD_REPLY;
    wire::Reader r(*batch);
    // Copied because `res` is filled again by the next DbMore.
    std::string cursor = res[2];
    while (!r.atEnd()) {
      QSEARCHMATCH m;
      bool hasSummary = false;
      std::string summary;
      if (!wire::getMatch(r, m, hasSummary, summary)) return QSTS_REMOTE | QERR_BAD_REPLY;
      // A status other than 0 from the routine stops the search and is returned as it is, without
      // the remote flag.
      if (QSTATUS s = routine(ctx, &m, hasSummary ? summary.data() : nullptr)) {
        // The server is told of the early stop only while a cursor is open; after the last batch
        // there is nothing to end. The outcome of this call is ignored, so the routine's status is
        // what the caller sees.
        if (!cursor.empty()) remoteCall(db.server, net::Verb::DbMore, {cursor, "end"}, res);
        return s;
      }
    }
    if (cursor.empty()) break;
    st = remoteCall(db.server, net::Verb::DbMore, {cursor}, res);
  }
  // Set only once every batch has been delivered; a search that failed or was stopped leaves it
  // alone.
  if (until) *until = end;
  return 0;
}

QSTATUS changedIds(const Database& db, uint16_t classMask, const TIMEDATE* since, std::vector<QNOTEID>& ids,
                   TIMEDATE* endTime) {
  std::vector<std::string> res;
  ids.clear();
  if (QSTATUS st = call(db, net::Verb::DbChanged, {wire::decimal(classMask), timeField(since)}, res))
    return st;
  TIMEDATE end{};
  auto raw = res.size() >= 2 ? wire::unescape(res[1]) : std::nullopt;
  // Both fields are checked before an id is added, so `ids` stays empty on a bad reply.
  if (!raw || !fixed(res[0], &end, sizeof end) || raw->size() % 4) return QSTS_REMOTE | QERR_BAD_REPLY;
  wire::Reader r(*raw);
  while (!r.atEnd()) ids.push_back(r.u32());
  if (endTime) *endTime = end;
  // An empty list is reported as a status of its own, after `endTime` is set, so the caller has
  // the time in that case too.
  return ids.empty() ? QERR_NO_MODIFIED_NOTES : 0;
}

QSTATUS replHistory(const Database& db, uint16_t flags, QMEMHANDLE* h, uint32_t* count) {
  std::vector<std::string> res;
  if (QSTATUS st = call(db, net::Verb::DbReplHist, {wire::decimal(flags)}, res)) return st;
  uint64_t n = 0;
  auto raw = res.size() >= 2 ? wire::unescape(res[0]) : std::nullopt;
  if (!raw || !wire::parseDecimal(res[1], n) || n > 0xFFFFFFFFu) return QSTS_REMOTE | QERR_BAD_REPLY;
  *h = rt::newBlock(std::vector<uint8_t>(raw->begin(), raw->end()));
  // `*count` is written only after the block exists, so it is valid only together with a handle.
  if (!*h) return QERR_MEMORY;
  *count = static_cast<uint32_t>(n);
  return 0;
}

}  // namespace quillo::store::remote
