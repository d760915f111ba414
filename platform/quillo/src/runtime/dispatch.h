// dispatch: the one point every hookable C call passes. Registered callbacks run before the call (one may
// end it with its own status), the call runs, then the after callbacks see its status.
#pragma once
#include <quillo/qextmgr.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/private.h"

namespace quillo::rt {
namespace detail {
inline constexpr std::uint16_t kDirectEvents = 64;
// Bit e of side 0 (before) or 1 (after): some registration of event e asks; events from 64 up share one flag.
QUILLO_PRIVATE extern std::atomic<std::uint64_t> wantedEvents[2];
QUILLO_PRIVATE extern std::atomic<bool> wantedHigh;
}  // namespace detail

// True when some registration asks for the event on that side (0 before, 1 after): a hooked call that nobody
// hooks pays this test alone.
inline bool wanted(std::uint16_t event, int side) {
  if (event < detail::kDirectEvents)
    return (detail::wantedEvents[side].load(std::memory_order_relaxed) >> event) & 1;
  return detail::wantedHigh.load(std::memory_order_relaxed);
}

// Runs the before callbacks of `event`; true when the call may go on, else `status` is what the call returns.
QUILLO_PRIVATE bool runBefore(uint16_t event, const uint64_t* slots, QSTATUS& status);
QUILLO_PRIVATE void runAfter(uint16_t event, const uint64_t* slots, QSTATUS status);
// Adds a registration (flags QEXT_BEFORE/QEXT_AFTER); the id removes it again.
QUILLO_PRIVATE QHANDLE addRegistration(uint16_t event, uint16_t flags, QEXTCALLBACK callback,
                                       uint16_t recursionId);
// False for an unknown id. Returns once no other thread runs the callback of this registration, which is
// not called again; a callback that removes itself returns first.
QUILLO_PRIVATE bool removeRegistration(QHANDLE registration);
QUILLO_PRIVATE uint16_t newRecursionId();
// Stops calling the registrations whose callback `owned` claims, once their running calls have returned,
// and gives their ids: they stay registered, so that their library can still deregister them as it unloads.
QUILLO_PRIVATE std::vector<QHANDLE> suspendRegistrationsIf(bool (*owned)(QEXTCALLBACK callback, void* ctx),
                                                           void* ctx);

// Extension libraries of EXTMGR_ADDINS: loaded once the runtime has started (TaskStart follows for a server
// task), unloaded last loaded first after its end has closed every handle (TaskEnd is raised before that).
void loadExtensions();
void raiseTaskEnd();
void unloadExtensions();

template <class P>
uint64_t slot(P* p) {
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p));
}
template <class I>
uint64_t slot(I v) requires std::is_integral_v<I> {
  return static_cast<uint64_t>(v);
}

template <class F>
QSTATUS hooked(uint16_t event, std::initializer_list<uint64_t> slots, F&& work) {
  const uint64_t* args = slots.begin();
  QSTATUS status = 0;
  if (wanted(event, 0) && !runBefore(event, args, status)) return status;
  status = std::forward<F>(work)();
  if (wanted(event, 1)) runAfter(event, args, status);
  return status;
}

}  // namespace quillo::rt
