// remote_object: the client side of the object verbs. Objects travel with their note while they fit a part
// (kPart, so that an escaped request stays within a protocol frame); larger ones go ahead in parts under a
// token the save names, and come back in parts read by offset.
#include <quillo/qstatus.h>

#include <algorithm>
#include <cstring>

#include "store/remote_db.h"
#include "store/wire.h"

namespace quillo::store::remote {

namespace {

constexpr size_t kPart = 4u << 20;

QSTATUS badReply() {
  return QSTS_REMOTE | QERR_BAD_REPLY;
}

bool readPart(const std::vector<std::string>& res, ObjectData& o, uint64_t& total, std::string& part) {
  uint64_t type = 0;
  if (res.size() < 5 || !wire::parseDecimal(res[0], type) || type > 0xFFFF ||
      !wire::parseDecimal(res[3], total))
    return false;
  o.type = static_cast<uint16_t>(type);
  o.name.reset();
  if (res[1] == "1") {
    auto name = wire::unescape(res[2]);
    if (!name) return false;
    o.name = std::move(*name);
  }
  auto bytes = wire::unescape(res[4]);
  if (!bytes) return false;
  part = std::move(*bytes);
  return true;
}

// Sends the objects beyond what one request carries ahead in parts; their data leaves `n` (the save takes
// them from the server's side). The token ("" when all went inline).
QSTATUS sendAhead(const Database& db, Note& n, std::string& token) {
  token.clear();
  size_t inlined = 0;
  for (auto& po : n.pendingObjects) {
    if (inlined + po.data.size() <= kPart) {
      inlined += po.data.size();
      continue;
    }
    for (size_t at = 0; at < po.data.size(); at += kPart) {
      size_t len = std::min(kPart, po.data.size() - at);
      std::vector<std::string> res;
      std::string part =
          wire::escape(std::string_view(reinterpret_cast<const char*>(po.data.data()) + at, len));
      if (QSTATUS st = call(db, net::Verb::DbObjPut, {token, wire::decimal(po.key), std::move(part)}, res))
        return st;
      if (res.empty() || res[0].empty()) return badReply();
      token = res[0];
    }
    po.data.clear();
  }
  return 0;
}

// What a request carries of a note: a note of its own (a copy would share the handle of the note's pool).
Note wireCopy(const Note& n) {
  Note c;
  c.row = n.row;
  c.openedSeq = n.openedSeq;
  c.summaryOnly = n.summaryOnly;
  c.items = n.items;
  c.pendingObjects = n.pendingObjects;
  return c;
}

}  // namespace

QSTATUS readObject(const Database& db, uint32_t objectId, std::optional<ObjectData>& out) {
  out.reset();
  ObjectData o;
  uint64_t total = 0;
  do {
    std::vector<std::string> res;
    QSTATUS st = call(db, net::Verb::DbObjRead,
                      {wire::decimal(objectId), wire::decimal(o.data.size()), wire::decimal(kPart)}, res);
    if (st) return st;
    if (res.empty()) {
      if (o.data.empty()) return 0;  // no such object
      return badReply();             // gone between two parts
    }
    std::string part;
    if (!readPart(res, o, total, part) || total > uint64_t{QITEM_MAX_VALUE} * 16u) return badReply();
    // a part that does not advance would never end
    if (part.empty() && o.data.size() < total) return badReply();
    size_t at = o.data.size();
    o.data.resize(at + part.size());
    if (!part.empty()) std::memcpy(o.data.data() + at, part.data(), part.size());
  } while (o.data.size() < total);
  if (o.data.size() != total) return badReply();
  out = std::move(o);
  return 0;
}

QSTATUS objectSize(const Database& db, uint32_t objectId, bool& found, uint16_t& type, uint32_t& size) {
  found = false;
  std::vector<std::string> res;
  if (QSTATUS st = call(db, net::Verb::DbObjRead, {wire::decimal(objectId), "0", "0"}, res)) return st;
  if (res.empty()) return 0;
  ObjectData o;
  uint64_t total = 0;
  std::string part;
  if (!readPart(res, o, total, part) || total > 0xFFFFFFFFu) return badReply();
  found = true;
  type = o.type;
  size = static_cast<uint32_t>(total);
  return 0;
}

QSTATUS saveNoteWithObjects(const Database& db, Note& n, uint16_t flags) {
  if (db.readOnly()) return QERR_READONLY;
  Note sent = wireCopy(n);  // the caller's note keeps its objects until the server has stored them
  std::string token;
  if (QSTATUS st = sendAhead(db, sent, token)) return st;
  std::vector<std::string> res;
  if (QSTATUS st =
          call(db, net::Verb::DbNoteSave, {"U", wire::decimal(flags), token, wire::encodeNote(sent)}, res))
    return st;
  return takeSaved(res, n);
}

QSTATUS readCopySource(const Database& db, QNOTEID id, Note& out) {
  std::vector<std::string> res;
  if (QSTATUS st = call(db, net::Verb::DbNoteObj, {wire::decimal(id)}, res)) return st;
  auto left = res.size() >= 2 ? wire::unescape(res[1]) : std::nullopt;
  if (!left || left->size() % 8 || !wire::decodeNote(res[0], out)) return badReply();
  wire::Reader r(*left);
  while (!r.atEnd()) {
    uint32_t oid = r.u32(), size = r.u32();
    auto po = std::find_if(out.pendingObjects.begin(), out.pendingObjects.end(),
                           [&](const PendingObject& p) { return p.key == oid; });
    if (po == out.pendingObjects.end()) return badReply();
    std::optional<ObjectData> o;
    if (QSTATUS st = readObject(db, oid, o)) return st;
    if (!o || o->data.size() != size) return badReply();
    po->data = std::move(o->data);
  }
  return 0;
}

QSTATUS copyNoteIn(const Database& db, const Note& source, bool fresh, uint16_t options, QNOTEID* newId) {
  if (db.readOnly()) return QERR_READONLY;
  Note sent = wireCopy(source);
  std::string token;
  if (QSTATUS st = sendAhead(db, sent, token)) return st;
  std::vector<std::string> res;
  if (QSTATUS st = call(db, net::Verb::DbNoteSave,
                        {fresh ? "F" : "R", wire::decimal(options), token, wire::encodeNote(sent)}, res))
    return st;
  uint64_t id = 0;
  if (res.empty() || !wire::parseDecimal(res[0], id) || id > 0xFFFFFFFFu) return badReply();
  if (newId) *newId = static_cast<QNOTEID>(id);
  return 0;
}

QSTATUS copyCandidates(const Database& db, const TIMEDATE* since, uint16_t classMask,
                       std::vector<std::pair<QNOTEID, bool>>& ids) {
  ids.clear();
  std::string t = since ? wire::escape(std::string_view(reinterpret_cast<const char*>(since), sizeof *since))
                        : std::string();
  std::vector<std::string> res;
  if (QSTATUS st = call(db, net::Verb::DbCopyList, {t, wire::decimal(classMask)}, res)) return st;
  auto raw = res.empty() ? std::nullopt : wire::unescape(res[0]);
  if (!raw || raw->size() % 5) return badReply();
  wire::Reader r(*raw);
  while (!r.atEnd()) {
    QNOTEID id = r.u32();
    ids.emplace_back(id, r.u8() != 0);
  }
  return 0;
}

}  // namespace quillo::store::remote
