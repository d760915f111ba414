// Replication with a server whose files this process cannot see: the partner's versions, notes, writes and
// history go through its database verbs, and a template is found and read on the server that holds it.
#include <gtest/gtest.h>
#include <quillo/nquillo.h>
#include <quillo/qadmin.h>
#include <quillo/qnames.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "net/net.h"
#include "remote_fixture.h"
#include "store/remote_db.h"
#include "testing/replicas.h"

namespace {

using hvtest::addSubjectDoc;
using hvtest::docsBySubject;
using hvtest::forEachDoc;
using hvtest::hasItem;
using hvtest::itemText;
using hvtest::pastSequenceTime;
using hvtest::setSubject;
using hvtest::unidText;
using hvtest::withDb;
using qtest::hiddenRun;
using qtest::kNoNamespace;
namespace remote = quillo::store::remote;

class RemoteReplTest : public hvtest::ReplicaPairTest {
 protected:
  RemoteReplTest() : ReplicaPairTest("repl.qsf", "repl.qsf") {}
  void SetUp() override {
    ReplicaPairTest::SetUp();
    ASSERT_TRUE(beta().start());
  }
  void TearDown() override {
    remote::replBatching() = remote::ReplBatching{};
    ReplicaPairTest::TearDown();
  }

  static std::multimap<std::string, std::string> docs(const std::string& path) { return docsBySubject(path); }

  // Subject and Body of each live document.
  static std::map<std::string, std::string> bodies(const std::string& path) {
    std::map<std::string, std::string> out;
    forEachDoc(path, [&](QNOTEHANDLE n) { out[itemText(n, "Subject")] = itemText(n, "Body"); });
    return out;
  }

  static QNOTEID idOf(const std::string& path, const std::string& subject) {
    QNOTEID id = 0;
    forEachDoc(path, [&](QNOTEHANDLE n) {
      if (itemText(n, "Subject") == subject) qcNoteHeaderGet(n, QHDR_ID, &id);
    });
    return id;
  }

  // (partner, direction) of each entry of a file's history.
  static std::vector<std::pair<std::string, uint16_t>> history(const std::string& path) {
    std::vector<std::pair<std::string, uint16_t>> out;
    withDb(path, [&](QDBHANDLE db) {
      QMEMHANDLE h = 0;
      uint32_t count = 0;
      ASSERT_EQ(qcDbReplHistory(db, QREPLHIST_BYNAME, &h, &count), 0);
      auto* b = static_cast<const uint8_t*>(qcMemLock(h));
      for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* e = b + i * QREPLHIST_ENTRY_SIZE;
        uint16_t dir, plen;
        uint32_t poff;
        std::memcpy(&dir, e + 12, 2);
        std::memcpy(&poff, e + 16, 4);
        std::memcpy(&plen, e + 20, 2);
        out.emplace_back(std::string(reinterpret_cast<const char*>(b + poff), plen), dir);
      }
      qcMemUnlock(h);
      qcMemFree(h);
    });
    return out;
  }

  static void deleteDoc(const std::string& path, QNOTEID id) {
    withDb(path, [&](QDBHANDLE db) { ASSERT_EQ(QSFNoteDelete(db, id, 0), 0); });
  }

  // qcDbReplicate in a client that cannot see Beta's data directory; `check` judges the statistics (0 when
  // they hold). 50 + the status's low bits when the replication failed.
  int hidden(uint16_t flags, QSTATUS expected, const std::function<int(const QREPLSTATS&)>& check) {
    return hiddenRun(betaData_, [&] {
      QREPLSTATS s{};
      QSTATUS st = qcDbReplicate("Beta", "repl.qsf", flags, &s);
      if (st != expected) return 50 + static_cast<int>(st & 0x3F);
      return check(s);
    });
  }
};

bool stats(const QREPLSTATS& s, std::vector<uint32_t> want) {
  std::vector<uint32_t> got{s.added[0], s.updated[0], s.deleted[0], s.added[1], s.updated[1], s.deleted[1]};
  if (got != want) {
    for (uint32_t g : got) std::fprintf(stderr, "%u ", g);
    std::fprintf(stderr, "\n");
  }
  return got == want;
}

