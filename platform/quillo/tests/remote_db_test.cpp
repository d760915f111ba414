// Databases of another server: two qservers side by side, one process opening the other's files through
// network paths, with the access list deciding remote writes and the remote flag on that server's failures.
#include <gtest/gtest.h>
#include <quillo/nquillo.h>
#include <quillo/qadmin.h>
#include <quillo/qextmgr.h>
#include <quillo/qnames.h>
#include <quillo/qnet.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "os/env.h"
#include "os/proc.h"
#include "remote_fixture.h"
#include "runtime/runtime.h"
#include "testing/servers.h"

namespace fs = std::filesystem;
using namespace quillo;

namespace {

using namespace qtest;
using RemoteDbTest = RemoteServersTest;

// The work a client does on another server's database, every step through the protocol; 0 when all held,
// else the number of the step that failed.
int remoteWork() {
  QDBHANDLE db = 0;
  if (QSFDbOpen("Beta!!shared", &db)) return 1;
  QNOTEID id = 0;
  for (int i = 0; i < 5; ++i)
    if (addDoc(db, i == 0 ? "first" : "other", i == 0 ? &id : nullptr)) return 2;
  if (searchCount(db, "SELECT Subject = \"other\"") != 4) return 3;
  QNOTEHANDLE n = 0;
  if (QSFNoteOpen(db, id, 0, &n)) return 4;
  char buf[64];
  uint16_t len = QSFItemGetText(n, "Subject", buf, sizeof buf);
  if (std::string(buf, len) != "first") return 5;
  QSFItemSetText(n, "Subject", "changed", 7);
  if (QSFNoteUpdate(n, 0)) return 6;
  QSFnoteClose(n);
  if (QSFNoteDelete(db, id, 0)) return 7;
  if (QSFNoteOpen(db, id, 0, &n) != (QSTS_REMOTE | QERR_NOTE_DELETED)) return 8;
  QHANDLE changed = 0;
  if (qcDbChangedIdTable(db, QNOTE_CLASS_DOCUMENT, nullptr, &changed, nullptr) ||
      qcIdTableCount(changed) != 5)
    return 9;
  qcMemFree(changed);
  char info[QDBINFO_SIZE];
  if (QSFDbInfoGet(db, info)) return 10;
  QSFDbClose(db);
  return 0;
}

TEST_F(RemoteDbTest, OpensReadsAndWritesTheOtherServersFile) {
  std::string file = betaData_ + "/shared.qsf";
  ASSERT_EQ(QSFDbCreate(file.c_str(), 0xFF01, 0), 0);

  QDBHANDLE db = 0;
  ASSERT_EQ(QSFDbOpen("Beta/Test!!Shared", &db), 0);  // any name form; case-blind file match; ".qsf" added
  char canonical[QMAXPATH_OUT], expanded[QMAXPATH_OUT];
  ASSERT_EQ(QSFDbPathGet(db, canonical, expanded), 0);
  EXPECT_STREQ(canonical, "CN=Beta/O=Test!!shared.qsf");
  EXPECT_EQ(std::string(expanded), "CN=Beta/O=Test!!" + file);
  QNOTEID id = 0;
  ASSERT_EQ(addDoc(db, "over the wire", &id), 0);
  EXPECT_EQ(subjectOf(db, id), "over the wire");
  QSFDbClose(db);

  // The document is in Beta's file, not in a file of Alpha's data directory.
  EXPECT_FALSE(fs::exists(fs::path(alphaIni_).parent_path() / "data" / "shared.qsf"));
  QDBHANDLE local = 0;
  ASSERT_EQ(QSFDbOpen(file.c_str(), &local), 0);
  EXPECT_EQ(subjectOf(local, id), "over the wire");
  ASSERT_EQ(QSFDbPathGet(local, canonical, nullptr), 0);
  EXPECT_EQ(std::string(canonical), file);  // a local handle carries no server
  QSFDbClose(local);

  // The port form names the same server; "server!!" alone is that server's handle.
  ASSERT_EQ(QSFDbOpen("1352!!CN=Beta/O=Test!!shared.qsf", &db), 0);
  EXPECT_EQ(subjectOf(db, id), "over the wire");
  QSFDbClose(db);
  ASSERT_EQ(QSFDbOpen("Beta!!", &db), 0);
  ASSERT_EQ(QSFDbPathGet(db, canonical, expanded), 0);
  EXPECT_STREQ(canonical, "CN=Beta/O=Test!!");
  QSFDbClose(db);
}

// What an extension sees of one database open: the server named by the path (slot 0) before the call, and the
// server the returned handle records after it.
struct OpenSeen {
  uint16_t kind = 0, status = 0;
  std::string pathServer, pathFile, handlePath;
};
std::vector<OpenSeen> opensSeen;

QSTATUS recordOpen(QEXTRECORD* r) {
  OpenSeen o;
  o.kind = r->kind;
  o.status = r->status;
  const char* path = reinterpret_cast<const char*>(r->args[0]);
  char server[256] = "", file[256] = "";
  if (path) OSPathNetParse(path, nullptr, server, file);
  o.pathServer = server;
  o.pathFile = file;
  const auto* hDb = reinterpret_cast<const QDBHANDLE*>(r->args[4]);
  char canonical[QMAXPATH_OUT] = "";
  if (r->kind == 1 && hDb && *hDb) QSFDbPathGet(*hDb, canonical, nullptr);
  o.handlePath = canonical;
  opensSeen.push_back(o);
  return QERR_EM_CONTINUE;
}

TEST_F(RemoteDbTest, DbOpenEventNamesTheServer) {
  ASSERT_EQ(QSFDbCreate((betaData_ + "/shared.qsf").c_str(), 0xFF01, 0), 0);
  QHANDLE reg = 0;
  ASSERT_EQ(qcExtMgrRegister(QEVT_DBOPEN, QEXT_BEFORE | QEXT_AFTER, recordOpen, 0, &reg), 0);
  opensSeen.clear();
  struct Case {
    const char* path;
    QSTATUS status;
    const char* server;      // as the path names it
    const char* file;        // the path's file part
    const char* handlePath;  // QSFDbPathGet of the new handle
  } cases[] = {
      {"Beta/Test!!Shared", 0, "Beta/Test", "Shared", "CN=Beta/O=Test!!shared.qsf"},
      {"1352!!CN=Beta/O=Test!!shared.qsf", 0, "CN=Beta/O=Test", "shared.qsf", "CN=Beta/O=Test!!shared.qsf"},
      {"Beta!!", 0, "Beta", "", "CN=Beta/O=Test!!"},  // the partner's server handle: server, empty path
      {"Beta!!missing", QSTS_REMOTE | QERR_NOEXIST, "Beta", "missing", ""},
      {"Alpha!!names", 0, "Alpha", "names", "names.qsf"},  // the own server is local
      {"names", 0, "", "names", "names.qsf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    opensSeen.clear();
    QDBHANDLE db = 0;
    ASSERT_EQ(QSFDbOpen(c.path, &db), c.status);
    if (db) QSFDbClose(db);
    ASSERT_EQ(opensSeen.size(), 2u);
    for (const auto& o : opensSeen) {
      EXPECT_EQ(o.pathServer, c.server);
      EXPECT_EQ(o.pathFile, c.file);
    }
    EXPECT_EQ(opensSeen[0].kind, 0);
    EXPECT_EQ(opensSeen[1].kind, 1);
    EXPECT_EQ(opensSeen[1].status, c.status);
    EXPECT_EQ(opensSeen[1].handlePath, c.handlePath);
  }
  qcExtMgrDeregister(reg);
}

TEST_F(RemoteDbTest, FailuresOfTheServerAndOfItsFiles) {
  QDBHANDLE db = 0;
  EXPECT_EQ(QSFDbOpen("Beta!!missing.qsf", &db), QSTS_REMOTE | QERR_NOEXIST);
  EXPECT_EQ(QSFDbOpen("missing.qsf", &db), QERR_NOEXIST);  // locally no flag
  EXPECT_EQ(QSFDbOpen("Gamma!!names.qsf", &db), QERR_NO_PATH_TO_SERVER);
  EXPECT_EQ(db, 0u);

  ASSERT_EQ(QSFDbOpen("Beta!!names.qsf", &db), 0);
  QSFDbClose(db);
  // Two server parts: the first is no port, so the path is refused rather than served by the second.
  for (const char* twoServers : {"Alpha!!CN=Beta/O=Test!!names.qsf", "nonsense!!Beta!!names.qsf"}) {
    SCOPED_TRACE(twoServers);
    EXPECT_EQ(QSFDbOpen(twoServers, &db), QERR_BAD_NETPATH);
    EXPECT_EQ(db, 0u);
  }
  ASSERT_EQ(QSFDbOpen("TCPIP!!Beta!!names.qsf", &db), 0);  // the port of the "Ports" setting
  QSFDbClose(db);
  beta().kill();
  EXPECT_EQ(QSFDbOpen("Beta!!names.qsf", &db),
            QERR_SERVER_NOT_RESPONDING);  // no remote flag: the server failed
  EXPECT_EQ(db, 0u);
}

TEST_F(RemoteDbTest, TheServingServerChecksTheCallersLevel) {
  std::string file = betaData_ + "/locked.qsf";
  ASSERT_EQ(QSFDbCreate(file.c_str(), 0xFF01, 0), 0);
  // The creator (Alpha's identity) and "-Default-" start as managers.
  setLevels(file, {{"-Default-", 2}, {"CN=Alpha/O=Test", 2}});

  QDBHANDLE db = 0;
  ASSERT_EQ(QSFDbOpen("Beta!!locked", &db), 0);
  EXPECT_EQ(addDoc(db, "refused"), QSTS_REMOTE | QERR_NOT_AUTHORIZED);
  QSFDbClose(db);

  // Locally the access list is not enforced.
  QDBHANDLE local = 0;
  ASSERT_EQ(QSFDbOpen(file.c_str(), &local), 0);
  QNOTEID id = 0;
  EXPECT_EQ(addDoc(local, "local write", &id), 0);
  QSFDbClose(local);

  // The serving server checks reads and writes alike; the caller's own entry wins over "-Default-".
  constexpr QSTATUS kRefused = QSTS_REMOTE | QERR_NOT_AUTHORIZED;
  struct Case {
    uint16_t def, own;
    QSTATUS open, read, write;
  } cases[] = {
      {2, 3, 0, 0, 0},                       // author: reads and writes
      {3, 2, 0, 0, kRefused},                // reader: reads only
      {3, 1, 0, kRefused, 0},                // depositor: adds documents, reads none
      {6, 0, kRefused, kRefused, kRefused},  // no access: not even opened
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.def) + "/" + std::to_string(c.own));
    setLevels(file, {{"-Default-", c.def}, {"CN=Alpha/O=Test", c.own}});
    db = 0;
    ASSERT_EQ(QSFDbOpen("Beta!!locked", &db), c.open);
    if (c.open) {
      EXPECT_EQ(db, 0u);
      continue;
    }
    QNOTEHANDLE n = 0;
    EXPECT_EQ(QSFNoteOpen(db, id, 0, &n), c.read);
    if (n) QSFnoteClose(n);
    EXPECT_EQ(addDoc(db, "remote write"), c.write);
    if (c.read == 0 && c.write) {
      // an existing document cannot be changed or deleted either
      ASSERT_EQ(QSFNoteOpen(db, id, 0, &n), 0);
      EXPECT_EQ(QSFNoteUpdate(n, 0), kRefused);
      QSFnoteClose(n);
      EXPECT_EQ(QSFNoteDelete(db, id, 0), kRefused);
    }
    QSFDbClose(db);
  }

