// Named objects in POSIX shared memory: a header page with a holder table, then the payload. Shared by the
// sync objects and the shared-memory blocks of the layer.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "os/err.h"
#include "os/sync.h"

namespace os::sync::detail {
inline constexpr std::uint32_t kMagic = 0x48564f42;  // "HVOB"
inline constexpr std::uint16_t kVersion = 1;
inline constexpr std::size_t kMaxHolders = 256;
inline constexpr std::size_t kMaxName = 260;
// Two pages: 256 holder entries of 16 bytes do not fit beside the fixed fields in one.
inline constexpr std::size_t kHeaderSize = 8192;

struct Holder {
  std::uint32_t pid;
  std::uint32_t handles;
  std::uint64_t startTime;  // clock ticks since boot, field 22 of /proc/<pid>/stat; tells a reused pid apart
};

struct Header {
  std::uint32_t magic;
  std::uint16_t version;
  std::uint16_t kind;
  std::uint64_t payloadSize;
  std::int64_t params[4];
  std::uint32_t nameLength;
  char name[kMaxName + 4];
  Holder holders[kMaxHolders];
};
static_assert(sizeof(Header) <= kHeaderSize);

// One process's use of one object. Named: a mapping and an entry in the holder table, removed (and the object
// unlinked when it was the last) on destruction. Unnamed: the payload in process memory.
struct Object {
  Kind kind = Kind::Mutex;
  std::string name;      // as the caller gave it, prefix dropped
  std::string shmName;   // empty when unnamed
  std::string lockPath;  // the namespace lock of the root it was made in (the root may change, or be gone)
  bool shared = false;
  void* base = nullptr;
  std::size_t mapped = 0;
  std::uint64_t dev = 0, ino = 0;
  std::unique_ptr<std::max_align_t[]> local;
  std::function<void(void*)> destroyPayload;  // unnamed objects only

  void* payload() const {
    if (base) return static_cast<char*>(base) + kHeaderSize;
    return local.get();
  }
  std::size_t payloadSize() const;
  Header* header() const { return static_cast<Header*>(base); }
  ~Object();
};

// Drops a leading Global\ or Local\; 87 over 260 bytes.
Result normaliseName(std::string_view in, std::string& out);
// "/<prefix>.<k>.<encoded name>"
std::string shmName(Kind kind, std::string_view name);
char kindLetter(Kind kind);

struct OpenRequest {
  Kind kind = Kind::Mutex;
  std::string_view name;  // normalised, not empty
  std::size_t payloadSize = 0;
  bool create = false;
  std::int64_t params[4] = {0, 0, 0, 0};
  std::function<void(void*)> init;  // runs under the namespace lock on a new payload
};
// Create or open under the namespace lock. existed: the object was there and alive.
Result openNamed(const OpenRequest& req, std::shared_ptr<Object>& out, bool* existed);
std::shared_ptr<Object> makeUnnamed(Kind kind, std::size_t payloadSize,
                                    const std::function<void(void*)>& init,
                                    std::function<void(void*)> destroy);

// Exclusive flock on <root>/objects.lock for the lifetime of the guard.
class NamespaceLock {
 public:
  NamespaceLock();
  explicit NamespaceLock(const std::string& path);
  ~NamespaceLock();
  NamespaceLock(const NamespaceLock&) = delete;
  NamespaceLock& operator=(const NamespaceLock&) = delete;
  bool ok() const { return fd_ >= 0; }
  Result error() const { return error_; }

 private:
  int fd_ = -1;
  Result error_ = 0;
};

std::string namespaceLockPath();  // <root>/objects.lock
bool holderAlive(const Holder& h);
std::uint64_t processStartTime(std::uint32_t pid);  // 0 when unknown

// Futex helpers on 32-bit words that may live in shared memory.
void futexWake(std::atomic<int>& word, int count, bool shared);
// Waits while word == expected, at most ms real milliseconds (kInfinite: no limit).
void futexWait(std::atomic<int>& word, int expected, std::uint64_t ms, bool shared);
}  // namespace os::sync::detail
