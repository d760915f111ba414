// Memory that another party handed over or can take away, where a bad address must not end the process:
// reading an argument a caller of the platform passed (a fault while copying makes the read fail), and a
// shared mapping whose file can be cut short (its pages turn into private zeros).
#pragma once
#include <atomic>
#include <cstddef>
#include <string>

#include "os/err.h"

namespace os::mem {
// Copies size bytes from source into target; false (target partly written) when any of them cannot be read.
// No system call on the way: a fault is caught by the layer's handler of SIGSEGV and SIGBUS, installed on the
// first call, which passes every fault outside such a copy on to the handler that was there before.
OS_API bool tryRead(void* target, const void* source, std::size_t size) noexcept;
// The text at source up to its NUL, at most max bytes (a longer text is cut there); false, with out holding
// what could be read, when the text runs into memory that cannot be read. A null source reads as "".
OS_API bool tryReadText(const char* source, std::size_t max, std::string& out);

// A shared mapping of a file that another process may cut short: a fault inside [base, base + size), which
// would end the process with SIGBUS, instead replaces the whole range with zero-filled private pages (the
// access and all later ones go on there) and sets *cut. Its owner looks at *cut and stops trusting the range,
// and lets it go before it unmaps it. false when no more ranges can be watched (64).
OS_API bool guardRange(void* base, std::size_t size, std::atomic<bool>* cut) noexcept;
OS_API void unguardRange(void* base) noexcept;
}  // namespace os::mem
