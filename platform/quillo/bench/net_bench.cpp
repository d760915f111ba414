// net_bench: ping on loopback from 1 and 8 client threads, qserver against hand-written baselines in the same
// run. qserver (the build's, in a machine root of its own) is asked through the client call and with raw
// frames on a kept connection. The baselines are kept-open TCP servers that answer the same frames, each a
// process of its own: one thread per connection blocked in recv, and one whose threads look for the next
// request without sleeping for 100 us after each reply, as qserver's handlers do (NetLingerMicros). Every
// client keeps its connection and looks for its reply without sleeping for 100 us first, as the client call
// does (NetSpinMicros), and like it leaves the looks out for 10 ms after one in which another thread needed
// the processor (so on two cores a raw server's clients do not take its processor); the raw server of a
// thread per connection is also asked through the client call itself (registered as a server of this
// machine), which sets qserver's client-call figures beside a raw server asked the same way. Each server's
// processor time per ping comes from /proc (the sum of its threads' run times; the connections of a run stay
// open until they are read, as a raw server's threads end with theirs). Repetitions are interleaved; at the
// end the medians and minimums are set side by side, and qserver's memory is followed over a long run of
// pings (1,000,000; HV_BENCH_LARGE=1: 5,000,000).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <quillo/nquillo.h>
#include <quillo/qadmin.h>
#include <quillo/qnet.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/net.h"
#include "os/net.h"
#include "procusage.h"

namespace fs = std::filesystem;
using namespace quillo;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kSpinUs = 100;

std::string frameOf(const std::vector<std::string>& fields) {
  std::string f;
  net::appendFrame(f, fields);
  return f;
}

// Reads until `buf` holds one whole frame; false when the peer goes. `spinUs`: first without sleeping, as
// the client call and qserver's handlers look: after a yield that let another thread run, the processor is
// needed elsewhere, and this thread blocks at once for the next 10 ms. A thread that kept spinning there
// would take the processor from the server it waits for, which on two cores flatters no side but the one
// with fewer threads.
bool readFrame(int fd, std::string& buf, int spinUs) {
  thread_local Clock::time_point quietUntil;
  auto until =
      Clock::now() < quietUntil ? Clock::time_point() : Clock::now() + std::chrono::microseconds(spinUs);
  char chunk[4096];
  for (unsigned turn = 1;; ++turn) {
    if (buf.size() >= 4 && buf.size() >= 4 + size_t{net::frameLength(buf.data())}) return true;
    const bool spin = spinUs > 0 && Clock::now() < until;
    long r = ::recv(fd, chunk, sizeof chunk, spin ? MSG_DONTWAIT : 0);
    if (r > 0) {
      buf.append(chunk, static_cast<size_t>(r));
      continue;
    }
    if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return false;
    if (spin && turn % 4 == 0) {
      const auto before = Clock::now();
      ::sched_yield();
      if (Clock::now() - before > std::chrono::microseconds(20)) {
        quietUntil = Clock::now() + std::chrono::milliseconds(10);
        until = Clock::time_point();
      }
    }
  }
}

// ---- the baselines: a kept-open TCP server, a thread per connection ----

void rawConnection(int fd, int spinUs) {
  const std::string reply = frameOf({"0", "100", "0"});
  std::string buf;
  int spin = 0;
  while (readFrame(fd, buf, spin)) {
    buf.erase(0, 4 + size_t{net::frameLength(buf.data())});
    if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<long>(reply.size())) break;
    spin = spinUs;
  }
  ::close(fd);
}

// A child process serving on a loopback port until it is killed; the port.
pid_t startRawServer(int spinUs, uint16_t& port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 64) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    std::abort();
  port = ntohs(a.sin_port);
  pid_t pid = ::fork();
  if (pid != 0) {
    ::close(s);
    return pid;
  }
  for (;;) {
    int c = ::accept(s, nullptr, nullptr);
    if (c < 0) continue;
    os::net::setNoDelay(c);
    std::thread(rawConnection, c, spinUs).detach();
  }
}

// ---- the servers of the run ----

struct Servers {
  std::string root, ini;
  pid_t qserver = -1, rawBlocking = -1, rawSpinning = -1;
  uint16_t rawBlockingPort = 0, rawSpinningPort = 0;
  net::Registration reg;

