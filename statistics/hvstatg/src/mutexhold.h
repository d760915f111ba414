// A runtime mutex held for a scope when it was had within the wait.
#pragma once
#include <hvrt/hvsync.h>

#include <cstdint>

namespace hvstatg_detail {
struct Hold {
  HVHANDLE* lock;
  bool held;
  Hold(HVHANDLE* l, std::uint32_t ms) : lock(l), held(MutexBegin(l, ms) == 0) {}
  ~Hold() {
    if (held) MutexEnd(lock);
  }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
};
}  // namespace hvstatg_detail
