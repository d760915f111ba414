// Process and thread sessions of the groupware platform, and threads that run with a session of their own.
#include "hvnrt/hvQuilloThread.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "hvrt/hvlogs.h"
#include "hvrt/hvmain.h"
#include "hvrt/hvparam.h"
#include "hvrt/hvunit.h"
#include "os/clock.h"

namespace {
constexpr std::uint32_t kFailed = 0xFFFFFFFF;
constexpr int kTermWaits = 15;
constexpr std::uint32_t kTermWaitMs = 5000;

// Guards the count; created with the library and taken without time limit.
HVMutex g_sessionLock;
std::int32_t g_sessionCount = 0;
std::atomic<std::int32_t> g_repeatCount{0};

class SessionLock {
 public:
  SessionLock() { g_sessionLock.Lock(HV_INFINITE); }
  ~SessionLock() {
    if (held_) g_sessionLock.Unlock();
  }
  void release() {
    if (held_) g_sessionLock.Unlock();
    held_ = false;
  }
  void take() {
    if (!held_) g_sessionLock.Lock(HV_INFINITE);
    held_ = true;
  }
  SessionLock(const SessionLock&) = delete;
  SessionLock& operator=(const SessionLock&) = delete;

 private:
  bool held_ = true;
};

void libLog(const char* text) {
  LogMessageLookUpLogDir(text, "hvlib.log");
}
void exceptLog(const char* text) {
  LogMessageLookUpLogDir(text, "hvexcept.log");
}

template <class... A>
void exceptLogf(const char* format, A... args) {
  char text[600];
  std::snprintf(text, sizeof text, format, args...);
  exceptLog(text);
}

// Changes into a directory and back again on every path.
class DirectoryChange {
 public:
  explicit DirectoryChange(const char* dir) {
    char cwd[256];
    if (::getcwd(cwd, sizeof cwd)) saved_ = cwd;
    if (::chdir(dir) != 0) throw std::runtime_error("data directory");
  }
  ~DirectoryChange() {
    if (!saved_.empty() && ::chdir(saved_.c_str()) != 0)
      exceptLog("Could not return to the working directory");
  }
  DirectoryChange(const DirectoryChange&) = delete;
  DirectoryChange& operator=(const DirectoryChange&) = delete;

 private:
  std::string saved_;
};
}  // namespace

HVQuilloSession::HVQuilloSession() = default;

HVQuilloSession::~HVQuilloSession() {
  try {
    Term();
  } catch (OQSTATUS status) {
    exceptLogf("OQSTATUS Exception Caught in ~HVQuilloSession(): %lu", static_cast<unsigned long>(status));
  } catch (...) {
    exceptLog("UNKNOWN Exception Caught in ~HVQuilloSession()");
  }
}

std::int32_t HVQuilloSession::GetSessionCount() {
  SessionLock lock;
  return g_sessionCount;
}

std::uint32_t HVQuilloSession::Init(int argc, char** argv) {
  HV_GUARD_BEGIN
  if (m_open) {
    libLog("Quillo already Initialized");
    return 0;
  }
  std::uint32_t step = 0xFFFFFFFF;
  try {
    step = 0xFFFFFFFE;
    char dir[256] = "";
    if (!GetParamStringEx("Data Directory", dir, "Quillo", HV_COMPONENT_BREVANT) || !dir[0]) {
      libLog(
          "\"Data Directory\" variable not set.\nIf this is a partitioned server, make sure the "
          "environment "
          "variable \"QUILLOPARTITION\" is set to the appropriate value.");
      throw static_cast<OQSTATUS>(0xFFFFFFFE);
    }
    step = 0xFFFFFFFD;
    {
      DirectoryChange into(dir);
      step = 0xFFFFFFFC;
      // A session that did not start is not open, whether or not the platform throws its statuses.
      OQSTATUS status = m_session.Initialize(801, argc, argv);
      if (status != 0) throw status;
    }
    step = 0xFFFFFFFB;
    m_open = 1;
    SessionLock lock;
    ++g_sessionCount;
  } catch (OQSTATUS) {
    libLog("OQSTATUS Exception Caught in HVQuilloSession::InitQuillo()");
    throw;
  } catch (...) {
    libLog("Exception Caught in HVQuilloSession::InitQuillo()");
    throw static_cast<OQSTATUS>(step);
  }
  return 0xFFFFFFFB;
  HV_GUARD_END
}

std::uint32_t HVQuilloSession::InitThread() {
  HV_GUARD_BEGIN
  if (m_open) {
    if (++g_repeatCount == 1) libLog("InitThread Already Called");
    return 1;
  }
  OQSTATUS status = 0;
  try {
    status = m_session.InitThread();
  } catch (OQSTATUS thrown) {
    exceptLog("Exception Caught in HVQuilloSession::InitQuillo()");
    throw thrown;
  } catch (...) {
    exceptLog("Exception Caught in HVQuilloSession::InitQuillo()");
    throw static_cast<OQSTATUS>(kFailed);
  }
  m_open = 1;
  SessionLock lock;
  ++g_sessionCount;
  return status;
  HV_GUARD_END
}