  // Without an own entry "-Default-" decides.
  QDBHANDLE h = 0;
  ASSERT_EQ(QSFDbOpen(file.c_str(), &h), 0);
  QHANDLE acl = 0;
  ASSERT_EQ(DbReadACL(h, &acl), 0);
  ASSERT_EQ(qcAclEntryRemove(acl, "CN=Alpha/O=Test"), 0);
  ASSERT_EQ(qcAclEntryUpdate(acl, "-Default-", ACL_UPDATE_LEVEL, nullptr, 4, nullptr, 0), 0);
  ASSERT_EQ(DbStoreACL(h, acl, 0, 0), 0);
  qcMemFree(acl);
  QSFDbClose(h);
  ASSERT_EQ(QSFDbOpen("Beta!!locked", &db), 0);
  EXPECT_EQ(addDoc(db, "by default"), 0);
  QSFDbClose(db);

  // Groups of the serving server's address book count as for a local caller; the access list is read
  // through the protocol too.
  ASSERT_EQ(admin::AddGroup(betaData_ + "/names.qsf", "Writers", {"CN=Alpha/O=Test"}), 0);
  setLevels(file, {{"-Default-", 0}});
  ASSERT_EQ(QSFDbOpen("Beta!!locked", &db), kRefused);
  ASSERT_EQ(QSFDbOpen(file.c_str(), &h), 0);
  ASSERT_EQ(DbReadACL(h, &acl), 0);
  ASSERT_EQ(ACLAddEntry(acl, "Writers", ACL_LEVEL_AUTHOR, nullptr, 0), 0);
  ASSERT_EQ(DbStoreACL(h, acl, 0, 0), 0);
  qcMemFree(acl);
  QSFDbClose(h);
  ASSERT_EQ(QSFDbOpen("Beta!!locked", &db), 0);
  EXPECT_EQ(addDoc(db, "by group"), 0);
  ASSERT_EQ(DbReadACL(db, &acl), 0);
  uint16_t level = 0;
  ASSERT_EQ(qcAclNameLevel(acl, "Writers", &level), 0);
  EXPECT_EQ(level, ACL_LEVEL_AUTHOR);
  qcMemFree(acl);
  QSFDbClose(db);
}

