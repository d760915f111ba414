/*
 * Shares named memory blocks between processes, each a POSIX shared memory object with a header in
 * front of the payload. The header lists the processes that hold the block and how many handles
 * each has. Opening and detaching change that list under the namespace lock, and the last holder
 * to leave unlinks the object. Holders that ended without detaching are dropped by prune, so a
 * block left with no live holder counts as stale. Block objects share a Mapping, whose destructor
 * does the detaching.
 */
#include "os/shm.h"
#include "os/fd.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include "os/mem.h"
#include "os/root.h"
#include "sync_object.h"

namespace os::shm {
namespace {
using os::sync::detail::Header;
using os::sync::detail::Holder;
using os::sync::detail::kHeaderSize;
using os::sync::detail::NamespaceLock;
constexpr auto kKind = static_cast<std::uint16_t>(os::sync::Kind::Memory);

// Drops holders that ended; returns the number of live ones.
std::uint32_t prune(Header* h) {
  std::uint32_t live = 0;
  for (auto& e : h->holders) {
    if (e.pid == 0) continue;
    if (os::sync::detail::holderAlive(e))
      ++live;
    else
      e = Holder{};
  }
  return live;
}

// A process has one slot however many handles it opens. A new slot starts with zero handles and
// the caller must count itself in. Null means there is no slot for this process or, when adding,
// that the table is full.
Holder* ownEntry(Header* h, bool add) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  Holder* free = nullptr;
  for (auto& e : h->holders) {
    if (e.pid == self) return &e;
    if (!free && e.pid == 0) free = &e;
  }
  if (!add || !free) return nullptr;
  *free = Holder{self, 0, os::sync::detail::processStartTime(self)};
  return free;
}

using ::os::Fd;

// Unmaps when it goes out of scope unless release() has handed the mapping on, so the early
// returns in attach leave nothing mapped.
class Map {
 public:
  Map(void* p, std::size_t n) : p_(p == MAP_FAILED ? nullptr : p), n_(n) {}
  ~Map() {
    if (p_) ::munmap(p_, n_);
  }
  Map(const Map&) = delete;
  Map& operator=(const Map&) = delete;
  void* release() {
    void* p = p_;
    p_ = nullptr;
    return p;
  }
  void* get() const { return p_; }

 private:
  void* p_;
  std::size_t n_;
};

Result mapError(int e) {
  return err::fail(e == EPERM ? EACCES : e);
}
Result failWith(Result r) {
  err::setLast(r);
  return r;
}
}  // namespace

struct Block::Mapping {
  std::string path;
  Header* header = nullptr;
  std::size_t total = 0;
  std::size_t payload = 0;
  // guardRange is given this flag's address, so the Mapping must stay where it is until
  // unguardRange has run.
  std::atomic<bool> cut{false};
  ~Mapping() {
    // The guard goes before the munmap, so it no longer covers an address range that may be reused
    // for something else.
    os::mem::unguardRange(header);
    // A cut block's header is zeros of our own: nothing of it tells the others anything any more.
    if (!cut.load(std::memory_order_acquire)) {
      NamespaceLock lock;
      if (Holder* e = ownEntry(header, false)) {
        if (e->handles > 1)
          --e->handles;
        else
          *e = Holder{};
      }
      // Done under the lock, so no process can attach between the count and the unlink.
      if (prune(header) == 0) ::shm_unlink(path.c_str());
    }
    ::munmap(header, total);
  }
};

bool normaliseName(std::string_view in, std::string& out) {
  return os::sync::detail::normaliseName(in, out) == err::kOk;
}

std::string objectPath(std::string_view name) {
  std::string n;
  normaliseName(name, n);
  return os::sync::detail::shmName(os::sync::Kind::Memory, n);
}

