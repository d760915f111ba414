// mem: copies that survive a bad address. The copy runs with a jump buffer published in a thread-local slot;
// the fault handler sees the slot set, clears it, unblocks the signal and jumps back. Faults elsewhere go to
// the handler installed before ours (a sanitizer's, the default action), so crashes stay crashes.
#include "os/mem.h"

#include <pthread.h>
#include <signal.h>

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

void onFault(int sig, siginfo_t* info, void* context) {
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
