// mem: copies that survive a bad address. The copy runs with a jump buffer published in a thread-local slot;
// the fault handler sees the slot set, clears it, unblocks the signal and jumps back. Faults elsewhere go to
// the handler installed before ours (a sanitizer's, the default action), so crashes stay crashes.
#include "os/mem.h"

#include <pthread.h>
#include <signal.h>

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

constexpr std::size_t kPage = 4096;
}  // namespace

bool tryRead(void* target, const void* source, std::size_t size) noexcept {
  if (size == 0) return true;
  if (!target || !source || !installed()) return false;
  return guardedCopy(target, source, size);
}

bool tryReadText(const char* source, std::size_t max, std::string& out) {
  out.clear();
  if (!source) return true;
  char chunk[kPage];
  while (out.size() < max) {
    // Never across a page boundary in one copy: the text may end just before an unreadable page.
    auto at = reinterpret_cast<std::uintptr_t>(source + out.size());
    std::size_t n = kPage - at % kPage;
    if (n > max - out.size()) n = max - out.size();
    if (!tryRead(chunk, source + out.size(), n)) return false;
    const void* nul = std::memchr(chunk, 0, n);
    if (nul) {
      out.append(chunk, static_cast<const char*>(nul) - chunk);
      return true;
    }
    out.append(chunk, n);
  }
  return true;
}

}  // namespace os::mem
