// db: one database file of the store: its SQLite connection, the schema, path resolution, create and open,
// transactions, and the in-memory note with its items.
#pragma once
#include <quillo/qstatus.h>
#include <quillo/qtypes.h>
#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <quillo/qlecode.h>
#include "base/fold.h"
#include "base/private.h"
#include "base/sql.h"
#include "net/verbs.h"
#include "runtime/handles.h"

namespace quillo::store {

inline constexpr int kApplicationId = 0x51534631;
inline constexpr int kUserVersion = 1;

// The store's statements come from each connection's cache (Database::prepare).
using sql::statusOf;
using sql::Stmt;

struct Item {
  std::string name;
  uint16_t type = 0;
  uint16_t flags = 0;
  std::vector<uint8_t> value;  // layout without the type word
  uint32_t pending = 0;  // object descriptors: key of the unsaved object (Note::pendingObjects) it names
};

// The rows of one note as the store keeps them.
struct NoteRow {
  QNOTEID id = 0;
  QUNID unid{};
  uint32_t seq = 0;
  TIMEDATE seqTime{QTIME_NO_TIME, 0};
  uint16_t cls = QNOTE_CLASS_DOCUMENT;
  uint16_t subtype = 0;
  TIMEDATE created{QTIME_NO_TIME, 0}, modified{QTIME_NO_TIME, 0}, added{QTIME_NO_TIME, 0};
  bool deleted = false;
  QUNID parent{};
};

// The columns of a note row that queries select after its id, and a row read from them from column `from` on
// (the id is the caller's).
#define QSTORE_NOTE_ROW_COLUMNS \
  "unid, seq, seq_time, class, subtype, created, modified, added, deleted, parent_unid"
void readNoteRow(const Stmt& s, int from, NoteRow& r);

// An object not yet stored: its descriptor gets the object id when the note is saved.
struct PendingObject {
  uint32_t key = 0;  // unique in the process, so a descriptor copied into another note cannot name it
  uint16_t type = 0;
  std::optional<std::string> name;
  std::vector<uint8_t> data;
};

class Database;
struct InfoWatch;

// What a file's `dbinfo` table holds of the file's state, read in one statement (Database::readInfo).
struct DbInfo {
  int64_t lastChange = 0;  // modified key of the last committed change
  int64_t lastDesign = 0;  // of the last change of a design note, access list or setting (lastChange if none)
  int64_t designSeq = 0;
  int64_t options = 1;   // 1 activity recorded, 2 no access list
  int64_t itemKeys = 0;  // layout version of the item keys
  int64_t purged = 0;    // modified key after which notes were removed without a stub
  std::vector<uint8_t> dbid;
};

// A connection of a file and what lives with it from handle to handle: its statements, the idle reader of its
// snapshots, what was learnt of the file's schema. Closed (statements finalized) when destroyed.
struct Connection {
  sqlite3* conn = nullptr;
  std::unordered_map<const char*, sqlite3_stmt*> stmts;
  std::shared_ptr<Database> reader;
  std::string path;
  uint64_t fileId = 0;  // device and inode of the file it has open
  uint64_t stamp = 0;   // fileStamp of that file when this connection last knew it
  int64_t schemaVersion = 0;
  bool keyedItems = true;
  bool schemaChecked = false;  // looked at for an upgrade by a handle that may write
  Connection() = default;
  Connection(Connection&& o) noexcept;
  Connection& operator=(Connection&& o) noexcept;
  ~Connection();
  void close();
};

class Note : public rt::Object {
 public:
  ~Note() override;
  QDBHANDLE db = 0;
  NoteRow row;
  uint32_t openedSeq = 0;
  bool summaryOnly = false;
  std::vector<Item> items;
  std::vector<PendingObject> pendingObjects;
  // Raw item values (type word first) for QBLOCKID callers; rebuilt when the items changed.
  QMEMHANDLE pool = 0;
  bool poolDirty = true;
  std::vector<uint32_t> poolOffsets;

