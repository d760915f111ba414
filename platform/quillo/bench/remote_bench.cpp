// A database of another server read and written through that server against the same work on the same file
// opened locally, in one run: 10,000 notes read with their items (one open each, or all from one
// summary-carrying search), a search returning 10,000 ids, note writes (each run into a file made anew for
// it, the local and the remote side each their own, so that the reads find the same notes and no run writes
// into what another grew, in whatever order the cases run). And what a caller of another machine
// pays for a new connection: the connect with the handshake that proves both names, against a bare TCP
// connect to a plain listener of the bench's own; the same for people the server has not seen since its
// address book changed, one of the 1,000 in the book at each connection; then a ping on the connection it
// keeps, which paid the handshake once. At the end the connections are set beside the bare connect. The
// server is a qserver of a machine root made for the run, on loopback (HV_BENCH_QSERVER=<path>: another
// build's, to compare).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <quillo/nquillo.h>
#include <quillo/qadmin.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "medians.h"
#include "net/handshake.h"
#include "net/net.h"
#include "os/fd.h"
#include "os/net.h"

namespace fs = std::filesystem;
namespace net = quillo::net;

namespace {

constexpr int kNotes = 10000;
std::string gLocalPath;                   // Beta's file, opened by this process
const char* kRemotePath = "Beta!!bench";  // the same file through Beta
std::string gLocalWrites, gRemoteWrites;  // Beta's files the writes go to; the second through Beta
const char* kRemoteWrites = "Beta!!benchwr";
std::vector<QNOTEID> gIds;
pid_t gServer = 0;
constexpr const char* kDomainKey = "the bench's domain";
uint16_t gBetaPort = 0;
std::string gBetaKey;  // Beta's public key, as a Server document of another machine would give it
std::string gBetaBook;
// People of Beta's address book, each with the key that proves the name.
constexpr int kPeople = 1000;
struct Person {
  std::string name;
  std::shared_ptr<const net::SigningKey> key;
};
std::vector<Person> gPeople;

QSTATUS addNote(QDBHANDLE db, int i, QNOTEID* id) {
  QNOTEHANDLE n = 0;
  if (QSTATUS st = QSFNoteCreate(db, &n)) return st;
  std::string subject = "Subject of note " + std::to_string(i);
  QSFItemSetText(n, "Form", "Memo", 4);
  QSFItemSetText(n, "Subject", subject.data(), static_cast<uint16_t>(subject.size()));
  QSFItemSetText(n, "Owner", "CN=Owner/O=Bench", 16);
  double number = i;
  QSFItemSetNumber(n, "Number", &number);
  QSTATUS st = QSFNoteUpdate(n, 0);
  if (id) qcNoteHeaderGet(n, QHDR_ID, id);
  QSFnoteClose(n);
  return st;
}

QDBHANDLE openOrDie(const char* path, benchmark::State& state) {
  QDBHANDLE db = 0;
  if (QSFDbOpen(path, &db)) state.SkipWithError("open failed");
  return db;
}

void readNotes(benchmark::State& state, const char* path) {
  QDBHANDLE db = openOrDie(path, state);
  for (auto _ : state) {
    size_t bytes = 0;
    for (QNOTEID id : gIds) {
      QNOTEHANDLE n = 0;
      if (QSFNoteOpen(db, id, 0, &n)) {
        state.SkipWithError("note open failed");
        break;
      }
      char buf[128];
      bytes += QSFItemGetText(n, "Subject", buf, sizeof buf);
      QSFnoteClose(n);
    }
    benchmark::DoNotOptimize(bytes);
  }
  QSFDbClose(db);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(gIds.size()));
}

QSTATUS countMatch(void* ctx, const QSEARCHMATCH*, const void*) {
  ++*static_cast<int*>(ctx);
  return 0;
}

void searchAll(benchmark::State& state, const char* path) {
  QDBHANDLE db = openOrDie(path, state);
  const char* text = "SELECT Form = \"Memo\"";
  QMEMHANDLE f = 0;
  uint16_t len = 0;
  QSTATUS cst = 0;
  QSFFormulaCompile(nullptr, 0, text, static_cast<uint16_t>(std::strlen(text)), &f, &len, &cst, nullptr,
                    nullptr, nullptr, nullptr);
  for (auto _ : state) {
    int n = 0;
    if (QSFSearch(db, f, nullptr, 0, QNOTE_CLASS_DOCUMENT, nullptr, countMatch, &n, nullptr) || n < kNotes)
      state.SkipWithError("search failed");
    benchmark::DoNotOptimize(n);
  }
  qcMemFree(f);
  QSFDbClose(db);
}

