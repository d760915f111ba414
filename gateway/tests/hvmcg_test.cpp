// The message gateway: its settings, the event log entries and SNMP traps it makes of received events,
// bursts, events no handler takes, the pause, bad input and a listening address that does not resolve.
#include "gateway.h"

#include <atomic>
#include <cstdlib>
#include <optional>
#include <set>
#include <vector>

#include "hvrt/hvevent.h"
#include "hvrt/hveventhandler.h"
#include "os/env.h"
#include "os/evlog.h"
#include "servicetest.h"
#include "snmpagent/agent.h"
#include "testing/msgclient.h"
#include "testing/trapreceiver.h"

namespace {
// Drives the gateway mostly as an installed service: the fixture picks a port and installs it, a
// test adds its own settings and starts it, sends events over TCP, then compares the event log or
// the service's log file. Settings, the choice of interface and number parsing are tested by
// direct calls, without a running gateway. The queue test runs the gateway in a thread instead,
// with settings handed to it. Filing happens after a send has returned, so the tests wait for a
// result before they compare it.
constexpr char kService[] = "Halvern Messaging Center";
constexpr char kSettings[] = "Software\\Tarnwell\\Halvern\\mcg";

MessageProperties ntEvent(const std::string& type, const std::string& category, const std::string& from,
                          const std::string& message) {
  NTLogEvent e;
  e.SetNTEventType(type);
  e.SetCategory(category);
  e.SetFrom(from);
  e.SetMessage(message);
  MessageProperties p;
  e.GetProperties(p);
  return p;
}

// Reads the whole Application log anew at each call, so a caller that needs several entries from
// one moment keeps the returned copy.
std::vector<os::evlog::Entry> entries() {
  std::vector<os::evlog::Entry> out;
  os::evlog::read("", "Application", out);
  return out;
}

class Gateway : public gwtest::ServiceTest {
 protected:
  // Installs without starting, so that a test can still write settings which the service is to
  // find at its start.
  void SetUp() override {
    ServiceTest::SetUp();
    port_ = gwtest::freeTcpPort();
    ASSERT_TRUE(hvtest::writeHiveNumber(kSettings, "Port", port_));
    install(kService, "hvmcg");
  }
  // EH_NO_ERROR says only that the message was handed over: an event without a type gets it too,
  // though no entry is ever made of it.
  EH_STATUS send(const MessageProperties& p) {
    EventHandler sender;
    return sender.SendEventMsg(p, "127.0.0.1", port_);
  }
  // More than `n` entries also end the wait, so a test that must rule out extra ones compares the
  // exact size afterwards.
  bool waitEntries(std::size_t n, int ms = 30000) {
    return gwtest::waitUntil([&] { return entries().size() >= n; }, ms);
  }
  std::uint16_t port_ = 0;
};
}  // namespace

TEST(GatewaySettings, DefaultsRangesAndTheLogPath) {
  os::testing::TempRoot root;
  const std::string temp = root.path() + "/temp";
  // With no Logs Directory stored yet, the log path is built from TEMP.
  ASSERT_EQ(os::env::set("TEMP", temp), 0u);
  hvmcg::Settings s = hvmcg::readSettings();
  EXPECT_EQ(s.port, 21371);
  EXPECT_EQ(s.receiverLevel, 0);
  EXPECT_FALSE(s.vrx);
  EXPECT_FALSE(s.snmp);
  EXPECT_FALSE(s.nic.has_value());
  EXPECT_EQ(s.logPath, temp + "/hvmsgsv.log");

  // Each value here tests a rule of its own: port 0 is refused when it comes from the hive, Debug
  // 3 falls back to 0 rather than to the nearest level, and any nonzero SNMP_enabled, here 5,
  // switches traps on. The directory ends in a slash, which must not be doubled in the path.
  ASSERT_TRUE(hvtest::writeHiveNumber(kSettings, "Port", 0));
  ASSERT_TRUE(hvtest::writeHiveNumber(kSettings, "Debug", 3));
  ASSERT_TRUE(hvtest::writeHiveNumber(kSettings, "SNMP_enabled", 5));
  ASSERT_TRUE(
      hvtest::writeHiveText("Software\\Tarnwell\\Halvern\\Brevant\\Logs", "Logs Directory", "/srv/l/"));
  s = hvmcg::readSettings();
  EXPECT_EQ(s.port, 21371) << "out of range takes the default";
  EXPECT_EQ(s.receiverLevel, 0) << "Debug 3 is level 0";
  EXPECT_TRUE(s.snmp);
  EXPECT_EQ(s.logPath, "/srv/l/hvmsgsv.log");
  ASSERT_TRUE(hvtest::writeHiveNumber(kSettings, "Debug", 2));
  EXPECT_EQ(hvmcg::readSettings().receiverLevel, 2);
  // TEMP belongs to the whole process; left set, it would point later tests at this test's
  // directory.
  os::env::unset("TEMP");
}

