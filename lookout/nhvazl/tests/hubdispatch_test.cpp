// The hub's dispatcher in this process: the header and version refusals, the credentials prefix and the
// password wiped from the request, the access check with its levels, cache and back-off on the test's
// clock, the security check, the settings of every message version, server entries, history and shutdown.
#include <gtest/gtest.h>

#include <string>

#include "helpers.h"
#include "hub_fixture.h"
#include "os/clock.h"
#include "settingsdoc.h"

namespace {
using lookouttest::Item;
using lookouttest::split;
namespace book = hvtest::addressbook;
constexpr char FS = kCredentialSeparator;
constexpr char US = kHubFieldSeparator;
constexpr char RS = kHubRecordSeparator;

struct Reply {
  std::uint32_t code;
  std::string body;
  MsgHeader header;
};

class HubDispatch : public lookouttest::HubDbTest {
 protected:
  Reply send(std::uint8_t command, const std::string& body, std::uint8_t version = 2, std::uint8_t task = 1) {
    MsgHeader h(version, task, command, 0);
    std::string reply;
    hub_->DispatchHvMessage(h, body, reply);
    EXPECT_EQ(h.getMsgLength(), reply.size());
    return {h.getErrorCode(), reply, h};
  }
  static std::string prefix(const std::string& user, const std::string& password, int version = 5) {
    return std::string(1, static_cast<char>(version)) + '\0' + user + FS + password + FS;
  }
  // A command with the credentials of a person of the address book.
  Reply as(const std::string& user, std::uint8_t command, const std::string& data = "", int version = 5) {
    const std::string password = user == book::kAnn   ? book::kAnnPassword
                                 : user == book::kBob ? book::kBobPassword
                                                      : "";
    return send(command | 0x80, prefix(user, password, version) + data);
  }
  Reply login(const std::string& user, const std::string& password) {
    return send(125 | 0x80, prefix(user, password));
  }
};

TEST_F(HubDispatch, HeadersVersionsAndUnknownCommandsAreAnsweredWithoutCredentials) {
  startHub();
  const struct {
    const char* what;
    std::uint8_t version, task, command;
    std::string body;
    std::uint32_t code;
    std::string reply;
    std::uint8_t replyVersion, replyTask, replyCommand;
  } cases[] = {
      {"major version", 2, 1, 126, "", 0, "28.01", 2, 1, 126},
      {"message version", 2, 4, 127, "", 0, "5", 2, 4, 127},
      {"header of version 1", 1, 1, 126, "", 0x20000, "", 2, 1, 126},
      {"header of version 3", 3, 1, 6, "", 0x20000, "", 2, 1, 6},
      {"task 2", 2, 2, 126, "", 0x20001, "", 2, 1, 126},
      {"unknown command", 2, 1, 20, "anything", 0, "", 2, 1, 14},
      {"command 0", 2, 1, 0, "", 0, "", 2, 1, 14},
      {"command 16 as a header failure", 2, 1, 16, "", 0x20000, "", 2, 1, 16},
      {"message version 6", 2, 1, 6 | 0x80, prefix(book::kAnn, book::kAnnPassword, 6), 0x21000, "5", 2, 1, 6},
      {"no credentials", 2, 1, 6, "", 0x20003, "", 2, 1, 6},
  };
  for (const auto& c : cases) {
    Reply r = send(c.command, c.body, c.version, c.task);
    EXPECT_EQ(r.code, c.code) << c.what;
    if (c.code != 0x20003) {
      EXPECT_EQ(r.body, c.reply) << c.what;
    }
    EXPECT_EQ(r.header.getVersion(), c.replyVersion) << c.what;
    EXPECT_EQ(r.header.getTaskId(), c.replyTask) << c.what;
    EXPECT_EQ(r.header.getCommand(), c.replyCommand) << c.what;
  }
}

TEST_F(HubDispatch, CredentialsLeaveTheBufferAsADigest) {
  startHub();
  HubLogin& login = hub_->Login();
  std::string text = std::string("Ann Archer/Acme") + FS + "secret" + FS + "rest";
  std::size_t pos = 0;
  login.ReadUserName(text, pos, FS);
  EXPECT_EQ(login.userName(), book::kAnn);
  login.ReadPassword(text, pos, FS);
  EXPECT_EQ(text.substr(16, 7), "WWWWWWW");
  EXPECT_EQ(text.substr(pos), "rest");
  EXPECT_EQ(text.find("secret"), std::string::npos);
  const std::string digest = login.passwordDigest();
  EXPECT_EQ(digest.size(), 96u);
  EXPECT_EQ(digest, hvDigestPassword("secret"));

  std::string empty = std::string(1, FS) + "pw";
  pos = 0;
  login.ReadUserName(empty, pos, FS);
  EXPECT_EQ(login.userName(), "Invalid User");
  EXPECT_EQ(pos, 1u);
  login.ReadPassword(empty, pos, FS);  // no separator: to the end
  EXPECT_EQ(empty.substr(1), "WW");
  EXPECT_EQ(pos, 3u);
  std::string none = "no separator";
  pos = 0;
  login.ReadUserName(none, pos, FS);
  EXPECT_EQ(pos, 0u);
  EXPECT_EQ(login.userName(), "Invalid User");
}

TEST_F(HubDispatch, AccessLevelsDecideWhatACommandMayDo) {
  startHub();
  EXPECT_EQ(login(book::kAnn, book::kAnnPassword).body, "3");
  EXPECT_EQ(login(book::kBob, book::kBobPassword).body, "1");
  Reply r = login(book::kAnn, "wrong");
  EXPECT_EQ(r.code, 0x20003u);
  EXPECT_FALSE(r.body.empty());
  r = send(125 | 0x80, prefix("", "x"));
  EXPECT_EQ(r.code, 0x20003u);
  EXPECT_EQ(hub_->Login().userName(), "Invalid User");

  EXPECT_EQ(as(book::kBob, 6).code, 0u);
  EXPECT_EQ(as(book::kBob, 3).code, 0u);
  r = as(book::kBob, 2, "1");
  EXPECT_EQ(r.code, 0x20003u);
  EXPECT_EQ(r.body, "Error: The access level does not allow this request.");
  EXPECT_EQ(as(book::kBob, 1).code, 0x20003u);
  EXPECT_FALSE(g_bShutdown);
  // Credentials hold for the later requests of the connection.
  EXPECT_EQ(send(6, "").code, 0u);
  hub_->Login().NewConnection("127.0.0.9");
  EXPECT_EQ(send(6, "").code, 0x20003u);
  EXPECT_EQ(as(book::kAnn, 1).code, 0u);
  EXPECT_TRUE(g_bShutdown);
  const std::string log = taskLog();
  EXPECT_NE(log.find("Shutting Down HVAZL"), std::string::npos);
  EXPECT_EQ(log.find(book::kAnnPassword), std::string::npos);
  EXPECT_EQ(log.find("wrong"), std::string::npos);
}

TEST_F(HubDispatch, CachedLoginsReadOnlyTheLevelAndExpire) {
  os::clock::Fake clock({1800000000, 0});
  startHub();
  hub_->Login().NewConnection("127.0.0.7");
  EXPECT_EQ(as(book::kAnn, 6).code, 0u);
  ASSERT_EQ(quillo::admin::SetPersonPassword(data_ + "/names.qsf", book::kAnn, "new-secret"), 0u);
  // Cached: the old password still passes, and the access list is read again at once.
  clock.advance(4 * 60 * 1000);
  EXPECT_EQ(as(book::kAnn, 6).code, 0u);
  ASSERT_EQ(quillo::admin::SetAcl(lookoutPath(), book::kAnn, 2, 0), 0u);
  EXPECT_EQ(as(book::kAnn, 2, "").code, 0x20003u);
  EXPECT_EQ(as(book::kAnn, 6).code, 0u);
  // Expired: verified again, and the old password fails.
  clock.advance(60 * 1000 + 1);
  EXPECT_EQ(as(book::kAnn, 6).code, 0x20003u);
  EXPECT_EQ(send(6 | 0x80, prefix(book::kAnn, "new-secret")).code, 0u);
  // The same name in other letters with the same password is the cached entry.
  EXPECT_EQ(send(6 | 0x80, prefix("cn=ann archer/o=acme", "new-secret")).code, 0u);
}

TEST_F(HubDispatch, RepeatedFailuresHoldBackTheNameFromThatPeer) {
  os::clock::Fake clock({1800000000, 0});
  startHub();
  hub_->Login().NewConnection("127.0.0.7");
  // Requests without credentials are refused without counting as failed logins.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(send(6, "").code, 0x20003u);
  EXPECT_EQ(send(125, "").body, "Access denied.");
  EXPECT_EQ(login(book::kAnn, book::kAnnPassword).body, "3");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(login(book::kBob, "guess-" + std::to_string(i)).code, 0x20003u);
  Reply r = login(book::kBob, book::kBobPassword);
  EXPECT_EQ(r.code, 0x20003u);
  EXPECT_NE(r.body.find("Too many failed logins"), std::string::npos) << r.body;
  // Another name from the same peer is verified; the cached login goes on; the guessed name stays held.
  EXPECT_EQ(login(book::kAnn, book::kAnnPassword).body, "3");
  EXPECT_EQ(as(book::kAnn, 6).code, 0u);
  EXPECT_EQ(as(book::kBob, 6).code, 0x20003u);
  // The guessed name from another peer is verified.
  hub_->Login().NewConnection("127.0.0.8");
  EXPECT_EQ(login(book::kBob, book::kBobPassword).code, 0u);
  hub_->Login().NewConnection("127.0.0.7");
  clock.advance(30 * 1000);
  EXPECT_EQ(login(book::kAnn, book::kAnnPassword).body, "3");
  const std::string log = taskLog();
  EXPECT_NE(log.find("Console login failed: user CN=Bob Baker/OU=Sales/O=Acme from 127.0.0.7"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("guess-"), std::string::npos);
}

// Guessing many names from one address holds that address for every name, a right one included; the same
// person from another address is verified.
TEST_F(HubDispatch, AnAddressThatFailsManyNamesIsHeldForEveryName) {
  os::clock::Fake clock({1800000000, 0});
  startHub();
  hub_->Login().NewConnection("127.0.0.7");
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(login("CN=Guess " + std::to_string(i) + "/O=Acme", "x").code, 0x20003u) << i;
  Reply r = login(book::kAnn, book::kAnnPassword);
  EXPECT_EQ(r.code, 0x20003u);
  EXPECT_NE(r.body.find("Too many failed logins"), std::string::npos) << r.body;
  hub_->Login().NewConnection("127.0.0.8");
  EXPECT_EQ(login(book::kAnn, book::kAnnPassword).body, "3");
  hub_->Login().NewConnection("127.0.0.7");
  clock.advance(30 * 1000);
  EXPECT_EQ(login(book::kAnn, book::kAnnPassword).body, "3") << "held for the hold time only";
}

TEST_F(HubDispatch, SettingsInEveryMessageVersion) {
  startHub();
  EXPECT_EQ(as(book::kAnn, 4).code, 1u);  // no settings document yet
  MonitoringSettings s;
  s.frequency = 120;
  s.threshold = 250;
  s.activityLogging = true;
  s.activityFrequency = 30;
  s.housekeeping = true;
  s.housekeepingAction = 2;
  s.agentMonitoring = false;
  s.agentThreshold = 20;
  Reply r = as(book::kAnn, 11, *FormatSettingsRecord(0, s, 5));
  ASSERT_EQ(r.code, 0u) << r.body;
  ASSERT_EQ(docsOf("Monitoring Parameters").size(), 1u);
  const QNOTEID id = docsOf("Monitoring Parameters")[0];
  for (int version = 1; version <= 5; ++version) {
    r = as(book::kAnn, 4, "", version);
    EXPECT_EQ(r.code, 0u) << version;
    EXPECT_EQ(r.body, *FormatSettingsRecord(id, s, version)) << version;
  }
  // A version-3 request writes the document too.
  s.frequency = 600;
  r = as(book::kAnn, 11, *FormatSettingsRecord(id, s, 3), 3);
  EXPECT_EQ(r.code, 0u);
  EXPECT_EQ(number(id, "Monitoring_Frequency"), 600);
  EXPECT_EQ(split(as(book::kAnn, 4, "", 1).body, US).at(1), "600");
  EXPECT_EQ(as(book::kBob, 11, *FormatSettingsRecord(id, s, 5)).code, 0x20003u);
  // A write to a document that is not there gives its status and the request back.
  const std::string missing = *FormatSettingsRecord(999999, s, 5);
  r = as(book::kAnn, 11, missing);
  EXPECT_NE(r.code, 0u);
  EXPECT_EQ(r.body, missing);
}

TEST_F(HubDispatch, ServerEntriesAddRenameDeactivateAndRemove) {
  QNOTEID gamma = serverDoc("CN=Gamma/O=Acme");
  alert("CN=Beta/O=Acme", "beta alert", "2", 100);
  startHub();
  // A new server without messages and one the hub knows from its alerts.
  Reply r =
      as(book::kAnn, 13,
         std::string("0") + US + "CN=Delta/O=Acme" + US + "0" + RS + "0" + US + "CN=Beta/O=Acme" + US + "1");
  ASSERT_EQ(r.code, 0u) << r.body;
  EXPECT_EQ(r.body, "");
  std::map<std::string, QNOTEID> byName;
  for (const lookouttest::Doc& d : lookouttest::docsOfForm(lookoutPath(), "Server", {"Server_Name"}))
    byName[d["Server_Name"]] = d.id;
  // Active 0 for a server without document and messages: nothing is written.
  EXPECT_FALSE(byName.count("CN=Delta/O=Acme"));
  ASSERT_TRUE(byName.count("CN=Beta/O=Acme"));
  const QNOTEID beta = byName["CN=Beta/O=Acme"];
  EXPECT_EQ(textOf(beta, "IsActive"), "Active");
  EXPECT_EQ(number(beta, "Load_Index"), 100);
  EXPECT_EQ(hub_->Lists().FindServer("CN=Beta/O=Acme")->noteId(), beta);
  EXPECT_TRUE(hub_->ZL().IsServerActive(beta));

  // Beta removed while it has messages: its document goes, its record stays inactive without a note id.
  r = as(book::kAnn, 13, std::to_string(beta) + US + "CN=Beta/O=Acme" + US + "0");
  EXPECT_EQ(r.code, 0u) << r.body;
  EXPECT_TRUE(lookouttest::docsOfForm(lookoutPath(), "Server", {"Server_Name"}).size() == 1);
  Server* rec = hub_->Lists().FindServer("CN=Beta/O=Acme");
  ASSERT_NE(rec, nullptr);
  EXPECT_FALSE(rec->isActive());
  EXPECT_EQ(rec->noteId(), 0u);
  EXPECT_EQ(hub_->ZL().FindServer(beta), nullptr);

  // Gamma switched off: only its document's activity changes; then removed by name.
  r = as(book::kAnn, 13, std::to_string(gamma) + US + "CN=Gamma/O=Acme" + US + "0");
  EXPECT_EQ(r.code, 0u);
  EXPECT_EQ(hub_->Lists().FindServer("Gamma/Acme"), nullptr);

  // A malformed record and a failed write stop the records: the ones not applied are given back.
  const std::string ok = std::string("0") + US + "CN=Epsilon/O=Acme" + US + "1";
  const std::string bad = std::string("7") + US + "no active flag";
  const std::string later = std::string("0") + US + "CN=Zeta/O=Acme" + US + "1";
  r = as(book::kAnn, 13, ok + RS + bad + RS + later);
  EXPECT_NE(r.code, 0u);
  EXPECT_EQ(r.body, bad + "\n" + later + "\n");
  EXPECT_NE(hub_->ZL().FindServerNoteId("CN=Epsilon/O=Acme"), 0u);
  EXPECT_EQ(hub_->ZL().FindServerNoteId("CN=Zeta/O=Acme"), 0u);
  const std::string failing = std::string("999999") + US + "CN=Eta/O=Acme" + US + "1";
  r = as(book::kAnn, 13, failing);
  EXPECT_NE(r.code, 0u);
  EXPECT_EQ(r.body, failing + "\n");
  EXPECT_EQ(as(book::kBob, 13, ok).code, 0x20003u);
}

TEST_F(HubDispatch, HistoryOfAnAlertAndProfilesLists) {
  QNOTEID a = alert("CN=Beta/O=Acme", "with history", "1", 100,
                    {{"History", std::string("first line")}, {"HasHistory", 1.0}});
  startHub();
  EXPECT_EQ(as(book::kBob, 14, std::to_string(a)).body, "first line");
  Reply r = as(book::kBob, 14, "999999");
  EXPECT_EQ(r.code, 0u);
  EXPECT_FALSE(r.body.empty());
  EXPECT_EQ(as(book::kBob, 3).code, 0u);
  EXPECT_EQ(as(book::kBob, 5).code, 0u);
  r = as(book::kBob, 8, std::string("5") + US + "0" + US + "CN=Beta/O=Acme");
  std::vector<std::string> f = split(r.body, US);
  ASSERT_EQ(f.size(), 9u) << r.body;
  EXPECT_EQ(f[0], std::to_string(a));
  EXPECT_EQ(f[5], "1");
}
}  // namespace
