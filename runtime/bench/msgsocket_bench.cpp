// A request and its reply over the framed message socket on loopback, against the same bytes over a plain
// kept-open TCP connection in the same run. The socket's own receive waits (20 ms a direction) bound it from
// below at 40 ms a round trip; the counter "ratio_to_waits" is the measured time over those 40 ms.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "hvrt/hvsocket.h"
#include "os/net.h"

namespace {

void BM_MessageSocketRequestReply(benchmark::State& state) {
  MessageSocket server(static_cast<std::int16_t>(0));
  server.initSession("127.0.0.1");
  const std::uint16_t port = server.boundPort();
  std::atomic<bool> done{false};
  std::thread peer([&] {
    std::int32_t r = HVSOCK_NO_DATA;
    while (r == HVSOCK_NO_DATA && !done) {
      r = server.serverAccept();
      if (r == HVSOCK_NO_DATA) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    char buf[256];
    while (!done) {
      MsgHeader in;
      std::uint32_t n = 0;
      try {
        if (server.getMessage(in, buf, sizeof buf, n, 1) != 0) continue;
      } catch (int) {
        return;
      }
      if (in.getTaskId() == 0) return;
      server.setMessage(in, buf, n);
    }
  });
  MessageSocket client("127.0.0.1", static_cast<std::int16_t>(port), 10);
  client.initSession(nullptr);
  const std::string body(100, 'x');
  char buf[256];
  for (auto _ : state) {
    MsgHeader h(2, 3, 1, 0);
    client.setMessage(h, body);
    MsgHeader rep;
    std::uint32_t n = 0;
    if (client.getMessage(rep, buf, sizeof buf, n) != 0 || n != body.size()) state.SkipWithError("no reply");
  }
  state.counters["ratio_to_waits"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 0.040,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  done = true;
  client.setEndMessage();
  peer.join();
}

void BM_RawTcpRequestReply(benchmark::State& state) {
  os::net::Socket listener = os::net::tcp();
  os::net::setReuseAddress(listener);
  os::net::bind(listener, htonl(INADDR_LOOPBACK), 0);
  os::net::listen(listener, 1);
  const std::uint16_t port = os::net::localPort(listener);
  constexpr size_t kSize = 14 + 100;
  std::thread peer([&] {
    os::net::Socket s = os::net::accept(listener);
    os::net::setNoDelay(s);
    char buf[kSize];
    for (;;) {
      size_t got = 0;
      while (got < kSize) {
        long r = os::net::recv(s, buf + got, kSize - got);
        if (r <= 0) return os::net::close(s), void();
        got += static_cast<size_t>(r);
      }
      os::net::send(s, buf, 14);
      os::net::send(s, buf + 14, kSize - 14);
    }
  });
  os::net::Socket c = os::net::tcp();
  os::net::connect(c, htonl(INADDR_LOOPBACK), port, 2000);
  os::net::setNoDelay(c);
  char out[kSize] = {}, in[kSize];
  for (auto _ : state) {
    os::net::send(c, out, 14);
    os::net::send(c, out + 14, kSize - 14);
    size_t got = 0;
    while (got < kSize) {
      long r = os::net::recv(c, in + got, kSize - got);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
  }
  os::net::close(c);
  peer.join();
  os::net::close(listener);
}

BENCHMARK(BM_MessageSocketRequestReply)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_RawTcpRequestReply)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
