// The transport between programs and qserver: kept-open connections, the registry read once per change,
// and callers of other machines that prove the domain key and reach a server by its Server document.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <quillo/nquillo.h>
#include <quillo/qadmin.h>
#include <quillo/qnet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "net/handshake.h"
#include "net/net.h"
#include "os/net.h"
#include "testing/ports.h"
#include "testing/quillo.h"
#include "testing/servers.h"

namespace fs = std::filesystem;
using namespace quillo;

namespace {

class TransportTest : public hvtest::ServersTest {
 protected:
  void TearDown() override {
    net::closePool();
    hvtest::ServersTest::TearDown();
  }
};

TEST_F(TransportTest, OneConnectionServesManyRequestsWithinItsBoundAndIdleTimeOut) {
  const uint16_t port = hvtest::freeTcpPort();
  hvtest::Server& s = startServer(
      "CN=Keeper/O=Test",
      {{"ServerTCPPort", std::to_string(port)}, {"NetIdleTimeout", "60000"}, {"NetPoolSize", "3"}});
  runAs(s);
  net::PoolStats before = net::poolStats();
  for (int i = 0; i < 20; ++i) ASSERT_EQ(NSPingServer("Keeper", nullptr, nullptr), 0);
  net::PoolStats after = net::poolStats();
  EXPECT_EQ(after.opened - before.opened, 1u);
  EXPECT_EQ(after.reused - before.reused, 19u);
  EXPECT_EQ(after.idle, 1u);

  // Many at once open more, but only the bound is kept.
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i)
        if (NSPingServer("Keeper", nullptr, nullptr) != 0) ++failures;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_LE(net::poolStats().idle, 3u);
  EXPECT_GE(net::poolStats().idle, 1u);

  // The server restarts behind the kept connection, on the same port with a new token: the next request
  // finds the connection dead and makes it again, once, without the caller seeing anything.
  const std::string token = net::readRegistration(net::registrationPath(s.name()))->token;
  EXPECT_EQ(hvtest::console("restart server"), "Server restart in progress");
  ASSERT_TRUE(hvtest::waitFor([&] {
    auto r = net::readRegistration(net::registrationPath(s.name()));
    return r && r->token != token && r->state == "running";
  }));
  before = net::poolStats();
  EXPECT_EQ(NSPingServer("Keeper", nullptr, nullptr), 0);
  after = net::poolStats();
  EXPECT_EQ(after.reopened - before.reopened, 1u);
  EXPECT_EQ(after.opened - before.opened, 1u);
  EXPECT_EQ(hvtest::console("show server").find("Server name: CN=Keeper/O=Test"), 0u);
  // Unused longer than the client's idle time-out, a kept connection is not used again (this process reads
  // the server's settings file, which the console writes).
  EXPECT_EQ(hvtest::console("set config NetPoolIdleTimeout=200"), "NetPoolIdleTimeout=200");
  ASSERT_EQ(NSPingServer("Keeper", nullptr, nullptr), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  before = net::poolStats();
  ASSERT_EQ(NSPingServer("Keeper", nullptr, nullptr), 0);
  after = net::poolStats();
  EXPECT_EQ(after.opened - before.opened, 1u);
  EXPECT_EQ(after.reused, before.reused);
  EXPECT_EQ(after.idle, 1u);
}

// A server of one connection at a time on loopback: `serve` has each accepted connection, closed after it.
class FakeServer {
 public:
  explicit FakeServer(std::function<void(os::net::Socket)> serve) : serve_(std::move(serve)) {
    listener_ = os::net::tcp();
    os::net::bind(listener_, htonl(INADDR_LOOPBACK), 0);
    os::net::listen(listener_, 4);
    port_ = os::net::localPort(listener_);
    thread_ = std::thread([this] { run(); });
  }
  ~FakeServer() {
    stop_ = true;
    thread_.join();
    os::net::close(listener_);
  }
  uint16_t port() const { return port_; }

