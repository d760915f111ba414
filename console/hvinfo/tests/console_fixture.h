// A machine root with the shared test address book, the console database (Ann manager, Bob reader, the
// rest no access) and the parameter database, and a session of this process on it; with a handler manager.
#pragma once
#include <gtest/gtest.h>
#include <quillo/qadmin.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "hvrt/hvparam.h"
#include "server/manager.h"
#include "task.h"
#include "task_fixture.h"
#include "testing/addressbook.h"
#include "testing/fixture.h"
#include "testing/msgclient.h"
#include "testing/quillo.h"

namespace consoletest {
namespace qa = quillo::admin;
namespace book = hvtest::addressbook;

inline constexpr char kFS = 0x1C, kGS = 0x1D, kRS = 0x1E;

// An item of a document as text; "" when the document cannot be opened.
inline std::string documentItem(const std::string& db, QNOTEID id, const char* name) {
  std::string out;
  hvtest::withDb(db, [&](QDBHANDLE h) {
    QNOTEHANDLE n = 0;
    if (QSFNoteOpen(h, id, 0, &n) != 0) return;
    out = hvtest::itemText(n, name);
    QSFnoteClose(n);
  });
  return out;
}
class ConsoleRoot : public hvtest::GroupwareRootTest {
 protected:
  ConsoleRoot() {
    options_.start = hvtest::GroupwareOptions::Start::Session;
    options_.server = "CN=Alpha/O=Acme";
    options_.sharedBook = true;
  }
  void prepareRoot() override {
    logs_ = rootPath() + "/logs";
    std::filesystem::create_directories(logs_);
    ASSERT_EQ(SetParamStringEx("Logs Directory", logs_.c_str(), "Logs", HV_COMPONENT_BREVANT), 1);
  }
  void SetUp() override {
    hvtest::GroupwareRootTest::SetUp();
    if (HasFatalFailure()) return;
    std::filesystem::create_directories(data_ + "/Halvern");
    console_ = data_ + "/Halvern/console.qsf";
    ASSERT_EQ(qa::CreateDatabase(console_, "HV Console", hvtest::designFile("console")), 0u);
    ASSERT_EQ(qa::SetAcl(console_, "-Default-", 0, 0), 0u);
    ASSERT_EQ(qa::SetAcl(console_, book::kAnn, 6, 0), 0u);
    ASSERT_EQ(qa::SetAcl(console_, book::kBob, 2, 0), 0u);
    // Where the agent reads parameter documents: the data directory, no monitor directory being set.
    ASSERT_EQ(qa::CreateDatabase(data_ + "/hvparam.qsf", "HV Parameters",
                                 hvtest::sourceFile("setup/designs/hvparam.json")),
              0u);
  }
  std::string readLog(const std::string& name) const { return fileText(logs_ + "/" + name); }
  static std::string login(const std::string& user, const std::string& password) {
    return user + kFS + password + kFS;
  }
  std::string logs_, console_;
};

// The same with a handler manager of the test's session, every handler of the always-created tasks made.
class ManagerRoot : public ConsoleRoot {
 protected:
  void SetUp() override {
    ConsoleRoot::SetUp();
    if (HasFatalFailure()) return;
    hvinfo::LoadTaskSettings();
    manager_ = std::make_unique<hvinfo::handlerManager>(session_);
    manager_->hMgrInit(0);
    manager_->setPeer("127.0.0.9");
  }
  void TearDown() override {
    if (manager_) manager_->hMgrDestroyHandlers();
    manager_.reset();
    ConsoleRoot::TearDown();
  }
  std::unique_ptr<hvinfo::handlerManager> manager_;
};

}  // namespace consoletest
