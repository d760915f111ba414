/*
 * Wraps IPv4 stream sockets and name lookup over the system calls, turning failures into this
 * layer's own codes. A failing call leaves its code in a thread-local slot that lastError reads;
 * success does not reset the slot, so it means something only right after a failure. Addresses
 * stay in network byte order throughout, while ports are passed in host order. The timed connect
 * and the public waits share waitFor, and connect reads the socket's pending error afterwards to
 * learn the outcome.
 */
#include "os/net.h"

#include "os/clock.h"
#include "os/text.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace os::net {
namespace {
thread_local int tLastError = 0;
std::atomic<int> gStarted{0};

// Call it before anything else can change errno. Callers write "return fail(errno), false" to
// record the code and return their own failure value.
int fail(int e) {
  tLastError = fromErrno(e);
  return tLastError;
}

sockaddr_in address(std::uint32_t ipv4, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = ipv4;
  return a;
}

// Polls one socket, retrying on signals with the time that is left.
int waitFor(Socket s, short events, int ms) {
  // Waits follow the layer's time factor, so integration tests that speed time up speed these up too.
  if (ms > 0) ms = static_cast<int>(os::clock::scaled(static_cast<std::uint64_t>(ms)));
  using Clock = std::chrono::steady_clock;
  // The deadline is fixed once, so repeated signals cannot stretch the wait: 500 ms interrupted
  // after 200 polls again for about 300. A negative ms waits without limit.
  const auto end = Clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
  for (;;) {
    pollfd p{s, events, 0};
    int left = ms < 0
                   ? -1
                   : static_cast<int>(
                         std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
    // If the deadline has just passed, a negative value would make poll wait forever; 0 gives one
    // last check instead.
    if (ms >= 0 && left < 0) left = 0;
    int r = ::poll(&p, 1, left);
    if (r > 0) {
      // poll reports a descriptor that is not open through revents and not errno, so the error is
      // supplied here.
      if (p.revents & POLLNVAL) {
        fail(EBADF);
        return -1;
      }
      // An error or hang-up also counts as ready: the next call reports it.
      return 1;
    }
    // A timeout records no error; connect adds ETIMEDOUT itself.
    if (r == 0) return 0;
    if (errno != EINTR) {
      fail(errno);
      return -1;
    }
  }
}

std::optional<std::uint32_t> lookup(const std::string& name) {
  addrinfo hints{};
  // Asking for AF_INET only is what makes the cast to sockaddr_in below valid. The first address
  // in the list is used.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &res);
  if (rc != 0 || res == nullptr) {
    tLastError = (rc == EAI_AGAIN) ? kTryAgain : kHostNotFound;
    return std::nullopt;
  }
  std::uint32_t a = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr;
  ::freeaddrinfo(res);
  return a;
}

bool isComputerName(std::string_view name) {
  std::string host = hostName();
  auto dot = host.find('.');
  // With the host name "pc7.lan", "pc7" matches the shortened form and "pc7.lan" the full
  // comparison at the end.
  if (dot != std::string::npos) host.resize(dot);
  if (host.empty()) return false;
  // The first 15 characters name a computer, as its short network name does.
  if (text::asciiEqual(name.substr(0, 15), std::string_view(host).substr(0, 15))) return true;
  return text::asciiEqual(name, hostName());
}
}  // namespace

int lastError() {
  return tLastError;
}

int fromErrno(int e) {
  if (e == EADDRINUSE) return kAddrInUse;
  if (e == EAGAIN || e == EWOULDBLOCK) return kWouldBlock;
  // Other errors are shifted by 10000, so EBADF, 9 on Linux, becomes 10009; errorText subtracts
  // the same amount to find the system's text.
  return 10000 + e;
}

std::string errorText(int code) {
  switch (code) {
    case 0:
      return "No error.";
    case kAddrInUse:
      return "Address already in use.";
    case kHostNotFound:
      return "Host not found.";
    case kTryAgain:
      return "Name resolution failed for now; try again later.";
    default:
      break;
  }
  if (code > 10000 && code < 10900) return std::strerror(code - 10000);
  return "Unknown socket error " + std::to_string(code) + ".";
}

namespace {
std::atomic<int> gStartupFailures{0};
}  // namespace

// While at least one of these objects lives, startup fails with kSysNotReady. It is a count, so
// overlapping objects work and the last one destroyed ends the effect.
StartupFailure::StartupFailure() {
  gStartupFailures.fetch_add(1);
}
StartupFailure::~StartupFailure() {
  gStartupFailures.fetch_sub(1);
}

int startup() {
  // A refused startup is not counted, so it needs no matching cleanup.
  if (gStartupFailures.load() > 0) return tLastError = kSysNotReady;
  gStarted.fetch_add(1);
  return 0;
}

int cleanup() {
  int v = gStarted.load();
  // Extra cleanup calls must not push the count below zero. A failed exchange reloads v, so the
  // test for v > 0 is made again on the fresh value.
  while (v > 0 && !gStarted.compare_exchange_weak(v, v - 1)) {
  }
  return 0;
}

Socket tcp() {
  Socket s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    fail(errno);
    return kInvalid;
  }
  return s;
}

