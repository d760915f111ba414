// The hub on a Lookout database and its archive made from the suite's design, with the shared address book
// and an access list that makes Ann a manager, Bob a reader and Cid an author; alerts written as agents
// write them, at chosen times.
#pragma once
#include <gtest/gtest.h>
#include <quillo/qadmin.h>

#include <memory>
#include <string>
#include <vector>

#include "helpers.h"
#include "hub/hubserver.h"
#include "lookout_fixture.h"
#include "testing/addressbook.h"

namespace lookouttest {
namespace book = hvtest::addressbook;

// A time stamp of yesterday, the given seconds after its midnight: before anything the test writes now.
inline TIMEDATE dayAt(std::uint32_t seconds) {
  TIMEDATE now;
  qcTimeNow(&now);
  return TIMEDATE{seconds * 100, (now.hi & ~0xFFFFFFu) | ((now.hi & 0xFFFFFFu) - 1)};
}

class HubDbTest : public LookoutDbTest {
 protected:
  HubDbTest() {
    options_.server = "CN=Alpha/O=Acme";
    options_.sharedBook = true;
  }
  void SetUp() override {
    LookoutDbTest::SetUp();
    if (HasFatalFailure()) return;
    create("hvazlbk.qsf", "HV Advanced Lookout Archive", "hvazl");
    namespace qa = quillo::admin;
    const std::string db = lookoutPath();
    ASSERT_EQ(qa::SetAcl(db, "-Default-", 0, 0), 0u);
    ASSERT_EQ(qa::SetAcl(db, book::kAnn, 6, 0), 0u);
    ASSERT_EQ(qa::SetAcl(db, book::kBob, 2, 0), 0u);
    ASSERT_EQ(qa::SetAcl(db, "CN=Alpha/O=Acme", 6, 0), 0u);
    hubSettings().databasePath = "halvern/hvazl.qsf";
    hubSettings().archivePath = "halvern/hvazlbk.qsf";
    SetLookoutDatabasePath("halvern/hvazl.qsf");
    lookout_detail::ResetHousekeepingReported();
    logDir_ = rootPath() + "/logs";
    std::filesystem::create_directories(logDir_);
    std::string dir = logDir_;
    InitLog(dir, "hvazl.log", 3);
    taskParameters().housekeeping = false;
    taskParameters().housekeepingAction = 1;
  }
  void TearDown() override {
    hub_.reset();
    LookoutDbTest::TearDown();
  }

  std::string lookoutPath() const { return data_ + "/halvern/hvazl.qsf"; }
  std::string archivePath() const { return data_ + "/halvern/hvazlbk.qsf"; }

  Hub& startHub() {
    hub_ = std::make_unique<Hub>(session_);
    hub_->Load();
    return *hub_;
  }

  // An alert as an agent writes it, last modified at the given second of yesterday (0: now). Views are kept
  // up to date from what was written since they were last read, so documents written after a view was read
  // keep the time of their writing.
  QNOTEID alert(const std::string& server, const std::string& message, const std::string& priority,
                std::uint32_t second, std::vector<Item> more = {}) {
    std::vector<Item> items = {{"Server", server}, {"Message", message}, {"Priority", priority}};
    for (Item& i : more) items.push_back(std::move(i));
    QNOTEID id = addDoc("input", items);
    if (second) {
      EXPECT_EQ(quillo::admin::SetNoteTimes(lookoutPath(), id, dayAt(second), dayAt(second)), 0u);
    }
    return id;
  }
  QNOTEID agentStarted(const std::string& server) { return addDoc("HV Agent Started", {{"Server", server}}); }
  // Waits until the platform's clock has moved on, so that what is written next is later.
  static void tick() {
    TIMEDATE start, now;
    qcTimeNow(&start);
    do qcTimeNow(&now);
    while (now.lo == start.lo && now.hi == start.hi);
  }
  bool inDb(const std::string& path, QNOTEID id) {
    bool found = false;
    hvtest::forEachDoc(path, [&](QNOTEHANDLE n) {
      QNOTEID got = 0;
      qcNoteHeaderGet(n, QHDR_ID, &got);
      found = found || got == id;
    });
    return found;
  }
  std::size_t alertsIn(const std::string& path, const std::string& message) {
    std::size_t n = 0;
    hvtest::forEachDoc(path, [&](QNOTEHANDLE h) {
      if (hvtest::itemText(h, "Form") == "input" && hvtest::itemText(h, "Message") == message) ++n;
    });
    return n;
  }

  std::string taskLog() const { return slurp(logDir_ + "/hvazl.log"); }

  std::unique_ptr<Hub> hub_;
  std::string logDir_;
};

}  // namespace lookouttest