// The same notes read with their items as a summary-carrying search hands them over: the batched way to
// read many notes in one call, locally and through the server alike.
QSTATUS readSummary(void* ctx, const QSEARCHMATCH*, const void* summary) {
  char buf[128];
  if (summary && QSFGetSummaryValue(summary, "Subject", buf, sizeof buf)) *static_cast<size_t*>(ctx) += 1;
  return 0;
}

void readSummaries(benchmark::State& state, const char* path) {
  QDBHANDLE db = openOrDie(path, state);
  for (auto _ : state) {
    size_t read = 0;
    if (QSFSearch(db, 0, nullptr, QSEARCH_SUMMARY, QNOTE_CLASS_DOCUMENT, nullptr, readSummary, &read,
                  nullptr) ||
        read < gIds.size())
      state.SkipWithError("summary search failed");
    benchmark::DoNotOptimize(read);
  }
  QSFDbClose(db);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(gIds.size()));
}

// `file` is made anew (as Beta's file, when `path` reaches it through Beta) before the run writes into it.
void writeNotes(benchmark::State& state, const char* path, const std::string& file) {
  if (QSFDbCreate(file.c_str(), 0xFF01, QDBCREATE_FORCE)) state.SkipWithError("create failed");
  QDBHANDLE db = openOrDie(path, state);
  int i = 0;
  for (auto _ : state)
    if (addNote(db, kNotes + i++, nullptr)) state.SkipWithError("write failed");
  QSFDbClose(db);
}

void BM_ReadNotesLocal(benchmark::State& s) {
  readNotes(s, gLocalPath.c_str());
}
void BM_ReadNotesRemote(benchmark::State& s) {
  readNotes(s, kRemotePath);
}
void BM_ReadSummariesLocal(benchmark::State& s) {
  readSummaries(s, gLocalPath.c_str());
}
void BM_ReadSummariesRemote(benchmark::State& s) {
  readSummaries(s, kRemotePath);
}
void BM_Search10kLocal(benchmark::State& s) {
  searchAll(s, gLocalPath.c_str());
}
void BM_Search10kRemote(benchmark::State& s) {
  searchAll(s, kRemotePath);
}
void BM_WriteLocal(benchmark::State& s) {
  writeNotes(s, gLocalWrites.c_str(), gLocalWrites);
}
void BM_WriteRemote(benchmark::State& s) {
  writeNotes(s, kRemoteWrites, gRemoteWrites);
}
os::Fd connectBeta(benchmark::State& state) {
  os::Fd fd(os::net::tcp());
  if (!fd || !os::net::connect(fd.get(), htonl(INADDR_LOOPBACK), gBetaPort, 2000))
    state.SkipWithError("connect");
  os::net::setNoDelay(fd.get());
  return fd;
}

// HELLO and AUTH as a client of another machine sends them, both answers checked: `who` proven by `key`
// (this process's own name and key when none is given).
bool handshake(int fd, const std::string& who = "CN=Alpha/O=Bench",
               std::shared_ptr<const net::SigningKey> key = nullptr) {
  static const std::string beta = "CN=Beta/O=Bench";
  if (!key) key = net::ownKey();
  const std::string nonce = net::newToken() + net::newToken();
  std::vector<std::string> reply;
  if (!key || !net::sendFrame(fd, {net::kMagic, "", who, "HELLO", nonce}, 2000) ||
      net::recvFrame(fd, reply, 2000) != net::FrameResult::Ok || reply.size() != 3 || reply[0] != "0")
    return false;
  const std::string serverNonce = reply[1];
  std::vector<std::string> auth{net::kMagic, "", who, "AUTH"};
  for (auto& f : net::clientProof(*key, kDomainKey, serverNonce, nonce, who, beta)) auth.push_back(f);
  if (!net::sendFrame(fd, auth, 2000) || net::recvFrame(fd, reply, 2000) != net::FrameResult::Ok ||
      reply.size() != 3 || reply[0] != "0")
    return false;
  reply.erase(reply.begin());
  return net::serverProven(reply, gBetaKey, kDomainKey, serverNonce, nonce, who, beta);
}

