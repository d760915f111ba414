/*
 * Keeps a table of process ids and names in a named shared-memory block, one per partition, so
 * that the processes of a partition can find each other. Init creates the mutex and maps the
 * block; until that has succeeded the view is null and the table methods return at once.
 * Additions, removals and searches walk the slots under the mutex. Entries of dead processes are
 * not removed by a timer but by the searches that come across them.
 */
#include "hvrt/hvprocid.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "hvrt/hvlogs.h"
#include "hvrt/hvmain.h"
#include "hvrt/hvsyncg.h"
#include "hvrt/hvunit.h"
#include "os/proc.h"
#include "os/text.h"

namespace {
// A slot holds its in-use mark in byte 0, the pid in bytes 4 to 7 and the name from byte 8: up to
// 511 characters and a terminator. Every process sharing the block must agree on this layout.
constexpr std::size_t kPidOffset = 4;
constexpr std::size_t kNameOffset = 8;
constexpr std::size_t kNameMax = 511;

std::uint32_t slotPid(const unsigned char* s) {
  return static_cast<std::uint32_t>(s[kPidOffset]) | static_cast<std::uint32_t>(s[kPidOffset + 1]) << 8 |
         static_cast<std::uint32_t>(s[kPidOffset + 2]) << 16 |
         static_cast<std::uint32_t>(s[kPidOffset + 3]) << 24;
}
// Stores the lowest byte first, matching slotPid: pid 4660 (0x1234) becomes 0x34, 0x12, 0, 0.
void setSlotPid(unsigned char* s, std::uint32_t pid) {
  for (int i = 0; i < 4; ++i) s[kPidOffset + i] = static_cast<unsigned char>(pid >> (8 * i));
}
// The slot's name, never read past its 512 bytes even when another process left it unterminated.
std::string slotName(const unsigned char* s) {
  const char* p = reinterpret_cast<const char*>(s + kNameOffset);
  return std::string(p, strnlen(p, kNameMax + 1));
}
// The program name from the path is preferred, and the system's own name serves when no path is
// known. An empty result counts as failure.
bool processName(int pid, std::string& out) {
  if (pid <= 0) return false;
  auto info = os::proc::query(static_cast<std::uint32_t>(pid));
  if (!info) return false;
  out = info->exePath.empty() ? info->name : os::proc::programName(info->exePath);
  return !out.empty();
}
bool alive(std::uint32_t pid) {
  return pid != 0 && os::proc::isAlive(pid);
}
}  // namespace

// Holds the map's mutex for one walk; without a mutex (its creation failed) the walk runs unguarded.
class HvProcessMap::Guard {
 public:
  explicit Guard(HVHANDLE m) : m_(m) {
    if (m_) hvGlobalMutexBegin(m_, HV_INFINITE);
  }
  ~Guard() {
    if (m_) hvGlobalMutexEnd(m_);
  }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

 private:
  HVHANDLE m_;
};

HvProcessMap::HvProcessMap() : m_mutex(nullptr), m_view(nullptr) {
  HV_GUARD_BEGIN
  hvMainInit();
  // A constructor cannot return Init's result; a failure shows later through the null m_view.
  Init();
  HV_GUARD_END
}

HvProcessMap::~HvProcessMap() {
  HV_GUARD_BEGIN
  CleanUp();
  HV_GUARD_END_NOTHROW
}

int HvProcessMap::Init() {
  HV_GUARD_BEGIN
  CleanUp();
  const std::string partition = std::to_string(hvGetPartition());
  const std::string mutexName = "HVBRVPROCMUTEXBASE" + partition;
  // The mutex comes before the block because a newly created block is cleared under it. A failure
  // is only printed, and the map then works without a lock.
  m_mutex = hvGlobalMutexCreate(mutexName.c_str());
  if (!m_mutex) std::printf("failed to create mutex: %s \n", mutexName.c_str());
  os::shm::Block block;
  bool created = false;
  if (os::shm::Block::open("HVBRVPROCSHMEMBASE" + partition, HV_PROCMAP_SIZE, block, created) !=
          os::err::kOk ||
      block.size() < static_cast<std::size_t>(HV_PROCMAP_SIZE))
    return -1;
  m_mapping = block;
  m_view = reinterpret_cast<unsigned char*>(block.data());
  // Only the process that created the block clears it; anyone else would wipe entries already in
  // use. Resetting the marks suffices, as the other bytes of a free slot are not read.
  if (created) {
    Guard g(m_mutex);
    for (int i = 0; i < HV_PROCMAP_SLOTS; ++i) slot(i)[0] = 0;
  }
  return 0;
  HV_GUARD_END
}

// Releases this object's mapping and mutex but leaves the slots alone, so an entry outlives it
// until it is removed or a search drops it. Calling it again is harmless to the fields, which are
// already null.
int HvProcessMap::CleanUp() {
  HV_GUARD_BEGIN
  m_mapping.close();
  m_view = nullptr;
  if (m_mutex) hvGlobalMutexDestroy(m_mutex);
  m_mutex = nullptr;
  return 0;
  HV_GUARD_END
}

