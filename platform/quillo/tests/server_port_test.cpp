// qserver's request port under many clients and under abuse, on loopback: requests interleaved on many kept
// connections from many threads, split, sent ahead and left idle, each answered on its own connection; frames
// longer than their connection's phase allows refused at their header; long frames of known callers read
// within the port's budget; and all the while a ping on another connection is answered and the server's
// memory (from /proc) stays within its bound.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <quillo/nquillo.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/net.h"
#include "os/net.h"
#include "os/testing.h"
#include "raw_connection.h"
#include "testing/servers.h"

using namespace quillo;

namespace {

constexpr const char* kName = "CN=Port/O=Test";
constexpr int kWaitMs = qtest::RawConnection::kWaitMs;

// The resident memory of a process, in bytes.
long long residentBytes(uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  return -1;
}

std::string frame(const std::vector<std::string>& fields) {
  std::string f;
  EXPECT_TRUE(net::appendFrame(f, fields));
  return f;
}

using Raw = qtest::RawConnection;

// The server's descriptor of its connection from `peerPort` on loopback, copied into this process; -1 when
// the kernel lends no descriptor of another process.
int copyServerSide(uint32_t pid, uint16_t peerPort) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (pidfd < 0) return -1;
  int found = -1;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    if (std::filesystem::read_symlink(e.path(), ec).string().rfind("socket:", 0) != 0) continue;
    const int fd =
        static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, std::stoi(e.path().filename().string()), 0));
    if (fd < 0) continue;
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 && a.sin_family == AF_INET &&
        ntohs(a.sin_port) == peerPort) {
      found = fd;
      break;
    }
    ::close(fd);
  }
  ::close(pidfd);
  return found;
}

// Whether any descriptor of the process still names the socket of `fd`.
bool holdsSocket(uint32_t pid, int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  const std::string name = "socket:[" + std::to_string(st.st_ino) + "]";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
    if (std::filesystem::read_symlink(e.path(), ec).string() == name) return true;
  return false;
}

class PortTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = std::make_unique<os::testing::TempRoot>();
    // A kept connection waits for its thread's other requests between its own: on a loaded machine with
    // sanitizers that can take seconds, and an idle time-out shorter than that would close it midway.
    const std::string ini = hvtest::makeServer(
        root_->path(), kName,
        {{"ServerBuild", "165"}, {"NetIdleTimeout", "8000"}, {"NetTimeout", "20000"}, {"NetBufferMB", "16"}});
    server_ = std::make_unique<hvtest::Server>(root_->path(), kName, ini);
    ASSERT_TRUE(server_->start());
    ASSERT_EQ(qcRuntimeInit(ini.c_str()), 0);
    auto reg = net::readRegistration(net::registrationPath(kName));
    ASSERT_TRUE(reg);
    reg_ = *reg;
    Raw conn(reg_.port);
    ASSERT_TRUE(conn.send(request("INFO")));
    info_ = conn.reply();
    ASSERT_EQ(info_.size(), 5u);
    ASSERT_EQ(info_[1], kName);
  }
  static void TearDownTestSuite() {
    qcRuntimeTerm();
    server_.reset();
    root_.reset();
  }
  void SetUp() override { ASSERT_TRUE(server_ && server_->running()); }

  // A request of this process's identity; `extra` fields after the verb.
  static std::string request(const std::string& verb, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> f{net::kMagic, reg_.token, reg_.name, verb};
    f.insert(f.end(), extra.begin(), extra.end());
    return frame(f);
  }
  static std::vector<std::string> pingReply() { return {"0", "100", "0"}; }
  // What the verb answers here, so that a reply is known for the request it answers.
  static std::vector<std::string> replyTo(const std::string& verb) {
    if (verb == "PING") return pingReply();
    if (verb == "LATENCY") return {"0", "165"};
    return info_;
  }
  static long long resident() { return residentBytes(server_->pid()); }
  // Pings on a new connection (through the reader) and again on it (kept by a handler) answered.
  static bool pingsAnswered() {
    Raw conn(reg_.port);
    for (int i = 0; i < 3; ++i)
      if (!conn.send(request("PING")) || conn.reply() != pingReply()) return false;
    return true;
  }
  // The same within its usual time while others abuse the port: a connect and three round trips take
  // milliseconds, seconds on a loaded machine under the sanitizers; a reader held by another peer's frame
  // once kept them waiting for half a minute.
  static bool pingsAnsweredInTime() {
    const auto start = std::chrono::steady_clock::now();
    return pingsAnswered() && std::chrono::steady_clock::now() - start < std::chrono::seconds(5);
  }

  static std::unique_ptr<os::testing::TempRoot> root_;
  static std::unique_ptr<hvtest::Server> server_;
  static net::Registration reg_;
  static std::vector<std::string> info_;
};
std::unique_ptr<os::testing::TempRoot> PortTest::root_;
std::unique_ptr<hvtest::Server> PortTest::server_;
net::Registration PortTest::reg_;
std::vector<std::string> PortTest::info_;

