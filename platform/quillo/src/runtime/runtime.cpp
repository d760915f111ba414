// runtime: settings file, runtime start and end, identity, environment and path calls.
#include "runtime/runtime.h"

#include <linux/magic.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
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
#include <unordered_map>
#include <utility>

#include "os/env.h"
#include "os/fd.h"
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
  // The value of each name, folded, as valueIn finds it in `lines`: a lookup costs one hash, not a pass
  // over the file.
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view v) const { return std::hash<std::string_view>{}(v); }
  };
  std::unordered_map<std::string, std::string, Hash, std::equal_to<>> values;
  explicit Reading(std::vector<std::string> l = {}) : lines(std::move(l)) {
    for (const auto& line : lines)
      if (auto n = lineName(line))
        values.try_emplace(os::text::asciiLower(*n),
                           os::text::trim(std::string_view(line).substr(line.find('=') + 1)));
  }
  std::optional<std::string> value(std::string_view name) const {
    // names are short: folded on the stack
    char folded[64];
    if (name.size() > sizeof folded) return find(os::text::asciiLower(name));
    for (size_t i = 0; i < name.size(); ++i)
      folded[i] = name[i] >= 'A' && name[i] <= 'Z' ? static_cast<char>(name[i] + 32) : name[i];
    return find(std::string_view(folded, name.size()));
  }
  std::optional<std::string> find(std::string_view folded) const {
    auto it = values.find(folded);
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
  struct timespec mtime {};
  off_t size = 0;
  bool same(const struct stat& st) const {
    return st.st_mtim.tv_sec == mtime.tv_sec && st.st_mtim.tv_nsec == mtime.tv_nsec && st.st_size == size;
  }
};

// What the kernel tells of the settings file (inotify): a look at the file costs a poll of the watch
// instead of a stat, whose walk of the path is most of a small request's cost. The file is watched for
// writes in place and its directory for a file put in its place. The kernel queues the event within the
// writer's own call, so a change made before a request was sent is always told by the time it is served.
// Where the kernel may not hear of every writer (a file system shared with other machines, a settings file
// that is a link), or a watch cannot be had, each look is a stat as before.
class FileWatch {
 public:
  // Watches `path` from now on, instead of what it watched; false when every look must be a stat.
  bool watch(const std::string& path) {
    unwatch();
    const size_t slash = path.rfind('/');
    struct stat link {};
    struct statfs fs {};
    if (slash == std::string::npos || ::lstat(path.c_str(), &link) != 0 || !S_ISREG(link.st_mode) ||
        ::statfs(path.c_str(), &fs) != 0 || !local(fs))
      return false;
    if (!fd_) fd_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));  // kept for the process's life
    if (!fd_) return false;
    path_ = path;
    name_ = path.substr(slash + 1);
    dir_ = ::inotify_add_watch(fd_.get(), slash == 0 ? "/" : path.substr(0, slash).c_str(), kDirMask);
    file_ = ::inotify_add_watch(fd_.get(), path.c_str(), kFileMask);
    if (dir_ < 0 || file_ < 0) {
      unwatch();
      return false;
    }
    active_.store(true, std::memory_order_release);
    return true;
  }
  void unwatch() {
    active_.store(false, std::memory_order_release);
    for (int* wd : {&dir_, &file_})
      if (*wd >= 0) ::inotify_rm_watch(fd_.get(), std::exchange(*wd, -1));
    // what was told of the old file must not count for the next
    char buf[4096];
    while (fd_ && ::read(fd_.get(), buf, sizeof buf) > 0) {
    }
  }
  // In a child made by fork: the watch is its parent's (what one takes the other misses), so each of the
  // child's looks is a stat.
  void orphan() {
    active_.store(false, std::memory_order_release);
    if (fd_) ::close(fd_.release());
    dir_ = file_ = -1;
  }
  bool active() const { return active_.load(std::memory_order_acquire); }
  int fd() const { return active() ? fd_.get() : -1; }
  // Whether something was told and not yet taken: one poll, from any thread.
  bool told() const {
    pollfd p{fd_.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) != 0;
  }
  // Takes what was told (under the runtime's lock); true when it may concern the file. A file put in the
  // place of the watched one is watched from then on; when the watch is lost, active() turns false.
  bool take() {
    alignas(inotify_event) char buf[4096];
    bool changed = false, rearm = false;
    for (long n; (n = ::read(fd_.get(), buf, sizeof buf)) > 0;) {
      for (long at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        at += static_cast<long>(sizeof(inotify_event) + e->len);
        if (e->mask & IN_Q_OVERFLOW) {
          changed = rearm = true;
        } else if (e->wd == file_ && file_ >= 0) {
          changed = true;
          rearm = rearm || (e->mask & (IN_MOVE_SELF | IN_DELETE_SELF | IN_IGNORED));
        } else if (e->wd == dir_ && dir_ >= 0) {
          if (e->mask & IN_IGNORED) {
            dir_ = -1;  // the directory went: nothing tells of a new file there any more
            changed = true;
          } else if (e->len && name_ == e->name) {
            changed = true;
            rearm = rearm || (e->mask & (IN_CREATE | IN_MOVED_TO));
          }
        }
      }
    }
    if (dir_ < 0) {
      unwatch();
    } else if (rearm) {
      // the new file's inode; the old one's watch ends with it
      const int now = ::inotify_add_watch(fd_.get(), path_.c_str(), kFileMask);
      if (file_ >= 0 && now != file_) ::inotify_rm_watch(fd_.get(), file_);
      file_ = now;  // none while no file is there: the directory tells when one comes
    }
    return changed;
  }

 private:
  static constexpr uint32_t kFileMask =
      IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVE_SELF | IN_DELETE_SELF;
  static constexpr uint32_t kDirMask = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ONLYDIR;
  // File systems whose every writer is a process of this machine's kernel.
  static bool local(const struct statfs& fs) {
    switch (static_cast<unsigned long>(fs.f_type)) {
      case EXT4_SUPER_MAGIC:  // also ext2 and ext3
      case TMPFS_MAGIC:
      case XFS_SUPER_MAGIC:
      case BTRFS_SUPER_MAGIC:
      case OVERLAYFS_SUPER_MAGIC:
        return true;
      default:
        return false;
    }
  }
  os::Fd fd_;
  int dir_ = -1, file_ = -1;
  std::string path_, name_;
  std::atomic<bool> active_{false};
};

