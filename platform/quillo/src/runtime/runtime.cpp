// runtime: settings file, runtime start and end, identity, environment and path calls.
#include "runtime/runtime.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <quillo/nquillo.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "os/env.h"
#include "os/fs.h"
#include "os/text.h"
#include "runtime/dispatch.h"
#include "runtime/handles.h"

namespace fs = std::filesystem;

namespace quillo::rt {
namespace {

// Name part of a line, or nullopt for lines that hold no variable.
// A view into the line: lookups run over every line of the file, and make nothing for those they pass.
std::optional<std::string_view> lineName(std::string_view line) {
  if (line.empty() || line[0] == ';') return std::nullopt;
  auto eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return os::text::trim(line.substr(0, eq));
}

// One reading of the settings file, shared by the threads that look it up until the file changes.
struct Reading {
  std::vector<std::string> lines;
  struct timespec mtime {};
  off_t size = 0;
  bool same(const struct stat& st) const {
    return st.st_mtim.tv_sec == mtime.tv_sec && st.st_mtim.tv_nsec == mtime.tv_nsec && st.st_size == size;
  }
};

struct State {
  std::mutex mu;
  int refs = 0;
  std::string ini;
  std::string dataDir;
  std::string ident;
  std::shared_ptr<const Reading> reading = std::make_shared<Reading>();
  // Moves with every change of `reading`, `ini` or `refs`, so that a thread sees at one load whether its
  // copy of them still holds.
  std::atomic<uint64_t> version{0};
};
State& state() {
  static State* s = new State;
  return *s;
}

// `known`: whether the file was already looked at as `st`.
void reloadLocked(State& s, const struct stat* known = nullptr) {
  struct stat st {};
  if (known)
    st = *known;
  else if (s.ini.empty() || ::stat(s.ini.c_str(), &st) != 0)
    return;
  if (s.reading->same(st)) return;
  if (auto l = SettingsFile::readLines(s.ini)) {
    auto r = std::make_shared<Reading>();
    r->lines = std::move(*l);
    r->mtime = st.st_mtim;
    r->size = st.st_size;
    s.reading = std::move(r);
    s.version.fetch_add(1, std::memory_order_release);
  }
}

std::string findSettings(const std::string& given, const std::vector<std::string>& argv) {
  auto isFile = [](const std::string& p) {
    std::error_code ec;
    return !p.empty() && fs::is_regular_file(p, ec);
  };
  if (isFile(given)) return given;
  for (const auto& a : argv)
    if (a.size() > 1 && a[0] == '=' && isFile(a.substr(1))) return a.substr(1);
  if (auto e = os::env::get("Quillo_SubprocessConfigFileName"); e && isFile(*e)) return *e;
  if (isFile("quillo.ini")) return (fs::current_path() / "quillo.ini").string();
  if (auto path = os::env::get("PATH")) {
    std::stringstream ss(*path);
    std::string dir;
    while (std::getline(ss, dir, ':')) {
      if (dir.empty()) continue;
      std::string p = dir + "/quillo.ini";
      if (isFile(p)) return p;
    }
  }
  return {};
}

std::string loginName() {
  struct passwd pw {};
  struct passwd* res = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_name) return res->pw_name;
  return "user" + std::to_string(getuid());
}

}  // namespace

