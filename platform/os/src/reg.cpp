// Settings hive: snapshot reads, locked rewrite-and-rename writes, rights, live values, export and import.
#include "os/reg.h"
#include "os/fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "os/clock.h"
#include "os/env.h"
#include "os/root.h"
#include "reg_internal.h"

namespace os::perf {
// Provided by the performance-data unit when it is part of the library.
__attribute__((weak)) Result readBlock(std::string_view valueName, void* buffer, std::uint32_t* size);
// An undefined weak symbol has a null address, so callers test &nameIndex or &readBlock before the
// call; calling through a null one would crash.
__attribute__((weak)) std::vector<std::pair<std::uint32_t, std::string>> nameIndex();
}  // namespace os::perf

namespace os::reg {
using detail::Node;
using detail::NodePtr;
using detail::Snapshot;

namespace detail {
// The snapshot owns its descriptor. The file closes when the last handle or cache entry sharing
// the snapshot lets go of it.
Snapshot::~Snapshot() {
  if (fd >= 0) ::close(fd);
}
}  // namespace detail

namespace {
// 1 MiB. Key::set and Transaction::set both test this before the change reaches the tree.
constexpr std::uint32_t kMaxData = 1024 * 1024;
// Counted in bytes on the raw path, before splitPath strips the outer backslashes.
constexpr std::size_t kMaxPath = 32767;
constexpr std::size_t kMaxComponent = 255;
// One of these bits in the requested access is enough for checkRights to demand a writable
// directory. The write paths pass the whole mask for the same effect.
constexpr std::uint32_t kWriteRights = SetValue | CreateSubKey | Delete;
const char* kFileName = "HKEY_LOCAL_MACHINE.reg";

using ::os::Fd;

// Lock order is writer first, then the file lock, then cacheMu. cacheMu is held just long enough
// to compare or swap the cached pointer, so readers don't wait for a write in progress.
struct Hive {
  std::mutex writer;  // serialises this process's writers before they take the file lock
  std::mutex cacheMu;
  // Part of the cache key: a snapshot loaded from one path is not reused when hiveFile() gives
  // another.
  std::string cachedFile;
  std::shared_ptr<const Snapshot> cached;
};

Hive& hive() {
  static Hive h;
  return h;
}

// Guards the map below. Providers are copied out by liveFor and called without this lock, so a
// provider may itself use the registry.
std::mutex gLiveMu;
// Keyed by the lower-cased joined path, so a lookup ignores ASCII case and outer backslashes.
std::map<std::string, LiveValues>& liveKeys() {
  static std::map<std::string, LiveValues> m;
  return m;
}

std::string registryDir() {
  return root::dir("registry");
}
std::string hiveFile() {
  return registryDir() + "/" + kFileName;
}

// Identity of a file's content: device, inode, size and modification time in nanoseconds. A rename
// over the hive changes the inode, and an edit in place shows in the size or the time. Seconds 5
// and nanoseconds 7 become 5000000007.
ChangeToken tokenOf(const struct stat& st) {
  return ChangeToken{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                     static_cast<std::uint64_t>(st.st_size),
                     static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000000000ull +
                         static_cast<std::uint64_t>(st.st_mtim.tv_nsec)};
}

// The token keeps its default value, which is what current() expects for a missing file, so an
// empty hive can be served from the cache too.
std::shared_ptr<const Snapshot> emptySnapshot() {
  auto s = std::make_shared<Snapshot>();
  s->root = std::make_shared<Node>();
  return s;
}

// Reads the file now on disk into a snapshot (a missing file is an empty hive).
std::shared_ptr<const Snapshot> loadFile(const std::string& file) {
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return emptySnapshot();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return emptySnapshot();
  std::string text;
  text.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  // A read may return fewer bytes than asked, so the loop continues at the offset reached. It
  // stops early at end of file or on an error other than EINTR, and the resize below cuts the text
  // to what was read.
  while (got < text.size()) {
    ssize_t n = ::pread(fd.get(), text.data() + got, text.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  auto s = std::make_shared<Snapshot>();
  // Taken from the open descriptor and not from the earlier stat in current(). If a writer renames
  // a new file into place between the two, the token still belongs to the text that was read.
  s->token = tokenOf(st);
  std::size_t line = 0;
  NodePtr tree;
  if (detail::parse(text, true, tree, line) != err::kOk) {
    std::fprintf(stderr, "settings hive %s: cannot parse line %zu; the file is left as it is\n", file.c_str(),
                 line);
    // The failed snapshot keeps its token and is cached like a good one, so a broken file is
    // parsed once and not on each open. Callers must test status before they use the tree, which
    // is an empty node here.
    s->status = err::kHiveCorrupt;
    s->root = std::make_shared<Node>();
  } else {
    s->root = std::move(tree);
  }
  // Ownership moves to the snapshot. The open file keeps its inode number from being reused, and
  // the token comparison depends on that.
  s->fd = fd.release();
  return s;
}

// The current snapshot: the cached one while the file's identity is unchanged.
std::shared_ptr<const Snapshot> current() {
  std::string file = hiveFile();
  struct stat st {};
  bool present = ::stat(file.c_str(), &st) == 0;
  ChangeToken tok = present ? tokenOf(st) : ChangeToken{};
  Hive& h = hive();
  {
    // This scope ends before the load below, so parsing does not hold cacheMu. Two threads may
    // then load the same file at once; each returns a complete snapshot and the later one stays
    // cached.
    std::lock_guard lock(h.cacheMu);
    if (h.cached && h.cachedFile == file && h.cached->token == tok) return h.cached;
  }
  auto snap = present ? loadFile(file) : emptySnapshot();
  std::lock_guard lock(h.cacheMu);
  h.cached = snap;
  h.cachedFile = file;
  return snap;
}

// Puts the tree a writer has just saved into the cache, so the next current() finds a matching
// token and need not parse the file again.
void publish(const std::string& file, std::shared_ptr<const Snapshot> snap) {
  Hive& h = hive();
  std::lock_guard lock(h.cacheMu);
  h.cached = std::move(snap);
  h.cachedFile = file;
}

// Splits on backslashes after dropping leading and trailing ones: "\A\B\" gives A and B. An empty
// path, or one of backslashes alone, gives no components and means the root key.
Result splitPath(std::string_view path, std::vector<std::string>& comps) {
  comps.clear();
  if (path.size() > kMaxPath) return err::kInvalidParameter;
  while (!path.empty() && path.front() == '\\') path.remove_prefix(1);
  while (!path.empty() && path.back() == '\\') path.remove_suffix(1);
  if (path.empty()) return err::kOk;
  std::size_t start = 0;
  for (;;) {
    std::size_t bs = path.find('\\', start);
    std::string_view c =
        path.substr(start, bs == std::string_view::npos ? std::string_view::npos : bs - start);
    // An empty component here comes from a doubled backslash inside the path, so "A\\B" with two
    // backslashes is refused and not collapsed.
    if (c.empty() || c.size() > kMaxComponent) return err::kInvalidParameter;
    comps.emplace_back(c);
    if (bs == std::string_view::npos) break;
    start = bs + 1;
  }
  return err::kOk;
}

std::string joinPath(const std::vector<std::string>& comps) {
  std::string p;
  for (const auto& c : comps) {
    if (!p.empty()) p += '\\';
    p += c;
  }
  return p;
}

// With no components the result is the starting node itself. The pointer is borrowed from the
// tree, so the caller must keep the snapshot or root alive while using it.
const Node* findNode(const Node* n, const std::vector<std::string>& comps) {
  for (const auto& c : comps) {
    auto it = n->subs.find(text::asciiLower(c));
    if (it == n->subs.end()) return nullptr;
    n = it->second.get();
  }
  return n;
}

// A copy, so the provider runs without the registration lock.
LiveValues liveFor(const std::vector<std::string>& comps) {
  std::lock_guard lock(gLiveMu);
  auto it = liveKeys().find(text::asciiLower(joinPath(comps)));
  return it == liveKeys().end() ? LiveValues() : it->second;
}

// Just the exact value "1" turns this on; "true" or "yes" leaves the process able to write.
bool readOnlyProcess() {
  auto v = env::get("HALVERN_HIVE_READONLY");
  return v && *v == "1";
}

// Tests the file system, not a handle's granted rights. A missing hive file is no obstacle, since
// it reads as empty and the first write creates it.
Result checkRights(std::uint32_t access) {
  std::string dir = registryDir();
  std::string file = dir + "/" + kFileName;
  bool fileExists = ::access(file.c_str(), F_OK) == 0;
  if (access & kWriteRights) {
    if (readOnlyProcess()) return err::kAccessDenied;
    // A writer creates the lock and temporary files in this directory and renames within it, so a
    // writable hive file alone is not enough.
    if (::access(dir.c_str(), W_OK) != 0) return err::kAccessDenied;
    if (fileExists && ::access(file.c_str(), W_OK) != 0) return err::kAccessDenied;
  }
  if (fileExists && ::access(file.c_str(), R_OK) != 0) return err::kAccessDenied;
  return err::kOk;
}

// Records failures and passes the result through. Success leaves the previous last error in place.
Result setErr(Result r) {
  if (r != err::kOk) err::setLast(r);
  return r;
}

// Clones the nodes along `comps` (creating missing ones when asked) so the copy can be changed.
// Copy on write: a node still shared with a published snapshot is copied; one this mutation copied already
// is its own, so the later steps of one transaction change it in place.
Node* editPath(NodePtr& root, const std::vector<std::string>& comps, bool create, bool* created = nullptr) {
  // mutate starts with the base snapshot and its own pointer both holding the root, so the count
  // is at least 2 and the root is copied. The copy shares its children with the original, which
  // raises their counts in turn, so each node on the path is copied when it is reached. Holding an
  // extra NodePtr to a private node would cause a needless copy.
  if (root.use_count() > 1) root = std::make_shared<Node>(*root);
  Node* n = root.get();
  if (created) *created = false;
  for (const auto& c : comps) {
    // The index operator inserts an empty slot for a missing name, which is why the branch without
    // create has to erase it again.
    auto& slot = n->subs[text::asciiLower(c)];
    if (!slot) {
      if (!create) {
        n->subs.erase(text::asciiLower(c));
        return nullptr;
      }
      slot = std::make_shared<Node>();
      // The map key is lower-cased, while the node keeps the spelling it was first created with
      // for enumeration and export.
      slot->name = c;
      // Set when at least one component was missing, so creating A\B under an existing A also
      // reports true.
      if (created) *created = true;
    } else if (slot.use_count() > 1) {
      slot = std::make_shared<Node>(*slot);
    }
    n = slot.get();
  }
  return n;
}

void setValue(Node* n, std::string_view name, std::uint32_t type, const void* data, std::uint32_t size) {
  Value v;
  v.type = type;
  const auto* p = static_cast<const std::uint8_t*>(data);
  // A zero size leaves the data empty and never touches the pointer, which may then be null.
  if (size) v.data.assign(p, p + size);
  for (auto& [vn, old] : n->values)
    if (text::asciiEqual(vn, name)) {
      old = std::move(v);  // keeps its place and its first spelling
      return;
    }
  // New values go to the end, so enumeration follows the order in which they were added.
  n->values.emplace_back(std::string(name), std::move(v));
}

// The kNotFound result makes the surrounding mutation fail, so deleting a missing value writes
// nothing.
Result removeValue(Node* n, std::string_view name) {
  for (auto it = n->values.begin(); it != n->values.end(); ++it)
    if (text::asciiEqual(it->first, name)) {
      n->values.erase(it);
      return err::kOk;
    }
  return err::kNotFound;
}

// Syncing is on by default; just the exact value "0" turns it off.
bool fsyncWanted() {
  auto v = env::get("HALVERN_HIVE_FSYNC");
  return !(v && *v == "0");
}

void removeStaleTemps(const std::string& dir) {
  // Called under the exclusive lock: no live writer has a temporary file, so every one left is stale.
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  // Must match the temporary name built in mutate. Names are collected first and unlinked after
  // the directory is closed, so the listing is not changed while it is being read.
  std::string prefix = std::string(kFileName) + ".tmp.";
  std::vector<std::string> stale;
  while (dirent* de = ::readdir(d))
    if (std::strncmp(de->d_name, prefix.c_str(), prefix.size()) == 0) stale.emplace_back(de->d_name);
  ::closedir(d);
  for (const auto& n : stale) ::unlink((dir + "/" + n).c_str());
}

using Mutation = std::function<Result(NodePtr& root)>;

// Read-modify-write under the process mutex and the hive's file lock.
Result mutate(const Mutation& change, std::shared_ptr<const Snapshot>* published) {
  if (readOnlyProcess()) return err::kAccessDenied;
  Hive& h = hive();
  // Taken before the file lock, so threads of this process queue here and one at a time goes on to
  // flock.
  std::lock_guard writer(h.writer);
  std::string dir = registryDir();
  std::string file = dir + "/" + kFileName;
  // The lock lives in its own file because each write replaces the hive's inode. A lock on the
  // hive itself would stay with the old inode and not hold back a writer that opened the new one.
  Fd lock(::open((file + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0660));
  if (lock.get() < 0) return err::fail(errno);
  ::fchmod(lock.get(), 0660);  // fails harmlessly on another account's lock file
  root::adoptGroup(lock.get());
  // Blocks until other processes are done. The lock is released when the descriptor closes at the
  // end of this function, on the error paths as well.
  while (::flock(lock.get(), LOCK_EX) != 0)
    if (errno != EINTR) return err::fail(errno);
  removeStaleTemps(dir);
  // Under the lock the cached snapshot is current when the file's identity is unchanged (the cache holds the
  // file open, so its inode cannot come back for another file).
  auto base = current();
  // Writing now would replace an unreadable file with a tree built from nothing, so the write is
  // refused and the file stays for repair.
  if (base->status != err::kOk) return err::kHiveCorrupt;
  // This second reference to the root is what makes editPath copy it. The base snapshot, which
  // readers may hold, is not changed.
  NodePtr tree = base->root;
  // Any result other than kOk ends the write before a temporary file exists, and the partly edited
  // copy is dropped.
  if (Result r = change(tree)) return r;
  std::string text = detail::header() + "; HKEY_LOCAL_MACHINE\n";
  detail::serialize(*tree, "", text);
  // In the same directory as the hive, so the rename stays within one file system and replaces the
  // file atomically.
  std::string tmp = file + ".tmp." + std::to_string(::getpid());
  Fd out(::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0660));
  if (out.get() < 0) return err::fail(errno);
  ::fchmod(out.get(), 0660);
  root::adoptGroup(out.get());
  const char* p = text.data();
  std::size_t left = text.size();
  // write may accept part of the text, so the pointer and the remainder advance by what was taken.
  // On a real error errno is saved before unlink can overwrite it.
  while (left > 0) {
    ssize_t n = ::write(out.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::unlink(tmp.c_str());
      return err::fail(e);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  bool sync = fsyncWanted();
  // The data must reach the disk before the rename does. Otherwise a power failure could leave the
  // hive's name on a file whose content was not yet stored.
  if (sync && ::fsync(out.get()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return err::fail(e);
  }
  if (auto pause = env::get("HALVERN_HIVE_TEST_PAUSE"); pause && *pause == "before-rename") {
    // Test hook: stop here so a test can kill the writer between the new file and the rename.
    std::fprintf(stderr, "hive writer paused before rename\n");
    // pause returns after a handled signal, so the loop keeps the writer stopped, with the lock
    // held, until the process is killed.
    for (;;) ::pause();
  }
  // Readers open either the whole old file or the whole new one, so they need no lock.
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return err::fail(e);
  }
  // Syncing the directory makes the rename itself durable. Its result is not reported, as the new
  // hive is already in place.
  if (sync) {
    Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d.get() >= 0) ::fsync(d.get());
  }
  // The edited tree becomes a snapshot as it stands, without reading the file back. From here its
  // nodes are shared and must not be changed in place.
  auto snap = std::make_shared<Snapshot>();
  snap->root = tree;
  struct stat st {};
  // The descriptor still refers to the renamed file, so this token matches what a later stat of
  // the hive returns. If fstat fails the token stays at its default and the next current() loads
  // the file.
  if (::fstat(out.get(), &st) == 0) snap->token = tokenOf(st);
  snap->fd = out.release();
  publish(file, snap);
  if (published) *published = snap;
  return err::kOk;
}

// Values of a key as a reader sees them: stored ones, then live ones that no stored value overrides.
std::vector<std::pair<std::string, Value>> visibleValues(const Node* n,
                                                         const std::vector<std::string>& comps) {
  // A null node yields just the live values, which Key::query uses after it has searched the
  // stored ones.
  std::vector<std::pair<std::string, Value>> out;
  if (n) out = n->values;
  if (LiveValues live = liveFor(comps)) {
    for (auto& [name, v] : live()) {
      const std::string& candidate = name;  // clang 14 cannot capture a structured binding
      // Names are compared without case, so a stored "computername" hides a live "ComputerName".
      bool stored = std::any_of(out.begin(), out.end(),
                                [&](const auto& e) { return text::asciiEqual(e.first, candidate); });
      if (!stored) out.emplace_back(std::move(name), std::move(v));
    }
  }
  return out;
}

std::string liveComputerNameValue() {
  return detail::hostComputerName();
}

// The stored form includes a terminating zero: "ab" takes 3 bytes.
Value textValue(std::uint32_t type, std::string_view s) {
  Value v;
  v.type = type;
  v.data.assign(s.begin(), s.end());
  v.data.push_back(0);
  return v;
}

// Each item ends in a zero and one more zero closes the list: "ab" and "c" become a b 0 c 0 0, 6
// bytes. An empty list is a single zero.
Value listValue(const std::vector<std::string>& items) {
  Value v;
  v.type = MultiText;
  for (const auto& s : items) {
    v.data.insert(v.data.end(), s.begin(), s.end());
    v.data.push_back(0);
  }
  v.data.push_back(0);
  return v;
}

// Runs before a key is looked up or registered. It takes gLiveMu itself, so a caller must not
// already hold that mutex.
void registerBuiltInLiveKeys() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::lock_guard lock(gLiveMu);
    auto& m = liveKeys();
    m.emplace(text::asciiLower(kComputerNameKey), [] {
      return std::vector<std::pair<std::string, Value>>{
          {"ComputerName", textValue(Text, liveComputerNameValue())}};
    });
    m.emplace(text::asciiLower(kPerflibKey), [] {
      std::vector<std::pair<std::string, Value>> out;
      // Without the performance unit the key still opens as a live key but has no live values.
      if (!&os::perf::nameIndex) return out;
      std::vector<std::string> counters, help;
      std::uint32_t last = 0;
      // Both lists alternate number and name, with the help number one above the counter's: index
      // 4 gives "4" and its name in Counters, "5" and the same name in Help.
      for (const auto& [index, name] : os::perf::nameIndex()) {
        counters.push_back(std::to_string(index));
        counters.push_back(name);
        help.push_back(std::to_string(index + 1));
        help.push_back(name);
        // The largest index seen, so the result does not depend on the order of nameIndex(). It
        // stays 0 for an empty index.
        last = std::max(last, index);
      }
      out.emplace_back("Counters", listValue(counters));
      out.emplace_back("Help", listValue(help));
      Value n;
      n.type = Number;
      // Lowest byte first, as Value::number reads it: 300 is stored as 2C 01 00 00.
      n.data = {static_cast<std::uint8_t>(last), static_cast<std::uint8_t>(last >> 8),
                static_cast<std::uint8_t>(last >> 16), static_cast<std::uint8_t>(last >> 24)};
      out.emplace_back("Last Counter", std::move(n));
      return out;
    });
  });
}

// Null data asks for the size and succeeds. A short buffer gets kMoreData with the needed size and
// no partial copy. On success the size becomes the number of bytes copied.
Result copyOut(const std::vector<std::uint8_t>& d, void* data, std::uint32_t* size) {
  auto need = static_cast<std::uint32_t>(d.size());
  if (!data) {
    if (size) *size = need;
    return err::kOk;
  }
  if (!size) return err::kInvalidParameter;
  if (*size < need) {
    *size = need;
    return err::kMoreData;
  }
  if (need) std::memcpy(data, d.data(), need);
  *size = need;
  return err::kOk;
}
}  // namespace

struct KeyAccess {
  // Null means the snapshot has no such key, which is normal for a live key with nothing stored,
  // so callers must handle it.
  static const Node* node(const Key& k) {
    return k.snap_ ? findNode(k.snap_->root.get(), k.comps_) : nullptr;
  }
  static const std::vector<std::string>& comps(const Key& k) { return k.comps_; }
  static void adopt(Key& k, std::shared_ptr<const Snapshot> s) { k.snap_ = std::move(s); }

