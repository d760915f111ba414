// store: operations shared by the C calls of the store (notes, ID tables, searches, views).
#pragma once
#include <quillo/qtypes.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "store/db.h"

namespace quillo::store {

// A private connection for one snapshot (a read transaction begun), so that a caller's routine may write
// through the handle meanwhile; the database's idle reader when there is one. `info` receives the file's
// state in the snapshot.
QSTATUS snapshotDb(const Database& of, std::shared_ptr<Database>& out, DbInfo* info = nullptr);
// The file a handle's own connection reads, when a read may go through it instead of a snapshot: a local
// file, still the one at the handle's path (a link there may since lead elsewhere), and no transaction of
// the caller open on it but one that only reads (a write may yet roll back what it wrote). Its page cache
// holds what the handle itself wrote, which a connection of its own would read again from the file after
// every write. Its identity (as fileIdentity), from one look at the path; 0 when a snapshot must read.
uint64_t ownFile(const Database& db);
// A snapshot that goes back to its database's idle reader when the call is done.
struct SnapshotLease {
  const Database& of;
  std::shared_ptr<Database> snap;
  ~SnapshotLease() { of.keepReader(std::move(snap)); }
};

// The database files of `kinds` (1 .qsf, 2 .qtf, 8 .box, 4 recursive) below `directory` of this process's
// data directory, relative to it and sorted.
QSTATUS listDatabaseFiles(const std::string& directory, uint16_t kinds, std::vector<std::string>& out);

QSTATUS openNote(QDBHANDLE hDb, QNOTEID id, uint32_t flags, QNOTEHANDLE* h);
QSTATUS saveNote(Note& n, uint16_t flags);
QSTATUS deleteNote(Database& db, QNOTEID id, uint16_t flags);
// Adds `entries` at the end of the text list `name` of the stored note `id` in one write transaction (or a
// savepoint of the caller's), as opening the note, appending each entry and saving it would, but writing
// only that item's row and the new entries' keys: the note's sequence, modified time and the file's change
// key move as a save's do. QERR_NOTE_INVALID / QERR_NOTE_DELETED for a note not there; QERR_NOT_SUPPORTED,
// nothing written, where appendTextListRow cannot (the caller saves the note whole instead).
QSTATUS appendToTextList(Database& db, QNOTEID id, std::string_view name,
                         const std::vector<std::string>& entries);

// A replica copy of one note; `force` replaces the destination's version also when it is not older.
QSTATUS replicaCopyNote(Database& src, QNOTEID id, Database& dst, bool force, QNOTEID* newId);
// A new document of `dst` made of note `id` of `src`, marked as a conflict of the note `winner` (UNID text).
QSTATUS conflictCopyNote(Database& src, QNOTEID id, Database& dst, const std::string& winner, QNOTEID* newId);
// Copies between servers carry a note with its objects as unsaved objects keyed by the object ids its
// descriptors name. The source side: note `id` of `src` so.
QSTATUS copySource(Database& src, QNOTEID id, Note& out);
// The destination side: a replica copy (or a new one when `fresh`) of such a note (taken apart), with the
// copy options.
QSTATUS copyNoteIn(Database& dst, Note& source, bool fresh, uint16_t options, QNOTEID* newId);
// The notes of the mask modified since `since` (null: all) with their stub flags, oldest change first.
QSTATUS copyCandidates(Database& src, const TIMEDATE* since, uint16_t classMask,
                       std::vector<std::pair<QNOTEID, bool>>& ids);

// A note as a copy takes it: its row, items and objects (descriptors name the objects' ids in `objects`).
struct CopyObject {
  int64_t id = 0, type = 0;
  std::optional<std::string> name;
  std::vector<uint8_t> data;
};
struct CopySource {
  NoteRow row;
  std::vector<Item> items;
  std::vector<CopyObject> objects;
};
QSTATUS readCopySource(Database& src, QNOTEID id, CopySource& out);
// The copies above of a note read before, here or on another server: a replica copy, a conflict document, a
// new note under a new universal id.
QSTATUS replicaWrite(const CopySource& s, Database& dst, bool force, QNOTEID* newId);
QSTATUS conflictWrite(CopySource s, Database& dst, const std::string& winner, QNOTEID* newId);
QSTATUS freshWrite(const CopySource& s, Database& dst, QNOTEID* newId);

// An ID table: a set of note ids, freed with qcMemFree like any memory handle.
class IdTable : public rt::MemBlock {
 public:
  std::set<QNOTEID> ids;  // ordered so that live ids come before stubs (bit 31)
  std::set<QNOTEID>::const_iterator cursor;
  bool cursorValid = false;
  int walking = 0;
  std::vector<std::pair<bool, QNOTEID>> deferred;  // changes made during IDEnumerate
};

QHANDLE newIdTable();

}  // namespace quillo::store