// A plain listener on loopback whose thread accepts each connection and closes it at once: the baseline's
// peer. Connecting to the server's own port would leave each connection to the server's reader (which waits
// for a first frame), so the baseline would fill the server's pending places instead of measuring a connect.
class BareListener {
 public:
  BareListener() : fd_(os::net::tcp()) {
    if (!fd_ || !os::net::bind(fd_.get(), htonl(INADDR_LOOPBACK), 0) || !os::net::listen(fd_.get(), 256))
      return;
    port_ = os::net::localPort(fd_.get());
    thread_ = std::thread([this] {
      while (!stop_) {
        if (os::net::waitReadable(fd_.get(), 100) != 1) continue;
        os::Fd peer(os::net::accept(fd_.get()));
      }
    });
  }
  ~BareListener() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  uint16_t port() const { return port_; }

 private:
  os::Fd fd_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The baseline: a bare TCP connect to a plain listener that accepts it, closed at once.
void BM_ConnectBare(benchmark::State& state) {
  BareListener listener;
  if (!listener.port()) state.SkipWithError("listen");
  for (auto _ : state) {
    os::Fd fd(os::net::tcp());
    if (!fd || !os::net::connect(fd.get(), htonl(INADDR_LOOPBACK), listener.port(), 2000))
      state.SkipWithError("connect");
    os::net::setNoDelay(fd.get());
    benchmark::DoNotOptimize(fd.get());
  }
}

void BM_ConnectWithHandshake(benchmark::State& state) {
  for (auto _ : state) {
    os::Fd fd = connectBeta(state);
    if (!handshake(fd.get())) state.SkipWithError("handshake refused");
  }
}

// Each connection a person the server has not proven since its address book last changed: the book is
// changed before the run, then left to settle (a change within the file system's clock tick is looked for
// until it is older than that).
void BM_ConnectAsAPersonNotSeenBefore(benchmark::State& state) {
  if (quillo::admin::WriteDocument(gBetaBook, "Memo",
                                   {{"Subject", quillo::admin::ItemValue::text("a change")}}))
    state.SkipWithError("book not changed");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  size_t next = 0;
  for (auto _ : state) {
    os::Fd fd = connectBeta(state);
    const Person& p = gPeople[next++ % gPeople.size()];
    if (!handshake(fd.get(), p.name, p.key)) state.SkipWithError("handshake refused");
  }
}

void BM_PingOnAKeptAuthenticatedConnection(benchmark::State& state) {
  os::Fd fd = connectBeta(state);
  if (!handshake(fd.get())) state.SkipWithError("handshake refused");
  std::vector<std::string> reply;
  for (auto _ : state)
    if (!net::sendFrame(fd.get(), {net::kMagic, "", "", "PING"}, 2000) ||
        net::recvFrame(fd.get(), reply, 2000, 100) != net::FrameResult::Ok || reply.empty() ||
        reply[0] != "0")
      state.SkipWithError("ping failed");
}

BENCHMARK(BM_ConnectBare)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConnectWithHandshake)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConnectAsAPersonNotSeenBefore)->Unit(benchmark::kMicrosecond)->Iterations(kPeople);
BENCHMARK(BM_PingOnAKeptAuthenticatedConnection)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadNotesLocal)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadNotesRemote)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadSummariesLocal)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadSummariesRemote)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Search10kLocal)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Search10kRemote)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteLocal)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriteRemote)->Unit(benchmark::kMicrosecond);

