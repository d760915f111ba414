// The channels of a notification, each at its real receiver where the machine has one in the process's
// reach: the paging server, the trap file the trap agent reads, a started program with its arguments and
// variables, the event log; the refusals that send nothing (no recipients, no mail settings, no program, a
// state outside 1 to 6, maintenance not notified).
#include "notifications.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "helpers.h"
#include "hvnrt/hvtext.h"
#include "hvrt/hvsnmp.h"
#include "lookout_fixture.h"
#include "os/env.h"
#include "os/evlog.h"
#include "testing/hive.h"
#include "testing/pagingpeer.h"
#include "testing/servers.h"

namespace {
// Prefix of the sections in the hive texts below; a test appends the rest, as in
// "\\Monitor\\HVAZL".
const std::string kHalvern = "Software\\Tarnwell\\Halvern";
constexpr std::uint32_t kNetworkDown = 2055;  // a platform status with a text
using lookouttest::hex;
using lookouttest::slurp;

// Each test builds a profile with profile(), hands it to PostNotifications and compares the
// returned code with the traces the channels leave: event-log entries, lines of hvazl.log and the
// lines the recorder script writes. SetUp gives every test its own log, script and freshly reset
// settings.
class Channels : public lookouttest::LookoutDbTest {
 protected:
  void SetUp() override {
    LookoutDbTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it has to be asked for
    // here; otherwise the steps below would run without a prepared root.
    if (HasFatalFailure()) return;
    lookout_detail::ResetNotificationSettings();
    logs_ = rootPath() + "/logs";
    std::filesystem::create_directories(logs_);
    ASSERT_TRUE(hvtest::importHive("[" + kHalvern + "\\Brevant\\Logs]\n\"Logs Directory\"=\"" + logs_ +
                                   "\"\n[" + kHalvern + "\\Monitor\\HVAZL]\n\"Log Level\"=dword:00000003\n"));
    // InitLog gets a copy, so nothing it does to its argument can change logs_, from which
    // taskLog() builds its path.
    std::string dir = logs_;
    InitLog(dir, "hvazl.log", 3);
    SetSendTrapWaits(2000, 1);
    recorder_ = rootPath() + "/record.sh";
    record_ = rootPath() + "/record.txt";
    // The tests expect this script to add lines such as "1|Server Beta is
    // Responding.|RESPONDING|Beta": the number of arguments, the argument itself, then the state
    // and the server from the variables.
    lookouttest::writeRecorder(recorder_, record_);
  }
  void TearDown() override {
    // Settings that a test has loaded are dropped before the base class takes the root down, so
    // the next test does not start with them.
    lookout_detail::ResetNotificationSettings();
    LookoutDbTest::TearDown();
  }
  std::string taskLog() { return slurp(logs_ + "/hvazl.log"); }
  bool logHas(const std::string& t) { return taskLog().find(t) != std::string::npos; }
  std::vector<os::evlog::Entry> events() {
    // Entries are never cleared here, so tests compare counts before and after a posting and take
    // back() as the newest; they rely on read() giving the oldest first.
    std::vector<os::evlog::Entry> out;
    os::evlog::read("", "Application", out);
    return out;
  }
  CNotificationProfile profile(std::uint32_t channels) {
    // The program is set whatever the channels are, so a test that turns on kChannelProgram has
    // something to run, and one that needs the refusal must clear it.
    CNotificationProfile p("Ops", 7);
    p.channels = channels;
    p.program = recorder_;
    return p;
  }
  std::string logs_, recorder_, record_;
};

TEST_F(Channels, EventLogEntriesCarryTheStatesTextsTypesAndCategory) {
  struct Case {
    std::uint32_t state, status;
    std::string message;
    std::uint16_t type;
  };
  // The reason is taken from the same text lookup, so the expected messages hold whatever wording
  // the status has; only the sentence around it is fixed here.
  const std::string reason = hvnrt_text::statusText(kNetworkDown);
  const std::vector<Case> cases = {
      {1, 0, "Server CN=Beta/O=Test is Responding or has been restarted.", 4},
      {4, 0, "Server CN=Beta/O=Test is Responding or has been restarted.", 4},
      {2, kNetworkDown, "WARNING: Server CN=Beta/O=Test is Not Responding. Reason: " + reason, 2},
      {5, kStatusBusy,
       "Server CN=Beta/O=Test is BUSY (Treating as Responding). Quillo error: " +
           hvnrt_text::statusText(kStatusBusy),
       2},
      {6, kStatusRestricted,
       "Server CN=Beta/O=Test is RESTRICTED (Treating as Responding). Quillo error: " +
           hvnrt_text::statusText(kStatusRestricted),
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    CNotificationProfile p = profile(kChannelEventLog);
    std::size_t before = events().size();
    // The result is no plain error code: an event-log posting gives 1, while further down a
    // delivered page and a memo that was not sent both give 0. Judge a channel by its traces as
    // well.
    EXPECT_EQ(PostNotifications(p, "CN=Beta/O=Test", 1, c.status, c.state), 1u);
    std::vector<os::evlog::Entry> after = events();
    // Exactly one more entry rules out a double posting, and the fatal check keeps back() from
    // being called on an empty list.
    ASSERT_EQ(after.size(), before + 1);
    const os::evlog::Entry& e = after.back();
    EXPECT_EQ(e.source, "Halvern Monitor");
    EXPECT_EQ(e.category, 13);
    EXPECT_EQ(e.type, c.type);
    ASSERT_EQ(e.strings.size(), 1u);
    EXPECT_EQ(e.strings[0], c.message);
    EXPECT_EQ(p.message, c.message);
  }
  // Busy not counted as up says so.
  CNotificationProfile strict = profile(kChannelEventLog);
  // busyUp is on unless changed, as the BUSY case of the table shows with "Treating as
  // Responding"; turning it off changes the wording to "Not Responding".
  strict.busyUp = false;
  PostNotifications(strict, "Beta", 1, kStatusBusy, kStateBusy);
  EXPECT_NE(events().back().strings[0].find("is BUSY (Treating as Not Responding)"), std::string::npos);
  EXPECT_TRUE(logHas("Posting Notifications for Server Beta using Profile \"Ops\" on connect attempt 1"));
}

TEST_F(Channels, StatesOutsideTheTableAndUnnotifiedMaintenanceSendNothing) {
  CNotificationProfile p = profile(kChannelEventLog | kChannelProgram);
  std::size_t before = events().size();
  // 7 and 0 are the nearest values on either side of the valid range 1 to 6, so a bound that is
  // off by one shows up here.
  EXPECT_EQ(PostNotifications(p, "Beta", 1, 0, 7), kBadState);
  EXPECT_EQ(PostNotifications(p, "Beta", 1, 0, 0), kBadState);
  // "Notify when Scheduled" absent: 0, written back, and nothing sent.
  EXPECT_EQ(PostNotifications(p, "Beta", 1, 0, kStateScheduled), 0u);
  // Starts at -1 so that the 0 checked below can only have come from the stored value, not from a
  // variable left as it was.
  int written = -1;
  EXPECT_TRUE(ZLGetParamInt("Notify when Scheduled", &written, "HVAZL"));
  EXPECT_EQ(written, 0);
  // One comparison covers the three calls above, since the count was taken before the first of
  // them.
  EXPECT_EQ(events().size(), before);
  EXPECT_FALSE(std::filesystem::exists(record_));
  // Channels 0: the posting line and nothing else.
  CNotificationProfile none = profile(0);
  EXPECT_EQ(PostNotifications(none, "Quiet", 2, 0, kStateResponding), 0u);
  EXPECT_TRUE(logHas("Posting Notifications for Server Quiet using Profile \"Ops\" on connect attempt 2"));
  EXPECT_FALSE(logHas("Writing NT Event for Server Quiet"));
}

TEST_F(Channels, MaintenanceIsToldWhenAskedFor) {
  // "Window Subsystem" is set to "none" so that PostNotifications returns after the program has
  // ended; that is why the record can be read below without waiting.
  ASSERT_TRUE(hvtest::importHive("[" + kHalvern +
                                 "\\Monitor\\HVAZL]\n\"Notify when Scheduled\"=dword:00000001\n[" + kHalvern +
                                 "\\Brevant\\Quillo]\n\"Window Subsystem\"=\"none\"\n"));
  CNotificationProfile p = profile(kChannelEventLog | kChannelProgram);
  EXPECT_EQ(PostNotifications(p, "Beta", 1, 0, kStateScheduled), 1u);
  EXPECT_EQ(events().back().strings[0], "Server Beta is Scheduled for maintenance");
  EXPECT_EQ(events().back().type, 4);
  // The program ran waited for ("none": no start prefix), with the doubled word of its text.
  EXPECT_EQ(slurp(record_), "1|Server Beta is is Scheduled for maintenance.|SCHEDULED|Beta\n");
}

TEST_F(Channels, TheProgramGetsOneArgumentAndItsOwnVariables) {
  // No "Window Subsystem": started in the background; the text with blanks, quotes and a semicolon is one
  // argument, never a command.
  CNotificationProfile p = profile(kChannelProgram);
  // Passed through a shell, this name would be split at the blanks, lose its quotes and start a
  // second command at the semicolon. The record must show it whole, in the argument as well as in
  // the variable.
  const std::string server = "Beta \"x\"; rm -rf /";
  EXPECT_EQ(PostNotifications(p, server, 1, 0, kStateThresholdExceeded), 0u);
  // The program runs in the background here, so its record may appear after PostNotifications has
  // returned; reading it at once could find no file.
  ASSERT_TRUE(hvtest::waitFor([&] { return !slurp(record_).empty(); }));
  EXPECT_EQ(slurp(record_), "1|Server " + server + " is Responding.|THRESHOLD_EXCEEDED|" + server + "\n");
  EXPECT_FALSE(os::env::get("QUILLO_STATUS").has_value());  // the task's own environment is untouched
  EXPECT_FALSE(os::env::get("QUILLO_SERVER").has_value());

  CNotificationProfile none = profile(kChannelProgram);
  // profile() has filled in the recorder, so it must be emptied to reach the refusal.
  none.program.clear();
  EXPECT_EQ(PostNotifications(none, "Beta", 1, 0, kStateResponding), kNoProgram);
  EXPECT_TRUE(logHas("Batch Notification failed for Server Beta - No Program Specified"));
}

TEST_F(Channels, MailWithoutRecipientsOrSettingsIsNotSent) {
  CNotificationProfile p = profile(kChannelMail);
  EXPECT_FALSE(LoadMailSettings());
  // A memo that cannot be sent does not show in the result, which stays 0; the log line is the
  // only sign of it.
  EXPECT_EQ(PostNotifications(p, "Beta", 1, kNetworkDown, kStateNotResponding), 0u);
  EXPECT_TRUE(logHas("send memo failed, error 0."));
  EXPECT_FALSE(logHas("Sending Email to:"));

  // Recipients and a server but no mail database: still nothing.
  lookout_detail::ResetNotificationSettings();
  // A recipient and a mail server are given, but no "Mail Database". LoadMailSettings must still
  // refuse, and the "Sending Email to:" line must stay out of the log; the recovery test further
  // down, which sets all three, does get that line.
  ASSERT_TRUE(hvtest::importHive("[" + kHalvern + "\\Monitor\\Mail]\n\"Send To\"=\"Ann Archer/Acme\"\n[" +
                                 kHalvern + "\\Brevant\\Mail]\n\"Mail Server\"=\"Alpha/Acme\"\n"));
  EXPECT_FALSE(LoadMailSettings());
  EXPECT_EQ(MailSendTo(), "Ann Archer/Acme");
  // The profile has no address of its own, so it falls back to the "Send To" setting.
  EXPECT_EQ(p.GetEmailAddress(), "Ann Archer/Acme");
  EXPECT_EQ(PostNotifications(p, "Beta", 1, kNetworkDown, kStateNotResponding), 0u);
  EXPECT_FALSE(logHas("Sending Email to:"));
}

TEST_F(Channels, PagesReachThePagingServer) {
  hvtest::PagingPeer peer;
  // The peer must exist before the import, because its port is only known then and goes into the
  // settings as a hexadecimal dword.
  ASSERT_TRUE(hvtest::importHive("[" + kHalvern +
                                 "\\Monitor\\Paging]\n\"Paging Server (TCP/IP Name)\"=\"127.0.0.1\"\n"
                                 "\"Port Number\"=dword:" +
                                 hex(peer.port()) +
                                 "\n\"Connection Timeout\"=dword:00000005\n\"Pager Timeout\"=dword:00000005\n"
                                 "\"Pager ID\"=\"4711\"\n"));
  CNotificationProfile own = profile(kChannelPage);
  // The profile's own pager ID wins over the "Pager ID" setting; the second profile leaves it
  // empty and gets 4711.
  own.pagerId = "555";
  EXPECT_EQ(PostNotifications(own, "Beta", 3, kNetworkDown, kStateNotResponding), 0u);
  CNotificationProfile fallback = profile(kChannelPage);
  EXPECT_EQ(fallback.GetPagerId(), "4711");
  EXPECT_EQ(PostNotifications(fallback, "Beta", 4, 0, kStateResponding), 0u);
  // Pages are collected by the peer on its own time, so the test waits for both; the fatal size
  // check protects the indexing below, which expects them in the order posted.
  std::vector<hvtest::PageSeen> seen = peer.waitFor(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].pagerId, "555");
  EXPECT_EQ(seen[0].message,
            "WARNING: Server Beta is Not Responding. Reason: " + hvnrt_text::statusText(kNetworkDown));
  EXPECT_EQ(seen[1].pagerId, "4711");
  EXPECT_EQ(seen[1].message, "Server Beta is Responding or has been restarted.");
  EXPECT_TRUE(logHas("Page attempt successfully sent to paging server."));
}

TEST_F(Channels, TrapsGoToTheTrapFileWithThePriorityOfTheStatus) {
  // No trap agent runs here: the record is written and the signal fails (513), which is logged.
  CNotificationProfile p = profile(kChannelTrap);
  // The first number goes with a failing status, the second with status 0: kNetworkDown must give
  // priority 2 and the recovery 5.
  p.trapPriority.Set(2, 5);
  struct Case {
    std::uint32_t status, state;
    std::int32_t priority;
  };
  for (const Case& c : std::vector<Case>{{kNetworkDown, kStateNotResponding, 2}, {0, kStateResponding, 5}}) {
    // 513 comes back although the record has been written, so an error code from this channel does
    // not mean that the trap file is unchanged.
    EXPECT_EQ(PostNotifications(p, "Beta", 1, c.status, c.state), 513u);
    char path[512];
    ASSERT_TRUE(SnmpTrapFilePath(path, sizeof path));
    // Only the first record of the file is read on each pass. The second pass expects priority 5
    // there, so a posting must replace the record of the one before, not append to it.
    std::ifstream in(path, std::ios::binary);
    SnmpTrapRecord r{};
    in.read(reinterpret_cast<char*>(&r), sizeof r);
    // A file shorter than one record sets the stream's fail state, so this also catches a record
    // cut short.
    ASSERT_TRUE(in) << path;
    EXPECT_EQ(r.priority, c.priority);
    EXPECT_EQ(std::string(r.text), p.message);
    EXPECT_STREQ(r.origin, "Beta");
  }
  EXPECT_TRUE(logHas("Sending Trap for Server Beta to host NULL for community NULL with priority 2"));
  EXPECT_TRUE(logHas("SNMP Notification failed for Server Beta - attempt returned error code: 513"));
}
}  // namespace

