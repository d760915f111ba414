// SNMP trap file writer.
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstring>
#include <string>

#include "hvrt/hvsnmp.h"
#include "hvrt/hvstrings.h"
#include "hvrt/hvsync.h"
#include "os/clock.h"
#include "os/env.h"
#include "os/root.h"
#include "os/sync.h"
#include "os/text.h"

static_assert(std::endian::native == std::endian::little, "the trap file is written in the machine's order");

namespace {
std::atomic<std::uint32_t> gLastSignalError{0};
std::atomic<std::uint32_t> gMutexWaitMs{300000};
std::atomic<std::uint32_t> gAgentReadMs{1000};
// Kept per thread, so the text for code 511 names the path of the calling thread's own last write;
// the signal error is shared by all threads.
thread_local std::string tLastPath;

// An empty result means that no usable directory was found; both callers test for it.
std::string trapPath() {
  auto root = os::env::get("SystemRoot");
  std::string dir = root ? *root : os::root::dir("system");
  if (dir.empty() || dir.size() > 255) return {};
  return dir + "/" + kSnmpTrapFileName;
}

std::uint16_t writeRecord(const SnmpTrapRecord& r) {
  std::string path = trapPath();
  tLastPath = path;
  if (path.empty()) return 511;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return 511;
  bool ok = std::fwrite(&r, sizeof r, 1, f) == 1;
  // fclose comes first in the expression so that the file is closed even after a failed write, and
  // data that cannot be flushed at the close counts as a failure too.
  ok = (std::fclose(f) == 0) && ok;
  return ok ? 0 : 511;
}
}  // namespace

bool SnmpTrapFilePath(char* out, std::uint32_t size) {
  std::string p = trapPath();
  // The comparison keeps room for the NUL: a path of 20 characters needs a size of at least 21.
  if (out == nullptr || size == 0 || p.empty() || p.size() >= size) return false;
  std::memcpy(out, p.c_str(), p.size() + 1);
  return true;
}

void SetSendTrapWaits(std::uint32_t mutexWaitMs, std::uint32_t agentReadMs) {
  gMutexWaitMs = mutexWaitMs;
  gAgentReadMs = agentReadMs;
}

std::uint16_t SendTrap(const char*, const char*, const char* text, std::int32_t priority, std::int32_t,
                       const char* enterpriseId, const char* origin) {
  SnmpTrapRecord r;
  // The struct goes to disk as raw bytes, so clearing it whole also gives any padding a fixed
  // value.
  std::memset(&r, 0, sizeof r);
  r.priority = priority == 0 ? 4 : priority;
  os::text::copyPadded(r.text, text);
  os::text::copyPadded(r.enterpriseId, enterpriseId);
  os::text::copyPadded(r.origin, origin);

  os::sync::Mutex mutex;
  bool existed = false;
  os::Result cr = os::sync::Mutex::create(kSnmpTrapMutex, mutex, &existed);
  // The result is 16 bits wide: without the clamp an error such as 0x10000 would be cut to 0 and
  // read as success.
  if (cr != 0) return static_cast<std::uint16_t>(cr > 0xFFFF ? 0xFFFF : cr);
  os::sync::Wait w = mutex.wait(gMutexWaitMs.load());
  if (w != os::sync::Wait::Signaled) {
    // An abandoned mutex is owned now: give it back so that other writers can go on.
    if (w == os::sync::Wait::Abandoned) mutex.release();
    return static_cast<std::uint16_t>(HV_MUTEX_TIMEOUT);
  }
  std::uint16_t result = writeRecord(r);
  if (result == 0) {
    os::sync::Event ev;
    os::Result er = os::sync::Event::open(kSnmpTrapEvent, ev);
    if (er == 0) er = ev.set();
    if (er != 0) {
      gLastSignalError = er;
      // The record is already in the file here; 513 says that the event could not be opened or
      // set.
      result = 513;
    } else {
      // Holding the mutex lets the agent read this record before the next writer replaces it.
      os::clock::sleepMs(gAgentReadMs.load());
    }
  }
  mutex.release();
  return result;
}

void GetSendTrapError(std::int32_t code, char* text) {
  if (text == nullptr || code < 500 || code > 514) return;
  // Indexed by code - 500 and not quite in sequence: 508 gives id 102, 509 gives 93 and 510 gives
  // 103. A new code needs an entry here and a wider range test above.
  static constexpr int kIds[] = {94, 95, 96, 97, 98, 99, 100, 101, 102, 93, 103, 104, 105, 106, 107};
  const char* format = GetStringPtr(kIds[code - 500]);
  // The catalogue text serves as the format, so its placeholder must fit the argument: a string
  // for 511 and 512, an int for 513 and 514.
  switch (code) {
    case 511:
      std::snprintf(text, kSendTrapErrorSize, format, tLastPath.c_str());
      break;
    case 512:
      std::snprintf(text, kSendTrapErrorSize, format, "");
      break;
    case 513:
    case 514:
      std::snprintf(text, kSendTrapErrorSize, format, static_cast<int>(gLastSignalError.load()));
      break;
    default:
      std::snprintf(text, kSendTrapErrorSize, "%s", format);
      break;
  }
}
