// Port probe and the service names of ports.
#include "hvnrt/hvping.h"

#include <quillo/qnet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/docitems.h"
#include "hvrt/hvgen.h"
#include "hvrt/hvunit.h"
#include "os/clock.h"
#include "os/net.h"

namespace {

// Tests whether a TCP port accepts a connection within a time limit, and translates between port
// numbers and service names. PingPort starts the socket library, resolves the host, then retries
// with a fresh socket until it connects, runs out of time or is told to stop; a Probe object
// releases socket and library on the returns after startup. Both conversions search this one
// table, so a name written by one is read back by the other.
const struct {
  const char* name;
  std::uint16_t port;
} kPorts[] = {{"FTP", 21},         {"HTTP", 80},  {"HTTP (SSL)", 443}, {"DNS", 53},
              {"KESSRA", 1352},    {"SMTP", 25},  {"SMTP (SSL)", 465}, {"POP3", 110},
              {"POP3 (SSL)", 995}, {"LDAP", 389}, {"LDAP (SSL)", 636}, {"IMAP", 143},
              {"IMAP (SSL)", 993}, {"NEWS", 119}, {"NEWS (SSL)", 563}};

constexpr std::uint32_t kRetryMs = 1000;

// Whole seconds kept in 32 bits; differences are taken unsigned, so they stay right even when the
// counter wraps between two readings.
std::uint32_t nowSeconds() {
  return static_cast<std::uint32_t>(os::clock::steadyMs() / 1000);
}

// The socket and the library's use, released on every way out.
struct Probe {
  os::net::Socket socket = os::net::kInvalid;
  ~Probe() {
    if (socket != os::net::kInvalid) os::net::close(socket);
    os::net::cleanup();
  }
};

}  // namespace

HVNRT_C int PingPort(const char* host, std::uint16_t port, std::uint32_t timeoutSeconds, int verbose,
                     char* error, int watchStop) {
  HV_GUARD_BEGIN
  char scratch[HV_PING_ERROR_SIZE];
  if (!error) error = scratch;
  error[0] = 0;
  if (os::net::startup() != 0) {
    std::snprintf(error, HV_PING_ERROR_SIZE, "Unable to initialize WinSock library.\n");
    return HV_PING_NO_LIBRARY;
  }
  // Made only after startup succeeded, so that cleanup is not called without it.
  Probe probe;
  if (!host || !*host) {
    std::snprintf(error, HV_PING_ERROR_SIZE, "Invalid address, Hostname can not be empty.");
    return HV_PING_EMPTY_HOST;
  }
  auto address = os::net::resolveIPv4(host);
  if (!address) {
    std::snprintf(error, HV_PING_ERROR_SIZE, "Can not gethostbyname %.200s: %d\n", host,
                  os::net::lastError());
    return HV_PING_NO_HOST;
  }
  probe.socket = os::net::tcp();
  if (probe.socket == os::net::kInvalid) {
    std::snprintf(error, HV_PING_ERROR_SIZE, "Cannot create a socket: %d\n", os::net::lastError());
    return HV_PING_NO_SOCKET;
  }
  if (verbose) {
    std::printf("Connecting to server...\n");
    std::fflush(stdout);
  }
  const std::uint32_t start = nowSeconds();
  for (;;) {
    // One attempt waits no longer than the time that is left, and at least the retry interval.
    std::uint32_t elapsed = nowSeconds() - start;
    // With a timeout of 30 and 12 seconds gone, 18000 ms are left; at 30 seconds nothing is left
    // and the attempt still gets 1000 ms.
    std::uint64_t left = elapsed < timeoutSeconds ? std::uint64_t(timeoutSeconds - elapsed) * 1000 : 0;
    int attemptMs =
        static_cast<int>(std::min<std::uint64_t>(std::max<std::uint64_t>(left, kRetryMs), 600000));
    if (os::net::connect(probe.socket, *address, port, attemptMs)) break;
    // Read at once, before closing the socket or another call can replace the error.
    int failure = os::net::lastError();
    if (nowSeconds() - start > timeoutSeconds) {
      std::snprintf(error, HV_PING_ERROR_SIZE, "Cannot establish connection: %d\n", failure);
      return HV_PING_NO_CONNECT;
    }
    if (watchStop && qcTaskShouldStop()) return HV_PING_OK;
    os::net::close(probe.socket);
    probe.socket = os::net::tcp();
    if (probe.socket == os::net::kInvalid) {
      std::snprintf(error, HV_PING_ERROR_SIZE, "Cannot create a socket: %d\n", os::net::lastError());
      return HV_PING_NO_SOCKET;
    }
    GenSleep(kRetryMs);
  }
  // A connection that came through after the limit still counts as a timeout.
  if (nowSeconds() - start > timeoutSeconds) {
    std::snprintf(error, HV_PING_ERROR_SIZE, "Cannot establish connection: %d\n", os::net::kTimedOut);
    return HV_PING_NO_CONNECT;
  }
  return HV_PING_OK;
  HV_GUARD_END
}

HVNRT_C std::uint16_t ConvertPortStringToNum(const char* text) {
  HV_GUARD_BEGIN
  if (!text) return 0;
  for (const auto& p : kPorts)
    if (hvdoc::same(text, p.name)) return p.port;
  // Text that is no service name is taken as a number: "8080" gives 8080, "abc" gives 0.
  return static_cast<std::uint16_t>(std::atoi(text));
  HV_GUARD_END
}

HVNRT_C void ConvertPortNumToString(std::uint16_t port, char* out) {
  HV_GUARD_BEGIN
  if (!out) return;
  for (const auto& p : kPorts)
    if (p.port == port) {
      // The caller's buffer needs 11 bytes: the longest names have 10 characters and a terminating
      // zero.
      std::strcpy(out, p.name);
      return;
    }
  std::snprintf(out, 11, "%u", static_cast<unsigned>(port));
  HV_GUARD_END
}