 private:
  void run() {
    while (!stop_) {
      if (os::net::waitReadable(listener_, 50) != 1) continue;
      os::net::Socket c = os::net::accept(listener_);
      if (c == os::net::kInvalid) continue;
      serve_(c);
      os::net::close(c);
    }
  }
  std::function<void(os::net::Socket)> serve_;
  os::net::Socket listener_ = os::net::kInvalid;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A fake registered as a server of this machine named CN=<name>/O=Test.
net::Registration registerFake(const std::string& name, uint16_t port) {
  net::Registration r;
  r.name = "CN=" + name + "/O=Test";
  r.abbreviated = name + "/Test";
  r.port = port;
  r.pid = static_cast<uint32_t>(::getpid());
  r.token = std::string(32, 'b');
  EXPECT_TRUE(net::writeRegistration(r));
  return r;
}

// Whether this process holds connections to `port` on loopback and the other end has closed every one
// (the end of its bytes or a reset is waiting to be read).
bool allClosedByTheServer(uint16_t port) {
  bool any = false;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(e.path().filename().c_str());
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET ||
        ntohs(peer.sin_port) != port)
      continue;
    any = true;
    char c;
    const long n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) return false;
  }
  return any;
}

// A read finds out by sending it, a request that may change something by looking before it sends: either
// way the connection is made again once and the caller sees nothing.
TEST_F(TransportTest, TheServerClosesConnectionsIdleLongerThanItsTimeOut) {
  hvtest::Server& s = startServer("CN=Closer/O=Test", {{"NetIdleTimeout", "150"}});
  runAs(s);
  for (const char* verb : {"PING", "DBMORE"}) {
    SCOPED_TRACE(verb);
    std::vector<std::string> res;
    ASSERT_EQ(NSPingServer("Closer", nullptr, nullptr), 0);
    // the server closes it after its idle time-out, later than that on a loaded machine
    ASSERT_TRUE(hvtest::waitFor([&] { return allClosedByTheServer(s.port()); }));
    net::PoolStats before = net::poolStats();
    // DBMORE of a cursor that does not exist: answered, and it changes nothing, but it is not sent twice
    EXPECT_EQ(net::request("Closer", *net::verbNamed(verb), {"no-such-cursor"}, 2000, res),
              std::string(verb) == "PING" ? 0 : QSTS_REMOTE | QERR_BAD_HANDLE);
    net::PoolStats after = net::poolStats();
    EXPECT_EQ(after.reopened - before.reopened, 1u);  // found closed by the server, made again
    EXPECT_EQ(after.opened - before.opened, 1u);
  }
}

// Bytes past the reply would be taken for the next request's reply: the reply is refused and the connection
// is not kept.
TEST_F(TransportTest, AReplyFollowedByBytesNeverAskedForIsRefused) {
  std::string ini = hvtest::makeServer(rootPath(), "CN=Self/O=Test");
  ASSERT_EQ(qcRuntimeInit(ini.c_str()), 0);
  fs::create_directories(net::networkDirectory());
  // each request answered with its reply and a second frame, in one send
  FakeServer fake([](os::net::Socket c) {
    std::vector<std::string> req;
    while (net::recvFrame(c, req, 2000) == net::FrameResult::Ok) {
      const std::string one(
          "\0\0\0\1"
          "0",
          5);  // a frame of one field: status 0
      const std::string two = one + one;
      if (os::net::send(c, two.data(), two.size()) != static_cast<long>(two.size())) break;
    }
  });
  const net::Registration r = registerFake("Chatty", fake.port());
  for (int i = 0; i < 2; ++i) {
    std::vector<std::string> res;
    EXPECT_EQ(net::request("Chatty", net::Verb::Info, {}, 2000, res), QERR_BAD_REPLY);
    EXPECT_EQ(net::poolStats().idle, 0u);
  }
  net::closePool();
  net::removeRegistration(r.name);
  qcRuntimeTerm();
}

