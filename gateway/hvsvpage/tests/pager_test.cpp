/*
 * Runs the pager's queue handling against a scripted modem. Tests put requests into the
 * process-wide queue, start a peer and call pass() through runUntil until the peer's records or
 * the log show the result; the last test runs SendPage as a real thread instead. The peer must
 * exist before runUntil, since the conditions read it, and the queue outlives a test, so each test
 * takes new numbers.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "hvrt/hvlogs.h"
#include "hvrt/hvsync.h"
#include "os/clock.h"
#include "pagetest.h"
#include "testing/hive.h"

using hvtest::ModemScript;
using hvtest::Reply;
namespace pg = hvsvpage;
using pagetest::openRequest;

namespace {
class Pager : public pagetest::PagingTest {
 protected:
  void SetUp() override {
    PagingTest::SetUp();
    const std::int32_t r = initMSGQLIST();  // one ring per process
    ASSERT_TRUE(r == 0 || r == 4000) << r;
  }
  // Queues a request as the paging server does.
  void queue(const std::string& number, const std::string& id, const std::string& message) {
    PageRequest r = openRequest(number, id, message);
    ASSERT_EQ(insertMSGQ(&r), 0);
  }
  // Runs passes with the thread's sleep between them until `done` holds (or 60 passes went by), then until
  // no call is open.
  void runUntil(pg::Pager& pager, const std::function<bool()>& done) {
    // The condition is asked before each pass, so one that already holds runs none here. Sixty
    // passes are 300 seconds of sleep, and running out is no failure by itself: the checks after
    // the call have to notice it.
    for (int i = 0; i < 60 && !done(); ++i) {
      pager.pass();
      os::clock::sleepMs(5000);
    }
    for (int i = 0; i < 10 && pager.callOpen(); ++i) pager.pass();
  }
  // The counter is shared by all stems: in a new process "555100" gives 5551001 and a following
  // "555200" gives 5552002. A number not used before keeps a test's requests apart from those of
  // other tests.
  static std::string unique(const char* stem) {
    static int n = 0;
    return std::string(stem) + std::to_string(++n);
  }
};
}  // namespace

TEST_F(Pager, QueuedPagesGoInOneCallInArrivalOrder) {
  const std::string number = unique("555100");
  queue(number, "11", "first");
  queue(number, "22", "second");
  queue(number, "33", "third");
  startPeer({});
  pg::Pager pager(settings);
  runUntil(pager, [&] { return peer->pages().size() >= 3; });
  ASSERT_TRUE(peer->waitForLogoffs(1, 30000));
  EXPECT_FALSE(pager.callOpen());
  EXPECT_EQ(peer->dials(), std::vector<std::string>{number});
  EXPECT_EQ(peer->logoffs(), 1);
  std::vector<std::string> got;
  for (const auto& p : peer->pages()) got.push_back(p.pagerId + ":" + p.message);
  EXPECT_EQ(got, (std::vector<std::string>{"11:first", "22:second", "33:third"}));
  const std::string text = log();
  EXPECT_EQ(gwtest::count(text, "        ** Page Routed to "), 3u);
  EXPECT_NE(text.find("        Client:      sender.example"), std::string::npos);
  EXPECT_NE(text.find("        Number:      " + number), std::string::npos);
}

TEST_F(Pager, PagerIdListSendsOneBlockPerIdInTheSameCall) {
  startPeer({});
  queue(unique("555200"), "11,22,33", "to all");
  pg::Pager pager(settings);
  runUntil(pager, [&] { return peer->pages().size() >= 3; });
  // The list is a single queued request that is split up while sending, hence one dial but three
  // blocks and three logged ids.
  ASSERT_EQ(peer->pages().size(), 3u);
  EXPECT_EQ(peer->dials().size(), 1u);
  EXPECT_EQ(peer->pages()[2].pagerId, "33");
  EXPECT_EQ(peer->pages()[2].message, "to all");
  EXPECT_EQ(gwtest::count(log(), "        Pager ID:    "), 3u);
}

TEST_F(Pager, TwoCentralsShareTheLineByTimer) {
  settings.timer = 1;
  const std::string a = unique("555300"), b = unique("555301");
  queue(a, "1", "a1");
  queue(a, "1", "a2");
  queue(a, "1", "a3");
  queue(b, "2", "b1");
  startPeer({});
  pg::Pager pager(settings);
  runUntil(pager, [&] { return peer->pages().size() >= 4; });
  std::vector<std::string> got;
  for (const auto& p : peer->pages()) got.push_back(p.message);
  // Number a sends two pages and then gives up the line with a3 still queued; b is dialled for b1,
  // and a once more for a3. Each switch costs a new call, hence three dials for four pages.
  EXPECT_EQ(got, (std::vector<std::string>{"a1", "a2", "b1", "a3"}));
  EXPECT_EQ(peer->dials(), (std::vector<std::string>{a, b, a}));
}

TEST_F(Pager, RefusedRequestsAreDroppedAndTheNextOneGoes) {
  // The first 30 characters name the queue: a 40-digit number shares it with the 30-digit one after it.
  const std::string thirty = std::string(24, '4') + unique("5554");
  queue(thirty + "0123456789", "1", "too long a number");
  queue(thirty, "1", "after it");
  ModemScript script;
  // The over-long number is refused before dialling and uses up none of these replies: Rs meets
  // "after it" and Ack the request behind it. An abandoned page ends its request but not the call,
  // hence the one dial.
  script.blocks = {Reply::Rs, Reply::Ack};
  startPeer(script);
  queue(thirty, "2", "after the abandoned one");
  pg::Pager pager(settings);
  runUntil(pager, [&] { return peer->pages().size() >= 2; });
  const std::string text = log();
  EXPECT_NE(text.find("ERROR : Invalid Initialization Parameters"), std::string::npos);
  EXPECT_EQ(peer->dials(), std::vector<std::string>{thirty});
  ASSERT_EQ(peer->pages().size(), 2u);
  EXPECT_EQ(peer->pages()[1].message, "after the abandoned one");
  EXPECT_NE(text.find("         Failure Sending Page Request, Check Settings: "), std::string::npos);
  EXPECT_NE(text.find("        Message:             after it"), std::string::npos);
}

TEST_F(Pager, DialAttemptsThenTheRequestIsDropped) {
  ModemScript script;
  script.dial = Reply::Busy;
  startPeer(script);
  const std::string number = unique("555500");
  queue(number, "1", "never");
  pg::Pager pager(settings);
  const std::uint64_t start = os::clock::steadyMs();
  // The log is watched here because a busy line never brings a page to the peer that could end the
  // wait.
  runUntil(pager,
           [&] { return log().find("ERROR : Unable to connect after dialing.") != std::string::npos; });
  EXPECT_EQ(peer->dials(), (std::vector<std::string>{number, number}));
  EXPECT_GE(os::clock::steadyMs() - start, 5000u);  // redialled after the five-second pause
  const std::string text = log();
  EXPECT_NE(text.find("         Could Not Fulfill Page Request, Check Settings: "), std::string::npos);
  EXPECT_NE(text.find("        Session Retries:     0"), std::string::npos);
  EXPECT_EQ(GetNumQs(), 0);
}

TEST_F(Pager, SilentModemIsReportedAndTheRequestDropped) {
  settings.resetCommand = "ATZ0\r";
  ModemScript script;
  script.rules = {{"ATZ0", Reply::Silence}};
  startPeer(script);
  queue(unique("555600"), "1", "no modem");
  pg::Pager pager(settings);
  runUntil(pager, [&] { return log().find("Could Not Fulfill Page Request") != std::string::npos; });
  const std::string text = log();
  // The first silent reset leaves one attempt, and the session reports 99, the value of
  // pg::kModemSilent. Dialling comes after the preparation, so the peer sees no number.
  EXPECT_NE(text.find(" * Modem hardware failure - Modem is not responding! 1 attempts remaining"),
            std::string::npos);
  EXPECT_NE(text.find(" * RC = 99, Retries: 1"), std::string::npos);
  EXPECT_NE(text.find("ERROR : Modem hardware failure.  Check modem connections."), std::string::npos);
  EXPECT_TRUE(peer->dials().empty());
  EXPECT_EQ(GetNumQs(), 0);
}

TEST_F(Pager, ThreadReadsItsSettingsKeepsThePasswordOutOfTheLogAndEndsItsCallAtTheStop) {
  // The thread reads its settings from this registry key and not from the fixture's settings
  // object, so they must be in place before it starts.
  ASSERT_TRUE(
      hvtest::importHive("[Software\\Tarnwell\\Halvern\\Brevant\\Paging Server]\n\"Comm "
                         "Port\"=\"COM7\"\n\"Password\"=\"sesame\"\n"
                         "\"Debug\"=dword:00000003\n"));
  ModemScript script;
  script.blocks = {Reply::Silence};  // holds the call open while the stop comes
  startPeer(script);
  PageRequest r = openRequest(unique("555700"), "1", "while stopping");
  // The sender's password differs from the configured one, so the log-on check below shows which
  // of them reaches the central.
  os::text::copyTo(r.password, "sender's");
  ASSERT_EQ(insertMSGQ(&r), 0);
  HVThreadInfo thread;
  thread.SetTitle("SendPage");
  thread.SetFunction(&SendPage);
  thread.SetAutoCleanup(false);
  ASSERT_EQ(HVCreateThread(&thread), 1);
  // Waiting for the block makes the stop arrive during an open call; a stop before the dial would
  // leave no log-off to check.
  ASSERT_TRUE(peer->waitForPages(1, 60000));
  thread.ShouldTerm();
  EXPECT_EQ(thread.Join(60000), 1);
  EXPECT_TRUE(peer->waitForLogoffs(1, 30000));
  EXPECT_EQ(peer->logons(), std::vector<std::string>{"sesame"});
  // The thread is not given settings.logPath, so its log is looked up under hvLogsDirectory().
  const std::string text = gwtest::slurp(hvLogsDirectory() + "/hvpage.log");
  EXPECT_NE(text.find("Initializing Session:  DEBUG"), std::string::npos);
  EXPECT_EQ(text.find("sesame"), std::string::npos);
  EXPECT_EQ(text.find("sender's"), std::string::npos);
}
