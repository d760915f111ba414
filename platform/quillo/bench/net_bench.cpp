// Requests to a qserver on loopback in the same run: PING through the client call (a kept connection of the
// process) against the same request over a raw connection held open, and over a new connection per request;
// 1 and 8 client threads. The server is the build's qserver in a machine root of its own.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <quillo/nquillo.h>
#include <quillo/qadmin.h>
#include <quillo/qnet.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "net/net.h"
#include "os/net.h"

namespace fs = std::filesystem;
using namespace quillo;

namespace {

struct Fixture {
  std::string root, ini;
  pid_t pid = -1;
  net::Registration reg;

  Fixture() {
    char tmpl[] = "/tmp/quillo_net_bench.XXXXXX";
    root = ::mkdtemp(tmpl);
    ::setenv("HALVERN_ROOT", root.c_str(), 1);
    ::setenv("QUILLO_NO_EXTENSIONS", "1", 1);
    admin::ServerOptions o;
    o.settings = {{"ServerShutdownWait", "3"}};
    if (admin::MakeServer(root + "/servers", "CN=Bench/O=Test", o, &ini)) std::abort();
    std::string qserver = fs::read_symlink("/proc/self/exe").parent_path().string() + "/qserver";
    pid = ::fork();
    if (pid == 0) {
      std::string arg = "=" + ini;
      ::execl(qserver.c_str(), qserver.c_str(), arg.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (qcRuntimeInit(ini.c_str())) std::abort();
    for (int i = 0; i < 500 && net::resolveServer("Bench", reg); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!reg.port) std::abort();
  }
  ~Fixture() {
    net::closePool();
    qcRuntimeTerm();
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  std::vector<std::string> ping() const {
    return {net::kMagic, reg.token, reg.name, std::string(net::nameOf(net::Verb::Ping))};
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

os::net::Socket connectTo(uint16_t port) {
  os::net::Socket s = os::net::tcp();
  if (!os::net::connect(s, htonl(INADDR_LOOPBACK), port, 2000)) std::abort();
  os::net::setNoDelay(s);
  return s;
}

void BM_PingClientCall(benchmark::State& state) {
  fixture();
  for (auto _ : state)
    if (NSPingServer("Bench", nullptr, nullptr)) state.SkipWithError("ping failed");
}

void BM_PingRawKeptOpen(benchmark::State& state) {
  Fixture& f = fixture();
  os::net::Socket s = connectTo(f.reg.port);
  const auto req = f.ping();
  std::vector<std::string> reply;
  for (auto _ : state)
    if (!net::sendFrame(s, req, 2000) || net::recvFrame(s, reply, 2000) != net::FrameResult::Ok)
      state.SkipWithError("exchange failed");
  os::net::close(s);
}

void BM_PingRawConnectionPerRequest(benchmark::State& state) {
  Fixture& f = fixture();
  const auto req = f.ping();
  std::vector<std::string> reply;
  for (auto _ : state) {
    os::net::Socket s = connectTo(f.reg.port);
    if (!net::sendFrame(s, req, 2000) || net::recvFrame(s, reply, 2000) != net::FrameResult::Ok)
      state.SkipWithError("exchange failed");
    os::net::close(s);
  }
}

BENCHMARK(BM_PingClientCall)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_PingRawKeptOpen)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_PingRawConnectionPerRequest)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
