// registry: the servers of the machine root, one file each under $HALVERN_ROOT/network, and their tokens.
#include <fcntl.h>
#include <openssl/rand.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "base/fold.h"
#include "names/names.h"
#include "net/net.h"
#include "os/root.h"
#include "os/text.h"
#include "runtime/runtime.h"

namespace fs = std::filesystem;

namespace quillo::net {

// Keeps one small key=value file per server, named after the server, and finds a server by reading
// those files back. Writers replace a file whole; resolveServer goes through a process-wide cache
// under one mutex, which relists the directory and rereads files by their stamps, then matches by
// name or data directory. An entry whose process is gone is deleted when a look-up hits it.
// resolveEndpoint falls back to the address books only when no registration fits.
std::string networkDirectory() {
  return os::root::dir("network");
}

// Turns the abbreviated name into a plain file name: "Mail 1/Acme" gives "mail_1+acme". Mapping
// '/' to '+' keeps the key a single path component, and each byte outside a-z, 0-9, '.', '_' and
// '-' becomes '_'.
std::string registrationKey(std::string_view canonicalName) {
  std::string abbr = names::abbreviate(canonicalName);
  std::string key;
  for (char c : os::text::asciiLower(abbr)) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u == '/')
      key += '+';
    else if ((u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '.' || u == '_' || u == '-')
      key += static_cast<char>(u);
    else
      key += '_';
  }
  return key;
}

std::string registrationPath(std::string_view canonicalName) {
  return networkDirectory() + "/" + registrationKey(canonicalName) + ".srv";
}

// Writes a temporary file beside the target and renames it over, so a reader finds either the old
// text or the complete new one. On false the previous registration still stands.
bool writeRegistration(const Registration& r) {
  std::ostringstream o;
  o << "name=" << r.name << "\nabbreviated=" << r.abbreviated << "\naddress=" << r.address
    << "\nport=" << r.port << "\ndatadir=" << r.datadir << "\nini=" << r.ini << "\npid=" << r.pid
    << "\ntoken=" << r.token << "\nbuild=" << r.build << "\nstarted=" << r.started << "\nstate=" << r.state
    << "\n";
  std::string text = o.str();
  std::string path = registrationPath(r.name);
  // The pid keeps two writing processes apart, and the name no longer ends in ".srv", so the
  // directory scan passes over a half-written file.
  std::string tmp = path + ".tmp." + std::to_string(::getpid());
  // The umask may clear bits of this mode, hence the explicit fchmod after it.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0660);
  if (fd < 0) return false;
  ::fchmod(fd, 0660);
  os::root::adoptGroup(fd);
  size_t done = 0;
  bool ok = true;
  // write may take only part of the text, so the loop goes on from what was accepted; an
  // interrupted call is simply repeated.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // A write error can surface only at close, so a failing close also keeps the file from being
  // renamed into place.
  if (::close(fd) != 0) ok = false;
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

void removeRegistration(std::string_view canonicalName) {
  ::unlink(registrationPath(canonicalName).c_str());
}

// Parses line by line; unknown keys and lines without '=' are skipped. A bad port or pid rejects
// the whole file, while a bad build or start time just leaves the field's default.
std::optional<Registration> readRegistration(const std::string& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  Registration r;
  bool named = false;
  std::string line;
  auto number = [](const std::string& v, uint64_t max) -> std::optional<uint64_t> {
    // Nineteen digits are at most 9999999999999999999, which fits in 64 bits, so the sum below
    // cannot wrap before it is compared with max.
    if (v.empty() || v.size() > 19) return std::nullopt;
    uint64_t x = 0;
    for (char c : v) {
      if (c < '0' || c > '9') return std::nullopt;
      x = x * 10 + static_cast<uint64_t>(c - '0');
    }
    if (x > max) return std::nullopt;
    return x;
  };
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    // Splits at the first '=' only, so "name=CN=Mail1/O=Acme" keeps "CN=Mail1/O=Acme" as its
    // value.
    std::string k = line.substr(0, eq), v = line.substr(eq + 1);
    if (k == "name") {
      r.name = v;
      named = !v.empty();
    } else if (k == "abbreviated") {
      r.abbreviated = v;
    } else if (k == "address") {
      r.address = v;
    } else if (k == "port") {
      auto n = number(v, 65535);
      if (!n) return std::nullopt;
      r.port = static_cast<uint16_t>(*n);
    } else if (k == "datadir") {
      r.datadir = v;
    } else if (k == "ini") {
      r.ini = v;
    } else if (k == "pid") {
      auto n = number(v, 0x7fffffff);
      if (!n) return std::nullopt;
      r.pid = static_cast<uint32_t>(*n);
    } else if (k == "token") {
      r.token = v;
    } else if (k == "build") {
      auto n = number(v, 0xffffffffu);
      if (n) r.build = static_cast<uint32_t>(*n);
    } else if (k == "started") {
      auto n = number(v, INT64_MAX);
      if (n) r.started = static_cast<int64_t>(*n);
    } else if (k == "state") {
      r.state = v;
    }
  }
  // Name, pid and port are required. Refusing pid 0 also matters to processGone, since kill with 0
  // addresses the caller's own process group.
  if (!named || r.pid == 0 || r.port == 0) return std::nullopt;
  return r;
}

