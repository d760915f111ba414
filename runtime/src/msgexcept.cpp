#include "msgexcept.h"

#include <cstdio>

namespace hvmsg {
void recordException(const char* unit, int line) {
  // Until the exception log is available the record goes to standard error.
  std::fprintf(stderr, "exception in %s line %d\n", unit, line);
}
void logLine(const char* unit, const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", unit, text.c_str());
}
}  // namespace hvmsg