std::optional<std::string> SettingsFile::valueIn(const std::vector<std::string>& lines,
                                                 std::string_view name) {
  for (const auto& line : lines) {
    auto n = lineName(line);
    if (!n || !os::text::asciiEqual(*n, name)) continue;
    return std::string(os::text::trim(std::string_view(line).substr(line.find('=') + 1)));
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> SettingsFile::readLines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

bool SettingsFile::writable(std::string_view name, const std::string* value) {
  std::string n(os::text::trim(name));
  // A line break would add lines of the caller's own, a '[' a section line that the section-based readers
  // of the file take for the end of [Quillo], a '=' or a leading ';' a different variable or a comment.
  if (n.empty() || n.find_first_of("\r\n=[]") != std::string::npos || n[0] == ';') return false;
  return !value || value->find_first_of("\r\n") == std::string::npos;
}

bool SettingsFile::write(const std::string& path, std::string_view name, const std::string* value) {
  if (!writable(name, value)) return false;
  auto edit = [&](const std::string& text) -> std::optional<std::string> {
    std::istringstream in(text);
    std::string line, out;
    bool done = false;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      auto n = lineName(line);
      if (n && os::text::asciiEqual(*n, name)) {
        if (!done && value) out += std::string(name) + "=" + *value + "\n";
        done = true;
        continue;  // later duplicates go: the first occurrence is the one that counts
      }
      out += line + "\n";
    }
    if (!done && value) out += std::string(name) + "=" + *value + "\n";
    return out;
  };
  return os::fs::updateFile(path, edit) == 0;
}

QSTATUS start(const std::string& iniPath, const std::vector<std::string>& argv) {
  State& s = state();
  std::unique_lock lk(s.mu);
  if (s.refs > 0) {
    ++s.refs;
    return 0;
  }
  std::string ini = findSettings(iniPath, argv);
  if (ini.empty()) return QERR_NOEXIST;
  auto lines = SettingsFile::readLines(ini);
  if (!lines) return QERR_NOEXIST;
  auto dir = SettingsFile::valueIn(*lines, "Directory");
  if (!dir || dir->empty()) return QERR_NOEXIST;
  std::error_code ec;
  fs::path iniAbs = fs::absolute(ini, ec);
  fs::path d = fs::path(*dir);
  if (d.is_relative()) d = iniAbs.parent_path() / d;
  d = d.lexically_normal();
  std::string dd = d.string();
  while (dd.size() > 1 && dd.back() == '/') dd.pop_back();
  if (!fs::is_directory(dd, ec)) return QERR_NOEXIST;
  s.ini = iniAbs.string();
  {
    auto r = std::make_shared<Reading>();
    r->lines = std::move(*lines);
    s.reading = std::move(r);
  }
  reloadLocked(s);
  s.dataDir = dd;
  std::string id;
  if (auto v = SettingsFile::valueIn(s.reading->lines, "ServerName"); v && !v->empty())
    id = *v;
  else if (auto u = SettingsFile::valueIn(s.reading->lines, "UserName"); u && !u->empty())
    id = *u;
  else
    id = "CN=" + loginName() + "/O=Local";
  s.ident = canonicalName(id);
  s.refs = 1;
  s.version.fetch_add(1, std::memory_order_release);
  lk.unlock();  // entry points of extensions call back into the runtime
  loadExtensions();
  return 0;
}

namespace {
std::mutex& lastStopLock() {
  static auto* m = new std::mutex;
  return *m;
}
std::vector<void (*)()>& lastStopWork() {
  static auto* v = new std::vector<void (*)()>;
  return *v;
}
}  // namespace

void atLastStop(void (*fn)()) {
  std::lock_guard lk(lastStopLock());
  lastStopWork().push_back(fn);
}

QSTATUS stop() {
  State& s = state();
  bool last = false;
  {
    std::lock_guard lk(s.mu);
    last = s.refs == 1;
  }
  if (last) raiseTaskEnd();  // while handles and settings are still there for its callbacks
  if (last) {
    std::vector<void (*)()> work;
    {
      std::lock_guard lk(lastStopLock());
      work = lastStopWork();
    }
    for (auto* fn : work) fn();
  }
  {
    std::lock_guard lk(s.mu);
    if (s.refs == 0) return 0;
    if (--s.refs > 0) return 0;
    s.ini.clear();
    s.dataDir.clear();
    s.ident.clear();
    s.reading = std::make_shared<Reading>();
    s.version.fetch_add(1, std::memory_order_release);
  }
  clearObjects();
  unloadExtensions();
  return 0;
}

bool running() {
  State& s = state();
  std::lock_guard lk(s.mu);
  return s.refs > 0;
}

std::string settingsPath() {
  State& s = state();
  std::lock_guard lk(s.mu);
  return s.ini;
}

namespace {
thread_local int t_scopes = 0;
thread_local bool t_looked = false;  // the file was looked at in this thread's outermost scope

// A thread's copy of the runtime's settings as of `version`: lookups read it without the runtime's lock, and
// the look at the file happens outside the lock too, so that threads serving requests side by side never
// wait for each other to look up a setting.
// Code may run in a thread after its thread-locals are destroyed (a handle closed by a static destructor or
// an exit handler of the main thread, or by another thread-local's destructor): it then reads through a view
// of its own call (`spare`), never the destroyed one.
thread_local bool t_viewGone = false;
struct View {
  uint64_t version = ~uint64_t{0};
  bool running = false;
  std::string ini, dataDir, ident;
  std::shared_ptr<const Reading> reading;
  bool own = false;  // the thread's view
  ~View() {
    if (own) t_viewGone = true;
  }
};
thread_local View t_view{.own = true};

void refresh(State& s, View& v) {
  std::lock_guard lk(s.mu);
  v.version = s.version.load(std::memory_order_acquire);
  v.running = s.refs > 0;
  v.ini = s.ini;
  v.dataDir = s.dataDir;
  v.ident = s.ident;
  v.reading = s.reading;
}

// The view as of now, without a look at the file: the thread's, or `spare` once the thread's is gone.
View& view(View& spare) {
  State& s = state();
  View& v = t_viewGone ? spare : t_view;
  if (v.version != s.version.load(std::memory_order_acquire)) refresh(s, v);
  return v;
}

// The settings as the file is now, or as it was at the scope's first lookup; null when not started.
const Reading* currentSettings(View& spare) {
  State& s = state();
  View& v = view(spare);
  if (!v.running) return nullptr;
  if (t_scopes == 0 || !t_looked) {
    t_looked = t_scopes > 0;
    struct stat st {};
    if (!v.ini.empty() && ::stat(v.ini.c_str(), &st) == 0 && !v.reading->same(st)) {
      {
        std::lock_guard lk(s.mu);
        if (s.ini == v.ini) reloadLocked(s, &st);
      }
      refresh(s, v);
    }
  }
  return v.reading.get();
}
}  // namespace

SettingsScope::SettingsScope() {
  if (t_scopes++ == 0) t_looked = false;
}
SettingsScope::~SettingsScope() {
  --t_scopes;
}

std::optional<std::string> setting(std::string_view name) {
  View spare;
  const Reading* r = currentSettings(spare);
  if (!r) return std::nullopt;
  return SettingsFile::valueIn(r->lines, name);
}

long settingLong(std::string_view name, long fallback) {
  auto v = setting(name);
  if (!v || v->empty()) return fallback;
  char* end = nullptr;
  long r = std::strtol(v->c_str(), &end, 10);
  return end == v->c_str() ? fallback : r;
}

bool setSetting(std::string_view name, const std::string* value) {
  std::string path = settingsPath();
  if (path.empty()) return false;
  bool ok = SettingsFile::write(path, name, value);
  State& s = state();
  std::lock_guard lk(s.mu);
  // read again even when the time stamp and size did not move
  auto r = std::make_shared<Reading>(*s.reading);
  r->mtime = {};
  r->size = -1;
  s.reading = std::move(r);
  reloadLocked(s);
  s.version.fetch_add(1, std::memory_order_release);
  return ok;
}

std::string dataDirectory() {
  View spare;
  if (const View& v = view(spare); v.running) return v.dataDir;
  std::error_code ec;
  return fs::current_path(ec).string();
}

std::string identity() {
  View spare;
  if (const View& v = view(spare); v.running) return v.ident;
  return "CN=" + loginName() + "/O=Local";
}

std::string canonicalName(std::string_view name) {
  std::string n(os::text::trim(name));
  if (n.empty() || n.find('@') != std::string::npos || n.find('=') != std::string::npos) return n;
  std::vector<std::string> parts;
  size_t b = 0;
  while (true) {
    size_t e = n.find('/', b);
    parts.push_back(n.substr(b, e == std::string::npos ? std::string::npos : e - b));
    if (e == std::string::npos) break;
    b = e + 1;
  }
  if (parts.size() == 1) return n;
  std::string out;
  size_t k = parts.size();
  bool country = k >= 3 && parts[k - 1].size() == 2;
  for (size_t i = 0; i < k; ++i) {
    const char* label = "OU=";
    if (i == 0)
      label = "CN=";
    else if (country && i == k - 1)
      label = "C=";
    else if ((country && i == k - 2) || (!country && i == k - 1))
      label = "O=";
    if (i) out += '/';
    out += label;
    out += parts[i];
  }
  return out;
}

}  // namespace quillo::rt

