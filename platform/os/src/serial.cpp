// Serial ports on termios: the "COMn" names of the hive, raw lines, reads of what is waiting and writes that
// poll for room until their time runs out.
#include "os/serial.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "os/clock.h"
#include "os/reg.h"
#include "os/text.h"

namespace os::serial {
namespace {
constexpr char kPortsKey[] = "SYSTEM\\Platform\\SerialPorts";

struct Speed {
  std::uint32_t baud;
  speed_t code;
};
// The one list of supported rates, searched by baud in setLine and by code in getLine. A rate that
// is not here is refused when set and reported as 0 when read.
constexpr Speed kSpeeds[] = {{300, B300},     {600, B600},      {1200, B1200},   {2400, B2400},
                             {4800, B4800},   {9600, B9600},    {19200, B19200}, {38400, B38400},
                             {57600, B57600}, {115200, B115200}};

bool speedCode(std::uint32_t baud, speed_t& code) {
  for (const Speed& s : kSpeeds)
    if (s.baud == baud) {
      code = s.code;
      return true;
    }
  return false;
}

std::uint32_t baudOf(speed_t code) {
  for (const Speed& s : kSpeeds)
    if (s.code == code) return s.baud;
  return 0;
}

// The n of "COMn" (1 to 255), 0 for another name.
unsigned comNumber(std::string_view name) {
  // Needs "COM" in any case and at least one more character. "COM0" also ends up as 0 and so
  // counts as no port name.
  if (name.size() < 4 || !os::text::asciiEqual(name.substr(0, 3), "COM")) return 0;
  unsigned n = 0;
  for (char c : name.substr(3)) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<unsigned>(c - '0');
    // Checked after every digit, so n never goes above 2559 and a long run of digits cannot
    // overflow.
    if (n > 255) return 0;
  }
  return n;
}

// Clears the top bit in place: 0xC1 becomes 0x41.
void mask(void* data, std::uint32_t n) {
  auto* p = static_cast<unsigned char*>(data);
  for (std::uint32_t i = 0; i < n; ++i) p[i] &= 0x7F;
}
}  // namespace

std::string devicePath(std::string_view name) {
  if (name.size() > 4 && name.substr(0, 4) == "\\\\.\\") name.remove_prefix(4);
  if (!name.empty() && name[0] == '/') return std::string(name);
  const unsigned n = comNumber(name);
  if (n == 0) return "";
  reg::Key key;
  reg::Value v;
  const std::string upper = os::text::upper(name);
  if (reg::Key::open(reg::Root::LocalMachine, kPortsKey, reg::Read, key) == err::kOk &&
      key.get(upper, v) == err::kOk && !v.text().empty())
    return v.text();
  return "/dev/ttyS" + std::to_string(n - 1);
}

Result Port::open(std::string_view name, Port& out) {
  // The old state goes first, so after a failed open `out` is a closed port with default timeouts.
  out.fd_.reset();
  out.timeouts_ = Timeouts{};
  out.mask7_ = false;
  const std::string path = devicePath(name);
  if (path.empty()) return err::fail(ENOENT);
  // O_NONBLOCK keeps the open from waiting for a carrier and lets read and write return at once
  // when the port has no data or no room. O_NOCTTY keeps the port from becoming the process's
  // controlling terminal.
  Fd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return err::fail(errno);
  // Not shared: a second opener, in this process or another, is refused.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return err::fail(errno == EWOULDBLOCK ? EACCES : errno);
  // flock only binds openers that also use flock; on a terminal, TIOCEXCL makes the kernel refuse
  // other unprivileged opens too.
  if (::isatty(fd.get()) && ::ioctl(fd.get(), TIOCEXCL) != 0) return err::fail(errno);
  out.fd_ = std::move(fd);
  return err::kOk;
}

Result Port::getLine(Line& line) const {
  termios t{};
  if (::tcgetattr(fd_.get(), &t) != 0) return err::fail(errno);
  line.baud = baudOf(cfgetospeed(&t));
  switch (t.c_cflag & CSIZE) {
    case CS5:
      line.dataBits = 5;
      break;
    case CS6:
      line.dataBits = 6;
      break;
    case CS7:
      line.dataBits = 7;
      break;
    default:
      line.dataBits = 8;
  }
  line.parity = (t.c_cflag & PARENB) == 0 ? Parity::None : (t.c_cflag & PARODD) ? Parity::Odd : Parity::Even;
  line.stopBits = (t.c_cflag & CSTOPB) ? 2 : 1;
  // True when no carriage return or newline is translated or dropped on input, which is the state
  // setLine leaves through cfmakeraw.
  line.binary = (t.c_iflag & (ICRNL | INLCR | IGNCR)) == 0;
  line.parityCheck = (t.c_iflag & INPCK) != 0;
  return err::kOk;
}

