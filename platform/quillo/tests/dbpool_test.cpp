// Opens that change nothing write nothing: a closed handle's connection is kept for the next open of the same
// file (never for another file at its path), a reader's close leaves the log where it is, and the activity it
// counted is written at most once an interval; a write acknowledged before its writer is killed is in the
// file, and a writer's close leaves the file whole by itself.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "store/db.h"
#include "store/dbpool.h"
#include "store_fixture.h"

namespace fs = std::filesystem;

namespace {

class PoolTest : public qtest::StoreTest {
 protected:
  void TearDown() override {
    ::unsetenv("QUILLO_CLOCK_OFFSET");
    qtest::StoreTest::TearDown();
  }
  std::string path(const char* name) const { return data_ + "/" + name; }
};

// What a look at a file shows of it: there or not, its size and its last modification.
struct FileState {
  bool exists = false;
  off_t size = 0;
  long mtimeSec = 0, mtimeNsec = 0;
  bool operator==(const FileState&) const = default;
};

FileState stateOf(const std::string& p) {
  struct stat sb {};
  if (::stat(p.c_str(), &sb) != 0) return {};
  return {true, sb.st_size, sb.st_mtim.tv_sec, sb.st_mtim.tv_nsec};
}

// The uses the file itself holds, read beside the store.
int64_t usesInFile(const std::string& p) {
  sqlite3* c = nullptr;
  EXPECT_EQ(sqlite3_open_v2(p.c_str(), &c, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* q = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(c, "SELECT COALESCE(SUM(uses), 0) FROM activity", -1, &q, nullptr), SQLITE_OK);
  int64_t uses = sqlite3_step(q) == SQLITE_ROW ? sqlite3_column_int64(q, 0) : -1;
  sqlite3_finalize(q);
  sqlite3_close(c);
  return uses;
}

// The uses the store reports (which counts what this process has not written yet).
uint32_t usesReported(const char* name) {
  QDBHANDLE h = 0;
  EXPECT_EQ(QSFDbOpenExtended(name, QDBOPEN_NOACTIVITY, 0, nullptr, &h, nullptr, nullptr), 0);
  QUSERACTIVITY a{};
  EXPECT_EQ(QSFDbGetUserActivity(h, 0, &a, nullptr, nullptr), 0);
  qcDbClose(h);
  return a.uses;
}

QSTATUS countSelected(void* ctx, const QSEARCHMATCH* m, const void*) {
  if (m->flags & QMATCH_SELECTED) ++*static_cast<int*>(ctx);
  return 0;
}

// One read-only use: open (with `options`), one search, close; the matches.
int readOnlyUse(const char* name, const char* formula = "SELECT Form = \"Memo\"", uint16_t options = 0) {
  QDBHANDLE h = 0;
  EXPECT_EQ(QSFDbOpenExtended(name, options, 0, nullptr, &h, nullptr, nullptr), 0);
  QMEMHANDLE f = 0;
  EXPECT_EQ(QSFFormulaCompile(nullptr, 0, formula, 0xFFFF, &f, nullptr, nullptr, nullptr, nullptr, nullptr,
                              nullptr),
            0);
  int n = 0;
  EXPECT_EQ(QSFSearch(h, f, nullptr, 0, 0, nullptr, countSelected, &n, nullptr), 0);
  qcMemFree(f);
  EXPECT_EQ(QSFDbClose(h), 0);
  return n;
}

std::vector<uint8_t> dbidOf(const char* name) {
  QDBHANDLE h = 0;
  EXPECT_EQ(QSFDbOpen(name, &h), 0);
  QDBID id{};
  EXPECT_EQ(qcDbIdRead(h, &id, nullptr), 0);
  qcDbClose(h);
  auto p = reinterpret_cast<const uint8_t*>(&id);
  return {p, p + sizeof id};
}

void shiftClock(long seconds) {
  ::setenv("QUILLO_CLOCK_OFFSET", std::to_string(seconds).c_str(), 1);
}

TEST_F(PoolTest, AReadOnlyUseLeavesTheFileItsLogAndItsActivityAlone) {
  QDBHANDLE db = createAndOpen("quiet.qsf");
  for (int i = 0; i < 3; ++i) addDoc(db, {{"Form", "Memo"}});
  qcDbClose(db);
  const std::string file = path("quiet.qsf");
  const uint32_t before = usesReported("quiet.qsf");  // what the writing handle counted, written now
  EXPECT_EQ(usesInFile(file), before);
  const FileState main = stateOf(file), log = stateOf(file + "-wal");
  EXPECT_TRUE(log.exists);

  for (int i = 0; i < 5; ++i) EXPECT_EQ(readOnlyUse("quiet.qsf"), 3);
  EXPECT_EQ(stateOf(file), main);
  EXPECT_EQ(stateOf(file + "-wal"), log);
  EXPECT_EQ(usesInFile(file), before);

  // every reader sees them: reading the activity writes what this process kept
  EXPECT_EQ(usesReported("quiet.qsf"), before + 5);
  EXPECT_EQ(usesInFile(file), before + 5);

  // nor does the close of the file's last connection after a use that counts nothing: the log stays
  const FileState mainNow = stateOf(file), logNow = stateOf(file + "-wal");
  EXPECT_TRUE(logNow.exists);
  EXPECT_EQ(readOnlyUse("quiet.qsf", "SELECT Form = \"Memo\"", QDBOPEN_NOACTIVITY), 3);
  quillo::store::forgetConnections(file);
  EXPECT_EQ(stateOf(file), mainNow);
  EXPECT_EQ(stateOf(file + "-wal"), logNow);
  EXPECT_EQ(usesInFile(file), before + 5);
}

// When a close writes the activity counted so far: the first close an interval after the oldest count kept,
// or every close when the interval is 0; the counts of the day of each close.
TEST_F(PoolTest, ActivityIsWrittenAtMostOnceAnInterval) {
  QDBHANDLE db = createAndOpen("busy.qsf");
  addDoc(db, {{"Form", "Memo"}});
  qcDbClose(db);
  const std::string file = path("busy.qsf");
  const uint32_t base = usesReported("busy.qsf");
  struct Step {
    const char* interval;  // DbActivityInterval
    long clock;            // seconds the clock is ahead
    int64_t written;       // uses in the file after one more use
  } steps[] = {
      {"60", 0, base},          // kept
      {"60", 30, base},         // 30 s after the oldest: kept
      {"60", 61, base + 3},     // due: this close writes all three
      {"60", 62, base + 3},     // the next interval starts with this one
      {"0", 62, base + 5},      // every close writes
      {"", 62, base + 5},       // back to the default: the next interval starts
      {"", 62 + 61, base + 7},  // the default interval is 60 s
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.interval) + " at +" + std::to_string(s.clock));
    OSSetEnvironmentVariable("DbActivityInterval", *s.interval ? s.interval : nullptr);
    shiftClock(s.clock);
    readOnlyUse("busy.qsf");
    EXPECT_EQ(usesInFile(file), s.written);
  }
  EXPECT_EQ(usesReported("busy.qsf"), base + 7);
}

