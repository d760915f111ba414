// Hostile clients: silent connections and a dripping sender, on plain non-blocking sockets.
#include "testing/hostile.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace hvtest {
namespace {
using Clock = std::chrono::steady_clock;

// Clamped at zero because poll takes a negative timeout as a wait without end. Fractions are cut,
// so 0.9 ms left already gives 0.
int msLeft(Clock::time_point end) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// A non-blocking socket whose connect to host:port has begun; -1 when it could not begin.
int startConnect(const std::string& host, std::uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  // inet_pton reads dotted IPv4 addresses and resolves no names, so "localhost" is mapped by hand
  // and other host names give -1.
  if (::inet_pton(AF_INET, host == "localhost" ? "127.0.0.1" : host.c_str(), &to.sin_addr) != 1) return -1;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // EINPROGRESS is the normal answer of a non-blocking connect; the caller then polls for POLLOUT
  // and asks connectDone for the outcome.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 || errno == EINPROGRESS)
    return fd;
  ::close(fd);
  return -1;
}

// A wake from poll does not prove success: a refused connect wakes it too and leaves its error in
// SO_ERROR.
bool connectDone(int fd) {
  int error = 0;
  socklen_t size = sizeof error;
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
}

// True when the server has ended the connection: end of stream or an error, without waiting.
bool endedByPeer(int fd) {
  char byte;
  // MSG_PEEK leaves the byte queued, so asking again changes nothing. A connection with unread
  // data counts as open, since n is then 1.
  const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}
}  // namespace

// The connects run side by side under one deadline, so connectMs bounds the whole wait and not
// each client. Those that fail or come too late are closed, and connected() may be lower than
// count.
SilentClients::SilentClients(const std::string& host, std::uint16_t port, int count, int connectMs) {
  std::vector<pollfd> pending;
  for (int i = 0; i < count; ++i) {
    const int fd = startConnect(host, port);
    if (fd >= 0) pending.push_back({fd, POLLOUT, 0});
  }
  const auto end = Clock::now() + std::chrono::milliseconds(connectMs);
  while (!pending.empty()) {
    const int left = msLeft(end);
    if (left == 0 || ::poll(pending.data(), pending.size(), left) <= 0) break;
    for (auto it = pending.begin(); it != pending.end();) {
      if (it->revents == 0) {
        ++it;
        continue;
      }
      // A settled descriptor moves to fds_ or is closed, and leaves pending either way, so the
      // loop after the deadline cannot close it again.
      if (connectDone(it->fd))
        fds_.push_back(it->fd);
      else
        ::close(it->fd);
      it = pending.erase(it);
    }
  }
  for (const pollfd& p : pending) ::close(p.fd);
}

SilentClients::~SilentClients() {
  for (const int fd : fds_) ::close(fd);
}

int SilentClients::connected() const {
  return static_cast<int>(fds_.size());
}

int SilentClients::closedByServer() const {
  int n = 0;
  for (const int fd : fds_) n += endedByPeer(fd) ? 1 : 0;
  return n;
}

Dripper::Dripper(const std::string& host, std::uint16_t port, std::string bytes, int intervalMs,
                 std::size_t atOnce, std::size_t step) {
  const int fd = startConnect(host, port);
  if (fd < 0) return;
  pollfd p{fd, POLLOUT, 0};
  // The constructor may block here for up to five seconds; on failure no sending thread is
  // started.
  if (::poll(&p, 1, 5000) != 1 || !connectDone(fd)) {
    ::close(fd);
    return;
  }
  // Set before the thread starts, because run uses fd_ without a lock.
  fd_ = fd;
  thread_ = std::thread(
      [this, bytes = std::move(bytes), intervalMs, atOnce, step] { run(bytes, intervalMs, atOnce, step); });
}

Dripper::~Dripper() {
  stop_ = true;
  // Joined before the close below, or run could send on a descriptor number that another socket
  // has taken over.
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

void Dripper::run(std::string bytes, int intervalMs, std::size_t atOnce, std::size_t step) {
  // A step of 0 would never advance the loop below.
  step = std::max<std::size_t>(step, 1);
  atOnce = std::min(atOnce, bytes.size());
  if (atOnce > 0) {
    // Without MSG_NOSIGNAL a send to a closed connection would raise SIGPIPE and could end the
    // whole test process.
    if (::send(fd_, bytes.data(), atOnce, MSG_NOSIGNAL) != static_cast<ssize_t>(atOnce)) {
      closed_ = true;
      return;
    }
    sent_ = atOnce;
  }
  // Each further step goes on time; the stop is seen within a few milliseconds.
  auto next = Clock::now() + std::chrono::milliseconds(atOnce > 0 ? intervalMs : 0);
  // With 10 bytes, atOnce 4 and step 4, the sends are 4 bytes at once, 4 after one interval and 2
  // after the next.
  for (std::size_t i = atOnce; i < bytes.size(); i += step) {
    while (!stop_.load() && Clock::now() < next) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(msLeft(next), 20)));
      if (endedByPeer(fd_)) {
        closed_ = true;
        return;
      }
    }
    if (stop_.load()) return;
    const std::size_t n = std::min(step, bytes.size() - i);
    if (::send(fd_, &bytes[i], n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) {
      closed_ = true;
      return;
    }
    sent_ += n;
    // Counted from the previous due time and not from now, so small delays do not add up.
    next += std::chrono::milliseconds(intervalMs);
  }
}

std::uint64_t elapsedMs(const std::function<void()>& work) {
  const auto start = Clock::now();
  work();
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

}  // namespace hvtest
