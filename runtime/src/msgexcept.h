// Exception recording for the messaging units: every exported operation records what passes through it under
// its unit's name and throws it on; the integer status the socket layer throws passes unrecorded.
#pragma once
#include <string>

namespace hvmsg {
void recordException(const char* unit, int line);
// One diagnostic line of a messaging unit (a refused frame, a bad record).
void logLine(const char* unit, const std::string& text);
}  // namespace hvmsg

#define HVMSG_GUARD_BEGIN try {
#define HVMSG_GUARD_END(unit)                   \
  }                                             \
  catch (int) {                                 \
    throw;                                      \
  }                                             \
  catch (...) {                                 \
    ::hvmsg::recordException((unit), __LINE__); \
    throw;                                      \
  }
