// hvmail: its arguments, the defaults from the settings, the usage errors, and a memo handed to the router
// of a real server that lands in Pat Admin's mail file.
#include <gtest/gtest.h>
#include <quillo/nquillo.h>
#include <quillo/qadmin.h>

#include <filesystem>

#include "hvrt/hvparam.h"
#include "mailtool.h"
#include "os/env.h"
#include "os/fs.h"
#include "os/proc.h"
#include "testing/quillo.h"
#include "testing/servers.h"

namespace {
namespace qa = quillo::admin;

// "/T:Bob" followed by "/t:Pat Admin/Test" checks two rules at once: case does not matter and the
// later value replaces the earlier one. The two bare arguments check the same for the message.
TEST(MailArgs, SwitchesInAnyCaseTheLastBareArgumentAndTheFieldLengths) {
  MailArgs m = ParseMailArgs({"first text", "/p:secret", "/cc:Ann Archer/Acme", "/T:Bob", "/t:Pat Admin/Test",
                              "second text", "/s:Disk full", "/A:a.txt,b.txt", "/i:notes.txt", "/f:Ops"});
  EXPECT_EQ(m.message, "second text");
  EXPECT_EQ(m.password, "secret") << "/p: is the password, never the message";
  EXPECT_EQ(m.sendTo, "Pat Admin/Test");
  EXPECT_EQ(m.copyTo, "Ann Archer/Acme");
  EXPECT_EQ(m.subject, "Disk full");
  EXPECT_EQ(m.attach, "a.txt,b.txt");
  EXPECT_EQ(m.import, "notes.txt");
  EXPECT_EQ(m.from, "Ops");
  EXPECT_TRUE(m.sendToGiven && m.copyToGiven && m.subjectGiven && m.fromGiven && m.messageGiven);

  // Each value is longer than its field: 2000 becomes 1023, 700 becomes 511 and 1500 becomes 1023.
  // The result is a fresh MailArgs, so the flags of the first call are gone and sendToGiven is
  // false again.
  m = ParseMailArgs({std::string(2000, 'm'), "/S:" + std::string(700, 's'), "/A:" + std::string(1500, 'a')});
  EXPECT_EQ(m.message, std::string(1023, 'm'));
  EXPECT_EQ(m.subject, std::string(511, 's'));
  EXPECT_EQ(m.attach, std::string(1023, 'a'));
  EXPECT_FALSE(m.sendToGiven);

  // A switch alone must leave messageGiven false, since MailMain decides on the usage error by
  // that flag.
  m = ParseMailArgs({"/T:Pat"});
  EXPECT_FALSE(m.messageGiven);
}

// Runs the built hvmail as a process of its own and judges it by exit code, console text and
// delivered memos. The tests write the settings first, and the program reads them when it starts.
class MailTool : public hvtest::ServersTest {
 protected:
  void SetUp() override {
    ServersTest::SetUp();
    os::env::set("HVQUILLOPARTITION", "0");
  }
  struct Run {
    int code;
    std::string out;
  };
  Run hvmail(const std::vector<std::string>& args) {
    const std::string out = rootPath() + "/hvmail.out";
    std::vector<std::string> argv{hvtest::binDir() + "/hvmail"};
    argv.insert(argv.end(), args.begin(), args.end());
    // Standard output goes to a file: the program runs in a console of its own.
    os::env::Block e = hvtest::rootEnvironment(rootPath());
    e.set("Quillo_SubprocessConfigFileName", servers_.front()->ini());  // as a server's programs find it
    os::proc::StartOptions o;
    // Waiting for the end is what makes the exit code available. `code` starts at -1, which is no
    // MailResult, so a failed start cannot pass for one of the expected codes.
    o.mode = os::proc::StartOptions::Mode::Wait;
    o.searchPath = false;
    o.environment = &e;
    o.newConsole = true;
    int code = -1;
    EXPECT_EQ(os::proc::start(argv, o, nullptr, &code), 0u);
    const std::string console = rootPath() + "/console/hvmail.log";
    // A missing console file reads as empty text, so the test then fails on the text it looks for
    // and shows what was there.
    Run r{code, os::fs::readFile(console).value_or("")};
    // Tests call hvmail several times, so the file is removed to keep one run's output out of the
    // next one's result.
    std::filesystem::remove(console);
    return r;
  }
  // Pat Admin's mail file on Alpha, the suite's mail database, the router; "Send To" Pat by default.
  hvtest::Server& mailServer() {
    // The router task has to run, as it is what carries the memo on into Pat's mail file; the
    // interval of 1 keeps the wait in the test short.
    hvtest::Server& alpha = startServer("CN=Alpha/O=Test", {{"RouterInterval", "1"}}, {"router"});
    EXPECT_TRUE(alpha.running());
    runAs(alpha);
    const std::string data = alpha.dataDir();
    EXPECT_EQ(SetParamStringEx("Data Directory", data.c_str(), "Quillo", HV_COMPONENT_BREVANT), 1);
    // The path "mail/pat.qsf" given here must stay the same as the file created next and the one
    // patsMemos reads, or the memo is delivered where no test looks.
    EXPECT_EQ(qa::AddPerson(data + "/names.qsf", "CN=Pat Admin/O=Test", "Pat", "pat@test.example",
                            "CN=Alpha/O=Test", "mail/pat.qsf", "pw"),
              0u);
    EXPECT_EQ(qa::CreateMailFile(data + "/mail/pat.qsf", "CN=Pat Admin/O=Test"), 0u);
    // The file name must match the "Mail Database" setting below, which MailMain passes to
    // SendMemo.
    EXPECT_EQ(qa::CreateDatabase(data + "/hvmail.qsf", "HV Temp Mail", hvtest::designFile("hvmail")), 0u);
    EXPECT_EQ(SetParamStringEx("Server Name", "Alpha/Test", "Quillo", HV_COMPONENT_BREVANT), 1);
    EXPECT_EQ(SetParamStringEx("Mail Server", "Alpha/Test", "Mail", HV_COMPONENT_BREVANT), 1);
    EXPECT_EQ(SetParamStringEx("Mail Database", "hvmail.qsf", "Mail", HV_COMPONENT_BREVANT), 1);
    // The component matters: MailMain looks for "Send To" under the monitor but for the server,
    // database and copy list under HV_COMPONENT_BREVANT. Stored under the other one, the default
    // would not be found.
    EXPECT_EQ(SetParamStringEx("Send To", "Pat Admin/Test", "Mail", HV_COMPONENT_MONITOR), 1);
    return alpha;
  }
  // The subjects and bodies of the memos in Pat's mail file.
  static std::vector<std::pair<std::string, std::string>> patsMemos() {
    // Reads the mail file anew on each call, so a test can poll it. The buffers are larger than
    // the longest subject (511) and message (1023), and start empty, so an absent item compares as
    // "".
    std::vector<std::pair<std::string, std::string>> out;
    hvtest::forEachDoc("mail/pat.qsf", [&](QNOTEHANDLE n) {
      char subject[600] = "", body[1100] = "";
      QSFItemGetText(n, "Subject", subject, sizeof subject);
      QSFItemGetText(n, "Body", body, sizeof body);
      out.emplace_back(subject, body);
    });
    return out;
  }
};

// Starts a server without mailServer(), so no "Send To" exists and a message alone is not enough.
TEST_F(MailTool, UsageErrorsSendNothing) {
  hvtest::Server& alpha = startServer("CN=Alpha/O=Test");
  ASSERT_TRUE(alpha.running());
  ASSERT_EQ(SetParamStringEx("Data Directory", alpha.dataDir().c_str(), "Quillo", HV_COMPONENT_BREVANT), 1);
  Run r = hvmail({"only a message"});
  EXPECT_EQ(r.code, kMailUsage);
  EXPECT_NE(r.out.find("The \"Send To\" parameter was not found.\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Incorrect arguments!\nUsage: testmail <Message> [/F:name]\n"), std::string::npos);
  // The text spans several of the usage lines, so this also checks their order and the blank line
  // between the syntax and the explanations.
  EXPECT_NE(r.out.find("[/I:file name]\n\n          /F:  To specify who"), std::string::npos) << r.out;

  // The opposite case: the recipient is given and the message is missing. The password is passed
  // along to check that it is not taken for the message and does not show up in the output.
  r = hvmail({"/T:Pat Admin/Test", "/p:hunter2"});
  EXPECT_EQ(r.code, kMailUsage);
  EXPECT_NE(r.out.find("Mail message was not found\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("hunter2"), std::string::npos) << "the password is never printed";
}

TEST_F(MailTool, AMemoReachesPatAdminsMailFileWithTheDefaults) {
  mailServer();
  Run r = hvmail({"disk full on Alpha"});
  ASSERT_EQ(r.code, kMailSent) << r.out;
  EXPECT_NE(r.out.find("HVMAIL"), std::string::npos) << "the banner\n" << r.out;
  // Two bare arguments, of which "second" must arrive, and a subject that replaces the default
  // one.
  r = hvmail({"/s:Weekly", "/P:secret", "first", "second"});
  ASSERT_EQ(r.code, kMailSent) << r.out;
  // Exit code 0 only says that the memo was handed on; the router delivers later, so the test
  // waits for both memos.
  ASSERT_TRUE(hvtest::waitFor([] { return patsMemos().size() == 2; })) << patsMemos().size();
  auto memos = patsMemos();
  // Delivery order is not fixed. Sorted by subject, "HVMAIL" comes before "Weekly", which makes
  // the indexes below certain.
  std::sort(memos.begin(), memos.end());
  EXPECT_EQ(memos[0], std::make_pair(std::string("HVMAIL"), std::string("disk full on Alpha")));
  EXPECT_EQ(memos[1], std::make_pair(std::string("Weekly"), std::string("second")));

  // A mail server nobody runs: the memo is not handed on and the error says so.
  ASSERT_EQ(SetParamStringEx("Mail Server", "Nowhere/Test", "Mail", HV_COMPONENT_BREVANT), 1);
  // "Send To" is still set from mailServer(), so the call passes the usage checks and fails only
  // in SendMemo.
  r = hvmail({"lost"});
  EXPECT_EQ(r.code, kMailNotSent) << r.out;
  EXPECT_NE(r.out.find("Error: Mail could not be sent: "), std::string::npos) << r.out;
}
}  // namespace
