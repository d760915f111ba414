/*
 * Plays a scripted modem, and the paging central behind it, on the master end of a
 * pseudo-terminal. A background thread reads the bytes and hands them to the command side until a
 * dial connects, then to the frame parser until a log-off. Replies come from the script, and what
 * was received is recorded under a lock, so a test can read or wait for it from its own thread.
 */
#include "testing/modempeer.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>

#include "os/text.h"

namespace hvtest {
namespace {
constexpr char kStx = 0x02, kEtx = 0x03, kEot = 0x04, kCr = 0x0D, kEsc = 0x1B;

bool startsWithAnyCase(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && os::text::asciiEqual(text.substr(0, prefix.size()), prefix);
}

const char* centralText(Reply r) {
  switch (r) {
    case Reply::Ack:
      return "\x06\r";
    case Reply::Nak:
      return "\x15\r";
    case Reply::Rs:
      return "\x1e\r";
    case Reply::EscEot:
      return "\x1b\x04\r";
    default:
      return "";
  }
}

// Tests the condition before the deadline, so a wait of 0 ms still checks once. The condition
// takes the lock itself through the accessors, so a caller must not hold it.
template <class Pred>
bool poll(Pred pred, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}
}  // namespace

ModemPeer::ModemPeer(PtyPair& pty, ModemScript script) : pty_(pty), script_(std::move(script)) {
  thread_ = std::thread([this] { serve(); });
}

ModemPeer::~ModemPeer() {
  stop_ = true;
  thread_.join();
}

// Sums the 7-bit values and writes the low 12 bits as three characters counted up from '0', so
// digits above 9 run from ':' to '?'. STX "J" CR ETX sums to 2+74+13+3 = 92 = 0x05C, sent as
// "05<".
std::string ModemPeer::checksum(const std::string& block) {
  unsigned sum = 0;
  for (char c : block) sum += static_cast<unsigned char>(c) & 0x7F;
  sum &= 0xFFF;
  return {static_cast<char>('0' + ((sum >> 8) & 0xF)), static_cast<char>('0' + ((sum >> 4) & 0xF)),
          static_cast<char>('0' + (sum & 0xF))};
}

// The last reply repeats once the list is used up: {Nak, Ack} refuses the first and accepts all
// later ones.
Reply ModemPeer::next(std::vector<Reply>& list, std::size_t& used) {
  if (list.empty()) return Reply::Silence;
  const Reply r = list[std::min(used, list.size() - 1)];
  ++used;
  return r;
}

void ModemPeer::answer(const std::string& text) {
  if (!text.empty()) pty_.write(text);
}

void ModemPeer::serve() {
  while (!stop_) {
    pollfd p{pty_.master(), POLLIN, 0};
    // The 20 ms limit lets the loop see stop_ on a quiet line, which bounds the destructor's join.
    if (::poll(&p, 1, 20) != 1) continue;
    char buf[512];
    const ssize_t n = ::read(pty_.master(), buf, sizeof buf);
    if (n <= 0) continue;
    for (ssize_t i = 0; i < n; ++i) {
      // Drops the eighth bit, so 0x8D counts as CR.
      const char c = static_cast<char>(buf[i] & 0x7F);
      if (online_) {
        onlineByte(c);
      } else if (c == kCr) {
        if (!line_.empty()) onCommand(line_);
        line_.clear();
      } else if (c != '\n') {
        line_ += c;
      }
    }
  }
}

void ModemPeer::onCommand(const std::string& line) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    commands_.push_back(line);
  }
  if (startsWithAnyCase(line, "ATD")) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      // Skips "ATD" and the dial mode letter: "ATDT5551234" is kept as "5551234".
      dials_.push_back(line.size() > 4 ? line.substr(4) : "");
    }
    switch (script_.dial) {
      case Reply::Connect:
        answer("\r\nCONNECT 1200\r\n");
        online_ = true;
        // Each call starts logged off with no partial frame, but the positions in the scripted
        // reply lists carry over from call to call.
        loggedOn_ = false;
        crs_ = 0;
        frame_.clear();
        break;
      case Reply::Busy:
        answer("\r\nBUSY\r\n");
        break;
      case Reply::NoCarrier:
        answer("\r\nNO CARRIER\r\n");
        break;
      default:
        break;
    }
    return;
  }
  Reply r = script_.command;
  // The first matching prefix wins, so a longer prefix must stand before a shorter one it begins
  // with.
  for (const auto& [prefix, reply] : script_.rules)
    if (startsWithAnyCase(line, prefix)) {
      r = reply;
      break;
    }
  if (r == Reply::Ok) answer("\r\nOK\r\n");
  if (r == Reply::Error) answer("\r\nERROR\r\n");
}

