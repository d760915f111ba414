/*
 * Plays the receiving end of the event protocol over TCP. One background thread polls the listener
 * and the open connections, appends what arrives to each connection's buffer and cuts whole
 * packets out of it into a list of event texts. Other threads read that list, or close and reopen
 * the listener, under the mutex the serving thread holds for a whole poll round.
 */
#include "testing/evcpeer.h"

#include <netinet/in.h>
#include <poll.h>
#include <rpc/pmap_clnt.h>

#include <chrono>

#include "gateway/evcclient.h"
#include "gateway/evcpacket.h"
#include "os/net.h"

namespace net = os::net;

namespace hvtest {
namespace {
constexpr int kPollMs = 10;
}  // namespace

EventConsolePeer::EventConsolePeer(std::string address, std::uint16_t port)
    : address_(std::move(address)), port_(port) {
  ipv4_ = net::resolveIPv4(address_).value_or(0);
  listen();
  thread_ = std::thread([this] { serve(); });
}

// The thread is joined before the descriptors are closed, so it cannot poll or read one that is
// already gone.
EventConsolePeer::~EventConsolePeer() {
  unregister();
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  std::lock_guard hold(lock_);
  closeAll();
}

bool EventConsolePeer::listen() {
  std::lock_guard hold(lock_);
  if (listener_ >= 0) return true;
  const int s = net::tcp();
  if (s < 0) return false;
  net::setReuseAddress(s);
  if (!net::bind(s, ipv4_, port_) || !net::listen(s, 64)) {
    net::close(s);
    return false;
  }
  // With port 0 the system picks one; keeping it here lets a listen() after refuse() bind the same
  // number again.
  port_ = net::localPort(s);
  listener_ = s;
  return true;
}

void EventConsolePeer::closeAll() {
  for (Connection& c : connections_) net::close(c.fd);
  connections_.clear();
  if (listener_ >= 0) net::close(listener_);
  listener_ = -1;
}

void EventConsolePeer::refuse() {
  std::lock_guard hold(lock_);
  closeAll();
}

void EventConsolePeer::closeDuringEvent(std::size_t nth) {
  std::lock_guard hold(lock_);
  cutCountdown_ = nth;
}

bool EventConsolePeer::registerWithPortmapper() {
  // pmap_set fails while the program and version are mapped to another port, so the old mapping
  // goes first.
  pmap_unset(evc::kConsoleProgram, evc::kConsoleVersion);
  registered_ = pmap_set(evc::kConsoleProgram, evc::kConsoleVersion, IPPROTO_TCP, port_) != 0;
  return registered_;
}

void EventConsolePeer::unregister() {
  if (registered_) pmap_unset(evc::kConsoleProgram, evc::kConsoleVersion);
  registered_ = false;
}

bool EventConsolePeer::take(Connection& c) {
  char buffer[65536];
  const long n = net::recv(c.fd, buffer, sizeof buffer);
  if (n <= 0) return false;
  c.pending.append(buffer, static_cast<std::size_t>(n));
  while (c.pending.size() >= evc::packet::kHeaderSize) {
    const auto* head = reinterpret_cast<const unsigned char*>(c.pending.data());
    const std::optional<evc::packet::Header> h = evc::packet::readHeader(head);
    if (!h) {
      errors_.push_back(c.pending.substr(0, evc::packet::kHeaderSize));
      return false;
    }
    if (!c.counted) {
      c.counted = true;  // an event counts for closeDuringEvent once its header is in
      // Zero means no cut is armed. After closeDuringEvent(2) the first header lowers the count to
      // 1 and the second to 0, which drops that connection and leaves the countdown off again.
      if (cutCountdown_ != 0 && --cutCountdown_ == 0) {
        ++cut_;
        return false;
      }
    }
    // An unfinished body stays in pending with counted still set, so the next read does not count
    // the same event twice.
    if (c.pending.size() < evc::packet::kHeaderSize + h->length) break;
    events_.push_back(c.pending.substr(evc::packet::kHeaderSize, h->length));
    c.pending.erase(0, evc::packet::kHeaderSize + h->length);
    c.counted = false;
  }
  return true;
}

void EventConsolePeer::serve() {
  while (!stop_) {
    {
      std::lock_guard hold(lock_);
      std::vector<pollfd> fds;
      if (listener_ >= 0) fds.push_back({listener_, POLLIN, 0});
      for (const Connection& c : connections_) fds.push_back({c.fd, POLLIN, 0});
      if (!fds.empty() && ::poll(fds.data(), fds.size(), kPollMs) > 0) {
        std::size_t i = 0;
        if (listener_ >= 0) {
          if (fds[i].revents & POLLIN) {
            const int c = net::accept(listener_);
            if (c >= 0) {
              connections_.push_back({c, {}, false});
              ++accepted_;
            }
          }
          ++i;
        }
        std::vector<Connection> kept;
        // An open listener takes fds[0], so i is 1 and connection k stands at fds[k + 1]; without
        // one i is 0. Either way fds.size() - i is the number of connections polled, without one
        // accepted just above.
        for (std::size_t k = 0; k < fds.size() - i; ++k) {
          Connection& c = connections_[k];
          if ((fds[i + k].revents & (POLLIN | POLLHUP | POLLERR)) && !take(c)) {
            net::close(c.fd);
            continue;
          }
          kept.push_back(std::move(c));
        }
        // Connections accepted in this round stand behind the polled ones.
        for (std::size_t k = fds.size() - i; k < connections_.size(); ++k)
          kept.push_back(std::move(connections_[k]));
        connections_ = std::move(kept);
        continue;
      }
    }
    // Reached when nothing was ready or there was nothing to poll; sleeping with the lock released
    // gives other threads a turn at it.
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
  }
}

std::vector<std::string> EventConsolePeer::events() const {
  std::lock_guard hold(lock_);
  return events_;
}

std::vector<std::string> EventConsolePeer::waitFor(std::size_t count, int ms) const {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    {
      std::lock_guard hold(lock_);
      // After a timeout the list may be shorter than count.
      if (events_.size() >= count || std::chrono::steady_clock::now() >= end) return events_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
  }
}

std::size_t EventConsolePeer::connections() const {
  std::lock_guard hold(lock_);
  return accepted_;
}

std::size_t EventConsolePeer::cutEvents() const {
  std::lock_guard hold(lock_);
  return cut_;
}

std::vector<std::string> EventConsolePeer::errors() const {
  std::lock_guard hold(lock_);
  return errors_;
}

}  // namespace hvtest
