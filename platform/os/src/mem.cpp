// mem: copies that survive a bad address. The copy runs with a jump buffer published in a thread-local slot;
// the fault handler sees the slot set, clears it, unblocks the signal and jumps back. Faults elsewhere go to
// the handler installed before ours (a sanitizer's, the default action), so crashes stay crashes.
#include "os/mem.h"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csetjmp>
#include <cstring>

namespace os::mem {
namespace {

// Static TLS: a fault on a thread that never copied must not allocate its slot inside the handler.
thread_local sigjmp_buf* tProbe __attribute__((tls_model("initial-exec"))) = nullptr;

struct sigaction gPrevious[2];

int slotOf(int sig) {
  return sig == SIGSEGV ? 0 : 1;
}

// The watched mappings; the handler reads them without a lock, so a slot is published by its base last.
struct Watched {
  std::atomic<std::uintptr_t> base{0};
  std::atomic<std::size_t> size{0};
  std::atomic<std::atomic<bool>*> cut{nullptr};
};
constexpr int kWatched = 64;
Watched gWatched[kWatched];

// Inside a watched mapping: its pages become private zeros in place (a raw system call, which the signal
// handler may make) and the fault's instruction runs again on them.
bool replaceCut(void* address) {
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  for (Watched& w : gWatched) {
    const std::uintptr_t base = w.base.load(std::memory_order_acquire);
    const std::size_t size = w.size.load(std::memory_order_relaxed);
    if (base <= 1 || at < base || at - base >= size) continue;
    const long r = ::syscall(SYS_mmap, base, size, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (r == -1) return false;
    if (std::atomic<bool>* cut = w.cut.load(std::memory_order_relaxed))
      cut->store(true, std::memory_order_release);
    return true;
  }
  return false;
}

void onFault(int sig, siginfo_t* info, void* context) {
  if (sig == SIGBUS && info && replaceCut(info->si_addr)) return;
  if (sigjmp_buf* env = tProbe) {
    tProbe = nullptr;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    siglongjmp(*env, 1);
  }
  const struct sigaction& prev = gPrevious[slotOf(sig)];
  if (prev.sa_flags & SA_SIGINFO) {
    if (prev.sa_sigaction) {
      prev.sa_sigaction(sig, info, context);
      return;
    }
  } else if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN) {
    prev.sa_handler(sig);
    return;
  }
  // Default action: returning re-runs the faulting instruction, which now ends the process as it would have.
  signal(sig, SIG_DFL);
}

bool install() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = onFault;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  bool ok = sigaction(SIGSEGV, &sa, &gPrevious[0]) == 0;
  ok = sigaction(SIGBUS, &sa, &gPrevious[1]) == 0 && ok;
  return ok;
}

bool installed() {
  static const bool ok = install();
  return ok;
}

// Kept out of line so that the jump buffer's frame is the copy's own.
__attribute__((noinline)) bool guardedCopy(void* target, const void* source, std::size_t size) noexcept {
  sigjmp_buf env;
  if (sigsetjmp(env, 0) != 0) return false;
  tProbe = &env;
  // The slot must be set before the first byte is read and cleared only after the last.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  std::memcpy(target, source, size);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  tProbe = nullptr;
  return true;
}

// Copies bytes up to the NUL, at most size of them; a fault leaves count at the bytes copied before it. The
// text is read byte by byte, so that nothing beyond its end is touched.
__attribute__((noinline)) bool guardedText(const char* source, char* target, std::size_t size,
                                           std::size_t& count, bool& ended) noexcept {
  volatile std::size_t done = 0;
  volatile bool end = false;
  sigjmp_buf env;
  if (sigsetjmp(env, 0) != 0) {
    count = done;
    ended = false;
    return false;
  }
  tProbe = &env;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  while (done < size) {
    const char c = source[done];
    if (c == 0) {
      end = true;
      break;
    }
    target[done] = c;
    done = done + 1;
  }
  std::atomic_signal_fence(std::memory_order_seq_cst);
  tProbe = nullptr;
  count = done;
  ended = end;
  return true;
}

constexpr std::size_t kChunk = 256;
}  // namespace

bool tryRead(void* target, const void* source, std::size_t size) noexcept {
  if (size == 0) return true;
  if (!target || !source || !installed()) return false;
  return guardedCopy(target, source, size);
}

bool guardRange(void* base, std::size_t size, std::atomic<bool>* cut) noexcept {
  if (!base || size == 0 || !installed()) return false;
  for (Watched& w : gWatched) {
    std::uintptr_t free = 0;
    // Claimed with a marker first, so that the handler never sees a base with another slot's size.
    if (!w.base.compare_exchange_strong(free, 1, std::memory_order_acq_rel)) continue;
    w.size.store(size, std::memory_order_relaxed);
    w.cut.store(cut, std::memory_order_relaxed);
    w.base.store(reinterpret_cast<std::uintptr_t>(base), std::memory_order_release);
    return true;
  }
  return false;
}

void unguardRange(void* base) noexcept {
  for (Watched& w : gWatched) {
    std::uintptr_t b = reinterpret_cast<std::uintptr_t>(base);
    if (w.base.compare_exchange_strong(b, 0, std::memory_order_acq_rel)) {
      w.size.store(0, std::memory_order_relaxed);
      w.cut.store(nullptr, std::memory_order_relaxed);
      return;
    }
  }
}

bool tryReadText(const char* source, std::size_t max, std::string& out) {
  out.clear();
  if (!source) return true;
  if (!installed()) return false;
  char chunk[kChunk];
  while (out.size() < max) {
    std::size_t count = 0;
    bool ended = false;
    const bool ok = guardedText(source + out.size(), chunk, std::min(kChunk, max - out.size()), count, ended);
    out.append(chunk, count);
    if (!ok) return false;
    if (ended) return true;
  }
  return true;
}

}  // namespace os::mem
