// CNhvHook: the process's identity for the records, the extension's log and the thread-id function. The
// platform library is linked, so its OSGetThreadID is there whenever this library is.
#include "CNhvHook.h"

#include <pthread.h>

#include <quillo/nquillo.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "hvnrt/hvLog.h"
#include "hvnrt/hvquillo.h"
#include "hvrt/hvlogs.h"
#include "hvrt/hvparam.h"
#include "hvrt/hvunit.h"
#include "os/env.h"
#include "os/text.h"
#include "process.h"

namespace {
constexpr std::uint32_t kLogFileMsg = 31006;  // "hvapimn.log"
constexpr std::uint32_t kSectionMsg = 31111;  // "API Monitor"

// Null until CNhvHook::Init has fully configured a log, and null again after hvapimnLogClose, so
// users of the pointer test it first.
std::atomic<HVCLog*> gLog{nullptr};

// The id is asked of the platform once per thread; a child of fork() asks again.
std::atomic<unsigned> gForks{0};
// Zero means the platform has not been asked yet on this thread; tGeneration holds the value of
// gForks when it was asked.
thread_local std::uint32_t tThread = 0;
thread_local unsigned tGeneration = 0;
void countFork() {
  gForks.fetch_add(1, std::memory_order_relaxed);
}

std::string dataDirectoryText() {
  // A value that is present but empty counts as absent, so the platform's directory is used then
  // too.
  char value[256] = {};
  if (!GetParamStringEx("Data Directory", value, "Quillo", HV_COMPONENT_BREVANT) || !value[0]) {
    // Without the setup's value the platform's own directory is the one the paths lie under.
    char platform[512] = {};
    hvOSGetDataDirectory(platform);
    return platform;
  }
  return value;
}
}  // namespace

HVCLog* hvapimnLog() {
  return gLog.load(std::memory_order_acquire);
}

void hvapimnLogClose() {
  // The exchange leaves null behind before the log is destroyed, so a second call deletes nothing.
  // No thread may still be using a pointer it got from hvapimnLog.
  delete gLog.exchange(nullptr);
}

std::uint32_t hvapimnThreadId() noexcept {
  const unsigned generation = gForks.load(std::memory_order_relaxed);
  if (tThread == 0 || tGeneration != generation) {
    // The handler is registered once, before an id is remembered, and runs in the child only. The
    // forking thread's copies carry over into the child: with generation 0 remembered and gForks
    // now 1, the next call asks again.
    static const int registered = pthread_atfork(nullptr, nullptr, countFork);
    (void)registered;
    tThread = OSGetThreadID();
    tGeneration = generation;
  }
  return tThread;
}

CNhvHook::CNhvHook() = default;

CNhvHook::~CNhvHook() {
  HV_GUARD_BEGIN
  hvapimn::Process* p = hvapimn::current();
  if (p && p->hook.get() == this) hvapimn::Deregister();
  HV_GUARD_END_NOTHROW
}

int CNhvHook::Init(int* partition) {
  HV_GUARD_BEGIN
  int value = 0;
  if (GetParamIntEx("Partition Number", &value, "Setup", HV_COMPONENT_SETUP) && partition) *partition = value;
  m_userKnown = 0;
  // A repeated Init keeps the existing log together with the levels it was given.
  if (!gLog.load()) {
    try {
      auto log = std::make_unique<HVCLog>();
      log->SetLogFile(HVCLog::GetMsg(kLogFileMsg));
      const std::string section = HVCLog::GetMsg(kSectionMsg);
      log->SetLogLevel(GetProfileStr(HV_COMPONENT_BREVANT, section.c_str(), "LogLevel", "1").c_str());
      log->SetLogLevelAddin(
          GetProfileStr(HV_COMPONENT_BREVANT, section.c_str(), "LogLevelConsole", "0").c_str());
      log->SetLogAddIn(0);
      // Published only when configured; if a step above throws, the unique_ptr frees the log and
      // gLog stays null.
      gLog.store(log.release(), std::memory_order_release);
    } catch (...) {
      return 0;
    }
  }
  HVCLog* log = gLog.load();
  char module[512] = {};
  if (!hvGetCurProcName(module)) {
    // Init goes on with an empty name, for which AreServer and AreClient both return 0.
    module[0] = 0;
    std::fputs("Failed to get Module name\n", stdout);
  }
  os::text::copyTo(m_module, module);
  // Raised after the name is written, so that whoever sees the new version does not pair it with
  // the old name.
  m_moduleVersion.fetch_add(1, std::memory_order_acq_rel);
  log->SetLogHeader(m_module);
  log->LogMsg(28004, 4);
  m_pre45 = 0;
  // Programs the client starts know that they run under it.
  if (AreClient()) os::env::set("nhvHookQuilloRun", "Set");
  // FixDbName compares this with a lower-cased path and expects the separator after it, hence
  // lower case and no trailing slash.
  std::string dir = os::text::lower(dataDirectoryText());
  if (!dir.empty() && dir.back() == '/') dir.pop_back();
  os::text::copyTo(m_dataDir, dir);
  return 1;
  HV_GUARD_END
}

