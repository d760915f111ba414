// registry: the servers of the machine root, one file each under $HALVERN_ROOT/network, and their tokens.
#include <fcntl.h>
#include <openssl/rand.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/fold.h"
#include "names/names.h"
#include "net/net.h"
#include "os/root.h"
#include "os/text.h"
#include "runtime/runtime.h"

namespace fs = std::filesystem;

namespace quillo::net {

std::string networkDirectory() {
  return os::root::dir("network");
}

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

bool writeRegistration(const Registration& r) {
  std::ostringstream o;
  o << "name=" << r.name << "\nabbreviated=" << r.abbreviated << "\naddress=" << r.address
    << "\nport=" << r.port << "\ndatadir=" << r.datadir << "\nini=" << r.ini << "\npid=" << r.pid
    << "\ntoken=" << r.token << "\nbuild=" << r.build << "\nstarted=" << r.started << "\nstate=" << r.state
    << "\n";
  std::string text = o.str();
  std::string path = registrationPath(r.name);
  std::string tmp = path + ".tmp." + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0660);
  if (fd < 0) return false;
  ::fchmod(fd, 0660);
  os::root::adoptGroup(fd);
  size_t done = 0;
  bool ok = true;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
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

std::optional<Registration> readRegistration(const std::string& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  Registration r;
  bool named = false;
  std::string line;
  auto number = [](const std::string& v, uint64_t max) -> std::optional<uint64_t> {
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
  if (!named || r.pid == 0 || r.port == 0) return std::nullopt;
  return r;
}

namespace {

bool processGone(uint32_t pid) {
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

bool nameFits(const Registration& r, std::string_view wanted) {
  std::string canon = rt::canonicalName(wanted);
  if (equalFolded(canon, r.name) || equalFolded(wanted, r.abbreviated)) return true;
  if (wanted.find('/') == std::string_view::npos && wanted.find('=') == std::string_view::npos)
    return equalFolded(wanted, names::commonName(r.name));
  return false;
}

}  // namespace

QSTATUS resolveServer(std::string_view name, Registration& out) {
  std::string dir = networkDirectory();
  std::string own = rt::dataDirectory();
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().extension() != ".srv") continue;
    auto r = readRegistration(e.path().string());
    if (!r) continue;
    bool fits = name.empty() ? (fs::weakly_canonical(r->datadir, ec) == fs::weakly_canonical(own, ec))
                             : nameFits(*r, name);
    if (!fits) continue;
    if (processGone(r->pid)) {
      ::unlink(e.path().c_str());
      return QERR_SERVER_NOT_RESPONDING;
    }
    out = *r;
    return 0;
  }
  return QERR_NO_PATH_TO_SERVER;
}

std::string newToken() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) return {};
  static const char* hex = "0123456789abcdef";
  std::string t;
  for (unsigned char c : b) {
    t += hex[c >> 4];
    t += hex[c & 15];
  }
  return t;
}

bool tokensEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size() || a.empty()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace quillo::net
