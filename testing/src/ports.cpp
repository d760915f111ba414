#include "testing/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace hvtest {
namespace {
std::uint16_t freePort(int type) {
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
}  // namespace

std::uint16_t freeTcpPort() {
  return freePort(SOCK_STREAM);
}
std::uint16_t freeUdpPort() {
  return freePort(SOCK_DGRAM);
}

}  // namespace hvtest
