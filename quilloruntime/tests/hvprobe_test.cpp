// The mail probe: the traced probe memo, its refusal without an owner of the probe mail file, the wait that
// ends at the time-out or when the lock's owner lets go, the emptying of the probe mail file; and through a
// real server's router, the trace report and the answer of its echo domain with their delays.
#include "hvnrt/hvprobe.h"

#include <gtest/gtest.h>
#include <quillo/qadmin.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "hvrt/hvparam.h"
#include "hvrt/hvsync.h"
#include "stop_request.h"
#include "testing/monitordocs.h"
#include "testing/nativeroot.h"
#include "testing/quillo.h"
#include "testing/servers.h"

namespace {

namespace qa = quillo::admin;

// The probe's settings: this server and its mail server, and passes of `passMs` instead of 20 seconds.
void probeSettings(const char* server, int passMs) {
  ASSERT_EQ(SetParamStringEx("Server Name", server, "Quillo", HV_COMPONENT_BREVANT), 1);
  ASSERT_EQ(SetParamStringEx("Mail Server", server, "Mail", HV_COMPONENT_BREVANT), 1);
  ASSERT_EQ(SetParamIntEx("Probe Pass Wait", passMs, "Mail", HV_COMPONENT_BREVANT), 1);
}

struct Probe {
  std::uint16_t code = 0;
  std::int32_t trace = -7, reply = -8;  // what the caller had: kept when nothing was sent
  std::string user;
};

Probe probe(const char* smtp, const char* address, const std::string& user, int traceStart, int timeout,
            int purge = 0, HVHANDLE* lock = nullptr) {
  Probe p;
  char name[256];
  std::snprintf(name, sizeof name, "%s", user.c_str());
  p.code =
      MailProbe(smtp, "mail/probe.qsf", name, traceStart, timeout, address, &p.trace, &p.reply, purge, lock);
  p.user = name;
  return p;
}

std::vector<std::string> forms(const std::string& db) {
  std::vector<std::string> out;
  hvtest::forEachDoc(db, [&](QNOTEHANDLE n) { out.push_back(hvtest::itemText(n, "Form")); });
  return out;
}

class ProbeTest : public nrttest::QuilloTest {
 protected:
  void SetUp() override {
    sharedBook_ = true;
    nrttest::QuilloTest::SetUp();
    if (HasFatalFailure()) return;
    probeSettings("Alpha/Acme", 20);
    ASSERT_EQ(qa::CreateDatabase(data_ + "/mail.box", "Mail Router Mailbox", qa::DesignFile("mailbox")), 0);
    ASSERT_EQ(qa::CreateDatabase(data_ + "/mail/probe.qsf", "Probe", doctest::designFile("hvmail")), 0);
  }
};

TEST_F(ProbeTest, AProbeMailFileWithoutOwnerSendsNothingAndIsStillEmptied) {
  ASSERT_EQ(qa::WriteDocument(data_ + "/mail/probe.qsf", "Memo", {{"Subject", qa::ItemValue::text("old")}}),
            0);
  Probe p = probe("Alpha/Acme", "probe@echo.test", "", 20, 60, 1);
  EXPECT_EQ(p.code, HV_PROBE_NO_USER);
  EXPECT_EQ(p.trace, -7) << "the delays are left alone when nothing was sent";
  EXPECT_EQ(p.reply, -8);
  EXPECT_EQ(p.user, "NOT FOUND");
  EXPECT_TRUE(forms("mail.box").empty());
  EXPECT_TRUE(forms("mail/probe.qsf").empty()) << "purged whether the probe was sent or not";
}

TEST_F(ProbeTest, WithoutTraceOrAnswerTheTimeOutGivesTheStartValues) {
  // Reports that were there before the probe was sent do not count.
  ASSERT_EQ(qa::WriteDocument(
                data_ + "/mail/probe.qsf", "Trace Report",
                {{"Subject", qa::ItemValue::text("x")}, {"MailServer", qa::ItemValue::text("Alpha/Acme")}}),
            0);
  Probe p = probe("Alpha/Acme", "probe@echo.test", "CN=Ann Archer/O=Acme", 11, 0);
  EXPECT_EQ(p.code, HV_PROBE_NOTHING);
  EXPECT_EQ(p.trace, 11);
  EXPECT_EQ(p.reply, 0);
  EXPECT_EQ(p.user, "CN=Ann Archer/O=Acme") << "a known user is not looked up again";

  // The probe memo went to the router with a delivery trace; its subject is the sending time and the address.
  std::vector<std::string> memo;
  hvtest::forEachDoc("mail.box", [&](QNOTEHANDLE n) {
    for (const char* item : {"Form", "From", "SendTo", "DeliveryReport", "Subject"})
      memo.push_back(hvtest::itemText(n, item));
  });
  ASSERT_EQ(memo.size(), 5u);
  EXPECT_EQ(memo[0], "Memo");
  EXPECT_EQ(memo[1], "CN=Ann Archer/O=Acme");
  EXPECT_EQ(memo[2], "probe@echo.test");
  EXPECT_EQ(memo[3], "T");
  ASSERT_GT(memo[4].size(), std::string(" probe@echo.test").size());
  EXPECT_EQ(memo[4].substr(memo[4].size() - 16), " probe@echo.test");
  EXPECT_EQ(forms("mail/probe.qsf"), std::vector<std::string>({"Trace Report", "Memo"}))
      << "the report and the memo composed there are kept";

  // Without a "Mail Server" setting this server's router takes the probe, as it takes the agent's mail.
  ASSERT_EQ(SetParamStringEx("Mail Server", "", "Mail", HV_COMPONENT_BREVANT), 1);
  p = probe("Alpha/Acme", "probe@echo.test", "CN=Ann Archer/O=Acme", 11, 0);
  EXPECT_EQ(p.code, HV_PROBE_NOTHING);
  EXPECT_EQ(forms("mail.box"), std::vector<std::string>({"Memo", "Memo"}));
}

TEST_F(ProbeTest, TheLockOwnerLettingGoEndsTheWaitAndLeavesTheLockFree) {
  HVHANDLE lock = nullptr;
  ASSERT_EQ(MutexCreate(nullptr, &lock, 0), 0u);
  std::promise<void> held;
  std::thread owner([&] {
    MutexBegin(&lock, HV_INFINITE);
    held.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    MutexEnd(&lock);
  });
  held.get_future().wait();
  auto start = std::chrono::steady_clock::now();
  Probe p = probe("Alpha/Acme", "probe@echo.test", "CN=Ann Archer/O=Acme", 5, 600, 0, &lock);
  auto took = std::chrono::steady_clock::now() - start;
  owner.join();
  EXPECT_EQ(p.code, HV_PROBE_STOPPING);
  EXPECT_EQ(p.trace, 5);
  EXPECT_EQ(p.reply, 600);
  EXPECT_LT(took, std::chrono::seconds(10)) << "ended by the lock, not by the time-out";
  EXPECT_EQ(MutexBegin(&lock, 0), 0u) << "the probe released the lock it obtained";
  MutexEnd(&lock);
  MutexDestroy(nullptr, &lock);
}

// Without a lock (the thread that holds it probes), the server's stop request ends the wait.
int probeUnderStop() {
  if (!stoptest::requestStop()) return 2;
  auto start = std::chrono::steady_clock::now();
  Probe p = probe("Alpha/Acme", "probe@echo.test", "CN=Ann Archer/O=Acme", 5, 600);
  if (p.code != HV_PROBE_STOPPING) return 3;
  return std::chrono::steady_clock::now() - start < std::chrono::seconds(10) ? 0 : 4;
}

TEST_F(ProbeTest, WithoutALockTheStopRequestEndsTheWait) {
  // Passes of a minute, each ended by the request at its first look.
  probeSettings("Alpha/Acme", 60000);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(probeUnderStop()), ::testing::ExitedWithCode(0), "");
}