  // Writes through a handle: the key must still exist (a live key is created on its first write).
  static Result write(Key& k, std::uint32_t right, const std::function<Result(Node*)>& fn) {
    if (!k.valid_) return setErr(err::kInvalidHandle);
    if (k.root_ == Root::PerformanceData) return setErr(err::kAccessDenied);
    // A zero right skips the test of the handle's access bits; the file system check below still
    // applies.
    if (right && !(k.access_ & right)) return setErr(err::kAccessDenied);
    if (Result r = checkRights(kWriteRights)) return setErr(r);
    bool live = static_cast<bool>(liveFor(k.comps_));
    std::shared_ptr<const Snapshot> snap;
    Result r = mutate(
        [&](NodePtr& root) -> Result {
          // Tested under the lock on the newest tree, not on the handle's snapshot, so a key
          // another process has deleted is not brought back by a late write.
          if (!findNode(root.get(), k.comps_) && !live) return err::kKeyDeleted;
          Node* n = editPath(root, k.comps_, true);
          return fn(n);
        },
        &snap);
    // The handle moves to the snapshot just written and so sees its own change. Other open handles
    // keep their older view until they are refreshed or write themselves.
    if (r == err::kOk) k.snap_ = snap;
    return setErr(r);
  }
};

// Stops at the first zero byte or at the end of the data, so unterminated data is read within
// bounds.
std::string Value::text() const {
  const char* p = reinterpret_cast<const char*>(data.data());
  std::size_t n = 0;
  while (n < data.size() && data[n] != 0) ++n;
  return std::string(p, n);
}

// Lowest byte first, at most 4 bytes. Shorter data is extended with zeros: 2C 01 gives 300 and
// empty data gives 0.
std::uint32_t Value::number() const {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4 && i < data.size(); ++i) v |= static_cast<std::uint32_t>(data[i]) << (8 * i);
  return v;
}

