// Extension libraries of EXTMGR_ADDINS: search, load order, entry point, task events and unloading.
#include <gtest/gtest.h>
#include <quillo/nquillo.h>
#include <quillo/qextmgr.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <sqlite3.h>

#include <vector>

#include "os/env.h"
#include "testing/fixture.h"

namespace {

// Starts the runtime from a generated quillo.ini that names builds of the counter extension, then
// checks the lines these write to ext.log and the entries the runtime writes to its server log. A
// test sets variables, writes the ini, pairs qcRuntimeInit with qcRuntimeTerm, and usually runs
// workload() in between. The detach lines appear when the libraries go, so full event lists are
// compared after the last qcRuntimeTerm. serverLog() starts a runtime of its own and therefore has
// to run after that too.
void setVar(const char* name, const std::string& value) {
  // Set in both places: the extension reads its variables with std::getenv, which sees the setenv
  // below.
  os::env::set(name, value);
  ::setenv(name, value.c_str(), 1);
}
void unsetVar(const char* name) {
  os::env::unset(name);
  ::unsetenv(name);
}

class ExtMgrLoad : public hvtest::RootTest {
 protected:
  void SetUp() override {
    hvtest::RootTest::SetUp();
    unsetVar("QUILLO_NO_EXTENSIONS");
    unsetVar("QUILLO_TASK_NAME");
    unsetVar("EXTCOUNTER_FAIL");
    data_ = rootPath() + "/data";
    std::filesystem::create_directories(data_);
    log_ = rootPath() + "/ext.log";
    setVar("EXTCOUNTER_LOG", log_);
  }
  void TearDown() override {
    unsetVar("QUILLO_TASK_NAME");
    unsetVar("EXTCOUNTER_FAIL");
    // Switches extensions off again, so that other tests in this process do not load them.
    setVar("QUILLO_NO_EXTENSIONS", "1");
    hvtest::RootTest::TearDown();
  }
  // Puts a directory that does not exist first in the search path, so finding a library also shows
  // that the search goes on past it.
  std::string writeIni(const std::string& addins, const std::string& path = EXTCOUNTER_DIR) {
    std::string ini = rootPath() + "/quillo.ini";
    std::ofstream(ini) << "[Quillo]\nDirectory=" << data_
                       << "\nServerName=Alpha/Acme\nEXTMGR_ADDINS=" << addins
                       << "\nExtMgrPath=/nonexistent:" << path << "\n";
    return ini;
  }
  // Gives an empty string when no extension has written the file.
  std::string events() {
    std::ifstream in(log_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Server-log entries, read with extensions off once the runtime under test has ended.
  std::vector<std::string> serverLog(const std::string& ini) {
    std::vector<std::string> out;
    std::vector<QNOTEID> ids;
    sqlite3* sq = nullptr;
    // Reads the note IDs straight from the file. A missing log.qsf fails to open read-only and is
    // not created, which gives an empty list. The handle is closed even then, as SQLite may
    // allocate one for a failed open.
    if (sqlite3_open_v2((data_ + "/log.qsf").c_str(), &sq, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      sqlite3_close_v2(sq);
      return out;
    }
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(sq, "SELECT note_id FROM note WHERE class = 1 AND deleted = 0 ORDER BY note_id", -1,
                       &st, nullptr);
    while (st && sqlite3_step(st) == SQLITE_ROW)
      ids.push_back(static_cast<QNOTEID>(sqlite3_column_int64(st, 0)));
    sqlite3_finalize(st);
    sqlite3_close_v2(sq);
    // Keeps this runtime from loading the extensions, which would add lines to ext.log.
    setVar("QUILLO_NO_EXTENSIONS", "1");
    EXPECT_EQ(qcRuntimeInit(ini.c_str()), 0);
    QDBHANDLE db = 0;
    EXPECT_EQ(QSFDbOpen("log.qsf", &db), 0);
    for (QNOTEID id : ids) {
      QNOTEHANDLE n = 0;
      if (QSFNoteOpen(db, id, 0, &n) != 0) continue;
      uint16_t count = QSFItemGetTextListEntries(n, "EventList");
      for (uint16_t i = 0; i < count; ++i) {
        char buf[512];
        uint16_t len = QSFItemGetTextListEntry(n, "EventList", i, buf, sizeof buf);
        std::string e(buf, len);
        auto blank = e.find("Extension manager:");  // drop the date and time in front
        out.push_back(blank == std::string::npos ? e : e.substr(blank));
      }
      QSFnoteClose(n);
    }
    QSFDbClose(db);
    EXPECT_EQ(qcRuntimeTerm(), 0);
    unsetVar("QUILLO_NO_EXTENSIONS");
    return out;
  }
  // Makes one database open and two note creates, the base of the counts in the detach lines.
  void workload() {
    ASSERT_EQ(QSFDbCreate("w.qsf", 0xFF01, 0), 0);
    QDBHANDLE db = 0;
    ASSERT_EQ(QSFDbOpen("w.qsf", &db), 0);
    QNOTEHANDLE n = 0;
    ASSERT_EQ(QSFNoteCreate(db, &n), 0);
    ASSERT_EQ(QSFnoteClose(n), 0);
    ASSERT_EQ(QSFNoteCreate(db, &n), 0);
    // Left open: the runtime's end closes it before the libraries go.
    (void)n;
    ASSERT_EQ(QSFDbClose(db), 0);
  }
  std::string data_, log_;
};

TEST_F(ExtMgrLoad, LoadsInListOrderAndUnloadsInReverse) {
  // Case ignored, blanks trimmed, a missing entry skipped without stopping the others.
  std::string ini = writeIni(" ExtCounter_A , missing_ext,extcounter_b ");
  ASSERT_EQ(qcRuntimeInit(ini.c_str()), 0);
  EXPECT_EQ(events(), "attach extcounter_a\nmain extcounter_a\nattach extcounter_b\nmain extcounter_b\n");
  // B counts just this: dbopen=1 notecreate=2. A was already loaded when the missing entry was
  // logged, which adds one open and one create: 2 and 3. Four handles are deregistered, as the two
  // further hooks need EXTCOUNTER_USERS.
  workload();
  ASSERT_EQ(qcRuntimeInit(ini.c_str()), 0);  // a second reference loads nothing more
  ASSERT_EQ(qcRuntimeTerm(), 0);
  // The first end drops just the second reference, so the libraries stay loaded.
  EXPECT_EQ(events().find("detach"), std::string::npos);
  ASSERT_EQ(qcRuntimeTerm(), 0);
  // The log line about the missing entry goes through the hooked calls too, while only A is loaded.
  EXPECT_EQ(events(),
            "attach extcounter_a\nmain extcounter_a\nattach extcounter_b\nmain extcounter_b\n"
            "detach dbopen=1 notecreate=2 deregistered=4 extcounter_b\ndetach dbopen=2 notecreate=3 "
            "deregistered=4 extcounter_a\n");
  EXPECT_EQ(serverLog(ini), std::vector<std::string>{"Extension manager: missing_ext not found"});

  // Their registrations went with them: a new runtime's calls must not reach unmapped callbacks.
  setVar("QUILLO_NO_EXTENSIONS", "1");
  ASSERT_EQ(qcRuntimeInit(ini.c_str()), 0);
  QDBHANDLE db = 0;
  EXPECT_EQ(QSFDbOpen("w.qsf", &db), 0);
  QSFDbClose(db);
  ASSERT_EQ(qcRuntimeTerm(), 0);
}

TEST_F(ExtMgrLoad, ServerTaskSeesTaskStartAndTaskEnd) {
  // With a task name set, the task events are raised too. Both start lines follow the last entry
  // point, and start and end run in load order, while unloading goes in reverse.
  setVar("QUILLO_TASK_NAME", "qtesttask");
  ASSERT_EQ(qcRuntimeInit(writeIni("extcounter_a,extcounter_b").c_str()), 0);
  ASSERT_EQ(qcRuntimeTerm(), 0);
  EXPECT_EQ(events(),
            "attach extcounter_a\nmain extcounter_a\nattach extcounter_b\nmain extcounter_b\n"
            "taskstart extcounter_a\ntaskstart extcounter_b\ntaskend extcounter_a\ntaskend extcounter_b\n"
            "detach dbopen=0 notecreate=0 deregistered=4 extcounter_b\ndetach dbopen=0 notecreate=0 "
            "deregistered=4 extcounter_a\n");
}

TEST_F(ExtMgrLoad, FailingEntryPointKeepsTheLibraryLoaded) {
  // The entry point returns 9 when this equals its own name, and does so after its registrations,
  // so the hooks are in place by then.
  setVar("EXTCOUNTER_FAIL", "extcounter_a");
  std::string ini = writeIni("extcounter_a");
  ASSERT_EQ(qcRuntimeInit(ini.c_str()), 0);
  workload();
  ASSERT_EQ(qcRuntimeTerm(), 0);
  // Its registrations stay: it counts the log write of its own failure and the workload.
  EXPECT_EQ(
      events(),
      "attach extcounter_a\nmain extcounter_a\ndetach dbopen=2 notecreate=3 deregistered=4 extcounter_a\n");
  EXPECT_EQ(serverLog(ini), std::vector<std::string>{"Extension manager: extcounter_a returned 9"});
}

TEST_F(ExtMgrLoad, NothingLoadsWhenSwitchedOffOrNotFound) {
  struct Case {
    const char* name;
    bool off;
    std::string addins;
    std::string path;
    std::vector<std::string> logged;
  } cases[] = {
      {"switched off", true, "extcounter_a", EXTCOUNTER_DIR, {}},
      {"not on the search path",
       false,
       "extcounter_a",
       "/nonexistent",
       {"Extension manager: extcounter_a not found"}},
      {"a path instead of a name",
       false,
       std::string(EXTCOUNTER_DIR) + "/libextcounter_a",
       "/nonexistent",
       {"Extension manager: " + std::string(EXTCOUNTER_DIR) + "/libextcounter_a is not a library name"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removed so that the check below concerns this case alone.
    std::filesystem::remove(log_);
    if (c.off) setVar("QUILLO_NO_EXTENSIONS", "1");
    std::string ini = writeIni(c.addins, c.path);
    ASSERT_EQ(qcRuntimeInit(ini.c_str()), 0);
    workload();
    ASSERT_EQ(qcRuntimeTerm(), 0);
    // The library writes its attach line from a static constructor, so a missing file shows that
    // it was not even loaded, not merely that its entry point was skipped.
    EXPECT_FALSE(std::filesystem::exists(log_));
    unsetVar("QUILLO_NO_EXTENSIONS");
    EXPECT_EQ(serverLog(ini), c.logged);
    std::filesystem::remove(data_ + "/w.qsf");
    // The server log would otherwise carry this case's entries into the next comparison.
    std::filesystem::remove(data_ + "/log.qsf");
  }
}

}  // namespace
