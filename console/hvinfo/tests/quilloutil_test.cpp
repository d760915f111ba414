// The console's task 5 in this process, through the handler manager: the directory's lists over two address
// books that share entries, a server's TCP/IP address, the databases and the views of one (for a user who may
// read it), the versions, and what the handler refuses.
#include <gtest/gtest.h>

#include <sys/utsname.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "console_fixture.h"
#include "hvrt/hvfunc.h"
#include "os/env.h"
#include "os/text.h"
#include "server/manager.h"
#include "task.h"

namespace {
using namespace consoletest;
using V = qa::ItemValue;

struct Reply {
  std::uint32_t result;
  std::string text;
};

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : std::string(1, kGS)) + i;
  return out;
}

class UtilConsole : public ManagerRoot {
 protected:
  UtilConsole() { options_.settings.push_back({"NAMES", "names,second"}); }
  void SetUp() override {
    ManagerRoot::SetUp();
    if (HasFatalFailure()) return;
    // The second book repeats a server, a group and a person of the first and adds its own.
    const std::string second = data_ + "/second.qsf";
    ASSERT_EQ(qa::CreateDatabase(second, "Second", "names"), 0u);
    ASSERT_EQ(qa::AddServer(second, book::kBeta), 0u);
    ASSERT_EQ(qa::AddServer(second, "CN=Delta/O=Acme",
                            {{"Ports", V::textList({"X25", "TCPIP", "TCPIP2"})},
                             {"NetAddresses", V::textList({"x25.example", "10.0.0.4", "10.0.0.5"})}}),
              0u);
    ASSERT_EQ(
        qa::AddServer(second, "CN=Epsilon/O=Acme",
                      {{"Ports", V::textList({"X25"})}, {"NetAddresses", V::textList({"x25.example"})}}),
        0u);
    ASSERT_EQ(qa::AddGroup(second, book::kAdmins, {book::kCid}), 0u);
    ASSERT_EQ(qa::AddGroup(second, "Zeta", {book::kBob}), 0u);
    ASSERT_EQ(qa::AddPerson(second, book::kAnn, "ann", "", book::kAlpha, "", ""), 0u);
    ASSERT_EQ(qa::AddPerson(second, "CN=Dan Dale/OU=Ops/O=Acme", "dan", "", book::kBeta, "", ""), 0u);
    // A database with views that Ann may read and Bob may not.
    std::filesystem::create_directories(data_ + "/halvern");
    pmstat_ = "halvern/hvpmstat.qsf";
    ASSERT_EQ(qa::CreateDatabase(data_ + "/" + pmstat_, "HV Statistic Definitions",
                                 hvtest::sourceFile("setup/designs/hvpmstat.json")),
              0u);
    ASSERT_EQ(qa::SetAcl(data_ + "/" + pmstat_, "-Default-", 0, 0), 0u);
    ASSERT_EQ(qa::SetAcl(data_ + "/" + pmstat_, book::kAnn, 2, 0), 0u);
  }
  // A task-5 request in format 3 (or the one given) by Ann unless Bob is named.
  Reply ask(std::uint8_t command, const std::string& data = "", const std::string& user = book::kAnn,
            std::uint8_t format = 3) {
    const std::string password = user == book::kBob ? book::kBobPassword : book::kAnnPassword;
    std::string body = std::string(1, static_cast<char>(format)) + std::string(1, '\0');
    if (command != 0x7f) body += login(user, password);
    body += data;
    MsgHeader header(2, 5, static_cast<std::uint8_t>(0x80 | command), 0);
    const std::uint32_t r = manager_->hMgrDispatch(header, body);
    return {r, body};
  }
  std::string pmstat_;
};

TEST_F(UtilConsole, DirectoryListsOfBothBooksEachOnceAndSorted) {
  const struct {
    std::uint8_t command;
    std::vector<std::string> expected;
  } cases[] = {
      {0, {"Alpha/Acme", "Beta/Acme", "Delta/Acme", "Epsilon/Acme", "Gamma/Acme"}},
      {1, {"Admins", "Everyone", "LocalDomainServers", "Staff", "Zeta"}},
      {5, {"Ann Archer/Acme", "Bob Baker/Sales/Acme", "Cid Cole/Acme", "Dan Dale/Ops/Acme"}},
  };
  for (const auto& c : cases) {
    // Bob, a reader of the console, gets the same lists.
    for (const char* user : {book::kAnn, book::kBob}) {
      Reply r = ask(c.command, "", user);
      EXPECT_EQ(r.result, 0u) << int(c.command) << " " << r.text;
      EXPECT_EQ(r.text, joined(c.expected)) << int(c.command);
    }
  }
}

