// extmgr: the public registration calls and the extension libraries named in EXTMGR_ADDINS.
#include <dirent.h>
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <quillo/nquillo.h>
#include <quillo/qextmgr.h>
#include <quillo/qnames.h>
#include <quillo/qstatus.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "os/env.h"
#include "os/text.h"
#include "runtime/dispatch.h"
#include "runtime/runtime.h"

namespace quillo::rt {
namespace {

// Loads the libraries listed in EXTMGR_ADDINS, runs their MainEntryPoint, and raises the task
// start and end events through hooked(). Loading appends to one list and unloading pops it from
// the back, both under loadMutex, which stays held while entry points run. That mutex is not
// recursive, so an entry point must not reach loadExtensions or unloadExtensions again. The extern
// "C" calls check their arguments and hand over to the registration functions of dispatch.h, which
// take no part in the list.
struct Loaded {
  std::string name;
  void* handle;
};

std::mutex& loadMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}
std::vector<Loaded>& loaded() {
  static auto* l = new std::vector<Loaded>;
  return *l;
}

// The layer's table first; tests and older code set the process environment directly.
std::optional<std::string> envValue(const char* name) {
  if (auto v = os::env::get(name)) return v;
  if (const char* v = std::getenv(name)) return std::string(v);
  return std::nullopt;
}

void logLine(const std::string& line) {
  AddInLogMsg(0, 0, line.c_str());  // the text as data: names may hold a percent sign
}

// Order is precedence: the executable's own directory, its sibling lib, then ExtMgrPath and
// LD_LIBRARY_PATH. An executable /opt/q/bin/srv gives /opt/q/bin and /opt/q/bin/../lib first.
std::vector<std::string> searchDirs() {
  std::vector<std::string> dirs;
  char exe[4096];
  // readlink writes no terminating zero, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) {
    std::string p(exe, static_cast<size_t>(n));
    auto slash = p.rfind('/');
    if (slash != std::string::npos) {
      std::string dir = slash == 0 ? "/" : p.substr(0, slash);
      dirs.push_back(dir);
      dirs.push_back(dir + "/../lib");
    }
  }
  for (const char* var : {"ExtMgrPath", "LD_LIBRARY_PATH"}) {
    // ExtMgrPath is looked up in the settings file, LD_LIBRARY_PATH in the environment.
    std::optional<std::string> v = std::string(var) == "ExtMgrPath" ? setting(var) : envValue(var);
    if (!v) continue;
    for (auto& d : os::text::splitList(*v, ":", false)) dirs.push_back(d);
  }
  return dirs;
}

// The file of `name` in the first directory that has one; lib<name>.so before <name>.so, case ignored.
std::string findLibrary(const std::string& name, const std::vector<std::string>& dirs) {
  const std::string wanted[2] = {"lib" + name + ".so", name + ".so"};
  for (const auto& dir : dirs) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) continue;
    std::string hit[2];
    while (struct dirent* e = ::readdir(d)) {
      std::string f = e->d_name;
      // Both spellings are gathered in one pass, since readdir gives no useful order; the lib form
      // can then win even if seen second. An earlier directory still beats a later one, whichever
      // spelling it holds.
      for (int i = 0; i < 2; ++i)
        if (hit[i].empty() && os::text::asciiEqual(f, wanted[i])) hit[i] = dir + "/" + f;
    }
    ::closedir(d);
    for (auto& h : hit)
      if (!h.empty()) return h;
  }
  return {};
}

// Compares link maps: ctx is the one unloadExtensions got from dlinfo, and dladdr1 finds the one
// of the object containing the callback's code. A callback that lives in another library is not
// claimed.
bool ownedBy(QEXTCALLBACK callback, void* ctx) {
  Dl_info info{};
  struct link_map* map = nullptr;
  if (!::dladdr1(reinterpret_cast<void*>(callback), &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP))
    return false;
  return map == ctx;
}

// Without a non-empty QUILLO_TASK_NAME no event is raised. The work is empty, so after callbacks
// see status 0, and a status set by a before callback is dropped.
void raiseTask(uint16_t event) {
  auto name = envValue("QUILLO_TASK_NAME");
  if (!name || name->empty()) return;
  hooked(event, {uint64_t{0}}, [] { return QSTATUS(0); });
}

}  // namespace

