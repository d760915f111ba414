// port: the request port. One reader thread accepts connections and reads each one's first request; then it
// gives the connection for good to the handler thread that has the fewest. Each handler waits on its own
// connections (an epoll set of its own) and serves their requests as their bytes come: the request a
// connection brought, those sent ahead and, for NetLingerMicros after each reply, the next one, looked for
// without sleeping. No lock of the port and no other thread lies on a request's way. A request that does not
// come whole waits in the set with the bytes it has, so a slow sender holds only its own connection; each
// handler closes its connections whose deadlines pass.
//
// Bounds before work: a frame's length is judged by its connection's phase as soon as its header is in
// (kMaxFrameBeforeAuth until the caller is known, kMaxFrame after), long frames are read only within a budget
// that all connections share, and a frame is split into its fields by the handler that serves it.
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>
#include <utility>

#include "os/net.h"
#include "runtime/runtime.h"
#include "server/server.h"

namespace quillo::server {

namespace {

using Clock = std::chrono::steady_clock;
using State = net::FrameAssembler::State;

enum class Proof { Yes, No, Unknown };

// Whether a payload begins with this server's magic and registration token: known from its first bytes,
// before the rest of a long frame is read.
Proof carriesToken(std::string_view payload, std::string_view token) {
  static const std::string kStart = std::string(net::kMagic) + net::kSep;
  const size_t seen = std::min(payload.size(), kStart.size());
  if (payload.compare(0, seen, kStart, 0, seen) != 0) return Proof::No;
  // a field shorter than a token (a caller of another machine sends none) is known at its separator; the
  // bytes of a longer one are compared only once all are in, so that a refusal tells nothing of the token
  if (payload.size() > kStart.size() &&
      payload.substr(kStart.size(), token.size()).find(net::kSep) != std::string_view::npos)
    return Proof::No;
  const size_t whole = kStart.size() + token.size() + 1;
  if (payload.size() < whole) return Proof::Unknown;
  return payload[whole - 1] == net::kSep &&
                 net::tokensEqual(payload.substr(kStart.size(), token.size()), token)
             ? Proof::Yes
             : Proof::No;
}

void signal(const os::Fd& event) {
  const uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(event.get(), &one, sizeof one);
}

void drain(const os::Fd& event) {
  uint64_t n = 0;
  [[maybe_unused]] auto r = ::read(event.get(), &n, sizeof n);
}

bool watch(int epoll, int op, int fd, uint32_t events, void* what) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = what;
  return ::epoll_ctl(epoll, op, fd, &ev) == 0;
}

constexpr int64_t kNever = std::numeric_limits<int64_t>::max();
// The settings watch's place in the handlers' sets.
char settingsMark;
// A yield that took longer than this gave the processor to another thread; the handler then looks no more
// for this long.
constexpr auto kTakenOver = std::chrono::microseconds(20);
constexpr auto kQuiet = std::chrono::milliseconds(10);

}  // namespace

bool Server::openPort() {
  stopEvent_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  // the reader takes connects until none waits
  if (!stopEvent_ || !os::net::setNonBlocking(listener_.get(), true)) return false;
  for (int i = 0; i < kHandlers; ++i) {
    auto h = std::make_unique<Handler>();
    h->epoll.reset(::epoll_create1(EPOLL_CLOEXEC));
    h->event.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    h->nextSweep = kNever;
    // the stop event stays signalled: every handler's wait ends
    if (!h->epoll || !h->event || !watch(h->epoll.get(), EPOLL_CTL_ADD, stopEvent_.get(), EPOLLIN, nullptr) ||
        !watch(h->epoll.get(), EPOLL_CTL_ADD, h->event.get(), EPOLLIN, h.get()))
      return false;
    // a change of the settings file is told in the same wait as the requests sent after it: their lookups
    // need no look of their own
    if (const int w = rt::settingsWatch();
        w >= 0 && !watch(h->epoll.get(), EPOLL_CTL_ADD, w, EPOLLIN, &settingsMark))
      return false;
    handlers_.push_back(std::move(h));
  }
  return true;
}

void Server::startPort() {
  for (auto& h : handlers_) h->thread = std::thread([this, one = h.get()] { handlerLoop(*one); });
  reader_ = std::thread([this] { acceptLoop(); });
}