TEST(GatewaySettings, ListeningInterface) {
  // A missing setting means loopback, while the word Default is matched whatever its case and
  // returned in one spelling. Other values are returned as written if they resolve, so "localhost"
  // does not turn into an address. An empty result tells the caller that there is nothing to
  // listen on.
  struct Case {
    std::optional<std::string> nic, interface;
  } cases[] = {
      {std::nullopt, "127.0.0.1"},
      {"dEFAULT", "Default"},
      {"127.0.0.2", "127.0.0.2"},
      {"localhost", "localhost"},
      {"no.such.host.invalid", std::nullopt},
  };
  for (const Case& c : cases) {
    hvmcg::Settings s;
    s.nic = c.nic;
    EXPECT_EQ(hvmcg::listenInterface(s), c.interface) << c.nic.value_or("(missing)");
  }
}

TEST(GatewayRules, NumberFields) {
  // Leading blanks and a sign are accepted and reading stops at the first character that is no
  // digit, so "  -7x" gives -7. Text without digits gives 0, and numbers beyond 32 bits stop at
  // the nearest limit. The lowest limit is written as a subtraction because 2147483648 does not
  // fit a 32-bit int.
  struct Case {
    const char* text;
    std::int32_t number;
  } cases[] = {{"12", 12},
               {"  -7x", -7},
               {"+3", 3},
               {"abc", 0},
               {"", 0},
               {"99999999999", 2147483647},
               {"-99999999999", -2147483647 - 1}};
  for (const Case& c : cases) EXPECT_EQ(hvmcg::readNumber(c.text), c.number) << c.text;
}

TEST_F(Gateway, ListensOnLoopbackByDefaultAndLogsItsStart) {
  startRunning(kService);
  EXPECT_TRUE(
      logHas("hvmsgsv.log", "Initialized EventHandler, port = " + std::to_string(port_) + ", QuilloNic = "));
  EXPECT_TRUE(logHas("hvmsgsv.log", "VRX Event handling not enabled"));
  EXPECT_TRUE(logHas("hvmsgsv.log", "SNMP Trap handling not enabled"));
  EXPECT_TRUE(logHas("hvmsgsv.log", "NTEventHandler thread begin"));
  // An exact count, since the notice must appear once and not with every pass or connection.
  EXPECT_EQ(gwtest::count(log("hvmsgsv.log"),
                          "Server NIC key not set, receiving events on the loopback address only."),
            1u);
  hvtest::RawConnection other;
  EXPECT_FALSE(other.connect("127.0.0.2", port_, 1000)) << "listens on loopback only";
  // The end lines are written during shutdown, so they can be looked for only after the stop.
  stopService(kService);
  EXPECT_TRUE(logHas("hvmsgsv.log", "NTEventHandler thread end"));
  EXPECT_TRUE(logHas("hvmsgsv.log", "Main Service Thread Complete."));
}