void ModemPeer::onlineByte(char c) {
  if (frame_.empty()) {
    if (c == kStx || c == kEsc || c == kEot) {
      frame_ = c;
    } else if (c == kCr && !loggedOn_ && script_.crsBeforeId > 0 && ++crs_ >= script_.crsBeforeId) {
      answer(script_.prompt + "\r");
    }
    return;
  }
  frame_ += c;
  if (frame_[0] == kStx) {
    // STX ... ETX, three checksum characters, CR.
    const std::size_t etx = frame_.find(kEtx);
    // Completion goes by length, since the body holds CRs too: with ETX at index 3, the frame ends
    // at 8 bytes.
    if (etx == std::string::npos || frame_.size() < etx + 5) return;
    PageBlock page;
    page.raw = frame_;
    const std::string body = frame_.substr(1, etx - 1);
    const std::size_t cr = body.find(kCr);
    page.pagerId = body.substr(0, cr);
    if (cr != std::string::npos) {
      page.message = body.substr(cr + 1);
      if (!page.message.empty() && page.message.back() == kCr) page.message.pop_back();
    }
    page.checksumOk = frame_.substr(etx + 1, 3) == checksum(frame_.substr(0, etx + 1));
    frame_.clear();
    {
      std::lock_guard<std::mutex> hold(lock_);
      pages_.push_back(page);
    }
    // A block with a bad checksum is refused without using up a scripted reply, yet it stays in
    // the recorded pages.
    const Reply r = page.checksumOk ? next(script_.blocks, blocksUsed_) : Reply::Nak;
    answer(script_.blockNote + centralText(r));
    return;
  }
  if (c != kCr) return;
  if (frame_[0] == kEsc) {
    // ESC "PG1" password CR.
    {
      std::lock_guard<std::mutex> hold(lock_);
      logons_.push_back(frame_.size() > 5 ? frame_.substr(4, frame_.size() - 5) : "");
    }
    frame_.clear();
    const Reply r = next(script_.logons, logonsUsed_);
    // After a refused logon the CR count stands, so the next CR outside a frame can bring the
    // prompt again.
    loggedOn_ = r == Reply::Ack;
    std::string text = centralText(r);
    if (r == Reply::Ack && script_.goAhead) text += "\x1b[p\r";
    answer(text);
    return;
  }
  // EOT CR: log-off; the central disconnects and the modem is back in command mode.
  frame_.clear();
  {
    std::lock_guard<std::mutex> hold(lock_);
    ++logoffs_;
  }
  answer("\x1b\x04\r");
  online_ = false;
}

std::vector<std::string> ModemPeer::commands() const {
  std::lock_guard<std::mutex> hold(lock_);
  return commands_;
}
std::vector<std::string> ModemPeer::dials() const {
  std::lock_guard<std::mutex> hold(lock_);
  return dials_;
}
std::vector<std::string> ModemPeer::logons() const {
  std::lock_guard<std::mutex> hold(lock_);
  return logons_;
}
std::vector<PageBlock> ModemPeer::pages() const {
  std::lock_guard<std::mutex> hold(lock_);
  return pages_;
}
int ModemPeer::logoffs() const {
  std::lock_guard<std::mutex> hold(lock_);
  return logoffs_;
}
// Counts blocks received, including refused ones and repeats.
bool ModemPeer::waitForPages(std::size_t n, int ms) const {
  return poll([&] { return pages().size() >= n; }, ms);
}
bool ModemPeer::waitForLogoffs(int n, int ms) const {
  return poll([&] { return logoffs() >= n; }, ms);
}

}  // namespace hvtest