  void changed() {
    poolDirty = true;
    index_.clear();
  }
  void buildPool();
  // Index of the first item of that name at or after `from`; -1 when none.
  int findItem(std::string_view name, size_t from = 0) const;
  size_t removeItems(std::string_view name);
  // Indexes the items by folded name, so that each look-up that follows costs one probe instead of a pass
  // over the items (an open does this; readers ask for dozens of names). A change of the items drops it.
  void indexItems();
  // The items vector of a note that closed, buffers and all, or an empty one: its elements are stale, for a
  // reader that assigns each one it keeps and drops the rest (NoteItems::read).
  static std::vector<Item> keptItems();

 private:
  // Slots of a table by hash of the folded name: the index + 1 of the first item of that name with the high
  // half of the hash above it, 0 empty; good only for the items it was built over (their buffer and count as
  // then), else unused.
  std::vector<uint32_t> index_;
  const Item* indexedData_ = nullptr;
  size_t indexedCount_ = 0;
  int findIndexed(std::string_view name) const;
};

class QUILLO_PRIVATE Database : public rt::Object {
 public:
  ~Database() override;
  std::string given;     // the path as the caller gave it
  std::string path;      // absolute native path of the file ("" for the server handle)
  std::string user;      // canonical user of the handle
  uint16_t options = 0;  // QDBOPEN_*
  bool serverHandle = false;
  std::string server;  // canonical name of the other server whose file this is; "" when local
  // A database of another server is that server's: the C calls send verbs naming `remoteFile` (the path as
  // that server resolved it below its data directory); `conn` stays null, nothing opens that server's file.
  std::string remoteFile;
  bool remote() const { return !server.empty() && !serverHandle; }
  int64_t remoteChange = 0, remoteDesign = 0;  // that server's modified keys of the file at the open
  sqlite3* conn = nullptr;
  uint32_t uses = 0, reads = 0, writes = 0;
  // The item index holds the keys of itemkeys.h (files of earlier builds that could not be upgraded do not).
  bool keyedItems = true;
  // The device and inode of the file the connection has open (0 when it could not be told).
  uint64_t fileId = 0;
  // A handle of a local file gives its connection to the process's pool when it closes (connections left in
  // another state than a handle expects, such as the exclusive lock of a compaction, are closed instead).
  bool poolable = false;
  bool schemaChecked = false;  // as Connection::schemaChecked
  uint32_t generation = 0;     // processGeneration() when the connection was opened
  uint64_t stamp = 0;          // as Connection::stamp
  int64_t schemaVersion = 0;   // of the schema the connection last looked at
  int64_t changesAtOpen = 0;   // sqlite3_total_changes64 when the handle took the connection

  bool readOnly() const { return options & QDBOPEN_READONLY; }
  // A cached prepared statement; null (and `rc` set) when it does not prepare. Kept by the text's address:
  // only texts that live as long as the program (literals) may come here, never one built at run time.
  sqlite3_stmt* prepare(const char* sql);
  QSTATUS exec(const char* sql);
  // Steps a cached statement without results (transaction control and the like).
  QSTATUS run(const char* sql);
  std::optional<std::vector<uint8_t>> info(std::string_view key);
  // The whole of `dbinfo` in one read (the small table in one pass costs less than a look-up per key). Inside
  // a read transaction, the answer of an earlier one when nothing changed the file since: no other
  // connection (the data version), no row of this one (or only `lastchange`, read alone, or not at all when
  // the value is the one this connection's last transaction committed).
  QSTATUS readInfo(DbInfo& out);
  QSTATUS setInfo(std::string_view key, const void* p, size_t n);
  int64_t infoInt(std::string_view key, int64_t fallback);

