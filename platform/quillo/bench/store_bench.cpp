// The store against hand-written SQLite on the same data in the same run: note writes with five items; a
// small database opened, searched once and closed against opening the same file, one prepared query and a
// close, and against a connection and query kept from open to open as a hand-written pool keeps them; a table
// of search formulas against the best hand-written search on one covering index for each (range scans merged
// as sorted id lists, or one scan of the item a formula names with its test made in C++; the headers of the
// matches from one walk that passes over the others in SQL, or a look-up each), formulas the index cannot
// judge by ranges among them, and one no key judges, evaluated note by note; a sorted, categorized view built
// whole against a query plus sort, and opened after one write against finding the changed entries and placing
// them in a sorted map. 10,000 and 100,000 notes; 1,000,000 as well when HV_BENCH_LARGE=1
// (HV_BENCH_DATA=<dir> keeps the files made for a size there, and later runs start from copies of them).
// Every case makes its own state: the writes go to a file made anew for each run, the view cases that write
// work on copies of their own, so the searches read files nothing writes, and the cases give the same figures
// in any order
// (--benchmark_enable_random_interleaving).
#include <benchmark/benchmark.h>
#include <quillo/nquillo.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "store/design.h"

namespace {

const char* kForms[] = {"Task", "Memo"};
const char* kStates[] = {"Open", "Done", "Closed"};
constexpr int kOwners = 50;
// Due of note i: this instant plus i minutes.
const char* kDueBase = "01/01/2024 08:00:00 AM";

const char* kDesign = R"json({
  "format": 1,
  "template": { "templateName": "Bench" },
  "views": [
    { "name": "By Owner", "selection": "SELECT Form = \"Task\"",
      "columns": [
        { "title": "Owner", "item": "Owner", "sort": "ascending", "categorized": true },
        { "title": "Number", "item": "Number", "sort": "descending" },
        { "title": "Subject", "item": "Subject" } ] }
  ]
})json";

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bench: %s failed\n", what);
    std::abort();
  }
}

struct Runtime {
  std::string dir;
  Runtime() {
    char tmpl[] = "/tmp/qbenchXXXXXX";
    dir = mkdtemp(tmpl);
    std::filesystem::create_directories(dir + "/data");
    std::ofstream(dir + "/quillo.ini") << "[Quillo]\nDirectory=" << dir << "/data\n";
    setenv("QUILLO_NO_EXTENSIONS", "1", 1);
    check(qcRuntimeInit((dir + "/quillo.ini").c_str()) == 0, "runtime");
  }
  ~Runtime() {
    qcRuntimeTerm();
    std::filesystem::remove_all(dir);
  }
};

Runtime& runtime() {
  static Runtime r;
  return r;
}

TIMEDATE dueBase() {
  static TIMEDATE t = [] {
    TIMEDATE d{};
    char* p = const_cast<char*>(kDueBase);
    check(ConvertTextToTIMEDATE(nullptr, nullptr, &p, 0xFFFF, &d) == 0, "time");
    return d;
  }();
  return t;
}

std::string ownerOf(int i) {
  return "CN=Owner " + std::to_string(i % kOwners) + "/O=Acme";
}

QNOTEID storeNote(QDBHANDLE db, int i) {
  QNOTEHANDLE n;
  QSFNoteCreate(db, &n);
  QSFItemSetText(n, "Form", kForms[i % 2], 0xFFFF);
  QSFItemSetText(n, "Status", kStates[i % 3], 0xFFFF);
  QSFItemSetText(n, "Subject", "A subject line of ordinary length", 0xFFFF);
  double d = i;
  QSFItemSetNumber(n, "Number", &d);
  QSFItemSetText(n, "Owner", ownerOf(i).c_str(), 0xFFFF);
  TIMEDATE due = dueBase();
  qcTimeShift(&due, 0, i, 0, 0, 0, 0);
  QSFItemSetTime(n, "Due", &due);
  check(QSFNoteUpdate(n, 0) == 0, "note update");
  QNOTEID id = 0;
  qcNoteHeaderGet(n, QHDR_ID, &id);
  QSFnoteClose(n);
  return id;
}

// ---- note writes (five items, one transaction each, WAL with synchronous=NORMAL on both sides), each run
// into a file made anew for it, so that no run writes into what an earlier one grew

void BM_StoreNoteWrite(benchmark::State& st) {
  runtime();
  QDBHANDLE db = 0;
  check(QSFDbCreate("write.qsf", 0xFF01, QDBCREATE_FORCE) == 0 && QSFDbOpen("write.qsf", &db) == 0,
        "write file");
  int i = 0;
  for (auto _ : st) storeNote(db, i++);
  QSFDbClose(db);
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_StoreNoteWrite)->Unit(benchmark::kMicrosecond);