using namespace quillo;

namespace {
bool splitNet(std::string_view path, std::string& port, std::string& server, std::string& file) {
  // Views into the path, at most three: port, server, file.
  std::string_view parts[3];
  size_t count = 0, b = 0;
  while (true) {
    if (count == 3) return false;
    size_t e = path.find("!!", b);
    parts[count++] = path.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b);
    if (e == std::string_view::npos) break;
    b = e + 2;
  }
  if (count == 1) {
    file = parts[0];
    return true;
  }
  if (count == 2) {
    server = parts[0];
    file = parts[1];
  } else {
    port = parts[0];
    server = parts[1];
    file = parts[2];
  }
  return !server.empty();
}
}  // namespace

extern "C" {

QUILLO_API QSTATUS qcRuntimeInit(const char* iniPath) {
  return rt::start(iniPath ? iniPath : "");
}

QUILLO_API QSTATUS qcRuntimeTerm(void) {
  return rt::stop();
}

QUILLO_API QBOOL OSGetEnvironmentString(const char* name, char* out, uint16_t size) {
  if (out && size) out[0] = 0;
  if (!name) return 0;
  auto v = rt::setting(name);
  if (!v) return 0;
  os::text::copyTo(out, size, *v);
  return 1;
}

QUILLO_API void OSSetEnvironmentVariable(const char* name, const char* value) {
  if (!name || !*name) return;
  std::string v = value ? value : "";
  rt::setSetting(name, value ? &v : nullptr);
}

QUILLO_API QBOOL qcEnvironmentVariableWritable(const char* name, const char* value) {
  if (!name) return 0;
  std::string v = value ? value : "";
  return rt::SettingsFile::writable(name, value ? &v : nullptr) ? 1 : 0;
}

QUILLO_API uint16_t OSGetDataDirectory(char* out) {
  std::string d = rt::dataDirectory();
  os::text::copyTo(out, QMAXPATH, d);
  return static_cast<uint16_t>(std::min<size_t>(d.size(), QMAXPATH - 1));
}

QUILLO_API QSTATUS OSPathNetConstruct(const char* port, const char* server, const char* file, char* out) {
  if (!file || !out) return QERR_BAD_ARG;
  std::string r;
  if (server && *server) {
    if (port && *port) r = std::string(port) + "!!";
    r += std::string(server) + "!!";
  }
  r += file;
  if (r.size() >= QMAXPATH) {
    out[0] = 0;
    return QERR_TOO_LARGE;
  }
  os::text::copyTo(out, QMAXPATH, r);
  return 0;
}

QUILLO_API QSTATUS OSPathNetParse(const char* path, char* port, char* server, char* file) {
  if (port) port[0] = 0;
  if (server) server[0] = 0;
  if (file) file[0] = 0;
  if (!path) return QERR_BAD_ARG;
  std::string p, s, f;
  if (!splitNet(path, p, s, f)) return QERR_BAD_NETPATH;
  os::text::copyTo(port, QMAXPATH, p);
  os::text::copyTo(server, QMAXPATH, s);
  os::text::copyTo(file, QMAXPATH, f);
  return 0;
}

QUILLO_API uint32_t OSGetThreadID(void) {
  return static_cast<uint32_t>(::syscall(SYS_gettid));
}
}