  // Forked before this process has any thread.
  Servers() {
    rawBlocking = startRawServer(0, rawBlockingPort);
    rawSpinning = startRawServer(kSpinUs, rawSpinningPort);
    char tmpl[] = "/tmp/quillo_net_bench.XXXXXX";
    root = ::mkdtemp(tmpl);
    ::setenv("HALVERN_ROOT", root.c_str(), 1);
    ::setenv("QUILLO_NO_EXTENSIONS", "1", 1);
    admin::ServerOptions o;
    o.settings = {{"ServerShutdownWait", "3"}};
    if (admin::MakeServer(root + "/servers", "CN=Bench/O=Test", o, &ini)) std::abort();
    std::string program = fs::read_symlink("/proc/self/exe").parent_path().string() + "/qserver";
    if (const char* other = std::getenv("HV_BENCH_QSERVER")) program = other;  // another build's, to compare
    qserver = ::fork();
    if (qserver == 0) {
      std::string arg = "=" + ini;
      ::execl(program.c_str(), program.c_str(), arg.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (qcRuntimeInit(ini.c_str())) std::abort();
    for (int i = 0; i < 500 && net::resolveServer("Bench", reg); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!reg.port) std::abort();
    // the raw server answers any frame: as a server of this machine the client call reaches it too
    net::Registration raw = reg;
    raw.name = "CN=RawBench/O=Test";
    raw.abbreviated = "RawBench/Test";
    raw.port = rawBlockingPort;
    raw.pid = static_cast<uint32_t>(rawBlocking);
    if (!net::writeRegistration(raw)) std::abort();
  }
  ~Servers() {
    net::closePool();
    qcRuntimeTerm();
    for (pid_t p : {qserver, rawBlocking, rawSpinning}) {
      ::kill(p, p == qserver ? SIGTERM : SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Servers* gServers = nullptr;

// Nanoseconds each thread of a process has run, and the times it has slept.
long rssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

// Holds the threads of a run until all have come (a run's threads take it twice: the second time waits for
// the first to be over for all).
class RunBarrier {
 public:
  void arrive(int threads) {
    std::unique_lock lk(mu_);
    const unsigned long round = round_;
    if (++count_ == threads) {
      count_ = 0;
      ++round_;
      cv_.notify_all();
      return;
    }
    cv_.wait(lk, [&] { return round_ != round; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
  unsigned long round_ = 0;
};
RunBarrier gRunBarrier;

// Server time per ping over the timed loop, set by the first thread (counters add up over threads). The
// threads of a raw server end with their connections, and with them what /proc tells of them: every
// connection stays open until the first thread has read the server's times after all loops.
template <typename Loop>
void measured(benchmark::State& state, pid_t server, Loop loop) {
  const auto before = state.thread_index() == 0 ? usage(server) : std::map<std::string, Usage>{};
  loop();
  gRunBarrier.arrive(state.threads());
  if (state.thread_index() == 0) {
    const Usage used = since(before, usage(server));
    const double pings = static_cast<double>(state.iterations()) * state.threads();
    state.counters["server_us_per_ping"] = static_cast<double>(used.ns) / 1000.0 / pings;
    state.counters["server_sleeps_per_ping"] = static_cast<double>(used.sleeps) / pings;
  }
  gRunBarrier.arrive(state.threads());
}

// qserver's NetLingerMicros for the runs that follow (its reader reads its settings every 100 ms at most).
void setLinger(benchmark::State& state, int us) {
  static int current = 100;
  if (state.thread_index() != 0 || current == us) return;
  QMEMHANDLE h = 0;
  if (QSFRemoteConsole("Bench", ("set config NetLingerMicros=" + std::to_string(us)).c_str(), &h))
    state.SkipWithError("set config failed");
  if (h) qcMemFree(h);
  current = us;
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
}

void pingClientCall(benchmark::State& state) {
  setLinger(state, static_cast<int>(state.range(0)));
  measured(state, gServers->qserver, [&] {
    for (auto _ : state)
      if (NSPingServer("Bench", nullptr, nullptr)) state.SkipWithError("ping failed");
  });
  state.SetItemsProcessed(state.iterations());
}

void pingRaw(benchmark::State& state, pid_t server, uint16_t port, const std::string& request) {
  os::net::Socket s = os::net::tcp();
  // the loop of a skipped run ends at once; the run's threads still meet
  if (!os::net::connect(s, htonl(INADDR_LOOPBACK), port, 2000)) state.SkipWithError("connect failed");
  os::net::setNoDelay(s);
  std::string buf;
  measured(state, server, [&] {
    for (auto _ : state) {
      buf.clear();
      if (::send(s, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<long>(request.size()) ||
          !readFrame(s, buf, kSpinUs)) {
        state.SkipWithError("exchange failed");
        break;
      }
    }
  });
  os::net::close(s);
  state.SetItemsProcessed(state.iterations());
}

std::string qserverPing() {
  return frameOf({net::kMagic, gServers->reg.token, gServers->reg.name, "PING"});
}

void pingRawClientCall(benchmark::State& state) {
  measured(state, gServers->rawBlocking, [&] {
    for (auto _ : state)
      if (NSPingServer("RawBench", nullptr, nullptr)) state.SkipWithError("ping failed");
  });
  state.SetItemsProcessed(state.iterations());
}

void pingQserverRaw(benchmark::State& state) {
  setLinger(state, static_cast<int>(state.range(0)));
  pingRaw(state, gServers->qserver, gServers->reg.port, qserverPing());
}
void pingRawBlocking(benchmark::State& state) {
  pingRaw(state, gServers->rawBlocking, gServers->rawBlockingPort, frameOf({"QSRV1", "token", "id", "PING"}));
}
void pingRawSpinning(benchmark::State& state) {
  pingRaw(state, gServers->rawSpinning, gServers->rawSpinningPort, frameOf({"QSRV1", "token", "id", "PING"}));
}

// qserver's resident memory over a long run of pings from 8 threads, after a warm-up: flat when nothing
// grows with the requests served.
void qserverMemory(benchmark::State& state) {
  const char* large = std::getenv("HV_BENCH_LARGE");
  const long total = large && *large == '1' ? 5'000'000 : 1'000'000;
  constexpr int kThreads = 8, kRounds = 10;
  auto pings = [](long n) {
    std::vector<std::thread> threads;
    std::atomic<long> failed{0};
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&] {
        for (long i = 0; i < n / kThreads; ++i)
          if (NSPingServer("Bench", nullptr, nullptr)) ++failed;
      });
    for (auto& t : threads) t.join();
    return failed.load();
  };
  for (auto _ : state) {
    const pid_t q = gServers->qserver;
    const long idle = rssKb(q);
    long failed = pings(100'000);
    const long warm = rssKb(q);
    long low = warm, high = warm;
    std::printf("qserver memory: idle %ld kB, after 100,000 pings %ld kB; after each %ld:", idle, warm,
                total / kRounds);
    for (int r = 0; r < kRounds; ++r) {
      failed += pings(total / kRounds);
      const long now = rssKb(q);
      low = std::min(low, now);
      high = std::max(high, now);
      std::printf(" %ld", now);
      std::fflush(stdout);
    }
    std::printf(" kB\n");
    if (failed) state.SkipWithError("pings failed");
    state.counters["idle_kB"] = static_cast<double>(idle);
    state.counters["warm_kB"] = static_cast<double>(warm);
    state.counters["growth_kB"] = static_cast<double>(high - warm);
    state.counters["requests"] = static_cast<double>(total);
  }
}

// Collects the runs for the summary.
class Summary : public benchmark::ConsoleReporter {
 public:
  struct Sample {
    double perSecond, serverUs, sleeps;
  };
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred || r.iterations == 0) continue;
      auto c = r.counters.find("server_us_per_ping");
      auto z = r.counters.find("server_sleeps_per_ping");
      if (c == r.counters.end() || z == r.counters.end()) continue;
      // the run's wall time over the iterations of all its threads
      const double perSecond = 1e9 / r.GetAdjustedRealTime();
      std::string name = r.run_name.function_name;
      if (!r.run_name.args.empty()) name += "/" + r.run_name.args;
      samples_[name][r.threads].push_back({perSecond, c->second.value, z->second.value});
    }
  }
  void print() const {
    struct Variant {
      const char* name;
      const char* label;
    } variants[] = {{"Ping/qserver/client_call/linger_us:100", "qserver, client call"},
                    {"Ping/qserver/raw_client/linger_us:100", "qserver, raw client"},
                    {"Ping/qserver/client_call/linger_us:0", "qserver, client call, no linger"},
                    {"Ping/qserver/raw_client/linger_us:0", "qserver, raw client, no linger"},
                    {"Ping/raw/thread_per_connection", "raw, thread per connection"},
                    {"Ping/raw/spinning", "raw, spinning like qserver"},
                    {"Ping/raw/client_call", "raw, thread per conn., client call"}};
    std::printf(
        "\nping (median, min over repetitions; ratio = median of qserver / median of the baseline)\n");
    for (int threads : {1, 8}) {
      double base[2][2] = {};  // [blocking, spinning][rate, cpu]
      for (int b = 0; b < 2; ++b) {
        if (const auto* s = find(variants[4 + b].name, threads)) {
          base[b][0] = median(*s, &Sample::perSecond);
          base[b][1] = median(*s, &Sample::serverUs);
        }
      }
      for (const Variant& v : variants) {
        const auto* s = find(v.name, threads);
        if (!s) continue;
        const double rate = median(*s, &Sample::perSecond), cpu = median(*s, &Sample::serverUs);
        std::printf("  %d thread%s %-32s %8.0f/s (min %8.0f)  server %6.2f us/ping (min %6.2f) %4.2f sleeps",
                    threads, threads == 1 ? " " : "s", v.label, rate, least(*s, &Sample::perSecond), cpu,
                    least(*s, &Sample::serverUs), median(*s, &Sample::sleeps));
        if (base[0][0] > 0 && base[1][0] > 0)
          std::printf("  rate %.2f / %.2f of raw, cpu %.2fx / %.2fx", rate / base[0][0], rate / base[1][0],
                      cpu / base[0][1], cpu / base[1][1]);
        // the client call's own cost is the same on both sides of this one
        if (const auto* c = find(variants[6].name, threads); c && std::strstr(v.name, "qserver/client_call"))
          std::printf(", rate %.2f of raw through the client call", rate / median(*c, &Sample::perSecond));
        std::printf("\n");
      }
    }
  }

 private:
  using Samples = std::vector<Sample>;
  const Samples* find(const std::string& name, int threads) const {
    for (const auto& [n, byThreads] : samples_)
      if (n.rfind(name, 0) == 0)
        if (auto it = byThreads.find(threads); it != byThreads.end() && !it->second.empty())
          return &it->second;
    return nullptr;
  }
  static double median(Samples s, double Sample::*field) {
    std::sort(s.begin(), s.end(), [&](const Sample& a, const Sample& b) { return a.*field < b.*field; });
    return s.size() % 2 ? s[s.size() / 2].*field : (s[s.size() / 2 - 1].*field + s[s.size() / 2].*field) / 2;
  }
  static double least(const Samples& s, double Sample::*field) {
    double m = s.front().*field;
    for (const Sample& x : s) m = std::min(m, x.*field);
    return m;
  }
  std::map<std::string, std::map<int, Samples>> samples_;
};

}  // namespace

int main(int argc, char** argv) {
  Servers servers;
  gServers = &servers;
  struct Bench {
    const char* name;
    void (*fn)(benchmark::State&);
  } benches[] = {{"Ping/qserver/client_call", pingClientCall},
                 {"Ping/qserver/raw_client", pingQserverRaw},
                 {"Ping/raw/thread_per_connection", pingRawBlocking},
                 {"Ping/raw/spinning", pingRawSpinning},
                 {"Ping/raw/client_call", pingRawClientCall}};
  for (const Bench& b : benches) {
    auto* r = benchmark::RegisterBenchmark(b.name, b.fn)->Threads(1)->Threads(8)->UseRealTime();
    // qserver's with its handlers' wait after a reply as set by default, and switched off
    if (std::strstr(b.name, "qserver")) r->ArgName("linger_us")->Arg(100)->Arg(0);
  }
  benchmark::RegisterBenchmark("Ping/qserver/memory", qserverMemory)
      ->Iterations(1)
      ->Repetitions(1)
      ->UseRealTime();
  // interleaved repetitions unless asked otherwise: the machine is shared
  std::vector<char*> args(argv, argv + argc);
  std::string reps = "--benchmark_repetitions=5", interleave = "--benchmark_enable_random_interleaving=true";
  auto given = [&](const char* flag) {
    return std::any_of(args.begin() + 1, args.end(), [&](const char* a) { return std::strstr(a, flag); });
  };
  if (!given("--benchmark_repetitions")) args.insert(args.begin() + 1, reps.data());
  if (!given("--benchmark_enable_random_interleaving")) args.insert(args.begin() + 1, interleave.data());
  std::string minTime = "--benchmark_min_time=0.5";
  if (!given("--benchmark_min_time")) args.insert(args.begin() + 1, minTime.data());
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
  Summary summary;
  benchmark::RunSpecifiedBenchmarks(&summary);
  summary.print();
  benchmark::Shutdown();
  return 0;
}
