// server_bench: requests per second a running qserver answers on loopback, from 1 and 8 client threads:
// ping (the baseline of the same run: the transport alone), console "show server" (a "Session" document in
// the log database, which a repeat of the same request updates, and the exchange in the console transcript)
// and statistics (a read of the state file per request). Each run also tells the processor time per request
// of the server and the programs it started (its transcript writer), from /proc.
#include <benchmark/benchmark.h>
#include <quillo/nquillo.h>
#include <quillo/qadmin.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "procusage.h"

extern char** environ;

namespace {

constexpr const char* kServer = "CN=Bench/O=Test";

// The server and the programs it started.
std::vector<pid_t> gServer;

std::vector<pid_t> withChildren(pid_t pid) {
  std::vector<pid_t> out{pid};
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(t.path() / "children");
    for (pid_t c = 0; in >> c;) out.push_back(c);
  }
  return out;
}

std::map<std::string, Usage> serverUsage() {
  std::map<std::string, Usage> all;
  for (pid_t p : gServer) all.merge(usage(p));
  return all;
}

// Runs the timed loop and sets the server's processor time per request (the first thread reads it, over
// the loop of all of them, which end together).
template <typename Loop>
void measured(benchmark::State& st, Loop loop) {
  const auto before = st.thread_index() == 0 ? serverUsage() : std::map<std::string, Usage>{};
  loop();
  st.SetItemsProcessed(st.iterations());
  if (st.thread_index() == 0 && st.iterations() > 0) {
    const double requests = static_cast<double>(st.iterations()) * st.threads();
    st.counters["server_us"] = static_cast<double>(since(before, serverUsage()).ns) / 1000.0 / requests;
  }
}

void ping(benchmark::State& st) {
  measured(st, [&] {
    for (auto _ : st)
      if (NSPingServer("Bench", nullptr, nullptr)) st.SkipWithError("ping failed");
  });
}

void consoleShowServer(benchmark::State& st) {
  measured(st, [&] {
    for (auto _ : st) {
      QMEMHANDLE h = 0;
      if (QSFRemoteConsole("Bench", "show server", &h)) st.SkipWithError("console failed");
      if (h) qcMemFree(h);
    }
  });
}

void statistics(benchmark::State& st) {
  measured(st, [&] {
    for (auto _ : st) {
      QMEMHANDLE h = 0;
      uint32_t len = 0;
      if (QSFGetServerStats("Bench", "Server", nullptr, &h, &len)) st.SkipWithError("statistics failed");
      if (h) qcMemFree(h);
    }
  });
}

}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/qserver_bench.XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::string root = tmpl;
  setenv("HALVERN_ROOT", root.c_str(), 1);
  std::string bin = std::filesystem::canonical("/proc/self/exe").parent_path().string();
  quillo::admin::ServerOptions o;
  o.settings = {{"TaskPath", bin}, {"ServerShutdownWait", "3"}};
  std::string ini;
  if (quillo::admin::MakeServer(root + "/servers", kServer, o, &ini)) {
    std::fprintf(stderr, "server_bench: cannot make the server\n");
    return 1;
  }
  std::string program = bin + "/qserver", arg = "=" + ini;
  if (const char* other = std::getenv("HV_BENCH_QSERVER")) program = other;  // another build's, to compare
  char* args[] = {program.data(), arg.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, args, environ) != 0) {
    std::fprintf(stderr, "server_bench: cannot start %s\n", program.c_str());
    return 1;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool up = false;
  while (!up && std::chrono::steady_clock::now() < deadline) {
    auto r = quillo::admin::FindServerRegistration(kServer);
    up = r && r->pid == static_cast<uint32_t>(pid);
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  int rc = 1;
  if (up && qcRuntimeInit(ini.c_str()) == 0) {
    gServer = withChildren(pid);
    struct Bench {
      const char* name;
      void (*fn)(benchmark::State&);
    } benches[] = {{"Server/ping", ping},
                   {"Server/console_show_server", consoleShowServer},
                   {"Server/statistics", statistics}};
    for (const Bench& b : benches)
      benchmark::RegisterBenchmark(b.name, b.fn)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    QMEMHANDLE h = 0;
    QSFRemoteConsole("Bench", "exit", &h);
    if (h) qcMemFree(h);
    qcRuntimeTerm();
    rc = 0;
  } else {
    std::fprintf(stderr, "server_bench: the server did not come up\n");
    ::kill(pid, SIGTERM);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return rc;
}