// The serving server keeps a caller's level between requests: whatever changes it (the access list, from
// outside or by the caller through the protocol, or a group of the address book) counts on the very next
// request of a handle kept open, and a level is never another caller's.
TEST_F(RemoteDbTest, KeptLevelsFollowEveryChangeAndStayTheCallers) {
  std::string file = betaData_ + "/kept.qsf";
  ASSERT_EQ(QSFDbCreate(file.c_str(), 0xFF01, 0), 0);
  QDBHANDLE local = 0;
  ASSERT_EQ(QSFDbOpen(file.c_str(), &local), 0);
  QNOTEID id = 0;
  ASSERT_EQ(addDoc(local, "kept", &id), 0);
  QSFDbClose(local);
  constexpr QSTATUS kRefused = QSTS_REMOTE | QERR_NOT_AUTHORIZED;
  auto readStatus = [&](QDBHANDLE db) {
    QNOTEHANDLE n = 0;
    QSTATUS st = QSFNoteOpen(db, id, 0, &n);
    if (n) QSFnoteClose(n);
    return st;
  };
  hvtest::Server& gamma = addServer("CN=Gamma/O=Test");
  // Gamma's read of the file (this process working as Gamma for it), then back to Alpha.
  auto gammaRead = [&] {
    runAs(gamma);
    QDBHANDLE g = 0;
    QSTATUS st = QSFDbOpen("Beta!!kept", &g);
    if (st == 0) st = readStatus(g);
    if (g) QSFDbClose(g);
    runAs(alpha());
    return st;
  };

  setLevels(file, {{"-Default-", 0}, {kAlpha, ACL_LEVEL_AUTHOR}});
  QDBHANDLE db = 0;
  ASSERT_EQ(QSFDbOpen("Beta!!kept", &db), 0);
  ASSERT_EQ(readStatus(db), 0);
  QSFDbClose(db);
  // Alpha's level, just used, is not Gamma's: Gamma has no entry and "-Default-" none.
  EXPECT_EQ(gammaRead(), kRefused);
  // and Gamma's refusal is not Alpha's
  ASSERT_EQ(QSFDbOpen("Beta!!kept", &db), 0);
  EXPECT_EQ(readStatus(db), 0);

  // A change from outside counts on the next request of the handle kept open.
  setLevels(file, {{"-Default-", ACL_LEVEL_READER}, {kAlpha, ACL_LEVEL_NOACCESS}});
  EXPECT_EQ(readStatus(db), kRefused);
  QSFDbClose(db);
  EXPECT_EQ(gammaRead(), 0);

  // A manager's own change through the protocol (on the connection its reads use) counts on the next write.
  setLevels(file, {{"-Default-", ACL_LEVEL_NOACCESS}, {kAlpha, ACL_LEVEL_MANAGER}});
  ASSERT_EQ(QSFDbOpen("Beta!!kept", &db), 0);
  EXPECT_EQ(addDoc(db, "as manager"), 0);
  QHANDLE acl = 0;
  ASSERT_EQ(DbReadACL(db, &acl), 0);
  ASSERT_EQ(qcAclEntryUpdate(acl, kAlpha, ACL_UPDATE_LEVEL, nullptr, ACL_LEVEL_READER, nullptr, 0), 0);
  ASSERT_EQ(DbStoreACL(db, acl, 0, 0), 0);
  qcMemFree(acl);
  EXPECT_EQ(addDoc(db, "as reader"), kRefused);
  EXPECT_EQ(readStatus(db), 0);

  // A group of the serving server's address book that now holds the caller counts without any change to
  // the file.
  ASSERT_EQ(QSFDbOpen(file.c_str(), &local), 0);
  ASSERT_EQ(DbReadACL(local, &acl), 0);
  ASSERT_EQ(qcAclEntryRemove(acl, kAlpha), 0);
  ASSERT_EQ(ACLAddEntry(acl, "Keepers", ACL_LEVEL_AUTHOR, nullptr, 0), 0);
  ASSERT_EQ(DbStoreACL(local, acl, 0, 0), 0);
  qcMemFree(acl);
  QSFDbClose(local);
  EXPECT_EQ(readStatus(db), kRefused);
  ASSERT_EQ(admin::AddGroup(betaData_ + "/names.qsf", "Keepers", {kAlpha}), 0);
  EXPECT_EQ(readStatus(db), 0);
  EXPECT_EQ(addDoc(db, "as a keeper"), 0);
  QSFDbClose(db);
}

