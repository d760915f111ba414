// remote_admin: the client side of the verbs of a database's settings, user activity and full text on
// another server; one round trip each.
#include <quillo/qstatus.h>

#include <cstring>

#include "store/remote_db.h"
#include "store/wire.h"

namespace quillo::store::remote {

namespace {

std::string bytesField(const void* p, size_t n) {
  return wire::escape(std::string_view(static_cast<const char*>(p), n));
}

// The number is parsed into 64 bits and tested before it is narrowed: "65535" passes, while
// "65536", which a bare cast would turn into 0, is refused. `out` keeps its old value on failure.
bool u16Field(const std::string& field, uint16_t& out) {
  uint64_t v = 0;
  if (!wire::parseDecimal(field, v) || v > 0xFFFF) return false;
  out = static_cast<uint16_t>(v);
  return true;
}

constexpr QSTATUS kBadReply = QSTS_REMOTE | QERR_BAD_REPLY;

}  // namespace

QSTATUS infoSet(const Database& db, const char* buffer) {
  // A handle open for reading only is refused here, before any round trip.
  if (db.readOnly()) return QERR_READONLY;
  std::vector<std::string> res;
  // strnlen reads at most QDBINFO_SIZE - 1 bytes, so a buffer without a zero byte is not overrun;
  // the terminator itself is not sent.
  return call(db, net::Verb::DbInfoSet, {bytesField(buffer, strnlen(buffer, QDBINFO_SIZE - 1))}, res);
}

QSTATUS spaceUsage(const Database& db, uint64_t& allocated, uint64_t& freeBytes) {
  std::vector<std::string> res;
  if (QSTATUS st = call(db, net::Verb::DbSpace, {}, res)) return st;
  // The count is tested first, since the fields after it are indexed; fields beyond the second are
  // ignored.
  if (res.size() < 2 || !wire::parseDecimal(res[0], allocated) || !wire::parseDecimal(res[1], freeBytes))
    return kBadReply;
  return 0;
}

QSTATUS specialNoteId(const Database& db, uint16_t noteClass, QNOTEID& id) {
  std::vector<std::string> res;
  if (QSTATUS st = call(db, net::Verb::DbSpecial, {wire::decimal(noteClass)}, res)) return st;
  uint64_t v = 0;
  // The range test comes before the cast, so an id too large for 32 bits is a bad reply and not
  // another note's id.
  if (res.empty() || !wire::parseDecimal(res[0], v) || v > 0xFFFFFFFFu) return kBadReply;
  id = static_cast<QNOTEID>(v);
  return 0;
}

QSTATUS replSettingsSet(const Database& db, const QREPLINFO& info) {
  if (db.readOnly()) return QERR_READONLY;
  std::vector<std::string> res;
  // The struct travels as its bytes in memory, so both servers must agree on its size and layout.
  return call(db, net::Verb::DbReplSet, {bytesField(&info, sizeof info)}, res);
}

QSTATUS aclHistory(const Database& db, std::string& lines, uint16_t& count) {
  std::vector<std::string> res;
  if (QSTATUS st = call(db, net::Verb::DbAclHist, {}, res)) return st;
  // A short reply leaves `raw` empty, which stops the test below before it indexes res[1].
  auto raw = res.size() >= 2 ? wire::unescape(res[0]) : std::nullopt;
  // `count` is parsed last, so a bad reply changes neither output.
  if (!raw || !u16Field(res[1], count)) return kBadReply;
  lines = std::move(*raw);
  return 0;
}

QSTATUS userActivity(const Database& db, QUSERACTIVITY& summary, std::string& entries, uint16_t& count) {
  std::vector<std::string> res;
  if (QSTATUS st = call(db, net::Verb::DbActivity, {}, res)) return st;
  auto s = res.size() >= 3 ? wire::unescape(res[0]) : std::nullopt;
  auto e = res.size() >= 3 ? wire::unescape(res[1]) : std::nullopt;
  // The size must match exactly before memcpy fills the struct. `count` again comes last, so the
  // caller's values stay as they were on a bad reply.
  if (!s || s->size() != sizeof summary || !e || !u16Field(res[2], count)) return kBadReply;
  std::memcpy(&summary, s->data(), sizeof summary);
  entries = std::move(*e);
  return 0;
}

QSTATUS ftIndex(const Database& db, uint16_t options, uint32_t stats[4]) {
  std::vector<std::string> res;
  if (QSTATUS st = call(db, net::Verb::DbFtIndex, {wire::decimal(options)}, res)) return st;
  if (res.size() < 4) return kBadReply;
  for (int i = 0; i < 4; ++i) {
    uint64_t v = 0;
    if (!wire::parseDecimal(res[i], v) || v > 0xFFFFFFFFu) return kBadReply;
    // `stats` may be null: the four numbers are still checked, just not handed out.
    if (stats) stats[i] = static_cast<uint32_t>(v);
  }
  return 0;
}

QSTATUS ftSearch(const Database& db, const std::string& query, uint32_t options, uint16_t limit,
                 std::vector<QNOTEID>& ids) {
  // Emptied before the call, so a failed search does not leave the ids of an earlier one.
  ids.clear();
  std::vector<std::string> res;
  if (QSTATUS st = call(db, net::Verb::DbFtSearch,
                        {wire::escape(query), wire::decimal(options), wire::decimal(limit)}, res))
    return st;
  auto raw = res.empty() ? std::nullopt : wire::unescape(res[0]);
  // Ids are packed four bytes each: 12 bytes give three ids, while 10 are refused, since the last
  // read would run short.
  if (!raw || raw->size() % 4) return kBadReply;
  wire::Reader r(*raw);
  while (!r.atEnd()) ids.push_back(r.u32());
  return 0;
}

}  // namespace quillo::store::remote
