// hvapimnrec: the record text of the hooks and the encoders of the call arguments. Numbers in decimal,
// outside texts with the record's separator bytes masked, groups of four (database) and seven (note) fields.
#include "hvapimnrec.h"

#include <quillo/qnames.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>

#include "hvAPICtr/CHookCont.h"
#include "hvAPICtr/CSpool.h"
#include "hvnrt/hvLog.h"
#include "hvnrt/hvquillo.h"
#include "hvnrt/hvtext.h"
#include "hvrt/hvfunc.h"
#include "hvrt/hvunit.h"
#include "os/mem.h"
#include "process.h"

namespace hvapimn {
namespace {
constexpr std::size_t kNameBuf = 257;
constexpr std::size_t kTitleBuf = 1000;
constexpr std::size_t kTimeBuf = 81;

// The cast matters where char is signed: byte 0xE9 would read as -23 and pass the test as ASCII.
bool ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Abbreviated form of a canonical name, native; the name itself (and a log line) when that fails.
void abbreviated(const char* name, std::string& out) {
  char buf[kNameBuf] = {};
  std::uint16_t len = 0;
  QSTATUS st = hvDNAbbreviate(0, nullptr, name, buf, sizeof buf, &len);
  if (st != 0) {
    if (HVCLog* log = hvapimnLog()) log->LogMsg(20069, 1, static_cast<int>(st), name);
    out.assign(name);
    return;
  }
  out.assign(buf);
}

// The thread's buffers, unless a hook of this thread uses them already.
CNhvCache::Buffers* buffersOf(Process& p, std::unique_ptr<CNhvCache::Buffers>& own) {
  // When the thread's buffers are taken, the record gets a set of its own through own; a set own
  // later tells the destructor that the busy flag is not its to clear.
  CNhvCache::Buffers& b = p.caches.ThreadBuffers();
  if (!b.busy) {
    b.busy = true;
    return &b;
  }
  own = std::make_unique<CNhvCache::Buffers>();
  return own.get();
}
}  // namespace

bool readCaller(void* target, const void* source, std::size_t size) noexcept {
  return os::mem::tryRead(target, source, size);
}

// slot is the caller's pointer widened to 64 bits. Unreadable text is thrown, not returned, so a
// caller writes its field after this call succeeds. Text with no byte above 0x7F skips the
// conversion.
void callerText(std::uint64_t slot, std::size_t max, std::string& text) {
  if (!os::mem::tryReadText(reinterpret_cast<const char*>(static_cast<std::uintptr_t>(slot)), max, text))
    throw UnreadableArgument();
  if (!ascii(text)) text = hvnrt_text::nativeText(text);
}

// Cuts $TITLE at the first "|", drops the underscores, then the trailing spaces: "_Inbox |alias"
// becomes "Inbox". buf starts zeroed, so an item that writes nothing gives an empty title.
void viewTitle(QNOTEHANDLE note, std::string& title) {
  HV_GUARD_BEGIN
  char buf[kTitleBuf] = {};
  hvQSFItemGetText(note, "$TITLE", buf, sizeof buf);
  title.assign(buf, strnlen(buf, sizeof buf));
  // Without a "|" find returns npos, and erase(npos) would throw; the minimum turns it into
  // erase(size()), which removes nothing.
  title.erase(std::min(title.find('|'), title.size()));
  // Runs before the trailing spaces go, because dropping an underscore can expose one: "Inbox _"
  // first becomes "Inbox ".
  std::erase(title, '_');
  while (!title.empty() && title.back() == ' ') title.pop_back();
  HV_GUARD_END
}

// Members are initialised in the order the class declares them, so m_own must be declared before
// m_buffers, which buffersOf fills it for, and m_buffers before the members built from it.
CNhvRecord::CNhvRecord(Process& process)
    : m_process(process),
      m_buffers(buffersOf(process, m_own)),
      m_text(m_buffers->text),
      m_writer(m_text),
      m_time(m_buffers->time) {}

CNhvRecord::~CNhvRecord() {
  // Hands the thread's buffers back to its next record. A private set goes away with m_own, and
  // the thread's set stays busy for the outer record that still uses it.
  if (!m_own) m_buffers->busy = false;
}

// Starts the record and fixes its time, which TimeText and the cache entries reuse. The tail with
// module name and thread stays in the buffers from record to record and is made again when the
// thread id or module version differs.
void CNhvRecord::Header(std::uint32_t id, std::uint32_t side, std::uint32_t status) {
  hvcurtime now{};
  HVGetCurrentTime(&now);
  CNhvCache::Buffers& b = *m_buffers;
  const std::uint32_t thread = hvapimnThreadId(), version = m_process.hook->ModuleVersion();
  if (!b.tailMade || b.tailThread != thread || b.tailVersion != version) {
    CSpoolRecWriter::HeaderTail(b.headerTail, m_process.hook->GetModuleName(), thread);
    b.tailThread = thread;
    b.tailVersion = version;
    b.tailMade = true;
  }
  m_writer.Header(id, side, status, now.seconds, now.millis, b.headerTail);
  m_seconds = static_cast<std::uint32_t>(now.seconds);
  // Kept below 1000 because TimeText writes exactly three digits from it.
  m_millis = now.millis % 1000;
  // Widened before the multiplication: 1700000000 seconds times 1000 does not fit in 32 bits.
  m_nowMs = static_cast<std::uint64_t>(now.seconds) * 1000 + m_millis;
  m_headed = true;
  // A new header has a new time, so a text made for an earlier one must not be returned.
  m_timeMade = false;
}

const std::string& CNhvRecord::TimeText() {
  head();
  if (m_timeMade) return m_time;
  // The time field as the header wrote it: seconds (32 bits) and three digits of milliseconds.
  char buf[24];
  // 32 bits take at most ten digits, so this cannot run out of room and the result needs no check.
  // 1700000000 seconds and 45 ms give "1700000000045".
  auto r = std::to_chars(buf, buf + 16, m_seconds);
  *r.ptr++ = static_cast<char>('0' + m_millis / 100);
  *r.ptr++ = static_cast<char>('0' + m_millis / 10 % 10);
  *r.ptr++ = static_cast<char>('0' + m_millis % 10);
  m_time.assign(buf, r.ptr);
  m_timeMade = true;
  return m_time;
}

// Logs and nothing more: the encoder that calls it still writes substitute fields, so the fields
// after them keep their positions.
void CNhvRecord::memoryViolation(const char* encoder) {
  if (HVCLog* log = hvapimnLog()) log->LogMsg(28011, 1, encoder);
}

// An argument that is not valid leaves an empty field, which a reader can tell from a real 0.
void CNhvRecord::IntEncode(std::uint32_t value, bool valid) {
  head();
  if (valid)
    m_writer.Number(value);
  else
    m_writer.Field();
}

// slot points to the number. Not valid gives an empty field, a null pointer gives 0, and an
// unreadable one gives 0 and a log line.
void CNhvRecord::IntEncode2(std::uint64_t slot, bool valid) {
  head();
  if (!valid) return m_writer.Field();
  std::uint32_t value = 0;
  if (slot && !readCaller(slot, value)) {
    memoryViolation("IntEncode2");
    value = 0;
  }
  m_writer.Number(value);
}

void CNhvRecord::StrEncode(std::uint64_t slot, bool valid) {
  head();
  if (!valid) return m_writer.Field();
  try {
    // Read into the buffer before anything is written, so a failed read leaves no half-written
    // field and the handler can add the empty one.
    callerText(slot, hvnrt_text::kMaxIn, m_buffers->arg);
    m_writer.Text(m_buffers->arg);
  } catch (const UnreadableArgument&) {
    memoryViolation("StrEncode");
    m_writer.Field();
  }
}

void CNhvRecord::TimeEncode(const TIMEDATE* time, bool valid) {
  HV_GUARD_BEGIN
  head();
  if (!valid) return m_writer.Field();
  if (!time) return m_writer.Text(kNull);
  TIMEDATE td{};
  // The platform converts this local copy and does not touch the caller's memory itself.
  if (!readCaller(&td, time, sizeof td)) throw UnreadableArgument();
  char buf[kTimeBuf] = {};
  std::uint16_t len = 0;
  QSTATUS st = hvConvertTIMEDATEToText(nullptr, nullptr, &td, buf, sizeof buf, &len);
  // The low 14 bits of the status are the code shown: 0x4103 gives "ERROR:259".
  if (st != 0)
    m_writer.Text("ERROR:" + std::to_string(st & 0x3FFF));
  else
    m_writer.Text(std::string_view(buf, strnlen(buf, sizeof buf)));
  HV_GUARD_END
}

// Leaves user empty before any query when Pre45 holds. A failed query is logged and gives kNull;
// the hook's own user name steps in only for a name still empty in qlquillo.
void CNhvRecord::userOf(QDBHANDLE db, std::string& user) {
  CNhvHook& hook = *m_process.hook;
  user.clear();
  if (hook.Pre45()) return;
  char buf[kNameBuf] = {};
  QSTATUS st = hvQSFDbUserNameGet(db, buf, sizeof buf);
  if (st != 0) {
    if (HVCLog* log = hvapimnLog()) log->LogMsg(20075, 1, static_cast<int>(st));
    user.assign(kNull);
  } else {
    abbreviated(buf, user);
  }
  if (user.empty() && std::strcmp(hook.GetModuleName(), "qlquillo") == 0) user.assign(hook.GetUserNameA());
}

// Builds the four-field group in out, from the cache or by asking the platform. out must not be
// the path, server or user buffer, since those are filled here before the group is written. With
// doNotAsk a cache miss gives the handle with placeholders.
void CNhvRecord::DbGroup(QDBHANDLE db, bool valid, bool doNotAsk, bool useCache, std::string& out) {
  HV_GUARD_BEGIN
  CSpoolRecWriter group(out);
  if (!valid || db == 0) return group.Db(0, kNull, kNull, kNull);
  const auto handle = static_cast<std::int32_t>(db);
  if (useCache && m_process.caches.DbCacheGroup(db, [&](const std::string& cached) { out.assign(cached); }))
    return;
  char expanded[kNameBuf] = {};
  // A handle that the platform does not know (closed) is not described, nor remembered.
  if (doNotAsk || hvQSFDbPathGet(db, nullptr, expanded) != 0) return group.Db(handle, kNull, kNull, kNull);
  std::string &path = m_buffers->path, &server = m_buffers->server, &user = m_buffers->user;
  path.assign(expanded);
  m_process.hook->FixDbName(path, server, false);
  userOf(db, user);
  m_process.caches.DbCacheAdd(db, path, user, server, NowMs());
  group.Db(handle, path, server, user);
  HV_GUARD_END
}

void CNhvRecord::DbHandleEncode(QDBHANDLE db, bool valid, bool doNotAsk, bool useCache) {
  head();
  // The usual case, a database the cache knows, is written straight from the cache.
  if (valid && db != 0 && useCache &&
      m_process.caches.DbCacheGroup(db, [&](const std::string& group) { m_writer.Raw(group); }))
    return;
  // The cache has just been tried if it was allowed, so DbGroup is told not to look again.
  DbGroup(db, valid, doNotAsk, false, m_buffers->dbGroup);
  m_writer.Raw(m_buffers->dbGroup);
}

// Reads the handle through slot and asks the platform without looking in the database cache first,
// then refreshes that cache. A user name found here is also kept for the thread, to serve later
// calls where the platform gives none.
void CNhvRecord::DbHandleEncodeCliSer(std::uint64_t slot, bool valid) {
  HV_GUARD_BEGIN
  head();
  QDBHANDLE db = 0;
  if (valid && slot && !readCaller(slot, db)) {
    memoryViolation("DbHandleEncodeCliSer");
    return placeholderGroup();
  }
  if (!valid || db == 0) return placeholderGroup();
  CNhvHook& hook = *m_process.hook;
  char expanded[kNameBuf] = {};
  std::string &path = m_buffers->path, &server = m_buffers->server, &user = m_buffers->user;
  path.assign(kNull);
  server.assign(kNull);
  if (hvQSFDbPathGet(db, nullptr, expanded) == 0) {
    path.assign(expanded);
    // Drops the placeholder so that it cannot remain as the server of a path that was found.
    server.clear();
    hook.FixDbName(path, server, false);
  }
  char buf[kNameBuf] = {};
  user.clear();
  CNhvCache& caches = m_process.caches;
  if (hvQSFDbUserNameGet(db, buf, sizeof buf) != 0 || !buf[0]) {
    caches.ThreadCacheLookup(&user);
  } else {
    abbreviated(buf, user);
    caches.ThreadCacheAdd(user);
  }
  // Here the hook's own user name replaces even a name that was found, whereas userOf uses it only
  // for an empty one.
  if (std::strcmp(hook.GetModuleName(), "qlquillo") == 0) {
    user.assign(hook.GetUserNameA());
    caches.ThreadCacheAdd(user);
  }
  caches.DbCacheAdd(db, path, user, server, NowMs());
  m_writer.Db(static_cast<std::int32_t>(db), path, server, user);
  HV_GUARD_END
}

// Seven fields: the handle, the four of dbGroup, class and title. dbGroup is already encoded, so
// it goes in raw.
void CNhvRecord::NoteGroup(QNOTEHANDLE note, std::string_view dbGroup, std::uint16_t noteClass,
                           std::string_view title) {
  head();
  m_writer.Number(note);
  m_writer.Raw(dbGroup);
  m_writer.Number(noteClass);
  m_writer.Text(title);
}

void CNhvRecord::NoteEncode(QNOTEHANDLE note, bool valid, bool doNotAsk, bool handleGone, bool useCache,
                            QDBHANDLE knownDb) {
  HV_GUARD_BEGIN
  head();
  // Each way out without a description passes here, so the group still has its seven fields, with
  // the handle kept.
  auto unknown = [&] {
    m_writer.Number(note);
    placeholderGroup();
    m_writer.Field();
    m_writer.Field();
  };
  if (!valid || handleGone) return unknown();
  CNhvCache& caches = m_process.caches;
  if (useCache && caches.NoteCacheWith(note, false, [&](const CNhvCache::NoteEntry& e) {
        NoteGroup(note, e.group, e.noteClass, e.title);
      }))
    return;
  std::uint16_t noteClass = 0;
  QDBHANDLE db = knownDb;
  // A database the caller already knows saves one query; 0 means ask. If either query fails,
  // nothing is cached and a later call tries again.
  if ((!db && qcNoteHeaderGet(note, QHDR_DB, &db) != 0) || qcNoteHeaderGet(note, QHDR_CLASS, &noteClass) != 0)
    return unknown();
  std::string &group = m_buffers->group, &title = m_buffers->title;
  DbGroup(db, true, doNotAsk, useCache, group);
  // The buffer may still hold an earlier note's title, and only views read one.
  title.clear();
  if (isView(noteClass)) viewTitle(note, title);
  caches.NoteCacheAdd(note, db, noteClass, group, title, NowMs());
  NoteGroup(note, group, noteClass, title);
  HV_GUARD_END
}

// A null or unreadable slot leaves note 0, which NoteEncode writes as an unknown note.
void CNhvRecord::NoteHandleEncode(std::uint64_t slot, bool valid, bool doNotAsk, bool useCache) {
  QNOTEHANDLE note = 0;
  if (valid && slot && !readCaller(slot, note)) {
    memoryViolation("NoteHandleEncode");
    return NoteEncode(0, false, doNotAsk, false, useCache);
  }
  NoteEncode(note, valid && note != 0, doNotAsk, false, useCache);
}

void CNhvRecord::FTIndexStatsEncode(std::uint64_t slot, bool valid) {
  head();
  std::uint32_t stats[4] = {0, 0, 0, 0};
  if (valid && slot && !readCaller(slot, stats)) {
    memoryViolation("FTIndexStatsEncode");
    std::fill(std::begin(stats), std::end(stats), 0u);
  }
  // Four fields in any case: empty when not valid, zeros for a null or unreadable pointer.
  for (std::uint32_t s : stats) IntEncode(s, valid);
}

void CNhvRecord::IdTableCountEncode(QHANDLE table, bool valid) {
  IntEncode(table ? qcIdTableCount(table) : 0, valid);
}

void CNhvRecord::DbReplicaInfoEncode(std::uint64_t slot, bool valid) {
  HV_GUARD_BEGIN
  head();
  QREPLINFO info{};
  auto empty = [&] {
    for (int i = 0; i < 4; ++i) m_writer.Field();
  };
  if (!valid || !slot) return empty();
  if (!readCaller(slot, info)) {
    memoryViolation("DbReplicaInfoEncode");
    return empty();
  }
  // The structure was copied whole, so the encoders below read info and not the caller's memory.
  // These four fields match the four that empty writes.
  TimeEncode(&info.replicaId, true);
  IntEncode(info.flags, true);
  IntEncode(info.cutoffDays, true);
  TimeEncode(&info.cutoff, true);
  HV_GUARD_END
}

void CNhvRecord::AttachmentList(const std::vector<std::pair<std::string, std::uint32_t>>& entries) {
  head();
  // With no entries this empty field is all that is written.
  m_writer.Field();
  bool first = true;
  for (const auto& [type, size] : entries) {
    m_writer.AttachEntry(type, size, first);
    first = false;
  }
}

// Writes the time that FileBeforeTime filed under the same call and handle. When there is none it
// adds no field at all, not even an empty one.
void CNhvRecord::BeforeTime(std::string_view call, std::int32_t handle) {
  head();
  std::string time;
  if (m_process.caches.BeforeTimeTake(call, handle, &time)) m_writer.Text(time);
}

void CNhvRecord::FileBeforeTime(std::string_view call, std::int32_t handle) {
  // Comes first because its head() call precedes the use of m_nowMs, which Header sets.
  const std::string& time = TimeText();
  m_process.caches.BeforeTimeAdd(call, handle, time, m_nowMs);
}

void CNhvRecord::Add() {
  HV_GUARD_BEGIN
  head();
  if (HVCLog* log = hvapimnLog()) log->LogMsg(28020, 8, m_text.c_str());
  // The ring gets the text by length, while the log line above ends at the first zero byte. Fields
  // must be complete by now.
  m_process.ring->addAPIdata(m_text.data(), static_cast<int>(m_text.size()));
  HV_GUARD_END
}

}  // namespace hvapimn