// A search whose matches take several batches (large summaries here) hands every match over in order,
// summaries byte for byte as a local search gives them; a routine that stops early ends the search there
// and the server's pending batches with it.
TEST_F(RemoteDbTest, ASearchOfManyBatchesHandsOverEveryMatchAndStopsWhenAsked) {
  std::string file = betaData_ + "/big.qsf";
  ASSERT_EQ(QSFDbCreate(file.c_str(), 0xFF01, 0), 0);
  QDBHANDLE local = 0;
  ASSERT_EQ(QSFDbOpen(file.c_str(), &local), 0);
  constexpr int kDocs = 40;  // 40 summaries of 60,000 bytes: three batches
  for (int i = 0; i < kDocs; ++i) {
    // every byte value but the text's end, so that escaping has work in every batch
    std::string body(60000, 'a');
    for (size_t k = 0; k < body.size(); ++k)
      body[k] = static_cast<char>(1 + (k + static_cast<size_t>(i)) % 255);
    QNOTEHANDLE n = 0;
    ASSERT_EQ(QSFNoteCreate(local, &n), 0);
    ASSERT_EQ(QSFItemSetText(n, "Body", body.data(), static_cast<uint16_t>(body.size())), 0);
    ASSERT_EQ(QSFNoteUpdate(n, 0), 0);
    QSFnoteClose(n);
  }
  struct Seen {
    std::vector<QNOTEID> ids;
    std::vector<std::string> summaries;
    size_t stopAfter = SIZE_MAX;
  };
  auto collect = [](void* ctx, const QSEARCHMATCH* m, const void* summary) -> QSTATUS {
    auto* s = static_cast<Seen*>(ctx);
    s->ids.push_back(m->noteId);
    std::string text(65535, '\0');
    EXPECT_TRUE(summary && QSFGetSummaryValue(summary, "Body", text.data(), static_cast<uint16_t>(65535)));
    s->summaries.push_back(text.c_str());
    return s->ids.size() == s->stopAfter ? QERR_BAD_ARG : 0;
  };
  Seen here;
  ASSERT_EQ(
      QSFSearch(local, 0, nullptr, QSEARCH_SUMMARY, QNOTE_CLASS_DOCUMENT, nullptr, collect, &here, nullptr),
      0);
  QSFDbClose(local);
  ASSERT_EQ(here.ids.size(), static_cast<size_t>(kDocs));

  QDBHANDLE db = 0;
  ASSERT_EQ(QSFDbOpen("Beta!!big", &db), 0);
  Seen there;
  ASSERT_EQ(
      QSFSearch(db, 0, nullptr, QSEARCH_SUMMARY, QNOTE_CLASS_DOCUMENT, nullptr, collect, &there, nullptr), 0);
  EXPECT_EQ(there.ids, here.ids);
  EXPECT_TRUE(there.summaries == here.summaries);
  // stopped within the second batch: the routine's status, and the server serves the next request at once
  Seen stopped;
  stopped.stopAfter = 25;
  EXPECT_EQ(
      QSFSearch(db, 0, nullptr, QSEARCH_SUMMARY, QNOTE_CLASS_DOCUMENT, nullptr, collect, &stopped, nullptr),
      QERR_BAD_ARG);
  EXPECT_EQ(stopped.ids.size(), 25u);
  EXPECT_EQ(searchCount(db, "SELECT @All"), kDocs);
  QSFDbClose(db);
}

