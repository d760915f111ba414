/*
 * Passes exception records and diagnostic lines of the messaging units to the log functions, with
 * the unit's name.
 */
#include "msgexcept.h"

#include <string>

#include "hvrt/hvlogs.h"

namespace hvmsg {
void recordException(const char* unit, int line) {
  ExceptionLogger(line, unit, __TIMESTAMP__);
}

void logLine(const char* unit, const std::string& text) {
  std::string line = std::string(unit) + ": " + text;
  LogMessageLookUpLogDir(line.c_str(), "hvsocket.log");
}
}  // namespace hvmsg
