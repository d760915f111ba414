/*
 * Drives EventHandler over loopback sockets: one handler listens, another sends, and the listener
 * files each event in the queue named by its key field, from which the test takes it out. Init has
 * to come before AddQueueType, because a queue type needs the key field. Outside the serving loop
 * an event is filed only when ReceiveAndQueueEvent is called. Several checks read the log, since
 * an event dropped from a full queue still returns EH_NO_ERROR. The last socket test runs
 * ServeEvents on its own thread instead.
 */
#include "hvrt/hveventhandler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hvrt/hvserve.h"
#include "os/clock.h"
#include "testing/fixture.h"
#include "testing/hostile.h"

namespace {
class EventHandlerTest : public hvtest::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    log = rootPath() + "/eh.log";
  }
  // Opens the file anew on each call and so sees what has been written up to then. A file that
  // does not exist gives an empty string, the same as one without lines.
  std::string logContents() const {
    std::ifstream in(log);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Resumes one character after each hit, so overlapping matches count too: "aa" is found twice in
  // "aaa".
  static int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
  }
  static MessageProperties event(const std::string& type, const std::string& message) {
    MessageProperties p;
    p.SetValue("<TYPE>", type);
    p.SetValue("<MESSAGE>", message);
    return p;
  }
  // A receiver on a free port with the one queue "<VRX>", logging its errors to `log`.
  void listen(EventHandler& r) {
    r.SetLogFileName(log.c_str(), 0);
    ASSERT_EQ(r.Init(0, "<TYPE>", "Default"), EH_NO_ERROR);
    ASSERT_EQ(r.AddQueueType("<VRX>"), EH_NO_ERROR);
  }
  // Sends one event to the receiver and lets it file it.
  EH_STATUS deliver(EventHandler& receiver, const MessageProperties& p) {
    // SendEventMsg returns before the receiver has accepted anything, so both steps can run on one
    // thread. A failed send is reported here; the returned status is the receiver's alone.
    EventHandler sender;
    EXPECT_EQ(sender.SendEventMsg(p, "127.0.0.1", receiver.ListeningPort()), EH_NO_ERROR);
    return receiver.ReceiveAndQueueEvent();
  }
  std::string log;
};

std::string messageOf(const MessageProperties& p) {
  // GetValue leaves its output alone on a miss, so an event without <MESSAGE> gives an empty
  // string.
  std::string m;
  p.GetValue("<MESSAGE>", m);
  return m;
}
}  // namespace

TEST_F(EventHandlerTest, EventsTravelAndQueueByType) {
  os::clock::Fake fake({1700000000, 0});
  EventHandler r;
  // "Default" is accepted in mixed case, and senders then reach the handler at 127.0.0.1.
  ASSERT_EQ(r.Init(0, "<TYPE>", "dEfAuLt"), EH_NO_ERROR);
  ASSERT_NE(r.ListeningPort(), 0);
  ASSERT_EQ(r.AddQueueType("<VRX>"), EH_NO_ERROR);
  ASSERT_EQ(r.AddQueueType("<SMNP>"), EH_NO_ERROR);
  EXPECT_EQ(deliver(r, event("<VRX>", "first")), EH_NO_ERROR);
  EXPECT_EQ(deliver(r, event("<SMNP>", "trap")), EH_NO_ERROR);
  EXPECT_EQ(deliver(r, event("<VRX>", "second")), EH_NO_ERROR);

  MessageProperties out;
  // Order holds within a type, not across types: "trap" arrived between the two <VRX> events but
  // waits in a queue of its own.
  ASSERT_EQ(r.GetNextFromQueue("<VRX>", out), EH_NO_ERROR);
  EXPECT_EQ(messageOf(out), "first");
  ASSERT_EQ(r.GetNextFromQueue("<VRX>", out), EH_NO_ERROR);
  EXPECT_EQ(messageOf(out), "second");
  EXPECT_EQ(r.GetNextFromQueue("<VRX>", out), EH_NO_DATA_TO_RETURN);
  EXPECT_EQ(messageOf(out), "second");  // untouched
  ASSERT_EQ(r.GetNextFromQueue("<SMNP>", out), EH_NO_ERROR);
  EXPECT_EQ(messageOf(out), "trap");
  // Nothing waiting: nothing received.
  EXPECT_EQ(r.ReceiveAndQueueEvent(), EH_NO_ERROR);
}

