// The named-object table: create, open, close and pruning run under one flock on the root's objects.lock,
// which ends with its process, so a crash never leaves the namespace locked.
#include "sync_object.h"
#include "os/fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>

#include "os/root.h"

namespace os::sync::detail {
namespace {
// Guards table() within this process. openNamed and ~Object both take it before the namespace
// lock; reversing the order in one of them could deadlock two threads.
std::mutex gTableMu;
// Weak pointers, so the table does not keep an object open. The map is never freed, so an Object
// destroyed during static destruction can still use it.
std::map<std::string, std::weak_ptr<Object>>& table() {
  static auto* t = new std::map<std::string, std::weak_ptr<Object>>;
  return *t;
}

// 64-bit FNV-1a. shmName puts the result into file names, so every process sharing a root must
// compute the same value.
std::uint64_t fnv1a64(std::string_view s) {
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

using ::os::Fd;

std::uint64_t ownStartTime() {
  static const std::uint64_t t = processStartTime(static_cast<std::uint32_t>(getpid()));
  return t;
}

// Writes to the shared holder table, so callers take the namespace lock first.
void prune(Header* h) {
  for (auto& e : h->holders)
    if (e.pid != 0 && !holderAlive(e)) e = Holder{0, 0, 0};
}

bool anyHolder(const Header* h) {
  for (const auto& e : h->holders)
    if (e.pid != 0) return true;
  return false;
}

// Clearing the whole header also empties the holder table of a reused file. The name must already
// be within kMaxName (260): the field has 264 bytes, so a zero byte still follows the longest one.
void initHeader(Header* h, const OpenRequest& req) {
  std::memset(static_cast<void*>(h), 0, kHeaderSize);
  h->magic = kMagic;
  h->version = kVersion;
  h->kind = static_cast<std::uint16_t>(req.kind);
  h->payloadSize = req.payloadSize;
  for (int i = 0; i < 4; ++i) h->params[i] = req.params[i];
  h->nameLength = static_cast<std::uint32_t>(req.name.size());
  std::memcpy(h->name, req.name.data(), req.name.size());
}

// The nameLength bound keeps listObjects inside the name field, and the size test asks for a file
// that covers the payload: 100 payload bytes need at least 8292. A longer file passes too.
bool headerValid(const Header* h, Kind kind, std::size_t fileSize) {
  return h->magic == kMagic && h->version == kVersion && h->kind == static_cast<std::uint16_t>(kind) &&
         h->nameLength <= kMaxName && fileSize >= kHeaderSize + h->payloadSize;
}

// Unlinks name only while it still names the file we looked at (not a newer object of the same name).
void unlinkIfSame(const std::string& name, std::uint64_t dev, std::uint64_t ino) {
  Fd fd(shm_open(name.c_str(), O_RDONLY | O_CLOEXEC, 0));
  if (fd.get() < 0) return;
  struct stat st {};
  if (fstat(fd.get(), &st) == 0 && static_cast<std::uint64_t>(st.st_dev) == dev &&
      static_cast<std::uint64_t>(st.st_ino) == ino)
    shm_unlink(name.c_str());
}

std::string rootPrefix() {
  return root::objectPrefix() + ".";
}

// Inverse of kindLetter. When ok is false the returned Mutex is only a filler and must be ignored.
Kind kindFromLetter(char c, bool& ok) {
  ok = true;
  switch (c) {
    case 'm':
      return Kind::Mutex;
    case 'e':
      return Kind::Event;
    case 's':
      return Kind::Semaphore;
    case 'b':
      return Kind::Memory;
    default:
      ok = false;
      return Kind::Mutex;
  }
}

// Undoes the %XX escapes of shmName: "a%20b" gives "a b". A '%' without two characters after it is
// copied as it stands. A name that shmName shortened cannot be recovered here.
std::string decodeName(std::string_view enc) {
  std::string out;
  for (std::size_t i = 0; i < enc.size(); ++i) {
    if (enc[i] == '%' && i + 2 < enc.size()) {
      unsigned v = 0;
      if (std::sscanf(std::string(enc.substr(i + 1, 2)).c_str(), "%2x", &v) == 1) {
        out.push_back(static_cast<char>(v));
        i += 2;
        continue;
      }
    }
    out.push_back(enc[i]);
  }
  return out;
}

// Entries of /dev/shm that belong to this root: (file name, kind).
std::vector<std::pair<std::string, Kind>> rootEntries() {
  std::vector<std::pair<std::string, Kind>> out;
  const std::string prefix = rootPrefix();
  DIR* d = opendir("/dev/shm");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    std::string_view n = e->d_name;
    // With the prefix "p.", the file "p.m.x" has its kind letter at index 2 and the second dot at
    // index 3. The size test comes first so that both indexes are in range.
    if (n.size() < prefix.size() + 2 || n.substr(0, prefix.size()) != prefix || n[prefix.size() + 1] != '.')
      continue;
    bool ok = false;
    Kind k = kindFromLetter(n[prefix.size()], ok);
    if (ok) out.emplace_back(std::string(n), k);
  }
  closedir(d);
  return out;
}
}  // namespace

char kindLetter(Kind kind) {
  switch (kind) {
    case Kind::Mutex:
      return 'm';
    case Kind::Event:
      return 'e';
    case Kind::Semaphore:
      return 's';
    case Kind::Memory:
      return 'b';
  }
  return 'x';
}

// The prefix match is case-sensitive and drops one prefix only: "Global\Local\x" becomes
// "Local\x". The length limit applies to what is left. An empty result is accepted, so callers
// must test for it.
Result normaliseName(std::string_view in, std::string& out) {
  if (in.substr(0, 7) == "Global\\")
    in.remove_prefix(7);
  else if (in.substr(0, 6) == "Local\\")
    in.remove_prefix(6);
  if (in.size() > kMaxName) return err::fail(EINVAL);
  out.assign(in);
  return err::kOk;
}

// Escapes everything outside a small portable set, since a shared memory name cannot contain
// further slashes: "a/b" becomes "a%2Fb". '%' is escaped as well, so two different short names
// cannot encode alike.
std::string shmName(Kind kind, std::string_view name) {
  static const char* hex = "0123456789ABCDEF";
  std::string enc;
  for (unsigned char c : name) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
        c == '-') {
      enc.push_back(static_cast<char>(c));
    } else {
      enc.push_back('%');
      enc.push_back(hex[c >> 4]);
      enc.push_back(hex[c & 15]);
    }
  }
  // Keeps the file name within the file system's limit: 150 characters plus '~' and 16 hex digits
  // make 167. The hash covers the full raw name, which tells apart long names with the same
  // beginning. A literal '~' would be escaped, so a shortened name cannot equal an unshortened
  // one.
  if (enc.size() > 200) {
    char tail[24];
    std::snprintf(tail, sizeof tail, "~%016llx", static_cast<unsigned long long>(fnv1a64(name)));
    enc = enc.substr(0, 150) + tail;
  }
  return "/" + rootPrefix() + kindLetter(kind) + "." + enc;
}