TEST_F(RemoteReplTest, AClientThatCannotSeeThePartnersFilesReplicatesBothWays) {
  QNOTEID alphaGone = addSubjectDoc(local_, "alpha gone");
  QNOTEID shared = addSubjectDoc(local_, "shared");
  addSubjectDoc(remote_, "beta kept");
  QNOTEID betaGone = addSubjectDoc(remote_, "beta gone");

  // added, updated, deleted pulled; the same pushed
  int c = hidden(QREPLICATE_NOLOG, 0, [](const QREPLSTATS& s) {
    return stats(s, {2, 0, 0, 2, 0, 0}) ? 0 : 1;
  });
  if (c == kNoNamespace) GTEST_SKIP() << "mount namespaces are not allowed here";
  ASSERT_EQ(c, 0);
  ASSERT_EQ(docs(local_).size(), 4u);
  EXPECT_EQ(docs(remote_), docs(local_));

  // A deletion on each side, and one document changed on both: Beta's later change wins.
  deleteDoc(local_, alphaGone);
  deleteDoc(remote_, betaGone);
  setSubject(local_, shared, "shared alpha");
  pastSequenceTime(local_, shared);
  QNOTEID theirs = idOf(remote_, "shared");
  ASSERT_NE(theirs, 0u);
  setSubject(remote_, theirs, "shared beta");
  std::string winner = unidText(remote_, theirs);

  // pulled: Beta's version and its deletion; pushed: the deletion and the conflict document made here
  ASSERT_EQ(hidden(QREPLICATE_NOLOG, 0,
                   [](const QREPLSTATS& s) {
                     return stats(s, {0, 1, 1, 1, 0, 1}) ? 0 : 1;
                   }),
            0);
  std::multimap<std::string, std::string> want{
      {"beta kept", ""}, {"shared beta", ""}, {"shared alpha", "conflict of " + winner}};
  EXPECT_EQ(docs(local_), want);
  EXPECT_EQ(docs(remote_), want);
  // Beta's history names this server, as the partner of both directions
  auto h = history(remote_);
  std::sort(h.begin(), h.end());
  EXPECT_EQ(h, (std::vector<std::pair<std::string, uint16_t>>{{kAlpha, QREPLHIST_SENT},
                                                              {kAlpha, QREPLHIST_RECEIVED}}));

  // Nothing changed since: nothing moves.
  EXPECT_EQ(hidden(QREPLICATE_NOLOG, 0,
                   [](const QREPLSTATS& s) {
                     return stats(s, {0, 0, 0, 0, 0, 0}) ? 0 : 1;
                   }),
            0);
}

hvtest::Server* victim = nullptr;
std::thread killer;

TEST_F(RemoteReplTest, APartnerKilledDuringAPushKeepsEveryCommittedBatchWhole) {
  std::map<std::string, std::string> all;
  withDb(local_, [&](QDBHANDLE db) {
    for (int i = 0; i < 20; ++i) {
      std::string subject = "doc " + std::to_string(i), body(3000, static_cast<char>('a' + i));
      QNOTEHANDLE n = 0;
      ASSERT_EQ(QSFNoteCreate(db, &n), 0);
      ASSERT_EQ(QSFItemSetText(n, "Subject", subject.data(), static_cast<uint16_t>(subject.size())), 0);
      ASSERT_EQ(QSFItemSetText(n, "Body", body.data(), static_cast<uint16_t>(body.size())), 0);
      ASSERT_EQ(QSFNoteUpdate(n, 0), 0);
      QSFnoteClose(n);
      all[subject] = body;
    }
  });
  // Batches of four: Beta is killed while the third is on its way, and is gone before a fourth is sent.
  victim = &beta();
  remote::replBatching().notes = 4;
  remote::replBatching().afterWrite = [](size_t batch) {
    if (batch == 1) killer = std::thread([] { victim->kill(); });
    if (batch >= 2 && killer.joinable()) killer.join();
  };
  QREPLSTATS s{};
  EXPECT_NE(qcDbReplicate("Beta", local_.c_str(), QREPLICATE_PUSH | QREPLICATE_NOLOG, &s), 0);
  if (killer.joinable()) killer.join();
  remote::replBatching() = remote::ReplBatching{};

  // What Beta holds is whole batches of whole notes, at least those the push saw committed.
  auto held = bodies(remote_);
  EXPECT_TRUE(held.size() == 8 || held.size() == 12) << held.size();
  EXPECT_GE(held.size(), s.added[1]);
  EXPECT_GE(s.added[1], 8u);
  for (const auto& [subject, body] : held) EXPECT_EQ(all[subject], body) << subject;
  // The push did not end: Beta records none, so the next push sends again what is missing.
  EXPECT_TRUE(history(remote_).empty());

  ASSERT_TRUE(beta().start());
  size_t before = held.size();
  ASSERT_EQ(qcDbReplicate("Beta", local_.c_str(), QREPLICATE_PUSH | QREPLICATE_NOLOG, &s), 0);
  EXPECT_EQ(s.added[1], 20 - before);
  EXPECT_EQ(bodies(remote_), all);
}