// A server with its router; its echo domain answers every message.
class RoutedProbeTest : public hvtest::ServersTest {};

TEST_F(RoutedProbeTest, TraceReportAndAnswerComeBackThroughTheRouter) {
  constexpr const char* kServer = "CN=Alpha/O=Test";
  constexpr const char* kUser = "CN=Probe User/O=Test";
  hvtest::Server& alpha =
      startServer(kServer, {{"RouterInterval", "50"}, {"EchoDomains", "echo.test"}}, {"router"});
  ASSERT_TRUE(alpha.running());
  runAs(alpha);
  // Passes long beside the searches of each, so that the time-out is near the time taken.
  probeSettings("Alpha/Test", 200);
  const std::string data = alpha.dataDir();
  ASSERT_EQ(qa::CreateDatabase(data + "/mail/probe.qsf", "Probe", doctest::designFile("hvmail")), 0);
  ASSERT_EQ(qa::AddPerson(data + "/names.qsf", kUser, "probe", "", kServer, "mail/probe.qsf", ""), 0);

  constexpr int kStart = 40;
  // Trace report and answer: the probe ends as soon as both are in.
  Probe p = probe("Alpha/Test", "probe@echo.test", "", kStart, 30);
  EXPECT_EQ(p.code, HV_PROBE_ANSWERED);
  EXPECT_EQ(p.user, kUser) << "determined and left for the next call";
  EXPECT_GE(p.trace, 0);
  EXPECT_LT(p.trace, 20);
  EXPECT_GE(p.reply, 0);
  EXPECT_LT(p.reply, 20);
  std::vector<std::string> kept = forms("mail/probe.qsf");
  EXPECT_NE(std::find(kept.begin(), kept.end(), "Trace Report"), kept.end());

  // The trace report of a server that is not the SMTP server is ignored; the answer counts alone and the
  // probe waits for the report until the time-out.
  p = probe("Gamma/Test", "probe@echo.test", p.user, kStart, 2);
  EXPECT_EQ(p.code, HV_PROBE_ANSWERED);
  EXPECT_EQ(p.trace, kStart);
  EXPECT_GE(p.reply, 0);
  EXPECT_LT(p.reply, 20);
}

}  // namespace