std::uint64_t processStartTime(std::uint32_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%u/stat", pid);
  Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return 0;
  char buf[1024];
  ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
  if (n <= 0) return 0;
  buf[n] = 0;
  // The command name stands in parentheses and may itself hold spaces or ')', so the fields are
  // counted from the last ')': in "42 (a) b) S 1" that leads to the 'S'.
  char* p = std::strrchr(buf, ')');
  if (!p || p[1] == 0) return 0;
  p += 2;  // at the state field (3)
  // A zombie still has a stat entry but has already lost its mappings, so it is reported like a
  // missing process.
  if (*p == 'Z' || *p == 'X') return 0;
  // Skip fields 3..21 to reach field 22 (starttime).
  for (int field = 3; field < 22; ++field) {
    p = std::strchr(p, ' ');
    if (!p) return 0;
    ++p;
  }
  return std::strtoull(p, nullptr, 10);
}

// Pid and start time must both match: an entry for pid 500 started at tick 1000 is dead once pid
// 500 shows 2000. A stored start time of 0 means it was unknown, and then the pid alone decides.
bool holderAlive(const Holder& h) {
  if (h.pid == 0) return false;
  std::uint64_t st = processStartTime(h.pid);
  if (st != 0) return h.startTime == 0 || st == h.startTime;
  // No readable stat (zombie, gone, or hidden): alive only when it exists and is not a zombie we could see.
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%u/stat", h.pid);
  if (access(path, F_OK) == 0) return false;  // readable entry but zombie or unparsable
  // Signal 0 delivers nothing and only tests for existence; EPERM means the process exists but
  // belongs to another user.
  return ::kill(static_cast<pid_t>(h.pid), 0) == 0 || errno == EPERM;
}

std::string namespaceLockPath() {
  return root::path() + "/objects.lock";
}