  // Reads a note's row, with its items when withItems (only the summary ones when summaryItems);
  // QERR_NOTE_INVALID when no note has the id.
  QSTATUS loadNote(QNOTEID id, bool withItems, bool summaryItems, Note& out);
  QSTATUS loadItems(QNOTEID id, bool summaryOnly, std::vector<Item>& out);
  std::optional<QNOTEID> idOfUnid(const QUNID& unid);
  // Next modified time of this file (inside a write transaction): max(now, lastchange + 1 hundredth); `at`
  // receives it as a time in the zone of the clock reading (one zone lookup instead of two).
  int64_t nextModKey(TIMEDATE* at = nullptr);
  QSTATUS bumpLastChange(int64_t modkey, bool design);

  // An idle read connection of this file kept between snapshots, so that its page cache outlives one search.
  std::shared_ptr<Database> takeReader() const;
  void keepReader(std::shared_ptr<Database> reader) const;

  // Hands the connection, with what lives with it, to its next owner (the handle is left without one), and
  // takes one over.
  Connection release();
  void adopt(Connection c);

 private:
  std::unordered_map<const char*, sqlite3_stmt*> stmts_;
  // readInfo's last answer read in a read transaction, and what it was read under: the connection's data
  // version, its count of changed rows and its counts of `dbinfo` rows touched (InfoWatch, which lives as
  // long as the connection), the row of `lastchange` among them
  struct InfoSeen {
    sqlite3* conn = nullptr;
    InfoWatch* watch = nullptr;
    int64_t version = 0, changes = 0;
    uint64_t lastChangeTouched = 0, otherTouched = 0;
    int64_t lastChangeRow = 0;  // 0 when the table holds no `lastchange`
    bool hasDesign = false;     // a `lastdesign` row was read (else lastDesign follows lastChange)
    DbInfo info;
  };
  std::optional<InfoSeen> infoSeen_;
  friend class WriteTx;
  // The connection's watch when a read installed one (null otherwise).
  InfoWatch* infoWatch() const;
  QSTATUS readInfoRows(DbInfo& out, InfoSeen* seen);
  bool readLastChange(InfoSeen& seen);
  mutable std::mutex readerLock_;
  mutable std::shared_ptr<Database> reader_;
};

// Device and inode of the file at a path; 0 when there is none.
QUILLO_PRIVATE uint64_t fileIdentity(const std::string& path);
// Size and status-change time of the file at a path; 0 when there is none. It moves whenever the file's
// bytes are written, through this store or by anything else (a copy over it, a truncation).
QUILLO_PRIVATE uint64_t fileStamp(const std::string& path);

// A write transaction (BEGIN IMMEDIATE, or a savepoint inside an open one); rolled back unless committed.
class QUILLO_PRIVATE WriteTx {
 public:
  explicit WriteTx(Database& db);
  ~WriteTx();
  QSTATUS status() const { return status_; }
  QSTATUS commit();

 private:
  Database& db_;
  QSTATUS status_ = 0;
  bool open_ = false;
  bool nested_ = false;
};

// A read transaction: one snapshot for everything read inside it.
class QUILLO_PRIVATE ReadTx {
 public:
  explicit ReadTx(Database& db);
  ~ReadTx();