// Reader on the partner: the pull runs, the push is refused with the Events line and writes nothing there.
// Author: documents go, a design note does not. Designer: the design note goes too.
TEST_F(RemoteReplTest, ThePartnersAccessListDecidesWhatAPushMayWrite) {
  addSubjectDoc(remote_, "pulled");
  auto addView = [&](const std::string& title) {
    withDb(local_, [&](QDBHANDLE db) {
      QNOTEHANDLE n = 0;
      ASSERT_EQ(QSFNoteCreate(db, &n), 0);
      uint16_t cls = QNOTE_CLASS_VIEW;
      ASSERT_EQ(qcNoteHeaderSet(n, QHDR_CLASS, &cls), 0);
      ASSERT_EQ(QSFItemSetText(n, "$TITLE", title.data(), static_cast<uint16_t>(title.size())), 0);
      ASSERT_EQ(QSFNoteUpdate(n, 0), 0);
      QSFnoteClose(n);
    });
  };
  auto hasView = [&](const std::string& title) {
    bool found = false;
    withDb(remote_, [&](QDBHANDLE db) {
      QNOTEID id = 0;
      found = QIFFindDesignNote(db, title.c_str(), QNOTE_CLASS_VIEW, &id) == 0 && id;
    });
    return found;
  };
  struct Case {
    uint16_t level;
    QSTATUS status;
    const char* pushed;
    bool view;  // the design note made with the document reaches the partner
  } cases[] = {
      {ACL_LEVEL_READER, QSTS_REMOTE | QERR_NOT_AUTHORIZED, "refused", false},
      {ACL_LEVEL_AUTHOR, 0, "as author", false},
      {ACL_LEVEL_DESIGNER, 0, "as designer", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pushed);
    qtest::setLevels(remote_, {{"-Default-", c.level}, {kAlpha, c.level}});
    addSubjectDoc(local_, c.pushed);
    addView(std::string("view ") + c.pushed);
    size_t logs = logDocs().size();
    int code = hiddenRun(betaData_, [&] {
      QSTATUS st = qcDbReplicate("Beta", "repl.qsf", 0, nullptr);
      return st == c.status ? 0 : 50 + static_cast<int>(st & 0x3F);
    });
    if (code == kNoNamespace) GTEST_SKIP() << "mount namespaces are not allowed here";
    ASSERT_EQ(code, 0);
    auto log = logDocs();
    ASSERT_EQ(log.size(), logs + 1);
    if (c.status)
      EXPECT_EQ(log.back()["Events"].rfind("Unable to replicate repl.qsf: ", 0), 0u) << log.back()["Events"];
    else
      EXPECT_EQ(log.back()["Events"], "");
    EXPECT_EQ(docs(local_).count("pulled"), 1u);
    EXPECT_EQ(docs(remote_).count(c.pushed), c.status ? 0u : 1u);
    EXPECT_EQ(hasView(std::string("view ") + c.pushed), c.view);
  }
}