// Takes the first free slot and gives -1 when there is none. It does not look for the pid first,
// so adding a process twice uses two slots.
int HvProcessMap::addSlot(int pid, const char* name) {
  if (!m_view) return -1;
  Guard g(m_mutex);
  for (int i = 0; i < HV_PROCMAP_SLOTS; ++i) {
    unsigned char* s = slot(i);
    if (s[0] != 0) continue;
    setSlotPid(s, static_cast<std::uint32_t>(pid));
    // Longer names are cut to 511 characters, which puts the terminator at byte 519 at the latest.
    const std::size_t n = name ? strnlen(name, kNameMax) : 0;
    std::memcpy(s + kNameOffset, name ? name : "", n);
    s[kNameOffset + n] = 0;
    s[0] = 1;
    return 0;
  }
  return -1;
}

// The name should be the one processName finds for the pid, because GetAllQuilloProcess drops
// entries whose names differ.
int HvProcessMap::AddProcess(int pid, const char* name) {
  HV_GUARD_BEGIN
  return addSlot(pid, name);
  HV_GUARD_END
}

int HvProcessMap::AddCurProcess() {
  HV_GUARD_BEGIN
  const int self = static_cast<int>(os::proc::currentPid());
  std::string name;
  if (!processName(self, name)) {
    std::printf("failed to get process name from pid %d \n", self);
    return -1;
  }
  return addSlot(self, name.c_str());
  HV_GUARD_END
}

int HvProcessMap::RemoveCurProcess() {
  HV_GUARD_BEGIN
  if (!m_view) return 0;
  const std::uint32_t self = os::proc::currentPid();
  Guard g(m_mutex);
  for (int i = 0; i < HV_PROCMAP_SLOTS; ++i) {
    unsigned char* s = slot(i);
    if (s[0] != 0 && slotPid(s) == self) {
      // Clearing the mark frees the slot. Only the first entry of this process goes, and finding
      // none still gives 0.
      s[0] = 0;
      break;
    }
  }
  return 0;
  HV_GUARD_END
}

int HvProcessMap::GetProcNameFromPid(int pid, char* buffer, int size) {
  HV_GUARD_BEGIN
  std::string name;
  if (!buffer || size < 1 || !processName(pid, name)) return -1;
  // One byte is kept for the terminator: size 5 turns "monitor" into "moni".
  const std::size_t n = std::min(name.size(), static_cast<std::size_t>(size) - 1);
  std::memcpy(buffer, name.data(), n);
  buffer[n] = 0;
  return 0;
  HV_GUARD_END
}

// Counts the live processes listed under a name, compared by asciiEqual. When several match, pid
// receives the one in the last matching slot; with no match it is left unchanged.
int HvProcessMap::GetPSInstanceNum(const char* name, int* pid) {
  HV_GUARD_BEGIN
  if (!m_view || !name) return 0;
  int count = 0;
  Guard g(m_mutex);
  for (int i = 0; i < HV_PROCMAP_SLOTS; ++i) {
    unsigned char* s = slot(i);
    if (s[0] == 0 || !os::text::asciiEqual(slotName(s), name)) continue;
    if (!alive(slotPid(s))) {
      s[0] = 0;
      continue;
    }
    ++count;
    if (pid) *pid = static_cast<int>(slotPid(s));
  }
  return count;
  HV_GUARD_END
}

int HvProcessMap::GetAllQuilloProcess(int* pids, int capacity) {
  HV_GUARD_BEGIN
  if (!m_view) return 0;
  int written = 0;
  Guard g(m_mutex);
  for (int i = 0; i < HV_PROCMAP_SLOTS; ++i) {
    unsigned char* s = slot(i);
    if (s[0] == 0) continue;
    const std::uint32_t id = slotPid(s);
    std::string current;
    // A reused pid now running another program no longer belongs to the server.
    if (!processName(static_cast<int>(id), current) || !os::text::asciiEqual(current, slotName(s)) ||
        !alive(id)) {
      s[0] = 0;
      continue;
    }
    // The walk goes on after the array is full, so stale slots are still freed, but the result
    // counts only the ids written. A null array therefore gives 0.
    if (pids && written < capacity) pids[written++] = static_cast<int>(id);
  }
  return written;
  HV_GUARD_END
}

std::vector<int> HvProcessMap::GetAllQuilloProcess() {
  // One element per slot means the walk cannot run out of room; the vector is then shortened to
  // the ids found.
  std::vector<int> ids(HV_PROCMAP_SLOTS);
  ids.resize(static_cast<std::size_t>(GetAllQuilloProcess(ids.data(), HV_PROCMAP_SLOTS)));
  return ids;
}

void HVProcCleanup(void) {}
