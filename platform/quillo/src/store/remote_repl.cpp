// remote_repl: the client side of the replicator's verbs. Notes travel whole with their objects, many to a
// request; the partner writes each batch in one transaction, so a request cut off leaves nothing of it.
#include <quillo/qstatus.h>

#include <cstring>

#include "store/remote_db.h"

namespace quillo::store::remote {

namespace {

// Longer lists are cut by this: 10000 universal ids go out as three requests of 4096, 4096 and
// 1808.
constexpr size_t kUnidsPerRequest = 4096;

std::string blobField(const std::string& bytes) {
  return wire::escape(bytes);
}

}  // namespace

// One instance for the whole process, returned by reference, so a value a caller changes holds for
// every later fetch and write.
ReplBatching& replBatching() {
  static ReplBatching b;
  return b;
}

// The field order is the wire format: getVersion reads the same fields in the same order, so a
// change here needs the same change there. The universal id goes out as its raw bytes.
void putVersion(wire::Writer& w, const ReplVersion& v) {
  w.u32(v.id);
  w.raw(&v.unid, sizeof v.unid);
  w.u32(v.seq);
  w.time(v.seqTime);
  w.u16(v.cls);
  w.u8(v.deleted ? 1 : 0);
}

// Validity is checked once, after the last field, so on false `v` may be partly filled and must
// not be used.
bool getVersion(wire::Reader& r, ReplVersion& v) {
  v.id = r.u32();
  r.raw(&v.unid, sizeof v.unid);
  v.seq = r.u32();
  v.seqTime = r.time();
  v.cls = r.u16();
  v.deleted = r.u8() != 0;
  return r.ok();
}

// A source travels in the store's coding of a note: its objects as unsaved objects keyed by their ids.
void putSource(wire::Writer& w, const CopySource& s) {
  Note n;
  n.row = s.row;
  // The note counts as opened at the sequence it carries, as CopySource has no opened sequence of
  // its own.
  n.openedSeq = s.row.seq;
  n.items = s.items;
  for (const CopyObject& o : s.objects)
    n.pendingObjects.push_back({static_cast<uint32_t>(o.id), static_cast<uint16_t>(o.type), o.name, o.data});
  w.bytes(wire::encodeNote(n));
}

// Reverses putSource. Nothing in `s` is touched until the field has decoded, so a false return
// leaves it as it was; on success earlier objects are replaced, not added to.
bool getSource(wire::Reader& r, CopySource& s) {
  Note n;
  std::string field = r.bytes();
  if (!r.ok() || !wire::decodeNote(field, n)) return false;
  s.row = n.row;
  s.items = std::move(n.items);
  s.objects.clear();
  for (auto& p : n.pendingObjects) s.objects.push_back({p.key, p.type, std::move(p.name), std::move(p.data)});
  return true;
}

// The first reply comes from call, which names the file, the later ones from DbMore by cursor
// alone. Both have the same three fields, so one loop reads them and checks the status of either
// at its top. On failure `out` may hold the batches read so far.
QSTATUS replChanged(const Database& db, int64_t since, std::vector<ReplVersion>& out) {
  out.clear();
  std::vector<std::string> res;
  QSTATUS st =
      call(db, net::Verb::DbReplChanged, {since == INT64_MIN ? std::string() : std::to_string(since)}, res);
  // each reply: an empty field, the batch, the cursor of the next batch ("" for the last)
  while (true) {
    if (st) return st;
    // The size test also covers the cursor in the third field, read below without another check.
    auto batch = res.size() >= 3 ? wire::unescape(res[1]) : std::nullopt;
    if (!batch) return QSTS_REMOTE | QERR_BAD_REPLY;
    wire::Reader r(*batch);
    while (!r.atEnd()) {
      ReplVersion v;
      if (!getVersion(r, v)) return QSTS_REMOTE | QERR_BAD_REPLY;
      out.push_back(v);
    }
    if (res[2].empty()) return 0;
    std::string cursor = res[2];
    st = remoteCall(db.server, net::Verb::DbMore, {cursor}, res);
  }
}

// On success `out` has one entry per requested id in the same order, across all requests, so a
// caller can match the two lists by index.
QSTATUS replVersions(const Database& db, const std::vector<QUNID>& unids,
                     std::vector<std::optional<ReplVersion>>& out) {
  out.clear();
  for (size_t at = 0; at < unids.size(); at += kUnidsPerRequest) {
    size_t n = std::min(kUnidsPerRequest, unids.size() - at);
    wire::Writer w;
    w.raw(unids.data() + at, n * sizeof(QUNID));
    std::vector<std::string> res;
    if (QSTATUS st = call(db, net::Verb::DbReplVersions, {blobField(w.str())}, res)) return st;
    auto raw = res.empty() ? std::nullopt : wire::unescape(res[0]);
    if (!raw) return QSTS_REMOTE | QERR_BAD_REPLY;
    wire::Reader r(*raw);
    for (size_t i = 0; i < n; ++i) {
      // A zero byte stands for a note the file does not have; no version follows it, so the next
      // byte already belongs to the next id.
      if (r.u8() == 0) {
        out.emplace_back();
        continue;
      }
      ReplVersion v;
      if (!getVersion(r, v)) return QSTS_REMOTE | QERR_BAD_REPLY;
      out.emplace_back(v);
    }
    // Bytes left after n answers mean the reply does not fit the request, and the matching by
    // position could not be relied on.
    if (!r.atEnd()) return QSTS_REMOTE | QERR_BAD_REPLY;
  }
  return 0;
}

QSTATUS replFetch(const Database& db, const std::vector<QNOTEID>& ids, std::map<QNOTEID, Fetched>& out) {
  // At least one id per request: a setting of 0 would ask for nothing and the loop could not
  // advance.
  const size_t perRequest = std::max<size_t>(1, replBatching().notes);
  size_t at = 0;
  while (at < ids.size()) {
    size_t n = std::min(perRequest, ids.size() - at);
    wire::Writer w;
    for (size_t i = 0; i < n; ++i) w.u32(ids[at + i]);
    std::vector<std::string> res;
    if (QSTATUS st = call(db, net::Verb::DbReplFetch, {blobField(w.str())}, res)) return st;
    auto raw = res.empty() ? std::nullopt : wire::unescape(res[0]);
    if (!raw) return QSTS_REMOTE | QERR_BAD_REPLY;
    wire::Reader r(*raw);
    // the partner answers a prefix of the ids, as many as its reply holds; the rest are asked again
    size_t answered = 0;
    while (!r.atEnd()) {
      QNOTEID id = r.u32();
      QSTATUS st = static_cast<QSTATUS>(r.u32());
      // Answers must follow the order of the request without gaps, because `answered` alone
      // decides where the next request starts. If 64 ids were asked and 40 answered, the next
      // request begins at the 41st.
      if (!r.ok() || answered >= n || id != ids[at + answered]) return QSTS_REMOTE | QERR_BAD_REPLY;
      ++answered;
      // The remote flag is masked off so that the status matches with or without it. The id still
      // counts as answered, or it would be asked for again; an entry with a status carries no note
      // to skip.
      if ((st & ~QSTS_REMOTE) == QERR_NOTE_INVALID) continue;  // gone since it was listed
      if (st) return st;
      Fetched f;
      f.bytes = r.u64();
      if (!getSource(r, f.note)) return QSTS_REMOTE | QERR_BAD_REPLY;
      out[id] = std::move(f);
    }
    // Without progress the same ids would be requested forever.
    if (answered == 0) return QSTS_REMOTE | QERR_BAD_REPLY;
    at += answered;
  }
  return 0;
}

// `results` grows batch by batch in the order of `notes`. When a later request fails, it holds the
// results of the batches already answered, which stay written in the partner's file.
QSTATUS replWrite(const Database& db, const std::vector<ReplWrite>& notes, std::vector<QSTATUS>& results) {
  results.clear();
  if (db.readOnly()) return QERR_READONLY;
  ReplBatching& b = replBatching();
  size_t at = 0;
  while (at < notes.size()) {
    wire::Writer w;
    size_t n = 0;
    w.u32(0);  // the count, set below
    // The size is tested before a note is added, so a batch may pass the limit by its last note,
    // and a single note larger than the limit still goes out alone.
    while (at + n < notes.size() && n < std::max<size_t>(1, b.notes) &&
           (n == 0 || w.str().size() < b.bytes)) {
      w.u8(notes[at + n].force ? 1 : 0);
      putSource(w, *notes[at + n].note);
      ++n;
    }
    // Overwrites the four bytes reserved at the start, lowest byte first: 64 notes give 40 00 00
    // 00 in hex.
    for (int i = 0; i < 4; ++i) w.str()[static_cast<size_t>(i)] = static_cast<char>(n >> (8 * i));
    std::vector<std::string> res;
    if (QSTATUS st = call(db, net::Verb::DbReplWrite, {blobField(w.str())}, res)) return st;
    auto raw = res.empty() ? std::nullopt : wire::unescape(res[0]);
    // Exactly one 32-bit status per note sent; any other length could not be assigned to the
    // notes.
    if (!raw || raw->size() != 4 * n) return QSTS_REMOTE | QERR_BAD_REPLY;
    wire::Reader r(*raw);
    for (size_t i = 0; i < n; ++i) results.push_back(static_cast<QSTATUS>(r.u32()));
    at += n;
    // The counter lives in the shared settings and runs on across calls, so the number passed on
    // is not the batch's place within this call.
    size_t batch = b.written++;
    if (b.afterWrite) b.afterWrite(batch);
  }
  return 0;
}

QSTATUS replHistorySet(const Database& db, int direction, const TIMEDATE& time,
                       const std::string& callerPath) {
  std::vector<std::string> res;
  std::string t = wire::escape(std::string_view(reinterpret_cast<const char*>(&time), sizeof time));
  return call(db, net::Verb::DbReplHistSet, {std::to_string(direction), t, callerPath}, res);
}

// Goes through remoteCall rather than call, since there is no open database yet whose file could
// be the first argument.
QSTATUS findTemplate(std::string_view server, const std::string& name, std::string& rel) {
  std::vector<std::string> res;
  if (QSTATUS st = remoteCall(server, net::Verb::DbTemplate, {name}, res)) return st;
  if (res.empty() || res[0].empty()) return QSTS_REMOTE | QERR_BAD_REPLY;
  rel = res[0];
  return 0;
}

}  // namespace quillo::store::remote
