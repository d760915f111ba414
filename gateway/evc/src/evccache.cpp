// The event cache file: write with its size bound, flush, trim.
#include "gateway/evccache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "gateway/evcclient.h"
#include "gateway/evcconfig.h"
#include "os/clock.h"
#include "os/env.h"
#include "os/fd.h"
#include "os/fs.h"
#include "os/path.h"

namespace evc {
namespace {
constexpr std::size_t kTrimBlock = 4096;

std::atomic<bool> gFlushing{false};

// The file that a flush of this process last found empty or missing, and when (os::clock::steadyMs). The file
// is named by the setting as written, which a put compares without expanding it.
struct EmptySeen {
  std::mutex lock;
  std::string path;
  std::uint64_t at = 0;
  bool valid = false;
} gEmpty;

void seenEmpty(const std::string& path) {
  std::lock_guard hold(gEmpty.lock);
  gEmpty.path = path;
  gEmpty.at = os::clock::steadyMs();
  gEmpty.valid = true;
}

void forgetEmpty() {
  std::lock_guard hold(gEmpty.lock);
  gEmpty.valid = false;
}

// "BufEvtPath" as written; empty for the default.
std::string_view pathSetting() {
  const std::string* p = configuration().find("BufEvtPath");
  return p ? std::string_view(*p) : std::string_view();
}

bool knownEmpty(std::string_view path) {
  std::lock_guard hold(gEmpty.lock);
  return gEmpty.valid && gEmpty.path == path && os::clock::steadyMs() - gEmpty.at < kLookAgainMs;
}

struct FlushMark {
  FlushMark() { gFlushing = true; }
  ~FlushMark() { gFlushing = false; }
};

os::Fd openCache(const std::string& path, int flags) {
  return os::Fd(::open(path.c_str(), flags | O_CLOEXEC, 0660));
}

// -1 when `dir` cannot be created for another reason than a missing parent, -3 when the parent cannot be
// named, -2 when the parent cannot be created, -4 when the directory still cannot be created; else 0.
long makeDirectory(const std::string& dir) {
  if (dir.empty() || os::fs::exists(dir)) return 0;
  if (::mkdir(dir.c_str(), 0770) == 0 || errno == EEXIST) return 0;
  if (errno != ENOENT) return -1;
  const std::size_t slash = dir.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return -3;
  if (os::fs::createDirectories(dir.substr(0, slash)) != os::err::kOk) return -2;
  if (::mkdir(dir.c_str(), 0770) != 0 && errno != EEXIST) return -4;
  return 0;
}

bool readAt(int fd, char* to, std::size_t size, std::uint64_t at, std::size_t& got) {
  got = 0;
  while (got < size) {
    const ssize_t n = ::pread(fd, to + got, size - got, static_cast<off_t>(at + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

bool writeAt(int fd, const char* from, std::size_t size, std::uint64_t at) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pwrite(fd, from + done, size - done, static_cast<off_t>(at + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Moves the bytes behind `cut` to the start of the file in blocks of `block` bytes and ends the file after
// them. 0 or an error number.
long cutFront(int fd, std::uint64_t cut, std::uint64_t size, std::size_t block) {
  if (cut >= size) return ::ftruncate(fd, 0) == 0 ? 0 : errno;
  std::vector<char> buffer(std::max<std::size_t>(block, 1));
  for (std::uint64_t from = cut; from < size;) {
    std::size_t got = 0;
    if (!readAt(fd, buffer.data(),
                static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - from)), from, got))
      return errno;
    if (got == 0) break;
    if (!writeAt(fd, buffer.data(), got, from - cut)) return errno;
    from += got;
  }
  return ::ftruncate(fd, static_cast<off_t>(size - cut)) == 0 ? 0 : errno;
}

// The offset right behind the terminator that ends the event standing at `mark` (terminators at the mark
// itself skipped first), searched from the bytes at hand onwards through the file; `size` when there is none.
std::uint64_t endOfEventAt(int fd, std::uint64_t mark, std::uint64_t size) {
  std::vector<char> buffer(kTrimBlock);
  bool skipping = true;
  for (std::uint64_t at = mark; at < size;) {
    std::size_t got = 0;
    if (!readAt(fd, buffer.data(), buffer.size(), at, got) || got == 0) break;
    std::size_t i = 0;
    if (skipping) {
      while (i < got && buffer[i] == kTerminator) ++i;
      skipping = i == got;
    }
    if (!skipping) {
      const void* t = std::memchr(buffer.data() + i, kTerminator, got - i);
      if (t) return at + static_cast<std::size_t>(static_cast<const char*>(t) - buffer.data()) + 1;
    }
    at += got;
  }
  return size;
}

// Cuts away the oldest `shrink` bytes and the rest of the event standing at that mark; kNoRoom when the file
// holds nothing behind the mark.
long shrinkFile(int fd, std::uint64_t size, std::uint64_t shrink) {
  if (size <= shrink) return kNoRoom;
  const std::uint64_t keep = endOfEventAt(fd, shrink, size);
  // The copy goes in blocks of the shrink size, within reason.
  return cutFront(fd, keep, size,
                  static_cast<std::size_t>(std::clamp<std::uint64_t>(shrink, kTrimBlock, 1 << 20)));
}
}  // namespace

CacheSettings cacheSettings() {
  const Configuration& c = configuration();
  CacheSettings s;
  s.on = !c.find("BufferEvents") || c.yes("BufferEvents");
  if (const std::string* p = c.find("BufEvtPath")) s.path = os::path::toNative(os::env::expand(*p));
  s.maxBytes = c.number("BufEvtMaxSize", 64) * 1024;
  s.shrinkBytes = c.number("BufEvtShrinkSize", 8) * 1024;
  s.flushRate = c.number("BufferFlushRate", 0);
  s.blockBytes = std::max<std::uint64_t>(c.number("BufEvtRdBlkLen", 65536), 1);
  return s;
}

bool flushRunning() {
  return gFlushing.load();
}

long cacheWrite(std::string_view text) {
  const CacheSettings s = cacheSettings();
  if (!s.on) return kCacheOff;
  const Configuration& c = configuration();
  if (c.discards(c.cacheFilters(), text)) return 0;
  const std::size_t slash = s.path.find_last_of('/');
  if (slash != std::string::npos)
    if (const long r = makeDirectory(s.path.substr(0, slash)); r != 0) return r;
  os::Fd fd = openCache(s.path, O_RDWR | O_CREAT);
  if (!fd) return errno;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errno;
  std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  // While a flush runs, its own failed re-sends come back here: cutting the file then would move the bytes
  // that the flush still reads and will trim.
  if (size + text.size() > s.maxBytes && !flushRunning()) {
    if (size < s.shrinkBytes) {
      if (::ftruncate(fd.get(), 0) != 0) return errno;
    } else if (const long r = shrinkFile(fd.get(), size, s.shrinkBytes); r != 0) {
      return r;
    }
    if (::fstat(fd.get(), &st) != 0) return errno;
    size = static_cast<std::uint64_t>(st.st_size);
  }
  forgetEmpty();
  if (!writeAt(fd.get(), text.data(), text.size(), size)) return errno ? errno : EIO;
  return static_cast<long>(text.size());
}

long flushAfterSend(Handle& handle) {
  if (flushRunning() || knownEmpty(pathSetting())) return 0;
  return flushCache(handle);
}

long flushCache(Handle& handle) {
  const CacheSettings s = cacheSettings();
  os::Fd fd = openCache(s.path, O_RDONLY);
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || st.st_size == 0) {
    seenEmpty(std::string(pathSetting()));
    return 0;
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  FlushMark mark;
  std::vector<char> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(s.blockBytes, size)));
  std::size_t held = 0;       // bytes at the buffer's start not yet handed to a put
  std::uint64_t read = 0;     // bytes of the file read so far
  std::uint64_t handled = 0;  // bytes of the file through the last terminator handled
  long count = 0;
  std::uint64_t pieces = 0;
  bool stopping = false;
  while (read < size && !stopping) {
    // An event longer than the block grows the buffer: it lies within the bytes being flushed.
    if (held == buffer.size())
      buffer.resize(static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size() * 2, size)));
    std::size_t got = 0;
    const auto want = static_cast<std::size_t>(
        std::min<std::uint64_t>(std::min<std::uint64_t>(buffer.size() - held, s.blockBytes), size - read));
    if (!readAt(fd.get(), buffer.data() + held, want, read, got) || got == 0) break;
    read += got;
    held += got;
    std::size_t start = 0;
    while (!stopping) {
      const void* t = std::memchr(buffer.data() + start, kTerminator, held - start);
      if (!t) break;
      const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(t) - buffer.data()) + 1;
      if (handle.put(std::string_view(buffer.data() + start, end - start)) > 0) ++count;
      handled += end - start;
      start = end;
      ++pieces;
      if (s.flushRate != 0 && pieces % s.flushRate == 0) stopping = !handle.sleep(kFlushPauseMs);
    }
    std::memmove(buffer.data(), buffer.data() + start, held - start);
    held -= start;
  }
  fd.reset();
  trimCache(s.path, handled);
  return count;
}

void trimCache(const std::string& path, std::uint64_t length) {
  if (length == 0) return;
  os::Fd fd = openCache(path, O_RDWR);
  if (!fd) return;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return;
  cutFront(fd.get(), length, static_cast<std::uint64_t>(st.st_size), kTrimBlock);
}

}  // namespace evc
