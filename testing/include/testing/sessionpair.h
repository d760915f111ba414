// The replica pair of testing/ (orders.qsf on Alpha and Beta) with a session of this process, and what the
// replication check's tests write: notes of a copy, the connection document, replication settings and access
// lists.
#pragma once
#include <quillo/ocppq801.h>
#include <quillo/qadmin.h>

#include <functional>
#include <string>
#include <vector>

#include "testing/quillo.h"
#include "testing/replicas.h"

namespace hvtest {

class SessionPairTest : public ReplicaPairTest {
 protected:
  SessionPairTest() : ReplicaPairTest("orders.qsf", "orders.qsf") {}
  void SetUp() override {
    ReplicaPairTest::SetUp();
    if (HasFatalFailure()) return;
    names_ = alphaData_ + "/names.qsf";
    ASSERT_EQ(session_.Initialize(801, 0, nullptr, 0), 0u);
  }
  void TearDown() override {
    session_.Term();
    ReplicaPairTest::TearDown();
  }

  static constexpr uint16_t kServerType = 1;
  static constexpr uint16_t kServerGroupType = 4;

  // The Connection document in Alpha's address book from Alpha to Beta, as the agent's server would hold it;
  // `change` edits its items (an item given with no values at all is left out).
  void connection(const std::function<void(quillo::admin::Items&)>& change = {}) {
    using quillo::admin::ItemValue;
    quillo::admin::Items items{{"Type", ItemValue::text("Connection")},
                               {"Source", ItemValue::text(kAlpha)},
                               {"SourceDomain", ItemValue::text("Test")},
                               {"Destination", ItemValue::text(kBeta)},
                               {"DestinationDomain", ItemValue::text("Test")},
                               {"Tasks", ItemValue::textList({"Replication"})},
                               {"Enabled", ItemValue::text("1")},
                               {"Reptype", ItemValue::text("0")},
                               {"RepTask", ItemValue::text("1")},
                               {"RepInterval", ItemValue::number(0)}};
    if (change) change(items);
    ASSERT_EQ(quillo::admin::WriteDocument(names_, "Connection", items, &connection_), 0);
  }
  static void set(quillo::admin::Items& items, const std::string& name, quillo::admin::ItemValue value) {
    for (auto& [n, v] : items)
      if (n == name) {
        v = std::move(value);
        return;
      }
    items.emplace_back(name, std::move(value));
  }
  void dropConnection() {
    if (!connection_) return;
    withDb(names_, [&](QDBHANDLE db) { ASSERT_EQ(QSFNoteDelete(db, connection_, 0), 0); });
    connection_ = 0;
  }

  // The replication settings of a copy: its flags and replica id.
  static void settings(const std::string& path, uint16_t flags, const TIMEDATE* id = nullptr) {
    withDb(path, [&](QDBHANDLE db) {
      QREPLINFO info{};
      ASSERT_EQ(qcDbReplSettingsGet(db, &info), 0);
      if (info.flags == flags && (!id || (info.replicaId.lo == id->lo && info.replicaId.hi == id->hi)))
        return;
      info.flags = flags;
      if (id) info.replicaId = *id;
      ASSERT_EQ(qcDbReplSettingsSet(db, &info), 0);
    });
  }
  struct Entry {
    std::string name;
    int level;  // -1: no entry
    uint16_t type = kServerType;
  };
  // Sets (or removes) entries of a copy's access list in one store.
  static void acl(const std::string& path, const std::vector<Entry>& entries) {
    withDb(path, [&](QDBHANDLE db) {
      QHANDLE h = 0;
      ASSERT_EQ(DbReadACL(db, &h), 0);
      for (const Entry& e : entries) {
        QSTATUS st = 0;
        const auto flags = static_cast<uint16_t>(e.type + 1);
        if (e.level < 0) {
          st = qcAclEntryRemove(h, e.name.c_str());
          if (st == QERR_ACL_NOT_FOUND) st = 0;
        } else {
          const auto level = static_cast<uint16_t>(e.level);
          st = ACLAddEntry(h, e.name.c_str(), level, nullptr, flags);
          if (st == QERR_ACL_EXISTS)
            st = qcAclEntryUpdate(h, e.name.c_str(), ACL_UPDATE_LEVEL | ACL_UPDATE_FLAGS, nullptr, level,
                                  nullptr, flags);
        }
        EXPECT_EQ(st, 0) << path << " " << e.name;
      }
      ASSERT_EQ(DbStoreACL(db, h, 0, 0), 0);
      qcMemFree(h);
    });
  }

  // Documents of a copy by their "Subject".
  static void deleteNote(const std::string& path, QNOTEID id) {
    withDb(path, [&](QDBHANDLE db) { ASSERT_EQ(QSFNoteDelete(db, id, 0), 0); });
  }
  static QNOTEID idOf(const std::string& path, const std::string& subject) {
    QNOTEID found = 0;
    forEachDoc(path, [&](QNOTEHANDLE n) {
      if (itemText(n, "Subject") == subject) qcNoteHeaderGet(n, QHDR_ID, &found);
    });
    return found;
  }

  OQQuilloSession session_;
  std::string names_;
  QNOTEID connection_ = 0;

 public:
  // A replication formula note: destination titles, source servers, the selection it replicates.
  static QNOTEID formulaNote(const std::string& path, const std::vector<std::string>& titles,
                             const std::vector<std::string>& sources, const std::string& formula) {
    QNOTEID id = 0;
    withDb(path, [&](QDBHANDLE db) {
      QNOTEHANDLE n = 0;
      ASSERT_EQ(QSFNoteCreate(db, &n), 0);
      uint16_t cls = QNOTE_CLASS_REPLFORMULA;
      ASSERT_EQ(qcNoteHeaderSet(n, QHDR_CLASS, &cls), 0);
      for (std::size_t i = 0; i < titles.size(); ++i)
        ASSERT_EQ(i ? QSFItemAppendTextList(n, "$TITLE", titles[i].c_str(), 0xFFFF, 1)
                    : QSFItemCreateTextList(n, "$TITLE", titles[i].c_str(), 0xFFFF),
                  0);
      for (std::size_t i = 0; i < sources.size(); ++i)
        ASSERT_EQ(i ? QSFItemAppendTextList(n, "$ReplSrcServers", sources[i].c_str(), 0xFFFF, 1)
                    : QSFItemCreateTextList(n, "$ReplSrcServers", sources[i].c_str(), 0xFFFF),
                  0);
      QMEMHANDLE f = 0;
      uint16_t len = 0;
      QSTATUS err = 0;
      ASSERT_EQ(QSFFormulaCompile(nullptr, 0, formula.c_str(), static_cast<uint16_t>(formula.size()), &f,
                                  &len, &err, nullptr, nullptr, nullptr, nullptr),
                0);
      ASSERT_EQ(QSFItemAppend(n, 0, "$ReplFormula", 12, QTYPE_FORMULA, qcMemLock(f), len), 0);
      qcMemUnlock(f);
      qcMemFree(f);
      ASSERT_EQ(QSFNoteUpdate(n, 0), 0);
      qcNoteHeaderGet(n, QHDR_ID, &id);
      QSFnoteClose(n);
    });
    return id;
  }
};

}  // namespace hvtest