// A thread that asks two servers in turn keeps a connection to each, and the connection of a thread that
// ended serves the next caller: none is made again.
TEST_F(TransportTest, ConnectionsOutliveTheServerAThreadAskedBeforeAndTheThreadItself) {
  std::string ini = hvtest::makeServer(rootPath(), "CN=Self/O=Test");
  ASSERT_EQ(qcRuntimeInit(ini.c_str()), 0);
  fs::create_directories(net::networkDirectory());
  auto answer = [](os::net::Socket c) {
    std::vector<std::string> req;
    while (net::recvFrame(c, req, 5000) == net::FrameResult::Ok)
      if (!net::sendFrame(c, {"0", "7", "1"}, 2000)) break;
  };
  FakeServer left(answer), right(answer);
  const net::Registration l = registerFake("Left", left.port()), r = registerFake("Right", right.port());
  const net::PoolStats before = net::poolStats();
  for (int i = 0; i < 10; ++i) {
    uint32_t load = 0;
    ASSERT_EQ(NSPingServer("Left", &load, nullptr), 0);
    EXPECT_EQ(load, 7u);
    ASSERT_EQ(NSPingServer("Right", nullptr, nullptr), 0);
  }
  net::PoolStats after = net::poolStats();
  EXPECT_EQ(after.opened - before.opened, 2u);
  EXPECT_EQ(after.reused - before.reused, 18u);
  EXPECT_EQ(after.idle, 2u);
  std::thread([] { EXPECT_EQ(NSPingServer("Left", nullptr, nullptr), 0); }).join();
  ASSERT_EQ(NSPingServer("Left", nullptr, nullptr), 0);
  after = net::poolStats();
  EXPECT_EQ(after.opened - before.opened, 2u);
  EXPECT_EQ(after.reused - before.reused, 20u);
  EXPECT_EQ(after.idle, 2u);
  net::closePool();
  EXPECT_EQ(net::poolStats().idle, 0u);
  net::removeRegistration(l.name);
  net::removeRegistration(r.name);
  qcRuntimeTerm();
}

// The registry is read again when a file changes, appears or goes, however soon after the last read.
TEST_F(TransportTest, RegistryReadsFollowChangedFiles) {
  std::string ini = hvtest::makeServer(rootPath(), "CN=Self/O=Test");
  ASSERT_EQ(qcRuntimeInit(ini.c_str()), 0);
  fs::create_directories(net::networkDirectory());
  net::Registration r;
  r.name = "CN=Paper/O=Test";
  r.abbreviated = "Paper/Test";
  r.port = 1111;
  r.pid = static_cast<uint32_t>(::getpid());
  r.token = std::string(32, 'a');
  net::Registration out;
  EXPECT_EQ(net::resolveServer("Paper", out), QERR_NO_PATH_TO_SERVER);
  ASSERT_TRUE(net::writeRegistration(r));
  ASSERT_EQ(net::resolveServer("Paper", out), 0);
  EXPECT_EQ(out.port, 1111);
  r.port = 2222;  // replaced as a server writes it
  ASSERT_TRUE(net::writeRegistration(r));
  ASSERT_EQ(net::resolveServer("Paper/Test", out), 0);
  EXPECT_EQ(out.port, 2222);
  {  // rewritten in place, same size
    std::string text;
    std::ifstream in(net::registrationPath(r.name));
    text.assign(std::istreambuf_iterator<char>(in), {});
    text.replace(text.find("port=2222"), 9, "port=3333");
    std::ofstream(net::registrationPath(r.name), std::ios::trunc) << text;
  }
  ASSERT_EQ(net::resolveServer("CN=Paper/O=Test", out), 0);
  EXPECT_EQ(out.port, 3333);
  net::removeRegistration(r.name);
  EXPECT_EQ(net::resolveServer("Paper", out), QERR_NO_PATH_TO_SERVER);
  qcRuntimeTerm();
}

// A server that answers the first request of each connection and drops the connection on the second without
// a reply, as a server that went away after it had the request; it records every verb.
class DroppingServer {
 public:
  uint16_t port() const { return server_.port(); }
  std::vector<std::string> verbs() {
    std::lock_guard lk(mu_);
    return verbs_;
  }

 private:
  void serve(os::net::Socket c) {
    for (int n = 0;; ++n) {
      std::vector<std::string> req;
      if (net::recvFrame(c, req, 2000) != net::FrameResult::Ok || req.size() < 4) return;
      {
        std::lock_guard lk(mu_);
        verbs_.push_back(req[3]);
      }
      if (n > 0 || !net::sendFrame(c, {"0", "100", "0"}, 2000)) return;
    }
  }
  std::mutex mu_;
  std::vector<std::string> verbs_;
  FakeServer server_{[this](os::net::Socket c) { serve(c); }};  // last: its thread uses the members above
};