TEST_F(Gateway, WritesEventLogEntriesByTypeAndCategory) {
  startRunning(kService);
  // Type and category are mapped separately. Type "3" becomes 4 while its category 5 is kept with
  // id 256; "300" leaves type 2 alone but gives category 2 with id 257. Text that is no number
  // counts as 0, which neither field accepts, so "x" and "zz" end as 4 and 2.
  struct Case {
    std::string type, category, from;
    std::uint16_t wantType, wantCategory;
    std::uint32_t wantId;
  } cases[] = {
      {"3", "5", "agent/mail1", 4, 5, 256},    // a type that is none becomes information
      {"16", "1", "agent/mail1", 16, 1, 256},  // audit failure stays
      {"2", "300", "agent/mail1", 2, 2, 257},  // a category out of range: 2 with id 257
      {"x", "zz", "agent/mail1", 4, 2, 257},   // not numbers: 0 and 0
      {"1", "256", "", 1, 2, 257},             // empty sender; 256 kept, then mapped by the log writer
  };
  // One event at a time, each awaited before the next is sent, keeps the log in the order of the
  // table; the loop below relies on that when it compares got[i] with cases[i].
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    ASSERT_EQ(send(ntEvent(c.type, c.category, c.from, "event " + std::to_string(i))), EH_NO_ERROR);
    ASSERT_TRUE(waitEntries(i + 1)) << i;
  }
  const auto got = entries();
  ASSERT_EQ(got.size(), std::size(cases));
  for (std::size_t i = 0; i < got.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(got[i].source, "Halvern Monitor");
    EXPECT_EQ(got[i].type, c.wantType) << i;
    EXPECT_EQ(got[i].category, c.wantCategory) << i;
    EXPECT_EQ(got[i].eventId, c.wantId) << i;
    ASSERT_EQ(got[i].strings.size(), 1u);
    // The sender's name is put in unchanged, so the empty one of the last case gives "This message
    // is from :  event 4".
    EXPECT_EQ(got[i].strings[0], "This message is from " + c.from + ":  event " + std::to_string(i));
  }
  EXPECT_TRUE(logHas("hvmsgsv.log", "NT Event Logged."));
}

TEST_F(Gateway, BadInputIsNotFiledAndTheLoopGoesOn) {
  startRunning(kService);
  {
    hvtest::RawConnection raw;  // no framed message at all
    ASSERT_TRUE(raw.connect("127.0.0.1", port_));
    ASSERT_TRUE(raw.write("GET / HTTP/1.0\r\n\r\n"));
    // The gateway itself has to end this connection, as the client keeps its side open while it
    // waits.
    EXPECT_TRUE(raw.peerClosed(20000));
  }
  MessageProperties untyped;
  untyped.SetValue("<MESSAGE>", "no type");
  // The sender is not told that its event is of no use; only the missing entry shows it.
  EXPECT_EQ(send(untyped), EH_NO_ERROR);
  SNMPEvent trap;  // no SNMP queue while SNMP is not enabled
  trap.SetMessage("an unwanted trap");
  MessageProperties p;
  trap.GetProperties(p);
  EXPECT_EQ(send(p), EH_NO_ERROR);
  // Sent last on purpose: its entry shows that the loop outlived the bad input, and by then the
  // earlier messages have had their turn.
  ASSERT_EQ(send(ntEvent("4", "3", "agent", "after the bad ones")), EH_NO_ERROR);
  ASSERT_TRUE(waitEntries(1));
  const auto got = entries();
  // Exactly one entry, so neither the untyped message nor the trap was filed as an ordinary event.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].strings[0], "This message is from agent:  after the bad ones");
}

TEST_F(Gateway, PauseStopsTheIntakeUntilContinue) {
  startRunning(kService);
  ASSERT_EQ(os::svc::control(kService, os::svc::Pause), os::err::kOk);
  // The sender's message waits in the listen backlog while the gateway is paused.
  ASSERT_EQ(send(ntEvent("4", "1", "agent", "sent while paused")), EH_NO_ERROR);
  // Ten passes of the receive loop.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  // The send above succeeded, so an empty log means that the event is held back, not that it
  // failed to leave.
  EXPECT_TRUE(entries().empty());
  ASSERT_EQ(os::svc::control(kService, os::svc::Continue), os::err::kOk);
  // No second send: the entry must come from the message that waited through the pause.
  ASSERT_TRUE(waitEntries(1));
  EXPECT_EQ(entries()[0].strings[0], "This message is from agent:  sent while paused");
}

