// The Availability trigger against real servers: a database of the watched server opened over the network,
// its port probed, the mail probe through a router with an echo domain; the same server stopped, and this
// server's own server document missing, each with the result texts of the trigger.
#include <gtest/gtest.h>
#include <quillo/qadmin.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "agent.h"
#include "evaluators/hvavail.h"
#include "hvnrt/hvprobe.h"
#include "hvnrt/hvtrigstate.h"
#include "hvrt/hvparam.h"
#include "params.h"
#include "plugins.h"
#include "testing/monitordocs.h"
#include "testing/quillo.h"
#include "testing/servers.h"

namespace {

namespace qa = quillo::admin;
constexpr const char* kAlpha = "CN=Alpha/O=Test";
constexpr const char* kBeta = "CN=Beta/O=Test";
constexpr const char* kUser = "CN=Probe User/O=Test";

bool logHas(const std::string& part) {
  for (const auto& l : hvtest::serverLogTexts())
    if (l.find(part) != std::string::npos) return true;
  return false;
}

// This process works as Alpha, whose router answers the echo domain, and evaluates as the agent of Beta
// would: Beta's databases and port are reached over the network, so stopping Beta shows.
class AvailabilityTest : public hvtest::ServersTest {
 protected:
  void SetUp() override {
    hvtest::ServersTest::SetUp();
    alpha_ = &addServer(
        kAlpha, {{"RouterInterval", "50"}, {"EchoDomains", "echo.test"}, {"Ports", "TCPIP,SPX"}}, {"router"});
    beta_ = &addServer(kBeta);
    // Both start at once: the start is most of this test's time.
    std::thread second([this] { beta_->start(); });
    alpha_->start();
    second.join();
    ASSERT_TRUE(alpha_->running() && beta_->running());
    runAs(*alpha_);
    ASSERT_EQ(session_.Initialize(801, 0, nullptr, 0), 0u);
    ASSERT_EQ(SetParamStringEx("Server Name", "Beta/Test", "Quillo", HV_COMPONENT_BREVANT), 1);
    ASSERT_EQ(SetParamStringEx("Mail Server", "Alpha/Test", "Mail", HV_COMPONENT_BREVANT), 1);
    ASSERT_EQ(SetParamIntEx("Probe Pass Wait", 200, "Mail", HV_COMPONENT_BREVANT), 1);
    updateAgentSettings([&](AgentSettings& s) {
      s.serverName = "Beta/Test";
      s.dataDirectory = beta_->dataDir();
    });
    RegisterAvailabilityEvaluator();
    const std::string mail = alpha_->dataDir() + "/mail/";
    ASSERT_EQ(qa::CreateDatabase(mail + "probe.qsf", "Probe", doctest::designFile("hvmail")), 0);
    ASSERT_EQ(qa::CreateDatabase(mail + "nobody.qsf", "Nobody", doctest::designFile("hvmail")), 0);
    ASSERT_EQ(
        qa::AddPerson(alpha_->dataDir() + "/names.qsf", kUser, "probe", "", kAlpha, "mail/probe.qsf", ""), 0);
    ASSERT_EQ(qa::CreateDatabase(beta_->dataDir() + "/avail.qsf", "Watched", ""), 0);
  }
  void TearDown() override {
    if (trigger_) FreeTriggerInfo(trigger_, 1, 1, 1);
    evaluatorTable() = EvaluatorTable{};
    publishAgentSettings(std::make_shared<const AgentSettings>());
    session_.Term();
    hvtest::ServersTest::TearDown();
  }

