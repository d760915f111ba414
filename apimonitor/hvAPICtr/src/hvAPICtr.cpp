// Creation of and attachment to the "API Collection" block, serialised machine-wide by "APIControlLock" so
// that nobody attaches to a block its creator has not yet cleared and laid out.
#include "hvAPICtr/hvAPICtr.h"

#include <charconv>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "hvAPICtr/CHookCont.h"
#include "hvAPICtr/CSpool.h"
#include "hvnrt/hvLog.h"
#include "hvrt/SharedMemory.h"
#include "hvrt/hvmain.h"
#include "hvrt/hvparam.h"
#include "hvrt/hvsyncg.h"
#include "hvrt/hvunit.h"
#include "os/shm.h"
#include "settings.h"

namespace {
constexpr const char* kLockName = "APIControlLock";
constexpr std::uint32_t kLockWait = 30000;
constexpr const char* kBlockName = "API Collection";

// The few lines InitAPICtr writes itself go to the table's log file.
template <class... A>
void controlLog(std::uint32_t id, A... args) {
  HVCLog log;
  log.SetLogFile(HVCLog::GetMsg(apictr::kTableLogFile));
  log.SetLogLevel(apictr::logLevel(apictr::kTableSection).c_str());
  log.LogMsg(id, 1, args...);
}

// Partition 2 gives "API Collection2". InitSharedMemory gets the base name and the number
// separately, so the existence check and the log lines depend on both ways reaching the same name.
std::string blockName(int partition) {
  std::string name = std::string(kBlockName) + std::to_string(partition);
  if (name.size() > 255) name.resize(255);
  return name;
}

bool sameLayout(const APICtrHeader& h, const APICtrLayout& l) {
  return h.magic == APICtrLayout::kMagic && h.version == APICtrLayout::kVersion &&
         h.headerBytes == APICtrLayout::kHeaderBytes && h.hookBytes == APICtrLayout::kHookBytes &&
         h.events == l.events && h.storage == l.storage && h.consumers == l.consumers &&
         h.blockBytes == l.blockBytes();
}

void logOtherLayout(const std::string& name, const APICtrHeader& h, const APICtrLayout& l) {
  controlLog(26005, name.c_str(), static_cast<unsigned long>(h.events), static_cast<unsigned long>(h.storage),
             static_cast<unsigned long>(h.consumers), static_cast<unsigned long>(h.version),
             static_cast<unsigned long>(l.events), static_cast<unsigned long>(l.storage),
             static_cast<unsigned long>(l.consumers), static_cast<unsigned long>(APICtrLayout::kVersion));
}

// The block exists but is too small for these settings: its header tells what it was made with.
void logSmallerBlock(const std::string& name, const APICtrLayout& l) {
  // Stays zero when the block has gone meanwhile or is shorter than a header; the log line then
  // shows zeros as its layout.
  APICtrHeader h{};
  os::shm::Block existing;
  if (os::shm::Block::openExisting(name, existing) == os::err::kOk && existing.size() >= sizeof h)
    std::memcpy(&h, existing.data(), sizeof h);
  logOtherLayout(name, h, l);
}

// Called under the lock once ring and table are both set up. The magic goes in last, with release
// order, so a reader that finds it with an acquire load also finds the fields stored before it.
void writeHeader(void* view, const APICtrLayout& l) {
  auto* h = static_cast<APICtrHeader*>(view);
  h->version = APICtrLayout::kVersion;
  h->headerBytes = APICtrLayout::kHeaderBytes;
  h->hookBytes = APICtrLayout::kHookBytes;
  h->events = l.events;
  h->storage = l.storage;
  h->consumers = l.consumers;
  h->blockBytes = l.blockBytes();
  std::atomic_ref<std::uint32_t>(h->magic).store(APICtrLayout::kMagic, std::memory_order_release);
}
}  // namespace

bool APICtrLayout::inRange() const {
  return events >= kMinEvents && events <= kMaxEvents && storage >= kMinStorage && storage <= kMaxStorage &&
         consumers >= kMinConsumers && consumers <= kMaxConsumers;
}

APICtrLayout APICtrLayout::FromSettings() {
  HV_GUARD_BEGIN
  APICtrLayout l;
  l.storage = apictr::sizeSetting("MaxStorage", "5000000");
  l.events = apictr::sizeSetting("MaxEvents", "40000");
  l.consumers = apictr::sizeSetting("MaxConsumers", "30");
  return l;
  HV_GUARD_END
}