 private:
  Database& db_;
  bool open_ = false;
};

// Modified keys: hundredths since 1970 UTC.
int64_t modKeyOf(const TIMEDATE& t);
TIMEDATE timeOfModKey(int64_t k);
TIMEDATE nowTime();
// A database or replica id made at `now` (2.15 layout: the hundredths digits and the top byte of hi drawn
// from `random`), never one this process made before.
QUILLO_PRIVATE TIMEDATE creationId(const TIMEDATE& now, void (*random)(uint8_t r[2]));

// Another server, reached through its database verbs.
struct RemoteServer {
  std::string name;  // canonical
  std::string file;  // the file part of the path, as given (resolved by that server)
};
// Resolves a database path below the data directory; `mustExist` false allows a new file. A path naming
// another server resolves below that server's data directory when `server` is given (it receives the server,
// empty when local), else it is QERR_NO_PATH_TO_SERVER. QERR_BAD_NETPATH for a bad network path. With
// `mustExist`, `identity` receives the file's identity (as fileIdentity) from the same look at it.
QUILLO_PRIVATE QSTATUS resolvePath(std::string_view given, bool mustExist, std::string& absolute,
                                   bool& serverHandle, RemoteServer* server = nullptr,
                                   uint64_t* identity = nullptr);
// The server part of a network path, found through the installed locator: QERR_NO_PATH_TO_SERVER unknown (or
// no locator), QERR_SERVER_NOT_RESPONDING down, QERR_SERVER_DENIED denied; `out` stays empty when it names
// this process's own server.
QSTATUS resolveRemoteServer(std::string_view server, RemoteServer& out);
// The store reaches other servers only through the network layer above it, which installs its lookup here
// when the library loads.
using ServerLocator = QSTATUS (*)(std::string_view server, RemoteServer& out);
void setServerLocator(ServerLocator locate);
// One verb to another server: its status (the serving server's failures with the remote flag) and results.
using RemoteTransport = QSTATUS (*)(std::string_view server, net::Verb verb,
                                    const std::vector<std::string>& args, std::vector<std::string>& results);
void setRemoteTransport(RemoteTransport transport);
QSTATUS remoteCall(std::string_view server, net::Verb verb, const std::vector<std::string>& args,
                   std::vector<std::string>& results);
// What another server says of itself (INFO): its data directory (as a path of its machine) and the setting
// that lists its address books.
QUILLO_PRIVATE QSTATUS remoteServerInfo(std::string_view server, std::string& dataDir, std::string& books);
// A failure on a database of another server carries the remote flag.
QSTATUS remoteStatus(const Database& db, QSTATUS st);
QSTATUS createDatabase(const std::string& absolute, uint16_t dbClass, uint32_t flags);
// `info`, when given, receives the file's state as the open found it (nothing for a server handle or a
// database of another server).
QSTATUS openDatabase(const std::string& given, uint16_t options, const std::string& user,
                     std::shared_ptr<Database>& out, DbInfo* info = nullptr);
// Opens a SQLite connection with the store's pragmas and collation.
QUILLO_PRIVATE QSTATUS openConnection(const std::string& absolute, bool create, sqlite3** out);

// The handle's database as it is: a database of another server has no connection (calls that serve such a
// handle through the database verbs use this).
std::shared_ptr<Database> findDbHandle(QDBHANDLE h, QSTATUS& st);
// The handle's database for the calls that work on its file: a database of another server has none here, so
// such a handle is QSTS_REMOTE | QERR_NOT_SUPPORTED for a call no verb serves.
QUILLO_PRIVATE std::shared_ptr<Database> findDb(QDBHANDLE h, QSTATUS& st);
// The database file of a handle, for the calls that work on one: null with QERR_BAD_HANDLE for an unknown
// handle, QERR_NOT_A_DB for the handle of a server (its directory, not a file).
std::shared_ptr<Database> findDbFile(QDBHANDLE h, QSTATUS& st);
// The database of another server behind a handle, for the calls its verbs serve; null for any other handle
// (then `st` is 0) and for an unknown one (`st` QERR_BAD_HANDLE).
std::shared_ptr<Database> findRemoteDb(QDBHANDLE h, QSTATUS& st);
std::shared_ptr<Note> findNote(QNOTEHANDLE h, QSTATUS& st);
// The same note for one call that looks up no other note while it uses it: the thread keeps it alive, so it
// costs no count of its users.
Note* noteFor(QNOTEHANDLE h, QSTATUS& st);
// What this thread holds of a note being closed, for the closer to release.
std::shared_ptr<Note> forgetNote(QNOTEHANDLE h);

QUNID randomUnid();

}  // namespace quillo::store