  AVAILABILITY_TRIGGER_INFO& fresh(int type, int timeout) {
    if (trigger_) FreeTriggerInfo(trigger_, 1, 1, 1);
    trigger_ = static_cast<trigger_info*>(std::calloc(1, sizeof(trigger_info)));
    InitTriggerInfo(trigger_);
    trigger_->basic.kind = AVAILABILITY_TRIGGER;
    os::text::copyTo(trigger_->basic.Description, "watch");
    AVAILABILITY_TRIGGER_INFO& a = trigger_->condition.availability;
    a.Type = type;
    a.Timeout = timeout;
    return a;
  }
  AVAILABILITY_TRIGGER_INFO& database(const std::string& name) {
    AVAILABILITY_TRIGGER_INFO& a = fresh(1, 30);
    os::text::copyTo(a.dbname, name);
    os::text::copyTo(a.fullPath, beta_->dataDir() + "/" + name);
    return a;
  }
  AVAILABILITY_TRIGGER_INFO& port(int timeout) {
    AVAILABILITY_TRIGGER_INFO& a = fresh(0, timeout);
    a.Port = beta_->port();
    return a;
  }
  AVAILABILITY_TRIGGER_INFO& mail(const char* smtp, const char* mailFile, const char* address, int timeout) {
    AVAILABILITY_TRIGGER_INFO& a = fresh(0, timeout);
    a.Port = 25;  // nothing listens there: the port probe must not run for another SMTP server
    a.mailCheck = 1;
    os::text::copyTo(a.SMTPServer, smtp);
    os::text::copyTo(a.MailFile, mailFile);
    os::text::copyTo(a.Address, address);
    a.availWork2 = -2;
    a.availWork3 = -3;
    return a;
  }
  // Through the dispatch entry, as the agent's cycle calls it.
  int evaluate() {
    EvalCall call{trigger_, 0, "hvserver.qsf", nullptr, 0, &session_};
    return evaluatorTable().evaluate[AVAILABILITY_TRIGGER](call);
  }

