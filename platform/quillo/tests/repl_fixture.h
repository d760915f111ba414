// Two servers of one machine root, Alpha and Beta, with a database of Alpha's data directory and its replica
// in Beta's; this process works as Alpha. Servers are started by the tests that need them running.
#pragma once
#include <gtest/gtest.h>
#include <quillo/nquillo.h>
#include <quillo/qadmin.h>
#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "os/env.h"
#include "os/proc.h"
#include "server_test_util.h"
#include "testing/fixture.h"

namespace repltest {

// These full names are what history entries and log items are compared with; calls such as
// qcDbReplicate are given a short form, "Beta" or "Beta/Test".
inline constexpr const char* kAlpha = "CN=Alpha/O=Test";
inline constexpr const char* kBeta = "CN=Beta/O=Test";

// The constructor only stores its arguments. The ini, data and database paths stay empty until
// SetUp has run, so a derived class must call this SetUp before it uses local_ or remote_.
class PairTest : public hvtest::RootTest {
 protected:
  // `localRel` below Alpha's data directory, `remoteRel` below Beta's; `settings` for both servers.
  PairTest(std::string localRel, std::string remoteRel,
           std::vector<std::pair<std::string, std::string>> settings = {})
      : localRel_(std::move(localRel)), remoteRel_(std::move(remoteRel)), settings_(std::move(settings)) {}

  // The order matters: the servers' directories must exist before paths are derived from them, and
  // the runtime must be started on Alpha's ini file before the first database is created, since
  // that is what makes this process work as Alpha.
  void SetUp() override {
    hvtest::RootTest::SetUp();
    ::setenv("QUILLO_NO_EXTENSIONS", "1", 1);
    alphaIni_ = makeServer(kAlpha);
    betaIni_ = makeServer(kBeta);
    // A server's data directory lies beside its ini file: for "x/server.ini" this gives "x/data".
    alphaData_ = std::filesystem::path(alphaIni_).parent_path().string() + "/data";
    betaData_ = std::filesystem::path(betaIni_).parent_path().string() + "/data";
    local_ = alphaData_ + "/" + localRel_;
    remote_ = betaData_ + "/" + remoteRel_;
    ASSERT_EQ(qcRuntimeInit(alphaIni_.c_str()), 0);
    ASSERT_EQ(QSFDbCreate(local_.c_str(), 0xFF01, 0), 0);
    ASSERT_EQ(QSFDbCreate(remote_.c_str(), 0xFF01, 0), 0);
    QREPLINFO info{};
    withDb(local_, [&](QDBHANDLE db) { ASSERT_EQ(qcDbReplSettingsGet(db, &info), 0); });
    // Two databases created separately are no replicas of each other, so the second takes over the
    // replica id of the first. The settings are read, changed in one field and written back, which
    // leaves the rest of them as created.
    withDb(remote_, [&](QDBHANDLE db) {
      QREPLINFO other{};
      ASSERT_EQ(qcDbReplSettingsGet(db, &other), 0);
      other.replicaId = info.replicaId;
      ASSERT_EQ(qcDbReplSettingsSet(db, &other), 0);
    });
  }

  // Servers still running are killed outright and waited for before the base class tears down the
  // root they work in.
  void TearDown() override {
    qcRuntimeTerm();
    for (auto& p : procs_)
      if (p.valid() && p.running()) {
        ::kill(static_cast<pid_t>(p.pid()), SIGKILL);
        p.wait(5000);
      }
    procs_.clear();
    hvtest::RootTest::TearDown();
  }

  std::string makeServer(const std::string& name) {
    quillo::admin::ServerOptions o;
    o.settings = {{"TaskPath", qtest::binDir()}, {"ServerShutdownWait", "3"}, {"NetTimeout", "3000"}};
    // Both servers get the same list: the three defaults, then the pairs given to the constructor.
    o.settings.insert(o.settings.end(), settings_.begin(), settings_.end());
    std::string ini;
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and this
    // function returns a string.
    EXPECT_EQ(quillo::admin::MakeServer(rootPath() + "/servers", name, o, &ini), 0);
    return ini;
  }