namespace {

// Signal 0 only tests for existence. Just ESRCH counts as gone: a process of another user fails
// with EPERM yet is running.
bool processGone(uint32_t pid) {
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// Accepts the canonical or abbreviated form in any case, and for a flat name the common name as
// well.
bool nameFits(const Registration& r, std::string_view wanted) {
  std::string canon = rt::canonicalName(wanted);
  if (equalFolded(canon, r.name) || equalFolded(wanted, r.abbreviated)) return true;
  // Without '/' or '=' the name is flat, so "mail1" fits a server Mail1/Acme, whereas
  // "mail1/other" must match in full.
  if (wanted.find('/') == std::string_view::npos && wanted.find('=') == std::string_view::npos)
    return equalFolded(wanted, names::commonName(r.name));
  return false;
}

}  // namespace

namespace {

// What a file looked like when it was read. A stamp newer than kSettle before the read may still change
// within the same tick of the file system's clock, so it is not trusted: such a file is read again.
struct Stamp {
  dev_t dev = 0;
  ino_t ino = 0;
  // The -1 defaults match no existing file, so a fresh entry is read on first use.
  off_t size = -1;
  int64_t mtimeNs = -1;
  bool operator==(const Stamp&) const = default;
};
constexpr int64_t kSettleNs = 100'000'000;

std::optional<Stamp> stampOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return Stamp{st.st_dev, st.st_ino, st.st_size,
               int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec};
}

int64_t wallNs() {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// With a file changed at 10.00 s, a read at 10.05 s is not settled and is repeated; one at 10.20 s
// is.
bool settled(const Stamp& s, int64_t readAt) {
  return s.mtimeNs + kSettleNs < readAt;
}

// The registrations of the network directory as last read, each with its file's stamp.
struct RegistryCache {
  std::mutex mu;
  std::string dir;
  Stamp dirStamp;
  int64_t dirReadAt = 0;
  struct Entry {
    Stamp stamp;
    int64_t readAt = 0;
    std::optional<Registration> reg;
  };
  std::map<std::string, Entry> files;

  // Brings the list of files up to date; the files themselves are checked when one is chosen.
  void refresh(const std::string& d) {
    auto ds = stampOf(d);
    if (d == dir && ds && *ds == dirStamp && settled(dirStamp, dirReadAt)) return;
    // Taken before the listing, as is the directory's stamp, so a file added meanwhile makes the
    // next call list again.
    const int64_t now = wallNs();
    std::map<std::string, Entry> next;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(d, ec)) {
      if (e.path().extension() != ".srv") continue;
      std::string path = e.path().string();
      auto it = files.find(path);
      // Files already known keep their stamp and parsed content, but only within the same
      // directory; new ones start empty.
      if (d == dir && it != files.end())
        next.emplace(path, std::move(it->second));
      else
        next.emplace(path, Entry{});
    }
    files = std::move(next);
    dir = d;
    dirStamp = ds.value_or(Stamp{});
    dirReadAt = now;
  }

  // The registration in `path` as the file stands now.
  const std::optional<Registration>& current(const std::string& path, Entry& e) {
    auto st = stampOf(path);
    if (!st) {
      e.reg.reset();
      e.stamp = Stamp{};
      return e.reg;
    }
    // The stamp was taken before the read, so a change during the read shows up as a different
    // stamp next time. A file that failed to parse is cached as none in the same way.
    if (!(*st == e.stamp && settled(e.stamp, e.readAt))) {
      e.readAt = wallNs();
      e.reg = readRegistration(path);
      e.stamp = *st;
    }
    return e.reg;
  }
};

RegistryCache& registryCache() {
  // Never destroyed, so it stays usable by code that runs during static destruction at exit.
  static RegistryCache* c = new RegistryCache;
  return *c;
}

}  // namespace

// The files are read again only when they (or the directory) changed: a client asks this on every request.
QSTATUS resolveServer(std::string_view name, Registration& out) {
  std::string dir = networkDirectory();
  std::string own = rt::dataDirectory();
  std::error_code ec;
  std::string ownCanon;
  // An empty name asks for the server of our own data directory; both sides are made canonical so
  // that symlinks or ".." do not hide a match.
  if (name.empty()) ownCanon = fs::weakly_canonical(own, ec).string();
  RegistryCache& cache = registryCache();
  std::lock_guard lk(cache.mu);
  cache.refresh(dir);
  // The map is ordered by path, so when several registrations fit, the first path decides.
  for (auto& [path, entry] : cache.files) {
    const auto& r = cache.current(path, entry);
    if (!r) continue;
    bool fits = name.empty() ? fs::weakly_canonical(r->datadir, ec).string() == ownCanon : nameFits(*r, name);
    if (!fits) continue;
    if (processGone(r->pid)) {
      ::unlink(path.c_str());
      // Clears the cached registration along with its file. r points into this entry and must not
      // be used afterwards.
      entry = {};
      return QERR_SERVER_NOT_RESPONDING;
    }
    out = *r;
    return 0;
  }
  return QERR_NO_PATH_TO_SERVER;
}

QSTATUS resolveEndpoint(std::string_view server, Endpoint& out) {
  Registration reg;
  QSTATUS st = resolveServer(server, reg);
  if (st == 0) {
    out = Endpoint{reg.name, reg.address, reg.port, reg.token, reg.datadir, "", true};
    return 0;
  }
  // Only an unknown server is looked up in the address books: a registered one whose process died
  // is reported as not responding, and the empty name means the local server.
  if (st != QERR_NO_PATH_TO_SERVER || server.empty()) return st;
  return lookupServerDocument(server, out);
}

// Returns 32 hex digits from 16 random bytes, or an empty string if the generator fails;
// tokensEqual accepts no empty token.
std::string newToken() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) return {};
  return os::text::hex(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
}

// Gathers the differences of all bytes before answering, so the time taken does not tell where the
// first mismatch lies.
bool tokensEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size() || a.empty()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace quillo::net
