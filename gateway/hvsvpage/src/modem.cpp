// The modem layer: the COM port, a Hayes modem's preparation, the dial and TAP log-on, one block per page,
// log-off and hang-up. Every reply is read into a buffer of one step and cut into tokens at CR, LF and blank.
#include <algorithm>
#include <cstring>

#include "gateway/hvsvpage.h"
#include "hvrt/hvfunc.h"
#include "hvrt/hvstrings.h"
#include "os/clock.h"
#include "os/text.h"

namespace hvsvpage {
namespace {
constexpr char kStx = 0x02, kEtx = 0x03, kEot = 0x04, kAck = 0x06, kCr = 0x0D, kNak = 0x15, kEsc = 0x1B,
               kRs = 0x1E;
// Caps what one step may collect. The chunk in readAvailable has the same size, so whatever room
// is left in the buffer also fits the chunk.
constexpr std::size_t kBufferSize = 258;
// Indexed by character code, so the order must stay 0 to 31: entry 6 is ACK, entry 13 is CR.
constexpr const char* kNames[32] = {"NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL",
                                    "BS",  "HT",  "LF",  "VT",  "FF",  "CR",  "SO",  "SI",
                                    "DLE", "DC1", "DC2", "DC3", "DC4", "NAK", "SYN", "ETB",
                                    "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};

bool isDelimiter(char c) {
  return c == '\r' || c == '\n' || c == ' ';
}

// Gives text.size() when nothing but delimiters is left; callers take that as the sign that
// nothing readable came.
std::size_t skipDelimiters(const std::string& text, std::size_t pos) {
  while (pos < text.size() && isDelimiter(text[pos])) ++pos;
  return pos;
}

// The next complete token at or after pos: true with the token, pos moved past it; false when none is left.
bool nextToken(const std::string& text, std::size_t& pos, std::string_view& token) {
  const std::size_t start = skipDelimiters(text, pos);
  std::size_t end = start;
  while (end < text.size() && !isDelimiter(text[end])) ++end;
  // A token that runs to the end of the text may still be growing, so it is held back and pos
  // stays put. From "OK\r\nCONN" the first call gives OK and leaves pos at 2, on the CR. The
  // second gives false, and CONNECT comes out whole once the rest and a delimiter have been read.
  if (start == text.size() || end == text.size()) return false;
  // A view into text, valid until the caller's buffer is changed. It holds at least one character,
  // so callers may look at token[0] without a check.
  token = std::string_view(text).substr(start, end - start);
  pos = end;
  return true;
}

bool startsWithAnyCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && os::text::asciiEqual(text.substr(0, prefix.size()), prefix);
}

// A field of the block: TAP fields end at CR, so control characters become blanks.
std::string blockField(const char* text, std::size_t max) {
  // strnlen, because a field filled to its last byte has no terminator.
  std::string out(text, strnlen(text, max));
  os::text::blankControls(out);
  return out;
}
}  // namespace

// Control characters 1 to 31 become their names in angle brackets: ACK followed by CR gives
// "<ACK><CR>". NUL and the bytes from 32 up pass through unchanged.
std::string MakePrintable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 1 && u < 32) {
      out += '<';
      out += kNames[u];
      out += '>';
    } else {
      out += c;
    }
  }
  return out;
}

// Adds up the low seven bits of each character, keeps the low 12 bits of the sum and writes them
// as three characters, four bits each, counted up from '0'. Digits above 9 therefore run on into
// ':' to '?', not into letters. The block STX 1 CR A CR ETX sums to 2+49+13+65+13+3 = 145 = 0x091
// and gives "091"; a sum of 0x17B would give "17;".
std::string TapChecksum(std::string_view block) {
  unsigned sum = 0;
  for (char c : block) sum += static_cast<unsigned char>(c) & 0x7F;
  sum &= 0xFFF;
  return {static_cast<char>('0' + ((sum >> 8) & 0xF)), static_cast<char>('0' + ((sum >> 4) & 0xF)),
          static_cast<char>('0' + (sum & 0xF))};
}