// Malformed arguments are refused before anything is read or written.
TEST_F(RemoteReplTest, TheVerbsRefuseMalformedArguments) {
  addSubjectDoc(local_, "kept out");
  std::string huge = quillo::store::wire::escape(std::string("\xff\xff\xff\x7f", 4));
  struct Case {
    const char* verb;
    std::vector<std::string> args;
  } cases[] = {
      {"DBREPLCHANGED", {"12x"}},
      {"DBREPLCHANGED", {}},
      {"DBREPLVERSIONS", {quillo::store::wire::escape("short")}},
      {"DBREPLFETCH", {quillo::store::wire::escape("abc")}},
      {"DBREPLFETCH", {""}},
      {"DBREPLWRITE", {huge}},
      {"DBREPLWRITE", {"\x1e\x07"}},
      {"DBREPLHISTSET", {"1", "", "repl.qsf"}},
      {"DBREPLHISTSET", {"x", quillo::store::wire::escape(std::string(8, '\1')), "repl.qsf"}},
      {"DBTEMPLATE", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.verb);
    std::vector<std::string> args = c.args, res;
    if (std::string(c.verb) != "DBTEMPLATE") args.insert(args.begin(), "repl.qsf");
    EXPECT_EQ(quillo::net::request("Beta", *quillo::net::verbNamed(c.verb), args, 0, res),
              QSTS_REMOTE | QERR_BAD_ARG);
  }
  EXPECT_TRUE(history(remote_).empty());
  EXPECT_TRUE(docs(remote_).empty());
}

// A design refresh from a template of another server: found there by its name, its design read through the
// verbs, by a client that cannot see that server's files.
TEST_F(RemoteReplTest, DesignRefreshTakesTheTemplateOfAnotherServer) {
  std::filesystem::create_directories(betaData_ + "/templates");
  ASSERT_EQ(quillo::admin::CreateDatabase(betaData_ + "/templates/alerts.qtf", "", R"({"format": 1,
      "template": {"templateName": "Alerts"},
      "forms": [{"name": "Alert", "items": [{"name": "Server"}, {"name": "Priority"}]}],
      "views": [{"name": "Messages", "selection": "SELECT @All", "columns": []}]})"),
            0);
  ASSERT_EQ(quillo::admin::CreateDatabase(alphaData_ + "/alerts.qsf", "Alerts", R"({"format": 1,
      "template": {"templateName": "Alerts"},
      "forms": [{"name": "Alert", "items": [{"name": "Server"}]}],
      "views": [{"name": "Old View", "selection": "SELECT @All", "columns": []}]})"),
            0);
  int c = hiddenRun(betaData_, [] {
    QDBHANDLE db = 0;
    if (QSFDbOpen("alerts.qsf", &db)) return 1;
    QSTATUS st = DesignRefresh("Beta", db, 0, nullptr, nullptr);
    QSTATUS none = DesignRefresh("CN=Nowhere/O=Test", db, 0, nullptr, nullptr);
    qcDbClose(db);
    if (st) return 2;
    return none == QERR_NO_PATH_TO_SERVER ? 0 : 3;
  });
  if (c == kNoNamespace) GTEST_SKIP() << "mount namespaces are not allowed here";
  ASSERT_EQ(c, 0);
  withDb(alphaData_ + "/alerts.qsf", [](QDBHANDLE db) {
    QNOTEID id = 0;
    EXPECT_EQ(QIFFindDesignNote(db, "Messages", QNOTE_CLASS_VIEW, &id), 0);
    EXPECT_NE(QIFFindDesignNote(db, "Old View", QNOTE_CLASS_VIEW, &id), 0);
    ASSERT_EQ(QIFFindDesignNote(db, "Alert", QNOTE_CLASS_FORM, &id), 0);
    QNOTEHANDLE n = 0;
    ASSERT_EQ(QSFNoteOpen(db, id, 0, &n), 0);
    char buf[256];
    uint16_t len = QSFItemConvertToText(n, "$Fields", buf, sizeof buf, '|');
    QSFnoteClose(n);
    EXPECT_EQ(std::string(buf, len), "Server\ttext\t|Priority\ttext\t");
  });
}

}  // namespace
