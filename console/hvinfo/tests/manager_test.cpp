// The handler manager in this process: logins against the address book and the console database's access
// list, the user cache and the back-off on the clock of the test, the control task, the handler table, and
// the parameter handler on the registry and on the parameter database.
#include "server/manager.h"

#include <gtest/gtest.h>

#include <memory>

#include "console_fixture.h"
#include "hvnrt/HVParamCInterface.h"
#include "hvrt/hvstrings.h"
#include "os/clock.h"
#include "server/taskmain.h"
#include "task.h"

namespace {
using namespace consoletest;
using hvinfo::handlerManager;

// The result code and the text a call left in the request's body, which it takes as input and
// overwrites with its reply.
struct Reply {
  std::uint32_t result;
  std::string text;
};

// Requests go to the manager as direct calls, with no connection behind them, so a test that
// depends on the peer's address has to name it with setPeer first.
class Manager : public ManagerRoot {
 protected:
  // Task 4 goes to the control entry point and every other task number to the dispatcher. The body
  // is taken by value because the call writes its reply into it, and the caller's string has to
  // stay as it was.
  Reply request(std::uint8_t task, std::uint8_t command, std::string body) {
    MsgHeader header(2, task, command, 0);
    std::uint32_t r = task == 4 ? manager_->hMgrControl(header, body) : manager_->hMgrDispatch(header, body);
    return {r, body};
  }
  Reply level(const std::string& user, const std::string& password) {
    return request(4, '}', login(user, password));
  }
  // Every user but Ann is sent with Bob's password, so a request for a third user has to be built
  // with request and login, as the one for Cid is.
  Reply param(std::uint8_t command, const std::string& user, const std::string& fields) {
    const std::string password = user == book::kAnn ? book::kAnnPassword : book::kBobPassword;
    return request(3, command, login(user, password) + fields);
  }
  // Each value gets a separator after it, the last one too. A read therefore appends its final
  // field bare: fields({"4", "Logs"}) + "Log Level" gives 4, Logs and Log Level with two
  // separators between them.
  static std::string fields(std::initializer_list<std::string> values) {
    std::string out;
    for (const auto& v : values) out += v + kGS;
    return out;
  }
  // The call's result is not looked at. The buffer starts empty, so a parameter for which nothing
  // is written into it reads as "", which the refusal test counts on.
  static std::string registryText(const char* name, const char* section, int component) {
    char out[256] = "";
    GetParamStringEx(name, out, section, component);
    return out;
  }
};

TEST_F(Manager, LoginRepliesTheConsoleAccessLevel) {
  // With a password that verifies, Cid's level of 0 can only come from the access list and not
  // from a failed login.
  ASSERT_EQ(qa::SetPersonPassword(data_ + "/names.qsf", book::kCid, "cid-secret"), 0u);
  const struct {
    std::string user, password;
    std::uint32_t result;
    std::string reply;
  } cases[] = {
      {book::kAnn, book::kAnnPassword, 0, "3"},
      {"ann archer/acme", book::kAnnPassword, 0, "3"},  // another form and case of the name
      {book::kBob, book::kBobPassword, 0, "1"},
      {book::kCid, "cid-secret", 0, "0"},  // known, but no access to the console database
      {book::kAnn, "wrong", 0x20003, ""},
      {"CN=Nobody/O=Acme", "x", 0x20003, ""},
  };
  for (const auto& c : cases) {
    Reply r = level(c.user, c.password);
    EXPECT_EQ(r.result, c.result) << c.user << " " << r.text;
    if (c.result == 0) {
      EXPECT_EQ(r.text, c.reply) << c.user;
    } else {
      // The reply column is empty for refused logins because only the presence of some error text
      // is required, not its wording.
      EXPECT_FALSE(r.text.empty()) << c.user;
    }
  }
  // Known without access: a handler task refuses what the control task reports as level 0.
  EXPECT_EQ(request(3, 1, login(book::kCid, "cid-secret") + fields({"4", "Logs"}) + "Log Level").result,
            0x20003u);
}

TEST_F(Manager, ControlCommandsPrefixesAndTasksWithoutHandlers) {
  const struct {
    std::uint8_t task, command;
    std::string body;
    std::uint32_t result;
    std::string reply;
  } cases[] = {
      {4, '~', "", 0, "28.01"},
      {4, 0x80 | '~', std::string("\x02\x00", 2), 0, "28.01"},
      {4, 0, "", 0x20002, ""},
      {9, 0, "", 0x20001, "Error: There is no valid handler for task: 9"},
      {2, 0, "", 0x20001, "Error: There is no valid handler for task: 2"},
      {40, 0, "", 0x20001, "Error: There is no valid handler for task: 16"},
      // The version needs no credentials; the prefix's format version does not bind it.
      {3, 0x7f, "", 0, "3"},
      {3, 0xff, std::string("\x04\x00", 2), 0, "3"},
      // Bit 7 without its two bytes.
      {3, 0x81, "\x03", 0x20002, "Error: The request has no format version."},
      {4, 0x80 | '}', "", 0x20002, ""},
  };
  for (const auto& c : cases) {
    Reply r = request(c.task, c.command, c.body);
    EXPECT_EQ(r.result, c.result) << int(c.task) << "/" << int(c.command);
    // An empty reply column means that the text is not compared, so rows such as task 4 with
    // command 0 check the result code alone.
    if (!c.reply.empty()) {
      EXPECT_EQ(r.text, c.reply) << int(c.task) << "/" << int(c.command);
    }
  }
  // A format newer than the handler reads: its highest format in the reply.
  Reply r = request(3, 0x81, std::string("\x04\x00", 2) + login(book::kAnn, book::kAnnPassword) + "4");
  // 0x81 is command 1 with bit 7 set, and the two bytes after it give format 4. The handler reads
  // up to 3, so the request fails despite Ann's valid login, and the reply is the same "3" that
  // command 0x7f gives.
  EXPECT_EQ(r.result, 0x21000u);
  EXPECT_EQ(r.text, "3");
}

TEST_F(Manager, ParametersAreReadAndSetOnTheRegistryAndTheParameterDatabase) {
  // Written directly to the registry under the monitor component, which a request names as "0";
  // "4" in a request stands for HV_COMPONENT_BREVANT.
  ASSERT_EQ(SetParamIntEx("Monitoring Frequency", 5, "HVAgent", HV_COMPONENT_MONITOR), 1);
  Reply r = param(1, book::kBob, fields({"4", "Logs"}) + "Logs Directory");
  EXPECT_EQ(r.result, 0u) << r.text;
  // A read replies category, server, name, value and type. Only the category is followed by kGS,
  // the rest are split by kRS, and the type is S for a string and N for a number.
  EXPECT_EQ(r.text, std::string("Logs") + kGS + "Local" + kRS + "Logs Directory" + kRS + logs_ + kRS + "S");
  r = param(1, book::kBob, fields({"0", "HVAgent"}) + "Monitoring Frequency");
  EXPECT_EQ(r.text,
            std::string("HVAgent") + kGS + "Local" + kRS + "Monitoring Frequency" + kRS + "5" + kRS + "N");

  // Numbers as the C library reads them; the type field is optional.
  const struct {
    std::string value;
    int stored;
  } numbers[] = {{"12abc", 12}, {"abc", 0}, {"40", 40}};
  for (const auto& n : numbers) {
    r = param(3, book::kAnn, fields({"0", "HVAgent", "Monitoring Frequency", "Local", n.value}));
    EXPECT_EQ(r.result, 0u) << r.text;
    EXPECT_EQ(r.text, "");
    // Starts at -1 so that a look-up which stores nothing cannot pass for the 0 expected from
    // "abc".
    int v = -1;
    GetParamIntEx("Monitoring Frequency", &v, "HVAgent", HV_COMPONENT_MONITOR);
    EXPECT_EQ(v, n.stored) << n.value;
  }
  // Here the optional type field follows the value as a bare "0"; the numeric sets above end at
  // the value's separator.
  r = param(2, book::kAnn, fields({"0", "Mail", "Subject", "Local", "disk full"}) + "0");
  EXPECT_EQ(r.result, 0u) << r.text;
  EXPECT_EQ(registryText("Subject", "Mail", HV_COMPONENT_MONITOR), "disk full");

  // Another server's value goes into a parameter document, which the listing of the component shows.
  r = param(2, book::kAnn, fields({"0", "Paging", "Pager ID", "Beta/Acme", "4711"}));
  EXPECT_EQ(r.result, 0u) << r.text;
  // The category and name are those of the value set for Beta, so the server name alone tells the
  // two apart. The listing below has to show 0815 and not 4711.
  r = param(2, book::kAnn, fields({"0", "Paging", "Pager ID", "Alpha/Acme", "0815"}));
  EXPECT_EQ(r.result, 0u) << r.text;
  r = param(0, book::kBob, "0");
  EXPECT_EQ(r.result, 0u) << r.text;
  EXPECT_NE(r.text.find(std::string("Paging") + kGS), std::string::npos) << r.text;
  EXPECT_NE(r.text.find(std::string("Pager ID") + kRS + "0815" + kRS + "S"), std::string::npos) << r.text;
  EXPECT_EQ(r.text.find("4711"), std::string::npos) << r.text;  // not this server's
}

TEST_F(Manager, SetsBeyondTheAllowListOrTheLevelAreRefused) {
  // Kept to show after the loop that the refused set to /tmp changed nothing.
  const std::string before = registryText("Logs Directory", "Logs", HV_COMPONENT_BREVANT);
  const struct {
    const char* why;
    std::string user;
    std::uint8_t command;
    std::string fields;
    std::uint32_t result;
  } cases[] = {
      {"reader", book::kBob, 2, fields({"0", "Mail", "Subject", "Local", "x"}), 0x20003},
      {"directory", book::kAnn, 2, fields({"4", "Logs", "Logs Directory", "Local", "/tmp"}), 0x50001},
      {"program", book::kAnn, 2, fields({"0", "Recycle", "Action Program", "Local", "/bin/sh"}), 0x50001},
      {"port", book::kAnn, 3, fields({"0", "HVAZL", "Port", "Local", "25"}), 0x50001},
      {"installed mask", book::kAnn, 3, fields({"5", "Setup", "Installed", "Local", "31"}), 0x50001},
      {"backslash", book::kAnn, 2, fields({"0", "Mail\\..\\Logs", "Subject", "Local", "x"}), 0x50001},
      {"empty name", book::kAnn, 2, fields({"0", "Mail", "", "Local", "x"}), 0x50001},
      {"no fields", book::kAnn, 2, "", 0x50001},
      {"separator", book::kAnn, 3, std::string("0") + kGS + "HVAgent" + kFS + "Debug", 0x50001},
  };
  // Bob's row fails on his level with 0x20003. All the others are sent by Ann, whose level allows
  // sets, so their 0x50001 comes from the parameter or the form of the request.
  for (const auto& c : cases) {
    Reply r = param(c.command, c.user, c.fields);
    EXPECT_EQ(r.result, c.result) << c.why << ": " << r.text;
  }
  EXPECT_EQ(param(2, book::kAnn, "").text,
            "Param Msg Handler - SetStringParameter: Param Msg Handler - invalid parameter");
  EXPECT_EQ(registryText("Logs Directory", "Logs", HV_COMPONENT_BREVANT), before);
  // Neither the reader's set nor the malformed ones stored a subject. This needs a registry that
  // does not carry over the "disk full" which an earlier test stores under the same name.
  EXPECT_EQ(registryText("Subject", "Mail", HV_COMPONENT_MONITOR), "");
  // A read whose category ends with the wrong separator.
  EXPECT_EQ(param(1, book::kBob, std::string("4") + kGS + "Logs" + kFS + "Log Level").result, 0x50001u);
}

TEST_F(Manager, SecretsLeaveMaskedAndTheMaskSavedBackKeepsThem) {
  ASSERT_EQ(SetParamStringEx("SMTP Password", "hunter2", "Mail", HV_COMPONENT_MONITOR), 1);
  Reply r = param(1, book::kBob, fields({"0", "Mail"}) + "SMTP Password");
  EXPECT_EQ(r.text, std::string("Mail") + kGS + "Local" + kRS + "SMTP Password" + kRS + HVPARAM_SECRET_MASK +
                        kRS + "S");
  r = param(0, book::kBob, "0");
  EXPECT_EQ(r.text.find("hunter2"), std::string::npos);
  // Saving the mask back reports success but must not store the mask itself; the registry check
  // below shows that the old password is still there.
  r = param(2, book::kAnn, fields({"0", "Mail", "SMTP Password", "Local", HVPARAM_SECRET_MASK}));
  EXPECT_EQ(r.result, 0u) << r.text;
  // A real new value for the secret is refused even for a manager, unlike the mask.
  r = param(2, book::kAnn, fields({"0", "Mail", "SMTP Password", "Local", "changed"}));
  EXPECT_EQ(r.result, 0x50001u);
  EXPECT_EQ(registryText("SMTP Password", "Mail", HV_COMPONENT_MONITOR), "hunter2");
  EXPECT_EQ(readLog("nhvinfo.log").find("hunter2"), std::string::npos);
}

TEST_F(Manager, CachedUsersExpireAndLoseAccessAtOnce) {
  os::clock::Fake clock({1800000000, 0});
  // Replaces the fixture's manager once the fake clock is in place, so that the cache starts empty
  // and its times come from the clock the test moves.
  manager_ = std::make_unique<handlerManager>(session_);
  manager_->hMgrInit(0);
  EXPECT_EQ(level(book::kAnn, book::kAnnPassword).text, "3");
  ASSERT_EQ(qa::SetPersonPassword(data_ + "/names.qsf", book::kAnn, "new-secret"), 0u);
  // Within the cache's life the old password still passes, and the new one is verified on its own.
  clock.advance(4 * 60 * 1000);
  EXPECT_EQ(level(book::kAnn, book::kAnnPassword).result, 0u);
  EXPECT_EQ(level(book::kAnn, "new-secret").text, "3");
  // 240000 + 60001 makes 300001 ms since the first login, just past five minutes. The old
  // password's use at four minutes did not extend its life.
  clock.advance(60 * 1000 + 1);
  EXPECT_EQ(level(book::kAnn, book::kAnnPassword).result, 0x20003u);
  EXPECT_EQ(level(book::kAnn, "new-secret").text, "3");

  // The level is read for every request, cached or not.
  EXPECT_EQ(level(book::kBob, book::kBobPassword).text, "1");
  // Bob logged in just above and the clock has not moved, so the refusal that follows comes from
  // the access list and not from an expired cache entry.
  ASSERT_EQ(qa::SetAcl(console_, book::kBob, 0, 0), 0u);
  EXPECT_EQ(param(1, book::kBob, fields({"4", "Logs"}) + "Log Level").result, 0x20003u);
}

TEST_F(Manager, RepeatedFailuresHoldBackTheNameFromThatPeer) {
  os::clock::Fake clock({1800000000, 0});
  manager_ = std::make_unique<handlerManager>(session_);
  manager_->hMgrInit(0);
  manager_->setPeer("127.0.0.7");
  // Five failures start the hold. Each guess is a different password, so they are counted by name
  // and peer and not by the password tried.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(level(book::kBob, "guess-" + std::to_string(i)).result, 0x20003u);
  // Now even the right password waits out the hold from that peer.
  Reply r = level(book::kBob, book::kBobPassword);
  EXPECT_EQ(r.result, 0x20003u);
  // The result code is the one a wrong password gets; only the text tells a hold from a failed
  // check.
  EXPECT_NE(r.text.find("Too many failed logins"), std::string::npos) << r.text;
  // Another name from the same peer, and the name from another peer, are verified.
  EXPECT_EQ(level(book::kAnn, book::kAnnPassword).text, "3");
  manager_->setPeer("127.0.0.8");
  EXPECT_EQ(level(book::kBob, book::kBobPassword).text, "1");
  // A hold ends after its time; the failures that led to it dropped the name's cached logins.
  manager_->setPeer("127.0.0.7");
  // Ann's right password was accepted from this peer a few lines up. After these five failures it
  // is refused too, so an earlier good login does not get round the hold.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(level(book::kAnn, "guess-" + std::to_string(i)).result, 0x20003u);
  EXPECT_EQ(level(book::kAnn, book::kAnnPassword).result, 0x20003u);
  // The hold is over once exactly 30 seconds have passed, with no further margin.
  clock.advance(30 * 1000);
  EXPECT_EQ(level(book::kAnn, book::kAnnPassword).text, "3");

  const std::string log = readLog("nhvinfo.log");
  EXPECT_NE(log.find("Console login failed: user CN=Bob Baker/OU=Sales/O=Acme from 127.0.0.7"),
            std::string::npos)
      << log;
  // The log names the user and the peer but must hold neither the guessed passwords nor the right
  // one that was sent during the hold.
  EXPECT_EQ(log.find("guess-"), std::string::npos);
  EXPECT_EQ(log.find(book::kBobPassword), std::string::npos);
}

TEST_F(Manager, TheTaskReleasesBothMessageCataloguesWhenItEnds) {
  // Both catalogues have to be loaded before the task runs, or finding them released afterwards
  // would prove nothing.
  ASSERT_NE(GetStringPtr(1), nullptr);
  ASSERT_NE(pmtrGetStringPtr(20007), nullptr);
  char program[] = "hvinfo", wrong[] = "/X";
  char* argv[] = {program, wrong, nullptr};
  // The unknown argument makes the task log an error and return instead of serving, so the test
  // can call it directly.
  hvinfo::HVInfoTaskMain(session_, 2, argv);
  EXPECT_NE(readLog("nhvinfo.log").find("Incorrect arguments!"), std::string::npos) << readLog("nhvinfo.log");
  EXPECT_EQ(FreeStringPtrs(), 0) << "the task released the catalogue";
  // The next look-ups build them again.
  EXPECT_STREQ(pmtrGetStringPtr(20007), "Initialization Failed - Process already active.");
  // Still 0 although pmtrGetStringPtr has just loaded its texts: this function counts only the
  // catalogue behind GetStringPtr. The 1 below shows that it does report that one when loaded.
  EXPECT_EQ(FreeStringPtrs(), 0);
  ASSERT_NE(GetStringPtr(1), nullptr);
  EXPECT_EQ(FreeStringPtrs(), 1);
}

TEST(AccessTable, SetsNeedAManagerAndEverythingElseAReader) {
  EXPECT_EQ(hvinfo::LeastAccess(3, 0), HV_ACCESS_READER);
  EXPECT_EQ(hvinfo::LeastAccess(3, 1), HV_ACCESS_READER);
  EXPECT_EQ(hvinfo::LeastAccess(3, 2), HV_ACCESS_MANAGER);
  EXPECT_EQ(hvinfo::LeastAccess(3, 3), HV_ACCESS_MANAGER);
  // Command 2 needs a manager for task 3 only; the same number on task 5 is open to a reader.
  EXPECT_EQ(hvinfo::LeastAccess(5, 2), HV_ACCESS_READER);
}

TEST(AccessTable, PerformanceManagerChangesNeedAnAuthorAndARecycleAManager) {
  // The two loops together cover commands 0 to 9 of task 10, so moving one between reading and
  // changing fails here.
  for (std::uint8_t read : {0, 3, 5, 7, 9})
    EXPECT_EQ(hvinfo::LeastAccess(10, read), HV_ACCESS_READER) << int(read);
  for (std::uint8_t change : {1, 2, 4, 6, 8})
    EXPECT_EQ(hvinfo::LeastAccess(10, change), HV_ACCESS_AUTHOR) << int(change);
  EXPECT_EQ(hvinfo::LeastAccess(6, 0), HV_ACCESS_AUTHOR);
  EXPECT_EQ(hvinfo::LeastAccess(6, 1), HV_ACCESS_AUTHOR);
  EXPECT_EQ(hvinfo::LeastAccess(6, 2), HV_ACCESS_MANAGER);
}

}  // namespace
