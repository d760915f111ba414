// Thread descriptors and their start, and the plain mutex and event functions with HVMutex.
#pragma once
#include <cstdint>

#include "hvrt/export.h"

// Handle of a runtime object (thread, mutex, event): an opaque value, never reused within a process, so a
// handle that was closed or whose thread ended is simply invalid.
typedef void* HVHANDLE;

// Mutex and event results.
inline constexpr std::uint32_t HV_MUTEX_EXISTED = 4000;
inline constexpr std::uint32_t HV_MUTEX_TIMEOUT = 4001;
inline constexpr std::uint32_t HV_INFINITE = 0xFFFFFFFF;

// The thread function: the parameters and a reference to the stop flag of the descriptor it runs on.
typedef void* (*HVTHREADFUNC)(void* params, const int& stopFlag);

// Thread descriptor. A plain record: copying copies every field, the handle included.
class HVRT_API HVThreadInfo {
 public:
  HVThreadInfo();
  ~HVThreadInfo();
  HVThreadInfo(const HVThreadInfo&) = default;
  HVThreadInfo& operator=(const HVThreadInfo&) = default;

  void SetTitle(const char* title);
  const char* GetTitle() const { return title; }
  void SetFunction(HVTHREADFUNC f) { function = f; }
  HVTHREADFUNC GetFunction() const { return function; }
  void SetParams(void* p) { params = p; }
  void* GetParams() const { return params; }
  void SetStackSize(std::uint32_t size) { stackSize = size; }
  std::uint32_t GetStackSize() const { return stackSize; }
  void SetAutoCleanup(bool on) { autoCleanup = on; }
  bool GetAutoCleanup() const { return autoCleanup; }
  void SetHandle(HVHANDLE h) { handle = h; }
  HVHANDLE GetHandle() const { return handle; }
  HVHANDLE* GetHandleAddress() { return &handle; }
  void SetThreadStarted();
  void SetThreadStopped();
  bool isThreadRunning() const;
  void SetError(int e) { error = e; }
  int GetError() const { return error; }
  // Asks the thread to stop: stopFlag := 1.
  void ShouldTerm();
  // 1 when the thread is not running or ends within ms (-1 without limit), else 0.
  int Join(int ms);
  // Ends the thread by force; 1 on success.
  int Destroy();

  bool running;
  bool autoCleanup;
  char title[256];
  HVHANDLE handle;
  int error;
  std::uint32_t stackSize;
  void* params;
  int stopFlag;
  HVTHREADFUNC function;
};

// 1 started; 0 null descriptor or the thread could not be created; -1 an exception while starting.
HVRT_API int HVCreateThread(HVThreadInfo* info);
// For layers that run the thread function inside a body of their own (session threads): starts
// `body(bodyParams, stop)` on the descriptor `runsOn` (the owner's own, or a copy the body owns and frees).
// Both descriptors get the handle and the running mark before the body can run, and ShouldTerm and Join of
// `runsOn` and Destroy of either reach the thread, as with HVCreateThread; `stop` is the thread's own word,
// which a forced end sets too and which stays valid when the owner frees its descriptor after a forced end.
// When the body returns, `runsOn` is marked stopped unless the thread was ended by force or `markStopped` is
// false (a body that frees the copy it owns). Results as HVCreateThread.
HVRT_API int HVCreateThreadFor(HVThreadInfo* owner, HVThreadInfo* runsOn, HVTHREADFUNC body, void* bodyParams,
                               bool markStopped);

// Plain mutexes and events on a handle variable of the caller; a null or empty name is unnamed.
HVRT_C std::uint32_t MutexCreate(const char* name, HVHANDLE* handle, short flag);
HVRT_C std::uint32_t MutexOpen(const char* name, HVHANDLE* handle);
HVRT_C std::uint32_t MutexBegin(HVHANDLE* handle, std::uint32_t ms);
HVRT_C int MutexEnd(HVHANDLE* handle);
HVRT_C int MutexDestroy(const char* name, HVHANDLE* handle);
HVRT_C HVHANDLE MutexCreateForInit(const char* name, short flag, int* status);
HVRT_C std::uint32_t EventCreate(const char* name, HVHANDLE* handle);
HVRT_C std::uint32_t EventWait(HVHANDLE* handle, std::uint32_t ms);
HVRT_C int EventSet(HVHANDLE* handle);
HVRT_C int EventReset(HVHANDLE* handle);
HVRT_C int EventDestroy(HVHANDLE* handle);

// One unnamed mutex. Copying copies the handle: both objects then use one mutex.
class HVRT_API HVMutex {
 public:
  HVMutex();
  ~HVMutex();
  HVMutex(const HVMutex&) = default;
  HVMutex& operator=(const HVMutex&) = default;
  std::uint32_t Lock(std::uint32_t ms);
  int Unlock();

 private:
  HVHANDLE m_hMutex;
};