// Reverses listValue: a b 0 c 0 0 gives "ab" and "c". A last item without its zero is still
// returned, as the scan also ends at the end of the data.
std::vector<std::string> Value::list() const {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < data.size()) {
    std::size_t j = i;
    while (j < data.size() && data[j] != 0) ++j;
    if (j == i) break;  // the empty item ends the list
    out.emplace_back(reinterpret_cast<const char*>(data.data()) + i, j - i);
    i = j + 1;
  }
  return out;
}

Result Key::open(Root r, std::string_view path, std::uint32_t access, Key& out) {
  // Clears the handle first, so a failed open leaves it invalid and not pointing at its former
  // key.
  out.close();
  std::vector<std::string> comps;
  if (Result e = splitPath(path, comps)) return setErr(e);
  if (r == Root::PerformanceData) {
    out.root_ = r;
    out.access_ = access;
    out.comps_ = std::move(comps);
    // Queries on this root go to readBlock. The empty snapshot makes the calls that list subkeys
    // or stored values find none.
    out.snap_ = emptySnapshot();
    out.valid_ = true;
    return err::kOk;
  }
  registerBuiltInLiveKeys();
  if (Result e = checkRights(access)) return setErr(e);
  auto snap = current();
  if (snap->status != err::kOk) return setErr(snap->status);
  // A key exists if it is stored or has a live provider; the provider is not run for this test.
  if (!findNode(snap->root.get(), comps) && !static_cast<bool>(liveFor(comps))) return setErr(err::kNotFound);
  out.root_ = r;
  out.access_ = access;
  out.comps_ = std::move(comps);
  // The handle pins this snapshot, so stored keys and values read through it stay consistent with
  // each other while writers go on replacing the file.
  out.snap_ = std::move(snap);
  out.valid_ = true;
  return err::kOk;
}