// Eight threads, three kept connections each: every request of the table on each thread, the connections
// taken in turn, so that at any moment the connections carry different verbs, lengths and ways of sending.
// A reply that went to the wrong connection, or out of order, would answer another verb.
TEST_F(PortTest, InterleavedRequestsOnManyKeptConnectionsEachGetTheirOwnReply) {
  enum class Way { Whole, HeaderSplit, PayloadSplit, Ahead };
  struct Case {
    const char* verb;
    size_t padding;  // an argument the verb does not read
    Way way;
  };
  std::vector<Case> cases;
  for (const char* verb : {"PING", "LATENCY", "INFO"})
    // small; past one read of the server; past the length read without the budget; many reads
    for (size_t padding : {size_t{0}, size_t{16384 + 5}, size_t{70000}, size_t{300000}})
      for (Way way : {Way::Whole, Way::HeaderSplit, Way::PayloadSplit, Way::Ahead})
        cases.push_back({verb, padding, way});

  constexpr int kThreads = 8, kConnections = 3;
  std::atomic<int> wrong{0}, idleClosed{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      std::vector<std::unique_ptr<Raw>> conns;
      for (int k = 0; k < kConnections; ++k) conns.push_back(std::make_unique<Raw>(reg_.port));
      for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[(i + static_cast<size_t>(t) * 7) % cases.size()];
        Raw& conn = *conns[i % kConnections];
        const std::string bytes = request(c.verb, {std::string(c.padding, 'x')});
        bool sent = true;
        switch (c.way) {
          case Way::Whole:
            sent = conn.send(bytes);
            break;
          case Way::HeaderSplit:
          case Way::PayloadSplit: {
            const size_t at = c.way == Way::HeaderSplit ? 2 : 4 + (bytes.size() - 4) / 2;
            sent = conn.send(std::string_view(bytes).substr(0, at));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the rest in another read
            sent = sent && conn.send(std::string_view(bytes).substr(at));
            break;
          }
          case Way::Ahead:
            sent = conn.send(bytes + request("PING"));  // the next one before this one's reply
            break;
        }
        if (!sent || conn.reply() != replyTo(c.verb)) ++wrong;
        if (c.way == Way::Ahead && conn.reply() != pingReply()) ++wrong;
      }
      // left alone, kept connections are closed after NetIdleTimeout; a new one is served as the first was
      for (auto& conn : conns)
        if (conn->closedByServer()) ++idleClosed;
      Raw fresh(reg_.port);
      if (!fresh.send(request("LATENCY")) || fresh.reply() != replyTo("LATENCY")) ++wrong;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(idleClosed, kThreads * kConnections);
}

// Another writer's change of the settings file counts at the next request of every kept connection, each
// with a handler of its own, whether the file is written in place or replaced, and for a frame sent ahead
// in the same write too.
TEST_F(PortTest, AChangeOfTheSettingsFileCountsAtTheNextRequestOnEveryKeptConnection) {
  const std::string ini = server_->ini();
  const std::string base = [&] {
    std::ifstream in(ini);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }();
  const std::string denied = "DenyAccess=" + reg_.name + "\n";
  constexpr int kConnections = 8, kRounds = 12;
  std::vector<std::unique_ptr<Raw>> conns;
  for (int k = 0; k < kConnections; ++k) {
    conns.push_back(std::make_unique<Raw>(reg_.port));
    ASSERT_TRUE(conns.back()->send(request("PING")));
    ASSERT_EQ(conns.back()->reply(), pingReply());  // kept by its handler from now on
  }
  const std::vector<std::string> refused{std::to_string(QERR_SERVER_DENIED)};
  int wrong = 0;
  for (int r = 0; r < kRounds; ++r) {
    const bool deny = r % 2 == 0;
    const std::string text = base + (deny ? denied : "");
    if (r % 4 < 2) {
      std::ofstream(ini, std::ios::trunc) << text;
    } else {
      std::ofstream(ini + ".new") << text;
      std::filesystem::rename(ini + ".new", ini);
    }
    for (auto& conn : conns) {
      if (!conn->send(request("PING") + request("PING"))) ++wrong;
      for (int k = 0; k < 2; ++k)
        if (conn->reply() != (deny ? refused : pingReply())) ++wrong;
    }
  }
  std::ofstream(ini, std::ios::trunc) << base;
  EXPECT_EQ(wrong, 0);
  EXPECT_TRUE(pingsAnswered());
}

