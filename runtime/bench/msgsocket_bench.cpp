// A check of the framed message socket's mandated waits, not a transport comparison: the socket pauses 20 ms
// between a message's header and its body in each direction, so a request and its reply on loopback take
// 40 ms at the least. The benchmark measures that round trip and prints it over those 40 ms (1.00: the
// waits are all it costs). The same bytes over a plain kept-open TCP connection are timed beside it only to
// show what the round trip costs without the waits.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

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

// The console reporter, and after the runs what the figures mean.
class WaitsReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs)
      if (!r.error_occurred && r.run_type == Run::RT_Iteration)
        seconds_[r.run_name.function_name] = r.real_accumulated_time / static_cast<double>(r.iterations);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto socket = seconds_.find("BM_MessageSocketRequestReply");
    const auto raw = seconds_.find("BM_RawTcpRequestReply");
    if (socket == seconds_.end()) return;
    std::printf(
        "\nmessage socket request and reply: %.1f ms, %.3f times its two mandated 20 ms waits (a check of "
        "the waits: 1.00 means they are all it costs; not a transport comparison)\n",
        socket->second * 1e3, socket->second / kWaits);
    if (raw != seconds_.end())
      std::printf("the same bytes over plain TCP, without the waits: %.1f us (for scale only)\n",
                  raw->second * 1e6);
  }

 private:
  static constexpr double kWaits = 0.040;
  std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  WaitsReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