void loadExtensions() {
  const char* raw = std::getenv("QUILLO_NO_EXTENSIONS");
  auto off = os::env::get("QUILLO_NO_EXTENSIONS");
  // A "1" in either place turns off the task start event too, not just the loading.
  if ((off && *off == "1") || (raw && std::string(raw) == "1")) return;
  auto list = setting("EXTMGR_ADDINS");
  if (list && !os::text::trim(*list).empty()) {
    std::lock_guard lk(loadMutex());
    auto dirs = searchDirs();
    for (const std::string& name : os::text::splitList(*list, ",")) {
      // Only names are taken: a path would load code from wherever the settings file points.
      if (name.find('/') != std::string::npos) {
        logLine("Extension manager: " + name + " is not a library name");
        continue;
      }
      std::string file = findLibrary(name, dirs);
      if (file.empty()) {
        logLine("Extension manager: " + name + " not found");
        continue;
      }
      // RTLD_NOW makes an unresolved function fail here, where it is logged, rather than at its
      // first call.
      void* h = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (!h) {
        // Read once into a variable: dlerror clears the message, so a second call would return
        // null.
        const char* err = ::dlerror();
        logLine("Extension manager: " + name + " could not be loaded: " + (err ? err : "unknown error"));
        continue;
      }
      // Recorded before the entry point is looked up, so a library without one, or whose entry
      // point fails, is still closed by unloadExtensions.
      loaded().push_back({name, h});
      auto entry = reinterpret_cast<QEXTMAINENTRY>(::dlsym(h, "MainEntryPoint"));
      if (!entry) {
        logLine("Extension manager: " + name + " has no MainEntryPoint");
        continue;
      }
      QSTATUS rc = entry();
      if (rc != 0) logLine("Extension manager: " + name + " returned " + std::to_string(rc));
    }
  }
  // Raised after the lock's block has ended, and also when no library is listed.
  raiseTask(QEVT_TASKSTART);
}

void raiseTaskEnd() {
  raiseTask(QEVT_TASKEND);
}

void unloadExtensions() {
  std::lock_guard lk(loadMutex());
  auto& libs = loaded();
  while (!libs.empty()) {
    Loaded l = libs.back();
    libs.pop_back();
    struct link_map* map = nullptr;
    // No callback of the library runs once it is going; its own unload may still deregister them, and
    // whatever it leaves registered would point into unmapped code after dlclose.
    std::vector<QHANDLE> left;
    if (::dlinfo(l.handle, RTLD_DI_LINKMAP, &map) == 0 && map) left = suspendRegistrationsIf(ownedBy, map);
    ::dlclose(l.handle);
    // Ids the library deregistered itself are unknown by now; removeRegistration then returns
    // false, which is harmless here.
    for (QHANDLE id : left) removeRegistration(id);
  }
}

}  // namespace quillo::rt

using namespace quillo;

extern "C" {

QUILLO_API QSTATUS qcExtMgrRecursionId(uint16_t* id) {
  if (!id) return QERR_BAD_ARG;
  *id = rt::newRecursionId();
  return 0;
}

QUILLO_API QSTATUS qcExtMgrRegister(uint16_t eventId, uint16_t flags, QEXTCALLBACK callback,
                                    uint16_t recursionId, QHANDLE* registration) {
  if (registration) *registration = 0;
  // At least one of the two flags must be set and no other bit may be.
  if (!callback || !registration || (flags & ~(QEXT_BEFORE | QEXT_AFTER)) ||
      !(flags & (QEXT_BEFORE | QEXT_AFTER)))
    return QERR_BAD_ARG;
  QHANDLE h = rt::addRegistration(eventId, flags, callback, recursionId);
  if (!h) return QERR_BAD_ARG;
  *registration = h;
  return 0;
}

QUILLO_API QSTATUS qcExtMgrDeregister(QHANDLE registration) {
  if (!registration) return QERR_BAD_HANDLE;
  // A second call with the same id finds nothing and returns QERR_BAD_HANDLE.
  return rt::removeRegistration(registration) ? 0 : QERR_BAD_HANDLE;
}
}
