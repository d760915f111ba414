/*
 * Picks loopback ports for tests: freePort draws at random below the ephemeral range, skips
 * numbers it has already drawn in this process and tries a bind before it returns one. The trial
 * socket is closed again, so the port is not reserved and the caller should bind it soon. Where
 * the range is too narrow or 200 draws fail, the kernel chooses, and 0 means that this failed too.
 */
#include "testing/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <random>
#include <set>

namespace hvtest {
namespace {

// The first ephemeral port; the ports handed out lie from kLowest up to below it.
std::uint16_t ephemeralStart() {
  unsigned low = 0, high = 0;
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  // 32768 is the usual Linux start, taken when the file cannot be read or its first number is no
  // port.
  if (!(in >> low >> high) || low > 65535) return 32768;
  return static_cast<std::uint16_t>(low);
}

constexpr std::uint16_t kLowest = 10000;

bool binds(int type, std::uint16_t port) {
  int s = ::socket(AF_INET, type, 0);
  if (s < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

// A port the kernel gives out, where the range below the ephemeral ports is too small to choose from.
std::uint16_t kernelPort(int type) {
  int s = ::socket(AF_INET, type, 0);
  if (s < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  const bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  ::close(s);
  return ok ? ntohs(a.sin_port) : 0;
}

std::uint16_t freePort(int type) {
  static std::mutex lock;
  // Shared by TCP and UDP, so a number drawn for one is not drawn again for the other.
  static std::set<std::uint16_t> given;
  // The process id keeps test processes running side by side apart, even if random_device repeats
  // itself.
  static std::mt19937 random{std::random_device{}() ^ static_cast<unsigned>(::getpid())};
  const std::uint16_t end = ephemeralStart();
  if (end <= kLowest + 1000) return kernelPort(type);
  std::lock_guard hold(lock);
  // Both bounds are inclusive, hence the minus one: a start of 32768 gives 10000 to 32767.
  std::uniform_int_distribution<unsigned> pick(kLowest, end - 1u);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const auto port = static_cast<std::uint16_t>(pick(random));
    if (given.count(port) || !binds(type, port)) continue;
    given.insert(port);
    return port;
  }
  return kernelPort(type);
}

}  // namespace

std::uint16_t freeTcpPort() {
  return freePort(SOCK_STREAM);
}
std::uint16_t freeUdpPort() {
  return freePort(SOCK_DGRAM);
}

}  // namespace hvtest