NamespaceLock::NamespaceLock() : NamespaceLock(namespaceLockPath()) {}

// An flock belongs to the open file description, so a second guard on the same path in the same
// thread would wait for the first forever. Check ok() after construction.
NamespaceLock::NamespaceLock(const std::string& path) {
  // O_EXCL shows whether this call made the file, so only the creator sets mode and group. The
  // fchmod restores the group bits that the umask may have removed.
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0660);
  if (fd_ >= 0) {
    fchmod(fd_, 0660);
    root::adoptGroup(fd_);
  } else if (errno == EEXIST) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  }
  if (fd_ < 0) {
    error_ = err::fail(errno);
    return;
  }
  // A signal can interrupt the wait, which is then resumed; any other failure leaves the guard
  // without a descriptor and with error_ set.
  while (flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) {
      error_ = err::fail(errno);
      ::close(fd_);
      fd_ = -1;
      return;
    }
  }
}

NamespaceLock::~NamespaceLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the only descriptor drops the flock
}

std::size_t Object::payloadSize() const {
  return base ? header()->payloadSize : 0;
}

// An unnamed object only runs its destroy callback, and its memory goes with the local member. A
// named one gives up its holder entry, unmaps, and unlinks the file if no living holder remains.
Object::~Object() {
  if (!base) {
    if (destroyPayload) destroyPayload(local.get());
    return;
  }
  std::lock_guard tl(gTableMu);
  {
    NamespaceLock lock(lockPath);
    Header* h = header();
    const auto pid = static_cast<std::uint32_t>(getpid());
    // Clears one entry only. Between the last reference going away and this lock, another thread
    // may have reopened the name, giving this pid a second entry that must survive.
    for (auto& e : h->holders) {
      if (e.pid == pid) {
        e = Holder{0, 0, 0};
        break;
      }
    }
    prune(h);
    // Read before munmap, since the holder table lies in the mapping.
    const bool last = !anyHolder(h);
    munmap(base, mapped);
    base = nullptr;
    if (last) unlinkIfSame(shmName, dev, ino);
  }
  // The entry may already point to a newer Object from such a reopening; only an expired one is
  // erased.
  auto it = table().find(shmName);
  if (it != table().end() && it->second.expired()) table().erase(it);
}