// A kept connection lost after the server had the request: a request that changes nothing is sent again on
// a new connection; one that may have been carried out is not (a save or a delete would happen twice).
TEST_F(TransportTest, ALostReplyRepeatsOnlyRequestsThatChangeNothing) {
  std::string ini = hvtest::makeServer(rootPath(), "CN=Self/O=Test");
  ASSERT_EQ(qcRuntimeInit(ini.c_str()), 0);
  fs::create_directories(net::networkDirectory());
  struct Case {
    const char* verb;
    bool repeated;
  };
  for (const Case& c : {Case{"PING", true}, Case{"DBNOTE", true}, Case{"DBUPDATE", false},
                        Case{"DBDELETE", false}, Case{"DBMORE", false}, Case{"CONSOLE", false}}) {
    SCOPED_TRACE(c.verb);
    DroppingServer fake;
    const net::Registration r = registerFake("Dropper", fake.port());
    std::vector<std::string> res;
    ASSERT_EQ(net::request("Dropper", net::Verb::Info, {}, 2000, res), 0);  // the connection is kept
    const QSTATUS st = net::request("Dropper", *net::verbNamed(c.verb), {"x"}, 2000, res);
    std::vector<std::string> want{"INFO", c.verb};
    if (c.repeated) want.push_back(c.verb);
    EXPECT_EQ(fake.verbs(), want);
    EXPECT_EQ(st, c.repeated ? 0 : QERR_REMOTE_GONE);
    net::closePool();
    net::removeRegistration(r.name);
  }
  qcRuntimeTerm();
}

// Callers of another machine: the servers' registrations are hidden from them, they know the servers from
// the Server documents of their own address book, and each proves its name with its key (and the domain
// key), as the server proves its own.
class RemoteCallerTest : public TransportTest {
 protected:
  static constexpr const char* kKey = "correct horse battery staple";
  static constexpr const char* kGuarded = "CN=Guarded/O=Test";
  static constexpr const char* kBoss = "CN=Boss/O=Test";
  static constexpr const char* kOutsider = "CN=Outsider/O=Test";
  static inline const std::string kHello{net::nameOf(net::Verb::Hello)}, kAuth{net::nameOf(net::Verb::Auth)};

  void SetUp() override {
    TransportTest::SetUp();
    clientDir_ = rootPath() + "/client";
    fs::create_directories(clientDir_);
    guarded_ = &addServer(kGuarded, {{"ServerDomainKey", kKey},
                                     {"Administrators", kBoss},
                                     {"DenyAccess", "CN=Banned/O=Test"},
                                     {"ServerTasks", ""}});
    open_ = &addServer("CN=Keyless/O=Test");
    // the people the guarded server knows, each with a key file of its own
    const std::string book = guarded_->dataDir() + "/names.qsf";
    for (const char* who : {kBoss, kOutsider, "CN=Banned/O=Test"})
      ASSERT_EQ(admin::AddPerson(book, who, "", "", kGuarded, "", "", keyFile(who)), 0) << who;
    // a person only another book knows, and another server the guarded one knows
    ASSERT_EQ(admin::CreateDatabase(clientDir_ + "/other.qsf", "", "names"), 0);
    ASSERT_EQ(admin::AddPerson(clientDir_ + "/other.qsf", "CN=Stranger/O=Test", "", "", kGuarded, "", "",
                               keyFile("CN=Stranger/O=Test")),
              0);
    ASSERT_EQ(admin::AddPerson(clientDir_ + "/other.qsf", "CN=Other/O=Test", "", "", kGuarded, "", "",
                               keyFile("CN=Other/O=Test")),
              0);
    ASSERT_EQ(admin::AddServer(
                  book, "CN=Other/O=Test",
                  {{"PublicKey", admin::ItemValue::text(admin::PublicKeyOf(keyFile("CN=Other/O=Test")))}}),
              0);
    ASSERT_TRUE(guarded_->start());
    ASSERT_TRUE(open_->start());
    guardedPort_ = guarded_->port();
    keylessPort_ = open_->port();
    ASSERT_TRUE(guardedPort_ && keylessPort_);
    fs::remove(net::registrationPath(guarded_->name()));
    fs::remove(net::registrationPath(open_->name()));
  }

  std::string keyFile(const std::string& who) const {
    return clientDir_ + "/" + net::registrationKey(who) + ".key";
  }

  // This process as a client of another machine named `identity`, proving it with `key` (a key file, "" for
  // none) and holding `domainKey`.
  void client(const std::string& identity, const std::string& key, const std::string& domainKey = kKey) {
    qcRuntimeTerm();
    net::closePool();
    std::string ini = clientDir_ + "/" + std::to_string(++clients_) + ".ini";
    std::ofstream(ini) << "[Quillo]\nDirectory=" << clientDir_ << "\nUserName=" << identity
                       << "\nKeyFileName=" << key << "\nServerDomainKey=" << domainKey
                       << "\nNetTimeout=3000\n";
    ASSERT_EQ(qcRuntimeInit(ini.c_str()), 0);
  }

