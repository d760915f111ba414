// The time stamp that the runtime's own logs put before each line.
#pragma once
#include <ctime>
#include <string>

#include "os/clock.h"

// Local time on the platform's clock in the 24-character form "Tue Feb 09 08:51:53 2010".
inline std::string hvLogStamp() {
  std::time_t t = static_cast<std::time_t>(os::clock::now().seconds);
  std::tm local{};
  localtime_r(&t, &local);
  char buf[32] = {};
  std::strftime(buf, sizeof buf, "%a %b %d %H:%M:%S %Y", &local);
  return buf;
}
