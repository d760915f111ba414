/*
 * Prepares a root with a settings file and, as the options ask, a running runtime or session and
 * an address book, then gives tests short ways to create, change and read databases. The helpers
 * that take a path go through withDb, which opens the database, runs a callback and closes it
 * again. Helpers that take a note handle, such as itemText and noteItems, need a note that is
 * already open, for example the one forEachDoc passes to its callback.
 */
#include "testing/quillo.h"

#include <gtest/gtest.h>
#include <quillo/qhandles.h>
#include <quillo/qnames.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "os/env.h"
#include "testing/addressbook.h"
#include "testing/hive.h"

namespace hvtest {

void GroupwareRootTest::SetUp() {
  RootTest::SetUp();
  os::env::set("QUILLO_NO_EXTENSIONS", "1");
  prepareRoot();
  // A failed ASSERT inside prepareRoot returns from that function alone, so SetUp has to check for
  // it here.
  if (HasFatalFailure()) return;
  data_ = rootPath() + "/data";
  std::error_code ec;
  std::filesystem::create_directories(data_, ec);
  Settings vars = {{"Directory", data_}, {"ServerName", options_.server}};
  vars.insert(vars.end(), options_.settings.begin(), options_.settings.end());
  ini_ = writeQuilloIni(options_.iniInData ? data_ : rootPath(), vars);
  ASSERT_FALSE(ini_.empty());
  switch (options_.start) {
    case GroupwareOptions::Start::Nothing:
      break;
    case GroupwareOptions::Start::Runtime:
      ASSERT_EQ(qcRuntimeInit(ini_.c_str()), 0) << ini_;
      // Set after the ASSERT, so that TearDown ends just what really started.
      runtime_ = true;
      break;
    case GroupwareOptions::Start::Session:
      ASSERT_EQ(session_.Initialize(801, 0, nullptr, 1, ini_.c_str()), 0u) << ini_;
      session_open_ = true;
      break;
  }
  if (options_.sharedBook) {
    ASSERT_EQ(addressbook::Build(data_ + "/names.qsf"), 0);
  }
}

void GroupwareRootTest::TearDown() {
  if (session_open_) session_.Term();
  if (runtime_) qcRuntimeTerm();
  session_open_ = runtime_ = false;
  RootTest::TearDown();
}

// The caller owns the returned handle and must close it.
QDBHANDLE GroupwareRootTest::createAndOpen(const char* name) {
  EXPECT_EQ(QSFDbCreate(name, 0xFF01, 0), 0) << name;
  QDBHANDLE h = 0;
  EXPECT_EQ(QSFDbOpen(name, &h), 0) << name;
  return h;
}

QNOTEID GroupwareRootTest::addDoc(QDBHANDLE db,
                                  const std::vector<std::pair<std::string, std::string>>& texts) {
  QNOTEHANDLE n = 0;
  EXPECT_EQ(QSFNoteCreate(db, &n), 0);
  for (const auto& [k, v] : texts)
    EXPECT_EQ(QSFItemSetText(n, k.c_str(), v.data(), static_cast<uint16_t>(v.size())), 0);
  EXPECT_EQ(QSFNoteUpdate(n, 0), 0);
  QNOTEID id = 0;
  // The id has to be fetched while the note is still open, since the close ends the handle.
  qcNoteHeaderGet(n, QHDR_ID, &id);
  QSFnoteClose(n);
  return id;
}

// f runs only when the open succeeded, so callers keep their default result on failure. A failed
// ASSERT inside f returns from f alone, and the close still happens.
void withDb(const std::string& path, const std::function<void(QDBHANDLE)>& f) {
  QDBHANDLE db = 0;
  QSTATUS st = QSFDbOpen(path.c_str(), &db);
  EXPECT_EQ(st, 0) << path;
  if (st) return;
  f(db);
  QSFDbClose(db);
}

std::string dbInfoField(const std::string& path, uint16_t field) {
  std::string out;
  withDb(path, [&](QDBHANDLE db) {
    char buffer[QDBINFO_SIZE] = "", value[128] = "";
    EXPECT_EQ(QSFDbInfoGet(db, buffer), 0);
    QSFDbInfoParse(buffer, field, value, sizeof value);
    out = value;
  });
  return out;
}

std::map<std::string, uint16_t> aclLevels(const std::string& path) {
  std::map<std::string, uint16_t> out;
  withDb(path, [&](QDBHANDLE db) {
    quillo::MemHandle h;
    ASSERT_EQ(DbReadACL(db, h.put()), 0);
    // The callback is a plain function pointer and can't capture, so the map travels through ctx.
    // A name listed twice keeps its last level.
    qcAclEnumEntries(
        h.get(),
        [](void* ctx, const char* name, uint16_t level, const uint8_t*, uint16_t) -> QSTATUS {
          (*static_cast<std::map<std::string, uint16_t>*>(ctx))[name] = level;
          return 0;
        },
        &out);
  });
  return out;
}

QNOTEID addSubjectDoc(const std::string& path, const std::string& subject) {
  QNOTEID id = 0;
  withDb(path, [&](QDBHANDLE db) {
    QNOTEHANDLE n = 0;
    ASSERT_EQ(QSFNoteCreate(db, &n), 0);
    QSFItemSetText(n, "Subject", subject.c_str(), static_cast<uint16_t>(subject.size()));
    EXPECT_EQ(QSFNoteUpdate(n, 0), 0);
    qcNoteHeaderGet(n, QHDR_ID, &id);
    QSFnoteClose(n);
  });
  return id;
}

void setSubject(const std::string& path, QNOTEID id, const std::string& subject) {
  withDb(path, [&](QDBHANDLE db) {
    QNOTEHANDLE n = 0;
    ASSERT_EQ(QSFNoteOpen(db, id, 0, &n), 0);
    QSFItemSetText(n, "Subject", subject.c_str(), static_cast<uint16_t>(subject.size()));
    ASSERT_EQ(QSFNoteUpdate(n, 0), 0);
    QSFnoteClose(n);
  });
}

// Calls f for each document that opens. The handle is closed right after, so f must not keep it.
// If the table of ids can't be built, f is not called and no test failure is raised.
void forEachDoc(const std::string& path, const std::function<void(QNOTEHANDLE)>& f) {
  withDb(path, [&](QDBHANDLE db) {
    QHANDLE table = 0;
    TIMEDATE since{0, 1}, end{};
    if (qcDbChangedIdTable(db, QNOTE_CLASS_DOCUMENT, &since, &table, &end)) return;
    QNOTEID id = 0;
    for (QBOOL first = 1; qcIdTableNext(table, first, &id); first = 0) {
      QNOTEHANDLE n = 0;
      if ((id & 0x80000000u) || QSFNoteOpen(db, id, 0, &n)) continue;  // deletion stubs have bit 31
      f(n);
      QSFnoteClose(n);
    }
    qcMemFree(table);
  });
}

std::map<std::string, std::pair<WORD, std::string>> noteItems(QNOTEHANDLE n) {
  std::map<std::string, std::pair<WORD, std::string>> out;
  // Names are gathered first and looked up after the scan. A repeated name is looked up by name
  // again, so the map holds one entry for it.
  std::vector<std::string> names;
  QSFItemScan(
      n,
      [](uint16_t, uint16_t, const char* name, uint16_t len, const void*, uint32_t, void* ctx) -> QSTATUS {
        static_cast<std::vector<std::string>*>(ctx)->emplace_back(name, len);
        return 0;
      },
      &names);
  for (const std::string& name : names) {
    QBLOCKID item{}, value{};
    WORD type = 0;
    uint32_t len = 0;
    if (QSFItemInfo(n, name.c_str(), static_cast<uint16_t>(name.size()), &item, &type, &value, &len) != 0)
      continue;
    const char* bytes = static_cast<const char*>(qcMemLock(value.pool)) + value.offset;
    // The bytes are copied before the unlock, because the pointer is good only while the pool is
    // locked.
    out[name] = {type, std::string(bytes, len)};
    qcMemUnlock(value.pool);
  }
  return out;
}

std::string itemText(QNOTEHANDLE n, const char* item) {
  // 65535 is the largest size the 16-bit argument can carry; the buffer is then cut to the
  // returned length.
  std::string buf(65535, '\0');
  uint16_t len = QSFItemGetText(n, item, buf.data(), static_cast<uint16_t>(buf.size()));
  buf.resize(len);
  return buf;
}

bool hasItem(QNOTEHANDLE n, const char* item) {
  return QSFItemInfo(n, item, static_cast<uint16_t>(std::strlen(item)), nullptr, nullptr, nullptr, nullptr) ==
         0;
}

// Collects the EventList entries of the log's Events documents. A log that does not open or a
// formula that does not compile gives an empty list, and a note that does not open is skipped, all
// without a test failure.
std::vector<std::string> serverLog() {
  std::vector<std::string> out;
  QDBHANDLE db = 0;
  if (QSFDbOpen("log.qsf", &db)) return out;
  const char* f = "SELECT Form = \"Events\"";
  QMEMHANDLE h = 0;
  uint16_t flen = 0, line = 0, col = 0, off = 0, len = 0;
  QSTATUS err = 0;
  std::vector<QNOTEID> ids;
  if (QSFFormulaCompile(nullptr, 0, f, static_cast<uint16_t>(std::strlen(f)), &h, &flen, &err, &line, &col,
                        &off, &len) == 0) {
    auto collect = [](void* ctx, const QSEARCHMATCH* m, const void*) -> QSTATUS {
      static_cast<std::vector<QNOTEID>*>(ctx)->push_back(m->noteId);
      return 0;
    };
    QSFSearch(db, h, nullptr, 0, QNOTE_CLASS_DOCUMENT, nullptr, collect, &ids, nullptr);
    qcMemFree(h);
  }
  for (QNOTEID id : ids) {
    QNOTEHANDLE n = 0;
    if (QSFNoteOpen(db, id, 0, &n)) continue;
    uint16_t count = QSFItemGetTextListEntries(n, "EventList");
    for (uint16_t i = 0; i < count; ++i) {
      char buf[2048];
      uint16_t l = QSFItemGetTextListEntry(n, "EventList", i, buf, sizeof buf);
      out.emplace_back(buf, l);
    }
    QSFnoteClose(n);
  }
  QSFDbClose(db);
  return out;
}

std::vector<std::string> serverLogTexts() {
  constexpr size_t kStamp = 23;
  std::vector<std::string> out;
  // Cuts the first 23 characters: an entry of 30 keeps its last 7, and one of 23 or fewer stays
  // whole.
  for (const std::string& e : serverLog()) out.push_back(e.size() > kStamp ? e.substr(kStamp) : e);
  return out;
}

}  // namespace hvtest