// Under the machine-wide lock it reads the settings, creates or opens the block, clears it or
// compares its header, then sets up ring and table. Returns 0, an HVAPICTR code, the code of
// InitSharedMemory, or an error plus the stage reached.
HVAPICTR_C int InitAPICtr(CHookCont* table, CSpool* ring, int partition) {
  HV_GUARD_BEGIN
  if (!table || !ring) return table ? HVAPICTR_RING_FAILED : HVAPICTR_TABLE_FAILED;
  TermAPICtr(table, ring);  // a second call starts afresh

  HVHANDLE lock = hvGlobalMutexCreate(kLockName);
  if (!lock || hvGlobalMutexBegin(lock, kLockWait) != 0) {
    // After a time-out the handle exists but the mutex is not held, so it is destroyed without
    // being ended. TermAPICtr has already detached both objects.
    if (lock) hvGlobalMutexDestroy(lock);
    controlLog(26007, kLockName, static_cast<unsigned long>(kLockWait));
    return HVAPICTR_LOCK_TIMEOUT;
  }

  int result = 0;
  int error = 0;
  int stage = 0;
  bool staged = true;  // false: result is final, no stage added
  std::unique_ptr<CSharedMemory> memory;
  try {
    const APICtrLayout layout = APICtrLayout::FromSettings();
    const std::string name = blockName(partition);
    if (!layout.inRange()) {
      controlLog(26006, std::to_string(layout.events).c_str(), std::to_string(layout.storage).c_str(),
                 std::to_string(layout.consumers).c_str(),
                 static_cast<unsigned long>(APICtrLayout::kMaxEvents),
                 static_cast<unsigned long>(APICtrLayout::kMaxStorage),
                 static_cast<unsigned long>(APICtrLayout::kMaxConsumers));
      result = HVAPICTR_BAD_SETTINGS;
      staged = false;
    } else {
      memory = std::make_unique<CSharedMemory>();
      int created = 0;
      void* view = nullptr;
      int r = memory->InitSharedMemory(static_cast<int>(layout.blockBytes()), kBlockName, partition, &created,
                                       &view);
      if (r != 0) {
        staged = false;
        result = r;
        // A block smaller than the request ends up here, while a larger one opens and is caught by
        // sameLayout below. Both give HVAPICTR_OTHER_LAYOUT.
        if (r == HVAPICTR_NO_SEGMENT && os::shm::exists(name)) {
          logSmallerBlock(name, layout);
          result = HVAPICTR_OTHER_LAYOUT;
        }
      } else {
        stage = 100;
        if (created) {
          std::memset(view, 0, layout.blockBytes());
        } else {
          // A block that was cleared but never got its header still reads as version 0 and is
          // refused like a foreign one.
          APICtrHeader seen{};
          std::memcpy(&seen, view, sizeof seen);
          seen.magic = std::atomic_ref<std::uint32_t>(static_cast<APICtrHeader*>(view)->magic)
                           .load(std::memory_order_acquire);
          if (!sameLayout(seen, layout)) {
            logOtherLayout(name, seen, layout);
            result = HVAPICTR_OTHER_LAYOUT;
            staged = false;
          }
        }
        if (result == 0) {
          stage = 200;
          if (!ring->Init(partition, memory.get(), static_cast<unsigned long>(layout.ringPartOffset()),
                          created, layout)) {
            error = 1000;
            stage = 300;
          } else {
            stage = 400;
            if (!table->Init(partition, memory.get(), static_cast<unsigned long>(layout.hookOffset())))
              error = 2000;
            stage = 500;
          }
          // Written by the creator alone and after both Init calls succeeded, so a failed set-up
          // leaves no magic that would make the block look finished.
          if (error == 0 && created) writeHeader(view, layout);
        }
      }
    }
  } catch (const HV_BAD_ALLOC&) {
    error += 3000;
  } catch (const std::bad_alloc&) {
    error += 3000;
  } catch (...) {
    error += 4000;
  }
  // The sum tells what failed and where: a ring that refuses gives 1000 + 300 = 1300, a table that
  // refuses 2000 + 500 = 2500, and memory running out inside ring->Init 3000 + 200 = 3200.
  if (staged && error) result = error + stage;
  if (result == 0) {
    // The table owns the mapping from here on. The ring was handed a plain pointer to it and must
    // not be used once the table has let go.
    table->m_memory = std::move(memory);
  } else {
    // Neither object may keep pointers into a mapping that goes away now.
    table->unmap();
    ring->m_initialised = 0;
  }
  // On failure this drops the mapping while the lock is still held, so the next caller does not
  // meet the remains of this attempt. After success the pointer is already empty.
  memory.reset();
  hvGlobalMutexEnd(lock);
  hvGlobalMutexDestroy(lock);
  return result;
  HV_GUARD_END
}

// Either pointer may be null. The ring is marked unusable before the table gives up the mapping
// that both work in.
HVAPICTR_C void TermAPICtr(CHookCont* table, CSpool* ring) {
  HV_GUARD_BEGIN
  if (ring) ring->m_initialised = 0;
  if (table) table->unmap();
  HV_GUARD_END
}