TEST_F(EventHandlerTest, AReceiveSaysWhetherSomebodyWaitedAndLogsThePeerBesideTheClaimedSender) {
  EventHandler r;
  r.SetLogFileName(log, EH_LOG_INFO);
  ASSERT_EQ(r.Init(0, "<TYPE>", "Default"), EH_NO_ERROR);
  ASSERT_EQ(r.AddQueueType("<VRX>"), EH_NO_ERROR);
  // Starts true so that false must have been written by the call. An idle receive returns
  // EH_NO_ERROR just as a successful one does; the flag is what tells them apart.
  bool accepted = true;
  EXPECT_EQ(r.ReceiveAndQueueEvent(accepted), EH_NO_ERROR);
  EXPECT_FALSE(accepted) << "nobody was waiting";

  MessageProperties p = event("<VRX>", "claimed");
  // <FROM> is what the sender says of itself, while the address comes from the connection. The log
  // line shows both, so that one can be held against the other.
  p.SetValue("<FROM>", "hub9/Elsewhere");
  EventHandler sender;
  ASSERT_EQ(sender.SendEventMsg(p, "127.0.0.1", r.ListeningPort()), EH_NO_ERROR);
  EXPECT_EQ(r.ReceiveAndQueueEvent(accepted), EH_NO_ERROR);
  EXPECT_TRUE(accepted);
  EXPECT_NE(logContents().find(": message <VRX> from \"hub9/Elsewhere\" received from 127.0.0.1"),
            std::string::npos)
      << logContents();

  // At the error level only, the intake says nothing of senders.
  const std::string quietLog = rootPath() + "/quiet.log";
  // The new file and level take effect on a listening handler, without another Init.
  r.SetLogFileName(quietLog, EH_LOG_ERROR);
  ASSERT_EQ(sender.SendEventMsg(p, "127.0.0.1", r.ListeningPort()), EH_NO_ERROR);
  EXPECT_EQ(r.ReceiveAndQueueEvent(accepted), EH_NO_ERROR);
  EXPECT_TRUE(accepted);
  MessageProperties out;
  // Two events are due: the one filed before the log was changed is still in the queue.
  EXPECT_EQ(r.GetNextFromQueue("<VRX>", out), EH_NO_ERROR);
  EXPECT_EQ(r.GetNextFromQueue("<VRX>", out), EH_NO_ERROR) << "both were filed";
  std::ifstream in(quietLog);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str().find("received from"), std::string::npos) << text.str();
}

TEST_F(EventHandlerTest, ReceivedEventsWithoutKeyOrQueueAreRefused) {
  os::clock::Fake fake({1700000000, 0});
  EventHandler r;
  listen(r);
  // A failed ASSERT inside listen() leaves only listen(), so the test has to look for the failure
  // itself before it goes on with a handler that is not ready.
  if (HasFatalFailure()) return;
  MessageProperties noKey;
  noKey.SetValue("<MESSAGE>", "x");
  // Two refusals with different statuses: this event lacks the <TYPE> field that Init named as the
  // key, while the next has a type for which no queue was added.
  EXPECT_EQ(deliver(r, noKey), EH_MESSAGE_PROPERTIES_ENTRY_ERROR);
  EXPECT_EQ(deliver(r, event("<NTLOG>", "y")), EH_MAP_ENTRY_ERROR);
  // A type of the sender's making reaches the log on one line.
  EXPECT_EQ(deliver(r, event("<X>\nforged line", "z")), EH_MAP_ENTRY_ERROR);
  MessageProperties out;
  EXPECT_EQ(r.GetNextFromQueue("<VRX>", out), EH_NO_DATA_TO_RETURN);
  const std::string text = logContents();
  EXPECT_EQ(count(text, "No queue takes events of type \"<NTLOG>\": event dropped"), 1) << text;
  EXPECT_EQ(count(text, "No queue takes events of type \"<X> forged line\": event dropped"), 1) << text;
}

