// Groupware sessions of the process and of its threads, with a process-wide count so that closing the process
// session waits for the session threads; and the start of threads that run with a session of their own.
#pragma once
#include <quillo/ocppq801.h>

#include <cstdint>

#include "hvnrt/export.h"
#include "hvrt/hvsync.h"

// The function of a session thread: the thread's session, its parameters and the stop flag of the descriptor
// it runs on. Its result is not read.
typedef void* (*HVQUILLOTHREADFUNC)(OQQuilloSession& session, void* params, const int& stopFlag);
// Called on the thread in place of the function when the thread's session could not be opened (the platform
// threw its status), so that what the parameters hold is released as the function would have.
typedef void (*HVQUILLOTHREADNOTRUN)(void* params);

class HVNRT_API HVQuilloThreadInfo : public HVThreadInfo {
 public:
  HVQuilloThreadInfo() = default;
  HVQuilloThreadInfo(const HVQuilloThreadInfo&) = default;
  HVQuilloThreadInfo& operator=(const HVQuilloThreadInfo&) = default;
  void SetFunction(HVQUILLOTHREADFUNC f) { quilloFunction = f; }
  HVQUILLOTHREADFUNC GetQuilloFunction() const { return quilloFunction; }
  void SetNotRunFunction(HVQUILLOTHREADNOTRUN f) { notRunFunction = f; }

  HVQUILLOTHREADFUNC quilloFunction = nullptr;
  HVQUILLOTHREADNOTRUN notRunFunction = nullptr;
};

class HVNRT_API HVQuilloSession {
 public:
  HVQuilloSession();
  ~HVQuilloSession();
  HVQuilloSession(const HVQuilloSession&) = delete;
  HVQuilloSession& operator=(const HVQuilloSession&) = delete;

  // The process session; throws a status (0xFFFFFFFE: no "Data Directory" setting).
  std::uint32_t Init(int argc, char** argv);
  // The session of the calling thread; 1 when this object was open already, else the platform's status.
  std::uint32_t InitThread();
  OQQuilloSession& GetSession() { return m_session; }
  // 0, or 0xFFFFFFFF when not open or when session threads were still open after the waits.
  std::uint32_t Term();
  std::uint32_t TermThread();

  // Open sessions of the process (the process session and every thread session).
  static std::int32_t GetSessionCount();

 private:
  std::int32_t m_open = 0;
  OQQuilloSession m_session;
};

// 1 started; 0 null descriptor or no thread; -1 an exception while starting.
HVNRT_API int HVCreateQuilloThread(HVQuilloThreadInfo* info);
