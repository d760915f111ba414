// server: start and stop sequence, the request port with its handler threads, statistics and the log.
#include "server/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <quillo/nquillo.h>
#include <quillo/qadmin.h>
#include <quillo/qhandles.h>
#include <signal.h>
#include <sys/file.h>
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
#include "names/names.h"
#include "net/verbs.h"
#include "os/net.h"
#include "os/text.h"
#include "runtime/runtime.h"
#include "serve/dbserve.h"
#include "time/qtime.h"

namespace fs = std::filesystem;

namespace quillo::server {

// serveLoop reads this on each pass beside stopping_. Setting either one ends the loop, and run()
// then goes on to stopSequence.
std::atomic<bool> g_signalStop{false};

// Monotonic, so a change of the machine's date cannot stretch or shrink the intervals measured
// with it. The values are only good for differences, not as a time of day.
int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

namespace {

// A setting in seconds, fractions allowed (tests use short windows), in milliseconds; what is not a positive
// number gives the default.
int64_t secondsSettingMs(std::string_view name, double fallback) {
  // "2.5" gives 2500, while "0", "-3" and "abc" leave the default in place.
  double s = fallback;
  if (auto v = rt::setting(name); v && !v->empty()) {
    char* end = nullptr;
    double d = std::strtod(v->c_str(), &end);
    // The cap keeps the product with 1000 below well inside int64_t.
    if (end != v->c_str() && std::isfinite(d) && d > 0) s = std::min(d, 1e9);
  }
  // A tiny value such as 0.0001 truncates to 0 ms, and the lower bound turns that into 1, so a
  // window is never empty.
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
      // The windows as the statistics were last published: a look at the settings costs a lock.
      trans_(nowMs,
             [this] {
               // The two windows are separate atomics, so a reader may see one new value and one
               // old one while publishStatistics stores them. The lambda holds this, so the Server
               // must stay where it was built as long as trans_ uses it.
               return TransactionStats::Windows{rateWindowMs_.load(std::memory_order_relaxed),
                                                usersWindowMs_.load(std::memory_order_relaxed)};
             }),
      hourly_([] { return time::unixSeconds(time::now()); }, rt::setting) {}

// After a normal run stopSequence has already called stopTranscript and closePort, so both must
// bear a second call. This is also the way out when start() fails with the port already open.
Server::~Server() {
  stopTranscript();
  stopping_ = true;
  closePort();
}

void Server::log(const std::string& text) {
  AddInLogMessageText(text.c_str(), 0);
  std::fprintf(stdout, "%s\n", text.c_str());
  // When stdout is a pipe or a file it is fully buffered, and without the flush the line would
  // show up late.
  std::fflush(stdout);
}

// Only sets the flag and returns at once. The shutdown itself happens on the thread of run(),
// after serveLoop has noticed.
void Server::requestStop() {
  stopping_ = true;
}

// Returns 0 after an orderly stop, otherwise the code of start(): 1 for settings, a missing
// ServerName or the registration, 2 for a data directory in use, 3 for the request port. After a
// failed start stopSequence is not run, so start() has to call rt::stop() itself on its later
// error paths.
int Server::run() {
  int rc = start();
  if (rc != 0) return rc;
  serveLoop();
  stopSequence();
  return 0;
}

// The order carries the meaning: the lock comes before databases, log and state are touched, the
// port is bound before the address and the registration that name it are written, and the startup
// tasks are loaded last, when the port is being served. A new step that writes to the data
// directory belongs after the lock.
int Server::start() {
  // Started in /srv with "conf/../q.ini", this gives "/srv/q.ini". An empty path stays empty and
  // is left to rt::start.
  std::string iniAbs = ini_.empty() ? std::string() : fs::absolute(ini_).lexically_normal().string();
  if (QSTATUS st = rt::start(iniAbs, argv_)) {
    std::fprintf(stderr, "qserver: cannot read the settings file or its data directory (status %u)\n", st);
    return 1;
  }
  // Read back from the runtime, since ini_ may have been empty until now. The registration carries
  // this path.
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
  // An unset Log and one set to nothing both end as log.qsf. A relative name is taken from the
  // data directory, so "logs/a.qsf" becomes dataDir_/logs/a.qsf.
  std::string logDb = rt::setting("Log").value_or("log.qsf");
  if (logDb.empty()) logDb = "log.qsf";
  logPath_ = fs::path(logDb).is_absolute() ? logDb : dataDir_ + "/" + logDb;

  std::string stateDir = dataDir_ + "/.qserver";
  std::error_code ec;
  // create_directories returns true only when it made something, so the mode is set once and
  // permissions an administrator changes later stay. The chmod is needed because the umask can
  // strip bits at creation.
  if (fs::create_directories(stateDir, ec)) ::chmod(stateDir.c_str(), 0770);
  // The flock is the guard, not the existence of the file, so a lock file left behind by a dead
  // server does no harm: the kernel drops the lock with the process. O_CLOEXEC keeps the
  // descriptor out of executed programs, which would otherwise go on holding the lock after the
  // server has gone.
  lock_.reset(::open((stateDir + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0660));
  if (!lock_ || ::flock(lock_.get(), LOCK_EX | LOCK_NB) != 0) {
    std::fprintf(stderr, "Another server is running on data directory %s\n", dataDir_.c_str());
    rt::stop();
    return 2;
  }

  ensureDatabases();
  admin::keepLogOpen(true);
  {
    std::vector<std::string> logs{logPath_};
    if (logs[0] != dataDir_ + "/log.qsf") logs.push_back(dataDir_ + "/log.qsf");  // where its lines go
    admin::keepLogHistory(true, logs);
  }
  admin::resetState();

  auto ip = os::net::resolveIPv4(address_);
  long port = rt::settingLong("ServerTCPPort", 0);
  listener_.reset(os::net::tcp());
  // The range is checked before the cast, because 70000 cut to 16 bits would quietly bind port
  // 4464.
  if (!ip || port < 0 || port > 65535 || !listener_ || !os::net::setReuseAddress(listener_.get()) ||
      !os::net::bind(listener_.get(), *ip, static_cast<uint16_t>(port)) ||
      !os::net::listen(listener_.get(), 64)) {
    std::fprintf(stderr, "qserver: cannot bind %s:%ld: %s\n", address_.c_str(), port,
                 os::net::errorText(os::net::lastError()).c_str());
    rt::stop();
    return 3;
  }
  // With ServerTCPPort 0 the system picks the port, so the real number is known only after the
  // bind. publishAddress and the registration below rely on port_.
  port_ = os::net::localPort(listener_.get());
  publishAddress();
  if (!openPort()) {
    std::fprintf(stderr, "qserver: no event set for the request port\n");
    rt::stop();
    return 3;
  }
  startTranscript();
  started_ = static_cast<int64_t>(std::time(nullptr));
  // serveFrame compares the token field of a request with this value, and the registration below
  // carries it to the programs of this machine.
  token_ = net::newToken();
  net::Registration reg;
  reg.name = name_;
  char abbr[256] = {};
  uint16_t len = 0;
  // A nonzero status means no abbreviation could be made, and the full name stands in for it.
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
  // An empty token counts as a failure, because serveFrame takes an empty token field for a caller
  // of another machine, and no local program could then be served.
  if (token_.empty() || !net::writeRegistration(reg)) {
    std::fprintf(stderr, "qserver: cannot write the registration under %s\n",
                 net::networkDirectory().c_str());
    rt::stop();
    return 1;
  }
  // Set only once the registration is written. stopSequence uses it to decide whether there is one
  // to mark and remove.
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

  {
    // Held across startPort and the whole list, so other code that takes loadMu_ waits until the
    // startup tasks have been loaded.
    std::lock_guard startup(loadMu_);
    startPort();
    for (const auto& t : os::text::splitList(rt::setting("ServerTasks").value_or(""), ",")) {
      // A task that does not load is logged and the next one is tried; it does not fail the start.
      Reply r = loadTask(t);
      if (r.status) log(r.text);
    }
  }
  hourly_.start();
  return 0;
}

// Creates only what does not exist yet; a database already there keeps its content and its access
// list. The create call gives nonzero on failure, in which case the access entries for that
// database are skipped.
void Server::ensureDatabases() {
  std::error_code ec;
  auto books = os::text::splitList(rt::setting("NAMES").value_or("names"), ",");
  if (books.empty()) books.push_back("names");
  for (size_t i = 0; i < books.size(); ++i) {
    std::string p = dataDir_ + "/" + books[i];
    // "names" becomes dataDir_/names.qsf, while a name that already has an extension is kept as it
    // is.
    if (fs::path(p).extension().empty()) p += ".qsf";
    if (fs::exists(p, ec)) continue;
    if (admin::CreateDatabase(p, "Address Book", "names")) continue;
    // Only the first address book in NAMES gets the Server document; further books are created
    // without one.
    if (i == 0)
      admin::AddServer(p, name_,
                       {{"Ports", admin::ItemValue::textList({"TCPIP"})},
                        {"NetAddresses", admin::ItemValue::textList({address_})},
                        {"Administrator", admin::ItemValue::textList({name_})}});
    admin::SetAcl(p, "-Default-", ACL_LEVEL_READER, 5);
    admin::SetAcl(p, name_, ACL_LEVEL_MANAGER, 1);
    admin::SetAcl(p, "LocalDomainServers", ACL_LEVEL_MANAGER, 4);
  }
  if (!fs::exists(logPath_, ec) && !admin::CreateDatabase(logPath_, "Server Log", "log")) {
    admin::SetAcl(logPath_, "-Default-", ACL_LEVEL_READER, 5);
    admin::SetAcl(logPath_, name_, ACL_LEVEL_MANAGER, 1);
  }
  long boxes = rt::settingLong("MailBoxes", 1);
  if (boxes < 1) boxes = 1;
  if (boxes > 32) boxes = 32;
  for (long i = 1; i <= boxes; ++i) {
    // With MailBoxes 3 the files are mail.box, mail2.box and mail3.box: the first has no number.
    // Counts outside 1 to 32 have been pulled to the nearer end.
    std::string p = dataDir_ + (i == 1 ? std::string("/mail.box") : "/mail" + std::to_string(i) + ".box");
    if (!fs::exists(p, ec) && !admin::CreateDatabase(p, "Mailbox", "mailbox"))
      admin::SetAcl(p, "-Default-", ACL_LEVEL_AUTHOR, 5);
  }
}

namespace {

// The text values of an item of an open note ({} when it has none).
std::vector<std::string> texts(QNOTEHANDLE n, const char* item) {
  std::vector<std::string> out;
  const uint16_t count = QSFItemGetTextListEntries(n, item);
  for (uint16_t i = 0; i < count; ++i) {
    char v[QMAXPATH] = "";
    const uint16_t len = QSFItemGetTextListEntry(n, item, i, v, sizeof v);
    // Built from the returned length, so the value does not depend on a terminating zero.
    out.emplace_back(v, len);
  }
  return out;
}

// Callback of the search in publishAddress, where ctx is its vector of ids. It only collects, so
// the notes are opened and updated after the search has ended.
QSTATUS collectSelected(void* ctx, const QSEARCHMATCH* m, const void*) {
  if (m->flags & QMATCH_SELECTED) static_cast<std::vector<QNOTEID>*>(ctx)->push_back(m->noteId);
  return 0;
}

}  // namespace

// Other machines find this server by its Server document, so the document tells where it listens: at the
// position of the first "TCPIP" of its Ports (added when it has none) NetAddresses holds the address it is
// bound to and NetPorts its port. A server bound to every address of its machine cannot tell which one
// another machine reaches: there the address stays the administrator's; and a port chosen free at each
// start (ServerTCPPort 0) is none another machine could keep, so NetPorts stays as it was.
void Server::publishAddress() {
  const bool anyAddress = address_ == "0.0.0.0" || address_ == "*";
  const bool fixedPort = rt::settingLong("ServerTCPPort", 0) > 0;
  const std::string port = std::to_string(port_);
  static const char kServers[] = "SELECT Form = \"Server\"";
  quillo::MemHandle formula;
  uint16_t len = 0;
  QSTATUS st = QSFFormulaCompile(nullptr, 0, kServers, sizeof kServers - 1, formula.put(), &len, nullptr,
                                 nullptr, nullptr, nullptr, nullptr);
  // When the formula did not compile, the list of books is empty and control falls through to the
  // last message of the method.
  for (const auto& book : st ? std::vector<std::string>() : names::addressBooks()) {
    quillo::DbHandle db;
    std::vector<QNOTEID> ids;
    // An open or search that fails is logged below for this book, and the loop goes on with the
    // next one, where st is set afresh.
    if (!(st = QSFDbOpenExtended(book.c_str(), QDBOPEN_INTERNAL, 0, nullptr, db.put(), nullptr, nullptr)))
      st = QSFSearch(db.get(), formula.get(), nullptr, 0, QNOTE_CLASS_DOCUMENT, nullptr, collectSelected,
                     &ids, nullptr);
    for (QNOTEID id : ids) {
      quillo::NoteHandle n;
      if ((st = QSFNoteOpen(db.get(), id, 0, n.put()))) break;
      auto sn = texts(n.get(), "ServerName");
      if (sn.empty() || !net::namesMatch(sn[0], name_)) continue;
      // The three items are parallel lists: entry i of NetAddresses and NetPorts belongs to entry
      // i of Ports.
      auto ports = texts(n.get(), "Ports"), addresses = texts(n.get(), "NetAddresses"),
           numbers = texts(n.get(), "NetPorts");
      // The match is on the first five characters, so "TCPIP2" counts too. With no match at equals
      // the size of the list, which is just where the push_back below puts the new entry.
      const size_t at = std::find_if(ports.begin(), ports.end(),
                                     [](const std::string& p) { return p.compare(0, 5, "TCPIP") == 0; }) -
                        ports.begin();
      const bool noTcp = at == ports.size();
      if (noTcp) ports.push_back("TCPIP");
      // Only ever lengthens the lists. With Ports {"LAN0"} and no addresses, at is 1 and the
      // addresses become two entries, the first empty, so the new address lines up with the added
      // "TCPIP".
      addresses.resize(std::max(addresses.size(), at + 1));
      numbers.resize(std::max(numbers.size(), at + 1));
      // Nothing would change, so the note is not written again at each start. With a free port and
      // a server bound to every address, a document that already has a "TCPIP" entry is left
      // alone.
      if (!noTcp && (!fixedPort || numbers[at] == port) && (anyAddress || addresses[at] == address_))
        continue;
      if (fixedPort) numbers[at] = port;
      if (!anyAddress) addresses[at] = address_;
      // The update is last in the chain, so it is not reached once setting an item has failed. The
      // break gives up the remaining documents of this book only.
      if ((st = admin::setItem(n.get(), "Ports", admin::ItemValue::textList(ports))) ||
          (st = admin::setItem(n.get(), "NetAddresses", admin::ItemValue::textList(addresses))) ||
          (st = admin::setItem(n.get(), "NetPorts", admin::ItemValue::textList(numbers))) ||
          (st = QSFNoteUpdate(n.get(), 0)))
        break;
    }
    if (st) log("Cannot give the Server document in " + book + " this server's address: " + statusText(st));
  }
  // The test for a missing formula tells a failed compile from the failure of a single book, which
  // the loop has already logged.
  if (st && !formula) log("Cannot look for this server's Server document: " + statusText(st));
}

// The housekeeping of the running server: ended tasks are reaped on each pass, about every 20 ms,
// and slower jobs run when their own interval has passed. Work added here delays the reaction to a
// stop request by as long as it takes.
void Server::serveLoop() {
  int64_t lastStats = nowMs(), lastHourly = lastStats;
  while (!stopping_ && !g_signalStop) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    reapTasks();
    int64_t n = nowMs();
    long every = rt::settingLong("StatsPublishInterval", 1000);
    // The setting is read on each pass, so a change takes hold without a restart. Limits of 20 and
    // 60000 mean that 0 publishes on about every pass, and a huge value still publishes once a
    // minute.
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

// The schedule hands out a comma-separated list, in the same form as ServerTasks. A task that
// fails to load is logged and the others still get their turn.
void Server::loadHourlyTasks() {
  for (const auto& t : os::text::splitList(hourly_.due(), ",")) {
    Reply r = loadTask(t);
    if (r.status) log(r.text);
  }
}

void Server::publishStatistics() {
  // Stored before figures() is called, because trans_ gets its windows from these two atomics
  // through the function given to it in the constructor.
  rateWindowMs_ = secondsSettingMs("StatsInterval", 60);
  usersWindowMs_ = secondsSettingMs("StatsUsersInterval", 15 * 60);
  statNumber("Tasks", static_cast<uint32_t>(taskCount()));
  TransactionStats::Figures f = trans_.figures();
  statNumber("Trans.Total", f.total);
  statNumber("Trans.PerMinute", f.perMinute);
  statNumber("Trans.PerMinute.Peak", f.peak);
  statNumber("Users", f.users);
}

// Tasks go first, then the port, the registration, the log, the runtime and at last the lock. Each
// stage is closed only when the earlier ones no longer need it, so a new step has to be placed by
// what it still uses.
void Server::stopSequence() {
  log("Server shutdown in progress");
  if (registered_) {
    net::Registration reg;
    // The registration is found by name, and the pid check makes sure it is still the one this
    // process wrote. Another process's entry is left untouched, here and at the removal below.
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
      // A task without a control handle gets no QUIT; it is waited for like the others and then
      // signalled. The result of the write is ignored because the signals below deal with a task
      // that did not get the message.
      if (t.control) [[maybe_unused]]
        auto n = ::write(t.control.get(), quit, sizeof quit - 1);
    }
  }
  long waitS = rt::settingLong("ServerShutdownWait", 30);
  // A wait of 0 or less goes straight to the signals if tasks are left.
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
  // With a wait of 30, QUIT goes out at second 0, SIGTERM at about 30 and SIGKILL at about 32. The
  // last loop has no deadline, since SIGKILL can be neither caught nor ignored and the tasks only
  // remain to be reaped.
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
  // Needed when the loop ended through g_signalStop alone: stopping_ is then still false, and it
  // is to be set before the port is closed.
  stopping_ = true;
  closePort();
  listener_.reset();
  stopTranscript();
  if (registered_) {
    if (auto r = net::readRegistration(net::registrationPath(name_));
        r && r->pid == static_cast<uint32_t>(getpid()))
      net::removeRegistration(name_);
    registered_ = false;
  }
  // Has to come before the log is let go and the runtime stopped.
  log("Server shutdown complete");
  admin::keepLogHistory(false);
  admin::keepLogOpen(false);
  rt::stop();
  // Released last, so that another server cannot start on this data directory while this one is
  // still writing to it.
  lock_.reset();
  if (restart_) {
    // execv wants a null-terminated array of writable pointers; these point into the strings of
    // argv_, which must not change before the call.
    std::vector<char*> args;
    for (auto& a : argv_) args.push_back(a.data());
    args.push_back(nullptr);
    // A successful execv replaces the process image along with any unflushed output buffers, and
    // it does not return. The message below is therefore reached only on failure.
    std::fflush(nullptr);
    ::execv("/proc/self/exe", args.data());
    std::fprintf(stderr, "qserver: restart failed\n");
  }
}

// "QSRV1", the token, the identity, the verb, its arguments. A program of this machine proves the token with
// each request and names its identity; one of another machine has proved its name on this connection (HELLO,
// AUTH), which bound its identity: what its later requests name is not looked at.
std::vector<std::string> Server::serveFrame(Connection& c, std::vector<std::string>& req, bool& keep) {
  const std::string rejected = std::to_string(QERR_REQUEST_REJECTED);
  // Each refusal returns with keep still false, which ends the connection. Paths that go on to
  // handleRequest set it to true, so an error status from there does not cost the caller its
  // connection.
  keep = false;
  if (req.size() < 4 || req[0] != net::kMagic) return {rejected};
  // An unknown verb is not refused here: it travels on as an empty optional, and handleRequest
  // rejects it after the access check and the count.
  const std::optional<net::Verb> verb = net::verbNamed(req[3]);
  // Moves the arguments out, so from here on only the first four fields of req may be read. A
  // request with exactly four fields has no arguments.
  std::vector<std::string> args(std::make_move_iterator(req.begin() + 4), std::make_move_iterator(req.end()));
  // A token that is present but wrong is refused outright; there is no falling back to the
  // handshake.
  if (!req[1].empty()) {
    if (!net::tokensEqual(req[1], token_)) return {rejected};
    c.tokenProven = true;
    keep = true;
    return handleRequest(net::Caller{rt::canonicalName(req[2]), true}, verb, args);
  }
  // The two verbs allowed before a name is proven. They decide about keep themselves.
  if (verb == net::Verb::Hello) return hello(c, args, keep);
  if (verb == net::Verb::Auth) return authenticate(c, req[2], args, keep);
  if (!c.handshake.authenticated()) return {rejected};
  // A name stays proven only while the address books give it the key that proved it.
  if (!c.handshake.stillProven({name_, {}, nullptr, net::publicKeyOf})) {
    logRefusal("Ended the connection of " + c.handshake.identity() +
               ", a caller of another machine: the address books no longer give it the key it proved");
    return {rejected};
  }
  keep = true;
  return handleRequest(net::Caller{c.handshake.identity(), false}, verb, args);
}

// The returned context holds only the bare pointer of the key. The caller's shared_ptr, filled
// here, has to live until the handshake call is over, which is why it is an out parameter and not
// a local.
net::ServerHandshake::Context Server::handshakeContext(const std::string& domainKey,
                                                       std::shared_ptr<const net::SigningKey>& key) const {
  key = net::ownKey();
  return {name_, domainKey, key.get(), net::publicKeyOf};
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
  // The handshake and the log line get the same canonical form of the name, not the spelling the
  // caller sent.
  const std::string identity = rt::canonicalName(claimed);
  std::vector<std::string> reply =
      c.handshake.authenticate(handshakeContext(domainKey, key), identity, args, keep, why);
  if (!why.empty()) logRefusal("Refused a caller of another machine named " + identity + ": " + why);
  return reply;
}

void Server::logRefusal(const std::string& line) {
  // one line a second at most: a peer that floods the port with proofs does not flood the log too
  static std::atomic<int64_t> lastLogged{0};
  const int64_t now = nowMs();
  int64_t last = lastLogged.load();
  // The exchange lets just one of several handler threads win the second; the others drop their
  // line. After a line at 5000 ms, one at 5400 is lost and one at 6000 is logged. All refusals
  // share this limit, so one caller's line can displace another's.
  if (now - last >= 1000 && lastLogged.compare_exchange_strong(last, now)) log(line);
}

std::vector<std::string> Server::handleRequest(const net::Caller& caller, std::optional<net::Verb> verb,
                                               const std::vector<std::string>& args) {
  auto status = [](QSTATUS s) { return std::to_string(s); };
  const std::string& identity = caller.identity;
  if (auto deny = rt::setting("DenyAccess"); deny && net::nameListed(*deny, identity))
    return {status(QERR_SERVER_DENIED)};
  // Counted after the DenyAccess check and before the verb is looked at, so denied callers do not
  // appear in the figures while unknown verbs do.
  trans_.request(identity);
  if (!verb) return {status(QERR_REQUEST_REJECTED)};
  switch (net::row(*verb).least) {
    // With an empty token serveFrame handles HELLO and AUTH itself, so they come here only from a
    // caller that sent the token, and for such a caller there is nothing to prove.
    case net::Least::Anyone:  // the handshake's, on a connection that has done it
      return {status(QERR_REQUEST_REJECTED)};
    case net::Least::Administrator:
      if (!net::isConsoleAdministrator(identity)) return {status(QERR_NO_CONSOLE_ACCESS)};
      break;
    default:
      break;
  }
// The verbs in the list are dispatched to methods of this class, all called with the same two
// arguments. That is why ping and its like take parameters they do not use. A verb not in the list
// falls to serveDatabase, which is given only the identity.
#define QUILLO_VERB_HANDLER(handler) handler(caller, args)
  switch (*verb) {
    QUILLO_SERVER_VERBS(QUILLO_VERB_CASE)
    default:
      return serve::serveDatabase(identity, *verb, args);
  }
#undef QUILLO_VERB_HANDLER
}

std::vector<std::string> Server::ping(const net::Caller&, const std::vector<std::string>&) {
  // Restricted wins when both flags are set. The load index and the task count are sent whatever
  // the status is.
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
  // Both arguments are optional. A missing one becomes an empty string here and a null pointer in
  // statsText.
  return {"0", statsText(!args.empty() ? args[0] : "", args.size() > 1 ? args[1] : "")};
}

std::vector<std::string> Server::remoteConsole(const net::Caller& caller,
                                               const std::vector<std::string>& args) {
  if (args.empty()) return {std::to_string(QERR_BAD_REPLY)};
  TIMEDATE t0;
  // Taken before the command runs, so that the session document spans its whole duration; the
  // finish time is taken when the document is written. A command that fails is transcribed and
  // documented as well.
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
  // The command enters the document only through withoutSecrets. Anything added here should use
  // events and not the raw command.
  const std::string events = "Console command: " + withoutSecrets(command);
  admin::writeSessionDocument(logPath_, identity, events,
                              {{"Server", admin::ItemValue::text(name_)},
                               {"UserName", admin::ItemValue::text(identity)},
                               {"StartTime", admin::ItemValue::time(start)},
                               {"FinishTime", admin::ItemValue::time(finish)},
                               {"Events", admin::ItemValue::text(events)}},
                              finish);
}

}  // namespace quillo::server
