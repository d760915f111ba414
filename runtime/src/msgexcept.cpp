#include "msgexcept.h"

#include <cstdio>

namespace hvmsg {
void recordException(const char* unit, int line) {
  // Until the exception log is available the record goes to standard error.
  std::fprintf(stderr, "exception in %s line %d\n", unit, line);
}
}  // namespace hvmsg
