// walvfs: the system's SQLite file layer, with the appends to a write-ahead log gathered until the commit.
//
// SQLite writes each frame of a commit as two writes (its 24-byte header, then the page). Here the frames
// appended at the end of the log are kept and written together when the page of a commit frame (a header
// naming the database size) is written; that write's status is the commit's, so a failed write fails the
// commit as before. Readers see a commit only once the wal-index names it, which SQLite updates after the
// frames are written, so every frame a reader can be pointed at is in the file. Anything else (a rewrite of
// an earlier frame, the log's header, a read, a sync, a size or truncation of the log) first writes what is
// kept.
#include "store/walvfs.h"

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace quillo::store {
namespace {

constexpr int kFrameHeader = 24;
constexpr int kLogHeader = 32;
// The system layer writes at most 128 KB - 1 at a time (more is taken for a full disk); a transaction with
// more than this writes as it goes.
constexpr size_t kMaxKept = 96 * 1024;

struct WalFile {
  sqlite3_file base;  // our methods
  sqlite3_file* real;
  std::string* kept;    // bytes gathered, to go at `at`
  sqlite3_int64 at;     // offset of kept
  sqlite3_int64 end;    // end of what this log has had written since its header
  bool commitPageNext;  // the last header appended was a commit frame's
};

sqlite3_vfs* gReal = nullptr;
sqlite3_vfs gVfs;
sqlite3_io_methods gWalMethods;
int gRealOffset = 0;

WalFile* walOf(sqlite3_file* f) {
  return reinterpret_cast<WalFile*>(f);
}

const sqlite3_io_methods& realMethods(WalFile* w) {
  return *w->real->pMethods;
}

int writeKept(WalFile* w) {
  if (w->kept->empty()) return SQLITE_OK;
  int rc = realMethods(w).xWrite(w->real, w->kept->data(), static_cast<int>(w->kept->size()), w->at);
  if (rc == SQLITE_OK && w->at + static_cast<sqlite3_int64>(w->kept->size()) > w->end)
    w->end = w->at + static_cast<sqlite3_int64>(w->kept->size());
  w->kept->clear();
  return rc;
}

uint32_t bigEndian32(const void* p) {
  auto b = static_cast<const unsigned char*>(p);
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

int walWrite(sqlite3_file* f, const void* buf, int n, sqlite3_int64 off) {
  WalFile* w = walOf(f);
  const sqlite3_int64 keptEnd = w->at + static_cast<sqlite3_int64>(w->kept->size());
  const bool append = w->kept->empty() ? off >= w->end : off == keptEnd;
  if (off == 0 && n == kLogHeader) {  // the log starts again
    if (int rc = writeKept(w)) return rc;
    int rc = realMethods(w).xWrite(w->real, buf, n, off);
    w->end = kLogHeader;
    w->commitPageNext = false;
    return rc;
  }
  if (!append || w->kept->size() + static_cast<size_t>(n) > kMaxKept) {
    if (int rc = writeKept(w)) return rc;
    if (!append) {
      int rc = realMethods(w).xWrite(w->real, buf, n, off);
      if (rc == SQLITE_OK && off + n > w->end) w->end = off + n;
      return rc;
    }
  }
  if (w->kept->empty()) w->at = off;
  w->kept->append(static_cast<const char*>(buf), static_cast<size_t>(n));
  if (n == kFrameHeader) {
    // bytes 4-7 of a frame header: the database size after the commit it ends, 0 for other frames
    w->commitPageNext = bigEndian32(static_cast<const char*>(buf) + 4) != 0;
    return SQLITE_OK;
  }
  if (!w->commitPageNext) return SQLITE_OK;
  w->commitPageNext = false;
  return writeKept(w);
}

int walClose(sqlite3_file* f) {
  WalFile* w = walOf(f);
  int kept = writeKept(w);
  int rc = realMethods(w).xClose(w->real);
  delete w->kept;
  w->kept = nullptr;
  return kept ? kept : rc;
}

int walRead(sqlite3_file* f, void* buf, int n, sqlite3_int64 off) {
  WalFile* w = walOf(f);
  if (int rc = writeKept(w)) return rc;
  return realMethods(w).xRead(w->real, buf, n, off);
}

int walTruncate(sqlite3_file* f, sqlite3_int64 size) {
  WalFile* w = walOf(f);
  if (int rc = writeKept(w)) return rc;
  int rc = realMethods(w).xTruncate(w->real, size);
  if (rc == SQLITE_OK && size < w->end) w->end = size;
  return rc;
}

int walSync(sqlite3_file* f, int flags) {
  WalFile* w = walOf(f);
  if (int rc = writeKept(w)) return rc;
  return realMethods(w).xSync(w->real, flags);
}

int walFileSize(sqlite3_file* f, sqlite3_int64* size) {
  WalFile* w = walOf(f);
  if (int rc = writeKept(w)) return rc;
  return realMethods(w).xFileSize(w->real, size);
}

int walLock(sqlite3_file* f, int lock) {
  return realMethods(walOf(f)).xLock(walOf(f)->real, lock);
}
int walUnlock(sqlite3_file* f, int lock) {
  return realMethods(walOf(f)).xUnlock(walOf(f)->real, lock);
}
int walCheckReservedLock(sqlite3_file* f, int* out) {
  return realMethods(walOf(f)).xCheckReservedLock(walOf(f)->real, out);
}
int walFileControl(sqlite3_file* f, int op, void* arg) {
  WalFile* w = walOf(f);
  if (int rc = writeKept(w)) return rc;
  return realMethods(w).xFileControl(w->real, op, arg);
}
int walSectorSize(sqlite3_file* f) {
  return realMethods(walOf(f)).xSectorSize(walOf(f)->real);
}
int walDeviceCharacteristics(sqlite3_file* f) {
  return realMethods(walOf(f)).xDeviceCharacteristics(walOf(f)->real);
}
int walShmMap(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
  return realMethods(walOf(f)).xShmMap(walOf(f)->real, page, size, extend, out);
}
int walShmLock(sqlite3_file* f, int offset, int n, int flags) {
  return realMethods(walOf(f)).xShmLock(walOf(f)->real, offset, n, flags);
}
void walShmBarrier(sqlite3_file* f) {
  realMethods(walOf(f)).xShmBarrier(walOf(f)->real);
}
int walShmUnmap(sqlite3_file* f, int deleteFlag) {
  return realMethods(walOf(f)).xShmUnmap(walOf(f)->real, deleteFlag);
}
int walFetch(sqlite3_file* f, sqlite3_int64 off, int n, void** out) {
  WalFile* w = walOf(f);
  if (int rc = writeKept(w)) return rc;
  return realMethods(w).xFetch(w->real, off, n, out);
}
int walUnfetch(sqlite3_file* f, sqlite3_int64 off, void* p) {
  return realMethods(walOf(f)).xUnfetch(walOf(f)->real, off, p);
}

void setUpMethods(const sqlite3_io_methods& real) {
  gWalMethods = sqlite3_io_methods{};
  gWalMethods.iVersion = real.iVersion < 3 ? real.iVersion : 3;
  gWalMethods.xClose = walClose;
  gWalMethods.xRead = walRead;
  gWalMethods.xWrite = walWrite;
  gWalMethods.xTruncate = walTruncate;
  gWalMethods.xSync = walSync;
  gWalMethods.xFileSize = walFileSize;
  gWalMethods.xLock = walLock;
  gWalMethods.xUnlock = walUnlock;
  gWalMethods.xCheckReservedLock = walCheckReservedLock;
  gWalMethods.xFileControl = walFileControl;
  gWalMethods.xSectorSize = walSectorSize;
  gWalMethods.xDeviceCharacteristics = walDeviceCharacteristics;
  if (gWalMethods.iVersion >= 2) {
    gWalMethods.xShmMap = walShmMap;
    gWalMethods.xShmLock = walShmLock;
    gWalMethods.xShmBarrier = walShmBarrier;
    gWalMethods.xShmUnmap = walShmUnmap;
  }
  if (gWalMethods.iVersion >= 3) {
    gWalMethods.xFetch = walFetch;
    gWalMethods.xUnfetch = walUnfetch;
  }
}

int vfsOpen(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* outFlags) {
  // Other files are the system layer's own, in the same memory.
  if (!(flags & SQLITE_OPEN_WAL)) return gReal->xOpen(gReal, name, f, flags, outFlags);
  WalFile* w = walOf(f);
  w->base.pMethods = nullptr;
  w->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + gRealOffset);
  w->real->pMethods = nullptr;
  int rc = gReal->xOpen(gReal, name, w->real, flags, outFlags);
  if (rc != SQLITE_OK) {
    if (w->real->pMethods) w->real->pMethods->xClose(w->real);
    return rc;
  }
  static std::once_flag once;
  std::call_once(once, [&] { setUpMethods(*w->real->pMethods); });
  w->kept = new std::string;
  w->at = 0;
  w->end = 0;
  w->commitPageNext = false;
  w->base.pMethods = &gWalMethods;
  return SQLITE_OK;
}

}  // namespace

const char* walVfsName() {
  static std::once_flag once;
  std::call_once(once, [] {
    gReal = sqlite3_vfs_find(nullptr);
    gVfs = *gReal;
    gVfs.pNext = nullptr;
    gVfs.zName = "quillo-wal";
    constexpr int align = alignof(std::max_align_t);
    gRealOffset = static_cast<int>((sizeof(WalFile) + align - 1) / align * align);
    gVfs.szOsFile = gRealOffset + gReal->szOsFile;
    gVfs.xOpen = vfsOpen;
    sqlite3_vfs_register(&gVfs, 0);
  });
  return gVfs.zName;
}

}  // namespace quillo::store