TEST_F(Gateway, ANicThatDoesNotResolveStopsTheService) {
  // Has to be stored before the start, because the service chooses its listening address then.
  ASSERT_TRUE(
      hvtest::writeHiveText("Software\\Tarnwell\\Halvern\\Network", "Server NIC", "no.such.host.invalid"));
  // The start is requested directly, since this service is expected to stop rather than to stay
  // running. The request itself succeeds; the failure shows only in the status read afterwards.
  ASSERT_EQ(os::svc::start(kService), os::err::kOk);
  ASSERT_EQ(os::svc::waitForState(kService, os::svc::State::Stopped, gwtest::kStateWaitMs), os::err::kOk);
  os::svc::Status s;
  ASSERT_EQ(os::svc::query(kService, s), os::err::kOk);
  // 1066 is the Windows code for a service-specific error: it says that the real reason is in
  // serviceExitCode.
  EXPECT_EQ(s.win32ExitCode, 1066u);
  EXPECT_EQ(s.serviceExitCode, hvmcg::kCannotListen);
  EXPECT_TRUE(
      logHas("hvmsgsv.log", "Could not look up host name, \"no.such.host.invalid\" in Server NIC key."));
}

TEST(GatewayQueues, EventsOfAHandlerThatIsOffAreDroppedEachWithOneLine) {
  os::testing::TempRoot root;
  const std::string logPath = root.path() + "/hvmsgsv.log";
  ASSERT_TRUE(
      hvtest::writeHiveText("Software\\Tarnwell\\Halvern\\Brevant\\Logs", "Logs Directory", root.path()));
  gateway::ServiceFrame frame(hvmcg::kServiceName, nullptr);
  hvmcg::Settings settings;
  settings.port = 0;  // any free port, read back from the gateway
  settings.logPath = logPath;
  hvmcg::Gateway gw(frame, {.idleSleepMs = 10, .settings = settings});
  std::thread service([&] { gw.run(); });
  // A nonzero port means that the gateway has its socket, so the senders cannot come too early.
  ASSERT_TRUE(gwtest::waitUntil([&] { return gw.port() != 0; }));
  // VRX handling is off: nothing would ever take the event-console events out, so none is kept.
  VRXEvent e;
  e.SetMessage("console event");
  MessageProperties p;
  e.GetProperties(p);
  // More events than one queue holds, so keeping them would fill it and show up as "Queue is
  // Full". The four threads send kSent / 4 each, so the exact count below needs kSent to be a
  // multiple of 4; a capacity that is not one would leave a remainder unsent.
  constexpr int kSent = EventHandler::kQueueCapacity + 20;
  std::vector<std::thread> senders;
  std::atomic<int> failed{0};
  for (int s = 0; s < 4; ++s)
    senders.emplace_back([&] {
      // Each thread has its own EventHandler, so the senders share just the properties, which they
      // read, and the atomic counter.
      EventHandler sender;
      for (int i = 0; i < kSent / 4; ++i)
        if (sender.SendEventMsg(p, "127.0.0.1", gw.port()) != EH_NO_ERROR) ++failed;
    });
  for (auto& t : senders) t.join();
  EXPECT_EQ(failed.load(), 0);
  // Connections are taken in arrival order: once an event sent after all others is delivered, every console
  // event has been read.
  ASSERT_EQ(EventHandler().SendEventMsg(ntEvent("4", "1", "test", "last"), "127.0.0.1", gw.port()),
            EH_NO_ERROR);
  EXPECT_TRUE(gwtest::waitUntil([] { return !entries().empty(); }));
  frame.requestStop();
  // The log file is read only after the join, when the gateway can add no more lines.
  service.join();
  const std::string text = gwtest::slurp(logPath);
  EXPECT_EQ(gwtest::count(text, "No queue takes events of type \"<VRX>\": event dropped"),
            static_cast<std::size_t>(kSent));
  // Drops for want of a queue and drops from a full one are logged differently; none of the second
  // kind shows that the events never reached a queue.
  EXPECT_EQ(gwtest::count(text, "Queue is Full"), 0u);
}