// Tries the process's own table first, so that all users in one process share one Object and one
// holder entry. Otherwise it opens the file under the namespace lock and then joins a live object,
// reinitialises a dead one, or fails with ENOENT when create is false. A live object keeps its own
// size and parameters; those in req apply only to a new one.
Result openNamed(const OpenRequest& req, std::shared_ptr<Object>& out, bool* existed) {
  if (existed) *existed = false;
  const std::string name = shmName(req.kind, req.name);
  std::lock_guard tl(gTableMu);
  auto it = table().find(name);
  if (it != table().end()) {
    if (auto sp = it->second.lock()) {
      if (existed) *existed = true;
      out = std::move(sp);
      return err::kOk;
    }
  }
  const std::string lockPath = namespaceLockPath();
  NamespaceLock lock(lockPath);
  if (!lock.ok()) return lock.error();
  int flags = O_RDWR | O_CLOEXEC | (req.create ? O_CREAT : 0);
  Fd fd(shm_open(name.c_str(), flags, 0660));
  if (fd.get() < 0) return err::fail(errno);
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return err::fail(errno);
  bool fresh = false;
  std::size_t size = static_cast<std::size_t>(st.st_size);
  // shm_open creates an empty file, so size 0 means either that it was just made or that an
  // earlier creation stopped before ftruncate. With create set, both are built from here.
  if (size == 0) {
    if (!req.create) {  // a creation that died half-way: treat as absent
      shm_unlink(name.c_str());
      return err::fail(ENOENT);
    }
    fchmod(fd.get(), 0660);
    root::adoptGroup(fd.get());
    size = kHeaderSize + req.payloadSize;
    if (ftruncate(fd.get(), static_cast<off_t>(size)) != 0) {
      int e = errno;
      shm_unlink(name.c_str());
      return err::fail(e);
    }
    fresh = true;
  } else if (size < kHeaderSize) {
    if (!req.create) {
      shm_unlink(name.c_str());
      return err::fail(ENOENT);
    }
    size = kHeaderSize + req.payloadSize;
    if (ftruncate(fd.get(), static_cast<off_t>(size)) != 0) return err::fail(errno);
    fresh = true;
  }
  void* base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (base == MAP_FAILED) return err::fail(errno);
  auto* h = static_cast<Header*>(base);
  if (!fresh) {
    bool valid = headerValid(h, req.kind, size);
    if (valid) prune(h);
    // A file without a valid header or a living holder is rebuilt in place. It stays the same
    // inode, so the dev and ino taken from st above remain right.
    if (!valid || !anyHolder(h)) {
      if (!req.create) {  // stale: nobody alive holds it
        munmap(base, size);
        shm_unlink(name.c_str());
        return err::fail(ENOENT);
      }
      const std::size_t want = kHeaderSize + req.payloadSize;
      // The old payload may have had another size, say 8256 bytes against a wanted 8208. The
      // mapping is dropped before the resize and made again at the new length.
      if (size != want) {
        munmap(base, size);
        if (ftruncate(fd.get(), static_cast<off_t>(want)) != 0) return err::fail(errno);
        size = want;
        base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
        if (base == MAP_FAILED) return err::fail(errno);
        h = static_cast<Header*>(base);
      }
      fresh = true;
    }
  }
  // Still under the namespace lock, so no other opener sees a half-built object. Only the header
  // is cleared: a reused file can hold old payload bytes, so init must set every byte it relies
  // on.
  if (fresh) {
    initHeader(h, req);
    if (req.init) req.init(static_cast<char*>(base) + kHeaderSize);
  }
  Holder* slot = nullptr;
  for (auto& e : h->holders) {
    if (e.pid == 0) {
      slot = &e;
      break;
    }
  }
  // Reached only with 256 living holders, since a fresh header has every slot free and an old one
  // was just pruned. The file is in use by others and stays.
  if (!slot) {
    munmap(base, size);
    err::setLast(err::kObjectTableFull);
    return err::kObjectTableFull;
  }
  *slot = Holder{static_cast<std::uint32_t>(getpid()), 1, ownStartTime()};

  auto obj = std::make_shared<Object>();
  obj->kind = req.kind;
  obj->name.assign(req.name);
  obj->shmName = name;
  obj->shared = true;
  obj->lockPath = lockPath;
  obj->base = base;
  obj->mapped = size;
  obj->dev = static_cast<std::uint64_t>(st.st_dev);
  obj->ino = static_cast<std::uint64_t>(st.st_ino);
  // Replaces an expired entry, if there is one; gTableMu has been held since the lookup, so two
  // threads cannot both add the name.
  table()[name] = obj;
  if (existed) *existed = !fresh;
  out = std::move(obj);
  return err::kOk;
}

std::shared_ptr<Object> makeUnnamed(Kind kind, std::size_t payloadSize,
                                    const std::function<void(void*)>& init,
                                    std::function<void(void*)> destroy) {
  auto obj = std::make_shared<Object>();
  obj->kind = kind;
  // Rounds up to whole max_align_t units, so the payload is aligned for any ordinary type. With
  // 32-byte units, 40 bytes take (40 + 31) / 32 = 2; a size of 0 is raised to one unit.
  const std::size_t n = (payloadSize + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t);
  obj->local = std::make_unique<std::max_align_t[]>(n ? n : 1);
  if (init) init(obj->local.get());
  // Set after init has returned, so if init throws, destroy does not run on a half-built payload.
  obj->destroyPayload = std::move(destroy);
  return obj;
}

// The private form matches waiters of this process only, so a word in shared memory needs shared =
// true, and wait and wake must pass the same value.
void futexWake(std::atomic<int>& word, int count, bool shared) {
  syscall(SYS_futex, reinterpret_cast<int*>(&word), shared ? FUTEX_WAKE : FUTEX_WAKE_PRIVATE, count, nullptr,
          nullptr, 0);
}

// Returns alike on a wake, a timeout, a signal or a word that already differs, so the caller must
// test its condition again. 1500 ms becomes 1 s and 500000000 ns.
void futexWait(std::atomic<int>& word, int expected, std::uint64_t ms, bool shared) {
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000)};
  syscall(SYS_futex, reinterpret_cast<int*>(&word), shared ? FUTEX_WAIT : FUTEX_WAIT_PRIVATE, expected,
          ms == kInfinite ? nullptr : &ts, nullptr, 0);
}
}  // namespace os::sync::detail