Result Key::create(Root r, std::string_view path, std::uint32_t access, Key& out, bool* created) {
  if (created) *created = false;
  std::vector<std::string> comps;
  if (Result e = splitPath(path, comps)) {
    out.close();
    return setErr(e);
  }
  if (r == Root::PerformanceData) return setErr(err::kAccessDenied);
  registerBuiltInLiveKeys();
  Result e = open(r, path, access, out);
  // Success and failures other than a missing key end here; open has already recorded the error.
  if (e != err::kNotFound) return e;
  if (Result rr = checkRights(kWriteRights)) return setErr(rr);
  std::shared_ptr<const Snapshot> snap;
  bool made = false;
  Result w = mutate(
      [&](NodePtr& root) -> Result {
        // Another process may have created the key since the open above. editPath then finds it
        // under the lock, made stays false and the caller is told nothing was created.
        editPath(root, comps, true, &made);
        return err::kOk;
      },
      &snap);
  if (w) return setErr(w);
  if (created) *created = made;
  out.root_ = r;
  out.access_ = access;
  out.comps_ = std::move(comps);
  out.snap_ = std::move(snap);
  out.valid_ = true;
  return err::kOk;
}

std::string Key::path() const {
  return joinPath(comps_);
}

Result Key::openSub(std::string_view sub, std::uint32_t access, Key& out) const {
  if (!valid_) return setErr(err::kInvalidHandle);
  // Built before open clears the target handle, so out may be this same key. An empty sub reopens
  // the key itself.
  std::string p = path();
  if (!sub.empty()) p += "\\" + std::string(sub);
  return open(root_, p, access, out);
}