std::uint32_t HVQuilloSession::Term() {
  HV_GUARD_BEGIN
  if (!m_open) return kFailed;
  m_open = 0;
  std::uint32_t result = 0;
  SessionLock lock;
  try {
    for (int waits = 0; g_sessionCount > 1 && waits < kTermWaits; ++waits) {
      lock.release();
      os::clock::sleepMs(kTermWaitMs);
      lock.take();
    }
    if (g_sessionCount == 1) {
      m_session.Term();
      g_sessionCount = 0;
    } else if (g_sessionCount <= 0) {
      exceptLog("All Sessions already terminated!");
    } else {
      result = kFailed;
      exceptLogf("There are %d threads hung while main thread quiting", g_sessionCount);
      m_session.Term();
    }
  } catch (OQSTATUS status) {
    exceptLogf("OQSTATUS Exception Caught in HVQuilloSession::Term(): %lu",
               static_cast<unsigned long>(status));
    throw;
  } catch (...) {
    exceptLog("UNKNOWN Exception Caught in HVQuilloSession::Term()");
    throw static_cast<OQSTATUS>(result);
  }
  return result;
  HV_GUARD_END
}

std::uint32_t HVQuilloSession::TermThread() {
  HV_GUARD_BEGIN
  if (!m_open) return kFailed;
  m_open = 0;
  SessionLock lock;
  try {
    if (g_sessionCount > 1) {
      m_session.TermThread();
      --g_sessionCount;
      return 0;
    }
    if (g_sessionCount == 1) {
      exceptLog("Thread number corrupted! HVQuilloSession::TermThread()");
      return kFailed;
    }
    exceptLog("All Sessions already terminated,HVQuilloSession::TermThread()");
    return 0;
  } catch (OQSTATUS status) {
    exceptLogf("OQSTATUS Exception Caught in HVQuilloSession::TermThread(): %lu",
               static_cast<unsigned long>(status));
  } catch (...) {
    exceptLog("UNKNOWN Exception Caught in HVQuilloSession::TermThread()");
  }
  return kFailed;
  HV_GUARD_END
}

namespace {
// The body of every session thread; params is the descriptor the thread runs on. The function gets the
// thread's own stop word, which ShouldTerm and Join of that descriptor and a forced end set, and which stays
// valid when an owner frees its descriptor after a forced end; so nothing of the descriptor is read after the
// function has returned, unless the thread owns it (automatic clean-up).
void* HVQuilloThreadBase(void* params, const int& stop) {
  auto* info = static_cast<HVQuilloThreadInfo*>(params);
  const std::string title = info->title;
  const bool ownCopy = info->autoCleanup;
  {
    HVQuilloSession session;
    bool opened = false;
    try {
      session.InitThread();
      opened = true;
      if (info->quilloFunction) info->quilloFunction(session.GetSession(), info->params, stop);
    } catch (OQSTATUS status) {
      exceptLogf("OQSTATUS Exception caught in HVQuilloThreadBase(%s): %lx", title.c_str(),
                 static_cast<unsigned long>(status));
    } catch (int e) {
      exceptLogf("int Exception caught in HVQuilloThreadBase(%s): %d", title.c_str(), e);
    } catch (long e) {
      exceptLogf("long Exception caught in HVQuilloThreadBase(%s): %ld", title.c_str(), e);
    } catch (const char* e) {
      exceptLogf("char* Exception caught in HVQuilloThreadBase(%s): %s", title.c_str(), e ? e : "");
    } catch (HV_BAD_ALLOC&) {
      exceptLogf("Bad Memory Allocation Exception caught in HVQuilloThreadBase(%s)", title.c_str());
    } catch (...) {
      exceptLogf("UNKNOWN Exception caught in HVQuilloThreadBase(%s)", title.c_str());
    }
    HV_GUARD_BEGIN
    if (!opened && info->notRunFunction) info->notRunFunction(info->params);
    session.TermThread();
    // The caller's descriptor is marked stopped by the thread's end, and only when it was not ended by
    // force.
    if (ownCopy) delete info;
    HV_GUARD_END_NOTHROW
  }
  return nullptr;
}
}  // namespace

HVNRT_API int HVCreateQuilloThread(HVQuilloThreadInfo* info) {
  HV_GUARD_BEGIN
  if (!info) {
    libLog("NULL nThreadInfo passed into thread!");
    return 0;
  }
  HVQuilloThreadInfo* target = nullptr;
  try {
    target = info->autoCleanup ? new HVQuilloThreadInfo(*info) : info;
    // The thread runs on `target`; a copy is the thread's own and never touched here once it runs.
    int started = HVCreateThreadFor(info, target, HVQuilloThreadBase, target, target == info);
    if (started != 1) {
      info->SetThreadStopped();
      if (target != info) delete target;
    }
    return started;
  } catch (...) {
    exceptLogf("UNKNOWN Exception caught in HVCreateQuilloThread(%s)", info->title);
    info->SetThreadStopped();
    if (target && target != info) delete target;
    return -1;
  }
  HV_GUARD_END
}