TEST_F(EventHandlerTest, AQueueIsBoundedInBytesAsWellAsInEvents) {
  os::clock::Fake fake({1700000000, 0});
  EventHandler r;
  listen(r);
  if (HasFatalFailure()) return;
  const MessageProperties big = event("<VRX>", std::string(std::size_t{1} << 20, 'x'));
  // The division gives the number of whole events that the byte limit admits. The check after it
  // makes sure that bytes run out before places do; otherwise the test would only repeat the one
  // on the event count.
  const std::size_t fit = EventHandler::kQueueBytes / big.ByteSize();
  ASSERT_LT(fit, EventHandler::kQueueCapacity);
  // The three events over the limit are dropped, yet each delivery returns EH_NO_ERROR, and
  // together they leave one line in the log.
  for (std::size_t i = 0; i < fit + 3; ++i) ASSERT_EQ(deliver(r, big), EH_NO_ERROR);
  EXPECT_EQ(count(logContents(), "HV EH::AddToQueueQueue is Full: <VRX>"), 1);
  MessageProperties out;
  std::size_t taken = 0;
  while (r.GetNextFromQueue("<VRX>", out) == EH_NO_ERROR) ++taken;
  EXPECT_EQ(taken, fit);
  // Taken out, their bytes are free again.
  for (std::size_t i = 0; i < fit; ++i) ASSERT_EQ(deliver(r, big), EH_NO_ERROR);
  taken = 0;
  while (r.GetNextFromQueue("<VRX>", out) == EH_NO_ERROR) ++taken;
  EXPECT_EQ(taken, fit);
}

TEST_F(EventHandlerTest, FullQueueDropsAndSaysSoOncePerFilling) {
  os::clock::Fake fake({1700000000, 0});
  EventHandler r;
  listen(r);
  if (HasFatalFailure()) return;
  // Events 0 to 501 meet 500 places. 500 and 501 are dropped, so the last one taken out is "499",
  // and only the first of the two drops is logged.
  for (int i = 0; i < 502; ++i) ASSERT_EQ(deliver(r, event("<VRX>", std::to_string(i))), EH_NO_ERROR);
  EXPECT_EQ(count(logContents(), "HV EH::AddToQueueQueue is Full: <VRX>"), 1);
  MessageProperties out;
  int taken = 0;
  std::string last;
  while (r.GetNextFromQueue("<VRX>", out) == EH_NO_ERROR) {
    ++taken;
    last = messageOf(out);
  }
  EXPECT_EQ(taken, 500);
  EXPECT_EQ(last, "499");
  // Emptying the queue arms the message again: of these 501 events 500 fit, and the one left over
  // brings the count of lines to two.
  for (int i = 0; i < 501; ++i) deliver(r, event("<VRX>", "again"));
  EXPECT_EQ(count(logContents(), "HV EH::AddToQueueQueue is Full: <VRX>"), 2);
}

TEST_F(EventHandlerTest, SendFailures) {
  EventHandler s;
  s.SetLogFileName(std::string(log), 0);
  // An empty set is refused with the property error, and nothing is logged although a log file is
  // set.
  EXPECT_EQ(s.SendEventMsg(MessageProperties(), "127.0.0.1", 1), EH_MESSAGE_PROPERTIES_ENTRY_ERROR);
  EXPECT_EQ(logContents(), "");
  std::uint16_t closed;
  {
    // A temporary handler finds a free port. Its listener goes with the scope, so the send below
    // meets a port on which nobody listens.
    EventHandler tmp;
    ASSERT_EQ(tmp.Init(0, "<TYPE>", "127.0.0.1"), EH_NO_ERROR);
    closed = tmp.ListeningPort();
  }
  EXPECT_EQ(s.SendEventMsg(event("<VRX>", "m"), "127.0.0.1", closed), EH_SOCKET_ERROR);
  std::string text = logContents();
  // One failed send writes two lines, one that goes on after a colon and one that ends after the
  // words. The colon and the newline in the patterns keep the two counts apart.
  EXPECT_EQ(count(text, "HV EH::SendEventMsgEventHandler: Socket Error: "), 1);
  EXPECT_EQ(count(text, "HV EH::SendEventMsgEventHandler: Socket Error\n"), 1);
}

