// A machine root with the shared test address book, the console database (Ann manager, Bob reader, the
// rest no access) and the parameter database, and a session of this process on it.
#pragma once
#include <gtest/gtest.h>
#include <quillo/qadmin.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "hvrt/hvparam.h"
#include "testing/addressbook.h"
#include "testing/fixture.h"
#include "testing/msgclient.h"
#include "testing/quillo.h"

namespace consoletest {
namespace qa = quillo::admin;
namespace book = hvtest::addressbook;

inline constexpr char kFS = 0x1C, kGS = 0x1D, kRS = 0x1E;

// Helpers of the tests that run hvinfo in a real server.
//   createConsoleDatabase(data + "/halvern/console.qsf", {{kAnn, 6}, {kBob, 2}});
//   ASSERT_TRUE(consoleListens(port));
//   client.request(task, 0x80 | command, requestBody(format, kAnn, fields));
// The console database with nobody but the listed names (levels of the access list) let in.
inline void createConsoleDatabase(const std::string& path,
                                  const std::vector<std::pair<std::string, int>>& acl) {
  ASSERT_EQ(qa::CreateDatabase(path, "HV Console", hvtest::designFile("console")), 0u);
  ASSERT_EQ(qa::SetAcl(path, "-Default-", 0, 0), 0u);
  for (const auto& [name, level] : acl)
    ASSERT_EQ(qa::SetAcl(path, name, static_cast<uint16_t>(level), 0), 0u);
}
// True once hvinfo takes connections on the port (within the usual deadline).
inline bool consoleListens(std::uint16_t port) {
  return hvtest::waitFor([port] {
    hvtest::MsgClient probe("127.0.0.1", port);
    if (!probe.connect()) return false;
    probe.end();
    return true;
  });
}
// The body of a request with a format version (bit 7 of the command set), by a user whose password is
// "secret".
inline std::string requestBody(std::uint8_t format, const std::string& user, const std::string& fields) {
  return std::string(1, static_cast<char>(format)) + std::string(1, '\0') + user + kFS + "secret" + kFS +
         fields;
}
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
// A whole file ("" when missing).
inline std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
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
    ASSERT_EQ(qa::CreateDatabase(data_ + "/Halvern/hvparam.qsf", "HV Parameters",
                                 hvtest::sourceFile("setup/designs/hvparam.json")),
              0u);
  }
  std::string readLog(const std::string& name) const { return fileText(logs_ + "/" + name); }
  static std::string login(const std::string& user, const std::string& password) {
    return user + kFS + password + kFS;
  }
  std::string logs_, console_;
};

}  // namespace consoletest
