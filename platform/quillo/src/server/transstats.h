// transstats: the request counts behind Server.Trans.Total, Server.Trans.PerMinute, its peak and
// Server.Users. The rate is the number of requests in a sliding window, scaled to a minute; the peak is the
// highest rate the window ever held, taken as each request arrives, so a burst between two publications still
// counts. Clock and windows come in as functions so that tests can move the time and servers can change the
// windows while running.
#pragma once
#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "os/text.h"

namespace quillo::server {

class TransactionStats {
 public:
  using Clock = std::function<std::int64_t()>;  // milliseconds of a clock that never goes back
  struct Windows {
    std::int64_t rateMs;   // the window of Trans.PerMinute
    std::int64_t usersMs;  // how long an identity counts in Server.Users
  };
  using WindowsFn = std::function<Windows()>;
  struct Figures {
    std::uint32_t total = 0, perMinute = 0, peak = 0, users = 0;
    bool operator==(const Figures&) const = default;
  };

  TransactionStats(Clock clock, WindowsFn windows) : clock_(std::move(clock)), windows_(std::move(windows)) {}

  // One request served; `identity` may be empty (not counted as a user).
  void request(const std::string& identity) {
    const Windows w = windows();
    std::lock_guard lk(mu_);
    const std::int64_t now = clock_();
    ++total_;
    if (!recent_.empty() && recent_.back().first == now)
      ++recent_.back().second;
    else
      recent_.emplace_back(now, 1);
    ++inWindow_;
    if (!identity.empty()) {
      auto [it, added] = users_.try_emplace(identity, now);
      if (!added) it->second = now;
    }
    // the users' window is looked at when it is read
    expireRate(now, w);
    peak_ = std::max(peak_, rate(w));
  }

  Figures figures() {
    const Windows w = windows();
    std::lock_guard lk(mu_);
    expire(clock_(), w);
    Figures f;
    f.total = static_cast<std::uint32_t>(total_);  // a u32 statistic wraps like any counter
    f.perMinute = rate(w);
    peak_ = std::max(peak_, f.perMinute);  // a shorter window set meanwhile can raise the rate
    f.peak = peak_;
    f.users = static_cast<std::uint32_t>(users_.size());
    return f;
  }

  // The identities of the users window, as first spelt, in folded order.
  std::vector<std::string> users() {
    const Windows w = windows();
    std::lock_guard lk(mu_);
    expire(clock_(), w);
    std::vector<std::string> out;
    for (const auto& [name, last] : users_) out.push_back(name);
    return out;
  }

 private:
  Windows windows() const {
    Windows w = windows_();
    w.rateMs = std::max<std::int64_t>(w.rateMs, 1);
    w.usersMs = std::max<std::int64_t>(w.usersMs, 1);
    return w;
  }

  // Keeps what happened in (now - window, now].
  void expire(std::int64_t now, const Windows& w) {
    expireRate(now, w);
    for (auto it = users_.begin(); it != users_.end();)
      it = it->second <= now - w.usersMs ? users_.erase(it) : std::next(it);
  }
  void expireRate(std::int64_t now, const Windows& w) {
    while (!recent_.empty() && recent_.front().first <= now - w.rateMs) {
      inWindow_ -= recent_.front().second;
      recent_.pop_front();
    }
  }

  std::uint32_t rate(const Windows& w) const {
    const std::uint64_t perMinute = inWindow_ * std::uint64_t{60000} / static_cast<std::uint64_t>(w.rateMs);
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(perMinute, std::numeric_limits<std::uint32_t>::max()));
  }

  Clock clock_;
  WindowsFn windows_;
  std::mutex mu_;
  std::uint64_t total_ = 0;
  std::uint32_t peak_ = 0;
  // The requests within the rate window, counted per millisecond: as many entries as the window has
  // milliseconds at most, however many requests it holds.
  std::deque<std::pair<std::int64_t, std::uint64_t>> recent_;
  std::uint64_t inWindow_ = 0;
  // Names match without regard to case, so one person spelt two ways is one user, kept as first spelt.
  struct Folded {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return os::text::asciiCompare(a, b) < 0; }
  };
  std::map<std::string, std::int64_t, Folded> users_;  // -> the time of the last request
};

}  // namespace quillo::server
