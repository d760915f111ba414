// The framed message socket's receive path: whatever a peer sends (headers, lengths, bodies cut short,
// several messages) is received into the caller's buffer, refused, or timed out, and the connection is then
// ended.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "hvrt/hvsocket.h"
#include "os/clock.h"
#include "os/net.h"
#include "testing/fuzzroot.h"

namespace {
std::unique_ptr<os::clock::Fake> g_clock;  // time-outs and the busy window pass at once
std::unique_ptr<MessageSocket> g_server;
std::uint16_t g_port = 0;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  hvtest::fuzzRoot();
  g_clock = std::make_unique<os::clock::Fake>(os::clock::WallTime{1700000000, 0});
  g_server = std::make_unique<MessageSocket>(static_cast<std::int16_t>(0));
  g_server->initSession("127.0.0.1");
  g_port = g_server->boundPort();
  if (g_port == 0) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte chooses the caller's buffer size, the rest is what the peer sends before it closes.
  const std::uint32_t bufferSize = 1 + data[0] % 64;
  g_clock->advance(60000);
  int peer = os::net::tcp();
  if (!os::net::connect(peer, htonl(INADDR_LOOPBACK), g_port, 2000)) std::abort();
  std::size_t sent = 0;
  while (sent + 1 < size) {
    long n = os::net::send(peer, data + 1 + sent, size - 1 - sent);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  os::net::close(peer);
  std::int32_t accepted = HVSOCK_NO_DATA;
  for (int i = 0; i < 1000 && accepted == HVSOCK_NO_DATA; ++i) accepted = g_server->serverAccept();
  if (accepted != 0) std::abort();
  std::vector<unsigned char> buffer(bufferSize);
  for (int i = 0; i < 16; ++i) {
    MsgHeader header;
    std::uint32_t received = 0, remaining = 0;
    try {
      std::int32_t r = g_server->getMessage(header, buffer.data(), bufferSize, received, 1, remaining);
      if (received > bufferSize) std::abort();  // more than the caller's buffer holds
      if (r != 0 && r != HVSOCK_MORE_DATA) break;
    } catch (int) {
      break;
    }
  }
  g_server->serverAcceptTerm();
  return 0;
}