TEST_F(RemoteDbTest, AddressBooksOfTheOtherServer) {
  // Beta's own settings name its books: one of them missing, one on a third server.
  rt::SettingsFile::write(betaIni_, "NAMES", nullptr);
  std::string list = "names, nowhere, Gamma!!people";
  ASSERT_TRUE(rt::SettingsFile::write(betaIni_, "NAMES", &list));

  QMEMHANDLE h = 0;
  uint16_t count = 0;
  uint32_t len = 0;
  ASSERT_EQ(qcAddressBookList("Beta/Test", 0, &h, &count, &len), 0);
  std::string books(static_cast<const char*>(qcMemLock(h)), len);
  qcMemUnlock(h);
  qcMemFree(h);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(books, std::string("names.qsf\0Gamma!!people.qsf\0", 28));

  // Beta's book holds Beta's Server document; Alpha's does not.
  QSTATUS st = 0;
  EXPECT_EQ(serversNamed("Beta", "Beta/Test", &st), std::vector<std::string>{"CN=Beta/O=Test"});
  EXPECT_EQ(st, 0);
  EXPECT_TRUE(serversNamed(nullptr, "Beta/Test", &st).empty());
  EXPECT_EQ(st, 0);

  beta().kill();
  EXPECT_EQ(qcAddressBookList("Beta", 0, &h, nullptr, nullptr), QERR_SERVER_NOT_RESPONDING);
  serversNamed("Beta", "Beta/Test", &st);
  EXPECT_EQ(st, QERR_NO_PATH_TO_SERVER);  // the stale registration went with the first try
}