// Before a connection's caller is known its frames may be kMaxFrameBeforeAuth long: a frame of 16 MiB of
// separators, and frames of 16 MiB announced without the token, are refused at their header; slow senders
// within the bound hold what they sent and no more. Meanwhile pings on a kept connection and on a new one
// are answered, and the server's memory grows by little.
TEST_F(PortTest, FramesLongerThanTheirPhaseAllowsAreRefusedBeforeTheyCostMemory) {
  ASSERT_TRUE(pingsAnswered());
  const long long before = resident();

  const std::string announce16 = std::string("\x01\x00\x00\x00", 4);  // 16 MiB
  Raw separators(reg_.port);
  std::jthread flood([&] { separators.send(announce16 + std::string(net::kMaxFrame, net::kSep)); });
  std::vector<std::unique_ptr<Raw>> announcers, wrongTokens, drips;
  for (int i = 0; i < 100; ++i) {
    // announced, the start of a request, then nothing: waits for the token it may still prove
    announcers.push_back(std::make_unique<Raw>(reg_.port));
    EXPECT_TRUE(announcers.back()->send(announce16 + "QSRV1" + net::kSep));
    wrongTokens.push_back(std::make_unique<Raw>(reg_.port));
    EXPECT_TRUE(
        wrongTokens.back()->send(announce16 + "QSRV1" + net::kSep + std::string(32, '0') + net::kSep));
  }
  const uint32_t small = htonl(net::kMaxFrameBeforeAuth);
  for (int i = 0; i < 50; ++i) {
    drips.push_back(std::make_unique<Raw>(reg_.port));
    EXPECT_TRUE(drips.back()->send(std::string(reinterpret_cast<const char*>(&small), 4) + "QSRV1"));
  }
  std::atomic<bool> dripping{true};
  std::jthread dripper([&] {
    for (size_t at = 0; dripping && at < 4000; at += 100) {
      for (auto& d : drips) d->send(std::string(100, 'd'));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });

  EXPECT_TRUE(separators.closedByServer());
  for (auto& w : wrongTokens) EXPECT_TRUE(w->closedByServer());
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(pingsAnsweredInTime()) << i;
  // 250 connections in all, each holding at most a few KiB; the frame of separators alone once took a GiB
  const long long grown = resident() - before;
  EXPECT_LT(grown, 16ll << 20) << grown;
  dripping = false;
}

// Frames longer than 64 KiB of callers who proved the token share the port's budget (NetBufferMB, 16 here):
// of four frames of 9 MB sent at once, one is read while the others wait unread, so the server holds one
// frame, not four. Short requests never wait for the budget; when the first frame is served the others go
// on, and every one is answered.
TEST_F(PortTest, LongFramesShareTheBudgetAndWaitForIt) {
  ASSERT_TRUE(pingsAnswered());
  const long long before = resident();

  constexpr int kFrames = 4;
  const std::string bytes = request("PING", {std::string(9'000'000, 'p')});
  std::atomic<int> sentAllButLast{0}, answered{0};
  std::atomic<bool> go{false};
  {
    std::vector<std::jthread> senders;
    for (int i = 0; i < kFrames; ++i)
      senders.emplace_back([&] {
        Raw conn(reg_.port);
        if (!conn.send(std::string_view(bytes).substr(0, bytes.size() - 1))) return;
        ++sentAllButLast;
        while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (conn.send(std::string_view(bytes).substr(bytes.size() - 1)) && conn.reply() == pingReply())
          ++answered;
      });
    // one frame fills the budget; the others' senders are held back by TCP with most of theirs unsent
    EXPECT_TRUE(hvtest::waitFor([&] { return sentAllButLast >= 1; }, kWaitMs));
    EXPECT_TRUE(pingsAnsweredInTime());
    const long long grown = resident() - before;
    EXPECT_LT(grown, 16ll << 20) << grown;  // one frame and what goes with it; four would be 36 MB
    go = true;
  }
  EXPECT_EQ(answered, kFrames);
}

// A connection the server closes while another process holds a copy of its descriptor, as a task the
// server starts does from its fork to its exec: what the peer sends afterwards wakes nothing of the closed
// connection. Every handler answers afterwards (each new kept connection goes to the handler with the
// fewest), the one that had the connection among them, after what was sent on it.
TEST_F(PortTest, AClosedConnectionWhoseSocketLivesOnElsewhereIsForgotten) {
  Raw conn(reg_.port);
  ASSERT_TRUE(conn.send(request("PING")));
  ASSERT_EQ(conn.reply(), pingReply());  // kept by a handler now
  const int copy = copyServerSide(server_->pid(), conn.localPort());
  if (copy < 0) GTEST_SKIP() << "no descriptor of another process can be copied here";
  ASSERT_TRUE(conn.send(std::string("\x7f\xff\xff\xff", 4)));  // a length no frame may have
  EXPECT_TRUE(hvtest::waitFor([&] { return !holdsSocket(server_->pid(), copy); }, kWaitMs));
  for (int i = 0; i < 3; ++i) conn.send(request("PING"));
  ::shutdown(copy, SHUT_RDWR);
  std::vector<std::unique_ptr<Raw>> kept;
  for (int i = 0; i < 16; ++i) {
    kept.push_back(std::make_unique<Raw>(reg_.port));
    for (int k = 0; k < 2; ++k) {
      ASSERT_TRUE(kept.back()->send(request("PING"))) << i;
      ASSERT_EQ(kept.back()->reply(), pingReply()) << i;
    }
  }
  EXPECT_TRUE(server_->running());
  ::close(copy);
}

}  // namespace
