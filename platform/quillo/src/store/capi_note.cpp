// capi_note: the C calls on notes: open, create, update, close, delete, duplicate, headers, attachments.
#include <quillo/nquillo.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>

#include "runtime/dispatch.h"
#include "store/db.h"
#include "store/itemkeys.h"
#include "store/noteitems.h"
#include "store/remote_db.h"
#include "store/store.h"
#include "store/values.h"

using namespace quillo;
using namespace quillo::store;

namespace quillo::store {

// Loads a note into memory and gives it a handle. A remote database takes its own path; otherwise
// a special id is resolved first. *h is 0 unless the open succeeds.
QSTATUS openNote(QDBHANDLE hDb, QNOTEID id, uint32_t flags, QNOTEHANDLE* h) {
  if (!h) return QERR_BAD_ARG;
  *h = 0;
  QSTATUS st;
  if (auto r = findRemoteDb(hDb, st)) return remote::openNote(hDb, *r, id, flags, h);
  auto db = findDbFile(hDb, st);
  if (!db) return st;
  // With all bits of QNOTEID_SPECIAL set, the low 16 bits select a special note, and its real id
  // replaces the one passed in.
  if ((id & QNOTEID_SPECIAL) == QNOTEID_SPECIAL) {
    if ((st = qcDbSpecialNoteId(hDb, static_cast<uint16_t>(id & 0xFFFF), &id))) return st;
  }
  auto n = std::make_shared<Note>();
  n->db = hDb;
  bool headerOnly = flags & QOPEN_HEADER_ONLY;
  {
    ReadTx rtx(*db);
    st = db->loadNote(id & QNOTEID_MASK, !headerOnly, flags & QOPEN_SUMMARY, *n);
  }
  if (st) return st;
  // A deleted note's row can still be read, but it is handed out only to callers that ask for
  // stubs.
  if (n->row.deleted && !(flags & QOPEN_STUB)) return QERR_NOTE_DELETED;
  // Remembered because saveNote refuses such a note.
  n->summaryOnly = flags & QOPEN_SUMMARY;
  n->indexItems();
  db->reads++;
  *h = rt::addObject(std::move(n));
  return 0;
}

namespace {

// Stores the eight bytes of the TIMEDATE as they lie in memory.
void bindTime(Stmt& s, int i, const TIMEDATE& t) {
  s.blob(i, &t, 8);
}

// Any class bit other than the document bit makes a note a design note; the top bit, 0x8000, is
// ignored. A document with that top bit set is therefore still no design note.
bool isDesignClass(uint16_t cls) {
  return (cls & 0x7FFF & ~QNOTE_CLASS_DOCUMENT) != 0;
}

// Writes the id low byte first into the first four bytes, where getU32 reads it: 0x01020304
// becomes 04 03 02 01. The value must hold at least four bytes, which isDescriptor assures.
void setObjectId(Item& it, uint32_t id) {
  for (size_t i = 0; i < 4; ++i) it.value[i] = static_cast<uint8_t>(id >> (8 * i));
}

// 14 bytes is the fixed part that QSFNoteAttachFile writes ahead of the name: 4 for the id, 2 and
// 2, 4 for the size and 2 for the name's length. Code that reads those fields relies on this test.
bool isDescriptor(const Item& it) {
  return it.type == QTYPE_OBJECT && it.value.size() >= 14;
}

// Keys are unique across the process until the counter wraps, so objects detached into a copied
// note do not collide with those it brought along. Zero is skipped because it marks an item with
// nothing pending.
uint32_t newPendingKey() {
  static std::atomic<uint32_t> last{0};
  uint32_t k;
  while ((k = ++last) == 0) {
  }
  return k;
}

// Stores the note's unsaved objects (inside the caller's transaction) and returns the items to write, their
// descriptors naming the new object ids. The note itself changes only once the transaction commits.
QSTATUS storePendingObjects(Database& db, const Note& n, std::vector<Item>& items) {
  // Works on a copy, so the note's own items keep their pending keys if a later step fails.
  items = n.items;
  std::map<uint32_t, uint32_t> stored;  // pending key -> object id
  for (auto& it : items) {
    if (!it.pending) continue;
    // The key is cleared in the copy, which becomes the note's item list after the commit; those
    // items then count as stored.
    uint32_t key = std::exchange(it.pending, 0u);
    if (!isDescriptor(it)) continue;
    // Items that share a key share one object: the first inserts it and the rest take its id from
    // the map.
    auto done = stored.find(key);
    if (done == stored.end()) {
      auto po = std::find_if(n.pendingObjects.begin(), n.pendingObjects.end(),
                             [&](const PendingObject& p) { return p.key == key; });
      if (po == n.pendingObjects.end()) continue;
      Stmt o(db.prepare("INSERT INTO object(note_id, type, name, data) VALUES(?, ?, ?, ?)"));
      // The object row refers to the note's id, so a new note must have been given its id before
      // this runs.
      o.bind(1, n.row.id).bind(2, po->type).blob(4, po->data.data(), po->data.size());
      if (po->name)
        o.bind(3, *po->name);
      else
        sqlite3_bind_null(o.get(), 3);
      if (QSTATUS st = statusOf(o.step())) return st;
      // The row id has to be read straight after the insert, before another insert on the
      // connection replaces it.
      done = stored.emplace(key, static_cast<uint32_t>(sqlite3_last_insert_rowid(db.conn))).first;
    }
    setObjectId(it, done->second);
  }
  return 0;
}

// Descriptors name objects of the note's own database by id. A note about to become another note, or to be
// stored in another database, takes the objects' bytes along instead, so that its descriptors never name
// another note's objects (removed with that note) or whatever bears the id in the other file.
QSTATUS detachObjects(Note& n) {
  // Looked up at the first descriptor that needs it, so a note without stored objects needs no
  // open database. It is declared before the transaction so that it is released after it.
  std::shared_ptr<Database> db;
  std::optional<ReadTx> rtx;
  for (auto& it : n.items) {
    // Objects still pending already travel with the note as bytes, and an id of 0 names nothing;
    // neither needs reading.
    if (!isDescriptor(it) || it.pending) continue;
    uint32_t oid = getU32(it.value.data());
    if (!oid) continue;
    if (!db) {
      QSTATUS st;
      if (!(db = findDbHandle(n.db, st))) return st;
      // One read transaction spans the remaining look-ups, so the objects come from a single
      // snapshot. A remote database is read by calls instead.
      if (!db->remote()) rtx.emplace(*db);
    }
    if (db->remote()) {
      std::optional<remote::ObjectData> o;
      if (QSTATUS st = remote::readObject(*db, oid, o)) return st;
      if (o) {
        PendingObject po{newPendingKey(), o->type, std::move(o->name), std::move(o->data)};
        it.pending = po.key;
        n.pendingObjects.push_back(std::move(po));
      }
      // The id is cleared whether or not the object was found; when it was, the pending key set
      // above now leads to its bytes.
      setObjectId(it, 0);
      continue;
    }
    Stmt q(db->prepare("SELECT type, name, data FROM object WHERE object_id = ?"));
    if (!q) return QERR_INTERNAL;
    q.bind(1, oid);
    int rc = q.step();
    if (rc == SQLITE_ROW) {
      PendingObject po{newPendingKey(), static_cast<uint16_t>(q.i64(0)), std::nullopt, q.bytes(2)};
      // A NULL name stays unset rather than becoming an empty string, so storePendingObjects can
      // write it back as NULL.
      if (sqlite3_column_type(q.get(), 1) != SQLITE_NULL) po.name = q.text(1);
      it.pending = po.key;
      n.pendingObjects.push_back(std::move(po));
    } else if (rc != SQLITE_DONE) {
      return remoteStatus(*db, statusOf(rc));
    }
    setObjectId(it, 0);  // a descriptor whose object is gone names nothing rather than a stranger
  }
  n.changed();
  return 0;
}

// The object's type is the 16-bit field right behind the 4-byte id.
bool isAttachment(const Item& it) {
  return isDescriptor(it) && getU16(it.value.data() + 4) == QOBJ_ATTACHMENT;
}

// Writes the bytes of the object a descriptor of the note names: its unsaved data, or its stored object.
QSTATUS extract(const Note& n, const Item& it, const char* destPath) {
  std::vector<uint8_t> data;
  // Pending data must be tried first: until the note is saved, the id in such a descriptor is 0.
  if (it.pending) {
    auto po = std::find_if(n.pendingObjects.begin(), n.pendingObjects.end(),
                           [&](const PendingObject& p) { return p.key == it.pending; });
    if (po == n.pendingObjects.end()) return QERR_ITEM_NOT_FOUND;
    data = po->data;
  } else {
    uint32_t oid = getU32(it.value.data());
    if (!oid) return QERR_ITEM_NOT_FOUND;
    QSTATUS st;
    auto db = findDbHandle(n.db, st);
    if (!db) return st;
    if (db->remote()) {
      std::optional<remote::ObjectData> o;
      if ((st = remote::readObject(*db, oid, o))) return st;
      // The stored object's own type is checked too, not just the descriptor's; the query for a
      // local file does the same in its WHERE clause.
      if (!o || o->type != QOBJ_ATTACHMENT) return QERR_ITEM_NOT_FOUND;
      data = std::move(o->data);
    } else {
      Stmt q(db->prepare("SELECT data FROM object WHERE object_id = ? AND type = ?"));
      if (!q) return QERR_INTERNAL;
      q.bind(1, oid).bind(2, QOBJ_ATTACHMENT);
      int rc = q.step();
      if (rc == SQLITE_DONE) return QERR_ITEM_NOT_FOUND;
      if (rc != SQLITE_ROW) return statusOf(rc);
      data = q.bytes(0);
    }
  }
  // Opening truncates the file, so it waits until the bytes are in hand; a missing object leaves
  // an existing file at that path untouched.
  std::ofstream out(destPath, std::ios::binary | std::ios::trunc);
  if (!out) return QERR_FILE_IO;
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  return out ? 0 : QERR_FILE_IO;
}

// Whether ascending ids of plain opens lie close enough together (ids go up by 4) that one walk over their
// span's note and item rows reads less than a look-up of each.
bool walkable(const QNOTEID* ids, uint32_t count, uint32_t flags) {
  // The walk reads full items and knows of no flag but QOPEN_STUB, so header-only or summary opens
  // go one by one.
  if (count < 2 || (flags & ~uint32_t{QOPEN_STUB})) return false;
  for (uint32_t i = 0; i < count; ++i) {
    // A bit outside the mask, as in a special id, needs openNote's treatment.
    if (ids[i] & ~QNOTEID_MASK) return false;
    // Strictly ascending ids let the walk move forwards only; a repeated id would need two notes
    // from one row.
    if (i && ids[i] <= ids[i - 1]) return false;
  }
  // Allows a span of fewer than four id steps per note asked for. The ids 100, 104 and 112 span 3
  // steps against a limit of 12 and are walked; 4 and 4000 span 999 against 8 and are not.
  return (ids[count - 1] - ids[0]) / 4 < count * 4;
}

// The opens of walkable ids, inside the caller's read transaction: each note as openNote makes it. False
// when the walk could not be read (nothing opened then).
bool openWalked(QDBHANDLE hDb, Database& db, const QNOTEID* ids, uint32_t count, uint32_t flags,
                QNOTEHANDLE* handles, QSTATUS* statuses) {
  DbInfo info;
  if (db.readInfo(info)) return false;
  // Items and note rows are read by two walks over the same id range, moved along together by the
  // loop below.
  NoteItems walk(db, info, ItemNames::every(), true, ids[0], ids[count - 1]);
  Stmt rows(db.prepare("SELECT note_id, " QSTORE_NOTE_ROW_COLUMNS
                       " FROM note WHERE note_id BETWEEN ?1 AND ?2 ORDER BY note_id"));
  if (!rows) return false;
  rows.bind(1, ids[0]).bind(2, ids[count - 1]);
  // Notes are held here without handles until the whole walk is done, so that giving up halfway
  // leaves no open handle behind.
  std::vector<std::shared_ptr<Note>> notes(count);
  size_t lastCount = 0;
  int rc = rows.step();
  for (uint32_t i = 0; i < count; ++i) {
    while (rc == SQLITE_ROW && static_cast<QNOTEID>(rows.i64(0)) < ids[i]) rc = rows.step();
    // Statuses may already be filled in at this point; the caller's fallback writes them all
    // again.
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return false;
    statuses[i] = QERR_NOTE_INVALID;
    // A row beyond the wanted id is kept for the ids to come. With ids 8 and 16 and rows 8, 12 and
    // 16, the second round skips 8 and 12 and matches 16.
    if (rc != SQLITE_ROW || static_cast<QNOTEID>(rows.i64(0)) != ids[i]) continue;
    auto n = std::make_shared<Note>();
    n->db = hDb;
    n->row.id = ids[i];
    readNoteRow(rows, 1, n->row);
    // saveNote compares the stored sequence with this one to notice that someone else saved the
    // note in the meantime.
    n->openedSeq = n->row.seq;
    // Stands as the result if the note is left out as a stub; the success at the end of the round
    // replaces it.
    statuses[i] = QERR_NOTE_DELETED;
    if (n->row.deleted && !(flags & QOPEN_STUB)) continue;
    // A stub is opened with its row alone, as deleteNote removed its items.
    if (!n->row.deleted) {
      // notes of one database hold much the same items: a closed note's buffers, or room for as many as
      // the last one, save allocating them item by item
      n->items = Note::keptItems();
      n->items.reserve(lastCount);
      if (walk.read(ids[i], n->items)) return false;
      if (!n->items.empty()) lastCount = n->items.size();
    }
    statuses[i] = 0;
    notes[i] = std::move(n);
  }
  // Nothing can fail the walk any more, so handles are given now. Ids that opened nothing get a
  // handle of 0, and their reason is in statuses.
  for (uint32_t i = 0; i < count; ++i) {
    handles[i] = 0;
    if (!notes[i]) continue;
    notes[i]->indexItems();
    db.reads++;
    handles[i] = rt::addObject(std::move(notes[i]));
  }
  return true;
}

}  // namespace

QSTATUS saveNote(Note& n, uint16_t flags) {
  QSTATUS st;
  // Exactly one of r and db is set from here on; the remote one is tried first.
  auto r = findRemoteDb(n.db, st);
  auto db = r ? nullptr : findDbFile(n.db, st);
  if (!db && !r) return st;
  if (n.summaryOnly) return QERR_BAD_ARG;  // saving would drop the items that were not read
  // Checked for all items before a transaction starts or a server is called, as items put in place
  // by other means than setItem pass through here too.
  for (const auto& it : n.items)
    if (it.value.size() > QITEM_MAX_VALUE) return QERR_TOO_LARGE;
  if (r)
    return n.pendingObjects.empty() ? remote::saveNote(*r, n, flags)
                                    : remote::saveNoteWithObjects(*r, n, flags);
  // The row, objects, items and change marks go into one transaction. A return before the commit
  // leaves them all unwritten in the file.
  WriteTx tx(*db);
  if (tx.status()) return tx.status();
  TIMEDATE t;
  // Key and time are drawn together, and this one time serves as the sequence time and the
  // modified time.
  int64_t mk = db->nextModKey(&t);
  bool isNew = n.row.id == 0;
  if (!isNew) {
    Stmt q(db->prepare("SELECT seq, deleted FROM note WHERE note_id = ?"));
    q.bind(1, n.row.id);
    int rc = q.step();
    if (rc != SQLITE_ROW) {
      if (rc != SQLITE_DONE) return statusOf(rc);
      return QERR_NOTE_INVALID;
    }
    if (q.i64(1)) return QERR_NOTE_DELETED;
    // A stored sequence above the one seen at opening means another save came between. Opened at 5
    // with 6 in the file is a conflict, unless forced.
    if (static_cast<uint32_t>(q.i64(0)) > n.openedSeq && !(flags & QUPDATE_FORCE)) return QERR_CONFLICT;
    // The new sequence passes both the file's and the note's own: a forced save with 6 stored and
    // 5 in memory writes 7.
    uint32_t seq = std::max<uint32_t>(static_cast<uint32_t>(q.i64(0)), n.row.seq) + 1;
    // The UNID, the creation time and the added time are left out: an update does not change them
    // in the file.
    Stmt u(
        db->prepare("UPDATE note SET seq = ?, seq_time = ?, class = ?, subtype = ?, modified = ?, modkey = "
                    "?, parent_unid = ? "
                    "WHERE note_id = ?"));
    u.bind(1, seq);
    bindTime(u, 2, t);
    u.bind(3, n.row.cls).bind(4, n.row.subtype);
    bindTime(u, 5, t);
    u.bind(6, mk).blob(7, &n.row.parent, 16).bind(8, n.row.id);
    if ((st = statusOf(u.step()))) return st;
    n.row.seq = seq;
    n.row.seqTime = t;
  } else {
    // ids are never given twice, not even after the highest note was removed without a stub
    Stmt mx(db->prepare(
        "SELECT max(COALESCE((SELECT value FROM dbinfo WHERE key = 'lastid'), 0), COALESCE((SELECT "
        "MAX(note_id) FROM note), 0))"));
    int64_t last = mx.step() == SQLITE_ROW ? mx.i64(0) : 0;
    // Takes the next multiple of 4 above the highest id known: 0 gives 4, 12 gives 16, and 10
    // gives 12.
    int64_t id = (last / 4 + 1) * 4;
    if (id >= 0x7FFF0000) return QERR_TOO_LARGE;
    Stmt ins(
        db->prepare("INSERT INTO note(note_id, unid, seq, seq_time, class, subtype, created, modified, "
                    "modkey, added, deleted, "
                    "parent_unid) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0, ?)"));
    uint32_t seq = n.row.seq + 1;
    // A creation time with none of the low 24 bits of hi set counts as missing, and the note is
    // then created now; a time that is set survives the insert.
    TIMEDATE created = (n.row.created.hi & 0x00FFFFFFu) ? n.row.created : t;
    ins.bind(1, id).blob(2, &n.row.unid, 16).bind(3, seq);
    bindTime(ins, 4, t);
    ins.bind(5, n.row.cls).bind(6, n.row.subtype);
    bindTime(ins, 7, created);
    bindTime(ins, 8, t);
    ins.bind(9, mk);
    bindTime(ins, 10, t);
    ins.blob(11, &n.row.parent, 16);
    // a UNID already in the file fails the unique index; asking for it first would cost every insert a probe
    if (int rc = ins.step(); rc != SQLITE_DONE)
      return (rc & 0xFF) == SQLITE_CONSTRAINT && db->idOfUnid(n.row.unid) ? QERR_NOTE_EXISTS : statusOf(rc);
    // an upsert changes the row in place: a replace would rewrite the key index page as well
    Stmt li(db->prepare(
        "INSERT INTO dbinfo(key, value) VALUES('lastid', ?) ON CONFLICT(key) DO UPDATE SET value = "
        "excluded.value"));
    // Recorded in the same transaction as the row, so the remembered id and the note are stored
    // together or not at all.
    li.bind(1, id);
    if ((st = statusOf(li.step()))) return st;
    n.row.id = static_cast<QNOTEID>(id);
    n.row.seq = seq;
    n.row.seqTime = t;
    n.row.created = created;
    n.row.added = t;
  }
  // attachments read at attach time (or carried over from another note) are stored with the note
  std::vector<Item> items;
  // Runs after the branches above because a new note's id is needed for the object rows.
  if ((st = storePendingObjects(*db, n, items))) return st;
  if ((st = writeItemRows(*db, n.row.id, isNew, items))) return st;
  if ((st = db->bumpLastChange(mk, isDesignClass(n.row.cls)))) return st;
  if ((st = tx.commit())) return st;
  // These items carry the object ids just given. Taking them over before the commit could leave
  // descriptors naming objects that were rolled back.
  n.items = std::move(items);
  n.pendingObjects.clear();
  n.row.modified = t;
  // The note now stands at the sequence it wrote, so saving it again does not conflict with its
  // own earlier save.
  n.openedSeq = n.row.seq;
  n.changed();
  if (!(flags & QUPDATE_NOUSERWRITE)) db->writes++;
  return 0;
}

// Adds entries straight to the stored row without opening the note. There is no conflict check,
// since the entries join whatever is stored at that moment.
QSTATUS appendToTextList(Database& db, QNOTEID id, std::string_view name,
                         const std::vector<std::string>& entries) {
  WriteTx tx(db);
  if (tx.status()) return tx.status();
  Stmt q(db.prepare("SELECT seq, deleted, class FROM note WHERE note_id = ?"));
  if (!q) return QERR_INTERNAL;
  q.bind(1, id);
  int rc = q.step();
  if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? QERR_NOTE_INVALID : statusOf(rc);
  if (q.i64(1)) return QERR_NOTE_DELETED;
  // Raising the sequence makes a copy opened earlier run into the conflict check in saveNote,
  // instead of silently overwriting the new entries.
  const uint32_t seq = static_cast<uint32_t>(q.i64(0)) + 1;
  const bool design = isDesignClass(static_cast<uint16_t>(q.i64(2)));
  QSTATUS st;
  if ((st = appendTextListRow(db, id, name, entries))) return st;
  TIMEDATE t;
  int64_t mk = db.nextModKey(&t);
  Stmt u(db.prepare("UPDATE note SET seq = ?, seq_time = ?, modified = ?, modkey = ? WHERE note_id = ?"));
  if (!u) return QERR_INTERNAL;
  u.bind(1, seq);
  bindTime(u, 2, t);
  bindTime(u, 3, t);
  u.bind(4, mk).bind(5, id);
  if ((st = statusOf(u.step()))) return st;
  if ((st = db.bumpLastChange(mk, design))) return st;
  if ((st = tx.commit())) return st;
  // Counted after the commit, so failed attempts do not show.
  db.writes++;
  return 0;
}

// Removes a note's items, objects and folder entries, then turns its row into a stub or, with
// QDELETE_NOSTUB, removes the row as well. It is all one transaction.
QSTATUS deleteNote(Database& db, QNOTEID id, uint16_t flags) {
  WriteTx tx(db);
  if (tx.status()) return tx.status();
  Stmt q(db.prepare("SELECT seq, deleted, class FROM note WHERE note_id = ?"));
  q.bind(1, id & QNOTEID_MASK);
  int rc = q.step();
  if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? QERR_NOTE_INVALID : statusOf(rc);
  // To the caller a stub is no longer a note, so deleting twice reports an invalid note.
  if (q.i64(1)) return QERR_NOTE_INVALID;
  uint32_t seq = static_cast<uint32_t>(q.i64(0)) + 1;
  // Read here because without a stub the row, and its class with it, is gone by the time
  // bumpLastChange needs it.
  bool design = isDesignClass(static_cast<uint16_t>(q.i64(2)));
  QSTATUS st;
  if ((st = removeItemRows(db, id & QNOTEID_MASK))) return st;
  Stmt objs(db.prepare("DELETE FROM object WHERE note_id = ?"));
  objs.bind(1, id & QNOTEID_MASK);
  if ((st = statusOf(objs.step()))) return st;
  Stmt fol(db.prepare("DELETE FROM folder WHERE note_id = ?"));
  fol.bind(1, id & QNOTEID_MASK);
  if ((st = statusOf(fol.step()))) return st;
  TIMEDATE t;
  int64_t mk = db.nextModKey(&t);
  if (flags & QDELETE_NOSTUB) {
    Stmt d(db.prepare("DELETE FROM note WHERE note_id = ?"));
    d.bind(1, id & QNOTEID_MASK);
    if ((st = statusOf(d.step()))) return st;
    // no stub tells of it: views of this file that follow its changes compute their entries again
    Stmt p(
        db.prepare("INSERT INTO dbinfo(key, value) VALUES('purged', ?) ON CONFLICT(key) DO UPDATE SET value "
                   "= excluded.value"));
    // The purge mark takes the same key as the last change, which lets a reader compare it with
    // the key it has followed up to.
    p.bind(1, mk);
    if ((st = statusOf(p.step()))) return st;
  } else {
    // The stub keeps its UNID and class and gets a higher sequence and a new key, so the deletion
    // itself shows as a change.
    Stmt u(db.prepare(
        "UPDATE note SET deleted = 1, seq = ?, seq_time = ?, modified = ?, modkey = ? WHERE note_id = ?"));
    u.bind(1, seq).blob(2, &t, 8).blob(3, &t, 8).bind(4, mk).bind(5, id & QNOTEID_MASK);
    if ((st = statusOf(u.step()))) return st;
  }
  if ((st = db.bumpLastChange(mk, design))) return st;
  if ((st = tx.commit())) return st;
  db.writes++;
  return 0;
}

}  // namespace quillo::store