  void addServerDocument(const hvtest::Server& s, uint16_t port) {
    std::string book = clientDir_ + "/names.qsf";
    if (!fs::exists(book)) {
      ASSERT_EQ(admin::CreateDatabase(book, "Address Book", "names"), 0);
    }
    ASSERT_EQ(admin::AddServer(
                  book, s.name(),
                  {{"Ports", admin::ItemValue::textList({"NETBIOS", "TCPIP"})},
                   {"NetAddresses", admin::ItemValue::textList({"10.9.9.9", "127.0.0.1"})},
                   {"NetPorts", admin::ItemValue::textList({"1", std::to_string(port)})},
                   {"PublicKey", admin::ItemValue::text(admin::PublicKeyOf(s.dataDir() + "/server.key"))}}),
              0);
  }

  // A connection made by hand, for what no well-behaved client sends.
  struct Raw {
    os::net::Socket s = os::net::kInvalid;
    explicit Raw(uint16_t port) {
      s = os::net::tcp();
      EXPECT_TRUE(os::net::connect(s, htonl(INADDR_LOOPBACK), port, 2000));
    }
    ~Raw() { os::net::close(s); }
    std::vector<std::string> ask(const std::vector<std::string>& fields) {
      std::vector<std::string> reply;
      if (!net::sendFrame(s, fields, 2000) || net::recvFrame(s, reply, 2000) != net::FrameResult::Ok)
        return {};
      return reply;
    }
    bool closedByPeer() {
      char c;
      return os::net::waitReadable(s, 2000) == 1 && os::net::recv(s, &c, 1) <= 0;
    }
    // A frame's header announcing `length`, then `start` of its payload and nothing more.
    bool announce(uint32_t length, const std::string& start) {
      const uint32_t be = htonl(length);
      std::string bytes(reinterpret_cast<const char*>(&be), 4);
      bytes += start;
      return os::net::send(s, bytes.data(), bytes.size()) == static_cast<long>(bytes.size());
    }
  };
  // HELLO, then the AUTH frame that proves `identity` with the key of `keyOwner`'s file; AUTH's reply.
  std::vector<std::string> authenticate(Raw& raw, const std::string& identity, const std::string& keyOwner,
                                        const std::string& domainKey,
                                        std::vector<std::string>* sent = nullptr) {
    const std::string cn(64, 'c');
    auto hello = raw.ask({net::kMagic, "", identity, kHello, cn});
    EXPECT_EQ(hello.size(), 3u);
    if (hello.size() < 3) return {};
    auto key = net::loadKeyFile(keyFile(keyOwner));
    EXPECT_TRUE(key);
    if (!key) return {};
    std::vector<std::string> auth{net::kMagic, "", identity, kAuth};
    for (auto& f : net::clientProof(*key, domainKey, hello[1], cn, identity, kGuarded)) auth.push_back(f);
    if (sent) *sent = auth;
    return raw.ask(auth);
  }

  // No remote console request was carried out: the server's log has no session, and no task runs.
  void expectNothingDone() {
    runAsGuarded();
    EXPECT_EQ(hvtest::console(kGuarded, "show tasks").find("TestTask"), std::string::npos);
    int sessions = 0;
    hvtest::forEachDoc(guarded_->dataDir() + "/log.qsf", [&](QNOTEHANDLE n) {
      if (hvtest::itemText(n, "Form") == "Session") ++sessions;
    });
    EXPECT_EQ(sessions, 0);
  }
  // This process as a program of the guarded server's machine, with its registration back.
  void runAsGuarded() {
    qcRuntimeTerm();
    net::closePool();
    ASSERT_EQ(qcRuntimeInit(guarded_->ini().c_str()), 0);
  }

  hvtest::Server* guarded_ = nullptr;
  hvtest::Server* open_ = nullptr;
  uint16_t guardedPort_ = 0, keylessPort_ = 0;
  std::string clientDir_;
  int clients_ = 0;
};