// A machine root with the client's server (Alpha, never started: this process works as it) and Beta,
// started as a qserver; Beta's file holds the notes.
bool setUp(const std::string& root) {
  setenv("HALVERN_ROOT", root.c_str(), 1);
  setenv("QUILLO_NO_EXTENSIONS", "1", 1);
  std::string bin = fs::read_symlink("/proc/self/exe").parent_path().string();
  quillo::admin::ServerOptions o;
  o.settings = {{"TaskPath", bin}, {"ServerShutdownWait", "3"}, {"ServerDomainKey", kDomainKey}};
  std::string alphaIni, betaIni;
  if (quillo::admin::MakeServer(root + "/servers", "Alpha/Bench", o, &alphaIni) ||
      quillo::admin::MakeServer(root + "/servers", "Beta/Bench", o, &betaIni))
    return false;
  // Beta knows Alpha as a server of another machine would: by its Server document and key
  const fs::path alphaData = fs::path(alphaIni).parent_path() / "data";
  const fs::path betaData = fs::path(betaIni).parent_path() / "data";
  gBetaKey = quillo::admin::PublicKeyOf((betaData / "server.key").string());
  gBetaBook = (betaData / "names.qsf").string();
  if (quillo::admin::AddServer(gBetaBook, "Alpha/Bench",
                               {{"PublicKey", quillo::admin::ItemValue::text(quillo::admin::PublicKeyOf(
                                                  (alphaData / "server.key").string()))}}))
    return false;
  // the people Beta knows, as Person documents of other machines give them (their keys stay here)
  for (int i = 0; i < kPeople; ++i) {
    auto pair = net::newKeyPair();
    if (!pair) return false;
    Person p{"CN=Person " + std::to_string(i) + "/O=Bench", net::SigningKey::fromPem(pair->privatePem)};
    if (!p.key ||
        quillo::admin::WriteDocument(gBetaBook, "Person",
                                     {{"Type", quillo::admin::ItemValue::text("Person")},
                                      {"FullName", quillo::admin::ItemValue::textList({p.name})},
                                      {"PublicKey", quillo::admin::ItemValue::text(pair->publicKey)}}))
      return false;
    gPeople.push_back(std::move(p));
  }
  if (qcRuntimeInit(alphaIni.c_str())) return false;
  gLocalPath = (fs::path(betaIni).parent_path() / "data" / "bench.qsf").string();
  gLocalWrites = (fs::path(betaIni).parent_path() / "data" / "benchwl.qsf").string();
  gRemoteWrites = (fs::path(betaIni).parent_path() / "data" / "benchwr.qsf").string();
  gServer = fork();
  if (gServer == 0) {
    std::string arg = "=" + betaIni, prog = bin + "/qserver";
    if (const char* other = std::getenv("HV_BENCH_QSERVER")) prog = other;
    execl(prog.c_str(), prog.c_str(), arg.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // the server makes its data directory's databases as it starts
  QDBHANDLE h = 0;
  for (int i = 0; i < 500 && QSFDbOpen("Beta!!names", &h); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (!h) return false;
  QSFDbClose(h);
  net::Registration reg;
  if (net::resolveServer("Beta/Bench", reg)) return false;
  gBetaPort = reg.port;
  if (QSFDbCreate(gLocalPath.c_str(), 0xFF01, 0)) return false;
  QDBHANDLE db = 0;
  if (QSFDbOpen(gLocalPath.c_str(), &db)) return false;
  for (int i = 0; i < kNotes; ++i) {
    QNOTEID id = 0;
    if (addNote(db, i, &id)) return false;
    gIds.push_back(id);
  }
  QSFDbClose(db);
  return true;
}

// The connections set beside the bare connect, at the end.
class Summary : public MedianReporter {
 public:
  void Finalize() override {
    ConsoleReporter::Finalize();
    const double bare = timeOf("BM_ConnectBare");
    if (bare <= 0) return;
    std::printf("\na new connection of a caller of another machine, beside a bare TCP connect (%.1f us):\n",
                bare);
    const std::string unseen = "BM_ConnectAsAPersonNotSeenBefore/iterations:" + std::to_string(kPeople);
    const std::pair<std::string, const char*> cases[] = {
        {"BM_ConnectWithHandshake", "connect and handshake"},
        {unseen, "the same, a person not seen since the book changed"},
        {"BM_PingOnAKeptAuthenticatedConnection", "a ping on a kept connection"}};
    for (const auto& [name, label] : cases)
      if (const double t = timeOf(name); t > 0)
        std::printf("  %-52s %8.1f us  ratio %5.2f\n", label, t, t / bare);
  }
};

}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/quillo_remote_bench.XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::string root = tmpl;
  benchmark::Initialize(&argc, argv);
  int rc = 0;
  Summary summary;
  if (setUp(root))
    benchmark::RunSpecifiedBenchmarks(&summary);
  else
    rc = 1, std::fprintf(stderr, "remote_bench: the machine root or its server did not come up\n");
  if (gServer > 0) {
    kill(gServer, SIGTERM);
    waitpid(gServer, nullptr, 0);
  }
  qcRuntimeTerm();
  std::error_code ec;
  fs::remove_all(root, ec);
  return rc;
}