TEST_F(EventHandlerTest, QueueTypesAndKeyField) {
  EventHandler r;
  r.SetLogFileName(log.c_str(), 7);  // above 2 means 2
  // The key field is checked before the queue name: without Init both calls report the missing
  // key. After Init the same read of a queue that was not added gives EH_MAP_ENTRY_ERROR.
  EXPECT_EQ(r.AddQueueType("<VRX>"), EH_KEY_STRING_NOT_SET);
  MessageProperties out;
  EXPECT_EQ(r.GetNextFromQueue("<VRX>", out), EH_KEY_STRING_NOT_SET);
  ASSERT_EQ(r.Init(0, "<TYPE>", "Default"), EH_NO_ERROR);
  EXPECT_EQ(r.GetNextFromQueue("<VRX>", out), EH_MAP_ENTRY_ERROR);
  EXPECT_EQ(r.AddQueueType("<VRX>"), EH_NO_ERROR);
  // A duplicate within one handler is a map error; the same type in a second handler fails with
  // EH_MUTEX_ERROR instead.
  EXPECT_EQ(r.AddQueueType("<VRX>"), EH_MAP_ENTRY_ERROR);
  // A second handler of the same type meets the named mutex of the first.
  EventHandler other;
  ASSERT_EQ(other.Init(0, "<TYPE>", "Default"), EH_NO_ERROR);
  EXPECT_EQ(other.AddQueueType("<VRX>"), EH_MUTEX_ERROR);
  // The key field is set once.
  EXPECT_EQ(r.Init(0, "<OTHER>", "Default"), EH_KEY_STRING_NOT_SET);
  // The log joins the method name and its message without a blank, as in "InitMessage", and the
  // searches depend on that.
  std::string text = logContents();
  EXPECT_NE(text.find("HV EH::InitMessage Socket Created"), std::string::npos);
  EXPECT_NE(text.find("HV EH::setKeyField<TYPE>"), std::string::npos);
  EXPECT_NE(text.find("HV EH::AddQueueType<VRX>"), std::string::npos);
  EXPECT_NE(text.find("HV EH::GetNextFromQueueEventHandler: Map Entry Error"), std::string::npos);
}

TEST_F(EventHandlerTest, LogNameAndLevel) {
  EventHandler h;
  MessageProperties out;
  h.GetNextFromQueue("x", out);  // level -1: nothing is logged anywhere
  h.SetLogFileName(log.c_str(), 0);
  h.SetLogFileName("", 1);             // keeps the name, takes the level
  // An empty std::string leaves the level alone too, unlike the empty char pointer before it. Had
  // the 2 been taken, the setKeyField line would appear below.
  h.SetLogFileName(std::string(), 2);  // changes nothing
  h.GetNextFromQueue("x", out);
  ASSERT_EQ(h.Init(0, "<TYPE>", "Default"), EH_NO_ERROR);
  std::string text = logContents();
  // The same call failed twice, but the first time no level was set, so one line is expected.
  EXPECT_EQ(count(text, "Key String Not Set"), 1);
  EXPECT_EQ(count(text, "Message Socket Created"), 1);  // level 1 lines pass
  EXPECT_EQ(count(text, "setKeyField"), 0);             // level 2 lines do not
}

TEST(EventHandlerText, ErrorMessages) {
  char buf[511];
  // Statuses outside the known range, negative ones included, must give the text for 9, so the
  // number cannot be used as an index without a check.
  struct Case {
    int status;
    const char* text;
  } cases[] = {
      {0, "Event successfully sent.\n"},
      {6, "ERROR: Event not sent <msg property entry error>.\n"},
      {9, "ERROR: Event not sent <unknown error>.\n"},
      {42, "ERROR: Event not sent <unknown error>.\n"},
      {-1, "ERROR: Event not sent <unknown error>.\n"},
  };
  for (const Case& c : cases) {
    EventHandler::GetErrorMsg(static_cast<EH_STATUS>(c.status), buf, sizeof buf);
    EXPECT_STREQ(buf, c.text) << c.status;
  }
  // Six bytes hold five characters and the terminator: the text is cut and still ends in a NUL.
  char small[6];
  EventHandler::GetErrorMsg(EH_NO_ERROR, small, sizeof small);
  EXPECT_STREQ(small, "Event");
}