struct SqlWrites {
  sqlite3* raw = nullptr;
  sqlite3_stmt* insNote = nullptr;
  sqlite3_stmt* insItem = nullptr;
  SqlWrites() {
    std::string path = runtime().dir + "/write.db";
    for (const char* part : {"", "-wal", "-shm"}) std::filesystem::remove(path + part);
    check(sqlite3_open(path.c_str(), &raw) == SQLITE_OK, "write db");
    sqlite3_exec(raw,
                 "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                 "CREATE TABLE note(note_id INTEGER PRIMARY KEY, unid BLOB, modified INTEGER);"
                 "CREATE TABLE item(note_id INTEGER, ord INTEGER, name TEXT, type INTEGER, value BLOB,"
                 " PRIMARY KEY(note_id, ord)) WITHOUT ROWID;"
                 "CREATE INDEX item_nv ON item(name, value);",
                 nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(raw, "INSERT INTO note(unid, modified) VALUES(randomblob(16), ?)", -1, &insNote,
                       nullptr);
    sqlite3_prepare_v2(raw, "INSERT INTO item(note_id, ord, name, type, value) VALUES(?, ?, ?, ?, ?)", -1,
                       &insItem, nullptr);
    check(insNote && insItem, "write statements");
  }
  ~SqlWrites() {
    sqlite3_finalize(insNote);
    sqlite3_finalize(insItem);
    sqlite3_close(raw);
  }
  void note(int i) {
    sqlite3_exec(raw, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    sqlite3_bind_int64(insNote, 1, i);
    sqlite3_step(insNote);
    sqlite3_reset(insNote);
    sqlite3_int64 id = sqlite3_last_insert_rowid(raw);
    double d = i;
    std::string owner = ownerOf(i);
    struct {
      const char* name;
      int type;
      const void* v;
      int n;
    } items[] = {{"Form", 1280, kForms[i % 2], static_cast<int>(std::strlen(kForms[i % 2]))},
                 {"Status", 1280, kStates[i % 3], static_cast<int>(std::strlen(kStates[i % 3]))},
                 {"Subject", 1280, "A subject line of ordinary length", 33},
                 {"Number", 768, &d, 8},
                 {"Owner", 1280, owner.data(), static_cast<int>(owner.size())}};
    int ord = 0;
    for (auto& it : items) {
      sqlite3_bind_int64(insItem, 1, id);
      sqlite3_bind_int(insItem, 2, ord++);
      sqlite3_bind_text(insItem, 3, it.name, -1, SQLITE_STATIC);
      sqlite3_bind_int(insItem, 4, it.type);
      sqlite3_bind_blob(insItem, 5, it.v, it.n, SQLITE_STATIC);
      sqlite3_step(insItem);
      sqlite3_reset(insItem);
    }
    sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr);
  }
};

void BM_SqliteNoteWrite(benchmark::State& st) {
  SqlWrites w;
  int i = 0;
  for (auto _ : st) w.note(i++);
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_SqliteNoteWrite)->Unit(benchmark::kMicrosecond);

// ---- a small database opened, searched once and closed

// Twenty notes, half of them Tasks; the plain side opens the store's own file, in the same WAL mode.
struct SmallFile {
  std::string path;
  QMEMHANDLE formula = 0;
  SmallFile() {
    runtime();
    path = runtime().dir + "/data/small.qsf";
    QDBHANDLE db = 0;
    check(QSFDbCreate("small.qsf", 0xFF01, 0) == 0 && QSFDbOpen("small.qsf", &db) == 0, "small file");
    for (int i = 0; i < 20; ++i) storeNote(db, i);
    QSFDbClose(db);
    const char* text = "SELECT Form = \"Task\"";
    check(QSFFormulaCompile(nullptr, 0, text, 0xFFFF, &formula, nullptr, nullptr, nullptr, nullptr, nullptr,
                            nullptr) == 0,
          "compile");
  }
};

SmallFile& smallFile() {
  static SmallFile f;
  return f;
}

QSTATUS countMatch(void* ctx, const QSEARCHMATCH* m, const void*) {
  if (m->flags & QMATCH_SELECTED) ++*static_cast<int*>(ctx);
  return 0;
}

void BM_StoreOpenSearchClose(benchmark::State& st) {
  SmallFile& f = smallFile();
  int matches = 0;
  for (auto _ : st) {
    QDBHANDLE db = 0;
    check(QSFDbOpen("small.qsf", &db) == 0, "open");
    matches = 0;
    check(QSFSearch(db, f.formula, nullptr, 0, 0, nullptr, countMatch, &matches, nullptr) == 0, "search");
    check(QSFDbClose(db) == 0, "close");
  }
  check(matches == 10, "small search");
}
BENCHMARK(BM_StoreOpenSearchClose)->Unit(benchmark::kMicrosecond);

// The headers of the Tasks, as the search reports them, in plain SQL.
constexpr const char* kTaskHeaders =
    "SELECT n.note_id, n.unid, n.seq, n.seq_time, n.class, n.modified FROM item i JOIN note n ON n.note_id = "
    "i.note_id WHERE i.name = 'Form' COLLATE BINARY AND i.value = CAST('Task' AS BLOB) AND n.deleted = 0";

// The rows of a prepared kTaskHeaders, each one's UNID read as a search's caller would: how many.
int stepTaskHeaders(sqlite3_stmt* q) {
  int rows = 0;
  while (sqlite3_step(q) == SQLITE_ROW) {
    ++rows;
    benchmark::DoNotOptimize(sqlite3_column_blob(q, 1));
  }
  return rows;
}

// The Tasks' headers from a connection opened and closed each time. A connection of the case's own stays open
// on the file for the run, as the store's process keeps one: the close measured is never the file's last
// (that one would move the log into the file and remove it), whatever ran before.
void BM_SqliteOpenQueryClose(benchmark::State& st) {
  SmallFile& f = smallFile();
  sqlite3* held = nullptr;
  check(sqlite3_open_v2(f.path.c_str(), &held, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) ==
                SQLITE_OK &&
            sqlite3_exec(held, "SELECT count(*) FROM note", nullptr, nullptr, nullptr) == SQLITE_OK,
        "held connection");
  int matches = 0;
  for (auto _ : st) {
    sqlite3* c = nullptr;
    check(sqlite3_open_v2(f.path.c_str(), &c, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) ==
              SQLITE_OK,
          "sqlite open");
    sqlite3_stmt* q = nullptr;
    check(sqlite3_prepare_v2(c, kTaskHeaders, -1, &q, nullptr) == SQLITE_OK, "sqlite prepare");
    matches = stepTaskHeaders(q);
    sqlite3_finalize(q);
    sqlite3_close_v2(c);
  }
  sqlite3_close(held);
  check(matches == 10, "small query");
}
BENCHMARK(BM_SqliteOpenQueryClose)->Unit(benchmark::kMicrosecond);

// What a hand-written program that opens the same file again and again does best: it keeps the connection and
// its prepared query between opens, as the store keeps its pool of connections, and at each open makes sure
// the file at the path is still the one the connection has (device, inode, size and change time: a file
// replaced or written over in place is opened anew), as a pool must.
void BM_SqlitePooledQuery(benchmark::State& st) {
  SmallFile& f = smallFile();
  struct stat at {};
  check(::stat(f.path.c_str(), &at) == 0, "stat");
  sqlite3* c = nullptr;
  check(
      sqlite3_open_v2(f.path.c_str(), &c, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK,
      "sqlite open");
  sqlite3_stmt* q = nullptr;
  check(sqlite3_prepare_v3(c, kTaskHeaders, -1, SQLITE_PREPARE_PERSISTENT, &q, nullptr) == SQLITE_OK,
        "sqlite prepare");
  int matches = 0;
  for (auto _ : st) {
    struct stat now {};
    check(::stat(f.path.c_str(), &now) == 0 && now.st_ino == at.st_ino && now.st_dev == at.st_dev &&
              now.st_size == at.st_size && now.st_ctim.tv_nsec == at.st_ctim.tv_nsec &&
              now.st_ctim.tv_sec == at.st_ctim.tv_sec,
          "same file");
    matches = stepTaskHeaders(q);
    sqlite3_reset(q);
  }
  sqlite3_finalize(q);
  sqlite3_close(c);
  check(matches == 10, "small query");
}
BENCHMARK(BM_SqlitePooledQuery)->Unit(benchmark::kMicrosecond);

// ---- a file of n notes and the same data in plain SQLite

// The plain side keeps each item as a typed SQLite value (texts, numbers as reals, times as seconds) in one
// covering index ordered by name and value, and the notes with the key of their last change.
struct Data {
  int n = 0;
  std::string name;
  QDBHANDLE db = 0;
  QNOTEID view = 0;
  sqlite3* raw = nullptr;
  int64_t modkey = 0;
  std::vector<QNOTEID> ids;  // of note i
  explicit Data(int notes) : n(notes), name("search" + std::to_string(notes) + ".qsf") {
    runtime();
    if (fromKept()) return;
    check(QSFDbCreate(name.c_str(), 0xFF01, 0) == 0 && QSFDbOpen(name.c_str(), &db) == 0, "file");
    std::string err;
    check(quillo::store::applyDesign(db, kDesign, false, &err) == 0, "design");
    check(QIFFindView(db, "By Owner", &view) == 0, "view");
    for (int i = 0; i < n; ++i) ids.push_back(storeNote(db, i));
    sqlite3_open(rawPath().c_str(), &raw);
    sqlite3_exec(raw,
                 "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                 "CREATE TABLE note(note_id INTEGER PRIMARY KEY, unid BLOB, seq INTEGER, seq_time INTEGER,"
                 " class INTEGER, deleted INTEGER, modified INTEGER, created INTEGER, modkey INTEGER);"
                 "CREATE INDEX note_mk ON note(modkey);"
                 "CREATE TABLE item(name TEXT, value, note_id INTEGER, PRIMARY KEY(name, value, note_id))"
                 " WITHOUT ROWID;"
                 "CREATE INDEX item_id ON item(note_id, name);"
                 "BEGIN",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt *insNote, *insItem;
    sqlite3_prepare_v2(
        raw,
        "INSERT INTO note(note_id, unid, seq, seq_time, class, deleted, modified, created, modkey) "
        "VALUES(?1, randomblob(16), 1, ?2, 1, 0, ?2, ?2, ?2)",
        -1, &insNote, nullptr);
    sqlite3_prepare_v2(raw, "INSERT INTO item(name, value, note_id) VALUES(?, ?, ?)", -1, &insItem, nullptr);
    int64_t base = 1704096000;  // the seconds of kDueBase
    for (int i = 0; i < n; ++i) {
      sqlite3_bind_int(insNote, 1, i + 1);
      sqlite3_bind_int64(insNote, 2, ++modkey);
      sqlite3_step(insNote);
      sqlite3_reset(insNote);
      std::string owner = ownerOf(i);
      auto text = [&](const char* name, const std::string& v) {
        sqlite3_bind_text(insItem, 1, name, -1, SQLITE_STATIC);
        sqlite3_bind_text(insItem, 2, v.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(insItem, 3, i + 1);
        sqlite3_step(insItem);
        sqlite3_reset(insItem);
      };
      text("Form", kForms[i % 2]);
      text("Status", kStates[i % 3]);
      text("Subject", "A subject line of ordinary length");
      text("Owner", owner);
      sqlite3_bind_text(insItem, 1, "Number", -1, SQLITE_STATIC);
      sqlite3_bind_double(insItem, 2, i);
      sqlite3_bind_int(insItem, 3, i + 1);
      sqlite3_step(insItem);
      sqlite3_reset(insItem);
      sqlite3_bind_text(insItem, 1, "Due", -1, SQLITE_STATIC);
      sqlite3_bind_int64(insItem, 2, base + 60 * i);
      sqlite3_bind_int(insItem, 3, i + 1);
      sqlite3_step(insItem);
      sqlite3_reset(insItem);
    }
    sqlite3_finalize(insNote);
    sqlite3_finalize(insItem);
    sqlite3_exec(raw, "COMMIT; ANALYZE", nullptr, nullptr, nullptr);
    keep();
  }
  ~Data() { sqlite3_close_v2(raw); }

  std::string rawPath() const { return runtime().dir + "/raw" + std::to_string(n) + ".db"; }
  // With HV_BENCH_DATA=<dir>, the files as made are kept in <dir>/<n>/ and later processes start from
  // copies of them (a million notes take minutes to write one by one). The directory is the caller's: it
  // must hold files of the same layout as this build writes.
  std::string kept() const {
    const char* dir = std::getenv("HV_BENCH_DATA");
    return dir && *dir ? std::string(dir) + "/" + std::to_string(n) : std::string();
  }
  bool fromKept() {
    namespace fs = std::filesystem;
    const std::string at = kept();
    if (at.empty() || !fs::exists(at + "/ids")) return false;
    fs::copy_file(at + "/store.qsf", runtime().dir + "/data/" + name, fs::copy_options::overwrite_existing);
    fs::copy_file(at + "/raw.db", rawPath(), fs::copy_options::overwrite_existing);
    std::ifstream in(at + "/ids", std::ios::binary);
    ids.resize(static_cast<size_t>(n));
    in.read(reinterpret_cast<char*>(ids.data()), static_cast<std::streamsize>(ids.size() * sizeof(QNOTEID)));
    check(in.good(), "kept ids");
    check(QSFDbOpen(name.c_str(), &db) == 0 && QIFFindView(db, "By Owner", &view) == 0, "kept file");
    check(sqlite3_open(rawPath().c_str(), &raw) == SQLITE_OK, "kept plain file");
    modkey = n;  // the plain side's notes have the keys 1..n
    return true;
  }
  void keep() {
    namespace fs = std::filesystem;
    const std::string at = kept();
    if (at.empty()) return;
    fs::create_directories(at);
    // each file closed first, so that it holds every note without its log
    check(QSFDbClose(db) == 0, "close");
    fs::copy_file(runtime().dir + "/data/" + name, at + "/store.qsf", fs::copy_options::overwrite_existing);
    check(QSFDbOpen(name.c_str(), &db) == 0, "reopen");
    sqlite3_close(raw);
    fs::copy_file(rawPath(), at + "/raw.db", fs::copy_options::overwrite_existing);
    check(sqlite3_open(rawPath().c_str(), &raw) == SQLITE_OK, "plain reopen");
    std::ofstream(at + "/ids", std::ios::binary)
        .write(reinterpret_cast<const char*>(ids.data()),
               static_cast<std::streamsize>(ids.size() * sizeof(QNOTEID)));
  }
};

Data& data(int n) {
  static std::map<int, std::unique_ptr<Data>> all;
  auto& d = all[n];
  if (!d) d = std::make_unique<Data>(n);
  return *d;
}

// ---- searches

// The plain side of a search, written by hand on the covering index: the selected notes' ids from range
// scans of (name, value, note_id) merged as sorted lists, or from one scan of the named item with the
// formula's test made here; then their headers, as the store reports them.
using Ids = std::vector<int64_t>;

class Plain {
 public:
  explicit Plain(sqlite3* raw) : raw_(raw) {}
  Plain(const Plain&) = delete;
  Plain& operator=(const Plain&) = delete;
  ~Plain() {
    for (auto* q : owned_) sqlite3_finalize(q);
  }

  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* q = nullptr;
    check(sqlite3_prepare_v2(raw_, sql, -1, &q, nullptr) == SQLITE_OK, sql);
    owned_.push_back(q);
    return q;
  }

  // The ids of the item `name` with a value in the range the statement's ?2 (and ?3) bound, ascending.
  template <typename... V>
  Ids ids(sqlite3_stmt* q, const char* name, V... bounds) {
    sqlite3_bind_text(q, 1, name, -1, SQLITE_STATIC);
    int at = 2;
    (bind(q, at++, bounds), ...);
    Ids out;
    while (sqlite3_step(q) == SQLITE_ROW) out.push_back(sqlite3_column_int64(q, 0));
    sqlite3_reset(q);
    // one value's ids ascend; a range of several values is put in order
    if (!std::is_sorted(out.begin(), out.end())) std::sort(out.begin(), out.end());
    return out;
  }

  // The ids of the item `name` whose value passes `test`, from one scan of its entries.
  template <typename Test>
  Ids scan(const char* name, Test test) {
    if (!scan_) scan_ = prepare("SELECT value, note_id FROM item WHERE name = ?1");
    sqlite3_bind_text(scan_, 1, name, -1, SQLITE_STATIC);
    Ids out;
    while (sqlite3_step(scan_) == SQLITE_ROW)
      if (test(sqlite3_column_value(scan_, 0))) out.push_back(sqlite3_column_int64(scan_, 1));
    sqlite3_reset(scan_);
    if (!std::is_sorted(out.begin(), out.end())) std::sort(out.begin(), out.end());
    return out;
  }

  // Reports the headers of the documents `ids` (of every document but them when `others`): one walk over
  // the note table that tests each id against the list in SQL (a function of this connection), so that the
  // others are passed over before their columns are read; a look-up each when they are few (inside the
  // search's read transaction, as the store's, so that a look-up does not take the file's read lock again).
  int report(const Ids& ids, bool others = false) {
    if (!walk_) {
      const char* walk =
          "SELECT note_id, unid, seq, seq_time, class, modified FROM note WHERE note_id BETWEEN ?1 AND ?2 "
          "AND "
          "listed(note_id, ?3) != ?4 AND deleted = 0 AND (class & 1) != 0";
      if (sqlite3_prepare_v2(raw_, walk, -1, &walk_, nullptr) != SQLITE_OK) {
        sqlite3_finalize(walk_);
        sqlite3_create_function_v2(raw_, "listed", 2, SQLITE_UTF8, nullptr, listed, nullptr, nullptr,
                                   nullptr);
        walk_ = prepare(walk);
      } else {
        owned_.push_back(walk_);
      }
      one_ = prepare(
          "SELECT note_id, unid, seq, seq_time, class, modified FROM note WHERE note_id = ?1 AND deleted = 0 "
          "AND (class & 1) != 0");
    }
    int matches = 0;
    if (!others && (ids.empty() || ids.size() * 16 < static_cast<size_t>(ids.back() - ids.front()))) {
      for (int64_t id : ids) {
        sqlite3_bind_int64(one_, 1, id);
        if (sqlite3_step(one_) == SQLITE_ROW) matches += reportRow(one_);
        sqlite3_reset(one_);
      }
      return matches;
    }
    Cursor c{&ids, 0};
    sqlite3_bind_int64(walk_, 1, others ? INT64_MIN : ids.front());
    sqlite3_bind_int64(walk_, 2, others ? INT64_MAX : ids.back());
    sqlite3_bind_pointer(walk_, 3, &c, "ids", nullptr);
    sqlite3_bind_int(walk_, 4, others ? 1 : 0);
    while (sqlite3_step(walk_) == SQLITE_ROW) matches += reportRow(walk_);
    sqlite3_reset(walk_);
    return matches;
  }

 private:
  // Ascending ids tested against a sorted list in one pass.
  struct Cursor {
    const Ids* ids;
    size_t at;
  };
  static void listed(sqlite3_context* ctx, int, sqlite3_value** v) {
    auto* c = static_cast<Cursor*>(sqlite3_value_pointer(v[1], "ids"));
    int64_t id = sqlite3_value_int64(v[0]);
    while (c->at < c->ids->size() && (*c->ids)[c->at] < id) ++c->at;
    sqlite3_result_int(ctx, c->at < c->ids->size() && (*c->ids)[c->at] == id);
  }

  static void bind(sqlite3_stmt* q, int at, const char* v) { sqlite3_bind_text(q, at, v, -1, SQLITE_STATIC); }
  static void bind(sqlite3_stmt* q, int at, double v) { sqlite3_bind_double(q, at, v); }
  static void bind(sqlite3_stmt* q, int at, int64_t v) { sqlite3_bind_int64(q, at, v); }

  // What the store hands its routine of a match: the id, the unid and sequence, the class, the times.
  static int reportRow(sqlite3_stmt* q) {
    struct {
      int64_t id, seq, seqTime, cls, modified;
      unsigned char unid[16];
    } h{};
    h.id = sqlite3_column_int64(q, 0);
    if (sqlite3_column_bytes(q, 1) == 16) std::memcpy(h.unid, sqlite3_column_blob(q, 1), 16);
    h.seq = sqlite3_column_int64(q, 2);
    h.seqTime = sqlite3_column_int64(q, 3);
    h.cls = sqlite3_column_int64(q, 4);
    h.modified = sqlite3_column_int64(q, 5);
    benchmark::DoNotOptimize(h);
    return 1;
  }

  sqlite3* raw_;
  std::vector<sqlite3_stmt*> owned_;
  sqlite3_stmt* scan_ = nullptr;
  sqlite3_stmt* walk_ = nullptr;
  sqlite3_stmt* one_ = nullptr;
};

// The ids in both sorted lists, or in either.
Ids merged(const Ids& a, const Ids& b, bool either) {
  Ids out;
  auto to = std::back_inserter(out);
  if (either)
    std::set_union(a.begin(), a.end(), b.begin(), b.end(), to);
  else
    std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), to);
  return out;
}

Ids both(const Ids& a, const Ids& b) {
  return merged(a, b, false);
}

Ids either(const Ids& a, const Ids& b) {
  return merged(a, b, true);
}

// The bounds of a file of n notes: a tenth and two tenths of the notes, the Due of note nine tenths in.
struct Bounds {
  int k, k2;
  int64_t ts;  // the plain side's seconds of that Due
  std::string t;
  explicit Bounds(int n) : k(n / 10), k2(n / 10 * 2), ts(1704096000 + 60 * int64_t{n / 10 * 9}) {
    TIMEDATE at = dueBase();
    qcTimeShift(&at, 0, n / 10 * 9, 0, 0, 0, 0);
    char text[80] = {};
    uint16_t len = 0;
    check(ConvertTIMEDATEToText(nullptr, nullptr, &at, text, sizeof text, &len) == 0, "time text");
    t.assign(text, len);
  }
};

// Prepares the plain side's statements and gives the search that reports its matches.
using PlainSearch = std::function<std::function<int()>(Plain&, const Bounds&)>;

struct Shape {
  const char* name;
  std::function<std::string(const Bounds&)> formula;
  PlainSearch plain;
};

constexpr const char* kEqual = "SELECT note_id FROM item WHERE name = ?1 AND value = ?2";
constexpr const char* kBelow = "SELECT note_id FROM item WHERE name = ?1 AND value < ?2";
constexpr const char* kAbove = "SELECT note_id FROM item WHERE name = ?1 AND value > ?2";

std::vector<Shape> shapes() {
  using B = const Bounds&;
  auto n = [](int v) { return std::to_string(v); };
  return {
      {"eq_and", [](B) { return "Form = \"Task\" & Status = \"Open\""; },
       [](Plain& p, B) {
         auto* eq = p.prepare(kEqual);
         return [&p, eq] { return p.report(both(p.ids(eq, "Form", "Task"), p.ids(eq, "Status", "Open"))); };
       }},
      {"ne_text", [](B) { return "Status != \"Open\""; },
       [](Plain& p, B) {
         auto *lt = p.prepare(kBelow), *gt = p.prepare(kAbove);
         return [&p, lt, gt] {
           return p.report(either(p.ids(lt, "Status", "Open"), p.ids(gt, "Status", "Open")));
         };
       }},
      {"lt_number", [n](B b) { return "Number < " + n(b.k); },
       [](Plain& p, B b) {
         auto* lt = p.prepare(kBelow);
         double k = b.k;
         return [&p, lt, k] { return p.report(p.ids(lt, "Number", k)); };
       }},
      {"range_number", [n](B b) { return "Number >= " + n(b.k) + " & Number < " + n(b.k2); },
       [](Plain& p, B b) {
         auto* in = p.prepare("SELECT note_id FROM item WHERE name = ?1 AND value >= ?2 AND value < ?3");
         double lo = b.k, hi = b.k2;
         return [&p, in, lo, hi] { return p.report(p.ids(in, "Number", lo, hi)); };
       }},
      {"ge_time", [](B b) { return "Due >= @TextToTime(\"" + b.t + "\")"; },
       [](Plain& p, B b) {
         auto* ge = p.prepare("SELECT note_id FROM item WHERE name = ?1 AND value >= ?2");
         int64_t ts = b.ts;
         return [&p, ge, ts] { return p.report(p.ids(ge, "Due", ts)); };
       }},
      {"or_text", [](B) { return "Status = \"Open\" | Form = \"Memo\""; },
       [](Plain& p, B) {
         auto* eq = p.prepare(kEqual);
         return [&p, eq] { return p.report(either(p.ids(eq, "Status", "Open"), p.ids(eq, "Form", "Memo"))); };
       }},
      {"list_text", [](B) { return "Status = \"Open\" : \"Done\""; },
       [](Plain& p, B) {
         auto* eq = p.prepare(kEqual);
         return
             [&p, eq] { return p.report(either(p.ids(eq, "Status", "Open"), p.ids(eq, "Status", "Done"))); };
       }},
      {"not_text", [](B) { return "!(Form = \"Task\")"; },
       [](Plain& p, B) {
         auto* eq = p.prepare(kEqual);
         return [&p, eq] { return p.report(p.ids(eq, "Form", "Task"), true); };
       }},
      {"and_text_number", [n](B b) { return "Form = \"Task\" & Number < " + n(b.k); },
       [](Plain& p, B b) {
         auto *eq = p.prepare(kEqual), *lt = p.prepare(kBelow);
         double k = b.k;
         return [&p, eq, lt, k] { return p.report(both(p.ids(lt, "Number", k), p.ids(eq, "Form", "Task"))); };
       }},
      // the index cannot judge these: the plain side scans the one item they name and tests each value
      {"left_text", [](B) { return "@Left(Status; 1) = \"O\""; },
       [](Plain& p, B) {
         return [&p] {
           return p.report(p.scan("Status", [](sqlite3_value* v) {
             auto t = sqlite3_value_text(v);
             return t && (t[0] == 'O' || t[0] == 'o');
           }));
         };
       }},
      {"product_number", [n](B b) { return "Number * 2 < " + n(b.k); },
       [](Plain& p, B b) {
         double k = b.k;
         return [&p, k] {
           return p.report(
               p.scan("Number", [k](sqlite3_value* v) { return sqlite3_value_double(v) * 2 < k; }));
         };
       }},
      // nor the keys evaluated as element sets: the number is read as text, note by note
      {"text_number", [](B) { return "@Right(@Text(Number); 1) = \"7\""; },
       [](Plain& p, B) {
         return [&p] {
           return p.report(p.scan("Number", [](sqlite3_value* v) {
             return static_cast<int64_t>(sqlite3_value_double(v)) % 10 == 7;
           }));
         };
       }},
  };
}

QSTATUS count(void* ctx, const QSEARCHMATCH*, const void*) {
  ++*static_cast<int*>(ctx);
  return 0;
}

int storeSearch(Data& d, QMEMHANDLE f) {
  int matches = 0;
  check(QSFSearch(d.db, f, nullptr, 0, 0, nullptr, count, &matches, nullptr) == 0, "search");
  return matches;
}

void storeShape(benchmark::State& st, int n, const Shape& s) {
  Data& d = data(n);
  Bounds b(n);
  QMEMHANDLE f;
  std::string src = "SELECT " + s.formula(b);
  check(QSFFormulaCompile(nullptr, 0, src.c_str(), 0xFFFF, &f, nullptr, nullptr, nullptr, nullptr, nullptr,
                          nullptr) == 0,
        "compile");
  int matches = 0;
  for (auto _ : st) matches = storeSearch(d, f);
  // the same answer as the plain side, or the figures mean nothing
  Plain p(d.raw);
  check(s.plain(p, b)() == matches, s.name);
  st.counters["matches"] = matches;
  qcMemFree(f);
}

void sqlShape(benchmark::State& st, int n, const Shape& s) {
  Data& d = data(n);
  Plain p(d.raw);
  auto search = s.plain(p, Bounds(n));
  int matches = 0;
  for (auto _ : st) {
    sqlite3_exec(d.raw, "BEGIN", nullptr, nullptr, nullptr);
    matches = search();
    sqlite3_exec(d.raw, "COMMIT", nullptr, nullptr, nullptr);
  }
  st.counters["matches"] = matches;
}

// ---- views

// The view cases that write work on copies of the search file, one for each (and the plain side on a copy of
// its own file), so that the searches read files nothing writes and no view case reads what another wrote.
struct ViewFiles {
  QDBHANDLE build = 0, follow = 0;  // the store's copies: for the view built whole, for the one caught up
  sqlite3* raw = nullptr;           // the plain side's copy, which its writes change
  int64_t modkey = 0;               // of its last change
  explicit ViewFiles(Data& d) {
    namespace fs = std::filesystem;
    const std::string data = runtime().dir + "/data/", n = std::to_string(d.n);
    // the writer's close moves the log into the file, so the file alone holds every note
    check(QSFDbClose(d.db) == 0, "close");
    for (const char* use : {"build", "follow"})
      fs::copy_file(data + d.name, data + use + n + ".qsf", fs::copy_options::overwrite_existing);
    check(QSFDbOpen(d.name.c_str(), &d.db) == 0, "reopen");
    check(QSFDbOpen(("build" + n + ".qsf").c_str(), &build) == 0 &&
              QSFDbOpen(("follow" + n + ".qsf").c_str(), &follow) == 0,
          "view copies");
    QMEMHANDLE tasks = 0;
    check(QSFFormulaCompile(nullptr, 0, "SELECT Form = \"Task\"", 0xFFFF, &tasks, nullptr, nullptr, nullptr,
                            nullptr, nullptr, nullptr) == 0,
          "compile");
    for (QDBHANDLE copy : {build, follow}) {
      int matches = 0;
      check(QSFSearch(copy, tasks, nullptr, 0, 0, nullptr, countMatch, &matches, nullptr) == 0 &&
                matches == d.n / 2,
            "view copy");
    }
    qcMemFree(tasks);
    const std::string from = runtime().dir + "/raw" + n + ".db", to = runtime().dir + "/rawview" + n + ".db";
    fs::remove(to);
    sqlite3* src = nullptr;
    check(sqlite3_open(from.c_str(), &src) == SQLITE_OK &&
              sqlite3_exec(src, ("VACUUM INTO '" + to + "'").c_str(), nullptr, nullptr, nullptr) == SQLITE_OK,
          "plain copy");
    sqlite3_close(src);
    check(sqlite3_open(to.c_str(), &raw) == SQLITE_OK &&
              sqlite3_exec(raw, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL", nullptr, nullptr,
                           nullptr) == SQLITE_OK,
          "plain view file");
    modkey = d.modkey;
  }
  ~ViewFiles() { sqlite3_close(raw); }
};

ViewFiles& viewFiles(int n) {
  runtime();  // made first, so it outlives the copies
  static std::map<int, std::unique_ptr<ViewFiles>> all;
  auto& f = all[n];
  if (!f) f = std::make_unique<ViewFiles>(data(n));
  return *f;
}

// The view's entries as the plain side keeps them: owner folded ascending, number descending, note id.
using PlainKey = std::tuple<std::string, double, int64_t>;
struct PlainView {
  std::map<PlainKey, std::string> rows;  // the subject
  std::unordered_map<int64_t, PlainKey> keyOf;
};

std::string folded(const unsigned char* t) {
  std::string s(reinterpret_cast<const char*>(t));
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

const char* kViewRows =
    "SELECT f.note_id, o.value, x.value, s.value FROM item f JOIN item o ON o.note_id = f.note_id AND o.name "
    "= "
    "'Owner' JOIN item x ON x.note_id = f.note_id AND x.name = 'Number' JOIN item s ON s.note_id = f.note_id "
    "AND s.name = 'Subject' WHERE f.name = 'Form' AND f.value = 'Task'";

// Each side pauses once an iteration, for the work that makes the view's state what the case needs (and
// closes what the last iteration opened), so both pay the same for pausing.

void BM_StoreViewBuild(benchmark::State& st, int n) {
  Data& d = data(n);
  QDBHANDLE db = viewFiles(n).build;
  QHANDLE c = 0;
  for (auto _ : st) {
    // a note removed without a stub leaves no trace among the changes: the view is computed whole
    st.PauseTiming();
    if (c) qcCollectionClose(c);
    QNOTEHANDLE h;
    QSFNoteCreate(db, &h);
    QSFItemSetText(h, "Form", "Memo", 0xFFFF);
    check(QSFNoteUpdate(h, 0) == 0, "note update");
    QNOTEID id = 0;
    qcNoteHeaderGet(h, QHDR_ID, &id);
    QSFnoteClose(h);
    check(QSFNoteDelete(db, id, QDELETE_NOSTUB) == 0, "note delete");
    st.ResumeTiming();
    check(qcCollectionOpen(db, d.view, 0, &c) == 0, "collection");
  }
  if (c) qcCollectionClose(c);
}

PlainKey plainKey(sqlite3_stmt* q) {
  return PlainKey{folded(sqlite3_column_text(q, 1)), -sqlite3_column_double(q, 2),
                  sqlite3_column_int64(q, 0)};
}

// Reads the search's plain file, which nothing writes.
void BM_SqlViewBuild(benchmark::State& st, int n) {
  Data& d = data(n);
  sqlite3_stmt* q = nullptr;
  sqlite3_prepare_v2(d.raw, kViewRows, -1, &q, nullptr);
  check(q != nullptr, "view rows");
  size_t rows = 0;
  for (auto _ : st) {
    std::vector<std::pair<PlainKey, std::string>> all;
    while (sqlite3_step(q) == SQLITE_ROW)
      all.emplace_back(plainKey(q), reinterpret_cast<const char*>(sqlite3_column_text(q, 3)));
    sqlite3_reset(q);
    std::sort(all.begin(), all.end());
    rows = all.size();
    benchmark::DoNotOptimize(all.data());
  }
  st.counters["rows"] = static_cast<double>(rows);
  sqlite3_finalize(q);
}

// The Task note whose number the i-th write changes.
int written(int i, int n) {
  return static_cast<int>((static_cast<int64_t>(i) * 7919 * 2) % n);
}

// The number the i-th write gives note `k`: above k by at most a half, so the order of the view never moves
// (both sides give their own notes the same numbers).
double writtenNumber(int i, int k) {
  return k + (i % 1000 + 1) / 2000.0;
}

// One Task note's number changed, then the view opened (the run's first open, untimed, brings the state kept
// of the view up to date with what earlier runs wrote).
void BM_StoreViewAfterWrite(benchmark::State& st, int n) {
  Data& d = data(n);
  QDBHANDLE db = viewFiles(n).follow;
  QHANDLE c;
  check(qcCollectionOpen(db, d.view, 0, &c) == 0, "collection");
  int i = 0;
  for (auto _ : st) {
    st.PauseTiming();
    qcCollectionClose(c);
    QNOTEHANDLE h;
    int k = written(i, n);
    check(QSFNoteOpen(db, d.ids[static_cast<size_t>(k)], 0, &h) == 0, "note open");
    double v = writtenNumber(i++, k);
    QSFItemSetNumber(h, "Number", &v);
    check(QSFNoteUpdate(h, 0) == 0, "note update");
    QSFnoteClose(h);
    st.ResumeTiming();
    check(qcCollectionOpen(db, d.view, 0, &c) == 0, "collection");
  }
  qcCollectionClose(c);
}

void BM_SqlViewAfterWrite(benchmark::State& st, int n) {
  ViewFiles& f = viewFiles(n);
  sqlite3* raw = f.raw;
  sqlite3_stmt *all = nullptr, *one = nullptr, *changed = nullptr, *setNumber = nullptr, *setKey = nullptr;
  sqlite3_prepare_v2(raw, kViewRows, -1, &all, nullptr);
  sqlite3_prepare_v2(raw, (std::string(kViewRows) + " AND f.note_id = ?").c_str(), -1, &one, nullptr);
  sqlite3_prepare_v2(raw, "SELECT note_id, modkey FROM note WHERE modkey > ? ORDER BY modkey", -1, &changed,
                     nullptr);
  sqlite3_prepare_v2(raw, "UPDATE item SET value = ? WHERE name = 'Number' AND note_id = ?", -1, &setNumber,
                     nullptr);
  sqlite3_prepare_v2(raw, "UPDATE note SET modkey = ? WHERE note_id = ?", -1, &setKey, nullptr);
  check(all && one && changed && setNumber && setKey, "view statements");
  // the run's own map, made whole from the file as it is
  PlainView v;
  while (sqlite3_step(all) == SQLITE_ROW) {
    PlainKey k = plainKey(all);
    v.keyOf[std::get<2>(k)] = k;
    v.rows.emplace(k, reinterpret_cast<const char*>(sqlite3_column_text(all, 3)));
  }
  int64_t seen = f.modkey;
  int i = 0;
  for (auto _ : st) {
    st.PauseTiming();
    sqlite3_exec(raw, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    int k = written(i, n);
    int64_t id = k + 1;
    sqlite3_bind_double(setNumber, 1, writtenNumber(i++, k));
    sqlite3_bind_int64(setNumber, 2, id);
    sqlite3_step(setNumber);
    sqlite3_reset(setNumber);
    sqlite3_bind_int64(setKey, 1, ++f.modkey);
    sqlite3_bind_int64(setKey, 2, id);
    sqlite3_step(setKey);
    sqlite3_reset(setKey);
    sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr);
    st.ResumeTiming();
    sqlite3_bind_int64(changed, 1, seen);
    while (sqlite3_step(changed) == SQLITE_ROW) {
      int64_t note = sqlite3_column_int64(changed, 0);
      seen = sqlite3_column_int64(changed, 1);
      if (auto at = v.keyOf.find(note); at != v.keyOf.end()) {
        v.rows.erase(at->second);
        v.keyOf.erase(at);
      }
      sqlite3_bind_int64(one, 1, note);
      if (sqlite3_step(one) == SQLITE_ROW) {
        PlainKey k = plainKey(one);
        v.keyOf[note] = k;
        v.rows.emplace(k, reinterpret_cast<const char*>(sqlite3_column_text(one, 3)));
      }
      sqlite3_reset(one);
    }
    sqlite3_reset(changed);
  }
  st.counters["rows"] = static_cast<double>(v.rows.size());
  for (auto* q : {all, one, changed, setNumber, setKey}) sqlite3_finalize(q);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes = {10000, 100000};
  if (const char* l = std::getenv("HV_BENCH_LARGE"); l && std::strcmp(l, "1") == 0) sizes.push_back(1000000);
  for (int n : sizes) {
    for (const auto& s : shapes()) {
      benchmark::RegisterBenchmark(("Search/" + std::string(s.name) + "/store/" + std::to_string(n)).c_str(),
                                   [n, s](benchmark::State& st) { storeShape(st, n, s); })
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(("Search/" + std::string(s.name) + "/sql/" + std::to_string(n)).c_str(),
                                   [n, s](benchmark::State& st) { sqlShape(st, n, s); })
          ->Unit(benchmark::kMillisecond);
    }
    auto view = [n](const char* what, void (*fn)(benchmark::State&, int)) {
      benchmark::RegisterBenchmark((std::string("View/") + what + "/" + std::to_string(n)).c_str(),
                                   [n, fn](benchmark::State& st) { fn(st, n); })
          ->Unit(benchmark::kMillisecond);
    };
    view("build/store", BM_StoreViewBuild);
    view("build/sql", BM_SqlViewBuild);
    view("after_write/store", BM_StoreViewAfterWrite);
    view("after_write/sql", BM_SqlViewAfterWrite);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