namespace {
// Attaches under the namespace lock. create: make the block when absent or stale.
Result attach(std::string_view rawName, std::size_t size, bool create, std::shared_ptr<Block::Mapping>& out,
              bool& created) {
  created = false;
  std::string name;
  // Unnamed blocks are refused, and so is creating one of size 0. Opening an existing block passes
  // 0 and takes the size from the header.
  if (rawName.empty() || !normaliseName(rawName, name) || (create && size == 0))
    return failWith(err::kInvalidParameter);
  // Keeps kHeaderSize + size from wrapping round to a small number.
  if (size > std::numeric_limits<std::size_t>::max() - kHeaderSize) return failWith(err::kInvalidParameter);
  NamespaceLock lock;
  if (!lock.ok()) return failWith(lock.error());
  const std::string path = os::sync::detail::shmName(os::sync::Kind::Memory, name);
  Fd fd(::shm_open(path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0660));
  if (fd.get() < 0) return errno == ENOENT ? failWith(err::kNotFound) : mapError(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return mapError(errno);
  // O_CREAT without O_EXCL opens an old object as well as a new one; a size of zero shows that
  // nobody has set it up yet.
  bool fresh = st.st_size == 0;
  if (!fresh) {
    if (static_cast<std::size_t>(st.st_size) < kHeaderSize) {
      fresh = true;  // a creator died before sizing it
    } else {
      Map head(::mmap(nullptr, kHeaderSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0), kHeaderSize);
      if (head.get() == MAP_FAILED) {
        head.release();
        return mapError(errno);
      }
      auto* h = static_cast<Header*>(head.get());
      // A foreign or outdated header, or one without live holders, marks the block as stale. prune
      // runs last, so the holder table is read only once the header is known to have this layout.
      if (h->magic != os::sync::detail::kMagic || h->version != os::sync::detail::kVersion ||
          h->kind != kKind || prune(h) == 0)
        fresh = true;
      if (!fresh) {
        // A live block is never resized. Asking for 100 bytes of a 400-byte block gives all 400,
        // while asking for 500 fails.
        if (create && h->payloadSize < size) return failWith(err::kBlockTooSmall);
        size = static_cast<std::size_t>(h->payloadSize);
        if (static_cast<std::uint64_t>(st.st_size) < kHeaderSize + h->payloadSize) fresh = true;
      }
    }
  }
  if (fresh) {
    // A plain open does not revive a stale block: it removes the leftover and reports that nothing
    // was found.
    if (!create) {
      ::shm_unlink(path.c_str());
      return failWith(err::kNotFound);
    }
    ::fchmod(fd.get(), 0660);
    os::root::adoptGroup(fd.get());
    // Truncating to 0 first discards a stale predecessor's contents, so a re-created block is zero-filled.
    if (::ftruncate(fd.get(), 0) != 0 || ::ftruncate(fd.get(), static_cast<off_t>(kHeaderSize + size)) != 0) {
      int e = errno;
      ::shm_unlink(path.c_str());
      return mapError(e);
    }
  }
  const std::size_t total = kHeaderSize + size;
  Map whole(::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0), total);
  if (whole.get() == MAP_FAILED) {
    whole.release();
    int e = errno;
    if (fresh) ::shm_unlink(path.c_str());
    return mapError(e);
  }
  auto* h = static_cast<Header*>(whole.get());
  if (fresh) {
    std::memset(static_cast<void*>(h), 0, kHeaderSize);
    h->magic = os::sync::detail::kMagic;
    h->version = os::sync::detail::kVersion;
    h->kind = kKind;
    h->payloadSize = size;
    h->nameLength = static_cast<std::uint32_t>(name.size());
    std::memcpy(h->name, name.data(), name.size());
  }
  // Entered while the namespace lock is still held, so no other process can see the block without
  // a holder and treat it as stale.
  Holder* e = ownEntry(h, true);
  if (!e) {
    if (fresh) ::shm_unlink(path.c_str());
    return failWith(err::kObjectTableFull);
  }
  ++e->handles;
  auto m = std::make_shared<Block::Mapping>();
  m->path = path;
  // From here the Mapping owns the memory and its destructor does the unmapping.
  m->header = static_cast<Header*>(whole.release());
  m->total = total;
  m->payload = size;
  // Another process of the installation may cut the file short; that must cost the block, not the process.
  os::mem::guardRange(m->header, total, &m->cut);
  out = std::move(m);
  created = fresh;
  return err::kOk;
}
}  // namespace

Result Block::open(std::string_view name, std::size_t size, Block& out, bool& created) {
  std::shared_ptr<Mapping> m;
  Result r = attach(name, size, true, m, created);
  // By now attach has released the namespace lock, which the destructor of a mapping replaced here
  // takes for itself.
  if (r == err::kOk) out.map_ = std::move(m);
  return r;
}

Result Block::openExisting(std::string_view name, Block& out) {
  std::shared_ptr<Mapping> m;
  bool created = false;
  Result r = attach(name, 0, false, m, created);
  if (r == err::kOk) out.map_ = std::move(m);
  return r;
}

std::byte* Block::data() const {
  return map_ ? reinterpret_cast<std::byte*>(map_->header) + kHeaderSize : nullptr;
}
std::size_t Block::size() const {
  return map_ ? map_->payload : 0;
}

bool Block::contains(std::uint64_t offset, std::uint64_t length) const {
  if (!map_) return false;
  const std::uint64_t n = map_->payload;
  // Written as a subtraction because offset + length could overflow. With 100 bytes, offset 90 and
  // length 20 fail since only 10 are left; offset 100 with length 0 passes.
  return offset <= n && length <= n - offset;
}

// Counts processes, not handles, and clears the slots of ended ones on the way.
std::uint32_t Block::attachCount() const {
  if (!map_) return 0;
  NamespaceLock lock;
  return prune(map_->header);
}

bool Block::heldBy(std::uint32_t pid) const {
  // Pid 0 marks a free slot, so it must not be looked up.
  if (!map_ || pid == 0 || cut()) return false;
  NamespaceLock lock;
  for (const auto& e : map_->header->holders)
    if (e.pid == pid) return os::sync::detail::holderAlive(e);
  return false;
}

// The pointer is valid only while some Block still shares this mapping.
const std::atomic<bool>* Block::cutFlag() const {
  return map_ ? &map_->cut : nullptr;
}

// Drops only this Block's share; the process detaches when the last copy lets go.
void Block::close() {
  map_.reset();
}

// Attaches for a moment and detaches again when b goes out of scope, so a stale block found here
// is removed as in openExisting.
bool exists(std::string_view name) {
  Block b;
  return Block::openExisting(name, b) == err::kOk;
}
}  // namespace os::shm
