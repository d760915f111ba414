// The event-console client: handles, the portmapper query, connections, packets and the two ways a put
// reaches the servers.
#include "gateway/evcclient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <rpc/pmap_clnt.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "gateway/evccache.h"
#include "gateway/evcconfig.h"
#include "gateway/evcpacket.h"
#include "os/clock.h"
#include "os/net.h"

namespace evc {
namespace {
// Shared by the whole process, not kept per handle. Nothing in this file resets them after a
// success, so a put that got through on its second server can still leave the first server's error
// here.
std::atomic<int> gLastError{0}, gLastSystemError{0};

// Exactly these three spellings select a lasting connection. Anything else, "Co" or a missing key
// included, means one connection per event.
bool connectionOrientedSetting() {
  const std::string* v = configuration().find("ConnectionMode");
  return v && (*v == "co" || *v == "CO" || *v == "connection_oriented");
}

// The whole of `data` on the socket, resending what a short send left; false (last error 38) on a failure.
bool sendAll(int socket, const void* data, std::size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const long n = os::net::send(socket, p, size);
    if (n < 0) {
      setLastError(kSystemCallFailed, os::net::lastError());
      return false;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}
}  // namespace

int lastError() {
  return gLastError.load();
}

int lastSystemError() {
  return gLastSystemError.load();
}

void setLastError(int code, int systemError) {
  gLastError = code;
  gLastSystemError = systemError;
}

// The system error is read at the time of this call, not stored with `code`, so ask for the text
// before another failure replaces it.
std::string errorText(int code) {
  switch (code) {
    case kBadHandle:
      return "Bad Handle Specified";
    case kSystemCallFailed:
      return "System Call Failed with error " + std::to_string(lastSystemError());
    case kHostInaccessible:
      return "Host Inaccessible or host failure";
    case kIpcShutdown:
      return "IPC Shutdown";
    case kIpcCorrupted:
      return "IPC Message Corrupted";
    default:
      return "Unknown evf error";
  }
}

// A `location` from the caller is one server name, taken whole; the configured list is split at
// commas. The steps depend on their order: the portmapper query needs the resolved addresses, and
// connecting needs the ports. A failed connect does not fail the creation, since a put tries the
// servers again.
std::unique_ptr<Handle> Handle::create(const char* location, std::uint16_t port, int number, Mode mode) {
  const Configuration& c = configuration();
  std::vector<std::string> names = location ? std::vector<std::string>{location} : c.list("ServerLocation");
  if (names.empty() || (names.size() == 1 && names[0].empty())) {
    setLastError(kHostInaccessible);
    return nullptr;
  }
  std::unique_ptr<Handle> h(new Handle);
  h->sleeper_ = [](std::uint32_t ms) {
    os::clock::sleepMs(ms);
    return true;
  };
  for (std::string& n : names) h->servers_.push_back({std::move(n)});
  // In test mode the first server name is the path of an output file, so this returns before any
  // name is resolved.
  if (c.yes("TestMode")) {
    const int fd = ::open(h->servers_[0].name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0660);
    if (fd < 0) {
      setLastError(errno);
      return nullptr;
    }
    h->testFile_.reset(fd);
    return h;
  }
  if (!h->resolve()) return nullptr;
  h->assignPorts(port);
  h->connectionOriented_ =
      mode == Mode::FromConfiguration ? connectionOrientedSetting() : mode == Mode::ConnectionOriented;
  h->number_ = number;
  if (h->connectionOriented_) h->connectFirst();
  if (const std::string* r = c.find("RetryInterval")) {
    const long v = std::strtol(r->c_str(), nullptr, 10);
    h->retrySeconds_ = v > 0 ? static_cast<std::uint32_t>(v) : 0;
  }
  return h;
}

// One name that cannot be resolved fails the whole handle, even when the others can be reached.
bool Handle::resolve() {
  for (Server& s : servers_) {
    const std::optional<std::uint32_t> a = os::net::resolveIPv4(s.name);
    if (!a) {
      setLastError(kHostInaccessible);
      return false;
    }
    s.address = *a;
  }
  return true;
}

// A port from the caller goes to the first server and leaves "ServerPort" unread. Otherwise ports
// pair with servers by position: with "5000,0,70000" and three servers, the first is fixed at 5000
// and the other two ask the portmapper. A server left at port 0 is skipped when connecting.
void Handle::assignPorts(std::uint16_t port) {
  if (port != 0) {
    servers_[0].port = port;
    servers_[0].fixed = true;
  } else {
    const std::vector<std::string> ports = configuration().list("ServerPort");
    for (std::size_t i = 0; i < ports.size() && i < servers_.size(); ++i) {
      const long p = std::strtol(ports[i].c_str(), nullptr, 10);
      if (p <= 0 || p > 65535) continue;
      servers_[i].port = static_cast<std::uint16_t>(p);
      servers_[i].fixed = true;
    }
  }
  for (Server& s : servers_)
    if (!s.fixed) askPortmapper(s);
}

void Handle::connectFirst() {
  for (std::size_t i = 0; i < servers_.size() && !connected(); ++i) {
    if (servers_[i].port == 0) continue;
    connection_ = connectTo(servers_[i]);
    if (connected()) {
      current_ = static_cast<int>(i);
      connectedAt_ = os::clock::steadyMs();
      lastSendAt_ = connectedAt_ - kQuietMs;  // quiet: looked at before the first send
    }
  }
}

Handle::~Handle() {
  dropConnection();
}

void closeHandle(std::unique_ptr<Handle> handle) {
  handle.reset();
}

bool Handle::askPortmapper(Server& s) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = s.address;
  // pmap_getport returns 0 for a program that is not registered as well as for a failed call;
  // clearing errno keeps an older error from being reported.
  errno = 0;
  s.port = pmap_getport(&a, kConsoleProgram, kConsoleVersion, IPPROTO_TCP);
  if (s.port == 0) setLastError(kSystemCallFailed, errno);
  return s.port != 0;
}

os::Fd Handle::connectTo(const Server& s) {
  os::Fd fd(os::net::tcp());
  if (!fd) {
    setLastError(kSystemCallFailed, os::net::lastError());
    return fd;
  }
  if (!os::net::connect(fd.get(), s.address, s.port)) {
    const int e = os::net::lastError();
    setLastError(e == os::net::kConnRefused ? kIpcShutdown : kSystemCallFailed, e);
    fd.reset();
    return fd;
  }
  // Each event goes out at once instead of waiting for the acknowledgement of the one before.
  os::net::setNoDelay(fd.get());
  return fd;
}

// The header and the first part of the text leave in one buffer, the rest straight from `text`.
// When the first part covers the whole text, the second call has size 0 and succeeds without
// sending.
bool Handle::sendPacket(int socket, std::string_view text) {
  const auto length = static_cast<std::uint32_t>(text.size());
  const std::uint32_t first = packet::firstPart(length);
  packet_.resize(packet::kHeaderSize + first);
  packet::writeHeader(length, packet_.data());
  text.copy(reinterpret_cast<char*>(packet_.data() + packet::kHeaderSize), first);
  return sendAll(socket, packet_.data(), packet_.size()) &&
         sendAll(socket, text.data() + first, text.size() - first);
}

void Handle::dropConnection() {
  if (connection_) {
    os::net::shutdownBoth(connection_.get());
    connection_.reset();
  }
  current_ = -1;
  eventsOnConnection_ = 0;
}

// True once some server has taken the event. A connection to a server other than the first is
// given up after kEventsBeforeFirstAgain events, so that the search below starts at the first
// server again.
bool Handle::putConnected(std::string_view text) {
  if (connected() && (current_ == 0 || eventsOnConnection_ < kEventsBeforeFirstAgain)) {
    // A server that closed its side of a quiet connection would take the bytes of one more send and drop
    // them. Within a burst the look is left out: it would cost a system call for each event.
    const std::uint64_t now = os::clock::steadyMs();
    const bool quiet = now - lastSendAt_ >= kQuietMs;
    if (quiet && os::net::peerClosed(connection_.get())) {
      setLastError(kSystemCallFailed, os::net::kConnReset);
    } else if (sendPacket(connection_.get(), text)) {
      lastSendAt_ = now;
      return true;
    }
  }
  if (connected()) {
    // A connection is replaced no sooner than the retry interval after it was opened.
    const std::uint64_t until = connectedAt_ + std::uint64_t{retrySeconds_} * 1000;
    // With a retry interval of 30 s, a connection opened at 100,000 ms and lost at 112,000 is
    // waited on for 18 s, in naps. A sleeper that returns false ends the wait early, but the
    // connection is still replaced.
    for (std::uint64_t now = os::clock::steadyMs(); now < until; now = os::clock::steadyMs())
      if (!sleeper_(static_cast<std::uint32_t>(std::min<std::uint64_t>(kRetryNapMs, until - now)))) break;
    dropConnection();
  }
  for (std::size_t i = 0; i < servers_.size(); ++i) {
    Server& s = servers_[i];
    // A port that is not fixed is asked for again at every reconnect, as a restarted server may
    // have registered another.
    if (!s.fixed) askPortmapper(s);
    if (s.port == 0) continue;
    os::Fd fd = connectTo(s);
    if (!fd) continue;
    if (sendPacket(fd.get(), text)) {
      connection_ = std::move(fd);
      current_ = static_cast<int>(i);
      connectedAt_ = lastSendAt_ = os::clock::steadyMs();
      return true;
    }
    os::net::shutdownBoth(fd.get());
  }
  return false;
}

bool Handle::putConnectionless(std::string_view text) {
  for (Server& s : servers_) {
    os::Fd fd;
    if (s.port != 0) fd = connectTo(s);
    // The remembered port is tried first; the portmapper is asked when there is none or the
    // connect failed.
    if (!fd && !s.fixed && askPortmapper(s)) fd = connectTo(s);
    if (!fd) continue;
    const bool sent = sendPacket(fd.get(), text);
    os::net::shutdownBoth(fd.get());
    if (sent) return true;
  }
  return false;
}

long Handle::put(std::string_view text) {
  const Configuration& c = configuration();
  if (c.discards(c.sendFilters(), text)) return 0;
  if (testMode()) {
    std::string line(text);
    line += '\n';
    if (::write(testFile_.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      setLastError(errno);
      return -1;
    }
    return static_cast<long>(text.size());
  }
  // An event that no server took goes to the cache file, and the caller gets the cache's result:
  // the text's size if it was stored, so a positive result does not prove delivery.
  if (!(connectionOriented_ ? putConnected(text) : putConnectionless(text))) return cacheWrite(text);
  if (connectionOriented_) ++eventsOnConnection_;
  // The flush sends each cached event through this same method. Those inner calls come back here
  // too, and return at once because a flush is already running.
  flushAfterSend(*this);
  return static_cast<long>(text.size());
}

}  // namespace evc
