// Page requests: the paging client sends its request to a server that answers with any bytes and closes;
// every answer ends in one of the client's results, with the error text within its buffer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "hvrt/hvpage.h"
#include "os/clock.h"
#include "os/net.h"
#include "os/testing.h"

namespace {
std::unique_ptr<os::clock::Fake> g_clock;  // the reply time-out passes at once
int g_listener = -1;
std::uint16_t g_port = 0;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static os::testing::TempRoot root;  // HALVERN_ROOT, removed at exit
  g_clock = std::make_unique<os::clock::Fake>(os::clock::WallTime{1700000000, 0});
  g_listener = os::net::tcp();
  if (!os::net::bind(g_listener, htonl(INADDR_LOOPBACK), 0) || !os::net::listen(g_listener, 4)) std::abort();
  g_port = os::net::localPort(g_listener);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::thread server([&] {
    int c = os::net::accept(g_listener);
    if (c < 0) return;
    char request[kPageWireSize];
    std::size_t got = 0;
    while (got < sizeof request && os::net::waitReadable(c, 2000) == 1) {
      long n = os::net::recv(c, request + got, sizeof request - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    std::size_t sent = 0;
    while (sent < size) {
      long n = os::net::send(c, data + sent, size - sent);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    os::net::close(c);
  });
  PageRequest rq{};
  rq.connectTimeout = 1;
  rq.replyTimeout = 1;
  rq.port = g_port;
  std::strcpy(rq.hostName, "127.0.0.1");
  std::strcpy(rq.commPort, "COM1");
  std::strcpy(rq.pagingNumber, "5551234");
  std::strcpy(rq.message, "disk full");
  char error[kCallPagerErrorSize + 1];
  std::memset(error, 0, sizeof error);
  error[kCallPagerErrorSize] = '\x7f';  // a guard past the buffer CallPager is given
  std::int32_t r = CallPagerEx(&rq, error, kCallPagerErrorSize);
  server.join();
  if (r != 0 && r != 1 && r != 2 && r != 10) {
    std::fprintf(stderr, "CallPagerEx: %d %s\n", r, error);
    std::abort();
  }
  if (error[kCallPagerErrorSize] != '\x7f' || std::strlen(error) >= kCallPagerErrorSize) std::abort();
  if (rq.message[sizeof rq.message - 1] != '\0') std::abort();  // the reply copied without its end
  return 0;
}