TEST_F(UtilConsole, TcpHostNameFromTheFirstTcpPortOfTheServerDocument) {
  const struct {
    std::string server;
    std::uint32_t result;
    std::string reply;
  } cases[] = {
      {"Delta/Acme", 0, "10.0.0.4"},  // the TCP/IP port is the second: its address alone
      {"CN=Alpha/O=Acme", 0, "127.0.0.1"},
      {"Epsilon/Acme", 8,
       "HVQuillo Utility Msg Handler - GetTCPHostName: HVQuillo Utility Msg Handler - no TCP/IP port "
       "specified in "
       "server document"},
      {"Nowhere/Acme", 5,
       "HVQuillo Utility Msg Handler - GetTCPHostName: HVQuillo Utility Msg Handler - unable to find server "
       "document in any address book"},
      // The whole data is the name: a separator at its end stays in it.
      {std::string("Delta/Acme") + kFS, 5,
       "HVQuillo Utility Msg Handler - GetTCPHostName: HVQuillo Utility Msg Handler - unable to find server "
       "document in any address book"},
  };
  for (const auto& c : cases) {
    Reply r = ask(2, c.server);
    EXPECT_EQ(r.result, c.result) << c.server;
    EXPECT_EQ(r.text, c.reply) << c.server;
  }
}

TEST_F(UtilConsole, DatabasesOfTheServerAndViewsForAReader) {
  Reply r = ask(3);
  ASSERT_EQ(r.result, 0u) << r.text;
  const auto dbs = os::text::split(r.text, kGS);
  for (const std::string db : {"names.qsf", "second.qsf", "Halvern/console.qsf", "halvern/hvpmstat.qsf"})
    EXPECT_EQ(std::count(dbs.begin(), dbs.end(), db), 1) << db << " in " << r.text;
  // Paths without a directory come first.
  auto firstWithDirectory = std::find_if(
      dbs.begin(), dbs.end(), [](const std::string& p) { return p.find('/') != std::string::npos; });
  EXPECT_TRUE(std::all_of(firstWithDirectory, dbs.end(),
                          [](const std::string& p) { return p.find('/') != std::string::npos; }));

  r = ask(4, pmstat_);
  EXPECT_EQ(r.result, 0u) << r.text;
  auto views = os::text::split(r.text, kGS);
  std::sort(views.begin(), views.end());
  EXPECT_EQ(views,
            (std::vector<std::string>{"($API Counter)", "($Statistic Definitions)", "Global Parameters"}));
  // Bob reads the console but not this database.
  r = ask(4, pmstat_, book::kBob);
  EXPECT_EQ(r.result, 0x60001u);
  EXPECT_EQ(r.text,
            "HVQuillo Utility Msg Handler - GetViewList: HVQuillo Utility Msg Handler - invalid parameter");
  // A path outside the data directory is refused before anything opens it.
  r = ask(4, "../outside.qsf");
  EXPECT_EQ(r.result, 2u);
  EXPECT_NE(r.text.find("../outside.qsf"), std::string::npos) << r.text;
}

TEST_F(UtilConsole, VersionsOfTheServerAndTheSystem) {
  os::env::set("HALVERN_OS_VERSION", "2.6.1.7");
  hvver v{};
  ASSERT_TRUE(GetOsVersion(&v));
  utsname u{};
  ASSERT_EQ(::uname(&u), 0);
  const std::string os = formatText("%s %u.%u.%u", u.sysname, v.major, v.minor, v.build);
  EXPECT_EQ(os, std::string(u.sysname) + " 6.1.7");
  ASSERT_EQ(session_.SetEnvironmentString("ServerBuild", "150"), 0u);
  Reply r = ask(6);
  EXPECT_EQ(r.result, 0u);
  EXPECT_EQ(r.text, joined({"Quillo Version", "150", "OS Version", os}));
  // A build that cannot be read leaves its pair out; the request still succeeds.
  ASSERT_EQ(session_.SetEnvironmentString("ServerBuild", "70000"), 0u);
  r = ask(6);
  EXPECT_EQ(r.result, 0u);
  EXPECT_EQ(r.text, joined({"OS Version", os}));
  os::env::unset("HALVERN_OS_VERSION");
}

TEST_F(UtilConsole, UnknownCommandsNewerFormatsAndTheHandlerVersion) {
  Reply r = ask(20);
  EXPECT_EQ(r.result, 0x60002u);
  EXPECT_EQ(r.text,
            "HVQuillo Utility Msg Handler - Unknown Command: HVQuillo Utility Msg Handler - unknown command");
  r = ask(0, "", book::kAnn, 4);
  EXPECT_EQ(r.result, 0x21000u);
  EXPECT_EQ(r.text, "3");
  for (std::uint8_t format : {1, 4}) {
    r = ask(0x7f, "", book::kAnn, format);
    EXPECT_EQ(r.result, 0u);
    EXPECT_EQ(r.text, "3");
  }
}

}  // namespace
