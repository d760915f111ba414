// A test extension: counts the calls it sees and writes its attach, entry, task events and detach, with the
// counts, as lines to the file named by EXTCOUNTER_LOG. Built twice under different names to show load order.
#include <quillo/nquillo.h>
#include <quillo/qextmgr.h>
#include <quillo/qstatus.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#ifndef EXTCOUNTER_NAME
#define EXTCOUNTER_NAME "extcounter"
#endif

namespace {

std::atomic<int> dbOpens{0};
std::atomic<int> noteCreates{0};
QHANDLE handles[6] = {};

void note(const std::string& line) {
  const char* path = std::getenv("EXTCOUNTER_LOG");
  if (!path || !*path) return;
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s %s\n", line.c_str(), EXTCOUNTER_NAME);
    std::fclose(f);
  }
}

bool namesUsers() {
  const char* v = std::getenv("EXTCOUNTER_USERS");
  return v && *v;
}

// With EXTCOUNTER_USERS set, each successful open is a line with the user of the database handle.
void noteUser(const char* what, QDBHANDLE db) {
  char user[256] = "";
  if (namesUsers() && db && QSFDbUserNameGet(db, user, sizeof user) == 0)
    note(std::string(what) + " " + user);
}

QSTATUS onDbOpen(QEXTRECORD* r) {
  if (r->kind == 1 && r->status == 0) {
    ++dbOpens;
    const auto* h = reinterpret_cast<const QDBHANDLE*>(r->args[4]);
    if (h) noteUser("dbopen", *h);
    // the options the open watch reads (0x0010: an internal open of a platform task)
    if (namesUsers()) note("dbopen-options " + std::to_string(r->args[1]));
  }
  return QERR_EM_CONTINUE;
}
QSTATUS onNoteOpen(QEXTRECORD* r) {
  if (r->kind == 1 && r->status == 0) noteUser("noteopen", static_cast<QDBHANDLE>(r->args[0]));
  return QERR_EM_CONTINUE;
}
QSTATUS onNoteClose(QEXTRECORD* r) {
  if (r->kind == 1 && r->status == 0) note("noteclose");
  return QERR_EM_CONTINUE;
}
QSTATUS onNoteCreate(QEXTRECORD* r) {
  if (r->kind == 1 && r->status == 0) ++noteCreates;
  return QERR_EM_CONTINUE;
}
QSTATUS onTask(QEXTRECORD* r) {
  note(r->eventId == QEVT_TASKSTART ? "taskstart" : "taskend");
  return QERR_EM_CONTINUE;
}

struct Lifetime {
  Lifetime() { note("attach"); }
  // Deregisters what the entry registered, as an extension does when it is unloaded.
  ~Lifetime() {
    int deregistered = 0;
    for (QHANDLE h : handles)
      if (h && qcExtMgrDeregister(h) == 0) ++deregistered;
    note("detach dbopen=" + std::to_string(dbOpens.load()) + " notecreate=" +
         std::to_string(noteCreates.load()) + " deregistered=" + std::to_string(deregistered));
  }
} lifetime;

}  // namespace

extern "C" __attribute__((visibility("default"))) QSTATUS MainEntryPoint(void) {
  note("main");
  uint16_t rid = 0;
  if (qcExtMgrRecursionId(&rid) != 0) return 1;
  if (qcExtMgrRegister(QEVT_DBOPEN, QEXT_AFTER, onDbOpen, rid, &handles[0]) != 0) return 2;
  if (qcExtMgrRegister(QEVT_NOTECREATE, QEXT_AFTER, onNoteCreate, rid, &handles[1]) != 0) return 3;
  if (qcExtMgrRegister(QEVT_TASKSTART, QEXT_AFTER, onTask, rid, &handles[2]) != 0) return 4;
  if (qcExtMgrRegister(QEVT_TASKEND, QEXT_BEFORE, onTask, rid, &handles[3]) != 0) return 5;
  if (namesUsers() && qcExtMgrRegister(QEVT_NOTEOPEN, QEXT_AFTER, onNoteOpen, rid, &handles[4]) != 0)
    return 6;
  if (namesUsers() && qcExtMgrRegister(QEVT_NOTECLOSE, QEXT_AFTER, onNoteClose, rid, &handles[5]) != 0)
    return 7;
  const char* fail = std::getenv("EXTCOUNTER_FAIL");
  if (fail && std::string(fail) == EXTCOUNTER_NAME) return 9;
  return 0;
}
