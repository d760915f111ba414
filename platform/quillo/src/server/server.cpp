// server: start and stop sequence, the request port with its handler threads, statistics and the log.
#include "server/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <quillo/nquillo.h>
#include <quillo/qadmin.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string_view>

#include "admin/serverlog.h"
#include "admin/statefile.h"
#include "admin/stats.h"
#include "net/verbs.h"
#include "os/net.h"
#include "os/text.h"
#include "runtime/runtime.h"
#include "serve/dbserve.h"
#include "time/qtime.h"

namespace fs = std::filesystem;

namespace quillo::server {

std::atomic<bool> g_signalStop{false};

namespace {

// Intervals on a clock that does not jump with the wall clock.
int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A setting in seconds, fractions allowed (tests use short windows), in milliseconds; what is not a positive
// number gives the default.
int64_t secondsSettingMs(std::string_view name, double fallback) {
  double s = fallback;
  if (auto v = rt::setting(name); v && !v->empty()) {
    char* end = nullptr;
    double d = std::strtod(v->c_str(), &end);
    if (end != v->c_str() && std::isfinite(d) && d > 0) s = std::min(d, 1e9);
  }
  return std::max<int64_t>(static_cast<int64_t>(s * 1000), 1);
}

void statNumber(const char* name, uint32_t v) {
  StatUpdate("Server", name, STAT_CREATE, STAT_TYPE_NUMBER, &v);
}

}  // namespace

Server::Server(std::string iniPath, std::vector<std::string> argv)
    : ini_(std::move(iniPath)),
      argv_(std::move(argv)),
      // The platform's clock, so that the hours follow what qcTimeNow tells the tasks.
      trans_(nowMs,
             [] {
               return TransactionStats::Windows{secondsSettingMs("StatsInterval", 60),
                                                secondsSettingMs("StatsUsersInterval", 15 * 60)};
             }),
      hourly_([] { return time::unixSeconds(time::now()); }, rt::setting) {}

Server::~Server() {
  stopTranscript();
  {
    std::lock_guard lk(queueMu_);
    stopping_ = true;
  }
  queueCv_.notify_all();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

void Server::log(const std::string& text) {
  AddInLogMessageText(text.c_str(), 0);
  std::fprintf(stdout, "%s\n", text.c_str());
  std::fflush(stdout);
}

void Server::requestStop() {
  stopping_ = true;
}

int Server::run() {
  int rc = start();
  if (rc != 0) return rc;
  serveLoop();
  stopSequence();
  return 0;
}

int Server::start() {
  std::string iniAbs = ini_.empty() ? std::string() : fs::absolute(ini_).lexically_normal().string();
  if (QSTATUS st = rt::start(iniAbs, argv_)) {
    std::fprintf(stderr, "qserver: cannot read the settings file or its data directory (status %u)\n", st);
    return 1;
  }
  ini_ = rt::settingsPath();
  dataDir_ = rt::dataDirectory();
  auto sn = rt::setting("ServerName");
  if (!sn || os::text::trim(*sn).empty()) {
    std::fprintf(stderr, "qserver: the settings file %s names no ServerName\n", ini_.c_str());
    rt::stop();
    return 1;
  }
  name_ = rt::identity();
  build_ = static_cast<uint32_t>(rt::settingLong("ServerBuild", 190));
  busy_ = rt::settingLong("ServerBusy", 0) != 0;
  restricted_ = rt::settingLong("ServerRestricted", 0) != 0;
  loadIndex_ = static_cast<uint32_t>(rt::settingLong("ServerLoadIndex", 100));
  if (auto a = rt::setting("ServerTCPAddress"); a && !os::text::trim(*a).empty())
    address_ = os::text::trim(*a);
  logDb_ = rt::setting("Log").value_or("log.qsf");
  if (logDb_.empty()) logDb_ = "log.qsf";

  std::string stateDir = dataDir_ + "/.qserver";
  std::error_code ec;
  if (fs::create_directories(stateDir, ec)) ::chmod(stateDir.c_str(), 0770);
  lock_.reset(::open((stateDir + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0660));
  if (!lock_ || ::flock(lock_.get(), LOCK_EX | LOCK_NB) != 0) {
    std::fprintf(stderr, "Another server is running on data directory %s\n", dataDir_.c_str());
    rt::stop();
    return 2;
  }

  ensureDatabases();
  admin::keepLogOpen(true);
  admin::resetState();

  auto ip = os::net::resolveIPv4(address_);
  long port = rt::settingLong("ServerTCPPort", 0);
  listener_.reset(os::net::tcp());
  if (!ip || port < 0 || port > 65535 || !listener_ || !os::net::setReuseAddress(listener_.get()) ||
      !os::net::bind(listener_.get(), *ip, static_cast<uint16_t>(port)) ||
      !os::net::listen(listener_.get(), 64)) {
    std::fprintf(stderr, "qserver: cannot bind %s:%ld: %s\n", address_.c_str(), port,
                 os::net::errorText(os::net::lastError()).c_str());
    rt::stop();
    return 3;
  }
  port_ = os::net::localPort(listener_.get());
  if (int p[2]; ::pipe2(p, O_CLOEXEC | O_NONBLOCK) == 0) {
    wakeRead_.reset(p[0]);
    wakeWrite_.reset(p[1]);
  } else {
    std::fprintf(stderr, "qserver: no pipe for the request port\n");
    rt::stop();
    return 3;
  }
  startTranscript();
  started_ = static_cast<int64_t>(std::time(nullptr));
  token_ = net::newToken();
  net::Registration reg;
  reg.name = name_;
  char abbr[256] = {};
  uint16_t len = 0;
  reg.abbreviated =
      DNAbbreviate(0, nullptr, name_.c_str(), abbr, sizeof abbr, &len) ? name_ : std::string(abbr);
  reg.address = address_;
  reg.port = port_;
  reg.datadir = dataDir_;
  reg.ini = ini_;
  reg.pid = static_cast<uint32_t>(::getpid());
  reg.token = token_;
  reg.build = build_;
  reg.started = started_;
  if (token_.empty() || !net::writeRegistration(reg)) {
    std::fprintf(stderr, "qserver: cannot write the registration under %s\n",
                 net::networkDirectory().c_str());
    rt::stop();
    return 1;
  }
  registered_ = true;

  log("Server started: " + name_ + ", build " + std::to_string(build_) + ", port " + std::to_string(port_));
  StatUpdate("Server", "Name", STAT_CREATE, STAT_TYPE_TEXT, name_.c_str());
  statNumber("Version.Build", build_);
  TIMEDATE t;
  qcTimeNow(&t);
  StatUpdate("Server", "Time.Start", STAT_CREATE, STAT_TYPE_TIME, &t);
  publishStatistics();
  QHANDLE line = AddInCreateStatusLine("Database Server");
  AddInSetStatusLine(line, "Listening for connect requests on TCPIP");

  for (int i = 0; i < kHandlers; ++i) threads_.emplace_back([this] { workerLoop(); });
  threads_.emplace_back([this] { acceptLoop(); });

  for (const auto& t : os::text::splitList(rt::setting("ServerTasks").value_or(""), ",")) {
    Reply r = loadTask(t);
    if (r.status) log(r.text);
  }
  hourly_.start();
  return 0;
}

void Server::ensureDatabases() {
  std::error_code ec;
  auto books = os::text::splitList(rt::setting("NAMES").value_or("names"), ",");
  if (books.empty()) books.push_back("names");
  for (size_t i = 0; i < books.size(); ++i) {
    std::string p = dataDir_ + "/" + books[i];
    if (fs::path(p).extension().empty()) p += ".qsf";
    if (fs::exists(p, ec)) continue;
    if (admin::CreateDatabase(p, "Address Book", "names")) continue;
    if (i == 0)
      admin::AddServer(p, name_,
                       {{"Ports", admin::ItemValue::textList({"TCPIP"})},
                        {"NetAddresses", admin::ItemValue::textList({address_})},
                        {"Administrator", admin::ItemValue::textList({name_})}});
    admin::SetAcl(p, "-Default-", ACL_LEVEL_READER, 5);
    admin::SetAcl(p, name_, ACL_LEVEL_MANAGER, 1);
    admin::SetAcl(p, "LocalDomainServers", ACL_LEVEL_MANAGER, 4);
  }
  std::string logPath = fs::path(logDb_).is_absolute() ? logDb_ : dataDir_ + "/" + logDb_;
  if (!fs::exists(logPath, ec) && !admin::CreateDatabase(logPath, "Server Log", "log")) {
    admin::SetAcl(logPath, "-Default-", ACL_LEVEL_READER, 5);
    admin::SetAcl(logPath, name_, ACL_LEVEL_MANAGER, 1);
  }
  long boxes = rt::settingLong("MailBoxes", 1);
  if (boxes < 1) boxes = 1;
  if (boxes > 32) boxes = 32;
  for (long i = 1; i <= boxes; ++i) {
    std::string p = dataDir_ + (i == 1 ? std::string("/mail.box") : "/mail" + std::to_string(i) + ".box");
    if (!fs::exists(p, ec) && !admin::CreateDatabase(p, "Mailbox", "mailbox"))
      admin::SetAcl(p, "-Default-", ACL_LEVEL_AUTHOR, 5);
  }
}

void Server::serveLoop() {
  int64_t lastStats = nowMs(), lastHourly = lastStats;
  while (!stopping_ && !g_signalStop) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    reapTasks();
    int64_t n = nowMs();
    long every = rt::settingLong("StatsPublishInterval", 1000);
    if (n - lastStats >= std::clamp<long>(every, 20, 60000)) {
      lastStats = n;
      publishStatistics();
    }
    if (n - lastHourly >= 1000) {
      lastHourly = n;
      loadHourlyTasks();
    }
  }
}

void Server::loadHourlyTasks() {
  for (const auto& t : os::text::splitList(hourly_.due(), ",")) {
    Reply r = loadTask(t);
    if (r.status) log(r.text);
  }
}

void Server::publishStatistics() {
  statNumber("Tasks", static_cast<uint32_t>(taskCount()));
  TransactionStats::Figures f = trans_.figures();
  statNumber("Trans.Total", f.total);
  statNumber("Trans.PerMinute", f.perMinute);
  statNumber("Trans.PerMinute.Peak", f.peak);
  statNumber("Users", f.users);
}

void Server::stopSequence() {
  log("Server shutdown in progress");
  if (registered_) {
    net::Registration reg;
    if (auto r = net::readRegistration(net::registrationPath(name_));
        r && r->pid == static_cast<uint32_t>(getpid())) {
      r->state = "stopping";
      net::writeRegistration(*r);
    }
  }
  {
    std::lock_guard lk(tasksMu_);
    for (auto& t : tasks_) {
      static const char quit[] = "QUIT\n";
      if (t.control) [[maybe_unused]]
        auto n = ::write(t.control.get(), quit, sizeof quit - 1);
    }
  }
  long waitS = rt::settingLong("ServerShutdownWait", 30);
  if (waitS < 0) waitS = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(waitS);
  while (taskCount() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    reapTasks();
  }
  auto signalAll = [this](int sig) {
    std::lock_guard lk(tasksMu_);
    for (auto& t : tasks_) ::kill(static_cast<pid_t>(t.pid), sig);
  };
  if (taskCount() > 0) {
    signalAll(SIGTERM);
    auto killAt = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (taskCount() > 0 && std::chrono::steady_clock::now() < killAt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      reapTasks();
    }
    if (taskCount() > 0) signalAll(SIGKILL);
    while (taskCount() > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      reapTasks();
    }
  }
  {
    std::lock_guard lk(queueMu_);
    stopping_ = true;
  }
  queueCv_.notify_all();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
  queue_.clear();  // read after the handlers had ended; their connections close as they go
  returned_.clear();
  listener_.reset();
  stopTranscript();
  if (registered_) {
    if (auto r = net::readRegistration(net::registrationPath(name_));
        r && r->pid == static_cast<uint32_t>(getpid()))
      net::removeRegistration(name_);
    registered_ = false;
  }
  log("Server shutdown complete");
  admin::keepLogOpen(false);
  rt::stop();
  lock_.reset();
  if (restart_) {
    std::vector<char*> args;
    for (auto& a : argv_) args.push_back(a.data());
    args.push_back(nullptr);
    std::fflush(nullptr);
    ::execv("/proc/self/exe", args.data());
    std::fprintf(stderr, "qserver: restart failed\n");
  }
}

// ---- the port ----

// Requests are read by this one thread from every connection at once, as their bytes arrive, and only whole
// requests go to the handler threads: a peer that connects and sends nothing, or drips its request, holds a
// slot of this loop until its deadline, never a handler. A new connection's request header (the frame's
// length) must come within NetHeaderTimeout, each whole request within NetTimeout of its first byte; between
// requests a connection stays open up to NetIdleTimeout. At most kMaxPendingConnections wait here.
void Server::acceptLoop() {
  using Clock = std::chrono::steady_clock;
  using State = net::FrameAssembler::State;
  std::vector<std::unique_ptr<Connection>> conns;
  auto drop = [&](size_t i) { conns.erase(conns.begin() + static_cast<std::ptrdiff_t>(i)); };
  std::vector<pollfd> fds;
  char buf[16384];
  while (!stopping_ && !g_signalStop) {
    rt::SettingsScope settings;
    const int headerMs = static_cast<int>(std::clamp(rt::settingLong("NetHeaderTimeout", 2000), 1L, 600000L));
    long netMs = rt::settingLong("NetTimeout", 10000);
    if (netMs <= 0) netMs = 10000;
    const long idleMs = std::clamp(rt::settingLong("NetIdleTimeout", 60000), 1L, 86400000L);
    Clock::time_point now = Clock::now();
    // The first byte of a request holds a connection to the request's deadlines.
    auto started = [&](Connection& c) {
      c.served = false;
      c.headerBy = now + std::chrono::milliseconds(headerMs);
      c.requestBy = now + std::chrono::milliseconds(netMs);
    };
    // Takes bytes; a whole request goes to the handlers with its connection.
    auto take = [&](size_t i, const char* data, size_t n) {
      Connection& c = *conns[i];
      size_t used = c.frame.feed(data, n);
      if (c.frame.state() == State::Bad) return drop(i);
      if (c.frame.state() != State::Done) return;
      c.carry.assign(data + used, n - used);  // a request sent before the reply to this one
      {
        std::lock_guard lk(queueMu_);
        queue_.push_back({std::move(conns[i]), c.frame.fields()});
        queued_.store(queue_.size(), std::memory_order_relaxed);
      }
      queueCv_.notify_one();
      drop(i);
    };
    {
      std::lock_guard lk(queueMu_);
      for (auto& c : returned_) {
        if (c->partial) {
          // a request begun while its handler waited: its deadlines run from here
          c->partial = false;
          started(*c);
        } else {
          c->served = true;
          c->frame = net::FrameAssembler{};
          c->idleBy = now + std::chrono::milliseconds(idleMs);
        }
        conns.push_back(std::move(c));
      }
      returned_.clear();
    }
    for (size_t i = conns.size(); i-- > 0;) {
      if (!conns[i]->served || conns[i]->carry.empty()) continue;
      std::string carry = std::move(conns[i]->carry);
      conns[i]->carry.clear();
      started(*conns[i]);
      take(i, carry.data(), carry.size());
    }

    Clock::time_point next = now + std::chrono::milliseconds(100);
    fds.assign(1, pollfd{listener_.get(), POLLIN, 0});
    fds.push_back(pollfd{wakeRead_.get(), POLLIN, 0});
    for (const auto& c : conns) {
      fds.push_back(pollfd{c->fd.get(), POLLIN, 0});
      next = std::min(next, c->served                   ? c->idleBy
                            : c->frame.headerComplete() ? c->requestBy
                                                        : std::min(c->headerBy, c->requestBy));
    }
    int wait = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(next - now).count());
    if (::poll(fds.data(), fds.size(), std::max(wait, 0)) < 0 && errno != EINTR) break;
    if (fds[1].revents & POLLIN) {
      char drain[64];
      while (::read(wakeRead_.get(), drain, sizeof drain) > 0) {
      }
    }
    now = Clock::now();

    // Back to front, so that dropping one leaves the indices of those not yet seen.
    for (size_t i = conns.size(); i-- > 0;) {
      if (!(fds[i + 2].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      long r = os::net::recv(conns[i]->fd.get(), buf, sizeof buf);
      if (r < 0 &&
          (os::net::lastError() == os::net::kWouldBlock || os::net::lastError() == os::net::kInterrupted))
        continue;
      if (r <= 0) {
        drop(i);
        continue;
      }
      if (conns[i]->served) started(*conns[i]);
      take(i, buf, static_cast<size_t>(r));
    }
    for (size_t i = conns.size(); i-- > 0;) {
      const Connection& c = *conns[i];
      if (c.served ? now >= c.idleBy : now >= c.requestBy || (!c.frame.headerComplete() && now >= c.headerBy))
        drop(i);
    }

    if (fds[0].revents & POLLIN) {
      os::net::Socket s = os::net::accept(listener_.get());
      if (s == os::net::kInvalid) continue;
      os::net::setNonBlocking(s, true);
      os::net::setNoDelay(s);
      // At the limit the connection that has waited longest gives way to the new one, an idle one first.
      if (conns.size() >= kMaxPendingConnections) {
        auto idle = std::find_if(conns.begin(), conns.end(), [](const auto& c) { return c->served; });
        conns.erase(idle != conns.end() ? idle : conns.begin());
      }
      auto c = std::make_unique<Connection>();
      c->fd.reset(s);
      started(*c);
      conns.push_back(std::move(c));
    }
  }
}

void Server::workerLoop() {
  for (;;) {
    Request req;
    {
      std::unique_lock lk(queueMu_);
      queueCv_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      req = std::move(queue_.front());
      queue_.pop_front();
      queued_.store(queue_.size(), std::memory_order_relaxed);
    }
    if (!serveKept(req)) continue;  // closed as it goes
    {
      std::lock_guard lk(queueMu_);
      if (stopping_) continue;
      returned_.push_back(std::move(req.conn));
    }
    [[maybe_unused]] auto n = ::write(wakeWrite_.get(), "", 1);
  }
}

// A client that asks again as soon as it has its reply (a read of many notes one at a time) is served by the
// same handler for as long as NetLingerMicros between its requests, when no other request waits: handing
// the connection back to the reader and the next request to a handler would cost two wake-ups a request,
// most of a loopback request's time. A request that does not come whole at once goes back to the reader,
// so a slow peer never holds a handler.
bool Server::serveKept(Request& req) {
  using Clock = std::chrono::steady_clock;
  Connection& c = *req.conn;
  for (;;) {
    int timeout = 0;
    long lingerUs = 0;
    bool keep = true;
    std::vector<std::string> reply;
    {
      rt::SettingsScope settings;
      timeout = static_cast<int>(rt::settingLong("NetTimeout", 10000));
      if (timeout <= 0) timeout = 10000;
      lingerUs = std::clamp(rt::settingLong("NetLingerMicros", 100), 0L, 100000L);
      reply = serveFrame(c, req.fields, keep);
    }
    if (!net::sendFrame(c.fd.get(), reply, timeout) || !keep) return false;
    if (!c.carry.empty() || lingerUs == 0) return true;  // the reader takes a request sent ahead
    c.frame = net::FrameAssembler{};
    const auto until = Clock::now() + std::chrono::microseconds(lingerUs);
    char buf[16384];
    for (unsigned turn = 1;; ++turn) {
      if (stopping_ || g_signalStop || queued_.load(std::memory_order_relaxed) > 0 || Clock::now() >= until)
        return true;
      long r = ::recv(c.fd.get(), buf, sizeof buf, MSG_DONTWAIT);
      if (r == 0) return false;
      if (r < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
        // on a busy processor the client may be what waits for this one; on an idle one a yield at every
        // turn would only make the request wait longer
        if (turn % 4 == 0) ::sched_yield();
        continue;
      }
      size_t used = c.frame.feed(buf, static_cast<size_t>(r));
      if (c.frame.state() == net::FrameAssembler::State::Bad) return false;
      if (c.frame.state() != net::FrameAssembler::State::Done) {
        c.partial = true;
        return true;
      }
      c.carry.assign(buf + used, static_cast<size_t>(r) - used);
      req.fields = c.frame.fields();
      break;
    }
  }
}

// "QSRV1", the token, the identity, the verb, its arguments. A program of this machine proves the token with
// each request and names its identity; one of another machine has proved its name on this connection (HELLO,
// AUTH), which bound its identity: what its later requests name is not looked at.
std::vector<std::string> Server::serveFrame(Connection& c, std::vector<std::string>& req, bool& keep) {
  const std::string rejected = std::to_string(QERR_REQUEST_REJECTED);
  keep = false;
  if (req.size() < 4 || req[0] != net::kMagic) return {rejected};
  const std::optional<net::Verb> verb = net::verbNamed(req[3]);
  std::vector<std::string> args(std::make_move_iterator(req.begin() + 4), std::make_move_iterator(req.end()));
  if (!req[1].empty()) {
    if (!net::tokensEqual(req[1], token_)) return {rejected};
    keep = true;
    return handleRequest(net::Caller{rt::canonicalName(req[2]), true}, verb, args);
  }
  if (verb == net::Verb::Hello) return hello(c, args, keep);
  if (verb == net::Verb::Auth) return authenticate(c, req[2], args, keep);
  if (!c.handshake.authenticated()) return {rejected};
  keep = true;
  return handleRequest(net::Caller{c.handshake.identity(), false}, verb, args);
}

net::ServerHandshake::Context Server::handshakeContext(const std::string& domainKey,
                                                       std::shared_ptr<const net::SigningKey>& key) const {
  key = net::ownKey();
  return {name_, domainKey, key.get(), [](std::string_view identity) { return net::publicKeyOf(identity); }};
}

// Without a domain key only the programs of this machine are served: HELLO is refused.
std::vector<std::string> Server::hello(Connection& c, const std::vector<std::string>& args, bool& keep) {
  const std::string domainKey = rt::setting("ServerDomainKey").value_or("");
  std::shared_ptr<const net::SigningKey> key;
  return c.handshake.hello(handshakeContext(domainKey, key), args, keep);
}

std::vector<std::string> Server::authenticate(Connection& c, const std::string& claimed,
                                              const std::vector<std::string>& args, bool& keep) {
  const std::string domainKey = rt::setting("ServerDomainKey").value_or("");
  std::shared_ptr<const net::SigningKey> key;
  std::string why;
  const std::string identity = rt::canonicalName(claimed);
  std::vector<std::string> reply =
      c.handshake.authenticate(handshakeContext(domainKey, key), identity, args, keep, why);
  // one line a second at most: a peer that floods the port with proofs does not flood the log too
  static std::atomic<int64_t> lastLogged{0};
  const int64_t now = nowMs();
  int64_t last = lastLogged.load();
  if (!why.empty() && now - last >= 1000 && lastLogged.compare_exchange_strong(last, now))
    log("Refused a caller of another machine named " + identity + ": " + why);
  return reply;
}

std::vector<std::string> Server::handleRequest(const net::Caller& caller, std::optional<net::Verb> verb,
                                               const std::vector<std::string>& args) {
  auto status = [](QSTATUS s) { return std::to_string(s); };
  const std::string& identity = caller.identity;
  if (auto deny = rt::setting("DenyAccess"); deny && net::nameListed(*deny, identity))
    return {status(QERR_SERVER_DENIED)};
  trans_.request(identity);
  if (!verb) return {status(QERR_REQUEST_REJECTED)};
  switch (net::row(*verb).least) {
    case net::Least::Anyone:  // the handshake's, on a connection that has done it
      return {status(QERR_REQUEST_REJECTED)};
    case net::Least::Administrator:
      if (!net::isConsoleAdministrator(identity)) return {status(QERR_NO_CONSOLE_ACCESS)};
      break;
    default:
      break;
  }
#define QUILLO_VERB_HANDLER(handler) handler(caller, args)
  switch (*verb) {
    QUILLO_SERVER_VERBS(QUILLO_VERB_CASE)
    default:
      return serve::serveDatabase(identity, *verb, args);
  }
#undef QUILLO_VERB_HANDLER
}

std::vector<std::string> Server::ping(const net::Caller&, const std::vector<std::string>&) {
  QSTATUS s = restricted_ ? QERR_SERVER_RESTRICTED : busy_ ? QERR_SERVER_BUSY : 0;
  return {std::to_string(s), std::to_string(loadIndex_.load()), std::to_string(taskCount())};
}

std::vector<std::string> Server::latency(const net::Caller&, const std::vector<std::string>&) {
  return {"0", std::to_string(build_)};
}

// its address books too, so another machine's client reads them without this server's settings file
std::vector<std::string> Server::info(const net::Caller&, const std::vector<std::string>&) {
  return {"0", name_, std::to_string(build_), dataDir_, rt::setting("NAMES").value_or("names")};
}

std::vector<std::string> Server::stats(const net::Caller&, const std::vector<std::string>& args) {
  return {"0", statsText(!args.empty() ? args[0] : "", args.size() > 1 ? args[1] : "")};
}

std::vector<std::string> Server::remoteConsole(const net::Caller& caller,
                                               const std::vector<std::string>& args) {
  if (args.empty()) return {std::to_string(QERR_BAD_REPLY)};
  TIMEDATE t0;
  qcTimeNow(&t0);
  Reply r = console(args[0], caller.identity);
  transcribe(args[0], r.text);
  writeSessionDocument(caller.identity, args[0], t0);
  return {std::to_string(r.status), r.text};
}

std::string Server::statsText(const std::string& facility, const std::string& name) {
  return admin::statisticsText(facility.empty() ? nullptr : facility.c_str(),
                               name.empty() ? nullptr : name.c_str());
}

void Server::writeSessionDocument(const std::string& identity, const std::string& command,
                                  const TIMEDATE& start) {
  TIMEDATE finish;
  qcTimeNow(&finish);
  std::string logPath = fs::path(logDb_).is_absolute() ? logDb_ : dataDir_ + "/" + logDb_;
  admin::writeLogDocument(
      logPath, "Session",
      {{"Server", admin::ItemValue::text(name_)},
       {"UserName", admin::ItemValue::text(identity)},
       {"StartTime", admin::ItemValue::time(start)},
       {"FinishTime", admin::ItemValue::time(finish)},
       {"Events", admin::ItemValue::text("Console command: " + withoutSecrets(command))}});
}

}  // namespace quillo::server
