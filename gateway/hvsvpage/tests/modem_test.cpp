/*
 * Runs whole paging calls through hvsvpage::Modem against a scripted peer, and checks the return
 * codes, the log text and what the peer recorded. A test adjusts the fixture's settings, starts a
 * peer and then runs call(), which takes the layer's steps in order and stops at the first that
 * fails. Peer and log belong to the fixture, so a second round in one test has to drop the old
 * peer first.
 */
#include <gtest/gtest.h>

#include <functional>

#include "pagetest.h"

using hvtest::ModemScript;
using hvtest::Reply;
namespace pg = hvsvpage;

namespace {
class Modem : public pagetest::PagingTest {
 protected:
  // One call through the layer: port, modem, dial and log-on, one block (when the dial succeeded), hang-up.
  struct Outcome {
    // A step that was not reached keeps -1, which sets it apart from one that ran and returned 0;
    // the table below expects -1 for the block after a failed dial.
    int init = -1, modem = -1, dial = -1, block = -1, hangup = -1;
  };
  Outcome call(const std::string& id = "123", const std::string& message = "abc", int speed = 2400) {
    Outcome o;
    pg::Modem modem(settings);
    // InitModem takes the count by reference and lowers it when the modem stays silent, so it
    // needs a variable here.
    int attempts = 2;
    o.init = modem.InitComPort("COM7", speed);
    if (o.init != 0) return o;
    o.modem = modem.InitModem(settings.initString, attempts, settings.termination);
    if (o.modem == 0) {
      o.dial = modem.DialPagingCentral("5551234", "ATDT", "sesame", settings.termination);
      if (o.dial == 0) {
        PageRequest page = pagetest::openRequest("5551234", id, message);
        o.block = modem.SendPageBlock(page);
      }
    }
    // InitModem closes the port itself when the modem does not answer, and hangup then stays -1.
    // After a failed dial the port is still open and is hung up here.
    if (modem.portOpen()) o.hangup = modem.HangUp(settings.termination);
    return o;
  }
};
}  // namespace

TEST(TapText, ChecksumAndPrintableForm) {
  // The bytes add up to 475, or 0x1DB, and each hex digit is sent as '0' plus its value: 1 gives
  // '1', 13 gives '=' and 11 gives ';'. The literal is split after \x02 because the hex escape
  // would otherwise swallow the digits 123.
  EXPECT_EQ(pg::TapChecksum("\x02"
                            "123\r"
                            "abc\r\x03"),
            "1=;");
  // 40 times 'z' (122) is 4880: only the low twelve bits (784 = 0x310) count.
  EXPECT_EQ(pg::TapChecksum(std::string(40, 'z')), "310");
  EXPECT_EQ(pg::MakePrintable("\x1b[p\r\x04x\x7f"), "<ESC>[p<CR><EOT>x\x7f");
  std::string rest;
  // Only text closed by a line end becomes a token, and the empty pieces around CR and LF are
  // dropped. CONN has no line end yet, so it comes back in rest.
  EXPECT_EQ(pg::replyTokens("\r\nOK\r\nCONN", &rest), std::vector<std::string>{"OK"});
  EXPECT_EQ(rest, "CONN");
}