Result Key::createSub(std::string_view sub, std::uint32_t access, Key& out, bool* created) const {
  if (!valid_) return setErr(err::kInvalidHandle);
  if (!(access_ & CreateSubKey)) {
    // Opening an existing subkey needs no right to create one.
    Key existing;
    std::string p = path();
    if (!sub.empty()) p += "\\" + std::string(sub);
    // Opens into a local key, so out is left untouched unless the open succeeds.
    Result r = open(root_, p, access, existing);
    if (r == err::kOk) {
      if (created) *created = false;
      out = std::move(existing);
      return r;
    }
    if (r != err::kNotFound) return r;
    // The subkey is missing and this handle may not create it, so kNotFound is replaced by a
    // refusal.
    return setErr(err::kAccessDenied);
  }
  std::string p = path();
  if (!sub.empty()) p += "\\" + std::string(sub);
  return create(root_, p, access, out, created);
}

Result Key::query(std::string_view name, std::uint32_t* type, void* data, std::uint32_t* size) const {
  if (!valid_) return setErr(err::kInvalidHandle);
  if (root_ == Root::PerformanceData) {
    if (!&os::perf::readBlock) return setErr(err::kNotFound);
    if (type) *type = Binary;
    if (!size) return setErr(err::kInvalidParameter);
    // Gives readBlock a valid pointer together with a size of 0. Its kMoreData answer then carries
    // the needed size and counts as success.
    std::uint32_t zero = 0;
    if (!data) {
      // The needed size: ask with an empty buffer.
      *size = 0;
      Result r = os::perf::readBlock(name, &zero, size);
      return r == err::kMoreData ? err::kOk : setErr(r);
    }
    return setErr(os::perf::readBlock(name, data, size));
  }
  if (data && !size) return setErr(err::kInvalidParameter);
  const Node* n = KeyAccess::node(*this);
  if (n)
    for (const auto& [vn, v] : n->values)
      if (text::asciiEqual(vn, name)) {
        if (type) *type = v.type;
        return setErr(copyOut(v.data, data, size));
      }
  // Reached when no stored value matched, which keeps stored values ahead of live ones. The
  // provider runs again on each such query.
  if (static_cast<bool>(liveFor(comps_)))
    for (const auto& [vn, v] : visibleValues(nullptr, comps_))
      if (text::asciiEqual(vn, name)) {
        if (type) *type = v.type;
        return setErr(copyOut(v.data, data, size));
      }
  return setErr(err::kNotFound);
}