std::vector<std::string> replyTokens(std::string_view text, std::string* rest) {
  // nextToken needs a std::string, and its tokens point into this copy, so each is copied out
  // before the function returns.
  const std::string s(text);
  std::vector<std::string> tokens;
  std::size_t pos = 0;
  std::string_view token;
  while (nextToken(s, pos, token)) tokens.emplace_back(token);
  // What follows the last complete token, without leading delimiters: "OK\r\nCON" gives the token
  // OK and the rest "CON". Empty when the text ends in a delimiter.
  if (rest) *rest = s.substr(skipDelimiters(s, pos));
  return tokens;
}

Modem::Modem(const Settings& settings, std::function<bool()> stop)
    : settings_(settings), stop_(std::move(stop)) {}

int Modem::InitComPort(const std::string& name, int speed) {
  // setUpCall comes here again for each new attempt, so a port still held from the last one is
  // closed first. A failed close is logged and the open is tried all the same.
  if (port_.valid()) {
    const os::Result r = port_.close();
    if (r != 0)
      logLine(settings_,
              formatText(" * Tried closing COM port in InitComPort() - RC = %d ", static_cast<int>(r)));
  }
  portName_ = name;
  const os::Result opened = os::serial::Port::open(name, port_);
  if (opened != 0) {
    logLine(settings_, formatText("ERROR : Unable to open Com Port '%s', Create File RC = %d", name.c_str(),
                                  static_cast<int>(static_cast<std::int16_t>(opened))));
    return kOpenFailed;
  }
  port_.setTimeouts({});
  os::serial::Line line;
  if (const os::Result r = port_.getLine(line); r != 0) {
    logLine(settings_, formatText(GetStringPtr(18), name.c_str(), static_cast<int>(r)));
    return kLineFailed;
  }
  // TAP runs on seven data bits, even parity and one stop bit, whatever the line was set to
  // before.
  line.binary = line.parityCheck = true;
  line.dataBits = 7;
  line.parity = os::serial::Parity::Even;
  line.stopBits = 1;
  line.baud = static_cast<std::uint32_t>(speed);
  // A speed the port refuses is replaced by 1200 and the step goes on with a log line. If 1200 is
  // refused too, the step fails with the port still open, and setUpCall closes it through HangUp.
  if (port_.setLine(line) != 0) {
    line.baud = 1200;
    if (const os::Result r = port_.setLine(line); r != 0) {
      logLine(settings_, formatText(GetStringPtr(18), name.c_str(), static_cast<int>(r)));
      return kLineFailed;
    }
    logLine(settings_, formatText(GetStringPtr(36), speed));
  }
  port_.setMask7(true);
  return kOk;
}

// With hidePassword set, the debug log shows a fixed log-on text in place of what is sent, so a
// caller whose text holds the password must pass true.
int Modem::write(std::string_view text, bool hidePassword) {
  if (settings_.debug)
    logLine(settings_, "        Transmitting: " +
                           MakePrintable(hidePassword ? std::string("\x1bPG1\r") : std::string(text)));
  std::uint32_t written = 0;
  const os::Result r = port_.write(text.data(), static_cast<std::uint32_t>(text.size()), written);
  if (r != 0) {
    logLine(settings_, formatText("ERROR : Unable to Write to Com Port '%s', Write File RC = %d ",
                                  portName_.c_str(), static_cast<int>(static_cast<std::int16_t>(r))));
    return kWriteFailed;
  }
  return kOk;
}