// Checks the request before touching the device, then builds raw settings on top of the current
// ones. Whatever `line.binary` says, the line ends up raw.
Result Port::setLine(const Line& line) {
  speed_t code;
  if (!speedCode(line.baud, code) || line.dataBits < 5 || line.dataBits > 8) {
    err::setLast(err::kNotSupported);
    return err::kNotSupported;
  }
  termios t{};
  if (::tcgetattr(fd_.get(), &t) != 0) return err::fail(errno);
  cfmakeraw(&t);
  // The size, parity and stop bits are cleared first, because the steps below only set bits and
  // would otherwise mix with the old values.
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB);
  constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
  // A pseudo-terminal has no line: it stays 8-bit without parity (some kernels refuse a change of either).
  const bool pty = isPseudoTerminal();
  // CLOCAL ignores the modem status lines, CREAD turns the receiver on, and HUPCL drops the modem
  // lines at the last close.
  t.c_cflag |= (pty ? CS8 : kSizes[line.dataBits - 5]) | CLOCAL | CREAD | HUPCL;
  if (!pty && line.parity != Parity::None) t.c_cflag |= PARENB;
  if (!pty && line.parity == Parity::Odd) t.c_cflag |= PARODD;
  if (line.stopBits == 2) t.c_cflag |= CSTOPB;
  if (!pty && line.parityCheck) t.c_iflag |= INPCK;
  // With both at zero a read returns at once with whatever has arrived; waiting is left to the
  // poll in read().
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  cfsetispeed(&t, code);
  cfsetospeed(&t, code);
  if (::tcsetattr(fd_.get(), TCSANOW, &t) != 0) {
    err::setLast(err::kNotSupported);
    return err::kNotSupported;
  }
  // tcsetattr reports success when any of the changes took effect, so the output speed is read
  // back to make sure the device accepted it.
  termios back{};
  if (::tcgetattr(fd_.get(), &back) != 0 || cfgetospeed(&back) != code) {
    err::setLast(err::kNotSupported);
    return err::kNotSupported;
  }
  return err::kOk;
}

// Only stores the values; they apply from the next read or write.
Result Port::setTimeouts(const Timeouts& timeouts) {
  if (!fd_) return err::fail(EBADF);
  timeouts_ = timeouts;
  return err::kOk;
}

Result Port::bytesWaiting(std::uint32_t& count) const {
  int n = 0;
  if (::ioctl(fd_.get(), FIONREAD, &n) != 0) return err::fail(errno);
  count = static_cast<std::uint32_t>(n);
  return err::kOk;
}

// Waits at most once, for the first byte, then takes what is there without waiting to fill `max`.
// A timeout is not an error: it returns kOk with `got` at 0.
Result Port::read(void* buffer, std::uint32_t max, std::uint32_t& got) {
  got = 0;
  if (!fd_) return err::fail(EBADF);
  if (max == 0) return err::kOk;
  // A read total other than the immediate form waits for the first byte up to that total.
  const bool immediate = timeouts_.readIntervalMs == 0xFFFFFFFF && timeouts_.readTotalMs == 0;
  if (!immediate && timeouts_.readTotalMs > 0) {
    pollfd p{fd_.get(), POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(os::clock::scaled(timeouts_.readTotalMs)));
    // An interrupted wait goes on to the read, which finds either data or nothing.
    if (r < 0 && errno != EINTR) return err::fail(errno);
  }
  const ssize_t n = ::read(fd_.get(), buffer, max);
  if (n < 0) {
    // Nothing waiting, or the other end of a pseudo-terminal not open: nothing to read.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EIO) return err::kOk;
    return err::fail(errno);
  }
  got = static_cast<std::uint32_t>(n);
  if (mask7_) mask(buffer, got);
  return err::kOk;
}

// `written` keeps the count so far even on an error or timeout, so the caller can tell how much of
// the data went out.
Result Port::write(const void* data, std::uint32_t length, std::uint32_t& written) {
  written = 0;
  if (!fd_) return err::fail(EBADF);
  const unsigned char* p = static_cast<const unsigned char*>(data);
  std::string masked;
  if (mask7_) {
    // The caller's data is const, so the top bits are cleared in a copy.
    masked.assign(reinterpret_cast<const char*>(p), length);
    mask(masked.data(), length);
    p = reinterpret_cast<const unsigned char*>(masked.data());
  }
  const std::uint64_t end = os::clock::steadyMs() + os::clock::scaled(timeouts_.writeTotalMs);
  while (written < length) {
    const ssize_t n = ::write(fd_.get(), p + written, length - written);
    if (n > 0) {
      written += static_cast<std::uint32_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return err::fail(errno);
    const std::uint64_t now = os::clock::steadyMs();
    // The time is checked only when the port took nothing. A zero timeout therefore still makes
    // one attempt, and a port that keeps accepting data is not cut off.
    if (now >= end) {
      err::setLast(err::kTimeout);
      return err::kTimeout;
    }
    // Each wait is capped at 100 ms, after which the write is tried again.
    pollfd w{fd_.get(), POLLOUT, 0};
    ::poll(&w, 1, static_cast<int>(std::min<std::uint64_t>(end - now, 100)));
  }
  return err::kOk;
}

bool Port::isPseudoTerminal() const {
  char name[64] = "";
  return fd_ && ::ttyname_r(fd_.get(), name, sizeof name) == 0 && std::strncmp(name, "/dev/pts/", 9) == 0;
}

Port::~Port() {
  if (fd_) close();
}

Result Port::close() {
  if (!fd_) return err::fail(EBADF);
  // Released before closing, so the port counts as closed even if ::close fails, and the
  // destructor does not close the descriptor again.
  const int fd = fd_.release();
  // Exclusive mode outlives this descriptor on a terminal that stays open elsewhere (a pty's master).
  if (::isatty(fd)) ::ioctl(fd, TIOCNXCL);
  if (::close(fd) != 0) return err::fail(errno);
  return err::kOk;
}

}  // namespace os::serial
