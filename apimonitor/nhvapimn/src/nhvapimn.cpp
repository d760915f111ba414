// nhvapimn: the extension library's entry and end. MainEntryPoint settles the partition, registers the
// process in the process map, attaches to the partition's API Collection block and registers the hooks;
// the library's unload deregisters them and lets everything go in the reverse order.
#include <quillo/nquillo.h>

#include <atomic>
#include <cstdio>
#include <memory>

#include "hvAPICtr/CHookCont.h"
#include "hvAPICtr/CSpool.h"
#include "hvAPICtr/hvAPICtr.h"
#include "hvapimnhook.h"
#include "hvnrt/hvLog.h"
#include "hvnrt/hvquillo.h"
#include "hvrt/hvlogs.h"
#include "hvrt/hvmain.h"
#include "hvrt/hvprocid.h"
#include "hvrt/hvunit.h"
#include "hvrt/killpc.h"
#include "os/proc.h"
#include "os/text.h"
#include "process.h"

namespace hvapimn {
namespace {
// Brings the extension up in the platform's process and takes it down again through one
// heap-allocated Process that gProcess points to. The entry runs Open, which builds the objects
// and attaches to the block, then Register, which walks the registration tables. On unload Detach
// destroys the hook object, whose destructor leads to Deregister, and only then frees what
// Deregister uses. An Open that fails halfway frees nothing itself; what it made stays in gProcess
// until Detach.
constexpr QSTATUS kNoObjects = 263;
// Open publishes this pointer before it makes the hook, table and ring, so non-null does not mean
// that they exist. The release store and the acquire load in current() let a reader see the
// constructed Process.
std::atomic<Process*> gProcess{nullptr};

HVCLog* log() {
  return hvapimnLog();
}

// The parent of qserver is registered too when it is the service program that runs it.
void registerService(Process& p) {
  os::proc::BasicInfo info{};
  if (!hvGetParentID(os::proc::currentPid(), 0, &info, sizeof info)) return;
  char name[513] = {};
  if (p.processMap->GetProcNameFromPid(static_cast<int>(info.parentPid), name, 512) != 0) return;
  if (!os::text::asciiEqual(name, "qservice")) return;
  p.processMap->AddProcess(static_cast<int>(info.parentPid), name);
  if (HVCLog* l = log()) l->LogMsg(28022, 4, name, static_cast<int>(info.parentPid));
}

QSTATUS registerOne(Process& p, Registration& r) {
  QSTATUS st = qcExtMgrRegister(r.eventId, r.flags, r.callback, p.recursionId, &r.handle);
  // deregisterOne goes by this flag alone, so a refused registration is never handed back to the
  // manager.
  r.registered = st == 0;
  return st;
}

void deregisterOne(Registration& r, bool logFailure) {
  if (!r.registered) return;
  QSTATUS st = qcExtMgrDeregister(r.handle);
  if (st != 0 && logFailure)
    if (HVCLog* l = log()) l->LogMsg(28010, 1, static_cast<int>(st), static_cast<int>(r.eventId));
  // Cleared even when the manager reports an error, so a second Deregister does not try the same
  // handle again.
  r.registered = false;
  r.handle = 0;
}
}  // namespace

// The position in extras must match enum Extra, which indexes it: kSizeDelete is 1 and picks
// mailSizeDelete on event 8. rows needs kTableRows entries, now 19; a missing one would be
// zero-filled and still be passed to the manager by Register.
Process::Process()
    : rows{{1, QEXT_BEFORE | QEXT_AFTER, onDbClose},         {2, QEXT_BEFORE | QEXT_AFTER, onDbClose},
           {3, QEXT_BEFORE | QEXT_AFTER, onDbCreate},        {4, QEXT_BEFORE | QEXT_AFTER, onDbDelete},
           {5, QEXT_BEFORE | QEXT_AFTER, onNoteOpen},        {6, QEXT_BEFORE | QEXT_AFTER, onNoteClose},
           {7, QEXT_BEFORE | QEXT_AFTER, onNoteCreate},      {8, QEXT_BEFORE | QEXT_AFTER, onNoteDelete},
           {10, QEXT_BEFORE | QEXT_AFTER, onNoteOpenByUnid}, {12, QEXT_BEFORE | QEXT_AFTER, onFTIndex},
           {13, QEXT_BEFORE | QEXT_AFTER, onFTSearch},       {23, QEXT_BEFORE | QEXT_AFTER, onDbCompact},
           {24, QEXT_BEFORE | QEXT_AFTER, onDbDeleteNotes},  {35, QEXT_BEFORE | QEXT_AFTER, onHeaderOnly},
           {40, QEXT_BEFORE | QEXT_AFTER, onReplInfoGet},    {41, QEXT_BEFORE | QEXT_AFTER, onReplInfoSet},
           {47, QEXT_BEFORE | QEXT_AFTER, onNoteUpdate},     {59, QEXT_BEFORE | QEXT_AFTER, onHeaderOnly},
           {63, QEXT_BEFORE | QEXT_AFTER, onDbOpen}},
      extras{{63, QEXT_BEFORE | QEXT_AFTER, onDbOpenWatch},
             {8, QEXT_BEFORE, mailSizeDelete},
             {5, QEXT_AFTER, mailSizeOpen},
             {8, QEXT_BEFORE, routeTimeDelete},
             {5, QEXT_AFTER, routeTimeOpen},
             {47, QEXT_AFTER, mailSizeUpdate}} {}

// Defined here because process.h only forward-declares CHookCont, CSpool and HvProcessMap, and
// unique_ptr needs the complete types to delete them.
Process::~Process() = default;

Process* current() noexcept {
  return gProcess.load(std::memory_order_acquire);
}

bool Open(QSTATUS* result) {
  *result = 0;
  // *result is 0 here, so a second entry reports success and registers nothing twice.
  if (current()) return false;  // entered already
  // Every later setting and named object belongs to the partition of the data directory.
  char dataDir[512] = {};
  hvOSGetDataDirectory(dataDir);
  int partition = hvGetPartitionForDataDir(dataDir);
  if (partition < 0) partition = 0;
  hvSetPartitionExt(partition);

  auto owned = std::make_unique<Process>();
  Process& p = *owned;
  gProcess.store(owned.release(), std::memory_order_release);
  p.processMap = std::make_unique<HvProcessMap>();
  p.processMap->AddCurProcess();
  if (qcExtMgrRecursionId(&p.recursionId) != 0) return false;
  try {
    p.hook = std::make_unique<CNhvHook>();
    p.table = std::make_unique<CHookCont>();
    p.ring = std::make_unique<CSpool>();
  } catch (...) {
    *result = kNoObjects;
    return false;
  }
  if (!p.hook->Init(&partition)) {
    if (HVCLog* l = log()) {
      l->LogMsg(28023, 1);
      return false;
    }
    *result = kNoObjects;
    return false;
  }
  if (int rc = InitAPICtr(p.table.get(), p.ring.get(), partition); rc != 0) {
    log()->LogMsg(26004, 1, static_cast<unsigned long>(rc));
    return false;
  }
  // Set only after InitAPICtr returned 0; Deregister calls TermAPICtr only when it is set.
  p.attached = true;
  log()->LogMsg(28022, 4, p.hook->GetModuleName(), static_cast<int>(os::proc::currentPid()));
  if (p.hook->AreServer()) registerService(p);
  p.caches.CacheInit();
  p.caches.SetModule(p.hook->GetModuleName());
  p.sizeList.Clear();
  p.routeList.Clear();
  return true;
}

QSTATUS Register() {
  Process* p = current();
  if (!p || !p->hook) return 0;
  log()->LogMsg(28007, 4);
  // A row that is refused is logged and skipped; the others still register and the entry's result
  // stays unaffected.
  for (Registration& r : p->rows)
    if (QSTATUS st = registerOne(*p, r); st != 0)
      log()->LogMsg(28008, 1, static_cast<int>(st), static_cast<int>(r.eventId));
  registerOne(*p, p->extras[kOpenWatch]);
  if (!os::text::asciiEqual(p->hook->GetModuleName(), "qrouter")) return 0;
  QSTATUS sizeDelete = registerOne(*p, p->extras[kSizeDelete]);
  // An open hook is registered only if its delete partner was; otherwise its status stays 0, so
  // the loop below reports the delete's error. If both deletes fail, the size one is returned,
  // being first in the list.
  QSTATUS sizeOpen = sizeDelete == 0 ? registerOne(*p, p->extras[kSizeOpen]) : 0;
  QSTATUS routeDelete = registerOne(*p, p->extras[kRouteDelete]);
  QSTATUS routeOpen = routeDelete == 0 ? registerOne(*p, p->extras[kRouteOpen]) : 0;
  QSTATUS sizeUpdate = registerOne(*p, p->extras[kSizeUpdate]);
  for (QSTATUS st : {sizeDelete, routeDelete, sizeOpen, routeOpen, sizeUpdate})
    if (st != 0) return st;
  return 0;
}

void Deregister() {
  Process* p = current();
  if (!p) return;
  for (Extra e : {kOpenWatch, kSizeOpen, kSizeDelete, kRouteOpen, kRouteDelete, kSizeUpdate})
    deregisterOne(p->extras[e], false);
  if (HVCLog* l = log()) l->LogMsg(28009, 4);
  for (Registration& r : p->rows) deregisterOne(r, true);
  p->caches.CacheClose();
  if (p->attached) TermAPICtr(p->table.get(), p->ring.get());
  p->attached = false;
}

void Detach() {
  Process* p = current();
  if (!p) return;
  // The hook object's destructor deregisters: it must still find itself the process's hook object.
  delete p->hook.get();
  (void)p->hook.release();
  // The ring and table go after the hook object, because the Deregister it runs passes both to
  // TermAPICtr.
  p->ring.reset();
  p->table.reset();
  hvapimnLogClose();
  if (p->processMap) {
    p->processMap->RemoveCurProcess();
    p->processMap->CleanUp();
    p->processMap.reset();
  }
  // Cleared before the delete, so that current() does not return a pointer to a freed Process.
  gProcess.store(nullptr, std::memory_order_release);
  delete p;
}

}  // namespace hvapimn

namespace {
// The library's unload (dlclose, or the end of the process) is its detach.
struct Unload {
  ~Unload() {
    HV_GUARD_BEGIN
    hvapimn::Detach();
    HV_GUARD_END_NOTHROW
  }
} gUnload;
}  // namespace

HVAPIMN_C QSTATUS MainEntryPoint(void) {
  try {
    QSTATUS result = 0;
    if (!hvapimn::Open(&result)) return result;
    return hvapimn::Register();
  } catch (...) {
    // An exception must not pass into the platform that called this entry, so it ends here as
    // status 2.
    std::fputs("UNKNOWN Exception caught in hvAPIMn extension manager library!\n", stdout);
    return 2;
  }
}
