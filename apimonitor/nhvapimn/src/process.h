// The process-wide objects of the extension, one set per process that loads it: the hook object, the hook
// table and the ring in the partition's block, the process map, the caches and mail lists, and the
// registrations with the extension manager. MainEntryPoint makes them; the library's unload ends them.
#pragma once
#include <quillo/qextmgr.h>

#include <cstdint>
#include <memory>

#include "CNhvHook.h"
#include "hvapimncache.h"
#include "hvapimnmail.h"

class CHookCont;
class CSpool;
class HvProcessMap;

namespace hvapimn {

// One registration with the extension manager.
struct Registration {
  std::uint16_t eventId;
  std::uint16_t flags;  // QEXT_BEFORE, QEXT_AFTER or both
  QEXTCALLBACK callback;
  QHANDLE handle = 0;
  bool registered = false;
};

inline constexpr int kTableRows = 19;
// The extra registrations, in the order of their flags: database-open watch, mail size: delete, mail size:
// open, routing time: delete, routing time: open, mail size: update.
enum Extra { kOpenWatch, kSizeDelete, kSizeOpen, kRouteDelete, kRouteOpen, kSizeUpdate, kExtras };

struct Process {
  Process();
  ~Process();
  std::unique_ptr<CNhvHook> hook;
  std::unique_ptr<CHookCont> table;
  std::unique_ptr<CSpool> ring;
  std::unique_ptr<HvProcessMap> processMap;
  CNhvCache caches;
  CNhvMailList sizeList{"size"};
  CNhvMailList routeList{"routing-time"};
  std::uint16_t recursionId = 0;
  bool attached = false;  // InitAPICtr succeeded: TermAPICtr at the end
  Registration rows[kTableRows];
  Registration extras[kExtras];
};

// The process's objects once the entry made them; null before and after.
Process* current() noexcept;

// The entry's steps 1 to 10: partition, process map, the objects, the block, the caches. 0 when the process
// may go on to register, else the entry's result in *result.
bool Open(QSTATUS* result);
// Steps 11 to 15: the registrations; the entry's result.
QSTATUS Register();
// The deregistration of the hook object's destructor: every registration whose flag is set, the caches, the
// block.
void Deregister();
// The library's unload: the objects in the Part's order, the process map, the log.
void Detach();

}  // namespace hvapimn
