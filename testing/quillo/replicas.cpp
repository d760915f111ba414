/*
 * Builds a pair of replica databases on two servers and helps tests compare them by subject,
 * conflict and identity. ReplicaPairTest::SetUp creates one file in each server's data directory
 * and copies the replica id from the first to the second. The time helpers hold a test back until
 * the clock has moved on, so that a later change can be told from an earlier one.
 */
#include "testing/replicas.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

namespace hvtest {
namespace {
// The identity and version of note `id` of `path` (zero when it cannot be opened, reported).
QOID oidOf(const std::string& path, QNOTEID id) {
  QOID oid{};
  withDb(path, [&](QDBHANDLE db) {
    QNOTEHANDLE n = 0;
    ASSERT_EQ(QSFNoteOpen(db, id, 0, &n), 0);
    qcNoteHeaderGet(n, QHDR_OID, &oid);
    QSFnoteClose(n);
  });
  return oid;
}
}  // namespace

void nextHundredth() {
  TIMEDATE a{}, b{};
  // Spins until the clock gives another value, so times taken before and after the call differ.
  qcTimeNow(&a);
  do qcTimeNow(&b);
  while (b.lo == a.lo && b.hi == a.hi);
}

void pastSequenceTime(const std::string& path, QNOTEID id) {
  const QOID oid = oidOf(path, id);
  EXPECT_TRUE(waitFor([&] {
    TIMEDATE now{};
    qcTimeNow(&now);
    // The comparison is strict: an equal time is still waited out.
    return qcTimeCompare(&now, &oid.sequenceTime) > 0;
  })) << "the clock did not pass the sequence time of note "
      << id << " of " << path;
}

std::multimap<std::string, std::string> docsBySubject(const std::string& path) {
  std::multimap<std::string, std::string> out;
  forEachDoc(path, [&](QNOTEHANDLE n) {
    // The multimap keeps a conflict beside a document with the same subject. A conflict's value
    // carries its $Ref text; other documents have an empty value.
    out.emplace(itemText(n, "Subject"), hasItem(n, "$Conflict") ? "conflict of " + itemText(n, "$Ref") : "");
  });
  return out;
}

std::string unidText(const std::string& path, QNOTEID id) {
  const QOID oid = oidOf(path, id);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08X%08X%08X%08X", oid.unid.w[0], oid.unid.w[1], oid.unid.w[2],
                oid.unid.w[3]);
  return buf;
}

void ReplicaPairTest::SetUp() {
  ServerPairTest::SetUp();
  if (HasFatalFailure()) return;
  alphaIni_ = alpha().ini();
  betaIni_ = beta().ini();
  alphaData_ = alpha().dataDir();
  betaData_ = beta().dataDir();
  local_ = alphaData_ + "/" + localRel_;
  remote_ = betaData_ + "/" + remoteRel_;
  ASSERT_EQ(QSFDbCreate(local_.c_str(), 0xFF01, 0), 0);
  ASSERT_EQ(QSFDbCreate(remote_.c_str(), 0xFF01, 0), 0);
  // The second file takes the first one's replica id: the two are replicas.
  QREPLINFO info{};
  withDb(local_, [&](QDBHANDLE db) { ASSERT_EQ(qcDbReplSettingsGet(db, &info), 0); });
  withDb(remote_, [&](QDBHANDLE db) {
    QREPLINFO other{};
    ASSERT_EQ(qcDbReplSettingsGet(db, &other), 0);
    // The second file's other settings were read first, so they are written back unchanged.
    other.replicaId = info.replicaId;
    ASSERT_EQ(qcDbReplSettingsSet(db, &other), 0);
  });
}

std::vector<std::map<std::string, std::string>> ReplicaPairTest::logDocs() {
  std::vector<std::map<std::string, std::string>> out;
  if (!std::filesystem::exists(alphaData_ + "/log.qsf")) return out;
  // This path is relative, unlike the check above, so the runtime must still be running as alpha.
  forEachDoc("log.qsf", [&](QNOTEHANDLE n) {
    if (itemText(n, "Form") != "Replication") return;
    std::map<std::string, std::string> d;
    for (const char* item : {"Form", "Server", "SourceServer", "Body", "Events"}) d[item] = itemText(n, item);
    // Times differ from run to run, so just their presence is recorded.
    for (const char* item : {"StartTime", "FinishTime"}) d[item] = hasItem(n, item) ? "yes" : "";
    out.push_back(d);
  });
  return out;
}

}  // namespace hvtest