// A write acknowledged to its caller is in the file when the process that wrote it is killed right after, and
// a forked child takes none of its parent's kept connections.
TEST_F(PoolTest, AnAcknowledgedWriteSurvivesItsWritersKill) {
  QDBHANDLE db = createAndOpen("kill.qsf");
  addDoc(db, {{"Form", "Memo"}});
  qcDbClose(db);
  ASSERT_GT(quillo::store::keptConnections(), 0u);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    char kept = quillo::store::keptConnections() == 0 ? 'k' : 'K';
    QDBHANDLE h = 0;
    QNOTEHANDLE n = 0;
    char acked = 'x';
    if (QSFDbOpen("kill.qsf", &h) == 0 && QSFNoteCreate(h, &n) == 0 &&
        QSFItemSetText(n, "Form", "Acked", 0xFFFF) == 0 && QSFNoteUpdate(n, 0) == 0)
      acked = 'a';
    // killed with the handle open: only the log holds the write
    char reply[2] = {kept, acked};
    if (::write(fds[1], reply, 2) != 2) ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  ::close(fds[1]);
  char reply[2] = {};
  ASSERT_EQ(::read(fds[0], reply, 2), 2);
  ::close(fds[0]);
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(reply[0], 'k') << "the child found its parent's connections";
  ASSERT_EQ(reply[1], 'a');

  const std::string file = path("kill.qsf");
  EXPECT_GT(stateOf(file + "-wal").size, 0);
  quillo::store::forgetConnections(file);  // read it as a process that starts now
  EXPECT_EQ(readOnlyUse("kill.qsf", "SELECT Form = \"Acked\""), 1);
  sqlite3* c = nullptr;
  ASSERT_EQ(quillo::store::openConnection(file, false, &c), 0);
  sqlite3_stmt* q = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(c, "PRAGMA integrity_check", -1, &q, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(q), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(q, 0)), "ok");
  sqlite3_finalize(q);
  sqlite3_close(c);
}

