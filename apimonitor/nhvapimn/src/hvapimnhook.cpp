// hvapimnhook: the handlers of the hooked events. Bookkeeping (begin times, caches) happens whenever the
// hook table lets a handler through; the record is added only when a statistic wants it.
#include "hvapimnhook.h"

#include <quillo/nquillo.h>

#include <string>

#include "hvAPICtr/CHookCont.h"
#include "hvAPICtr/records.h"
#include "hvapimnrec.h"
#include "hvnrt/hvLog.h"
#include "hvnrt/hvquillo.h"
#include "hvnrt/hvtext.h"
#include "hvrt/hvlogs.h"
#include "hvrt/hvunit.h"
#include "process.h"

namespace hvapimn {
namespace {
namespace records = apictr::records;
using records::Id;

constexpr QSTATUS kGoOn = QERR_EM_CONTINUE;
// The bound passed to callerText when the compact and open handlers copy the caller's path.
constexpr std::size_t kPathChars = 255;
// onDbOpenWatch passes over opens whose options carry this bit, on both sides of the call.
constexpr std::uint16_t kLookAway = 0x0010;

// The frame of every handler: the gate of the hook table, then the event's body; nothing leaves it.
template <class Body>
QSTATUS handle(QEXTRECORD* r, Id record, Body&& body) {
  const std::uint32_t recordId = records::number(record);
  HV_GUARD_BEGIN
  Process* p = current();
  if (!p || !r) return kGoOn;
  // Any non-zero kind counts as the after side, so one body serves both halves of a call and
  // learns from its third argument which half it is in.
  const int side = r->kind ? 1 : 0;
  if (!p->table->run(side, recordId)) return kGoOn;
  CNhvRecord rec(*p);
  // Before the call there is no result yet, so the header gets status 0.
  rec.Prepare(recordId, static_cast<std::uint32_t>(side), side ? r->status : 0);
  // The body must stay left of the &&: it files and takes begin times and fills the caches even
  // when encode refuses the record. When it returns false, no record is added.
  if (body(*p, *r, side == 1, rec) && p->table->encode(side, recordId)) rec.Add();
  HV_GUARD_END_NOTHROW
  return kGoOn;
}

// The record of a handler that serves several events is the event's own.
Id eventOf(const QEXTRECORD* r) {
  // A null record gives 0, which is not looked up, because handle returns on a null record before
  // it asks the table.
  return static_cast<Id>(r ? r->eventId : 0);
}

// Holds only for events whose first argument is the database handle; in onDbCreate, onDbDelete,
// onDbCompact and onDbOpen the same slot is the caller's text.
QDBHANDLE dbOf(const QEXTRECORD& r) {
  return static_cast<QDBHANDLE>(r.args[0]);
}
std::int32_t handleOf(std::uint32_t h) {
  return static_cast<std::int32_t>(h);
}

// A closed handle names nothing any more: a later record on the same number must ask the platform.
void forgetDatabase(Process& p, const QEXTRECORD& r) {
  // Acts only on the after side, so the before half can still use the entry. The flag saves a map
  // access when nothing can be held.
  if (r.kind && p.caches.MayHoldDatabases()) p.caches.DbCacheDrop(dbOf(r));
}
void forgetNote(Process& p, const QEXTRECORD& r) {
  // With remove set and every output null, the lookup serves as a plain erase.
  if (r.kind && p.caches.MayHoldNotes())
    p.caches.NoteCacheLookup(static_cast<QNOTEHANDLE>(r.args[0]), 1, nullptr, nullptr, nullptr, nullptr);
}

// The database and class of a note; false when the platform does not know the handle.
bool headerOf(QNOTEHANDLE note, QDBHANDLE& db, std::uint16_t& noteClass) {
  // The class is asked for only once the database was read, so the two outputs count only when the
  // result is true.
  return qcNoteHeaderGet(note, QHDR_DB, &db) == 0 && qcNoteHeaderGet(note, QHDR_CLASS, &noteClass) == 0;
}
}  // namespace

// The entry is dropped after handle and outside it: the after record is built while the cache can
// still name the database, and the drop also happens when the table wants nothing of this event.
QSTATUS onDbClose(QEXTRECORD* r) {
  QSTATUS st = handle(r, eventOf(r), [](Process& p, QEXTRECORD& r, bool after, CNhvRecord& rec) {
    const QDBHANDLE db = dbOf(r);
    rec.DbHandleEncode(db, true, after, true);
    // Both halves must use the same key: the close of handle 7 files its time under "DbClose" and
    // 7, and the after side takes it from there.
    if (after)
      rec.BeforeTime("DbClose", handleOf(db));
    else
      rec.FileBeforeTime("DbClose", handleOf(db));
    (void)p;
    return true;
  });
  HV_GUARD_BEGIN
  if (Process* p = current(); p && r) forgetDatabase(*p, *r);
  HV_GUARD_END_NOTHROW
  return st;
}

QSTATUS onDbCreate(QEXTRECORD* r) {
  return handle(r, Id::DbCreate, [](Process&, QEXTRECORD& r, bool, CNhvRecord& rec) {
    rec.StrEncode(r.args[0], true);
    // The casts cut the argument slot to the width of the parameter, so stray upper bits do not
    // reach the record: 0x10005 is written as 5.
    rec.IntEncode(static_cast<std::uint16_t>(r.args[1]), true);
    rec.IntEncode(static_cast<std::uint32_t>(r.args[2]), true);
    return true;
  });
}

QSTATUS onDbDelete(QEXTRECORD* r) {
  return handle(r, Id::DbDelete, [](Process&, QEXTRECORD& r, bool, CNhvRecord& rec) {
    rec.StrEncode(r.args[0], true);
    return true;
  });
}

// The class can be read only once the note is open. The before half therefore describes the open
// of any note, while after a successful open only a view gets a record.
QSTATUS onNoteOpen(QEXTRECORD* r) {
  return handle(r, Id::NoteOpen, [](Process& p, QEXTRECORD& r, bool after, CNhvRecord& rec) {
    const QDBHANDLE db = dbOf(r);
    QNOTEHANDLE note = 0;
    QDBHANDLE noteDb = 0;
    std::uint16_t noteClass = 0;
    if (after && r.status == 0) {
      // Argument 3 points at the caller's variable that received the new note handle. If it is
      // null or cannot be read, the throw ends the handler without a record.
      if (!r.args[3] || !readCaller(r.args[3], note)) throw UnreadableArgument();
      if (!headerOf(note, noteDb, noteClass) || !isView(noteClass)) {
        // Only the opens of views are timed: the begin time goes without a record.
        p.caches.BeforeTimeTake("NoteOpen", handleOf(db), nullptr);
        return false;
      }
    }
    rec.DbHandleEncode(db, true, false, true);
    rec.IntEncode(static_cast<std::uint32_t>(r.args[1]), true);
    rec.IntEncode(static_cast<std::uint16_t>(r.args[2]), true);
    if (!after) {
      // The note has no handle yet, so the time is filed under the database's handle, which both
      // halves know.
      rec.FileBeforeTime("NoteOpen", handleOf(db));
      return true;
    }
    // A failed open still gets its after record, with the common fields and the time but no note
    // group.
    if (r.status == 0) {
      std::string &group = rec.buffers().group, &title = rec.buffers().title;
      rec.DbGroup(noteDb, true, true, true, group);
      viewTitle(note, title);
      // Filed here so that onNoteClose can name the view from the cache, even after the handle has
      // become invalid.
      p.caches.NoteCacheAdd(note, noteDb, noteClass, group, title, rec.NowMs());
      rec.NoteGroup(note, group, noteClass, title);
    }
    rec.BeforeTime("NoteOpen", handleOf(db));
    return true;
  });
}

QSTATUS onNoteClose(QEXTRECORD* r) {
  QSTATUS st = handle(r, Id::NoteClose, [](Process& p, QEXTRECORD& r, bool after, CNhvRecord& rec) {
    const auto note = static_cast<QNOTEHANDLE>(r.args[0]);
    QDBHANDLE noteDb = 0;
    std::uint16_t noteClass = 0;
    // A document's entry (its title empty) names no view: neither half of its close is reported.
    bool named = false;
    // Runs inside the cache lookup and writes the record straight from the entry; named carries
    // out whether there was a title to report.
    auto write = [&](const CNhvCache::NoteEntry& e) {
      named = !e.title.empty();
      if (named) rec.NoteGroup(note, e.group, e.noteClass, e.title);
    };
    if (after) {
      // The entry is removed as it is read. The closed handle can no longer be asked about, so
      // without a named entry there is no record, and the begin time is taken out because nothing
      // else would collect it.
      if (!p.caches.NoteCacheWith(note, true, write) || !named) {
        p.caches.BeforeTimeTake("NoteClose", handleOf(note), nullptr);
        return false;
      }
      rec.BeforeTime("NoteClose", handleOf(note));
      return true;
    }
    // On a miss the note is still open and the platform can describe it. The entry filed here is
    // the one the after half will find.
    if (!p.caches.NoteCacheWith(note, false, write)) {
      if (!headerOf(note, noteDb, noteClass) || !isView(noteClass)) return false;
      std::string &group = rec.buffers().group, &title = rec.buffers().title;
      rec.DbGroup(noteDb, true, true, true, group);
      viewTitle(note, title);
      p.caches.NoteCacheAdd(note, noteDb, noteClass, group, title, rec.NowMs());
      named = !title.empty();
      if (named) rec.NoteGroup(note, group, noteClass, title);
    }
    if (!named) return false;
    rec.FileBeforeTime("NoteClose", handleOf(note));
    return true;
  });
  // When the body ran, the after half has already removed the entry; this catches the closes for
  // which the table did not let it run.
  HV_GUARD_BEGIN
  if (Process* p = current(); p && r) forgetNote(*p, *r);
  HV_GUARD_END_NOTHROW
  return st;
}

QSTATUS onNoteCreate(QEXTRECORD* r) {
  return handle(r, Id::NoteCreate, [](Process&, QEXTRECORD& r, bool after, CNhvRecord& rec) {
    const QDBHANDLE db = dbOf(r);
    rec.DbHandleEncode(db, true, false, true);
    if (!after) {
      rec.FileBeforeTime("NoteCreate", handleOf(db));
      return true;
    }
    // The handle of the new note exists only after a successful call, so a failed one is recorded
    // without it.
    if (r.status == 0) rec.NoteHandleEncode(r.args[1], true, false, true);
    rec.BeforeTime("NoteCreate", handleOf(db));
    return true;
  });
}

QSTATUS onNoteDelete(QEXTRECORD* r) {
  return handle(r, Id::NoteDelete, [](Process&, QEXTRECORD& r, bool, CNhvRecord& rec) {
    rec.DbHandleEncode(dbOf(r), true, false, true);
    rec.IntEncode(static_cast<std::uint32_t>(r.args[1]), true);
    rec.IntEncode(static_cast<std::uint16_t>(r.args[2]), true);
    return true;
  });
}

QSTATUS onNoteOpenByUnid(QEXTRECORD* r) {
  return handle(r, Id::NoteOpenByUnid, [](Process&, QEXTRECORD& r, bool after, CNhvRecord& rec) {
    const QDBHANDLE db = dbOf(r);
    rec.DbHandleEncode(db, true, false, true);
    rec.IntEncode(static_cast<std::uint16_t>(r.args[2]), true);
    if (!after) {
      // The key text differs from the record's name; what matters is that it matches the one in
      // BeforeTime below, or the after record finds no time.
      rec.FileBeforeTime("NoteOpenUNID", handleOf(db));
      return true;
    }
    if (r.status == 0) rec.NoteHandleEncode(r.args[3], true, false, true);
    rec.BeforeTime("NoteOpenUNID", handleOf(db));
    return true;
  });
}

QSTATUS onFTIndex(QEXTRECORD* r) {
  return handle(r, Id::FTIndex, [](Process&, QEXTRECORD& r, bool after, CNhvRecord& rec) {
    rec.DbHandleEncode(dbOf(r), true, false, true);
    rec.IntEncode(static_cast<std::uint16_t>(r.args[1]), true);
    rec.StrEncode(r.args[2], true);
    // The statistics are an output of the call, so they are encoded on the after side only, with a
    // flag telling whether the call succeeded.
    if (after) rec.FTIndexStatsEncode(r.args[3], r.status == 0);
    return true;
  });
}

QSTATUS onFTSearch(QEXTRECORD* r) {
  return handle(r, Id::FTSearch, [](Process&, QEXTRECORD& r, bool after, CNhvRecord& rec) {
    rec.DbHandleEncode(dbOf(r), true, false, true);
    rec.StrEncode(r.args[3], true);
    rec.IntEncode(static_cast<std::uint32_t>(r.args[4]), true);
    rec.IntEncode(static_cast<std::uint16_t>(r.args[5]), true);
    rec.IdTableCountEncode(static_cast<QHANDLE>(r.args[6]), true);
    if (after) rec.IntEncode2(r.args[7], r.status == 0);
    return true;
  });
}

QSTATUS onDbCompact(QEXTRECORD* r) {
  return handle(r, Id::DbCompact, [](Process& p, QEXTRECORD& r, bool after, CNhvRecord& rec) {
    std::string &path = rec.buffers().callPath, &server = rec.buffers().callServer;
    callerText(r.args[0], kPathChars, path);
    // path and server are corrected in place, and the corrected path is also the key of the begin
    // time. Both halves must correct it alike or the time is not found.
    p.hook->FixDbName(path, server, true);
    rec.Text(path);
    rec.Text(server);
    rec.IntEncode(static_cast<std::uint16_t>(r.args[1]), true);
    rec.Text(p.hook->GetUserNameA());
    // The number stands where a handle would: 0 here, 1 in onDbOpen and 2 in onDbOpenWatch, so
    // times pending for the same path do not mix.
    if (after)
      rec.BeforeTime(path, 0);
    else
      rec.FileBeforeTime(path, 0);
    return true;
  });
}

QSTATUS onDbDeleteNotes(QEXTRECORD* r) {
  return handle(r, Id::DbDeleteNotes, [](Process&, QEXTRECORD& r, bool, CNhvRecord& rec) {
    rec.DbHandleEncode(dbOf(r), true, false, true);
    rec.IdTableCountEncode(static_cast<QHANDLE>(r.args[1]), true);
    return true;
  });
}

QSTATUS onHeaderOnly(QEXTRECORD* r) {
  // The body adds no field: the record is what Prepare wrote.
  return handle(r, eventOf(r), [](Process&, QEXTRECORD&, bool, CNhvRecord&) { return true; });
}

QSTATUS onReplInfoGet(QEXTRECORD* r) {
  return handle(r, Id::ReplInfoGet, [](Process&, QEXTRECORD& r, bool after, CNhvRecord& rec) {
    rec.DbHandleEncode(dbOf(r), true, false, true);
    if (after) rec.DbReplicaInfoEncode(r.args[1], r.status == 0);
    return true;
  });
}

QSTATUS onReplInfoSet(QEXTRECORD* r) {
  return handle(r, Id::ReplInfoSet, [](Process&, QEXTRECORD& r, bool, CNhvRecord& rec) {
    rec.DbHandleEncode(dbOf(r), true, false, true);
    // Here the replica information is an input of the call, so it is encoded on both sides, unlike
    // in onReplInfoGet.
    rec.DbReplicaInfoEncode(r.args[1], true);
    return true;
  });
}

QSTATUS onNoteUpdate(QEXTRECORD* r) {
  return handle(r, Id::NoteUpdate, [](Process&, QEXTRECORD& r, bool after, CNhvRecord& rec) {
    const auto note = static_cast<QNOTEHANDLE>(r.args[0]);
    if (!after) {
      rec.FileBeforeTime("NoteUpdate", handleOf(note));
      return true;
    }
    // The event passes only the note, so its database is read from the note's header.
    QDBHANDLE db = 0;
    qcNoteHeaderGet(note, QHDR_DB, &db);
    rec.DbHandleEncode(db, true, false, true);
    rec.NoteEncode(note, true, false, false, true, db);
    rec.IntEncode(static_cast<std::uint16_t>(r.args[1]), true);
    rec.BeforeTime("NoteUpdate", handleOf(note));
    return true;
  });
}

QSTATUS onDbOpen(QEXTRECORD* r) {
  return handle(r, Id::DbOpen, [](Process& p, QEXTRECORD& r, bool after, CNhvRecord& rec) {
    std::string &path = rec.buffers().callPath, &server = rec.buffers().callServer;
    callerText(r.args[0], kPathChars, path);
    p.hook->FixDbName(path, server, false);
    rec.Text(path);
    rec.Text(server);
    rec.IntEncode(static_cast<std::uint16_t>(r.args[1]), true);
    const auto* since = reinterpret_cast<const TIMEDATE*>(static_cast<std::uintptr_t>(r.args[3]));
    rec.TimeEncode(since, true);
    TIMEDATE td{};
    // The time lies in the caller's memory and is copied before the platform functions work on it.
    // Without one, both numbers below are written as 0, so the later fields keep their places.
    if (since && !readCaller(&td, since, sizeof td)) throw UnreadableArgument();
    rec.IntEncode(since ? qcTimeDayNumber(&td) : 0, true);
    rec.IntEncode(since ? qcTimeTicksPart(&td) : 0, true);
    if (!after) {
      rec.FileBeforeTime(path, 1);
      return true;
    }
    const bool ok = r.status == 0;
    rec.DbHandleEncodeCliSer(r.args[4], ok);
    rec.TimeEncode(reinterpret_cast<const TIMEDATE*>(static_cast<std::uintptr_t>(r.args[5])), ok);
    rec.TimeEncode(reinterpret_cast<const TIMEDATE*>(static_cast<std::uintptr_t>(r.args[6])), ok);
    rec.BeforeTime(path, 1);
    return true;
  });
}

// Does not go through handle, because the options, path and server decide first whether there is
// anything to report.
QSTATUS onDbOpenWatch(QEXTRECORD* r) {
  HV_GUARD_BEGIN
  Process* p = current();
  if (!p || !r) return kGoOn;
  // Side 1 is asked for in both halves: only the after half adds a record, and the before half
  // merely files its time.
  if (!p->table->run(1, records::number(Id::DbOpenWatch))) return kGoOn;
  const auto options = static_cast<std::uint16_t>(r->args[1]);
  const bool after = r->kind != 0;
  if (options & kLookAway) return kGoOn;
  CNhvRecord rec(*p);
  std::string &path = rec.buffers().callPath, &server = rec.buffers().callServer;
  callerText(r->args[0], kPathChars, path);
  if (path.empty() || path == ".") return kGoOn;
  p->hook->FixDbName(path, server, false);
  // Databases of other servers are theirs to report.
  if (!server.empty()) return kGoOn;
  if (after && r->status != 0) {
    // A failed open reports nothing, and its begin time must not stay behind.
    p->caches.BeforeTimeTake(path, 2, nullptr);
    return kGoOn;
  }
  rec.Prepare(records::number(Id::DbOpenWatch), after ? 1 : 0, after ? r->status : 0);
  if (!after) {
    rec.FileBeforeTime(path, 2);
    return kGoOn;
  }
  QDBHANDLE db = 0;
  if (!r->args[4] || !readCaller(r->args[4], db)) throw UnreadableArgument();
  char buf[257] = {};
  std::string& user = rec.buffers().user;
  user.clear();
  // If the name cannot be read or is empty, user stays empty and the open is still reported unless
  // that equals the process's own name.
  if (hvQSFDbUserNameGet(db, buf, sizeof buf) == 0 && buf[0]) {
    char abbr[257] = {};
    std::uint16_t len = 0;
    QSTATUS st = hvDNAbbreviate(0, nullptr, buf, abbr, sizeof abbr, &len);
    if (st != 0) {
      if (HVCLog* log = hvapimnLog()) log->LogMsg(20069, 1, static_cast<int>(st), buf);
      user.assign(buf);
    } else {
      user.assign(abbr);
    }
  }
  // Comes before the check for own opens, so the thread's user is up to date for them too.
  p->caches.ThreadCacheAdd(user);
  // The process's own opens are not reported.
  if (user == p->hook->GetUserNameA()) {
    p->caches.BeforeTimeTake(path, 2, nullptr);
    return kGoOn;
  }
  rec.IntEncode(db, true);
  rec.Text(path);
  rec.IntEncode(options, true);
  rec.Text(user);
  rec.BeforeTime(path, 2);
  rec.Add();
  HV_GUARD_END_NOTHROW
  return kGoOn;
}

}  // namespace hvapimn

HVAPIMN_C QSTATUS itemHandler(std::uint16_t, std::uint16_t, const char* name, std::uint16_t nameLen,
                              const void*, std::uint32_t, void* context) {
  HVCLog* log = hvapimnLog();
  if (!log || !context) return 0;
  // The context must point at the 32-bit note handle for as long as the scan runs.
  const auto note = *static_cast<const std::uint32_t*>(context);
  std::string item = name ? hvnrt_text::nativeText(std::string_view(name, nameLen)) : std::string();
  std::string line = std::to_string(note) + ":" + item;
  // The limit includes the number and colon: note 42 with item Subject gives "42:Subject", 10
  // characters.
  if (line.size() > 511) line.resize(511);
  log->LogMsg(20015, 2, line.c_str());
  return 0;
}