// Asks first how much is waiting, so it returns at once with an unchanged buffer when there is
// nothing. New bytes are appended, since a reply may come in several pieces.
int Modem::readAvailable(std::string& buffer) {
  std::uint32_t waiting = 0;
  if (const os::Result r = port_.bytesWaiting(waiting); r != 0) {
    logLine(settings_, formatText(GetStringPtr(28), static_cast<int>(r)));
    return kQueueCheckFailed;
  }
  if (waiting == 0) return kOk;
  // The min keeps the unsigned subtraction from wrapping. With 250 characters held and 20 waiting,
  // room is 8; the other 12 are left for a later read.
  const std::size_t room = kBufferSize - std::min(buffer.size(), kBufferSize);
  if (waiting > room) {
    if (settings_.debug) logLine(settings_, "WARNING: high character count in port");
    waiting = static_cast<std::uint32_t>(room);
  }
  char chunk[kBufferSize];
  std::uint32_t got = 0;
  if (const os::Result r = port_.read(chunk, waiting, got); r != 0) {
    logLine(settings_, formatText(GetStringPtr(29), static_cast<int>(r)));
    return kReadFailed;
  }
  buffer.append(chunk, got);
  return kOk;
}

// One poll is a sleep of intervalMs and then a read. polls belongs to the caller and is counted
// down here, so several waits share one budget: 75 polls of 200 ms are 15 seconds. Silence and a
// stop request also give kOk, so the caller must judge the buffer itself.
int Modem::waitForResponse(std::string& buffer, std::size_t start, int intervalMs, int& polls) {
  while (polls > 0 && !stopping()) {
    os::clock::sleepMs(static_cast<std::uint32_t>(intervalMs));
    // A full buffer would leave readAvailable no room. It is emptied here, and start goes back to
    // 0 with it; callers compare the size before and after the wait to put their own position back
    // as well.
    if (buffer.size() >= kBufferSize) {
      if (settings_.debug) logLine(settings_, "WARNING: Clearing Buffer, Bad Connection.");
      buffer.clear();
      start = 0;
    }
    const std::size_t before = buffer.size();
    if (const int r = readAvailable(buffer); r != kOk) return r;
    --polls;
    if (buffer.size() > before) {
      // Stops early when new text has come and a delimiter follows something readable. "\r\nCONN"
      // keeps the wait going, "\r\nCONNECT\r" ends it.
      const std::size_t p = skipDelimiters(buffer, start);
      if (std::find_if(buffer.begin() + static_cast<std::ptrdiff_t>(p), buffer.end(), isDelimiter) !=
          buffer.end())
        break;
    }
  }
  if (settings_.debug) {
    const std::size_t p = skipDelimiters(buffer, std::min(start, buffer.size()));
    logLine(settings_, p < buffer.size() ? "        Received: " + MakePrintable(buffer.substr(p))
                                         : std::string("        No Response from Modem - Timed out"));
  }
  return kOk;
}

// Waits for OK or ERROR: neither answer nor silence fails the step. `answered` tells whether one came and
// `silentLast` whether the last wait brought nothing at all.
int Modem::expectAnswer(int& polls, const char* errorText, bool& answered, bool& silentLast) {
  std::string buffer;
  std::size_t pos = 0;
  answered = false;
  silentLast = true;
  // Tokens that are neither OK nor ERROR, such as the modem's echo of the command, are passed over
  // while polls remain. The buffer is kept between waits, so an answer cut in two is still put
  // together.
  while (polls > 0 && !stopping()) {
    const std::size_t before = buffer.size();
    if (const int r = waitForResponse(buffer, pos, 200, polls); r != kOk) return r;
    if (buffer.size() < before) pos = 0;
    silentLast = buffer.size() == before;
    std::string_view token;
    while (nextToken(buffer, pos, token)) {
      if (startsWithAnyCase(token, "OK")) {
        answered = true;
        return kOk;
      }
      if (startsWithAnyCase(token, "ERROR")) {
        // The error is logged and counts as an answer: the modem is alive even though it refused
        // the command.
        logLine(settings_, errorText);
        if (settings_.debug) logLine(settings_, MakePrintable(buffer));
        answered = true;
        return kOk;
      }
    }
  }
  return kOk;
}