// Whatever happened to the file at a path since its connection was kept, the next open reads the file that
// is there now.
TEST_F(PoolTest, AFileReplacedAtItsPathIsNotServedFromThePool) {
  struct Case {
    const char* how;
    std::function<void(const std::string& at, const std::string& other)> replace;
  } cases[] = {
      {"renamed over it", [](const std::string& at, const std::string& other) { fs::rename(other, at); }},
      {"removed and made anew",
       [](const std::string& at, const std::string& other) {
         fs::remove(at);
         fs::rename(other, at);
       }},
      {"copied over it in place",
       [](const std::string& at, const std::string& other) {
         fs::copy_file(other, at, fs::copy_options::overwrite_existing);
       }},
      {"overwritten in place with bytes of no database",
       [](const std::string& at, const std::string&) {
         std::ofstream(at, std::ios::binary | std::ios::trunc) << "not a database at all";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    ASSERT_EQ(QSFDbCreate("swap.qsf", 0xFF01, QDBCREATE_FORCE), 0);
    ASSERT_EQ(QSFDbCreate("other.qsf", 0xFF01, QDBCREATE_FORCE), 0);
    const auto first = dbidOf("swap.qsf"), second = dbidOf("other.qsf");
    ASSERT_NE(first, second);
    readOnlyUse("swap.qsf");
    quillo::store::forgetConnections(path("other.qsf"));  // at rest, as a file copied in would be
    c.replace(path("swap.qsf"), path("other.qsf"));
    QDBHANDLE h = 0;
    if (std::string(c.how).find("no database") != std::string::npos) {
      EXPECT_EQ(QSFDbOpen("swap.qsf", &h), QERR_DAMAGED);
      continue;
    }
    EXPECT_EQ(dbidOf("swap.qsf"), second);
    EXPECT_EQ(readOnlyUse("swap.qsf"), 0);
  }
}

// A file's data version moves with every commit to it, by any connection, and with another file put in its
// place, and stays while nothing changes it; the connection that reads it keeps no compaction from the file.
TEST_F(PoolTest, TheDataVersionMovesWithEveryChangeOfTheFile) {
  QDBHANDLE db = createAndOpen("watched.qsf");
  addDoc(db, {{"Form", "Memo"}});
  qcDbClose(db);
  const std::string at = path("watched.qsf");
  auto version = [&] { return quillo::store::dataVersion(at, quillo::store::fileIdentity(at)); };
  struct Case {
    const char* how;
    std::function<void()> change;
    bool moves;
  } cases[] = {
      {"nothing", [] {}, false},
      {"a search", [] { readOnlyUse("watched.qsf"); }, false},
      {"a save through the C calls", [&] { hvtest::addSubjectDoc(at, "x"); }, true},
      {"a commit of a connection of its own",
       [&] {
         sqlite3* c = nullptr;
         ASSERT_EQ(sqlite3_open_v2(at.c_str(), &c, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
         EXPECT_EQ(sqlite3_exec(c, "UPDATE note SET subtype = subtype + 1", nullptr, nullptr, nullptr),
                   SQLITE_OK);
         sqlite3_close(c);
       },
       true},
      {"a compaction", [] { EXPECT_EQ(QSFDbCompact("watched.qsf", 0, nullptr), 0); }, true},
      {"another file renamed over it",
       [&] {
         ASSERT_EQ(QSFDbCreate("other.qsf", 0xFF01, QDBCREATE_FORCE), 0);
         quillo::store::forgetConnections(path("other.qsf"));
         fs::rename(path("other.qsf"), at);
       },
       true},
      {"nothing again", [] {}, false},
  };
  auto last = version();
  ASSERT_TRUE(last);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    c.change();
    auto now = version();
    ASSERT_TRUE(now);
    if (c.moves)
      EXPECT_NE(*now, *last);
    else
      EXPECT_EQ(*now, *last);
    last = now;
  }
  EXPECT_FALSE(quillo::store::dataVersion(path("none.qsf"), 1));
}

// A file that a handle wrote holds every write by itself once the handle is closed: renamed over another
// written file, or copied alone, it is read as it was written, never with the log the other file left.
TEST_F(PoolTest, AWrittenFileIsWholeByItselfOnceItsWriterCloses) {
  for (const bool copy : {false, true}) {
    SCOPED_TRACE(copy ? "copied over" : "renamed over");
    QDBHANDLE db = createAndOpen("kept.qsf");
    addDoc(db, {{"Form", "Memo"}, {"Subject", "old"}});
    qcDbClose(db);
    db = createAndOpen("next.qsf");
    for (int i = 0; i < 3; ++i) addDoc(db, {{"Form", "Memo"}, {"Subject", "new"}});
    qcDbClose(db);
    EXPECT_EQ(readOnlyUse("kept.qsf"), 1);  // a connection of the old file stays kept
    if (copy) {
      fs::copy_file(path("next.qsf"), path("kept.qsf"), fs::copy_options::overwrite_existing);
      fs::remove(path("next.qsf"));
    } else {
      fs::rename(path("next.qsf"), path("kept.qsf"));
    }
    EXPECT_EQ(readOnlyUse("kept.qsf"), 3);
    EXPECT_EQ(readOnlyUse("kept.qsf", "SELECT Subject = \"old\""), 0);
    fs::remove(path("next.qsf-wal"));
    fs::remove(path("next.qsf-shm"));
    ASSERT_EQ(QSFDbDelete("kept.qsf"), 0);
  }
}

// The pool keeps the connections of at most DbPoolSize files, none unused longer than DbPoolIdle seconds, and
// the activity of a file whose last kept connection goes is written then; a compaction in the same process
// does not find the file taken by it.
TEST_F(PoolTest, KeptConnectionsAreBoundedAndGiveWayToCompaction) {
  OSSetEnvironmentVariable("DbPoolSize", "2");
  OSSetEnvironmentVariable("DbPoolIdle", "30");
  for (const char* name : {"a.qsf", "b.qsf", "c.qsf"}) {
    ASSERT_EQ(QSFDbCreate(name, 0xFF01, 0), 0);
    readOnlyUse(name);
  }
  EXPECT_EQ(quillo::store::keptConnections(), 2u);
  EXPECT_EQ(usesInFile(path("a.qsf")), 1);  // its connection went first
  EXPECT_EQ(usesInFile(path("b.qsf")), 0);

  shiftClock(31);
  readOnlyUse("c.qsf");  // b's connection has not been used for too long
  EXPECT_EQ(quillo::store::keptConnections(), 1u);
  EXPECT_EQ(usesInFile(path("b.qsf")), 1);

  uint32_t freed = 0;
  EXPECT_EQ(QSFDbCompact("c.qsf", 0, &freed), 0);
  EXPECT_EQ(quillo::store::keptConnections(), 0u);
  EXPECT_EQ(usesInFile(path("c.qsf")), 2);
  EXPECT_EQ(readOnlyUse("c.qsf"), 0);
}

// The bound counts files: the connections a process used of one file at once (two) are all kept and taken
// again together, a third of it gives way to the newer two, and a file beyond the bound gives up all of its
// own, its activity written as the last one goes.
TEST_F(PoolTest, AFileKeepsTheConnectionsUsedAtOnceWithinTheBoundOfFiles) {
  OSSetEnvironmentVariable("DbPoolSize", "1");
  ASSERT_EQ(QSFDbCreate("a.qsf", 0xFF01, 0), 0);
  ASSERT_EQ(QSFDbCreate("b.qsf", 0xFF01, 0), 0);
  auto openAtOnce = [](int n) {
    std::vector<QDBHANDLE> hs(static_cast<size_t>(n));
    for (QDBHANDLE& h : hs) EXPECT_EQ(QSFDbOpen("a.qsf", &h), 0);
    return hs;
  };
  auto closeAll = [](const std::vector<QDBHANDLE>& hs) {
    for (QDBHANDLE h : hs) EXPECT_EQ(QSFDbClose(h), 0);
  };
  auto two = openAtOnce(2);
  EXPECT_EQ(quillo::store::keptConnections(), 0u);
  closeAll(two);
  EXPECT_EQ(quillo::store::keptConnections(), 2u);  // one file, within the bound of one
  two = openAtOnce(2);
  EXPECT_EQ(quillo::store::keptConnections(), 0u);  // both taken again, none opened anew
  closeAll(two);

  auto three = openAtOnce(3);
  closeAll(three);
  EXPECT_EQ(quillo::store::keptConnections(), 2u);
  EXPECT_EQ(usesInFile(path("a.qsf")), 0);  // a connection of the file is still kept: nothing written

  readOnlyUse("b.qsf");
  EXPECT_EQ(quillo::store::keptConnections(), 1u);  // a's gave way to b's
  EXPECT_EQ(usesInFile(path("a.qsf")), 7);          // each of the seven opens, written as the last one went
  EXPECT_EQ(usesInFile(path("b.qsf")), 0);
}

}  // namespace