bool setNonBlocking(Socket s, bool on) {
  // The current flags are read first so that only O_NONBLOCK changes and the other status flags
  // survive.
  int fl = ::fcntl(s, F_GETFL);
  if (fl < 0) return fail(errno), false;
  fl = on ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK);
  if (::fcntl(s, F_SETFL, fl) < 0) return fail(errno), false;
  return true;
}

bool setReuseAddress(Socket s) {
  int one = 1;
  if (::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0) return fail(errno), false;
  return true;
}

bool setNoDelay(Socket s) {
  int one = 1;
  if (::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) < 0) return fail(errno), false;
  return true;
}

int receiveBufferSize(Socket s) {
  int v = 0;
  socklen_t len = sizeof v;
  if (::getsockopt(s, SOL_SOCKET, SO_RCVBUF, &v, &len) < 0) {
    fail(errno);
    return 0;
  }
  return v;
}

bool bind(Socket s, std::uint32_t ipv4, std::uint16_t port) {
  sockaddr_in a = address(ipv4, port);
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) return fail(errno), false;
  return true;
}

bool listen(Socket s, int backlog) {
  if (::listen(s, backlog) < 0) return fail(errno), false;
  return true;
}

Socket accept(Socket s, std::uint32_t* peer) {
  for (;;) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    // The close-on-exec flag is set on the new socket as it is in tcp, so a program started by
    // exec does not inherit it. On a non-blocking listener with no caller waiting, this ends in
    // kInvalid with kWouldBlock.
    Socket c = ::accept4(s, reinterpret_cast<sockaddr*>(&a), &len, SOCK_CLOEXEC);
    if (c >= 0) {
      if (peer) *peer = a.sin_addr.s_addr;
      return c;
    }
    if (errno == EINTR) continue;
    fail(errno);
    return kInvalid;
  }
}

// A negative timeout waits as long as the system does. Otherwise a blocking socket is switched to
// non-blocking for the attempt and switched back on the way out; one that was already non-blocking
// keeps its mode.
bool connect(Socket s, std::uint32_t ipv4, std::uint16_t port, int timeoutMs) {
  sockaddr_in a = address(ipv4, port);
  if (timeoutMs < 0) {
    int r = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (r == 0) return true;
    if (errno != EINTR && errno != EINPROGRESS) return fail(errno), false;
    // An interrupted connect goes on in the background: wait for its outcome.
    if (waitFor(s, POLLOUT, -1) < 0) return false;
  } else {
    int fl = ::fcntl(s, F_GETFL);
    bool wasBlocking = fl >= 0 && !(fl & O_NONBLOCK);
    if (wasBlocking && !setNonBlocking(s, true)) return false;
    int r = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // Saved at once, because restoring the blocking mode makes calls that may overwrite errno.
    int e = errno;
    if (r != 0 && e != EINPROGRESS && e != EINTR) {
      if (wasBlocking) setNonBlocking(s, false);
      return fail(e), false;
    }
    if (r != 0) {
      int w = waitFor(s, POLLOUT, timeoutMs);
      if (w <= 0) {
        if (wasBlocking) setNonBlocking(s, false);
        // Set after the mode is restored, so that the timeout is the code left behind. For -1,
        // waitFor has already recorded the reason.
        if (w == 0) fail(ETIMEDOUT);
        return false;
      }
    }
    if (wasBlocking) setNonBlocking(s, false);
  }
  // A writable socket only shows that the attempt is over. SO_ERROR tells how it ended, such as
  // ECONNREFUSED, or 0 for success.
  int soerr = 0;
  socklen_t len = sizeof soerr;
  if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &soerr, &len) < 0) return fail(errno), false;
  if (soerr != 0) return fail(soerr), false;
  return true;
}