extern "C" {

QUILLO_API QSTATUS QSFNoteOpen(QDBHANDLE hDb, QNOTEID id, uint16_t flags, QNOTEHANDLE* hNote) {
  return rt::hooked(QEVT_NOTEOPEN, {rt::slot(hDb), rt::slot(id), rt::slot(flags), rt::slot(hNote)},
                    [&] { return openNote(hDb, id, flags, hNote); });
}

QUILLO_API QSTATUS qcNoteOpenWithFlags(QDBHANDLE hDb, QNOTEID id, uint32_t flags, QNOTEHANDLE* hNote) {
  // The event sees just the low 16 bits of the flags, while the open below gets all 32.
  return rt::hooked(QEVT_NOTEOPEN, {rt::slot(hDb), rt::slot(id), rt::slot(flags & 0xFFFF), rt::slot(hNote)},
                    [&] { return openNote(hDb, id, flags, hNote); });
}

QUILLO_API QSTATUS qcNotesOpen(QDBHANDLE hDb, const QNOTEID* ids, uint32_t count, uint32_t flags,
                               QNOTEHANDLE* handles, QSTATUS* statuses) {
  // A count of 0 allows null arrays. The return value covers the call as a whole; how each note
  // fared is in statuses.
  if (count && (!ids || !handles || !statuses)) return QERR_BAD_ARG;
  QSTATUS st;
  if (!findDbHandle(hDb, st)) return st;
  // A registration of the open sees each note's open by itself, with nothing held around its callbacks.
  if (rt::wanted(QEVT_NOTEOPEN, 0) || rt::wanted(QEVT_NOTEOPEN, 1)) {
    // Goes through the public call so that the event is raised for each id; openNote would bypass
    // it.
    for (uint32_t i = 0; i < count; ++i) statuses[i] = qcNoteOpenWithFlags(hDb, ids[i], flags, &handles[i]);
    return 0;
  }
  std::shared_ptr<Database> db;
  // For a remote database db stays null, which skips both the transaction and the walk.
  if (!findRemoteDb(hDb, st)) db = findDbFile(hDb, st);
  // each open's own read transaction is none inside this one: one snapshot and one lock for them all
  std::optional<ReadTx> rtx;
  if (db) rtx.emplace(*db);
  if (db && walkable(ids, count, flags) && openWalked(hDb, *db, ids, count, flags, handles, statuses))
    return 0;
  // Serves ids unfit for the walk and also a walk that gave up, overwriting whatever statuses that
  // one had set.
  for (uint32_t i = 0; i < count; ++i) statuses[i] = openNote(hDb, ids[i], flags, &handles[i]);
  return 0;
}

QUILLO_API QSTATUS qcNoteOpenByUnid(QDBHANDLE hDb, const QUNID* unid, uint16_t flags, QNOTEHANDLE* hNote) {
  return rt::hooked(QEVT_NOTEOPENBYUNID, {rt::slot(hDb), rt::slot(unid), rt::slot(flags), rt::slot(hNote)},
                    [&]() -> QSTATUS {
                      if (!unid || !hNote) return QERR_BAD_ARG;
                      QSTATUS st;
                      if (auto r = findRemoteDb(hDb, st))
                        return remote::openNoteByUnid(hDb, *r, *unid, flags, hNote);
                      auto db = findDbFile(hDb, st);
                      if (!db) return st;
                      auto id = db->idOfUnid(*unid);
                      if (!id) return QERR_NO_UNID;
                      // Calls openNote directly, so an open by UNID raises its own event and not
                      // QEVT_NOTEOPEN as well.
                      return openNote(hDb, *id, flags, hNote);
                    });
}

QUILLO_API QSTATUS QSFNoteCreate(QDBHANDLE hDb, QNOTEHANDLE* hNote) {
  return rt::hooked(QEVT_NOTECREATE, {rt::slot(hDb), rt::slot(hNote)}, [&]() -> QSTATUS {
    if (!hNote) return QERR_BAD_ARG;
    *hNote = 0;
    QSTATUS st;
    auto db = findDbHandle(hDb, st);
    if (!db) return st;
    if (db->serverHandle) return QERR_NOT_A_DB;
    // Nothing is written to the database yet. The row id is left unset, and saveNote takes an id
    // of 0 as the sign to insert the note and choose its id.
    auto n = std::make_shared<Note>();
    n->db = hDb;
    // Given at creation, so the UNID can be read from the header before the first save.
    n->row.unid = randomUnid();
    *hNote = rt::addObject(std::move(n));
    return 0;
  });
}

QUILLO_API QSTATUS QSFNoteUpdate(QNOTEHANDLE hNote, uint16_t flags) {
  return rt::hooked(QEVT_NOTEUPDATE, {rt::slot(hNote), rt::slot(flags)}, [&]() -> QSTATUS {
    QSTATUS st;
    auto n = findNote(hNote, st);
    if (!n) return st;
    if (flags & QUPDATE_NEW) {
      // The objects stored so far belong to the old note and would vanish with it, so their bytes
      // are taken along. A failure here leaves the note's id unchanged.
      if (n->row.id && (st = detachObjects(*n))) return st;
      // Makes saveNote insert instead of update. The UNID stays as it is, so for a second note in
      // the same local file the caller must first set another through QHDR_OID, or the insert ends
      // in QERR_NOTE_EXISTS.
      n->row.id = 0;
      n->row.created = TIMEDATE{QTIME_NO_TIME, 0};
    }
    return saveNote(*n, flags);
  });
}

QUILLO_API QSTATUS QSFnoteClose(QNOTEHANDLE hNote) {
  return rt::hooked(QEVT_NOTECLOSE, {rt::slot(hNote)}, [&]() -> QSTATUS {
    if (!rt::find<Note>(hNote)) return QERR_BAD_HANDLE;
    // Holds the note until the end of the block, past its removal from the object table. Closing
    // does not save: changes since the last update are dropped.
    const std::shared_ptr<Note> held = forgetNote(hNote);  // released with the table's own
    rt::removeObject(hNote);
    return 0;
  });
}

QUILLO_API QSTATUS QSFNoteDelete(QDBHANDLE hDb, QNOTEID id, uint16_t flags) {
  return rt::hooked(QEVT_NOTEDELETE, {rt::slot(hDb), rt::slot(id), rt::slot(flags)}, [&]() -> QSTATUS {
    QSTATUS st;
    if (auto r = findRemoteDb(hDb, st)) return remote::deleteNote(*r, id, flags);
    auto db = findDbFile(hDb, st);
    if (!db) return st;
    return deleteNote(*db, id, flags);
  });
}

QUILLO_API QSTATUS QSFDbDeleteNotes(QDBHANDLE hDb, QHANDLE idTable) {
  return rt::hooked(QEVT_DBDELETENOTES, {rt::slot(hDb), rt::slot(idTable)}, [&]() -> QSTATUS {
    if (!rt::find<IdTable>(idTable)) return QERR_BAD_HANDLE;
    std::vector<QNOTEID> ids;
    QNOTEID id;
    // The ids are gathered before the first deletion, so a callback that alters the table cannot
    // disturb the walk over it.
    for (QBOOL first = 1; qcIdTableNext(idTable, first, &id); first = 0) ids.push_back(id);
    for (QNOTEID x : ids) {
      // Each note is deleted by the public call, with its own event and transaction. The first
      // failure ends the run, and the notes deleted before it stay deleted.
      QSTATUS st = QSFNoteDelete(hDb, x, 0);
      if (st) return st;
    }
    return 0;
  });
}

// Makes a second in-memory note with the same row, id and UNID included; the caller turns it into
// another note by setting the header or by saving with QUPDATE_NEW.
QUILLO_API QSTATUS qcNoteDuplicate(QNOTEHANDLE src, QNOTEHANDLE* copy) {
  if (!copy) return QERR_BAD_ARG;
  QSTATUS st;
  auto n = findNote(src, st);
  if (!n) return st;
  auto c = std::make_shared<Note>();
  c->db = n->db;
  c->row = n->row;
  c->openedSeq = n->openedSeq;
  c->summaryOnly = n->summaryOnly;  // the items that were not read must not be lost by saving the copy
  c->items = n->items;
  // The copied keys may equal those of the source, as a key is looked up only within its own note.
  c->pendingObjects = n->pendingObjects;
  // the copy is stored as another note, often in another database (a memo deposited into a mailbox)
  if ((st = detachObjects(*c))) return st;
  *copy = rt::addObject(std::move(c));
  return 0;
}

QUILLO_API QSTATUS qcNoteHeaderGet(QNOTEHANDLE hNote, uint16_t member, void* out) {
  if (!out) return QERR_BAD_ARG;
  QSTATUS st;
  const Note* n = noteFor(hNote, st);
  if (!n) return st;
  const NoteRow& r = n->row;
  // Copies as many bytes as the member's type has, so the caller's buffer must be large enough for
  // the member asked for; memcpy also allows an unaligned one.
  auto put = [&](const auto& v) { std::memcpy(out, &v, sizeof v); };
  switch (member) {
    case QHDR_DB:
      put(n->db);
      break;
    case QHDR_ID:
      put(r.id);
      break;
    case QHDR_OID:
      put(QOID{r.unid, r.seq, r.seqTime});
      break;
    case QHDR_CLASS:
      put(r.cls);
      break;
    case QHDR_MODIFIED:
      put(r.modified);
      break;
    case QHDR_FLAGS:
      // The cast fixes the size at two bytes: without it the expression would be an int, and more
      // bytes would be written to the caller's buffer.
      put(static_cast<uint16_t>((r.deleted ? QHDRFLAG_STUB : 0) | (n->summaryOnly ? QHDRFLAG_SUMMARY : 0)));
      break;
    case QHDR_CREATED:
    case QHDR_BASETIME:
      put(r.created);
      break;
    case QHDR_ADDED:
      put(r.added);
      break;
    case QHDR_PARENT:
      put(r.parent);
      break;
    case QHDR_SEQUENCE:
      put(r.seq);
      break;
    case QHDR_SEQTIME:
      put(r.seqTime);
      break;
    case QHDR_SUBTYPE:
      put(r.subtype);
      break;
    default:
      return QERR_BAD_ARG;
  }
  return 0;
}

// Changes the note in memory; the file sees it at the next save. Members missing from the switch,
// such as the times kept by saveNote, are refused.
QUILLO_API QSTATUS qcNoteHeaderSet(QNOTEHANDLE hNote, uint16_t member, const void* in) {
  if (!in) return QERR_BAD_ARG;
  QSTATUS st;
  auto n = findNote(hNote, st);
  if (!n) return st;
  switch (member) {
    case QHDR_DB: {
      QDBHANDLE h;
      std::memcpy(&h, in, sizeof h);
      if (!rt::find<Database>(h)) return QERR_BAD_HANDLE;
      // Must run before the handle is switched, because detachObjects reads the objects from the
      // database that n->db still names.
      if (h != n->db && (st = detachObjects(*n))) return st;
      n->db = h;
      break;
    }
    case QHDR_ID: {
      QNOTEID id;
      std::memcpy(&id, in, sizeof id);
      // Stored objects belong to the old id, so their bytes are taken along before it changes.
      // Setting 0 makes the next save insert a new note.
      if (id != n->row.id && (st = detachObjects(*n))) return st;
      n->row.id = id;
      break;
    }
    case QHDR_OID: {
      QOID o;
      std::memcpy(&o, in, sizeof o);
      n->row.unid = o.unid;
      // openedSeq stays, so conflicts are still judged by what was opened, while the save counts
      // on from this value: with 5 in the file and 9 set here, it writes 10.
      n->row.seq = o.sequence;
      n->row.seqTime = o.sequenceTime;
      break;
    }
    case QHDR_CLASS:
      std::memcpy(&n->row.cls, in, sizeof n->row.cls);
      break;
    case QHDR_SUBTYPE:
      std::memcpy(&n->row.subtype, in, sizeof n->row.subtype);
      break;
    case QHDR_PARENT:
      std::memcpy(&n->row.parent, in, sizeof n->row.parent);
      break;
    default:
      return QERR_BAD_ARG;
  }
  return 0;
}

QUILLO_API QSTATUS QSFNoteAttachFile(QNOTEHANDLE hNote, const char* itemName, uint16_t nameLen,
                                     const char* path, const char* storedName, uint16_t) {
  if (!itemName || !path) return QERR_BAD_ARG;
  QSTATUS st;
  auto n = findNote(hNote, st);
  if (!n) return st;
  // Opened at its end, so that tellg gives the size; the read below has to seek back first.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return QERR_NOEXIST;
  // read whole: attachments run to many MiB
  auto end = in.tellg();
  if (end < 0) return QERR_FILE_IO;
  if (static_cast<uint64_t>(end) > QITEM_MAX_VALUE * 16u) return QERR_TOO_LARGE;
  std::vector<uint8_t> data(static_cast<size_t>(end));
  in.seekg(0);
  if (!in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size())))
    return QERR_FILE_IO;
  // Without a stored name, the last part of the path is used: "/tmp/a.txt" gives "a.txt". For a
  // path without a slash, rfind gives npos, adding 1 wraps to 0, and the whole path is the name.
  std::string stored =
      storedName && *storedName ? storedName : std::string(path).substr(std::string(path).rfind('/') + 1);
  // The descriptor holds the name's length in 16 bits.
  if (stored.size() > 0xFFFF) return QERR_TOO_LARGE;
  // The descriptor is 14 fixed bytes followed by the name without a terminator, so "a.txt" makes
  // 19 bytes.
  std::vector<uint8_t> desc;
  putU32(desc, 0);  // object id, given when the note is saved
  putU16(desc, 1);
  putU16(desc, 0);
  putU32(desc, static_cast<uint32_t>(data.size()));
  putU16(desc, static_cast<uint16_t>(stored.size()));
  desc.insert(desc.end(), stored.begin(), stored.end());
  Item it;
  it.name = nameLen == 0xFFFF ? std::string(itemName) : std::string(itemName, nameLen);
  it.type = QTYPE_OBJECT;
  it.flags = QITEM_SUMMARY;
  it.value = std::move(desc);
  // The key ties the item to its bytes until saveNote stores them and puts the real object id into
  // the descriptor.
  it.pending = newPendingKey();
  // Must come before the item is moved into the list, as it takes the key from it.
  n->pendingObjects.push_back({it.pending, QOBJ_ATTACHMENT, stored, std::move(data)});
  n->items.push_back(std::move(it));
  n->changed();
  return 0;
}