namespace os::sync {
using namespace detail;

// Not a pure query: it prunes dead holders and unlinks the file when nobody alive is left, hence
// the writable mapping. An empty or overlong name gives false.
bool exists(Kind kind, std::string_view rawName) {
  std::string name;
  if (normaliseName(rawName, name) != 0 || name.empty()) return false;
  const std::string shm = shmName(kind, name);
  NamespaceLock lock;
  if (!lock.ok()) return false;
  Fd fd(shm_open(shm.c_str(), O_RDWR | O_CLOEXEC, 0));
  if (fd.get() < 0) return false;
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return false;
  const auto size = static_cast<std::size_t>(st.st_size);
  if (size < kHeaderSize) {
    shm_unlink(shm.c_str());
    return false;
  }
  void* base = mmap(nullptr, kHeaderSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (base == MAP_FAILED) return false;
  auto* h = static_cast<Header*>(base);
  bool alive = false;
  if (headerValid(h, kind, size)) {
    prune(h);
    alive = anyHolder(h);
  } else if (kind == Kind::Memory) {
    alive = true;  // a shared block with its own header (os/shm.h): present while its file is
  }
  munmap(base, kHeaderSize);
  if (!alive) shm_unlink(shm.c_str());
  return alive;
}

// Maps read-only, so dead holders are filtered out of the result rather than pruned. A file
// without a valid header is still listed, with the name decoded from its file name and no pids.
std::vector<ObjectInfo> listObjects() {
  std::vector<ObjectInfo> out;
  NamespaceLock lock;
  if (!lock.ok()) return out;
  // Counts the leading slash, which directory entries lack, hence skip - 1 below: with the prefix
  // "p.", skip is 5 and "p.m.x" is cut at 4, leaving "x".
  const std::size_t skip = 1 + rootPrefix().size() + 2;  // "/", prefix ".", letter "."
  for (auto& [file, kind] : rootEntries()) {
    ObjectInfo info{kind, decodeName(std::string_view(file).substr(skip - 1)), {}};
    Fd fd(shm_open(("/" + file).c_str(), O_RDONLY | O_CLOEXEC, 0));
    struct stat st {};
    if (fd.get() >= 0 && fstat(fd.get(), &st) == 0 && static_cast<std::size_t>(st.st_size) >= kHeaderSize) {
      void* base = mmap(nullptr, kHeaderSize, PROT_READ, MAP_SHARED, fd.get(), 0);
      if (base != MAP_FAILED) {
        const auto* h = static_cast<const Header*>(base);
        if (headerValid(h, kind, static_cast<std::size_t>(st.st_size))) {
          // The header holds the full name, while the file name may have been shortened to a hash.
          info.name.assign(h->name, h->nameLength);
          for (const auto& e : h->holders)
            if (e.pid != 0 && holderAlive(e)) info.holderPids.push_back(e.pid);
        }
        munmap(base, kHeaderSize);
      }
    }
    out.push_back(std::move(info));
  }
  return out;
}

// A file that is too short or has an invalid header counts as stale as well; one that cannot be
// opened or examined is left alone.
std::size_t removeStaleObjects() {
  std::size_t removed = 0;
  NamespaceLock lock;
  if (!lock.ok()) return 0;
  for (auto& [file, kind] : rootEntries()) {
    if (kind == Kind::Memory) continue;  // shared blocks keep their own holder table (os/shm.h)
    const std::string shm = "/" + file;
    Fd fd(shm_open(shm.c_str(), O_RDWR | O_CLOEXEC, 0));
    if (fd.get() < 0) continue;
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) continue;
    bool alive = false;
    if (static_cast<std::size_t>(st.st_size) >= kHeaderSize) {
      void* base = mmap(nullptr, kHeaderSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
      if (base != MAP_FAILED) {
        auto* h = static_cast<Header*>(base);
        if (headerValid(h, kind, static_cast<std::size_t>(st.st_size))) {
          prune(h);
          alive = anyHolder(h);
        }
        munmap(base, kHeaderSize);
      }
    }
    if (!alive && shm_unlink(shm.c_str()) == 0) ++removed;
  }
  return removed;
}

// Removes every kind, whether or not it is held. Processes that have an object mapped keep that
// memory, while a later create elsewhere makes a separate object; this is why unlinkIfSame
// compares dev and ino.
std::size_t removeAllObjects() {
  std::size_t removed = 0;
  NamespaceLock lock;
  for (auto& entry : rootEntries())
    if (shm_unlink(("/" + entry.first).c_str()) == 0) ++removed;
  return removed;
}
}  // namespace os::sync