void CNhvHook::SetModuleName(const char* name) {
  os::text::copyTo(m_module, name);
  m_moduleVersion.fetch_add(1, std::memory_order_acq_rel);
  if (HVCLog* log = gLog.load()) log->SetLogHeader(m_module);
}

char* CNhvHook::GetUserNameA() {
  HV_GUARD_BEGIN
  std::call_once(m_userOnce, [this] {
    // Runs once per object, with concurrent first callers waiting for it. A failure is kept as
    // well: the name then stays empty and is not asked for again.
    char name[256] = {};
    QSTATUS st = hvSECKFMGetUserName(name);
    if (st != 0) {
      // Without a user name from the platform, the configured server name stands in.
      if (!GetParamStringEx("Server Name", name, "Quillo", HV_COMPONENT_BREVANT) || !name[0]) {
        if (HVCLog* log = gLog.load()) log->LogMsg(28014, 1, static_cast<int>(st));
        name[0] = 0;
      }
    }
    m_user[0] = 0;
    if (name[0]) {
      std::uint16_t len = 0;
      QSTATUS ab = hvDNAbbreviate(0, nullptr, name, m_user, 512, &len);
      if (ab != 0) {
        if (HVCLog* log = gLog.load()) {
          log->LogMsg(20069, 1, static_cast<int>(ab), name);
          log->LogMsg(28014, 1, static_cast<int>(ab));
        }
        // Drops whatever the failed call may have left in the buffer.
        m_user[0] = 0;
      }
    }
    m_userKnown = 1;
  });
  return m_user;
  HV_GUARD_END
}

void CNhvHook::FixDbName(std::string& path, std::string& server, bool addExtension) {
  HV_GUARD_BEGIN
  char host[257] = {}, file[257] = {};
  QSTATUS st = hvOSPathNetParse(path.c_str(), nullptr, host, file);
  if (st != 0) {
    // A path beginning with '!' fails without a log entry. On failure the path stays as given,
    // neither lower-cased nor extended.
    if (path.empty() || path[0] != '!')
      if (HVCLog* log = gLog.load()) log->LogMsg(20066, 1, static_cast<int>(st), path.c_str());
    server.clear();
    return;
  }
  server.assign(host);
  os::text::lower(file, path);
  // Lets the data directory written with a trailing slash still match m_dataDir and become ".".
  if (!path.empty() && path.back() == '/') path.pop_back();
  const std::string_view dir = m_dataDir;
  // Inside the data directory only when a separator follows it: "data2/x" does not lie under "data".
  if (!dir.empty() && path == dir)
    path.assign(".");
  else if (!dir.empty() && path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
           path[dir.size()] == '/')
    path.erase(0, dir.size() + 1);
  // With data directory "/local/data", "/Local/Data/Mail/Box" has become "mail/box" here and ends
  // as "mail/box.qsf". The directory itself, ".", contains a dot and so gets no extension.
  if (addExtension && path.find('.') == std::string::npos) path.append(".qsf");
  HV_GUARD_END
}

void CNhvHook::FixDbName(char* path, char* server, int addExtension) {
  HV_GUARD_BEGIN
  if (!path || !server) return;
  // Reads at most 256 characters, leaving room for the terminator in the 257-byte buffer.
  std::string p(path, strnlen(path, 256)), s;
  FixDbName(p, s, addExtension != 0);
  os::text::copyTo(path, 257, p);
  os::text::copyTo(server, 257, s);
  HV_GUARD_END
}

int CNhvHook::AreServer() const {
  // Judged by the current module name, so SetModuleName changes the answer.
  return os::text::asciiEqual(m_module, "qserver") ? 1 : 0;
}

int CNhvHook::AreClient() const {
  return os::text::asciiEqual(m_module, "qlquillo") ? 1 : 0;
}

int CNhvHook::chkOpenEncode(char*, unsigned short flags) {
  return (flags & 0x0010) ? 0 : 1;
}

int CNhvHook::chkDbRemote(char* path) {
  // The tests run left to right, so a null, empty or one-character path ends with 0 before
  // anything past its terminator is read.
  return path && path[0] == 'C' && path[1] == 'N' ? 1 : 0;
}