QUILLO_API QSTATUS qcNoteExtractFile(QNOTEHANDLE hNote, const char* storedName, const char* destPath) {
  if (!storedName || !destPath) return QERR_BAD_ARG;
  QSTATUS st;
  auto n = findNote(hNote, st);
  if (!n) return st;
  // Takes the first attachment whose rendered name matches exactly. Where several share a name,
  // qcNoteExtractAttachment can pick one by its block.
  for (const auto& it : n->items)
    if (isAttachment(it) && renderValues(it)[0] == storedName) return extract(*n, it, destPath);
  return QERR_ITEM_NOT_FOUND;
}

QUILLO_API QSTATUS qcNoteExtractAttachment(QNOTEHANDLE hNote, QBLOCKID item, const char* destPath) {
  if (!destPath) return QERR_BAD_ARG;
  QSTATUS st;
  auto n = findNote(hNote, st);
  if (!n) return st;
  // The offset is an index into the items, as infoFrom gives it, and is valid only for the current
  // pool. A note without a pool has given out no blocks, so a zero pool is refused even if both
  // sides match.
  if (!n->pool || item.pool != n->pool || item.offset >= n->items.size()) return QERR_BAD_ARG;
  const Item& it = n->items[item.offset];
  if (!isAttachment(it)) return QERR_BAD_ARG;
  return extract(*n, it, destPath);
}
}