// Sends factory defaults, the reset command, the request's init string and the reply format, in
// that order, with up to 15 seconds (75 polls of 200 ms) for each answer. Port errors end the
// sequence; an ERROR from the modem does not.
int Modem::InitModem(const std::string& init, int& modemAttempts, const std::string& termination) {
  bool answered = false, silent = false;
  int polls = 75;
  if (const int r = write("AT&F\r"); r != kOk) {
    logLine(settings_, formatText(" * Modem is not responding! WriteData failed: %d", r));
    return r;
  }
  if (const int r = expectAnswer(polls, GetStringPtr(32), answered, silent); r != kOk) return r;
  if (const int r = write(settings_.resetCommand); r != kOk) {
    logLine(settings_, formatText(" * Modem is not responding! WriteData failed: %d", r));
    return r;
  }
  polls = 75;
  if (const int r = expectAnswer(polls, GetStringPtr(32), answered, silent); r != kOk) return r;
  // Only the answer to the reset command decides whether the modem is silent. This path hangs up
  // and counts the attempt itself, and setUpCall relies on both: it must not count kModemSilent a
  // second time. From 2 attempts, the first silence leaves 1 and the second leaves 0.
  if (!answered && silent && modemAttempts != 0) {
    HangUp(termination);
    --modemAttempts;
    logLine(settings_,
            formatText(" * Modem hardware failure - Modem is not responding! %d attempts remaining",
                       modemAttempts));
    if (modemAttempts == 0) {
      logLine(settings_, "ERROR : Modem hardware failure.  Check modem connections.");
      logLine(settings_, "\t\tor Modem must be physically reset - reboot the server!");
    }
    return kModemSilent;
  }
  if (!init.empty()) {
    if (const int r = write(init + "\r"); r != kOk) return r;
    polls = 75;
    const std::string text = formatText(GetStringPtr(33), init.c_str());
    if (const int r = expectAnswer(polls, text.c_str(), answered, silent); r != kOk) return r;
  }
  // Echo off and replies in words. It comes last because the commands before it can bring other
  // settings back. DialPagingCentral needs both: it expects CONNECT as the first text after the
  // dial command, where an echo or a numeric code would fail the call.
  if (const int r = write("ATE0V1\r"); r != kOk) return r;
  polls = 75;
  return expectAnswer(polls, GetStringPtr(34), answered, silent);
}