Result Key::get(std::string_view name, Value& out) const {
  if (!valid_) return setErr(err::kInvalidHandle);
  std::uint32_t size = 0, type = 0;
  if (Result r = query(name, &type, nullptr, &size)) return r;
  out.type = type;
  out.data.assign(size, 0);
  // A live value is produced anew by each query and may outgrow the buffer sized a moment before.
  // kMoreData then brings the new size for the next try; after four tries the caller gets
  // kMoreData.
  for (int attempt = 0; attempt < 4; ++attempt) {
    Result r = query(name, &type, out.data.data(), &size);
    if (r == err::kMoreData) {
      out.data.assign(size, 0);
      continue;
    }
    if (r) return r;
    // The value may also have shrunk since the size was asked, so the spare zero bytes are cut
    // off.
    out.data.resize(size);
    out.type = type;
    return err::kOk;
  }
  return setErr(err::kMoreData);
}

Result Key::enumKey(std::uint32_t index, char* name, std::uint32_t* nameSize) const {
  if (!valid_) return setErr(err::kInvalidHandle);
  if (!nameSize) return setErr(err::kInvalidParameter);
  const Node* n = KeyAccess::node(*this);
  if (!n || index >= n->subs.size()) return setErr(err::kNoMoreItems);
  auto it = n->subs.begin();
  std::advance(it, index);
  const std::string& s = it->second->name;
  // The size passed in counts the terminating zero and the size returned on success does not. For
  // "abc" the buffer needs 4 and the call leaves 3; a short buffer reports 4.
  auto need = static_cast<std::uint32_t>(s.size() + 1);
  if (!name || *nameSize < need) {
    *nameSize = need;
    return setErr(err::kMoreData);
  }
  std::memcpy(name, s.c_str(), need);
  *nameSize = need - 1;
  return err::kOk;
}

Result Key::enumValue(std::uint32_t index, char* name, std::uint32_t* nameSize, std::uint32_t* type,
                      void* data, std::uint32_t* dataSize) const {
  if (!valid_) return setErr(err::kInvalidHandle);
  if (!nameSize) return setErr(err::kInvalidParameter);
  // The list is rebuilt on each call, stored values first. A live provider whose set of values
  // changes between calls can therefore shift the later indexes.
  auto vals = visibleValues(KeyAccess::node(*this), comps_);
  if (index >= vals.size()) return setErr(err::kNoMoreItems);
  const auto& [vn, v] = vals[index];
  auto needName = static_cast<std::uint32_t>(vn.size() + 1);
  auto needData = static_cast<std::uint32_t>(v.data.size());
  bool shortName = !name || *nameSize < needName;
  // Null data means the caller does not want the bytes, so it never counts as too short; dataSize
  // still receives the length.
  bool shortData = data && (!dataSize || *dataSize < needData);
  // Both needed sizes are reported together, so one retry can enlarge both buffers. Nothing is
  // copied in this case.
  if (shortName || shortData) {
    *nameSize = needName;
    if (dataSize) *dataSize = needData;
    if (type) *type = v.type;
    return setErr(err::kMoreData);
  }
  std::memcpy(name, vn.c_str(), needName);
  *nameSize = needName - 1;
  if (type) *type = v.type;
  if (data && needData) std::memcpy(data, v.data.data(), needData);
  if (dataSize) *dataSize = needData;
  return err::kOk;
}

std::vector<std::string> Key::subKeys() const {
  std::vector<std::string> out;
  if (!valid_) return out;
  if (const Node* n = KeyAccess::node(*this))
    for (const auto& [f, sub] : n->subs) out.push_back(sub->name);
  return out;
}

std::vector<std::pair<std::string, Value>> Key::values() const {
  if (!valid_) return {};
  return visibleValues(KeyAccess::node(*this), comps_);
}

// Name lengths leave out the terminating zero, so an enumeration buffer needs one byte more than
// the maximum given here.
Result Key::info(KeyInfo& out) const {
  if (!valid_) return setErr(err::kInvalidHandle);
  out = KeyInfo{0, 0, 0, 0, 0};
  if (const Node* n = KeyAccess::node(*this)) {
    out.subKeys = static_cast<std::uint32_t>(n->subs.size());
    for (const auto& [f, sub] : n->subs)
      out.maxSubKeyName = std::max(out.maxSubKeyName, static_cast<std::uint32_t>(sub->name.size()));
  }
  auto vals = visibleValues(KeyAccess::node(*this), comps_);
  out.values = static_cast<std::uint32_t>(vals.size());
  for (const auto& [vn, v] : vals) {
    out.maxValueName = std::max(out.maxValueName, static_cast<std::uint32_t>(vn.size()));
    out.maxData = std::max(out.maxData, static_cast<std::uint32_t>(v.data.size()));
  }
  return err::kOk;
}

Result Key::set(std::string_view name, std::uint32_t type, const void* data, std::uint32_t size) {
  // Null data is accepted with size 0 and stores an empty value.
  if (size > kMaxData || (size && !data) || name.size() > 16383) return setErr(err::kInvalidParameter);
  return KeyAccess::write(*this, SetValue, [&](Node* n) {
    setValue(n, name, type, data, size);
    return err::kOk;
  });
}

Result Key::setText(std::string_view name, std::string_view text, std::uint32_t type) {
  // The added zero counts towards kMaxData, so the longest text is 1048575 bytes.
  Value v = textValue(type, text);
  return set(name, type, v.data.data(), static_cast<std::uint32_t>(v.data.size()));
}

Result Key::setNumber(std::string_view name, std::uint32_t value) {
  std::uint8_t b[4] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                       static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
  return set(name, Number, b, 4);
}

Result Key::setList(std::string_view name, const std::vector<std::string>& items) {
  // An empty item would read back as the end of the list, and a zero inside an item would split it
  // in two.
  for (const auto& s : items)
    if (s.empty() || s.find('\0') != std::string::npos) return setErr(err::kInvalidParameter);
  Value v = listValue(items);
  return set(name, MultiText, v.data.data(), static_cast<std::uint32_t>(v.data.size()));
}