  // Returns once the server has registered under `name`, so a test may address it right away. The
  // child gets a copy of this process's environment with HALVERN_ROOT pointed at the test's root.
  void start(const std::string& name, const std::string& ini) {
    os::env::Block e = os::env::Block::current();
    e.set("HALVERN_ROOT", rootPath());
    os::proc::StartOptions opts;
    opts.searchPath = false;
    opts.environment = &e;
    os::proc::Process p;
    ASSERT_EQ(os::proc::start({qtest::binDir() + "/qserver", "=" + ini}, opts, &p), 0u);
    ASSERT_TRUE(qtest::waitFor([&] { return qtest::registered(name); })) << name << " did not register";
    procs_.push_back(std::move(p));
  }

  // The handle is valid only while f runs. A fatal assertion inside f leaves just f, so the
  // database is still closed; if the open fails, f is not called.
  template <class F>
  static void withDb(const std::string& path, F&& f) {
    QDBHANDLE db = 0;
    ASSERT_EQ(QSFDbOpen(path.c_str(), &db), 0) << path;
    f(db);
    QSFDbClose(db);
  }

  // Returns 0 if a step up to the update fails, because the id is read only after the note has
  // been stored.
  static QNOTEID addDoc(const std::string& path, const std::string& subject) {
    QNOTEID id = 0;
    withDb(path, [&](QDBHANDLE db) {
      QNOTEHANDLE n = 0;
      ASSERT_EQ(QSFNoteCreate(db, &n), 0);
      QSFItemSetText(n, "Subject", subject.c_str(), static_cast<uint16_t>(subject.size()));
      ASSERT_EQ(QSFNoteUpdate(n, 0), 0);
      qcNoteHeaderGet(n, QHDR_ID, &id);
      QSFnoteClose(n);
    });
    return id;
  }

  // Each live document of a database, opened.
  static void forEachDoc(const std::string& path, const std::function<void(QNOTEHANDLE)>& f) {
    withDb(path, [&](QDBHANDLE db) {
      QHANDLE table = 0;
      TIMEDATE since{0, 1}, end{};
      if (qcDbChangedIdTable(db, QNOTE_CLASS_DOCUMENT, &since, &table, &end)) return;
      QNOTEID id = 0;
      for (QBOOL first = 1; qcIdTableNext(table, first, &id); first = 0) {
        QNOTEHANDLE n = 0;
        // Entries with the top bit set are passed over, as are notes that cannot be opened; what
        // remains are the live documents.
        if ((id & 0x80000000u) || QSFNoteOpen(db, id, 0, &n)) continue;
        f(n);
        QSFnoteClose(n);
      }
      qcMemFree(table);
    });
  }

  static std::string text(QNOTEHANDLE n, const char* item) {
    std::vector<char> buf(8192);
    // The string is built from the returned length and not up to a zero byte, so a length of 0
    // gives an empty string.
    uint16_t len = QSFItemGetText(n, item, buf.data(), static_cast<uint16_t>(buf.size()));
    return std::string(buf.data(), len);
  }

  // Only the status is of interest, so no output is asked for. This works for items that are not
  // text, such as the times in logDocs.
  static bool present(QNOTEHANDLE n, const char* item) {
    return QSFItemInfo(n, item, static_cast<uint16_t>(std::strlen(item)), nullptr, nullptr, nullptr,
                       nullptr) == 0;
  }

  // The "Replication" documents of Alpha's log, oldest first: their text items, and "yes" for the times.
  std::vector<std::map<std::string, std::string>> logDocs() {
    std::vector<std::map<std::string, std::string>> out;
    // Before the first logged session there may be no log file, which counts as no documents.
    if (!std::filesystem::exists(alphaData_ + "/log.qsf")) return out;
    forEachDoc("log.qsf", [&](QNOTEHANDLE n) {
      std::map<std::string, std::string> d;
      // Each key is set even if the document lacks the item, so a test sees "" instead of a
      // missing entry.
      for (const char* item : {"Form", "Server", "SourceServer", "Body", "Events"}) d[item] = text(n, item);
      for (const char* item : {"StartTime", "FinishTime"}) d[item] = present(n, item) ? "yes" : "";
      if (d["Form"] == "Replication") out.push_back(d);
    });
    return out;
  }

  std::string localRel_, remoteRel_;
  std::vector<std::pair<std::string, std::string>> settings_;
  std::string alphaIni_, betaIni_, alphaData_, betaData_, local_, remote_;
  // Filled by start once a server has registered, emptied by TearDown.
  std::vector<os::proc::Process> procs_;
};

}  // namespace repltest