TEST_F(RemoteCallerTest, ReachesAServerThroughItsServerDocumentAndProvesItsNameByItsKey) {
  client(kOutsider, keyFile(kOutsider));
  EXPECT_EQ(NSPingServer("Guarded", nullptr, nullptr), QERR_NO_PATH_TO_SERVER);  // neither knows it
  {
    // A document that gives the server another's key: whoever answers there cannot prove the name, and the
    // client takes nothing it says.
    const std::string book = clientDir_ + "/names.qsf";
    ASSERT_EQ(admin::CreateDatabase(book, "Address Book", "names"), 0);
    QNOTEID wrong = 0;
    ASSERT_EQ(
        admin::WriteDocument(
            book, "Server",
            {{"ServerName", admin::ItemValue::text(kGuarded)},
             {"Ports", admin::ItemValue::textList({"TCPIP"})},
             {"NetAddresses", admin::ItemValue::textList({"127.0.0.1"})},
             {"NetPorts", admin::ItemValue::textList({std::to_string(guardedPort_)})},
             {"PublicKey", admin::ItemValue::text(admin::PublicKeyOf(open_->dataDir() + "/server.key"))}},
            &wrong),
        0);
    EXPECT_EQ(NSPingServer("Guarded", nullptr, nullptr), QERR_REQUEST_REJECTED);
    EXPECT_EQ(net::poolStats().idle, 0u) << "no connection kept to it";
    QDBHANDLE db = 0;
    ASSERT_EQ(QSFDbOpen(book.c_str(), &db), 0);
    ASSERT_EQ(QSFNoteDelete(db, wrong, 0), 0);
    QSFDbClose(db);
  }
  addServerDocument(*guarded_, guardedPort_);
  addServerDocument(*open_, keylessPort_);
  net::PoolStats before = net::poolStats();
  EXPECT_EQ(NSPingServer("Guarded", nullptr, nullptr), 0);
  EXPECT_EQ(NSPingServer("Guarded/Test", nullptr, nullptr), 0);
  EXPECT_EQ(net::poolStats().opened - before.opened, 1u);  // one handshake, then the kept connection
  uint16_t build = 0;
  EXPECT_EQ(QSFGetServerLatency("Guarded", 0, nullptr, nullptr, &build), 0);
  EXPECT_EQ(build, 190);
  QSTATUS st = 0;
  hvtest::console("Guarded", "show server", &st);
  EXPECT_EQ(st, QERR_NO_CONSOLE_ACCESS);  // an outsider is no administrator
  EXPECT_EQ(NSPingServer("Keyless", nullptr, nullptr), QERR_REQUEST_REJECTED);  // serves local programs only

  client(kBoss, keyFile(kBoss));
  EXPECT_EQ(hvtest::console("Guarded", "show server").find("Server name: CN=Guarded/O=Test"), 0u);
  EXPECT_NE(hvtest::console("Guarded", "show users").find(kBoss), std::string::npos);
  EXPECT_EQ(hvtest::console("Guarded", "show config ServerDomainKey"), "ServerDomainKey=(set)");

  client("CN=Banned/O=Test", keyFile("CN=Banned/O=Test"));
  EXPECT_EQ(NSPingServer("Guarded", nullptr, nullptr), QERR_SERVER_DENIED);
}