// Dials, draws out the ID= prompt, logs on and waits for the go-ahead. It returns without hanging
// up on failure; setUpCall does that, whatever the code.
int Modem::DialPagingCentral(const std::string& number, const std::string& prefix,
                             const std::string& password, const std::string&) {
  const auto shown = [this](const std::string& text) { return settings_.debug ? MakePrintable(text) : text; };
  if (const int r = write(prefix + number + "\r"); r != kOk) return r;
  std::string buffer;
  // 120 polls of 500 ms give the call a minute to connect.
  int polls = 120;
  if (const int r = waitForResponse(buffer, 0, 500, polls); r != kOk) return r;
  {
    const std::size_t p = skipDelimiters(buffer, 0);
    // Only the start of the first readable text counts, so "CONNECT 1200" passes, while BUSY or
    // silence gives kNoConnect.
    if (buffer.compare(p, 7, "CONNECT") != 0) {
      logLine(settings_, "Connection was not recieved.");
      return kNoConnect;
    }
  }
  // The log-on prompt: a CR at a time, up to ten.
  buffer.clear();
  bool prompted = false;
  for (int i = 0; i < 10 && !prompted && !stopping(); ++i) {
    if (const int r = write("\r"); r != kOk) return r;
    // One poll of a second for each CR. The buffer is not cleared between them, so a prompt split
    // over two reads is still found.
    polls = 1;
    if (const int r = waitForResponse(buffer, 0, 1000, polls); r != kOk) {
      if (settings_.debug)
        logLine(settings_, formatText("======> Receive String returned error code: %d", r));
      return r;
    }
    // Searched for in the whole buffer and not by token, because a prompt may end without a
    // delimiter and nextToken would hold it back.
    prompted = buffer.find("ID=") != std::string::npos;
  }
  if (!prompted) {
    const bool nothing = skipDelimiters(buffer, 0) == buffer.size();
    logLine(settings_,
            nothing ? std::string(GetStringPtr(20)) : formatText(GetStringPtr(21), shown(buffer).c_str()));
    if (settings_.debug) {
      logLine(settings_, "Note  : Your paging service may not support the TAP protocol.");
      logLine(settings_, "        If problem persists, please contact your paging service.");
    }
    return nothing ? kNoPrompt : kBadPrompt;
  }
  // Earlier CRs may still draw further prompts. They are given a second to arrive and are thrown
  // away; otherwise the loop below would take a late ID= for a call to log on again.
  os::clock::sleepMs(1000);
  std::string discard;
  if (const int r = readAvailable(discard); r != kOk) return r;

  // The log-on request, again after NAK or a new prompt, at most kLogonTries times.
  std::size_t pos = 0;
  for (int sent = 0;; ++sent) {
    if (sent == kLogonTries || stopping()) {
      logLine(settings_, GetStringPtr(23));
      return kNoLogonReply;
    }
    // The text holds the password, hence the true that keeps it out of the debug log.
    if (const int r = write(std::string(1, kEsc) + "PG1" + password + "\r", true); r != kOk) return r;
    buffer.clear();
    pos = 0;
    polls = 10;
    bool accepted = false, again = false, lastWaitText = false;
    while (polls > 0 && !accepted && !again && !stopping()) {
      const std::size_t before = buffer.size();
      if (const int r = waitForResponse(buffer, pos, 1000, polls); r != kOk) return r;
      if (buffer.size() < before) pos = 0;
      lastWaitText = buffer.size() != before;
      std::string_view token;
      // Stops right at the deciding token and leaves pos behind it, so a go-ahead that came in the
      // same read is still there for the last step.
      while (!accepted && !again && nextToken(buffer, pos, token)) {
        if (token[0] == kAck) {
          accepted = true;
        } else if (token[0] == kNak || token.find("ID=") != std::string_view::npos) {
          again = true;
        } else if (token.size() >= 2 && token[0] == kEsc && token[1] == kEot) {
          logLine(settings_, formatText(GetStringPtr(22), shown(buffer).c_str()));
          return kLogonDisconnect;
        }
      }
    }
    if (again) continue;
    // Silence at the end of the wait fails the log-on. Text that was not recognised does not: the
    // call goes on to the go-ahead step, which decides.
    if (!accepted && !lastWaitText) {
      logLine(settings_, GetStringPtr(23));
      return kNoLogonReply;
    }
    break;
  }

  // The go-ahead, also when it came with the acceptance.
  polls = 10;
  for (;;) {
    std::string_view token;
    while (nextToken(buffer, pos, token)) {
      // The token's place in the buffer is needed because the go-ahead is ESC [p and a CR directly
      // after it, and the token ends before the CR. The size check covers all four characters.
      const std::size_t at = static_cast<std::size_t>(token.data() - buffer.data());
      if (buffer.size() >= at + 4 && buffer[at] == kEsc &&
          os::text::asciiEqual(buffer.substr(at + 1, 2), "[p") && buffer[at + 3] == kCr)
        return kOk;
    }
    if (polls <= 0 || stopping()) break;
    const std::size_t before = buffer.size();
    if (const int r = waitForResponse(buffer, pos, 1000, polls); r != kOk) return r;
    if (buffer.size() < before) pos = 0;
  }
  logLine(settings_, formatText(GetStringPtr(24), shown(buffer).c_str()));
  return kNoGoAhead;
}