// Each case scripts the modem and the central and names the code where the call stops and a log line.
TEST_F(Modem, CallOutcomesByScript) {
  struct Case {
    const char* name;
    std::function<void(ModemScript&)> script;
    int dial, block;
    const char* logLine;
  } cases[] = {
      {"happy path", [](ModemScript&) {}, 0, 0, "        ** Page Routed to 123"},
      {"busy", [](ModemScript& s) { s.dial = Reply::Busy; }, 100, -1, "Connection was not recieved."},
      {"no carrier", [](ModemScript& s) { s.dial = Reply::NoCarrier; }, 100, -1,
       "Connection was not recieved."},
      {"no prompt", [](ModemScript& s) { s.crsBeforeId = 0; }, 116, -1, "ERROR : No login prompt received."},
      {"prompt after three CRs", [](ModemScript& s) { s.crsBeforeId = 3; }, 0, 0, "Page Routed"},
      {"wrong prompt", [](ModemScript& s) { s.prompt = "LOGIN:"; }, 108, -1,
       "ERROR : Invalid login prompt received: LOGIN:"},
      {"forced disconnect", [](ModemScript& s) { s.logons = {Reply::EscEot}; }, 124, -1,
       "ERROR : Forced Disconnect received on login."},
      {"silent log-on", [](ModemScript& s) { s.logons = {Reply::Silence}; }, 132, -1,
       "ERROR : No reply received to login request."},
      {"refused log-on", [](ModemScript& s) { s.logons = {Reply::Nak}; }, 132, -1,
       "ERROR : No reply received to login request."},
      {"log-on after two refusals",
       [](ModemScript& s) {
         // Replies are used up one per log-on and the last one repeats: this list accepts the
         // third try, while the lone Nak above refuses until the tries run out.
         s.logons = {Reply::Nak, Reply::Nak, Reply::Ack};
       },
       0, 0, "Page Routed"},
      {"no go-ahead", [](ModemScript& s) { s.goAhead = false; }, 140, -1,
       "ERROR : Message 'GoAhead' not found"},
      {"refused block", [](ModemScript& s) { s.blocks = {Reply::Nak}; }, 0, 163,
       "ERROR : Transmission error; rexmit requested."},
      {"block after one refusal",
       [](ModemScript& s) {
         s.blocks = {Reply::Nak, Reply::Ack};
       },
       0, 0, "Page Routed"},
      {"abandoned", [](ModemScript& s) { s.blocks = {Reply::Rs}; }, 0, 164,
       "ERROR : Paging Central cancelled transaction to Pager ID 123"},
      {"aborted", [](ModemScript& s) { s.blocks = {Reply::EscEot}; }, 0, 196,
       "ERROR : Transaction aborted by paging central."},
      {"numbered lines of the central", [](ModemScript& s) { s.blockNote = "211 Message accepted\r"; }, 0, 0,
       "Page Routed"},
      {"a reply longer than the buffer", [](ModemScript& s) { s.blockNote = std::string(300, 'x') + "\r"; },
       0, 0, "Page Routed"},
      {"silent central", [](ModemScript& s) { s.blocks = {Reply::Silence}; }, 0, 172,
       "WARNING : No reponse received to message transmission."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The log outlives a case; without this, "Page Routed" from an earlier case could satisfy a
    // later one.
    std::remove(settings.logPath.c_str());
    ModemScript script;
    c.script(script);
    startPeer(script);
    const Outcome o = call();
    EXPECT_EQ(o.init, 0);
    EXPECT_EQ(o.modem, 0);
    EXPECT_EQ(o.dial, c.dial);
    EXPECT_EQ(o.block, c.block);
    EXPECT_EQ(o.hangup, 0);
    EXPECT_NE(log().find(c.logLine), std::string::npos) << log();
    if (c.dial == 0) {
      EXPECT_EQ(peer->logons().back(), "sesame");
    }
    // startPeer builds the new peer before its assignment destroys the old one, so without this
    // reset two peers would briefly share the pty.
    peer.reset();
  }
}

TEST_F(Modem, RefusalsAndBoundsCountTheirTransmissions) {
  ModemScript script;
  // The single Nak repeats, so the block goes out three times before 163 comes back, with one log
  // line per refusal.
  script.blocks = {Reply::Nak};
  script.logons = {Reply::Nak, Reply::Ack};
  startPeer(script);
  EXPECT_EQ(call().block, 163);
  EXPECT_EQ(peer->pages().size(), 3u);
  EXPECT_EQ(peer->logons().size(), 2u);
  EXPECT_EQ(gwtest::count(log(), "ERROR : Transmission error; rexmit requested."), 3u);
  peer.reset();
  script.logons = {Reply::Nak};
  startPeer(script);
  EXPECT_EQ(call().dial, 132);
  EXPECT_EQ(peer->logons().size(), static_cast<std::size_t>(pg::kLogonTries));
}

TEST_F(Modem, BlockCarriesIdAndMessageWithinTheirLimit) {
  startPeer({});
  const std::string id = "0123456789";
  // The ten id characters pass whole, while 300 message characters arrive as 240 in one block: the
  // rest is cut, not sent as a second page.
  ASSERT_EQ(call(id, std::string(300, 'm')).block, 0);
  ASSERT_EQ(peer->pages().size(), 1u);
  const hvtest::PageBlock b = peer->pages()[0];
  EXPECT_TRUE(b.checksumOk);
  EXPECT_EQ(b.pagerId, id);
  EXPECT_EQ(b.message, std::string(240, 'm'));
  // Control characters of a message never end a TAP field early.
  peer.reset();
  startPeer({});
  ASSERT_EQ(call("9", "two\rlines").block, 0);
  EXPECT_EQ(peer->pages()[0].message, "two lines");
}

TEST_F(Modem, ModemCommandsAndHangUp) {
  // An empty init string sends no command, so ATE0V1 follows ATZ directly; at&c1 below goes
  // between the two.
  settings.initString = "";
  settings.termination = "ath0h1x";  // seven characters: the command is the first six
  startPeer({});
  ASSERT_EQ(call().block, 0);
  const std::vector<std::string> expected = {"AT&F", "ATZ", "ATE0V1", "ATDT5551234", "ath0h1"};
  EXPECT_EQ(peer->commands(), expected);
  EXPECT_EQ(peer->logoffs(), 1);
  peer.reset();
  settings.initString = "at&c1";
  settings.termination = "ath0h1";
  startPeer({});
  ASSERT_EQ(call().block, 0);
  const std::vector<std::string> withInit = {"AT&F", "ATZ", "at&c1", "ATE0V1", "ATDT5551234", "ath0h1"};
  EXPECT_EQ(peer->commands(), withInit);
  // The password goes to the central and never to the log, also in debug mode.
  peer.reset();
  settings.debug = 3;
  startPeer({});
  ASSERT_EQ(call().block, 0);
  EXPECT_EQ(peer->logons().back(), "sesame");
  // Finding this line proves that transmissions are logged at this debug level, so the missing
  // password below is not just the result of a quiet log.
  EXPECT_NE(log().find("Transmitting: <ESC>PG1<CR>"), std::string::npos);
  EXPECT_EQ(log().find("sesame"), std::string::npos);
}

TEST_F(Modem, RefusedSpeedFallsBackTo1200) {
  startPeer({});
  EXPECT_EQ(call("1", "m", 1234).block, 0);
  EXPECT_NE(
      log().find("WARNING : This modem cannot operate at the specified port speed: 1234.  Using default."),
      std::string::npos);
}

TEST_F(Modem, PortAndModemFailures) {
  pg::Modem modem(settings);
  // The fixture maps COM7 and not COM9, so the open fails with 2, the system's file-not-found
  // code.
  EXPECT_EQ(modem.InitComPort("COM9", 1200), pg::kOpenFailed);
  EXPECT_NE(log().find("ERROR : Unable to open Com Port 'COM9', Create File RC = 2"), std::string::npos);
  // A modem that does not answer the reset command: 99, one attempt fewer, the port hung up and closed.
  ModemScript script;
  settings.resetCommand = "ATZ0\r";
  script.rules = {{"ATZ0", Reply::Silence}};
  startPeer(script);
  int attempts = 1;
  ASSERT_EQ(modem.InitComPort("COM7", 1200), 0);
  EXPECT_EQ(modem.InitModem("", attempts, "ath"), pg::kModemSilent);
  EXPECT_EQ(attempts, 0);
  EXPECT_FALSE(modem.portOpen());
  EXPECT_NE(log().find(" * Modem hardware failure - Modem is not responding! 0 attempts remaining"),
            std::string::npos);
  EXPECT_NE(log().find("ERROR : Modem hardware failure.  Check modem connections."), std::string::npos);
  // ERROR to the init string is logged and the preparation goes on.
  peer.reset();
  // This replaces the whole rule list, so ATZ0, still the reset command in the settings, is
  // answered again. The port must be opened anew too, as the silent modem left it closed.
  script.rules = {{"at&x", Reply::Error}};
  startPeer(script);
  attempts = 2;
  ASSERT_EQ(modem.InitComPort("COM7", 1200), 0);
  EXPECT_EQ(modem.InitModem("at&x", attempts, "ath"), 0);
  EXPECT_NE(log().find("ERROR : ERROR reply received to init string: at&x"), std::string::npos);
  EXPECT_EQ(modem.HangUp("ath"), 0);
}

TEST_F(Modem, FullReceiveBufferIsClearedAndTheAnswerStillFound) {
  settings.debug = 1;
  ModemScript script;
  script.blockNote = std::string(300, 'x') + "\r";
  startPeer(script);
  EXPECT_EQ(call().block, 0);
  EXPECT_NE(log().find("WARNING: Clearing Buffer, Bad Connection."), std::string::npos);
  // Clearing the 300 filler characters must not lose the answer behind them, which would show here
  // as a second transmission.
  EXPECT_EQ(peer->pages().size(), 1u);
}
