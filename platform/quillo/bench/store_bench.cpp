// The store against hand-written SQLite on the same data in the same run: note writes with five items, and
// the search SELECT Form = "Task" & Status = "Open" over 100,000 notes.
#include <benchmark/benchmark.h>
#include <quillo/nquillo.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

constexpr int kNotes = 100000;
const char* kForms[] = {"Task", "Memo"};
const char* kStates[] = {"Open", "Done", "Closed"};

struct Env {
  std::string dir;
  QDBHANDLE db = 0;
  sqlite3* raw = nullptr;
  Env() {
    char tmpl[] = "/tmp/qbenchXXXXXX";
    dir = mkdtemp(tmpl);
    std::filesystem::create_directories(dir + "/data");
    std::ofstream(dir + "/quillo.ini") << "[Quillo]\nDirectory=" << dir << "/data\n";
    setenv("QUILLO_NO_EXTENSIONS", "1", 1);
    if (qcRuntimeInit((dir + "/quillo.ini").c_str())) std::abort();
    if (QSFDbCreate("bench.qsf", 0xFF01, 0) || QSFDbOpen("bench.qsf", &db)) std::abort();
    // the same durability as the store: WAL, synchronous=NORMAL, one transaction per note
    sqlite3_open((dir + "/raw.db").c_str(), &raw);
    sqlite3_exec(raw,
                 "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                 "CREATE TABLE note(note_id INTEGER PRIMARY KEY, unid BLOB, modified INTEGER);"
                 "CREATE TABLE item(note_id INTEGER, ord INTEGER, name TEXT, type INTEGER, value BLOB,"
                 " PRIMARY KEY(note_id, ord)) WITHOUT ROWID;"
                 "CREATE INDEX item_nv ON item(name, value);",
                 nullptr, nullptr, nullptr);
  }
  ~Env() {
    qcDbClose(db);
    sqlite3_close(raw);
    qcRuntimeTerm();
    std::filesystem::remove_all(dir);
  }
};

Env& env() {
  static Env e;
  return e;
}

void storeNote(QDBHANDLE db, int i) {
  QNOTEHANDLE n;
  QSFNoteCreate(db, &n);
  QSFItemSetText(n, "Form", kForms[i % 2], 0xFFFF);
  QSFItemSetText(n, "Status", kStates[i % 3], 0xFFFF);
  QSFItemSetText(n, "Subject", "A subject line of ordinary length", 0xFFFF);
  double d = i;
  QSFItemSetNumber(n, "Number", &d);
  QSFItemSetText(n, "Owner", "CN=Some One/O=Acme", 0xFFFF);
  if (QSFNoteUpdate(n, 0)) std::abort();
  QSFnoteClose(n);
}

void rawNote(sqlite3* db, int i, bool ownTx) {
  static sqlite3_stmt* insNote = nullptr;
  static sqlite3_stmt* insItem = nullptr;
  if (!insNote) {
    sqlite3_prepare_v2(db, "INSERT INTO note(unid, modified) VALUES(randomblob(16), ?)", -1, &insNote,
                       nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO item(note_id, ord, name, type, value) VALUES(?, ?, ?, ?, ?)", -1,
                       &insItem, nullptr);
  }
  if (ownTx) sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  sqlite3_bind_int64(insNote, 1, i);
  sqlite3_step(insNote);
  sqlite3_reset(insNote);
  sqlite3_int64 id = sqlite3_last_insert_rowid(db);
  double d = i;
  struct {
    const char* name;
    int type;
    const void* v;
    int n;
  } items[] = {{"Form", 1280, kForms[i % 2], static_cast<int>(std::strlen(kForms[i % 2]))},
               {"Status", 1280, kStates[i % 3], static_cast<int>(std::strlen(kStates[i % 3]))},
               {"Subject", 1280, "A subject line of ordinary length", 33},
               {"Number", 768, &d, 8},
               {"Owner", 1280, "CN=Some One/O=Acme", 18}};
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
  if (ownTx) sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
}

void BM_StoreNoteWrite(benchmark::State& st) {
  int i = 0;
  for (auto _ : st) storeNote(env().db, i++);
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_StoreNoteWrite)->Unit(benchmark::kMicrosecond);

void BM_SqliteNoteWrite(benchmark::State& st) {
  int i = 0;
  for (auto _ : st) rawNote(env().raw, i++, true);
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_SqliteNoteWrite)->Unit(benchmark::kMicrosecond);

// Both files hold exactly kNotes notes of the same data before the searches run.
void fill() {
  static bool done = false;
  if (done) return;
  done = true;
  Env& e = env();
  QDBHANDLE fresh;
  QSFDbCreate("search.qsf", 0xFF01, 0);
  QSFDbOpen("search.qsf", &fresh);
  for (int i = 0; i < kNotes; ++i) storeNote(fresh, i);
  qcDbClose(e.db);
  e.db = fresh;
  sqlite3_exec(e.raw, "DELETE FROM item; DELETE FROM note; BEGIN", nullptr, nullptr, nullptr);
  for (int i = 0; i < kNotes; ++i) rawNote(e.raw, i, false);
  sqlite3_exec(e.raw, "COMMIT; ANALYZE", nullptr, nullptr, nullptr);
}

QSTATUS count(void* ctx, const QSEARCHMATCH*, const void*) {
  ++*static_cast<int*>(ctx);
  return 0;
}

void BM_StoreSearch(benchmark::State& st) {
  fill();
  QMEMHANDLE f;
  const char* src = "SELECT Form = \"Task\" & Status = \"Open\"";
  if (QSFFormulaCompile(nullptr, 0, src, 0xFFFF, &f, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr))
    std::abort();
  int matches = 0;
  for (auto _ : st) {
    matches = 0;
    QSFSearch(env().db, f, nullptr, 0, 0, nullptr, count, &matches, nullptr);
  }
  st.counters["matches"] = matches;
  qcMemFree(f);
}
BENCHMARK(BM_StoreSearch)->Unit(benchmark::kMillisecond);

void BM_SqliteSearch(benchmark::State& st) {
  fill();
  sqlite3_stmt* q = nullptr;
  sqlite3_prepare_v2(
      env().raw,
      "SELECT a.note_id FROM item a WHERE a.name = 'Form' AND a.value = CAST('Task' AS BLOB) AND "
      "EXISTS (SELECT 1 FROM item b WHERE b.note_id = a.note_id AND b.name = 'Status' AND b.value = "
      "CAST('Open' AS BLOB)) ORDER BY a.note_id",
      -1, &q, nullptr);
  int matches = 0;
  for (auto _ : st) {
    matches = 0;
    while (sqlite3_step(q) == SQLITE_ROW) ++matches;
    sqlite3_reset(q);
  }
  st.counters["matches"] = matches;
  sqlite3_finalize(q);
}
BENCHMARK(BM_SqliteSearch)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