Result Key::deleteValue(std::string_view name) {
  return KeyAccess::write(*this, SetValue, [&](Node* n) { return removeValue(n, name); });
}

Result Key::deleteSub(std::string_view sub) {
  if (!valid_) return setErr(err::kInvalidHandle);
  std::vector<std::string> rel;
  if (sub.empty()) return setErr(err::kBadKey);
  if (Result e = splitPath(sub, rel)) return setErr(e);
  // Catches a sub made of backslashes alone, which splits to nothing and would otherwise name this
  // key.
  if (rel.empty()) return setErr(err::kBadKey);
  std::vector<std::string> full = comps_;
  full.insert(full.end(), rel.begin(), rel.end());
  return deleteKey(root_, joinPath(full));
}

Result Key::deleteTree(std::string_view sub) {
  if (!valid_) return setErr(err::kInvalidHandle);
  std::vector<std::string> rel;
  if (Result e = splitPath(sub, rel)) return setErr(e);
  if (rel.empty()) {
    // Everything below this key; the key itself stays.
    return KeyAccess::write(*this, 0, [](Node* n) {
      // The node is this mutation's private copy. Clearing it drops references, and subkeys still
      // held by older snapshots live on there.
      n->subs.clear();
      n->values.clear();
      return err::kOk;
    });
  }
  std::vector<std::string> full = comps_;
  full.insert(full.end(), rel.begin(), rel.end());
  Transaction t(root_);
  t.deleteTree(joinPath(full));
  Result r = t.commit();
  // commit does not hand back its snapshot, so the handle fetches the current one to see the
  // deletion.
  if (r == err::kOk) refresh();
  return r;
}

void Key::refresh() {
  if (!valid_ || root_ == Root::PerformanceData) return;
  auto snap = current();
  // If the hive can no longer be parsed, the handle keeps its last good snapshot.
  if (snap->status == err::kOk) snap_ = std::move(snap);
}

void Key::close() {
  valid_ = false;
  snap_.reset();
  comps_.clear();
  access_ = 0;
}

Result deleteKey(Root r, std::string_view path) {
  std::vector<std::string> comps;
  if (Result e = splitPath(path, comps)) return setErr(e);
  // The root key cannot be deleted. This also guarantees the last component that the lambda takes
  // off.
  if (comps.empty()) return setErr(err::kBadKey);
  if (r == Root::PerformanceData) return setErr(err::kAccessDenied);
  if (Result e = checkRights(kWriteRights)) return setErr(e);
  return setErr(mutate(
      [&](NodePtr& root) -> Result {
        const Node* existing = findNode(root.get(), comps);
        if (!existing) return err::kNotFound;
        // Deletes leaf keys alone; a key with subkeys must go through deleteTree.
        if (!existing->subs.empty()) return err::kAccessDenied;
        std::vector<std::string> parent(comps.begin(), comps.end() - 1);
        // Cannot return null, because findNode has just found the full path in the same tree.
        Node* p = editPath(root, parent, false);
        p->subs.erase(text::asciiLower(comps.back()));
        return err::kOk;
      },
      nullptr));
}

// Steps queue up and the first invalid one is remembered. commit then refuses the whole batch, so
// callers may skip checking each call.
struct Transaction::Impl {
  std::vector<Mutation> ops;
  Result error = err::kOk;
};

Transaction::Transaction(Root r) : root_(r), impl_(std::make_unique<Impl>()) {}
// Defaulted here, where Impl is complete, because unique_ptr needs the full type to destroy it.
Transaction::~Transaction() = default;
Transaction::Transaction(Transaction&&) noexcept = default;
Transaction& Transaction::operator=(Transaction&&) noexcept = default;