  hvtest::Server* alpha_ = nullptr;
  hvtest::Server* beta_ = nullptr;
  OQQuilloSession session_;
  trigger_info* trigger_ = nullptr;
};

TEST_F(AvailabilityTest, DatabasePortAndMailProbeThenTheServerStoppedAndItsDocumentGone) {
  // The database opens through Beta's port in time.
  AVAILABILITY_TRIGGER_INFO* a = &database("avail.qsf");
  EXPECT_EQ(evaluate(), kEvalFalse) << a->availText2;
  EXPECT_EQ(a->availWork1, 0);
  a = &database("gone.qsf");
  EXPECT_EQ(CheckDatabaseAvailability(trigger_), 1);
  EXPECT_NE(std::string(a->availText2), "") << "the platform's text of the failed open";

  a = &port(5);
  EXPECT_EQ(evaluate(), kEvalFalse) << a->availText2;

  // The mail probe, only: its SMTP server is not this server.
  a = &mail("Alpha/Test", "mail/probe.qsf", "probe@echo.test", 30);
  EXPECT_EQ(evaluate(), kEvalFalse) << a->availText2;
  EXPECT_STREQ(a->availText1, kUser) << "the probe user stays in the record";
  EXPECT_GE(a->availWork2, 0);
  EXPECT_LT(a->availWork2, 20);
  EXPECT_GE(a->availWork3, 0);
  EXPECT_LT(a->availWork3, 20);
  EXPECT_EQ(a->availWork1, a->availWork2 + a->availWork3);

  // The main thread holds the probe lock for the agent's life: a probe made there waits for its answer too.
  ASSERT_EQ(CreateAgentLocks(), 0u);
  agent().mailProbeLock.lock();
  a = &mail("Alpha/Test", "mail/probe.qsf", "probe@echo.test", 30);
  EXPECT_EQ(evaluate(), kEvalFalse) << a->availText2;
  EXPECT_GE(a->availWork3, 0);
  agent().mailProbeLock.unlock();
  DestroyAgentLocks();

  // From here on the probe mail file is emptied after each probe.
  ASSERT_EQ(SetParamIntEx("Purge Mail File", 1, "Mail", HV_COMPONENT_BREVANT), 1);
  struct Case {
    const char* smtp;
    const char* file;
    const char* address;
    int timeout;
    int result;
    const char* text;
  } cases[] = {
      {"Alpha/Test", "mail/probe.qsf", "someone@far.test", 1, HV_PROBE_NO_ANSWER,
       "No response was received from the mail address someone@far.test.  The SMTP server, Alpha/Test, may "
       "be "
       "having problems routing mail to the internet."},
      {"Gamma/Test", "mail/probe.qsf", "someone@far.test", 0, HV_PROBE_NOTHING,
       "The SMTP server, Gamma/Test, cannot be reached.  The SMTP server or a server hop from Beta/Test may "
       "be "
       "down."},
      // no owner of the file: not a failure of the service
      {"Gamma/Test", "mail/nobody.qsf", "someone@far.test", 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address + std::string(" via ") + c.smtp);
    a = &mail(c.smtp, c.file, c.address, c.timeout);
    EXPECT_EQ(CheckServerAvailability(trigger_, &session_), c.result);
    EXPECT_STREQ(a->availText2, c.text);
    if (c.result == HV_PROBE_NO_ANSWER) {
      // its trace report came before the time-out: nothing more arrives for it
      int left = 0;
      hvtest::forEachDoc(alpha_->dataDir() + "/mail/probe.qsf", [&](QNOTEHANDLE) { ++left; });
      EXPECT_EQ(left, 0) << "purged";
    }
  }
  EXPECT_EQ(a->availWork2, -2) << "no probe was sent: the delays keep their values";
  EXPECT_EQ(a->availWork3, -3);
  EXPECT_TRUE(
      logHas("An invalid mail file, mail/nobody.qsf, was given or a mail user for the file could not be "
             "found in the NAB."));
  EXPECT_TRUE(logHas("Trigger watch, Availability mail/nobody.qsf"));

  // Beta stopped: its database does not open, its port does not answer.
  ASSERT_TRUE(beta_->stop());
  a = &database("avail.qsf");
  EXPECT_EQ(evaluate(), kEvalTrue);
  EXPECT_NE(std::string(a->availText2), "");
  a = &port(0);
  EXPECT_EQ(CheckServerAvailability(trigger_, &session_), 3);
  EXPECT_EQ(std::string(a->availText2).rfind("Cannot establish connection: ", 0), 0u) << a->availText2;

  // An address book that cannot be read (a session not open makes the platform throw): no server document is
  // found, the evaluation returns with the port failed, and the failure is logged.
  OQQuilloSession closed;
  a = &port(5);
  EXPECT_EQ(CheckServerAvailability(trigger_, &closed), 1);
  EXPECT_STREQ(a->availText2, "Unable to Get Server Document. The server doc wanted is Alpha/Test");
  EXPECT_TRUE(logHas("GetServerDocument/CheckServerAvailability"));

  // Without this server's server document the host is unknown: the port counts as failed, not as answered.
  QNOTEID id = 0;
  hvtest::forEachDoc(alpha_->dataDir() + "/names.qsf", [&](QNOTEHANDLE n) {
    if (hvtest::itemText(n, "Form") == "Server" && hvtest::itemText(n, "ServerName") == kAlpha)
      qcNoteHeaderGet(n, QHDR_ID, &id);
  });
  ASSERT_NE(id, 0u);
  hvtest::withDb(alpha_->dataDir() + "/names.qsf",
                 [&](QDBHANDLE db) { ASSERT_EQ(QSFNoteDelete(db, id, 0), 0); });
  a = &port(5);
  EXPECT_EQ(evaluate(), kEvalTrue);
  EXPECT_STREQ(a->availText2, "Unable to Get Server Document. The server doc wanted is Alpha/Test");
  EXPECT_TRUE(
      logHas("Halvern Monitor : ERROR - Unable to Get Server Document. The server doc wanted is Alpha/Test"));
}

}  // namespace
