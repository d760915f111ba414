// transstats: the request counts behind Server.Trans.Total, Server.Trans.PerMinute, its peak and
// Server.Users. The rate is the number of requests in a sliding window, scaled to a minute; the peak is the
// highest rate the window ever held at a request's arrival, so a burst between two publications still
// counts. Clock and windows come in as functions so that tests can move the time and servers can change the
// windows while running.
//
// A request only notes its millisecond and identity in its thread's shard (a lock no other request thread
// takes); the readings gather the shards into the window. The window is counted per millisecond in a ring
// of at most kSlots counts, whatever the load: to the millisecond for a window of up to a minute, in
// slots of window / kSlots beyond.
#pragma once
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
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
    Shard& s = shards_[shardIndex()];
    std::unique_lock lk(s.mu);
    const std::int64_t now = clock_();
    ++s.total;
    if (!s.arrivals.empty() && s.arrivals.back().first == now)
      ++s.arrivals.back().second;
    else
      s.arrivals.emplace_back(now, 1);
    if (!identity.empty()) {
      // mostly the identity of the request before
      if (s.lastUser != s.users.end() && s.lastUser->first == identity)
        s.lastUser->second = now;
      else
        s.lastUser = s.users.insert_or_assign(identity, now).first;
    }
    // a thread that asks for no figures for long gathers its own, so that the shard stays small
    if (s.arrivals.size() < kShardBound) return;
    lk.unlock();
    std::lock_guard all(mu_);
    gather(windows());
  }

  Figures figures() {
    const Windows w = windows();
    std::lock_guard lk(mu_);
    gather(w);
    expire(clock_(), w);
    Figures f;
    f.total = static_cast<std::uint32_t>(total_);  // a u32 statistic wraps like any counter
    f.perMinute = rate(inWindow_, w);
    peak_ = std::max(peak_, f.perMinute);  // a shorter window set meanwhile can raise the rate
    f.peak = peak_;
    f.users = static_cast<std::uint32_t>(users_.size());
    return f;
  }

  // The identities of the users window, as first spelt, in folded order.
  std::vector<std::string> users() {
    const Windows w = windows();
    std::lock_guard lk(mu_);
    gather(w);
    expire(clock_(), w);
    std::vector<std::string> out;
    for (const auto& [name, last] : users_) out.push_back(name);
    return out;
  }

 private:
  static constexpr std::size_t kShards = 16;
  static constexpr std::size_t kShardBound = 4096;
  static constexpr std::int64_t kSlots = 60000;
  static constexpr std::int64_t kNoSlot = std::numeric_limits<std::int64_t>::min() / 4;

  // Names match without regard to case, so one person spelt two ways is one user, kept as first spelt.
  struct Folded {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return os::text::asciiCompare(a, b) < 0; }
  };
  using Users = std::map<std::string, std::int64_t, Folded>;  // -> the time of the last request

  struct alignas(64) Shard {
    std::mutex mu;
    std::uint64_t total = 0;
    std::vector<std::pair<std::int64_t, std::uint32_t>> arrivals;  // millisecond, requests in it
    Users users;
    Users::iterator lastUser = users.end();
  };

  // The shard of the calling thread: threads take them in turn as they first ask.
  static std::size_t shardIndex() {
    static std::atomic<std::size_t> next{0};
    thread_local const std::size_t mine = next.fetch_add(1, std::memory_order_relaxed) % kShards;
    return mine;
  }

  Windows windows() const {
    Windows w = windows_();
    w.rateMs = std::max<std::int64_t>(w.rateMs, 1);
    w.usersMs = std::max<std::int64_t>(w.usersMs, 1);
    return w;
  }

  // The shards' arrivals into the window, in the order of their times, each raising the peak to the rate
  // the window held then.
  void gather(const Windows& w) {
    pending_.clear();
    for (Shard& s : shards_) {
      std::lock_guard lk(s.mu);
      total_ += std::exchange(s.total, 0);
      pending_.insert(pending_.end(), s.arrivals.begin(), s.arrivals.end());
      s.arrivals.clear();
      if (s.arrivals.capacity() > kShardBound)
        std::vector<std::pair<std::int64_t, std::uint32_t>>().swap(s.arrivals);
      for (auto& [name, last] : s.users) {
        auto [it, added] = users_.try_emplace(name, last);
        if (!added) it->second = std::max(it->second, last);
      }
      s.users.clear();
      s.lastUser = s.users.end();
    }
    std::sort(pending_.begin(), pending_.end());
    shape(w.rateMs);
    for (const auto& [at, n] : pending_) {
      const std::int64_t slot = at / width_;
      if (slot <= head_ - slots_) continue;  // older than the window already
      advance(slot);
      counts_[static_cast<std::size_t>(slot % slots_)] += n;
      inWindow_ += n;
      peak_ = std::max(peak_, rate(inWindow_, w));
    }
    if (pending_.capacity() > kShards * kShardBound)
      std::vector<std::pair<std::int64_t, std::uint32_t>>().swap(pending_);
  }

  // The ring for a window of `ms`: slots of one millisecond up to kSlots of them, wider beyond. A window
  // changed meanwhile takes over the counts that fall within it.
  void shape(std::int64_t ms) {
    const std::int64_t width = (ms + kSlots - 1) / kSlots;
    const std::int64_t slots = (ms + width - 1) / width;
    if (width == width_ && slots == slots_) return;
    std::vector<std::uint32_t> counts(static_cast<std::size_t>(slots), 0);
    std::uint64_t inWindow = 0;
    // the newest slot's last millisecond stays the newest
    const std::int64_t head = inWindow_ == 0 ? kNoSlot : ((head_ + 1) * width_ - 1) / width;
    for (std::int64_t s = head_; inWindow_ > 0 && s > head_ - slots_; --s) {
      const std::uint32_t c = counts_[static_cast<std::size_t>(s % slots_)];
      const std::int64_t to = s * width_ / width;
      if (c == 0 || to <= head - slots) continue;
      counts[static_cast<std::size_t>(to % slots)] += c;
      inWindow += c;
    }
    width_ = width;
    slots_ = slots;
    head_ = head;
    counts_ = std::move(counts);
    inWindow_ = inWindow;
  }

  // The window to end at `slot`: the slots that leave it are emptied. A time before the head stays in it.
  void advance(std::int64_t slot) {
    if (slot <= head_) return;
    if (slot - head_ >= slots_ || inWindow_ == 0) {
      if (inWindow_) std::fill(counts_.begin(), counts_.end(), 0);
      inWindow_ = 0;
    } else {
      for (std::int64_t s = head_ + 1; s <= slot; ++s) {
        std::uint32_t& c = counts_[static_cast<std::size_t>(s % slots_)];
        inWindow_ -= c;
        c = 0;
      }
    }
    head_ = slot;
  }

  // Keeps what happened in (now - window, now].
  void expire(std::int64_t now, const Windows& w) {
    shape(w.rateMs);
    advance(now / width_);
    for (auto it = users_.begin(); it != users_.end();)
      it = it->second <= now - w.usersMs ? users_.erase(it) : std::next(it);
  }

  static std::uint32_t rate(std::uint64_t inWindow, const Windows& w) {
    const std::uint64_t perMinute = inWindow * std::uint64_t{60000} / static_cast<std::uint64_t>(w.rateMs);
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(perMinute, std::numeric_limits<std::uint32_t>::max()));
  }

  Clock clock_;
  WindowsFn windows_;
  std::array<Shard, kShards> shards_;
  std::mutex mu_;  // what follows: the readings'
  std::uint64_t total_ = 0;
  std::uint32_t peak_ = 0;
  std::vector<std::pair<std::int64_t, std::uint32_t>> pending_;
  std::int64_t width_ = 0, slots_ = 0, head_ = kNoSlot;  // milliseconds per slot, slots, the newest slot
  std::vector<std::uint32_t> counts_;                    // requests per slot, slot s at s % slots_
  std::uint64_t inWindow_ = 0;
  Users users_;
};

}  // namespace quillo::server
