// A server told to restart is back once it registered anew (another token) and answers a ping.
#pragma once
#include <quillo/qnet.h>

#include <string>

#include "net/net.h"
#include "testing/servers.h"

namespace qtest {

// The token of the server's registration now ("" when it is not registered).
inline std::string registrationToken(const std::string& server) {
  auto r = quillo::net::readRegistration(quillo::net::registrationPath(server));
  return r ? r->token : std::string();
}

// Waits until `server` registered with a token other than `before` and answers a ping under `pingName`.
inline bool restarted(const std::string& server, const std::string& before, const char* pingName) {
  return hvtest::waitFor([&] {
    std::string now = registrationToken(server);
    return !now.empty() && now != before && NSPingServer(pingName, nullptr, nullptr) == 0;
  });
}

}  // namespace qtest