void Server::closePort() {
  if (stopEvent_) signal(stopEvent_);
  if (reader_.joinable()) reader_.join();
  for (auto& h : handlers_)
    if (h->thread.joinable()) h->thread.join();
  handlers_.clear();  // and with them their connections
}

// ---- the reader ----

// A new connection's request header (the frame's length) must come within NetHeaderTimeout, its whole first
// request within NetTimeout of the connect; at most kMaxPendingConnections wait here, the oldest giving way
// to a new one. The reader also publishes the port's waits for the handlers.
void Server::acceptLoop() {
  std::vector<std::unique_ptr<Connection>> pending;
  auto drop = [&](size_t i) { pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i)); };
  std::vector<pollfd> fds;
  // a first request is short unless it proves the token: no more than this is read before that is known
  char buf[4096];
  size_t turn = 0;
  while (!stopping_ && !g_signalStop) {
    {
      rt::SettingsScope settings;
      headerMs_ = static_cast<int>(std::clamp(rt::settingLong("NetHeaderTimeout", 2000), 1L, 600000L));
      long netMs = rt::settingLong("NetTimeout", 10000);
      netMs_ = static_cast<int>(netMs <= 0 ? 10000 : std::min(netMs, 86400000L));
      idleMs_ = static_cast<int>(std::clamp(rt::settingLong("NetIdleTimeout", 60000), 1L, 86400000L));
      lingerUs_ = static_cast<int>(std::clamp(rt::settingLong("NetLingerMicros", 100), 0L, 100000L));
      // room for one frame of the longest at least
      budgetLimit_ = static_cast<size_t>(std::clamp(rt::settingLong("NetBufferMB", 128), 16L, 65536L)) << 20;
    }
    int64_t now = nowMs();
    int64_t next = now + 100;
    fds.assign({pollfd{listener_.get(), POLLIN, 0}, pollfd{stopEvent_.get(), POLLIN, 0}});
    for (const auto& c : pending) {
      fds.push_back(pollfd{c->fd.get(), POLLIN, 0});
      next = std::min(next, c->frame.headerComplete() ? c->requestBy : std::min(c->headerBy, c->requestBy));
    }
    if (::poll(fds.data(), fds.size(), static_cast<int>(std::max<int64_t>(next - now, 0))) < 0 &&
        errno != EINTR)
      break;
    now = nowMs();

    // Back to front, so that dropping one leaves the indices of those not yet seen.
    for (size_t i = pending.size(); i-- > 0;) {
      if (!(fds[i + 2].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      Connection& c = *pending[i];
      long r = os::net::recv(c.fd.get(), buf, sizeof buf);
      if (r < 0 &&
          (os::net::lastError() == os::net::kWouldBlock || os::net::lastError() == os::net::kInterrupted))
        continue;
      if (r <= 0) {
        drop(i);
        continue;
      }
      feed(c, buf, static_cast<size_t>(r));
      if (c.frame.state() == State::Bad) {
        drop(i);
        continue;
      }
      if (!c.frame.headerComplete()) continue;
      const Step phase = admit(c);
      // a whole request, or a long one whose sender proved the token: its handler reads the rest
      if (phase == Step::Whole || (phase == Step::More && c.proven()))
        handOver(std::move(pending[i]), turn++);
      if (phase != Step::More || c.proven()) drop(i);
    }
    for (size_t i = pending.size(); i-- > 0;) {
      const Connection& c = *pending[i];
      if (now >= c.requestBy || (!c.frame.headerComplete() && now >= c.headerBy)) drop(i);
    }

    // a burst of connects is taken a few at a time, between looks at the pending ones
    for (int k = 0; k < 16 && (fds[0].revents & POLLIN); ++k) {
      os::net::Socket s = os::net::accept(listener_.get());
      if (s == os::net::kInvalid) break;
      os::net::setNonBlocking(s, true);
      os::net::setNoDelay(s);
      if (pending.size() >= kMaxPendingConnections) drop(0);
      auto c = std::make_unique<Connection>();
      c->fd.reset(s);
      c->begun = true;  // its first request's deadlines run from the connect
      c->headerBy = now + headerMs_;
      c->requestBy = now + netMs_;
      pending.push_back(std::move(c));
    }
  }
}

void Server::handOver(std::unique_ptr<Connection> c, size_t turn) {
  Handler* to = nullptr;
  for (size_t k = 0; k < handlers_.size(); ++k) {
    Handler& h = *handlers_[(turn + k) % handlers_.size()];
    if (!to || h.count.load(std::memory_order_relaxed) < to->count.load(std::memory_order_relaxed)) to = &h;
  }
  to->count.fetch_add(1, std::memory_order_relaxed);  // at once, for the next choice
  {
    std::lock_guard lk(to->inboxMu);
    to->inbox.push_back(std::move(c));
  }
  signal(to->event);
}

// ---- reading a request ----

void Server::begin(Connection& c) {
  if (c.begun || !c.frame.empty()) return;
  // the first byte of a request holds the connection to the request's deadlines
  const int64_t now = nowMs();
  c.begun = true;
  c.headerBy = now + headerMs_;
  c.requestBy = now + netMs_;
}

void Server::feed(Connection& c, const char* data, size_t n) {
  begin(c);
  size_t used = c.frame.feed(data, n);
  if (used < n) c.ahead.append(data + used, n - used);  // requests sent before the reply to this one
}

Server::Step Server::admit(Connection& c) {
  if (!c.proven() && c.frame.length() > net::kMaxFrameBeforeAuth) {
    switch (carriesToken(c.frame.payload(), token_)) {
      case Proof::No:
        return Step::Bad;
      case Proof::Unknown:
        return Step::More;
      case Proof::Yes:
        c.tokenProven = true;
        break;
    }
  }
  return c.frame.state() == State::Done ? Step::Whole : Step::More;
}

Server::Step Server::judge(Connection& c) {
  if (c.frame.state() == State::Bad) return Step::Bad;
  if (!c.frame.headerComplete()) return Step::More;
  Step s = admit(c);
  if (s == Step::Bad || (s == Step::More && !c.proven())) return s;
  if (c.frame.length() > kLongFrame && c.budget == 0) {
    const size_t len = c.frame.length();
    if (budgetUsed_.fetch_add(len) + len > budgetLimit_.load(std::memory_order_relaxed)) {
      budgetUsed_.fetch_sub(len);
      return Step::Park;
    }
    c.budget = len;
    c.frame.reserve();
  }
  return s;
}

Server::Step Server::takeAhead(Connection& c) {
  if (c.aheadAt < c.ahead.size() && c.frame.state() != State::Done) {
    begin(c);
    const size_t used = c.frame.feed(c.ahead.data() + c.aheadAt, c.ahead.size() - c.aheadAt);
    // what the frame leaves stays where it is
    c.aheadAt += used;
    if (c.aheadAt == c.ahead.size()) {
      c.ahead.clear();
      c.aheadAt = 0;
      if (c.ahead.capacity() > 16 * 1024) std::string().swap(c.ahead);
    }
  }
  return judge(c);
}

// ---- the handlers ----

// After a reply the handler looks at its connections without sleeping for NetLingerMicros: a client that
// asks again at once (a read of many notes one at a time) is served without a wake-up. A look that does not
// pay only takes the processor from others, so it is left out after one that found nothing (until a request
// comes again sooner after a reply than the look would have lasted), and for a while after a yield that let
// another thread run.
void Server::handlerLoop(Handler& h) {
  constexpr int kEvents = 16;
  epoll_event evs[kEvents];
  char buf[16384];
  Clock::time_point spinUntil{}, repliedAt{}, quietUntil{};
  bool spinPays = true;
  for (unsigned turn = 1;; ++turn) {
    const bool spinning = spinUntil != Clock::time_point{};
    int timeout = 0;
    if (!spinning)
      timeout =
          h.nextSweep == kNever ? -1 : static_cast<int>(std::clamp<int64_t>(h.nextSweep - nowMs(), 0, 1000));
    int n = ::epoll_wait(h.epoll.get(), evs, kEvents, timeout);
    if (n < 0) continue;
    const auto woke = Clock::now();
    const auto linger = std::chrono::microseconds(lingerUs_.load(std::memory_order_relaxed));
    if (n == 0 && spinning) {
      if (woke >= spinUntil) {
        spinUntil = {};
        spinPays = false;
      } else if (turn % 4 == 0) {
        // on a busy processor the client may be what waits for this one; on an idle one a yield at every
        // turn would only make the request wait longer
        ::sched_yield();
        if (Clock::now() - woke > kTakenOver) {
          // another thread had the processor meanwhile: it is needed, and not for looking
          spinUntil = {};
          quietUntil = Clock::now() + kQuiet;
        }
      }
    }
    if (n > 0 && !spinning && !spinPays && woke - repliedAt < linger) spinPays = true;
    bool replied = false, news = false;
    for (int i = 0; i < n; ++i)
      if (evs[i].data.ptr == &settingsMark) rt::lookAtSettings();  // before the requests that came after it
    // what is ready stands in the order it became so: unless the wait filled its events, one of a request
    // sent after a change of the settings would have come with the watch's
    const bool watched = n < kEvents;
    for (int i = 0; i < n; ++i) {
      void* what = evs[i].data.ptr;
      if (!what) return;  // the port closes
      if (what == &h) {
        news = true;
        continue;
      }
      if (what == &settingsMark) continue;
      auto& c = *static_cast<Connection*>(what);
      if (!serveReady(h, c, buf, sizeof buf, replied, watched)) close(h, c);
    }
    // after the connections' events, so that none of them is closed before its turn
    if (news) {
      drain(h.event);
      adopt(h, watched);
      unpark(h);
    }
    if (replied) {
      repliedAt = Clock::now();
      spinUntil = linger.count() > 0 && spinPays && repliedAt >= quietUntil && !stopping_ && !g_signalStop
                      ? repliedAt + linger
                      : Clock::time_point{};
    }
    if (const int64_t now = nowMs(); now >= h.nextSweep) sweep(h, now);
  }
}

void Server::adopt(Handler& h, bool watched) {
  std::vector<std::unique_ptr<Connection>> in;
  {
    std::lock_guard lk(h.inboxMu);
    in.swap(h.inbox);
  }
  for (auto& c : in) {
    if (h.conns.size() >= kMaxHandlerConnections) {
      // the one that has waited longest for its next request gives way
      Connection* oldest = nullptr;
      for (const auto& k : h.conns)
        if (!k->begun && (!oldest || k->deadline < oldest->deadline)) oldest = k.get();
      if (!oldest) {
        h.count.fetch_sub(1, std::memory_order_relaxed);
        continue;  // all busy: the newcomer is closed
      }
      close(h, *oldest);
    }
    Connection& ref = *c;
    ref.slot = h.conns.size();
    if (!watch(h.epoll.get(), EPOLL_CTL_ADD, ref.fd.get(), EPOLLIN, &ref)) {
      h.count.fetch_sub(1, std::memory_order_relaxed);
      continue;
    }
    h.conns.push_back(std::move(c));
    bool replied = false;
    if (!serveWhole(h, ref, replied, watched)) close(h, ref);
  }
}

bool Server::serveReady(Handler& h, Connection& c, char* buf, size_t size, bool& replied, bool watched) {
  if (c.parked) return false;  // unwatched for reading: only its end or an error is told
  // the rest of a long frame is mostly on its way already: read on while it comes, up to a bound
  for (int round = 0;; ++round) {
    long r = ::recv(c.fd.get(), buf, size, MSG_DONTWAIT);
    if (r == 0) return false;
    if (r < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    feed(c, buf, static_cast<size_t>(r));
    if (c.budget == 0 || static_cast<size_t>(r) < size || c.frame.state() != State::Payload || round == 64)
      break;
  }
  return serveWhole(h, c, replied, watched);
}

// The first request that comes whole began before the wait that told of its bytes, and so before that wait
// found the settings watch unread; one sent after it may have been sent after a change.
bool Server::serveWhole(Handler& h, Connection& c, bool& replied, bool watched) {
  for (Step s = judge(c);; s = takeAhead(c)) {
    switch (s) {
      case Step::Bad:
        return false;
      case Step::Park:
        park(h, c);
        return true;
      case Step::More:
        waitNext(h, c);
        return true;
      case Step::Whole:
        if (!serveOne(c, std::exchange(watched, false))) return false;
        replied = true;
        break;
    }
  }
}

bool Server::serveOne(Connection& c, bool watched) {
  // this thread's fields, kept between requests: their strings are reused
  thread_local std::vector<std::string> fields;
  const bool split = c.frame.fields(fields);
  c.frame.reset();
  c.begun = false;
  release(c);
  bool keep = false;
  std::vector<std::string> reply;
  if (split) {
    std::optional<rt::SettingsScope> settings;
    if (watched)
      settings.emplace(rt::SettingsScope::Watched{});
    else
      settings.emplace();
    reply = serveFrame(c, fields, keep);
  }
  // one long request must not stay with the thread
  if (fields.size() > 64) std::vector<std::string>().swap(fields);
  for (auto& f : fields)
    if (f.capacity() > 4096) std::string().swap(f);
  return split && net::sendFrame(c.fd.get(), reply, netMs_.load(std::memory_order_relaxed)) && keep;
}

void Server::waitNext(Handler& h, Connection& c) {
  if (!c.begun)
    c.deadline = nowMs() + (c.proven() ? idleMs_ : headerMs_);  // a handshake goes on at once or not at all
  else
    c.deadline = c.frame.headerComplete() ? c.requestBy : std::min(c.headerBy, c.requestBy);
  h.nextSweep = std::min(h.nextSweep, c.deadline);
}

// Unread until the budget has room: its sender is held back by TCP meanwhile.
void Server::park(Handler& h, Connection& c) {
  if (c.parked) return;
  c.parked = true;
  c.deadline = c.requestBy;
  h.nextSweep = std::min(h.nextSweep, c.deadline);
  watch(h.epoll.get(), EPOLL_CTL_MOD, c.fd.get(), 0, &c);
  h.parked.fetch_add(1);
  parkedCount_.fetch_add(1);
  // the budget may have come back while this one was looking
  if (budgetUsed_.load() + c.frame.length() <= budgetLimit_.load(std::memory_order_relaxed)) signal(h.event);
}

void Server::unpark(Handler& h) {
  if (h.parked.load() == 0) return;
  // back to front: closing one moves only one already seen
  for (size_t i = h.conns.size(); i-- > 0;) {
    Connection& c = *h.conns[i];
    if (!c.parked || budgetUsed_.load() + c.frame.length() > budgetLimit_.load(std::memory_order_relaxed))
      continue;
    c.parked = false;
    h.parked.fetch_sub(1);
    parkedCount_.fetch_sub(1);
    watch(h.epoll.get(), EPOLL_CTL_MOD, c.fd.get(), EPOLLIN, &c);
    bool replied = false;
    if (!serveWhole(h, c, replied, false)) close(h, c);
  }
}

void Server::release(Connection& c) {
  if (!c.budget) return;
  budgetUsed_.fetch_sub(c.budget);
  c.budget = 0;
  if (parkedCount_.load() == 0) return;
  for (auto& h : handlers_)
    if (h->parked.load() > 0) signal(h->event);
}

void Server::close(Handler& h, Connection& c) {
  release(c);
  if (c.parked) {
    h.parked.fetch_sub(1);
    parkedCount_.fetch_sub(1);
  }
  const size_t i = c.slot;
  std::unique_ptr<Connection> gone = std::move(h.conns[i]);
  if (i + 1 < h.conns.size()) {
    h.conns[i] = std::move(h.conns.back());
    h.conns[i]->slot = i;
  }
  h.conns.pop_back();
  h.count.fetch_sub(1, std::memory_order_relaxed);
  // Out of the set before its descriptor closes: the set holds the socket, not the descriptor, so while a
  // copy lives on (a task being started holds one between its fork and its exec) the socket's later events
  // would still come, naming the connection freed here.
  ::epoll_ctl(h.epoll.get(), EPOLL_CTL_DEL, gone->fd.get(), nullptr);
}

void Server::sweep(Handler& h, int64_t now) {
  h.nextSweep = kNever;
  for (size_t i = h.conns.size(); i-- > 0;) {
    Connection& c = *h.conns[i];
    if (c.deadline <= now)
      close(h, c);
    else
      h.nextSweep = std::min(h.nextSweep, c.deadline);
  }
}

}  // namespace quillo::server