Result Transaction::set(std::string_view path, std::string_view name, std::uint32_t type, const void* data,
                        std::uint32_t size) {
  std::vector<std::string> comps;
  Result e = splitPath(path, comps);
  if (!e && (size > kMaxData || (size && !data))) e = err::kInvalidParameter;
  if (e) {
    if (!impl_->error) impl_->error = e;
    return setErr(e);
  }
  std::string n(name);
  std::vector<std::uint8_t> bytes;
  if (size)
    bytes.assign(static_cast<const std::uint8_t*>(data), static_cast<const std::uint8_t*>(data) + size);
  // Captures copies, as the caller's strings and buffer may be gone by the time commit runs the
  // step.
  impl_->ops.push_back([comps, n, type, bytes](NodePtr& root) {
    Node* node = editPath(root, comps, true);
    setValue(node, n, type, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    return err::kOk;
  });
  return err::kOk;
}

Result Transaction::createKey(std::string_view path) {
  std::vector<std::string> comps;
  if (Result e = splitPath(path, comps)) {
    if (!impl_->error) impl_->error = e;
    return setErr(e);
  }
  impl_->ops.push_back([comps](NodePtr& root) {
    editPath(root, comps, true);
    return err::kOk;
  });
  return err::kOk;
}

Result Transaction::deleteValue(std::string_view path, std::string_view name) {
  std::vector<std::string> comps;
  if (Result e = splitPath(path, comps)) {
    if (!impl_->error) impl_->error = e;
    return setErr(e);
  }
  std::string n(name);
  impl_->ops.push_back([comps, n](NodePtr& root) -> Result {
    // Checked first because editPath returns null for a missing key, and removeValue would
    // dereference it.
    if (!findNode(root.get(), comps)) return err::kNotFound;
    return removeValue(editPath(root, comps, false), n);
  });
  return err::kOk;
}

Result Transaction::deleteTree(std::string_view path) {
  std::vector<std::string> comps;
  Result e = splitPath(path, comps);
  if (!e && comps.empty()) e = err::kBadKey;
  if (e) {
    if (!impl_->error) impl_->error = e;
    return setErr(e);
  }
  impl_->ops.push_back([comps](NodePtr& root) -> Result {
    if (!findNode(root.get(), comps)) return err::kNotFound;
    std::vector<std::string> parent(comps.begin(), comps.end() - 1);
    Node* p = editPath(root, parent, false);
    // Erasing one entry in the parent drops the whole subtree, with no test for subkeys as in
    // deleteKey.
    p->subs.erase(text::asciiLower(comps.back()));
    return err::kOk;
  });
  return err::kOk;
}

Result Transaction::commit() {
  if (impl_->error) return setErr(impl_->error);
  if (root_ == Root::PerformanceData) return setErr(err::kAccessDenied);
  if (Result e = checkRights(kWriteRights)) return setErr(e);
  // The queue is emptied whether or not the write succeeds, so a second commit does not repeat the
  // steps.
  auto ops = std::move(impl_->ops);
  impl_->ops.clear();
  if (ops.empty()) return err::kOk;
  // The mutation works on a copy of the tree, so a failing step leaves the hive as it was.
  return setErr(mutate(
      [&](NodePtr& root) -> Result {
        // Steps run in the order they were queued on one tree, so a later step sees the earlier
        // ones: a set can be followed by a deleteValue of the same name.
        for (const auto& op : ops)
          if (Result r = op(root)) return r;
        return err::kOk;
      },
      nullptr));
}

// A missing file gives the default token, so creating or removing the hive counts as a change.
ChangeToken changeToken(Root r) {
  if (r == Root::PerformanceData) return ChangeToken{};
  struct stat st {};
  if (::stat(hiveFile().c_str(), &st) != 0) return ChangeToken{};
  return tokenOf(st);
}

bool waitForChange(Root r, const ChangeToken& token, std::uint32_t ms) {
  if (r == Root::PerformanceData) return false;
  // Non-blocking, so the loop that drains events ends when none are left. The directory is
  // watched, as the hive file itself is replaced on each write.
  Fd in(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (in.get() >= 0)
    ::inotify_add_watch(in.get(), registryDir().c_str(),
                        IN_MOVED_TO | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE);
  std::uint64_t deadline = clock::steadyMs() + ms;
  for (;;) {
    // The token decides; events merely wake the loop. As the watch is set up before this first
    // comparison, a change made in between is still noticed.
    if (!(changeToken(r) == token)) return true;
    std::uint64_t now = clock::steadyMs();
    if (now >= deadline) return false;
    std::uint64_t wait = clock::scaled(deadline - now);
    // With inotify a wait above 50 ms is capped at 1000, so a 5000 ms wait compares tokens again
    // at least each second. Without inotify the loop looks again after at most 10 ms.
    if (wait > 50 || in.get() < 0) wait = std::min<std::uint64_t>(wait, in.get() < 0 ? 10 : 1000);
    if (clock::faked()) {
      clock::sleepMs(static_cast<std::uint32_t>(std::min<std::uint64_t>(deadline - now, 10)));
      continue;
    }
    pollfd p{in.get(), POLLIN, 0};
    if (in.get() >= 0 && ::poll(&p, 1, static_cast<int>(wait)) > 0) {
      char buf[4096];
      // Empties the event queue so the next poll can block again. Events for the lock or temporary
      // files land here too and simply lead to another comparison.
      while (::read(in.get(), buf, sizeof buf) > 0) {
      }
    } else if (in.get() < 0) {
      ::usleep(static_cast<useconds_t>(wait * 1000));
    }
  }
}

Result exportText(Root r, std::string_view path, std::string& out) {
  out.clear();
  Key k;
  if (Result e = Key::open(r, path, Read, k)) return e;
  if (r == Root::PerformanceData) return setErr(err::kNotSupported);
  const Node* n = KeyAccess::node(k);
  out = detail::header() + "; HKEY_LOCAL_MACHINE\n";
  if (!n) return err::kOk;  // a live key without stored content
  // Starts from the key's full path, so the exported text names keys from the root and importText
  // can put them back in the same place.
  detail::serialize(*n, k.path(), out);
  return err::kOk;
}

Result importText(Root r, std::string_view text) {
  NodePtr tree;
  std::size_t line = 0;
  if (detail::parse(text, false, tree, line)) {
    std::fprintf(stderr, "settings import: cannot parse line %zu\n", line);
    return setErr(err::kInvalidParameter);
  }
  // The text is fully parsed before a step is queued, and the steps go out as one commit, so an
  // import applies as a whole or not at all. Keys and values the text doesn't mention stay as they
  // are.
  Transaction t(r);
  std::function<void(const Node&, const std::string&)> walk = [&](const Node& n, const std::string& p) {
    // The top node has an empty path and stands for the root, which needs no creating. Naming each
    // key here keeps those without values.
    if (!p.empty()) t.createKey(p);
    for (const auto& [name, v] : n.values)
      t.set(p, name, v.type, v.data.data(), static_cast<std::uint32_t>(v.data.size()));
    // Uses the node's own spelling and not the lower-cased map key, so new keys keep the case
    // written in the text.
    for (const auto& [f, sub] : n.subs) walk(*sub, p.empty() ? sub->name : p + "\\" + sub->name);
  };
  walk(*tree, "");
  // Errors from the createKey and set calls above are not lost: the transaction keeps the first
  // and returns it here.
  return t.commit();
}

void registerLiveKey(std::string_view path, LiveValues fn) {
  // Runs first so that the assignment below can replace a built-in provider, and before the lock
  // because it takes gLiveMu itself.
  registerBuiltInLiveKeys();
  std::vector<std::string> comps;
  // A malformed path is ignored without a report, as the function returns nothing.
  if (splitPath(path, comps)) return;
  std::lock_guard lock(gLiveMu);
  liveKeys()[text::asciiLower(joinPath(comps))] = std::move(fn);
}
}  // namespace os::reg
