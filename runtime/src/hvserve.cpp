// The accept loop, the poll set of open conversations and the worker threads of the request servers.
#include "hvrt/hvserve.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "hvrt/hvparam.h"
#include "os/clock.h"
#include "os/net.h"

namespace net = os::net;

namespace hvserve {
namespace {
constexpr int kStepMs = 100;

// The real clock: a test's fake clock must not stop the loop's own bookkeeping.
std::uint64_t nowMs() {
  return os::clock::steadyMicros() / 1000;
}

int positiveSetting(const char* name, int fallback) {
  int value = 0;
  if (GetParamIntEx(name, &value, "Network", HV_COMPONENT_BREVANT) && value > 0) return value;
  return fallback;
}
}  // namespace

Limits Limits::fromSettings() {
  Limits l;
  l.maxConnections = positiveSetting("Max Connections", l.maxConnections);
  l.frameDeadlineMs = positiveSetting("Frame Deadline Ms", l.frameDeadlineMs);
  l.idleMs = positiveSetting("Idle Bound Ms", l.idleMs);
  return l;
}

// ---- Conversation

Conversation::Conversation(int socket, std::string peer, const Limits& limits)
    : socket_(socket), peer_(std::move(peer)), deadlineMs_(limits.frameDeadlineMs) {
  restartDeadline();
}

Conversation::~Conversation() {
  messages_.reset();
  if (socket_ == -1) return;
  // Bytes left unread at the close make the system reset the connection, which can destroy the last reply
  // before the client reads it (a refusal of a frame whose rest was never read): the reply goes first with
  // the end of the stream, and what the client sent is read away.
  ::shutdown(socket_, SHUT_WR);
  char drain[4096];
  for (int i = 0; i < 16 && net::recv(socket_, drain, sizeof drain) > 0; ++i) {
  }
  net::close(socket_);
}

MessageSocket& Conversation::messages() {
  if (!messages_) {
    // The message socket owns a copy of the descriptor: its failures close that copy, which ends the
    // conversation after the turn, while this object closes the connection itself.
    // Close-on-exec like every socket of the suite: a program a handler starts must not keep it open.
    messages_ = std::make_unique<MessageSocket>(::fcntl(socket_, F_DUPFD_CLOEXEC, 0), peer_);
    messages_->setFrameDeadline(deadlineMs_);
  }
  return *messages_;
}

void Conversation::shutdownSending() {
  ::shutdown(socket_, SHUT_WR);
}

void Conversation::restartDeadline() {
  deadline_ = nowMs() + os::clock::scaled(static_cast<std::uint64_t>(deadlineMs_ > 0 ? deadlineMs_ : 0));
}

int Conversation::remainingMs() const {
  const std::uint64_t now = nowMs();
  return now >= deadline_ ? 0 : static_cast<int>(deadline_ - now);
}

bool Conversation::ending() const {
  return ending_ || (messages_ && !messages_->isClientValid());
}

long Conversation::readSome(void* buffer, std::size_t n) {
  for (;;) {
    const long r = net::recv(socket_, buffer, n);
    if (r >= 0) return r;
    if (net::lastError() != net::kWouldBlock) return -1;
    const int left = remainingMs();
    if (left == 0 || net::waitReadable(socket_, left) < 0) return -1;
  }
}

long Conversation::readNow(void* buffer, std::size_t n) {
  const long r = net::recv(socket_, buffer, n);
  if (r >= 0) return r;
  if (net::lastError() != net::kWouldBlock || remainingMs() == 0) return -1;
  return -2;
}

std::size_t Conversation::read(void* buffer, std::size_t n) {
  auto* p = static_cast<unsigned char*>(buffer);
  std::size_t got = 0;
  while (got < n) {
    const long r = readSome(p + got, n - got);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

bool Conversation::write(const void* data, std::size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  std::size_t sent = 0;
  while (sent < n) {
    const long r = net::send(socket_, p + sent, n - sent);
    if (r > 0) {
      sent += static_cast<std::size_t>(r);
      continue;
    }
    if (r < 0 && net::lastError() != net::kWouldBlock) return false;
    const int left = remainingMs();
    if (left == 0 || net::waitWritable(socket_, left) != 1) return false;
  }
  return true;
}

// ---- Server

struct Server::Impl {
  enum Kind { kTurn, kQuiet, kClose };
  struct Job {
    std::shared_ptr<Conversation> conversation;
    Kind kind;
  };
  const Handlers& handlers;
  std::mutex mutex;
  std::condition_variable ready;
  // Turns go before quiet calls: a flood of quiet conversations never delays a client that asked.
  std::deque<Job> turns, quiets;
  bool stopping = false;
  int wake[2] = {-1, -1};  // a worker's end of a turn wakes the poll

  explicit Impl(const Handlers& h) : handlers(h) {}

  void work() {
    for (;;) {
      Job job;
      {
        std::unique_lock<std::mutex> hold(mutex);
        ready.wait(hold, [&] { return stopping || !turns.empty() || !quiets.empty(); });
        if (stopping) return;
        std::deque<Job>& from = turns.empty() ? quiets : turns;
        job = std::move(from.front());
        from.pop_front();
      }
      Conversation& c = *job.conversation;
      if (job.kind == kClose) {
        try {
          if (c.opened_ && handlers.closed) handlers.closed(c);
        } catch (...) {
        }
        c.busy_.store(false);
        // The last reference of a closed conversation goes here, and with it the connection.
        job.conversation.reset();
      } else {
        c.restartDeadline();
        bool keep = false;
        try {
          // The server's own bookkeeping (log lines) runs here, never on the accepting thread, and only for
          // a conversation that has come to something.
          if (!c.opened_) {
            c.opened_ = true;
            if (handlers.opened) handlers.opened(c);
          }
          keep = job.kind == kQuiet ? handlers.quiet(c) : handlers.turn(c);
        } catch (const std::exception& e) {
          // A handler that throws ends its own conversation, never the server.
          std::fprintf(stderr, "hvserve: a turn of %s failed: %s\n", c.peer().c_str(), e.what());
        } catch (...) {
          std::fprintf(stderr, "hvserve: a turn of %s failed\n", c.peer().c_str());
        }
        if (!keep) c.end();
        c.busy_.store(false);
      }
      const char byte = 0;
      [[maybe_unused]] const ssize_t w = ::write(wake[1], &byte, 1);
    }
  }
};

Server::Server(Limits limits) : limits_(limits) {
  if (limits_.maxConnections < 1) limits_.maxConnections = 1;
  if (limits_.workers < 1) limits_.workers = 1;
  idleRealMs_ = os::clock::scaled(static_cast<std::uint64_t>(limits_.idleMs > 0 ? limits_.idleMs : 0));
  quietRealMs_ = os::clock::scaled(static_cast<std::uint64_t>(limits_.quietMs > 0 ? limits_.quietMs : 0));
}

Server::~Server() {
  if (listener_ != -1) net::close(listener_);
}

bool Server::listen(std::uint16_t port, const char* networkInterface) {
  if (listener_ != -1) {
    net::close(listener_);
    listener_ = -1;
  }
  std::uint32_t addr = 0;
  if (networkInterface != nullptr) {
    auto a = net::resolveIPv4(networkInterface);
    if (!a) {
      error_ = std::string("the interface ") + networkInterface + " does not resolve";
      return false;
    }
    addr = *a;
  }
  const int s = net::tcp();
  if (s == -1) {
    error_ = "no socket: " + net::errorText(net::lastError());
    return false;
  }
  if (!net::setReuseAddress(s) || !net::bind(s, addr, port) || !net::setNonBlocking(s, true) ||
      !net::listen(s, 128)) {
    error_ = "port " + std::to_string(port) + " not opened: " + net::errorText(net::lastError());
    net::close(s);
    return false;
  }
  listener_ = s;
  return true;
}

std::uint16_t Server::port() const {
  return listener_ == -1 ? 0 : net::localPort(listener_);
}

bool Server::run(const Handlers& handlers) {
  if (listener_ == -1) {
    error_ = "not listening";
    return false;
  }
  Impl impl(handlers);
  if (::pipe(impl.wake) != 0) {
    error_ = "no wake pipe: " + net::errorText(net::fromErrno(errno));
    return false;
  }
  net::setNonBlocking(impl.wake[0], true);
  std::vector<std::thread> workers;
  for (int i = 0; i < limits_.workers; ++i) workers.emplace_back([&impl] { impl.work(); });

  std::vector<std::shared_ptr<Conversation>> open;
  auto dispatch = [&](const std::shared_ptr<Conversation>& c, Impl::Kind kind) {
    c->busy_.store(true);
    {
      std::lock_guard<std::mutex> hold(impl.mutex);
      (kind == Impl::kQuiet ? impl.quiets : impl.turns).push_back({c, kind});
    }
    impl.ready.notify_one();
  };
  auto closeAt = [&](std::size_t i) {
    dispatch(open[i], Impl::kClose);
    open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
  };
  bool ok = true;
  std::vector<pollfd> fds;
  std::uint64_t acceptAgain = 0;  // after an accept that failed for want of descriptors: not before then
  std::vector<std::shared_ptr<Conversation>> polled;
  while (!handlers.keepRunning || handlers.keepRunning()) {
    const std::uint64_t now = nowMs();
    // Conversations whose turn ended them are closed.
    for (std::size_t i = open.size(); i-- > 0;) {
      Conversation& c = *open[i];
      if (!c.busy_.load() && c.ending()) closeAt(i);
    }
    open_ = open.size();
    fds.clear();
    polled.clear();
    fds.push_back({listener_, static_cast<short>(now >= acceptAgain ? POLLIN : 0), 0});
    fds.push_back({impl.wake[0], POLLIN, 0});
    int timeout = kStepMs;
    for (const auto& c : open) {
      if (c->busy_.load()) continue;
      fds.push_back({c->socket_, POLLIN, 0});
      polled.push_back(c);
      if (handlers.quiet && limits_.quietMs > 0) {
        const std::int64_t due = static_cast<std::int64_t>(c->nextQuiet_ - now);
        if (due < timeout) timeout = due > 0 ? static_cast<int>(due) : 0;
      }
    }
    const int n = ::poll(fds.data(), fds.size(), timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      error_ = "poll failed: " + net::errorText(net::fromErrno(errno));
      ok = false;
      break;
    }
    if (fds[1].revents) {
      char drain[64];
      while (::read(impl.wake[0], drain, sizeof drain) > 0) {
      }
    }
    const std::uint64_t heard = nowMs();
    for (std::size_t i = 0; i < polled.size(); ++i) {
      Conversation& c = *polled[i];
      if (fds[i + 2].revents == 0) {
        // Quiet only once a poll found nothing to read: bytes that waited while the loop could not poll (a
        // paused service) are a turn, not silence.
        if (handlers.quiet && limits_.quietMs > 0 && heard >= c.nextQuiet_) {
          c.nextQuiet_ = heard + quietRealMs_;
          dispatch(polled[i], Impl::kQuiet);
        }
        continue;
      }
      c.lastHeard_ = heard;
      c.nextQuiet_ = heard + quietRealMs_;
      dispatch(polled[i], Impl::kTurn);
    }
    if (fds[0].revents & (POLLERR | POLLNVAL)) {
      error_ = "the listener failed";
      ok = false;
      break;
    }
    if (fds[0].revents & POLLIN) {
      for (;;) {
        std::uint32_t from = 0;
        const int s = net::accept(listener_, &from);
        if (s == -1) {
          // Out of descriptors the listener stays readable: waiting a step keeps the loop from spinning.
          if (net::lastError() != net::kWouldBlock) acceptAgain = nowMs() + kStepMs;
          break;
        }
        if (!net::setNonBlocking(s, true)) {
          net::close(s);
          continue;
        }
        net::setNoDelay(s);
        if (open.size() >= static_cast<std::size_t>(limits_.maxConnections)) {
          // Room is made only from a conversation silent for the idle bound; else the newcomer goes at once.
          std::size_t oldest = open.size();
          for (std::size_t i = 0; i < open.size(); ++i)
            if (!open[i]->busy_.load() &&
                (oldest == open.size() || open[i]->lastHeard_ < open[oldest]->lastHeard_))
              oldest = i;
          if (oldest < open.size() && heard - open[oldest]->lastHeard_ >= idleRealMs_) {
            ++evicted_;
            closeAt(oldest);
          } else {
            ++refused_;
            net::close(s);
            continue;
          }
        }
        auto c = std::make_shared<Conversation>(s, net::dotted(from), limits_);
        c->lastHeard_ = heard;
        c->nextQuiet_ = heard + quietRealMs_;
        open.push_back(c);
      }
    }
  }
  {
    std::lock_guard<std::mutex> hold(impl.mutex);
    impl.stopping = true;
    impl.turns.clear();
    impl.quiets.clear();
  }
  impl.ready.notify_all();
  for (std::thread& t : workers) t.join();
  for (const auto& c : open)
    if (c->opened_ && handlers.closed) handlers.closed(*c);
  open.clear();
  open_ = 0;
  ::close(impl.wake[0]);
  ::close(impl.wake[1]);
  return ok;
}

// ---- the request reader

MsgRead readRequest(MessageSocket& socket, MsgHeader& header, std::string& body, std::uint32_t maxBody,
                    std::int32_t timeoutSeconds) {
  body.clear();
  char buffer[4096];
  socket.setBodyLimit(maxBody);
  for (;;) {
    std::uint32_t received = 0, remaining = 0;
    std::int32_t status = 0;
    try {
      status = socket.getMessage(header, buffer, sizeof buffer, received, timeoutSeconds, remaining);
    } catch (int) {
      return socket.bodyRefused() ? MsgRead::TooLong : MsgRead::Gone;
    }
    if (socket.bodyRefused()) return MsgRead::TooLong;
    if (status == HVMSGHDR_INVALID_VERSION) {
      if (socket.getError() == HVMSGHDR_INVALID_VERSION) {
        if (!socket.isClientValid()) return MsgRead::Gone;
        return header.getVersion() == 1 ? MsgRead::RefusedVersion : MsgRead::UnknownVersion;
      }
      // Nothing came within the wait: a quiet client is no fault; one that closed (or whose frame was cut)
      // is gone.
      if (socket.getError() == HVSOCK_TIMED_OUT && socket.isClientValid() && !socket.peerClosed())
        return MsgRead::Quiet;
      socket.serverAcceptTerm();
      return MsgRead::Gone;
    }
    body.append(buffer, received);
    if (status == HVSOCK_MORE_DATA) continue;
    if (!socket.isClientValid()) return header.getTaskId() == 0 ? MsgRead::End : MsgRead::Gone;
    return MsgRead::Message;
  }
}

}  // namespace hvserve