TEST(EventHandlerHost, HostNameIsKnown) {
  EventHandler h;
  std::string name;
  h.GetHostName(name);
  EXPECT_FALSE(name.empty());
}

TEST_F(EventHandlerTest, ServingTakesEachSendersEventWhileOthersAreSilentOrCut) {
  EventHandler idle;
  EXPECT_EQ(idle.ServeEvents([] { return false; }), EH_INVALID_SOCKET_ERROR) << "served without listening";

  EventHandler r;
  r.SetLogFileName(log, EH_LOG_INFO);
  hvserve::Limits limits;
  // Kept short so that the server gives up on the idle senders well within the five-second waits
  // below.
  limits.frameDeadlineMs = 500;
  ASSERT_EQ(r.InitServing(0, "<TYPE>", "127.0.0.1", limits), EH_NO_ERROR);
  ASSERT_NE(r.ListeningPort(), 0);
  ASSERT_EQ(r.AddQueueType("<VRX>"), EH_NO_ERROR);
  EXPECT_EQ(r.ReceiveAndQueueEvent(), EH_MAP_ENTRY_ERROR) << "the serving loop owns the listener";
  std::atomic<bool> stop{false};
  // Written by the loop thread and read only after join(), which makes the plain variable safe to
  // share. The start value shows that EH_NO_ERROR came from ServeEvents.
  EH_STATUS served = EH_UNKNOWN_ERROR;
  std::thread loop([&] { served = r.ServeEvents([&] { return !stop.load(); }); });

  // Beside a silent sender and one that has begun a frame and sends its next byte only in ten seconds, two
  // events arrive in order.
  hvtest::SilentClients silent("127.0.0.1", r.ListeningPort(), 1);
  ASSERT_EQ(silent.connected(), 1);
  hvtest::Dripper cut("127.0.0.1", r.ListeningPort(), std::string(14, '\0'), 10000);
  ASSERT_TRUE(cut.connected());
  // Waits until the first byte is out, so that the frame has begun before the complete events are
  // sent.
  ASSERT_TRUE(hvtest::waitFor([&] { return cut.sent() == 1; }, 5000));
  EventHandler sender;
  ASSERT_EQ(sender.SendEventMsg(event("<VRX>", "first"), "127.0.0.1", r.ListeningPort()), EH_NO_ERROR);
  ASSERT_EQ(sender.SendEventMsg(event("<VRX>", "second"), "127.0.0.1", r.ListeningPort()), EH_NO_ERROR);
  // The queue is read here while the loop thread files into it. An empty queue may just mean "not
  // yet", so the poll keeps what it has and asks again until both events are in.
  std::vector<std::string> got;
  ASSERT_TRUE(hvtest::waitFor(
      [&] {
        MessageProperties out;
        while (r.GetNextFromQueue("<VRX>", out) == EH_NO_ERROR) got.push_back(messageOf(out));
        return got.size() == 2;
      },
      5000));
  EXPECT_EQ(got, (std::vector<std::string>{"first", "second"}));
  EXPECT_NE(logContents().find("received from 127.0.0.1"), std::string::npos) << logContents();
  // The begun frame ends at its deadline, the silent sender after as long.
  EXPECT_TRUE(hvtest::waitFor([&] { return cut.closedByServer(); }, 5000));
  EXPECT_TRUE(hvtest::waitFor([&] { return silent.closedByServer() == 1; }, 5000));
  // Set only after both idle senders were closed, so those closings come from the deadline and not
  // from the loop's end.
  stop = true;
  loop.join();
  EXPECT_EQ(served, EH_NO_ERROR);
}
