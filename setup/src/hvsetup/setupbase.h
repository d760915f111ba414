// What the units of hvsetup share: the guard that keeps exceptions inside an export and records its code as
// the thread's last error.
#pragma once
#include <exception>
#include <new>

#include "os/err.h"

namespace hvsetup {
// Windows' code for a failed allocation, which the setup engine compares.
inline constexpr os::Result kNotEnoughMemory = 8;

// Runs `body`; any exception gives `onThrow` (an allocation failure with code 8, anything else 87).
template <class F, class R>
R guarded(R onThrow, F&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    os::err::setLast(kNotEnoughMemory);
  } catch (...) {
    os::err::setLast(os::err::kInvalidParameter);
  }
  return onThrow;
}
}  // namespace hvsetup