// A client that cannot see the other server's data directory (hidden under an empty mount in a namespace of
// its own) still opens, searches, reads, writes and deletes: nothing goes through the files.
TEST_F(RemoteDbTest, AClientThatCannotSeeTheServersFilesWorksThroughTheProtocol) {
  ASSERT_EQ(QSFDbCreate((betaData_ + "/shared.qsf").c_str(), 0xFF01, 0), 0);
  int c = hiddenRun(betaData_, remoteWork);
  if (c == kNoNamespace) GTEST_SKIP() << "mount namespaces are not allowed here";
  ASSERT_EQ(c, 0) << "step " << c << " failed (101: the directory was still visible)";
  // What the client wrote is in Beta's file.
  QDBHANDLE local = 0;
  ASSERT_EQ(QSFDbOpen((betaData_ + "/shared.qsf").c_str(), &local), 0);
  EXPECT_EQ(searchCount(local, "SELECT Subject = \"other\""), 4);
  QSFDbClose(local);
}

// The serving server's extensions see a client's open and note read, on a handle whose user is the client.
// Beta started again with the counting extension, which writes each open's user and options to the log
// this returns; `counted` reads what it wrote.
std::string restartBetaCounting(hvtest::Server& beta, const std::string& root, const std::string& betaIni) {
  std::string log = root + "/ext.log";
  std::string addins = "extcounter_a", path = EXTCOUNTER_DIR;
  EXPECT_TRUE(rt::SettingsFile::write(betaIni, "EXTMGR_ADDINS", &addins));
  EXPECT_TRUE(rt::SettingsFile::write(betaIni, "ExtMgrPath", &path));
  os::env::set("EXTCOUNTER_LOG", log);
  os::env::set("EXTCOUNTER_USERS", "1");
  os::env::unset("QUILLO_NO_EXTENSIONS");
  EXPECT_TRUE(beta.stop());
  EXPECT_TRUE(beta.start());
  os::env::set("QUILLO_NO_EXTENSIONS", "1");
  os::env::unset("EXTCOUNTER_USERS");
  return log;
}
std::string counted(const std::string& log) {
  os::env::unset("EXTCOUNTER_LOG");
  std::ifstream in(log);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST_F(RemoteDbTest, HooksFireInTheServingServerWithTheCallersName) {
  const std::string log = restartBetaCounting(beta(), rootPath(), betaIni_);
  ASSERT_EQ(QSFDbCreate((betaData_ + "/shared.qsf").c_str(), 0xFF01, 0), 0);

  QDBHANDLE db = 0;
  ASSERT_EQ(QSFDbOpen("Beta!!shared", &db), 0);
  QNOTEID id = 0;
  ASSERT_EQ(addDoc(db, "seen", &id), 0);
  EXPECT_EQ(subjectOf(db, id), "seen");
  QSFDbClose(db);
  const std::string seen = counted(log);
  EXPECT_NE(seen.find("dbopen CN=Alpha/O=Test extcounter_a"), std::string::npos) << seen;
  EXPECT_NE(seen.find("noteopen CN=Alpha/O=Test extcounter_a"), std::string::npos) << seen;
  // The caller's note read closes the note in the serving server too, after its open.
  EXPECT_NE(seen.find("noteclose extcounter_a", seen.find("noteopen CN=Alpha/O=Test extcounter_a")),
            std::string::npos)
      << seen;
}

// A caller's open flagged internal (as the platform's own tasks flag their bookkeeping) is one the serving
// server's open watch sees all the same: the flag is its own tasks', never a caller's.
TEST_F(RemoteDbTest, AnInternalOpenOfACallerIsNotHiddenFromTheServingServersWatch) {
  const std::string log = restartBetaCounting(beta(), rootPath(), betaIni_);
  ASSERT_EQ(QSFDbCreate((betaData_ + "/watched.qsf").c_str(), 0xFF01, 0), 0);
  QDBHANDLE db = 0;
  ASSERT_EQ(QSFDbOpenExtended("Beta!!watched", QDBOPEN_INTERNAL | QDBOPEN_NOACTIVITY, 0, nullptr, &db,
                              nullptr, nullptr),
            0);
  QSFDbClose(db);
  const std::string seen = counted(log);
  EXPECT_NE(seen.find("dbopen CN=Alpha/O=Test extcounter_a"), std::string::npos) << seen;
  EXPECT_NE(seen.find("dbopen-options " + std::to_string(QDBOPEN_NOACTIVITY) + " extcounter_a"),
            std::string::npos)
      << seen;
  EXPECT_EQ(seen.find("dbopen-options " + std::to_string(QDBOPEN_INTERNAL | QDBOPEN_NOACTIVITY)),
            std::string::npos)
      << seen;
}

// Creating, changing or deleting a design note through the protocol takes a designer, as rebuilding the
// full-text index does: a depositor, an author and an editor are refused, whatever class they say a note
// has, and the file keeps its design.
TEST_F(RemoteDbTest, DesignNotesAndTheFullTextIndexTakeADesigner) {
  const std::string file = betaData_ + "/designed.qsf";
  ASSERT_EQ(QSFDbCreate(file.c_str(), 0xFF01, 0), 0);
  auto newNote = [](QDBHANDLE db, uint16_t cls, const std::string& subject) {
    QNOTEHANDLE n = 0;
    if (QSTATUS st = QSFNoteCreate(db, &n)) return st;
    qcNoteHeaderSet(n, QHDR_CLASS, &cls);
    QSFItemSetText(n, "Subject", subject.c_str(), 0xFFFF);
    QSTATUS st = QSFNoteUpdate(n, 0);
    QSFnoteClose(n);
    return st;
  };
  QNOTEID form = 0;
  {
    QDBHANDLE local = 0;
    ASSERT_EQ(QSFDbOpen(file.c_str(), &local), 0);
    QNOTEHANDLE n = 0;
    ASSERT_EQ(QSFNoteCreate(local, &n), 0);
    const uint16_t cls = QNOTE_CLASS_FORM;
    qcNoteHeaderSet(n, QHDR_CLASS, &cls);
    QSFItemSetText(n, "Subject", "the form", 0xFFFF);
    ASSERT_EQ(QSFNoteUpdate(n, 0), 0);
    qcNoteHeaderGet(n, QHDR_ID, &form);
    QSFnoteClose(n);
    QSFDbClose(local);
  }
  constexpr QSTATUS kRefused = QSTS_REMOTE | QERR_NOT_AUTHORIZED;
  for (uint16_t level : {ACL_LEVEL_DEPOSITOR, ACL_LEVEL_AUTHOR, ACL_LEVEL_EDITOR, ACL_LEVEL_DESIGNER}) {
    SCOPED_TRACE(level);
    const QSTATUS want = level >= ACL_LEVEL_DESIGNER ? 0 : kRefused;
    setLevels(file, {{"-Default-", 0}, {"CN=Alpha/O=Test", level}});
    QDBHANDLE db = 0;
    ASSERT_EQ(QSFDbOpen("Beta!!designed", &db), 0);
    for (uint16_t cls : {QNOTE_CLASS_FORM, QNOTE_CLASS_VIEW, QNOTE_CLASS_FILTER, QNOTE_CLASS_REPLFORMULA})
      EXPECT_EQ(newNote(db, cls, "new design"), want) << cls;
    EXPECT_EQ(newNote(db, QNOTE_CLASS_DOCUMENT, "a document"), 0) << "documents are a depositor's";
    if (level >= ACL_LEVEL_AUTHOR) {
      QNOTEHANDLE n = 0;
      ASSERT_EQ(QSFNoteOpen(db, form, 0, &n), 0);
      QSFItemSetText(n, "Subject", "changed", 0xFFFF);
      EXPECT_EQ(QSFNoteUpdate(n, 0), want);
      // saying it is a document changes nothing: the file's class counts
      const uint16_t doc = QNOTE_CLASS_DOCUMENT;
      qcNoteHeaderSet(n, QHDR_CLASS, &doc);
      EXPECT_EQ(QSFNoteUpdate(n, 0), want);
      QSFnoteClose(n);
    }
    uint32_t stats[4] = {};
    EXPECT_EQ(QSFFTIndex(db, 0, nullptr, stats), want);
    if (level < ACL_LEVEL_DESIGNER) {
      EXPECT_EQ(QSFNoteDelete(db, form, 0), kRefused);
    }
    QSFDbClose(db);
  }
  // only the designer's writes are in the file: its four new design notes and the form changed
  QDBHANDLE local = 0;
  ASSERT_EQ(QSFDbOpen(file.c_str(), &local), 0);
  QNOTEHANDLE n = 0;
  ASSERT_EQ(QSFNoteOpen(local, form, 0, &n), 0);
  char subject[64] = "";
  QSFItemGetText(n, "Subject", subject, sizeof subject);
  EXPECT_STREQ(subject, "changed");
  QSFnoteClose(n);
  EXPECT_EQ(searchCount(local, "SELECT Subject = \"new design\"", QNOTE_CLASS_ALLNONDATA), 4);
  QSFDbClose(local);
}

// A server killed while a client writes through it: every write it answered is in the file whole, and no
// document stands there without all of its items.
TEST_F(RemoteDbTest, AServerKilledDuringWritesLosesNoAnsweredDocumentAndLeavesNoneHalfWritten) {
  std::string file = betaData_ + "/shared.qsf";
  ASSERT_EQ(QSFDbCreate(file.c_str(), 0xFF01, 0), 0);
  QDBHANDLE db = 0;
  ASSERT_EQ(QSFDbOpen("Beta!!shared", &db), 0);
  std::atomic<int> answered{0};
  std::thread killer([&] {
    hvtest::waitFor([&] { return answered.load() >= 20; }, 30000);
    beta().kill();
  });
  std::vector<QNOTEID> ids;
  for (int i = 0; i < 100000; ++i) {
    QNOTEHANDLE n = 0;
    ASSERT_EQ(QSFNoteCreate(db, &n), 0);
    for (const char* item : {"Subject", "Body", "Tail"}) QSFItemSetText(n, item, "whole", 5);
    QSTATUS st = QSFNoteUpdate(n, 0);
    QNOTEID id = 0;
    qcNoteHeaderGet(n, QHDR_ID, &id);
    QSFnoteClose(n);
    if (st) break;
    ids.push_back(id);
    ++answered;
  }
  killer.join();
  QSFDbClose(db);
  ASSERT_GE(ids.size(), 20u);

  QDBHANDLE local = 0;
  ASSERT_EQ(QSFDbOpen(file.c_str(), &local), 0);
  for (QNOTEID id : ids) EXPECT_EQ(subjectOf(local, id), "whole") << id;
  QHANDLE all = 0;
  ASSERT_EQ(qcDbChangedIdTable(local, QNOTE_CLASS_DOCUMENT, nullptr, &all, nullptr), 0);
  EXPECT_GE(qcIdTableCount(all), ids.size());
  QNOTEID id = 0;
  for (QBOOL first = 1; qcIdTableNext(all, first, &id); first = 0) {
    QNOTEHANDLE n = 0;
    ASSERT_EQ(QSFNoteOpen(local, id, 0, &n), 0);
    char buf[16];
    for (const char* item : {"Subject", "Body", "Tail"})
      EXPECT_EQ(std::string(buf, QSFItemGetText(n, item, buf, sizeof buf)), "whole") << id << " " << item;
    QSFnoteClose(n);
  }
  qcMemFree(all);
  QSFDbClose(local);
}

}  // namespace