// The resident memory of a process in bytes, 0 when it cannot be read.
std::size_t residentBytes(std::uint32_t pid) {
  const std::string status = gwtest::slurp("/proc/" + std::to_string(pid) + "/status");
  const std::size_t at = status.find("VmRSS:");
  // The 6 skips "VmRSS:"; strtoull then passes the blanks and stops at the unit. A line of "VmRSS:
  // 5120 kB" gives 5120 * 1024 = 5242880 bytes.
  return at == std::string::npos ? 0 : std::strtoull(status.c_str() + at + 6, nullptr, 10) * 1024;
}

TEST_F(Gateway, LargeEventsOfAHandlerThatIsOffLeaveItsMemoryFlat) {
  constexpr std::size_t kEventBytes = std::size_t{2} << 20;
  // The sanitizer's allocator holds what is freed in a quarantine of 256 MiB; a small one lets the memory the
  // gateway gives back show.
  const std::optional<std::string> asan = os::env::get("ASAN_OPTIONS");
  if (asan) {
    // Appended to the options already there, so those stay in force. It has to be set before the
    // start, because the service process takes over its environment then.
    ASSERT_EQ(os::env::set("ASAN_OPTIONS", *asan + ":quarantine_size_mb=4"), 0u);
  }
  startRunning(kService);
  // Restores this process's own value; the running service keeps the one it was started with.
  if (asan) os::env::set("ASAN_OPTIONS", *asan);
  os::svc::Status st;
  ASSERT_EQ(os::svc::query(kService, st), os::err::kOk);
  ASSERT_NE(st.pid, 0u);
  VRXEvent e;
  e.SetMessage(std::string(kEventBytes, 'v'));
  MessageProperties p;
  e.GetProperties(p);
  std::string body;
  ASSERT_EQ(p.Marshall(body), MP_OK);
  // The frame made once: a sender that scrambles the event anew each time may keep the gateway waiting longer
  // than a chunk may take at this pace.
  const std::string frame = hvtest::encodeMessage(0, 0, 0, 0, body, 4711);
  const std::string dropped = "No queue takes events of type \"<VRX>\": event dropped";
  // Waiting for the gateway to close each connection keeps one large event on the way at a time,
  // so the memory measured is not that of many parallel receives. A failed ASSERT leaves only this
  // lambda and not the test; the counts of dropped events that follow each call notice the missing
  // ones.
  const auto sendSome = [&](std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      hvtest::RawConnection c;
      ASSERT_TRUE(c.connect("127.0.0.1", port_));
      ASSERT_TRUE(c.write(frame));
      ASSERT_TRUE(c.peerClosed(60000));
    }
  };
  const auto droppedAtLeast = [&](std::size_t n) {
    return gwtest::waitUntil([&] { return gwtest::count(log("hvmsgsv.log"), dropped) >= n; }, 20000);
  };
  // Three events first, so that buffers which the gateway sets up on its first large receives are
  // already part of `before`.
  sendSome(3);
  EXPECT_TRUE(droppedAtLeast(3)) << log("hvmsgsv.log");
  const std::size_t before = residentBytes(st.pid);
  ASSERT_NE(before, 0u);
  sendSome(27);
  EXPECT_TRUE(droppedAtLeast(30)) << log("hvmsgsv.log");
  const std::size_t after = residentBytes(st.pid);
  // 27 kept events would be 54 MiB; reading one at a time leaves a few of them at most.
  EXPECT_LT(after, before + 8 * kEventBytes) << before << " -> " << after;
  // 3 + 27 = 30: the waits above accept more, this does not.
  EXPECT_EQ(gwtest::count(log("hvmsgsv.log"), dropped), 30u);
  ASSERT_EQ(send(ntEvent("4", "1", "agent", "after the large ones")), EH_NO_ERROR);
  ASSERT_TRUE(waitEntries(1));
  EXPECT_EQ(entries()[0].strings[0], "This message is from agent:  after the large ones");
}

