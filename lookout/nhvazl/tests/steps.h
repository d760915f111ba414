// A server's notification profile at a step, for tests that only care about the step and its busy rule.
#pragma once
#include <string>

#include "serverinfo.h"

namespace lookouttest {
inline void addStep(CServerInfo& server, int step, bool busyUp, std::uint32_t channels = 0) {
  CNotificationProfile p("step " + std::to_string(step), static_cast<std::uint32_t>(100 + step));
  p.retries = step;
  p.busyUp = busyUp;
  p.channels = channels;
  server.AddNotificationProfile(&p);
}
}  // namespace lookouttest