namespace {

// The files a server lists, as one string "a|b|c"; the status's negative on failure.
std::string listedFiles(const char* server, const char* dir, uint16_t kinds, QSTATUS* status = nullptr) {
  QMEMHANDLE h = 0;
  uint32_t n = 0;
  QSTATUS st = qcServerDatabaseFiles(server, dir, kinds, &h, &n);
  if (status) *status = st;
  if (st) return {};
  std::string out;
  const char* p = static_cast<const char*>(qcMemLock(h));
  for (uint32_t i = 0; i < n; ++i) {
    if (i) out += '|';
    out += p;
    p += std::strlen(p) + 1;
  }
  qcMemUnlock(h);
  qcMemFree(h);
  return out;
}

}  // namespace

// The other server lists its own directory: a client that cannot see it gets the same list as one that can,
// by kind and depth, of the databases it may open there (not a file it has no access to, nor one that is no
// database); a directory leaving the data directory is refused on both sides.
TEST_F(RemoteDbTest, AServerListsItsOwnDatabaseFilesForAClientThatCannotSeeThem) {
  fs::create_directories(betaData_ + "/apps");
  for (const char* f : {"apps/deep.qsf", "apps/form.qtf", "top.box", "closed.qsf", "apps/closed.qtf"})
    ASSERT_EQ(QSFDbCreate((betaData_ + "/" + f).c_str(), 0xFF01, 0), 0) << f;
  for (const char* f : {"closed.qsf", "apps/closed.qtf"})
    setLevels(betaData_ + "/" + f, {{"-Default-", 0}, {kAlpha, 0}});
  for (const char* f : {"notes.txt", "junk.qsf"}) std::ofstream(betaData_ + "/" + f) << "x";
  struct Case {
    const char* dir;
    uint16_t kinds;
    const char* files;
  };
  static const Case kCases[] = {
      {"", 1, "log.qsf|names.qsf"},
      {"", 1 | 4, "apps/deep.qsf|log.qsf|names.qsf"},
      {"", 2 | 8 | 4, "apps/form.qtf|mail.box|top.box"},
      {"apps", 3, "apps/deep.qsf|apps/form.qtf"},
  };
  for (const Case& k : kCases) EXPECT_EQ(listedFiles("Beta", k.dir, k.kinds), k.files) << "seen directly";
  int c = hiddenRun(betaData_, [&] {
    for (size_t i = 0; i < std::size(kCases); ++i)
      if (listedFiles("Beta", kCases[i].dir, kCases[i].kinds) != kCases[i].files)
        return static_cast<int>(i + 1);
    QSTATUS st = 0;
    listedFiles("Beta", "../..", 1, &st);
    if (st != QERR_BAD_ARG) return 20;
    listedFiles("Beta", "missing", 1, &st);
    if (st != QERR_NOEXIST) return 21;
    return 0;
  });
  if (c == kNoNamespace) GTEST_SKIP() << "mount namespaces are not allowed here";
  ASSERT_EQ(c, 0) << "case " << c << " failed";
}