TEST_F(Gateway, SnmpEventsArriveAsRealTraps) {
  // The test needs a real trap receiver on the machine; without one it is skipped, not failed.
  if (!hvtest::TrapReceiver::available()) GTEST_SKIP() << "snmptrapd is not installed";
  hvtest::TrapReceiver receiver(rootPath());
  if (!receiver.ready()) GTEST_SKIP() << "snmptrapd did not start: " << receiver.output();
  // The destination and the SNMP switch are both stored before the agent and the service start, so
  // each finds them in place.
  ASSERT_TRUE(hvtest::writeHiveText(snmpagent::kSettingsKey, "Trap Destinations", receiver.destination()));
  ASSERT_TRUE(hvtest::writeHiveNumber(kSettings, "SNMP_enabled", 1));
  pid_t agent = ::fork();
  // The child becomes the agent. If the exec fails it leaves through _exit, so that it neither
  // goes on with the test nor runs this process's exit handlers.
  if (agent == 0) {
    ::execl(gwtest::programPath("hvsnmpagent").c_str(), "hvsnmpagent", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(agent, 0);
  startRunning(kService);
  EXPECT_TRUE(logHas("hvmsgsv.log", "SNMPHandler thread begin"));

  auto trap = [](const std::string& priority, const std::string& enterprise, const std::string& message) {
    SNMPEvent e;
    e.SetPriority(priority);
    e.SetEnterpriseID(enterprise);
    e.SetFrom("hub1/Tarnwell");
    e.SetMessage(message);
    MessageProperties p;
    e.GetProperties(p);
    return p;
  };
  ASSERT_EQ(send(trap("0", "1.3.6.1.4.1.777.3", "first trap")), EH_NO_ERROR);
  ASSERT_TRUE(receiver.waitFor("first trap", 30000)) << receiver.output();
  // Sent only after the first trap has arrived, and without an enterprise: a value left over from
  // the trap before would show here.
  ASSERT_EQ(send(trap("2", "", "second trap")), EH_NO_ERROR);
  ASSERT_TRUE(receiver.waitFor("second trap", 30000)) << receiver.output();
  // 9000 characters exceed what a trap carries. The wait looks for a run of 7,999, and the check
  // near the end makes sure that there is no run of 8,000.
  ASSERT_EQ(send(trap("1", "", std::string(9000, 'y'))), EH_NO_ERROR);
  ASSERT_TRUE(receiver.waitFor(std::string(7999, 'y'), 30000)) << receiver.output();
  ::kill(agent, SIGTERM);
  // The wait collects the ended child, so no zombie is left behind; its exit status plays no part
  // in the result.
  int status = 0;
  ::waitpid(agent, &status, 0);

  const std::string out = receiver.output();
  // The trap that holds `text`: from its header to the next trap's.
  auto trapWith = [&out](const std::string& text) {
    // Searches back from the text to its own header and forward to the next one, so a match cannot
    // come from a neighbouring trap. Text that never arrived gives an empty string.
    const std::size_t at = out.find(text);
    if (at == std::string::npos) return std::string();
    const std::size_t begin = out.rfind("TRAP, SNMP v1", at), end = out.find("TRAP, SNMP v1", at);
    return out.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
  };
  const std::string firstTrap = trapWith("first trap"), secondTrap = trapWith("second trap");
  EXPECT_NE(firstTrap.find("777.3 Enterprise Specific Trap (4)"), std::string::npos)
      << "priority 0 is sent as 4\n"
      << out;
  EXPECT_EQ(secondTrap.find("777.3"), std::string::npos) << "no enterprise of the trap before\n" << out;
  // Also guards the check before it, which an empty string would pass: the trap has to be there
  // and to carry its priority, 2, as its number.
  EXPECT_NE(secondTrap.find("Enterprise Specific Trap (2)"), std::string::npos) << out;
  EXPECT_NE(out.find("hub1/Tarnwell"), std::string::npos) << out;
  EXPECT_EQ(out.find(std::string(8000, 'y')), std::string::npos) << "cut to 7,999 characters";
  EXPECT_TRUE(logHas("hvmsgsv.log", "SNMP Trap delivered."));
}