// Sends one page as STX, pager ID, CR, message, CR, ETX, checksum and CR, up to three times. A NAK
// leads to the next transmission at once, silence after ten polls of a second. The code returned
// tells sendOnePage whether the page is used up and whether the call can go on.
int Modem::SendPageBlock(const PageRequest& page) {
  const auto shown = [this](const std::string& text) { return settings_.debug ? MakePrintable(text) : text; };
  const std::string id = blockField(page.pagerId, sizeof page.pagerId);
  std::string message = blockField(page.message, sizeof page.message);
  // ID and message share kBlockTextMax characters, and the message is what gets cut. The
  // comparison keeps the subtraction from wrapping when the ID alone fills the block; the message
  // is then empty.
  message.resize(std::min(message.size(), kBlockTextMax > id.size() ? kBlockTextMax - id.size() : 0));
  std::string block = std::string(1, kStx) + id + kCr + message + kCr + kEtx;
  // The checksum covers STX through ETX, so it is taken before the check characters and the last
  // CR are added.
  block += TapChecksum(block) + kCr;
  bool refused = false;
  for (int transmission = 0; transmission < 3 && !stopping(); ++transmission) {
    // Reset for each transmission, so that after the loop it tells a final NAK (kPageRefused) from
    // a final silence (kNoPageReply).
    refused = false;
    if (const int r = write(block); r != kOk) return r;
    std::string buffer;
    std::size_t pos = 0;
    int polls = 10;
    while (polls > 0 && !refused && !stopping()) {
      const std::size_t before = buffer.size();
      if (const int r = waitForResponse(buffer, pos, 1000, polls); r != kOk) return r;
      if (buffer.size() < before) pos = 0;
      std::string_view token;
      while (!refused && nextToken(buffer, pos, token)) {
        if (token[0] == kAck) {
          logLine(settings_, "        ** Page Routed to " + id);
          return kOk;
        }
        if (token[0] == kNak) {
          logLine(settings_, formatText(GetStringPtr(35), shown(buffer).c_str()));
          refused = true;
        } else if (token[0] == kRs) {
          logLine(settings_, formatText(GetStringPtr(25), shown(buffer).c_str()));
          logLine(settings_, "ERROR : Paging Central cancelled transaction to Pager ID " + id);
          return kPageAbandoned;
        } else if (token.size() >= 2 && token[0] == kEsc && token[1] == kEot) {
          logLine(settings_, formatText(GetStringPtr(26), shown(buffer).c_str()));
          return kPageAborted;
        }
      }
    }
  }
  if (refused) return kPageRefused;
  logLine(settings_, GetStringPtr(40));
  return kNoPageReply;
}

// Sends EOT, waits for a reply, sends the termination command, waits for its answer and closes the
// port. Failures on the line are logged or passed over so that the close is reached; the result
// speaks of the close alone.
int Modem::HangUp(const std::string& termination) {
  int polls = 75;
  std::string buffer;
  write(std::string(1, kEot) + "\r");
  // A port that can't be read would only fail again, so the second wait is skipped. Both waits
  // share the 75 polls, 15 seconds in all.
  if (const int r = waitForResponse(buffer, 0, 200, polls); r != kOk) polls = 0;
  const std::string command = termination.substr(0, 6) + "\r";
  if (const int r = write(command); r != kOk)
    logLine(settings_,
            formatText("ERROR : Unable to Hang Up Com Port '%s', Write Data RC = %d", portName_.c_str(), r));
  buffer.clear();
  std::size_t pos = 0;
  bool done = false;
  while (!done && polls > 0 && !stopping()) {
    const std::size_t before = buffer.size();
    if (waitForResponse(buffer, pos, 200, polls) != kOk) break;
    if (buffer.size() < before) pos = 0;
    // An EOT anywhere in the reply ends the wait, even when no delimiter follows it.
    if (MakePrintable(buffer).find("<EOT>") != std::string::npos) break;
    std::string_view token;
    while (!done && nextToken(buffer, pos, token)) {
      if (startsWithAnyCase(token, "OK")) done = true;
      if (startsWithAnyCase(token, "ERROR")) {
        logLine(settings_, GetStringPtr(32));
        if (settings_.debug) logLine(settings_, MakePrintable(buffer));
        done = true;
      }
    }
  }
  if (const os::Result r = port_.close(); r != 0) {
    logLine(settings_, formatText("ERROR : Error Closing Com Port. Close Handle RC = %d ",
                                  static_cast<int>(static_cast<std::int16_t>(r))));
    return kCloseFailed;
  }
  // Leaves a second between the close and a new open by the next attempt.
  os::clock::sleepMs(1000);
  return kOk;
}

}  // namespace hvsvpage
