// dbserve_admin: the database verbs of settings, activity, full text, agents. Each runs the C call on the
// caller's handle, so a failure is the call's own (flagged as this server's) and the extension manager's
// hooks see the caller.
#include <quillo/nquillo.h>
#include <quillo/qnames.h>
#include <quillo/qstatus.h>

#include <cstring>

#include "runtime/runtime.h"
#include "serve/served.h"
#include "store/wire.h"

namespace quillo::serve {

namespace {

namespace wire = store::wire;

std::string bytesField(const void* p, size_t n) {
  return wire::escape(std::string_view(static_cast<const char*>(p), n));
}

// The bytes of a memory handle, which is freed.
std::string takeBlock(QMEMHANDLE h) {
  if (!h) return {};
  std::string out(static_cast<const char*>(qcMemLock(h)), qcMemSize(h));
  qcMemUnlock(h);
  qcMemFree(h);
  return out;
}

}  // namespace

// args: the information buffer (escaped, at most QDBINFO_SIZE bytes)
std::vector<std::string> infoSet(Served& s, const std::vector<std::string>& a) {
  auto b = a.size() > 1 ? wire::unescape(a[1]) : std::nullopt;
  if (!b || b->size() > QDBINFO_SIZE) return fail(QERR_BAD_ARG);
  char buffer[QDBINFO_SIZE] = {};
  std::memcpy(buffer, b->data(), b->size());
  buffer[QDBINFO_SIZE - 1] = 0;
  return {std::to_string(flag(QSFDbInfoSet(s.handle(), buffer)))};
}

// results: allocated bytes, free bytes
std::vector<std::string> spaceUsage(Served& s, const std::vector<std::string>&) {
  uint64_t allocated = 0, freeBytes = 0;
  if (QSTATUS st = qcDbSpaceUsage64(s.handle(), &allocated, &freeBytes)) return fail(st);
  return {"0", wire::decimal(allocated), wire::decimal(freeBytes)};
}

// args: the note class; results: the note id
std::vector<std::string> specialNote(Served& s, const std::vector<std::string>& a) {
  uint64_t cls = 0;
  if (!number(a, 1, cls) || cls > 0xFFFF) return fail(QERR_BAD_ARG);
  QNOTEID id = 0;
  if (QSTATUS st = qcDbSpecialNoteId(s.handle(), static_cast<uint16_t>(cls), &id)) return fail(st);
  return {"0", wire::decimal(id)};
}

// args: the replication settings (escaped QREPLINFO)
std::vector<std::string> replSettingsSet(Served& s, const std::vector<std::string>& a) {
  auto b = a.size() > 1 ? wire::unescape(a[1]) : std::nullopt;
  if (!b || b->size() != sizeof(QREPLINFO)) return fail(QERR_BAD_ARG);
  QREPLINFO info;
  std::memcpy(&info, b->data(), sizeof info);
  return {std::to_string(flag(qcDbReplSettingsSet(s.handle(), &info)))};
}

// results: the history lines (escaped block, each NUL-terminated), their count
std::vector<std::string> aclHistory(Served& s, const std::vector<std::string>&) {
  QMEMHANDLE h = 0;
  uint16_t count = 0;
  if (QSTATUS st = qcAclHistoryGet(s.handle(), &h, &count)) return fail(st);
  std::string lines = takeBlock(h);
  return {"0", wire::escape(lines), wire::decimal(count)};
}

// results: the summary (escaped QUSERACTIVITY), the entries block (escaped), their count
std::vector<std::string> userActivity(Served& s, const std::vector<std::string>&) {
  QUSERACTIVITY summary{};
  QMEMHANDLE h = 0;
  uint16_t count = 0;
  if (QSTATUS st = QSFDbGetUserActivity(s.handle(), 0, &summary, &h, &count)) {
    if (h) qcMemFree(h);
    return fail(st);
  }
  std::string entries = takeBlock(h);
  return {"0", bytesField(&summary, sizeof summary), wire::escape(entries), wire::decimal(count)};
}

// args: the options; results: the four statistics
std::vector<std::string> ftIndex(Served& s, const std::vector<std::string>& a) {
  uint64_t options = 0;
  if (!number(a, 1, options) || options > 0xFFFF) return fail(QERR_BAD_ARG);
  uint32_t stats[4] = {};
  // the stop-word file is a path of the caller's machine, which means nothing here
  if (QSTATUS st = QSFFTIndex(s.handle(), static_cast<uint16_t>(options), nullptr, stats)) return fail(st);
  return {"0", wire::decimal(stats[0]), wire::decimal(stats[1]), wire::decimal(stats[2]),
          wire::decimal(stats[3])};
}

// args: the query, the options, the limit; results: the matching note ids (escaped u32 each)
std::vector<std::string> ftSearch(Served& s, const std::vector<std::string>& a) {
  uint64_t options = 0, limit = 0;
  if (a.size() < 4 || !number(a, 2, options) || options > 0xFFFFFFFFu || !number(a, 3, limit) ||
      limit > 0xFFFF)
    return fail(QERR_BAD_ARG);
  auto query = wire::unescape(a[1]);
  if (!query || query->find('\0') != std::string::npos) return fail(QERR_BAD_ARG);
  QHANDLE ids = 0;
  if (QSTATUS st = IDCreateTable(sizeof(QNOTEID), &ids)) return fail(st);
  uint32_t found = 0;
  QSTATUS st = QSFFTSearch(s.handle(), nullptr, 0, query->c_str(), static_cast<uint32_t>(options),
                           static_cast<uint16_t>(limit), ids, &found);
  wire::Writer w;
  QNOTEID id;
  if (!st)
    for (QBOOL first = 1; qcIdTableNext(ids, first, &id); first = 0) w.u32(id);
  qcMemFree(ids);
  if (st) return fail(st);
  return {"0", wire::escape(w.str())};
}

}  // namespace quillo::serve