// Every caller that cannot prove what it claims is refused before any request: nothing is read, nothing
// changed, no program started (the console's "load" is what each asks for).
TEST_F(RemoteCallerTest, RefusesEveryCallerThatCannotProveItsName) {
  client(kOutsider, keyFile(kOutsider));
  addServerDocument(*guarded_, guardedPort_);
  struct Case {
    const char* what;
    std::string identity, key, domainKey;
    QSTATUS status;
  };
  const Case cases[] = {
      {"no key", kBoss, "", kKey, QERR_REQUEST_REJECTED},
      {"a key not in the address book", "CN=Stranger/O=Test", keyFile("CN=Stranger/O=Test"), kKey,
       QERR_REQUEST_REJECTED},
      {"a valid key claiming another name", kBoss, keyFile(kOutsider), kKey, QERR_REQUEST_REJECTED},
      {"a server claiming to be the serving server", kGuarded, keyFile("CN=Other/O=Test"), kKey,
       QERR_REQUEST_REJECTED},
      {"the right key without the domain key", kBoss, keyFile(kBoss), "", QERR_REQUEST_REJECTED},
      {"the right key with a wrong domain key", kBoss, keyFile(kBoss), "a wrong key", QERR_REQUEST_REJECTED},
      {"a person without rights", kOutsider, keyFile(kOutsider), kKey, QERR_NO_CONSOLE_ACCESS},
      {"another server, proven, but no administrator", "CN=Other/O=Test", keyFile("CN=Other/O=Test"), kKey,
       QERR_NO_CONSOLE_ACCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    client(c.identity, c.key, c.domainKey);
    QSTATUS st = 0;
    EXPECT_EQ(hvtest::console("Guarded", "load qtesttaskprog", &st), "");
    EXPECT_EQ(st, c.status);
    // (a process that names itself the server takes the server's paths for its own files)
    if (c.status == QERR_REQUEST_REJECTED && c.identity != kGuarded) {
      QDBHANDLE db = 0;
      EXPECT_EQ(QSFDbOpen("CN=Guarded/O=Test!!names.qsf", &db), QERR_REQUEST_REJECTED);
      if (db) QSFDbClose(db);
    }
  }
  expectNothingDone();
}

TEST_F(RemoteCallerTest, RefusesReplayedProofsAndTakesTheIdentityFromTheHandshake) {
  std::vector<std::string> seen;
  {
    Raw raw(guardedPort_);
    ASSERT_EQ(authenticate(raw, kOutsider, kOutsider, kKey, &seen).at(0), "0");
    // The request names the administrator; the connection proved the outsider.
    EXPECT_EQ(raw.ask({net::kMagic, "", kBoss, "CONSOLE", "show server"}),
              std::vector<std::string>{std::to_string(QERR_NO_CONSOLE_ACCESS)});
    EXPECT_EQ(raw.ask({net::kMagic, "", kOutsider, "PING"}).at(0), "0");
    // A second proof on the connection (its nonce is spent) ends it.
    EXPECT_EQ(raw.ask(seen), std::vector<std::string>{std::to_string(QERR_REQUEST_REJECTED)});
    EXPECT_TRUE(raw.closedByPeer());
  }
  {  // The proof seen on that connection, on a new one: after its own HELLO, and without one.
    Raw raw(guardedPort_);
    auto hello = raw.ask({net::kMagic, "", kOutsider, kHello, std::string(64, 'c')});
    ASSERT_EQ(hello.size(), 3u);
    EXPECT_EQ(raw.ask(seen), std::vector<std::string>{std::to_string(QERR_REQUEST_REJECTED)});
    EXPECT_TRUE(raw.closedByPeer());
  }
  {
    Raw raw(guardedPort_);
    EXPECT_EQ(raw.ask(seen), std::vector<std::string>{std::to_string(QERR_REQUEST_REJECTED)});
  }
  {  // Without a handshake nothing is served.
    Raw raw(guardedPort_);
    EXPECT_EQ(raw.ask({net::kMagic, "", kBoss, "PING"}),
              std::vector<std::string>{std::to_string(QERR_REQUEST_REJECTED)});
  }
  {  // Another's signature, and a signature made for another name.
    Raw raw(guardedPort_);
    EXPECT_EQ(authenticate(raw, kBoss, kOutsider, kKey),
              std::vector<std::string>{std::to_string(QERR_REQUEST_REJECTED)});
    EXPECT_TRUE(raw.closedByPeer());
  }
  {  // Before its caller is proven a connection's frames are small: a longer one ends it at its header,
     // before HELLO (the reader's) and after it (its handler's); one within the bound is only refused.
    Raw before(guardedPort_);
    EXPECT_TRUE(
        before.announce(net::kMaxFrameBeforeAuth + 1, std::string(net::kMagic) + net::kSep + net::kSep));
    EXPECT_TRUE(before.closedByPeer());
    Raw after(guardedPort_);
    ASSERT_EQ(after.ask({net::kMagic, "", kOutsider, kHello, std::string(64, 'c')}).size(), 3u);
    EXPECT_TRUE(after.announce(net::kMaxFrame, std::string(net::kMagic) + net::kSep + net::kSep));
    EXPECT_TRUE(after.closedByPeer());
    Raw within(guardedPort_);
    EXPECT_EQ(
        within.ask({net::kMagic, "", kOutsider, "PING", std::string(net::kMaxFrameBeforeAuth - 64, 'p')}),
        std::vector<std::string>{std::to_string(QERR_REQUEST_REJECTED)});
  }
  {  // A server without a domain key answers no HELLO.
    Raw raw(keylessPort_);
    EXPECT_EQ(raw.ask({net::kMagic, "", kBoss, kHello, std::string(64, 'c')}),
              std::vector<std::string>{std::to_string(QERR_REQUEST_REJECTED)});
  }
  // The server's answer to a right proof is its own signature, checked against its key.
  {
    Raw raw(guardedPort_);
    const std::string cn(64, 'd');
    auto hello = raw.ask({net::kMagic, "", kBoss, kHello, cn});
    ASSERT_EQ(hello.size(), 3u);
    auto key = net::loadKeyFile(keyFile(kBoss));
    ASSERT_TRUE(key);
    std::vector<std::string> auth{net::kMagic, "", kBoss, kAuth};
    for (auto& f : net::clientProof(*key, kKey, hello[1], cn, kBoss, kGuarded)) auth.push_back(f);
    auto ok = raw.ask(auth);
    ASSERT_EQ(ok.size(), 3u);
    ok.erase(ok.begin());
    const std::string serverKey = admin::PublicKeyOf(guarded_->dataDir() + "/server.key");
    EXPECT_TRUE(net::serverProven(ok, serverKey, kKey, hello[1], cn, kBoss, kGuarded));
    EXPECT_FALSE(
        net::serverProven(ok, admin::PublicKeyOf(keyFile(kBoss)), kKey, hello[1], cn, kBoss, kGuarded));
    EXPECT_FALSE(net::serverProven(ok, serverKey, kKey, hello[1], cn, kOutsider, kGuarded));
    EXPECT_EQ(raw.ask({net::kMagic, "", kOutsider, "CONSOLE", "show server"}).at(0), "0");
  }
}

// A name stays proven on a kept connection only while the serving server's address books give it the key it
// proved: removed, or replaced by another, the connection's next request is refused and the connection
// ends. A connection of another name is served on.
TEST_F(RemoteCallerTest, AKeptConnectionWhoseKeyLeavesTheAddressBookIsRefusedAtItsNextRequest) {
  const std::string book = guarded_->dataDir() + "/names.qsf";
  constexpr const char* kRekeyed = "CN=Rekeyed/O=Test";
  ASSERT_EQ(admin::AddPerson(book, kRekeyed, "", "", kGuarded, "", "", keyFile(kRekeyed)), 0);
  struct Case {
    const char* who;
    bool stays;
    std::function<void(QDBHANDLE db, QNOTEID person)> change;  // of the person's document
  };
  const std::string otherKey = admin::PublicKeyOf(keyFile("CN=Stranger/O=Test"));
  const Case cases[] = {
      {kOutsider, false, [](QDBHANDLE db, QNOTEID id) { ASSERT_EQ(QSFNoteDelete(db, id, 0), 0); }},
      {kRekeyed, false,
       [&](QDBHANDLE db, QNOTEID id) {
         QNOTEHANDLE n = 0;
         ASSERT_EQ(QSFNoteOpen(db, id, 0, &n), 0);
         ASSERT_EQ(QSFItemSetText(n, "PublicKey", otherKey.data(), static_cast<uint16_t>(otherKey.size())),
                   0);
         ASSERT_EQ(QSFNoteUpdate(n, 0), 0);
         QSFnoteClose(n);
       }},
      {kBoss, true, nullptr},
  };
  std::vector<std::unique_ptr<Raw>> kept;
  for (const Case& c : cases) {
    kept.push_back(std::make_unique<Raw>(guardedPort_));
    ASSERT_EQ(authenticate(*kept.back(), c.who, c.who, kKey).at(0), "0") << c.who;
    EXPECT_EQ(kept.back()->ask({net::kMagic, "", c.who, "PING"}).at(0), "0") << c.who;
  }
  hvtest::withDb(book, [&](QDBHANDLE db) {
    for (const Case& c : cases) {
      if (!c.change) continue;
      QNOTEID person = 0;
      hvtest::forEachDoc(book, [&](QNOTEHANDLE n) {
        char first[256] = "";
        QSFItemGetTextListEntry(n, "FullName", 0, first, sizeof first);
        if (std::string(first) == c.who) qcNoteHeaderGet(n, QHDR_ID, &person);
      });
      ASSERT_NE(person, 0u) << c.who;
      c.change(db, person);
    }
  });
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].who);
    const auto reply = kept[i]->ask({net::kMagic, "", cases[i].who, "PING"});
    if (cases[i].stays) {
      EXPECT_EQ(reply.at(0), "0");
    } else {
      EXPECT_EQ(reply, std::vector<std::string>{std::to_string(QERR_REQUEST_REJECTED)});
      EXPECT_TRUE(kept[i]->closedByPeer());
    }
  }
}

}  // namespace