namespace {
// A server's posting steps over cycles: D posts the profile of the step, U one combined notification.
class Escalation : public Channels {
 protected:
  // step(2, ...) gives a profile "step2" with retries 2, which is due on connect attempt 3:
  // retries counts the failed cycles let pass first. The name is what postings() searches for.
  CNotificationProfile step(int n, std::uint32_t channels) {
    CNotificationProfile p("step" + std::to_string(n), static_cast<std::uint32_t>(50 + n));
    p.retries = n;
    p.channels = channels;
    p.program = recorder_;
    return p;
  }
  void cycle(CServerInfo& s, std::uint32_t state, std::uint32_t status = 0) {
    // The state must be set first, since Notify decides by the state and down count that SetState
    // leaves.
    s.SetState(state, status);
    s.Notify();
  }
  std::size_t postings(const std::string& profile) {
    std::string log = taskLog();
    std::size_t n = 0;
    // The closing quote is part of the search, so "step2" would not match "step20". Moving on by
    // one character after a hit is enough to keep the same hit from being counted again.
    for (std::size_t at = 0; (at = log.find("using Profile \"" + profile + "\"", at)) != std::string::npos;
         ++at)
      ++n;
    return n;
  }
};

TEST_F(Escalation, StepsFireOncePerOutageAndTheRecoveryOnceToAll) {
  ASSERT_TRUE(hvtest::importHive("[" + kHalvern + "\\Brevant\\Quillo]\n\"Window Subsystem\"=\"NONE\"\n"));
  CServerInfo s("Beta", 1, true);
  CNotificationProfile p0 = step(0, kChannelEventLog | kChannelTrap | kChannelProgram);
  CNotificationProfile p2 = step(2, kChannelEventLog | kChannelTrap | kChannelProgram);
  // Recovery traps are posted once per restart priority; with equal values the two profiles share
  // one, which the count of three postings below depends on.
  p2.trapPriority.restartPriority = p0.trapPriority.restartPriority;  // one trap for both
  s.AddNotificationProfile(&p0);
  s.AddNotificationProfile(&p2);
  EXPECT_EQ(s.notifyThreshold, 0);

  // The first answer only records the state: a server that is up when watching starts is not
  // reported as recovered.
  cycle(s, kStateResponding);  // the first poll answers: nothing
  EXPECT_EQ(s.notifiedState, kStateResponding);
  EXPECT_EQ(postings("step0"), 0u);
  cycle(s, kStateThresholdExceeded);  // slow is up too
  // Taken after the two answering cycles, so every later difference belongs to the outage or the
  // recovery.
  std::size_t events0 = events().size();
  // Three cycles down: attempt 1 fires step 0, attempt 2 nothing, attempt 3 step 2. Each writes
  // one event entry, hence events0 + 2.
  for (int i = 0; i < 3; ++i) cycle(s, kStateNotResponding, kNetworkDown);
  EXPECT_EQ(s.downCount, 3);
  EXPECT_TRUE(logHas("using Profile \"step0\" on connect attempt 1"));
  EXPECT_TRUE(logHas("using Profile \"step2\" on connect attempt 3"));
  EXPECT_EQ(postings("step0"), 1u);
  EXPECT_EQ(postings("step2"), 1u);
  EXPECT_EQ(events().size(), events0 + 2);

  cycle(s, kStateResponding);
  EXPECT_EQ(s.downCount, 0);
  // One combined posting with the event log, one trap posting for the shared priority, one program.
  EXPECT_EQ(postings("Server Up Notification"), 3u);
  // The attempt number is the down count plus one: three failed cycles make the recovery attempt
  // 4.
  EXPECT_TRUE(logHas("using Profile \"Server Up Notification\" on connect attempt 4"));
  EXPECT_EQ(events().size(), events0 + 3);
  EXPECT_EQ(events().back().strings[0], "Server Beta is Responding or has been restarted.");
  EXPECT_NE(slurp(record_).find("1|Server Beta is Responding.|RESPONDING|Beta\n"), std::string::npos);
  // A further answer adds no posting, since the down count is back at 0.
  cycle(s, kStateResponding);
  EXPECT_EQ(postings("Server Up Notification"), 3u);
}

TEST_F(Escalation, RecoveryGoesToTheProfilesThatFired) {
  struct Case {
    const char* what;
    std::vector<int> steps;
    int downCycles;
    std::string mailTo;  // the combined list
  };
  ASSERT_TRUE(hvtest::importHive("[" + kHalvern +
                                 "\\Brevant\\Mail]\n\"Mail Server\"=\"Alpha/Acme\"\n"
                                 "\"Mail Database\"=\"\\\\none.qsf\"\n"));
  const std::vector<Case> cases = {
      {"down once, steps 0 and 2: step 0's people", {0, 2}, 1, "a0,shared"},
      {"down three times: both, shared address once", {0, 2}, 3, "a0,a2,shared"},
      {"down once with step 2 only: its people", {2}, 1, "a2,shared"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case has a new server, so no down count carries over. The log does carry over, which is
    // why the three expected lists differ; the words before the list keep "a2,shared" from
    // matching inside "a0,a2,shared".
    CServerInfo s("Beta", 1, true);
    for (int n : c.steps) {
      CNotificationProfile p = step(n, kChannelMail);
      p.emailAddress = "a" + std::to_string(n) + ",shared";
      // p ends with each turn of the loop while s is used after it, so s must not go on using this
      // address.
      s.AddNotificationProfile(&p);
    }
    cycle(s, kStateResponding);
    // One cycle reaches only step 0, so with steps 0 and 2 step 2's address stays out of the list.
    // With step 2 alone its people are still expected to hear of the recovery.
    for (int i = 0; i < c.downCycles; ++i) cycle(s, kStateNotResponding, kNetworkDown);
    cycle(s, kStateResponding);
    EXPECT_EQ(s.downCount, 0);
    // The mail database does not exist, so the memo fails after the line that names its recipients.
    EXPECT_TRUE(logHas("Sending Email to: " + c.mailTo +
                       ", server Alpha/Acme Lookout Notification - Server Beta is Responding."))
        << taskLog();
  }
}

TEST_F(Escalation, MaintenanceAndBusyTransitions) {
  CServerInfo s("Beta", 1, true);
  CNotificationProfile p0 = step(0, kChannelEventLog);
  p0.busyUp = false;
  s.AddNotificationProfile(&p0);
  cycle(s, kStateResponding);
  std::size_t before = events().size();
  cycle(s, kStateScheduled);  // entering maintenance while answering: one down posting
  // The posting line is logged before the state is looked at, so it counts 1 even though no event
  // entry follows.
  EXPECT_EQ(postings("step0"), 1u);
  EXPECT_EQ(events().size(), before);  // state 3 is not told ("Notify when Scheduled" 0)
  EXPECT_EQ(s.notifiedState, kStateScheduled);
  cycle(s, kStateResponding);  // leaving it answering: nothing
  EXPECT_EQ(s.downCount, 0);
  // SetState turns busy into kStateNotResponding because the profile has busyUp off, yet the
  // message still says BUSY, as the status is kept. The count of before + 1 also shows that
  // leaving maintenance wrote no entry.
  cycle(s, kStateBusy, kStatusBusy);  // busy with busy-up off: down at step 0
  EXPECT_EQ(s.state, kStateNotResponding);
  EXPECT_EQ(events().size(), before + 1);
  EXPECT_NE(events().back().strings[0].find("is BUSY (Treating as Not Responding)"), std::string::npos);
}
}  // namespace
