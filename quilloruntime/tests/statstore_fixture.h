// The statistic-definition database of the suite's design with a store over it: definition documents written,
// changed and deleted the way the console and replication leave them, and readers of the store's image.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <quillo/qextmgr.h>

#include "hvnrt/hvpmstat.h"
#include "statdef_fixture.h"

namespace statdeftest {

using Names = std::vector<std::string>;

// While it lives, every call of one hooked kind (a note update, a note deletion, a database open) fails with
// the given status, through the platform's own extension dispatch.
class FailingCall {
 public:
  FailingCall(std::uint16_t eventId, QSTATUS status) {
    status_ = status;
    std::uint16_t recursion = 0;
    EXPECT_EQ(qcExtMgrRecursionId(&recursion), 0);
    EXPECT_EQ(qcExtMgrRegister(eventId, QEXT_BEFORE, &FailingCall::refuse, recursion, &registration_), 0);
  }
  FailingCall(const FailingCall&) = delete;
  FailingCall& operator=(const FailingCall&) = delete;
  ~FailingCall() { qcExtMgrDeregister(registration_); }

 private:
  static QSTATUS refuse(QEXTRECORD*) { return status_; }
  static inline QSTATUS status_ = 0;
  QHANDLE registration_ = 0;
};

class StatStoreTest : public StatDefTest {
 protected:
  void SetUp() override {
    StatDefTest::SetUp();
    if (HasFatalFailure()) return;
    addCounter("Database Open", 17);
    addCounter("Note Open", 1);
  }
  void TearDown() override {
    store_.reset();
    StatDefTest::TearDown();
  }

  CHvpmstat& store() {
    if (!store_) store_ = std::make_unique<CHvpmstat>(session_);
    return *store_;
  }

  // A valid definition document: a Summation of its suite sub-statistics (Server Event Count without any),
  // published every 15 minutes; extra items are added or replace the defaults.
  QNOTEID define(const std::string& name, const Names& subStats = {}, const Items& extra = {}) {
    Items items = {{"Name", texts({name})},
                   {"Type", texts({subStats.empty() ? "Server Event Count" : "Summation"})},
                   {"SubStats", texts(subStats.empty() ? Names{""} : subStats)},
                   {"PublishInterval", numbers({15})}};
    for (const auto& entry : extra) {
      auto it =
          std::find_if(items.begin(), items.end(), [&](const auto& i) { return i.first == entry.first; });
      if (it != items.end())
        it->second = entry.second;
      else
        items.push_back(entry);
    }
    return write(kDefsPath, "StatDef", items);
  }

  // Items of a stored document replaced (or added) and the document saved.
  void change(const char* relative, QNOTEID id, const Items& items) {
    OQDatabase db = open(relative);
    OQDocument doc;
    ASSERT_EQ(db.GetDocument(id, doc), 0u);
    ASSERT_EQ(doc.Open(), 0u);
    put(doc, items);
    ASSERT_EQ(doc.Save(0), 0u);
  }
  void change(QNOTEID id, const Items& items) { change(kDefsPath, id, items); }
  void removeItem(QNOTEID id, const char* item) {
    OQDatabase db = open(kDefsPath);
    OQDocument doc;
    ASSERT_EQ(db.GetDocument(id, doc), 0u);
    ASSERT_EQ(doc.Open(), 0u);
    ASSERT_EQ(doc.DeleteItem(OQString(item)), 0u);
    ASSERT_EQ(doc.Save(0), 0u);
  }
  void erase(QNOTEID id) {
    OQDatabase db = open(kDefsPath);
    ASSERT_EQ(db.DeleteDocument(id), 0u);
  }
  // A new store over a database without definitions (whatever form the store wrote them with).
  void eraseDefinitions() {
    store_.reset();
    OQDatabase db = open(kDefsPath);
    OQNoteArray all;
    if (db.Search(OQString("SELECT Form != \"GlobalStatParams\" & Form != \"API Counter Definition\""),
                  all) == 0)
      for (DWORD i = 0; i < all.GetCount(); ++i) db.DeleteDocument(all[i].GetNoteID());
  }

  // The note id of the global parameters document the design seeds.
  QNOTEID globalDocument() {
    OQDatabase db = open(kDefsPath);
    OQNoteArray found;
    EXPECT_EQ(db.Search(OQString("SELECT Form = \"GlobalStatParams\""), found), 0u);
    return found.GetCount() ? found[0].GetNoteID() : 0;
  }

  // Every definition of the store by name, after a refresh that acknowledges when asked.
  std::map<std::string, hvBPMStatDef> image(std::int32_t acknowledge = 0, std::int32_t* rc = nullptr) {
    std::vector<hvBPMStatDef> all;
    Names errors;
    const std::int32_t result = store().getAllStatDefs(all, errors, acknowledge);
    if (rc)
      *rc = result;
    else
      EXPECT_EQ(result, 0) << (errors.empty() ? "" : errors.front());
    std::map<std::string, hvBPMStatDef> out;
    for (const hvBPMStatDef& d : all) out.emplace(d.getName(), d);
    return out;
  }
  std::map<std::string, HVBPM_STAT_STATUS> statuses(std::int32_t acknowledge = 0) {
    std::map<std::string, HVBPM_STAT_STATUS> out;
    for (const auto& [name, d] : image(acknowledge)) out[name] = d.getStatus();
    return out;
  }

  std::string msg(int number) { return lang_.GetStringPtr(number); }
  std::string fmt(int number, const char* text) { return hvpmFormatMsg(lang_, number, text); }
  std::string fmt(int number, const char* a, const char* b) { return hvpmFormatMsg(lang_, number, a, b); }

  CHvpmLang lang_;
  std::unique_ptr<CHvpmstat> store_;
};

}  // namespace statdeftest
