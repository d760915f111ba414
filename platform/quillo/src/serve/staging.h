// staging: the bytes callers have sent ahead of their saves, counted against a share for each caller and a
// bound for all, so that no caller can fill what the others need. Not locked: its owner's lock guards it.
#pragma once
#include <algorithm>
#include <cstdint>
#include <map>
#include <string>

namespace quillo::serve {

class StagedBytes {
 public:
  StagedBytes(uint64_t perCaller, uint64_t total) : perCaller_(perCaller), total_(total) {}

  // `n` more bytes of `caller`; false, and nothing counted, when they would pass its share or the bound.
  bool take(const std::string& caller, uint64_t n) {
    auto it = byCaller_.find(caller);
    const uint64_t mine = it == byCaller_.end() ? 0 : it->second;
    if (n > perCaller_ - mine || n > total_ - used_) return false;
    if (n == 0) return true;
    byCaller_[caller] = mine + n;
    used_ += n;
    return true;
  }
  // Bytes of `caller` no longer kept (saved, or expired).
  void give(const std::string& caller, uint64_t n) {
    auto it = byCaller_.find(caller);
    if (it == byCaller_.end()) return;
    n = std::min(n, it->second);
    used_ -= n;
    if ((it->second -= n) == 0) byCaller_.erase(it);
  }
  uint64_t of(const std::string& caller) const {
    auto it = byCaller_.find(caller);
    return it == byCaller_.end() ? 0 : it->second;
  }
  uint64_t used() const { return used_; }

 private:
  uint64_t perCaller_, total_, used_ = 0;
  std::map<std::string, uint64_t> byCaller_;  // callers with bytes kept only
};

}  // namespace quillo::serve
