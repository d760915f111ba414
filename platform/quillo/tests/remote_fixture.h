// Two qservers side by side for the tests of another server's databases: documents written and read through
// handles, levels set in a file's access list, and a client forked into a private mount namespace where the
// other server's data directory is hidden (so every call it makes must go through the protocol).
#pragma once
#include <gtest/gtest.h>
#include <quillo/nquillo.h>
#include <quillo/qnames.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "testing/machines.h"
#include "testing/servers.h"

namespace qtest {

class RemoteServersTest : public hvtest::ServerPairTest {
 protected:
  // A request's bound is a failure bound only: on a loaded machine a server may take longer than the
  // fixture's 3 s to answer.
  RemoteServersTest() : ServerPairTest({{"NetTimeout", "60000"}}) {}
  void SetUp() override {
    ServerPairTest::SetUp();
    alphaIni_ = alpha().ini();
    betaIni_ = beta().ini();
    betaData_ = beta().dataDir();
    ASSERT_TRUE(alpha().start());
    ASSERT_TRUE(beta().start());
  }

  std::string alphaIni_, betaIni_, betaData_;
};

// A new document with one Subject item; the status of its save.
inline QSTATUS addDoc(QDBHANDLE db, const std::string& subject, QNOTEID* id = nullptr) {
  QNOTEHANDLE n = 0;
  if (QSTATUS st = QSFNoteCreate(db, &n)) return st;
  EXPECT_EQ(QSFItemSetText(n, "Subject", subject.data(), static_cast<uint16_t>(subject.size())), 0);
  QSTATUS st = QSFNoteUpdate(n, 0);
  if (id) qcNoteHeaderGet(n, QHDR_ID, id);
  QSFnoteClose(n);
  return st;
}

inline std::string subjectOf(QDBHANDLE db, QNOTEID id) {
  QNOTEHANDLE n = 0;
  EXPECT_EQ(QSFNoteOpen(db, id, 0, &n), 0);
  if (!n) return {};
  char buf[256];
  uint16_t len = QSFItemGetText(n, "Subject", buf, sizeof buf);
  QSFnoteClose(n);
  return std::string(buf, len);
}

// Sets the levels of entries of a file's access list, through a local handle on the absolute path.
inline void setLevels(const std::string& file, const std::vector<std::pair<std::string, uint16_t>>& levels) {
  QDBHANDLE db = 0;
  ASSERT_EQ(QSFDbOpen(file.c_str(), &db), 0);
  QHANDLE acl = 0;
  ASSERT_EQ(DbReadACL(db, &acl), 0);
  for (const auto& [name, level] : levels)
    ASSERT_EQ(qcAclEntryUpdate(acl, name.c_str(), ACL_UPDATE_LEVEL, nullptr, level, nullptr, 0), 0) << name;
  ASSERT_EQ(DbStoreACL(db, acl, 0, 0), 0);
  qcMemFree(acl);
  QSFDbClose(db);
}

inline QSTATUS countMatch(void* ctx, const QSEARCHMATCH* m, const void*) {
  if (m->flags & QMATCH_SELECTED) ++*static_cast<int*>(ctx);
  return 0;
}

// The number of documents (notes of `classes`) a formula selects; minus the status when the search fails.
inline int searchCount(QDBHANDLE db, const char* formula, uint16_t classes = QNOTE_CLASS_DOCUMENT) {
  QMEMHANDLE f = 0;
  uint16_t len = 0;
  QSTATUS cst = 0;
  EXPECT_EQ(QSFFormulaCompile(nullptr, 0, formula, static_cast<uint16_t>(std::strlen(formula)), &f, &len,
                              &cst, nullptr, nullptr, nullptr, nullptr),
            0);
  int n = 0;
  QSTATUS st = QSFSearch(db, f, nullptr, 0, classes, nullptr, countMatch, &n, nullptr);
  qcMemFree(f);
  return st ? -static_cast<int>(st) : n;
}

// The matches of one name in "$Servers" of a server's address books, as their ServerName items.
inline std::vector<std::string> serversNamed(const char* server, const std::string& name, QSTATUS* status) {
  std::string ns("$Servers\0", 9), it("ServerName\0", 11), nm = name + '\0';
  QMEMHANDLE h = 0;
  *status = NAMELookup(server, 0, 1, ns.data(), 1, nm.data(), 1, it.data(), &h);
  std::vector<std::string> out;
  if (*status) return out;
  const void* buf = qcMemLock(h);
  uint16_t matches = 0;
  if (const void* ne = qcLookupNextName(buf, nullptr, &matches))
    for (const void* m = qcLookupNextMatch(ne, nullptr); m; m = qcLookupNextMatch(ne, m)) {
      char v[256] = {};
      EXPECT_EQ(NAMEGetTextItem(m, 0, 0, v, sizeof v), 0);
      out.emplace_back(v);
    }
  qcMemUnlock(h);
  qcMemFree(h);
  return out;
}

// Codes of `hiddenRun` besides the work's own (0 when all held, else the number of the failed step).
constexpr int kNoNamespace = 100;  // mount namespaces are not allowed here: skip
constexpr int kStillVisible = hvtest::kStillVisible;

// Runs `work` in a forked child whose view of the file system hides `dir` under an empty tmpfs, and returns
// its code. Call GTEST_SKIP when it is kNoNamespace.
inline int hiddenRun(const std::string& dir, const std::function<int()>& work) {
  bool hidden = false;
  const int rc = hvtest::runHidden(dir, work, false, &hidden);
  return hidden ? rc : kNoNamespace;
}

}  // namespace qtest
