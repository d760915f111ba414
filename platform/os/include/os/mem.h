// Reading memory that another party handed over (an argument a caller of the platform passed), where a bad
// address must not end the process: a fault while copying makes the read fail instead.
#pragma once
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
}  // namespace os::mem