struct State;
State& state();

struct State {
  State() {
    ::pthread_atfork(nullptr, nullptr, [] { state().watch.orphan(); });
  }
  std::mutex mu;
  int refs = 0;
  std::string ini;
  std::string dataDir;
  std::string ident;
  std::shared_ptr<const Reading> reading = std::make_shared<Reading>();
  // Moves with every change of `reading`, `ini` or `refs`, so that a thread sees at one load whether its
  // copy of them still holds.
  std::atomic<uint64_t> version{0};
  FileWatch watch;  // of `ini`
  // Threads taking what the watch told: until they are done, another thread's look may find the watch
  // emptied by them while the new reading is not yet there, so it waits for them.
  std::atomic<int> taking{0};
};
State& state() {
  static State* s = new State;
  return *s;
}

// `known`: whether the file was already looked at as `st`; `changed`: the watch told of a change, which
// may leave its time stamp and size as they were.
void reloadLocked(State& s, const struct stat* known = nullptr, bool changed = false) {
  struct stat st {};
  if (known)
    st = *known;
  else if (s.ini.empty() || ::stat(s.ini.c_str(), &st) != 0)
    return;
  if (!changed && s.reading->same(st)) return;
  if (auto l = SettingsFile::readLines(s.ini)) {
    auto r = std::make_shared<Reading>(std::move(*l));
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
  s.watch.watch(s.ini);  // before the reading: a change meanwhile is told
  s.reading = std::make_shared<Reading>(std::move(*lines));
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
    s.watch.unwatch();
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
thread_local bool t_looked = false;   // the file was looked at in this thread's outermost scope
thread_local bool t_watched = false;  // the outermost scope is a Watched one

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

void take(State& s) {
  s.taking.fetch_add(1);
  {
    std::lock_guard lk(s.mu);
    if (s.watch.take()) reloadLocked(s, nullptr, true);
  }
  s.taking.fetch_sub(1);
}

// The file as it is now into the runtime's reading (the view follows at its next look at the version).
// `watched`: the thread's epoll set told the watch unread since the work came in.
void look(State& s, bool watched, View& spare) {
  if (s.watch.active()) {
    // in this order: a thread that finds the watch emptied by another finds that one still taking
    if ((watched || !s.watch.told()) && s.taking.load() == 0) return;
    take(s);
    return;
  }
  const View& v = view(spare);
  if (!v.running) return;
  struct stat st {};
  if (!v.ini.empty() && ::stat(v.ini.c_str(), &st) == 0 && !v.reading->same(st)) {
    std::lock_guard lk(s.mu);
    if (s.ini == v.ini) reloadLocked(s, &st);
  }
}

// The settings as the file is now, or as it was at the scope's first lookup; null when not started.
const Reading* currentSettings(View& spare) {
  if (t_scopes == 0 || !t_looked) {
    t_looked = t_scopes > 0;
    look(state(), t_scopes > 0 && t_watched, spare);
  }
  const View& v = view(spare);
  if (!v.running) return nullptr;
  return v.reading.get();
}
}  // namespace

SettingsScope::SettingsScope() {
  if (t_scopes++ == 0) t_looked = t_watched = false;
}
SettingsScope::SettingsScope(Watched) {
  if (t_scopes++ == 0) {
    t_looked = false;
    t_watched = true;
  }
}

uint64_t settingsVersion() {
  View spare;
  currentSettings(spare);
  return view(spare).version;
}

int settingsWatch() {
  return state().watch.fd();
}

void lookAtSettings() {
  State& s = state();
  if (s.watch.active()) take(s);
}
SettingsScope::~SettingsScope() {
  --t_scopes;
}

std::optional<std::string> setting(std::string_view name) {
  View spare;
  const Reading* r = currentSettings(spare);
  if (!r) return std::nullopt;
  return r->value(name);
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
  s.taking.fetch_add(1);
  {
    std::lock_guard lk(s.mu);
    if (s.watch.active()) s.watch.take();  // what it tells, this write among it, is read now
    // read again even when the time stamp and size did not move
    auto r = std::make_shared<Reading>(*s.reading);
    r->mtime = {};
    r->size = -1;
    s.reading = std::move(r);
    reloadLocked(s);
    s.version.fetch_add(1, std::memory_order_release);
  }
  s.taking.fetch_sub(1);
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

namespace {

// A port part names a port of this process's list, or a TCP port by its number. Anything else before two
// more parts is a server: a path such as "<this server>!!<other server>!!file" must not reach the second
// one as if the first were a port.
bool namesPort(std::string_view part) {
  if (!part.empty() && part.size() <= 5 && part.find_first_not_of("0123456789") == std::string_view::npos)
    return true;
  for (const auto& p : os::text::splitList(setting("Ports").value_or("TCPIP"), ","))
    if (os::text::iequal(p, part)) return true;
  return false;
}

}  // namespace

bool splitNetPath(std::string_view path, std::string& port, std::string& server, std::string& file) {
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
  port.clear();
  server.clear();
  file.clear();
  if (count == 1) {
    file = parts[0];
    return true;
  }
  if (count == 3 && !namesPort(parts[0])) return false;
  if (count == 3) port = parts[0];
  server = parts[count - 2];
  file = parts[count - 1];
  return !server.empty();
}

}  // namespace quillo::rt

using namespace quillo;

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
  if (!rt::splitNetPath(path, p, s, f)) return QERR_BAD_NETPATH;
  os::text::copyTo(port, QMAXPATH, p);
  os::text::copyTo(server, QMAXPATH, s);
  os::text::copyTo(file, QMAXPATH, f);
  return 0;
}

QUILLO_API uint32_t OSGetThreadID(void) {
  return static_cast<uint32_t>(::syscall(SYS_gettid));
}
}