long send(Socket s, const void* data, std::size_t n) {
  for (;;) {
    // MSG_NOSIGNAL turns a write to a broken connection into an EPIPE error instead of a SIGPIPE
    // that could end the process. Fewer than n bytes may be sent, so callers must check the count.
    ssize_t r = ::send(s, data, n, MSG_NOSIGNAL);
    if (r >= 0) return static_cast<long>(r);
    if (errno == EINTR) continue;
    fail(errno);
    return -1;
  }
}

long recv(Socket s, void* data, std::size_t n) {
  for (;;) {
    ssize_t r = ::recv(s, data, n, 0);
    if (r >= 0) return static_cast<long>(r);
    if (errno == EINTR) continue;
    fail(errno);
    return -1;
  }
}

bool peerClosed(Socket s) {
  char b;
  for (;;) {
    // Peeking leaves the byte for the next recv, and MSG_DONTWAIT keeps the test from blocking.
    // Unread data hides a close behind it, and errors count as not closed without touching the
    // last error.
    ssize_t r = ::recv(s, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    if (r == 0) return true;
    if (r < 0 && errno == EINTR) continue;
    return false;
  }
}

// Returns 1 when ready, 0 on timeout and -1 on error; ms 0 checks once without waiting.
int waitReadable(Socket s, int ms) {
  return waitFor(s, POLLIN, ms);
}
int waitWritable(Socket s, int ms) {
  return waitFor(s, POLLOUT, ms);
}

bool shutdownBoth(Socket s) {
  if (::shutdown(s, SHUT_RDWR) < 0) return fail(errno), false;
  return true;
}

bool close(Socket s) {
  if (s < 0) return fail(EBADF), false;
  // Linux releases the descriptor even when close reports EINTR, so it is never retried.
  if (::close(s) < 0 && errno != EINTR) return fail(errno), false;
  return true;
}

std::optional<std::uint32_t> resolveIPv4(std::string_view name) {
  if (name.empty()) {
    tLastError = kHostNotFound;
    return std::nullopt;
  }
  std::string n(name);
  // Text of digits and dots alone is taken as an address and never looked up. inet_pton wants all
  // four parts, so "10.1" ends as kHostNotFound.
  if (isDotted(n)) {
    in_addr a{};
    if (::inet_pton(AF_INET, n.c_str(), &a) == 1) return a.s_addr;
    tLastError = kHostNotFound;
    return std::nullopt;
  }
  if (text::asciiEqual(n, "localhost")) return htonl(INADDR_LOOPBACK);
  if (isComputerName(n)) {
    // This computer's own name must resolve even where the resolver does not know it, hence the
    // loopback fallback.
    if (auto a = lookup(hostName())) return a;
    return htonl(INADDR_LOOPBACK);
  }
  return lookup(n);
}

std::optional<std::string> reverseName(std::uint32_t ipv4) {
  sockaddr_in a = address(ipv4, 0);
  char host[NI_MAXHOST];
  // NI_NAMEREQD makes an address without a name fail; otherwise the call would return the address
  // as text.
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&a), sizeof a, host, sizeof host, nullptr, 0, NI_NAMEREQD) !=
      0) {
    tLastError = kHostNotFound;
    return std::nullopt;
  }
  return std::string(host);
}

std::string hostName() {
  char buf[256] = {};
  // The last byte stays out of the call's reach, so even a cut-off name is terminated.
  if (::gethostname(buf, 255) != 0) {
    fail(errno);
    return {};
  }
  buf[255] = '\0';
  return buf;
}

std::string dotted(std::uint32_t ipv4) {
  in_addr a{};
  a.s_addr = ipv4;
  char buf[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, &a, buf, sizeof buf) == nullptr) return {};
  return buf;
}

// Checks characters only: "1..2" passes, and it is left to inet_pton to refuse it.
bool isDotted(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!(c == '.' || (c >= '0' && c <= '9'))) return false;
  return true;
}

// After a bind to port 0 this gives the port the system picked. 0 means failure.
std::uint16_t localPort(Socket s) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) < 0) {
    fail(errno);
    return 0;
  }
  return ntohs(a.sin_port);
}
}  // namespace os::net
