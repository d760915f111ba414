// copy: notes copied between databases. A replica copy keeps the note's identity (universal id, sequence,
// sequence time) and gives way to a copy that is not older; a new copy is a new note under a new universal
// id.
#include <quillo/nquillo.h>

#include <map>
#include <optional>

#include "runtime/runtime.h"
#include "store/db.h"
#include "store/itemkeys.h"
#include "store/remote_db.h"
#include "store/store.h"
#include "store/values.h"
#include "store/view.h"

using namespace quillo;
using namespace quillo::store;

namespace {

using ObjectRow = CopyObject;
using Source = CopySource;

// Replica looks the note up by universal id and may overwrite what it finds; Fresh inserts a row
// every time and refuses a deletion stub.
enum class Kind { Replica, Fresh };

// One class bit besides the document bit is enough, so a note carrying both counts as design. The
// answer decides whether a namesake is replaced and whether writeCopy advances the design time.
bool isDesignClass(uint16_t cls) {
  return (cls & QNOTE_CLASS_ALL & ~QNOTE_CLASS_DOCUMENT) != 0;
}

// Compares for equality once the private bit is dropped, so a class combining two of these bits is
// not special.
bool isSpecialClass(uint16_t cls) {
  uint16_t c = cls & QNOTE_CLASS_ALL & ~QNOTE_CLASS_PRIVATE;
  return c == QNOTE_CLASS_ICON || c == QNOTE_CLASS_INFO || c == QNOTE_CLASS_HELP || c == QNOTE_CLASS_DESIGN;
}

// The read transaction keeps the row, items and objects of one state of the file. For a stub
// loadNote leaves the items empty, and writeCopy then writes the row alone.
QSTATUS readSource(Database& src, QNOTEID id, Source& s) {
  ReadTx rtx(src);
  Note n;
  if (QSTATUS st = src.loadNote(id & QNOTEID_MASK, true, false, n)) return st;
  s.row = n.row;
  s.items = std::move(n.items);
  Stmt q(src.prepare("SELECT object_id, type, name, data FROM object WHERE note_id = ? ORDER BY object_id"));
  if (!q) return QERR_INTERNAL;
  q.bind(1, s.row.id);
  int rc;
  while ((rc = q.step()) == SQLITE_ROW) {
    ObjectRow o{q.i64(0), q.i64(1), std::nullopt, q.bytes(3)};
    // A NULL name stays apart from an empty one, so that writeContent can store NULL again.
    if (sqlite3_column_type(q.get(), 2) != SQLITE_NULL) o.name = q.text(2);
    s.objects.push_back(std::move(o));
  }
  return rc == SQLITE_DONE ? 0 : statusOf(rc);
}

// Note ids are never reused within a file, so the next one lies above every id the file ever gave.
QSTATUS allocateId(Database& db, int64_t& id) {
  // The stored counter remembers ids whose notes are gone; the highest id in the table covers a
  // counter that lags behind. The larger of the two counts.
  int64_t last = db.infoInt("lastid", 0);
  Stmt mx(db.prepare("SELECT COALESCE(MAX(note_id), 0) FROM note"));
  if (mx.step() == SQLITE_ROW) last = std::max(last, mx.i64(0));
  // Ids are multiples of 4: after 0 comes 4, after 10 comes 12, after 12 comes 16.
  id = (last / 4 + 1) * 4;
  // Checked before the counter is written, so a refused id leaves `lastid` as it was.
  if (id >= 0x7FFF0000) return QERR_TOO_LARGE;
  Stmt li(db.prepare("INSERT OR REPLACE INTO dbinfo(key, value) VALUES('lastid', ?)"));
  li.bind(1, id);
  return statusOf(li.step());
}

// Runs inside writeCopy's transaction, on a note without items or objects. Objects go in first,
// because the item descriptors need the ids this file gives them.
QSTATUS writeContent(Database& dst, int64_t id, const Source& s) {
  QSTATUS st;
  std::map<int64_t, uint32_t> objectIds;
  for (const auto& o : s.objects) {
    Stmt ins(dst.prepare("INSERT INTO object(note_id, type, name, data) VALUES(?, ?, ?, ?)"));
    ins.bind(1, id).bind(2, o.type).blob(4, o.data.data(), o.data.size());
    if (o.name)
      ins.bind(3, *o.name);
    else
      sqlite3_bind_null(ins.get(), 3);
    if ((st = statusOf(ins.step()))) return st;
    // Read right after its insert, since the next one changes the connection's last row id;
    // `object_id` is the table's integer primary key and so is that row id.
    objectIds[o.id] = static_cast<uint32_t>(sqlite3_last_insert_rowid(dst.conn));
  }
  // The descriptors are patched in a copy, as the caller's source is const.
  std::vector<Item> items = s.items;
  for (Item& it : items) {
    // descriptors name the objects by their ids in this file
    if (it.type == QTYPE_OBJECT && it.value.size() >= 4) {
      // The first four bytes are overwritten with the new id, lowest byte first: 300 (0x12C)
      // becomes 2C 01 00 00. A descriptor whose id is not among the source's objects keeps its
      // bytes.
      auto m = objectIds.find(getU32(it.value.data()));
      if (m != objectIds.end())
        for (int i = 0; i < 4; ++i)
          it.value[static_cast<size_t>(i)] = static_cast<uint8_t>(m->second >> (8 * i));
    }
  }
  return writeItemRows(dst, static_cast<QNOTEID>(id), true, items);
}

// Everything from the lookup to the change time is one write transaction: an early return lets
// WriteTx roll it all back. `force` lets a replica copy overwrite a note it is not newer than; it
// has no effect on a fresh one.
QSTATUS writeCopy(Database& dst, const Source& s, Kind kind, QNOTEID& newId, bool force = false) {
  if (kind == Kind::Fresh && s.row.deleted) return QERR_NOTE_DELETED;
  WriteTx tx(dst);
  if (tx.status()) return tx.status();
  QSTATUS st;
  // Taken inside the transaction, because modkey is unique in the table and derives from
  // `lastchange`: with a last change of 500 and a clock at 480 the key is 501.
  int64_t mk = dst.nextModKey();
  // The modified time comes from the key rather than from the clock, so the two agree even when
  // the key had to run ahead.
  TIMEDATE t = timeOfModKey(mk);
  NoteRow r = s.row;
  std::optional<int64_t> existing;
  if (kind == Kind::Replica) {
    Stmt q(dst.prepare("SELECT note_id, seq, seq_time FROM note WHERE unid = ?"));
    q.blob(1, &r.unid, sizeof r.unid);
    int rc = q.step();
    if (rc == SQLITE_ROW) {
      auto seq = static_cast<uint32_t>(q.i64(1));
      // The sequence decides first and its time only breaks a tie: 5 beats 4 even with an earlier
      // time, while 5 against 5 with equal times is not newer.
      bool newer = r.seq != seq ? r.seq > seq : modKeyOf(r.seqTime) > modKeyOf(q.td(2));
      if (!newer && !force) return QERR_NOTE_EXISTS;
      existing = q.i64(0);
    } else if (rc != SQLITE_DONE) {
      return statusOf(rc);
    }
  } else {
    // Only the identity and creation time are renewed; the parent's universal id is carried over
    // from the source.
    r.unid = randomUnid();
    r.seq = 1;
    r.seqTime = r.created = t;
  }
  int64_t id = 0;
  if (existing) {
    // The note keeps the destination's own note id, so folder rows that point at it stay valid.
    // Its old items and objects are removed before the new content is written.
    id = *existing;
    if ((st = removeItemRows(dst, static_cast<QNOTEID>(id)))) return st;
    Stmt objs(dst.prepare("DELETE FROM object WHERE note_id = ?"));
    objs.bind(1, id);
    if ((st = statusOf(objs.step()))) return st;
    if (r.deleted) {  // a live note keeps its folders; a stub is in none
      Stmt fol(dst.prepare("DELETE FROM folder WHERE note_id = ?"));
      fol.bind(1, id);
      if ((st = statusOf(fol.step()))) return st;
    }
    // The update leaves `added` alone: it tells when the note first came into this file.
    Stmt u(
        dst.prepare("UPDATE note SET seq = ?, seq_time = ?, class = ?, subtype = ?, created = ?, modified = "
                    "?, modkey = ?, "
                    "deleted = ?, parent_unid = ? WHERE note_id = ?"));
    u.bind(1, r.seq).blob(2, &r.seqTime, 8).bind(3, r.cls).bind(4, r.subtype).blob(5, &r.created, 8);
    u.blob(6, &t, 8).bind(7, mk).bind(8, r.deleted ? 1 : 0).blob(9, &r.parent, 16).bind(10, id);
    if ((st = statusOf(u.step()))) return st;
  } else {
    if ((st = allocateId(dst, id))) return st;
    Stmt ins(dst.prepare(
        "INSERT INTO note(note_id, unid, seq, seq_time, class, subtype, created, modified, modkey, added, "
        "deleted, parent_unid) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
    ins.bind(1, id).blob(2, &r.unid, 16).bind(3, r.seq).blob(4, &r.seqTime, 8).bind(5, r.cls);
    ins.bind(6, r.subtype).blob(7, &r.created, 8).blob(8, &t, 8).bind(9, mk).blob(10, &t, 8);
    ins.bind(11, r.deleted ? 1 : 0).blob(12, &r.parent, 16);
    if ((st = statusOf(ins.step()))) return st;
  }
  // A stub consists of its row only.
  if (!r.deleted && (st = writeContent(dst, id, s))) return st;
  // Must be in the same commit as the note: the next key is computed from this value, and a stale
  // one could yield a key already in use.
  if ((st = dst.bumpLastChange(mk, isDesignClass(r.cls)))) return st;
  if ((st = tx.commit())) return st;
  // Set only after the commit, so a failed copy never reports an id.
  newId = static_cast<QNOTEID>(id);
  return 0;
}

// Takes the first value of the first $TITLE item up to the first bar: "Main|M" gives "Main", and a
// title without a bar is used whole.
std::string designName(const Source& s) {
  for (const auto& it : s.items)
    if (equalFolded(it.name, "$TITLE")) {
      auto v = renderValues(it);
      return v.empty() ? std::string() : v[0].substr(0, v[0].find('|'));
    }
  return {};
}

// The destination's design note that a copied design note takes the place of; 0 when none.
QNOTEID replacedDesignNote(Database& dst, const Source& s) {
  ReadTx rtx(dst);
  uint16_t cls = s.row.cls & QNOTE_CLASS_ALL;
  if (isSpecialClass(cls)) {
    Stmt q(dst.prepare(
        "SELECT note_id FROM note WHERE class & 0x7FFF = ? AND deleted = 0 ORDER BY note_id LIMIT 1"));
    q.bind(1, cls);
    return q.step() == SQLITE_ROW ? static_cast<QNOTEID>(q.i64(0)) : 0;
  }
  std::string name = designName(s);
  QNOTEID id = 0;
  // A failed lookup counts as no namesake, so the copy goes on without replacing anything.
  if (name.empty() || findDesignNote(dst, name, cls, (cls & QNOTE_CLASS_PRIVATE) != 0, nullptr, id) != 0)
    return 0;
  auto other = dst.idOfUnid(s.row.unid);
  return other && *other == id ? 0 : id;  // the same note is replaced by the copy itself
}

// The destination's part of a copy: a design note the copy takes the place of goes first.
QSTATUS copyLocal(Database& dst, const Source& s, Kind kind, uint16_t options, QNOTEID* newId) {
  // A stub replaces nothing here: an incoming deletion must not remove a live namesake.
  if ((options & QCOPY_REPLACE_DESIGN) && isDesignClass(s.row.cls) && !s.row.deleted) {
    if (QNOTEID old = replacedDesignNote(dst, s)) {
      // special notes leave no stub: a database has one of each
      if (QSTATUS st = deleteNote(dst, old, isSpecialClass(s.row.cls) ? QDELETE_NOSTUB : 0)) return st;
    }
  }
  QNOTEID made = 0;
  if (QSTATUS st = writeCopy(dst, s, kind, made)) return st;
  if (newId) *newId = made;
  return 0;
}

// A source as it travels between servers: its objects as unsaved objects keyed by their object ids.
Note toNote(Source&& s) {
  Note n;
  n.row = s.row;
  n.openedSeq = s.row.seq;
  n.items = std::move(s.items);
  // The object ids become the keys, so fromNote can restore them and writeContent can still match
  // the item descriptors against them.
  for (auto& o : s.objects)
    n.pendingObjects.push_back(
        {static_cast<uint32_t>(o.id), static_cast<uint16_t>(o.type), std::move(o.name), std::move(o.data)});
  return n;
}

// Undoes toNote and empties the note's items and objects by moving them out.
Source fromNote(Note&& n) {
  Source s;
  s.row = n.row;
  s.items = std::move(n.items);
  for (auto& p : n.pendingObjects) s.objects.push_back({p.key, p.type, std::move(p.name), std::move(p.data)});
  return s;
}

// Either side may be another server's database: its part then runs there, through the database verbs.
QSTATUS copyOne(Database& src, QNOTEID id, Database& dst, Kind kind, uint16_t options, QNOTEID* newId,
                uint16_t* noteClass) {
  Source s;
  if (src.remote()) {
    Note n;
    if (QSTATUS st = remote::readCopySource(src, id & QNOTEID_MASK, n)) return st;
    s = fromNote(std::move(n));
  } else if (QSTATUS st = readSource(src, id, s)) {
    return st;
  }
  // Taken now, because the source may be moved away below.
  uint16_t cls = s.row.cls;
  if (dst.remote()) {
    // Refused before anything is sent; on the local path writeCopy makes the same check.
    if (kind == Kind::Fresh && s.row.deleted) return QERR_NOTE_DELETED;
    Note n = toNote(std::move(s));
    if (QSTATUS st = remote::copyNoteIn(dst, n, kind == Kind::Fresh, options, newId)) return st;
  } else if (QSTATUS st = copyLocal(dst, s, kind, options, newId)) {
    return st;
  }
  if (noteClass) *noteClass = cls;
  return 0;
}

// The handles' databases as they are: a database of another server is reached through its verbs.
QSTATUS bothDbs(QDBHANDLE hSrc, QDBHANDLE hDst, std::shared_ptr<Database>& src,
                std::shared_ptr<Database>& dst) {
  QSTATUS st;
  // The destination is looked up only when the source was found, so `st` belongs to the first
  // handle that failed.
  if (!(src = findDbHandle(hSrc, st)) || !(dst = findDbHandle(hDst, st))) return st;
  return src->serverHandle || dst->serverHandle ? QERR_NOT_A_DB : 0;
}

// Copies every note of the mask modified since `since`; copies that are not newer are skipped. 572 when
// nothing was copied.
QSTATUS copySince(QDBHANDLE hSrc, QDBHANDLE hDst, const TIMEDATE* since, uint16_t classMask, Kind kind,
                  uint16_t options) {
  std::shared_ptr<Database> src, dst;
  if (QSTATUS st = bothDbs(hSrc, hDst, src, dst)) return st;
  // The list is complete before the first write, so copying a database into itself does not pick
  // up the notes it has just made.
  std::vector<std::pair<QNOTEID, bool>> ids;
  QSTATUS listed = src->remote() ? remote::copyCandidates(*src, since, classMask, ids)
                                 : copyCandidates(*src, since, classMask, ids);
  if (listed) return listed;
  size_t copied = 0;
  for (auto [id, stub] : ids) {
    if (stub && kind == Kind::Fresh) continue;  // a new note cannot be made of a deletion
    QSTATUS st = copyOne(*src, id, *dst, kind, options, nullptr, nullptr);
    // not newer, or gone since the list
    if (QERR(st) == QERR_NOTE_EXISTS || QERR(st) == QERR_NOTE_INVALID) continue;
    // Each local copy commits by itself, so notes copied before this failure stay.
    if (st) return st;
    ++copied;
  }
  return copied ? 0 : QERR_NO_MODIFIED_NOTES;
}

}  // namespace

namespace quillo::store {

QSTATUS readCopySource(Database& src, QNOTEID id, CopySource& out) {
  return readSource(src, id, out);
}

// The source is read in full, and its read transaction ended, before the destination is written.
QSTATUS replicaCopyNote(Database& src, QNOTEID id, Database& dst, bool force, QNOTEID* newId) {
  Source s;
  if (QSTATUS st = readSource(src, id, s)) return st;
  return replicaWrite(s, dst, force, newId);
}

// Replaces a namesake without being asked by an option, unlike copyLocal.
QSTATUS replicaWrite(const CopySource& s, Database& dst, bool force, QNOTEID* newId) {
  // Replicas whose designs were applied each on its own hold the same design notes under other ids: the
  // incoming one takes the place of the destination's namesake.
  if (isDesignClass(s.row.cls) && !s.row.deleted) {
    if (QNOTEID old = replacedDesignNote(dst, s)) {
      if (QSTATUS st = deleteNote(dst, old, isSpecialClass(s.row.cls) ? QDELETE_NOSTUB : 0)) return st;
    }
  }
  QNOTEID made = 0;
  if (QSTATUS st = writeCopy(dst, s, Kind::Replica, made, force)) return st;
  if (newId) *newId = made;
  return 0;
}

// Hands the source over in the form fromNote takes back; `out` is assigned only on success.
QSTATUS copySource(Database& src, QNOTEID id, Note& out) {
  Source s;
  if (QSTATUS st = readSource(src, id, s)) return st;
  out = toNote(std::move(s));
  return 0;
}

// Consumes `source`: its items and pending objects are moved out, whether or not the copy
// succeeds.
QSTATUS copyNoteIn(Database& dst, Note& source, bool fresh, uint16_t options, QNOTEID* newId) {
  return copyLocal(dst, fromNote(std::move(source)), fresh ? Kind::Fresh : Kind::Replica, options, newId);
}

// Fills `ids` with note ids, each flagged true for a stub, oldest change first. On a failure
// midway the list holds what was read so far.
QSTATUS copyCandidates(Database& src, const TIMEDATE* since, uint16_t classMask,
                       std::vector<std::pair<QNOTEID, bool>>& ids) {
  ids.clear();
  // Without a time the key is the smallest integer, which the strict comparison below lets
  // ordinary keys pass.
  int64_t key = since ? modKeyOf(*since) : INT64_MIN;
  // The mask ignores the zone bits, so a `hi` of 0x05000001 with a `lo` of 0 also lists from the
  // start.
  if (since && since->lo == 0 && (since->hi & 0x00FFFFFFu) == 1) key = INT64_MIN;  // the earliest time
  ReadTx rtx(src);
  Stmt q(
      src.prepare("SELECT note_id, deleted FROM note WHERE (class & ?) != 0 AND modkey > ? ORDER BY modkey"));
  if (!q) return QERR_INTERNAL;
  // A class mask of 0 would match no row, so it is taken as all classes. The time is exclusive:
  // since 100, a note at 100 is left out and one at 101 is listed.
  q.bind(1, classMask ? classMask : QNOTE_CLASS_ALL).bind(2, key);
  int rc;
  while ((rc = q.step()) == SQLITE_ROW) ids.emplace_back(static_cast<QNOTEID>(q.i64(0)), q.i64(1) != 0);
  return rc == SQLITE_DONE ? 0 : statusOf(rc);
}

QSTATUS conflictCopyNote(Database& src, QNOTEID id, Database& dst, const std::string& winner,
                         QNOTEID* newId) {
  Source s;
  if (QSTATUS st = readSource(src, id, s)) return st;
  return conflictWrite(std::move(s), dst, winner, newId);
}

// Makes a new note without looking for a design namesake; a stub yields QERR_NOTE_DELETED.
QSTATUS freshWrite(const CopySource& s, Database& dst, QNOTEID* newId) {
  QNOTEID made = 0;
  if (QSTATUS st = writeCopy(dst, s, Kind::Fresh, made)) return st;
  if (newId) *newId = made;
  return 0;
}

// Takes the source by value because it edits the items. The losing version becomes a separate
// note, so the winner is not touched.
QSTATUS conflictWrite(CopySource s, Database& dst, const std::string& winner, QNOTEID* newId) {
  // Old markers go first: a source that was itself a conflict or a response would otherwise carry
  // two $Ref items, and a search by name stops at the first.
  std::erase_if(s.items, [](const Item& it) {
    return equalFolded(it.name, "$Conflict") || equalFolded(it.name, "$Ref");
  });
  // The value is empty; the item marks the note by being there.
  s.items.push_back({"$Conflict", QTYPE_TEXT, QITEM_SUMMARY, {}});
  s.items.push_back({"$Ref", QTYPE_TEXT, QITEM_SUMMARY, std::vector<uint8_t>(winner.begin(), winner.end())});
  QNOTEID made = 0;
  if (QSTATUS st = writeCopy(dst, s, Kind::Fresh, made)) return st;
  if (newId) *newId = made;
  return 0;
}

}  // namespace quillo::store

extern "C" {

// The database ids are only tested for null: with both given the copy is a replica, with either
// missing a new note. No options are passed, so no design note is replaced.
QUILLO_API QSTATUS QSFDbCopyNote(QDBHANDLE hSrc, const QDBID* srcDbId, const QREPLINFO*, QNOTEID id,
                                 QDBHANDLE hDst, const QDBID* dstDbId, const QREPLINFO*, QNOTEID* newId,
                                 uint16_t* noteClass) {
  if (newId) *newId = 0;
  std::shared_ptr<Database> src, dst;
  if (QSTATUS st = bothDbs(hSrc, hDst, src, dst)) return st;
  Kind kind = srcDbId && dstDbId ? Kind::Replica : Kind::Fresh;
  return copyOne(*src, id, *dst, kind, 0, newId, noteClass);
}

// Always makes replica copies and replaces no design notes.
QUILLO_API QSTATUS qcDbCopySince(QDBHANDLE hSrc, QDBHANDLE hDst, const TIMEDATE* since, uint16_t classMask) {
  return copySince(hSrc, hDst, since, classMask, Kind::Replica, 0);
}

// QCOPY_NEW_UNID chooses the kind here; the options also travel on to copyLocal, which looks at
// QCOPY_REPLACE_DESIGN.
QUILLO_API QSTATUS qcDbCopyWithOptions(QDBHANDLE hSrc, QDBHANDLE hDst, const TIMEDATE* since,
                                       uint16_t classMask, uint16_t options) {
  return copySince(hSrc, hDst, since, classMask, options & QCOPY_NEW_UNID ? Kind::Fresh : Kind::Replica,
                   options);
}
}
