// Mutexes shared by every program of the installation, and small functions over thread handles.
#pragma once
#include <cstdint>

#include "hvrt/export.h"
#include "hvrt/hvsync.h"

// Creates or opens a named mutex (not owned); null on failure.
HVRT_C HVHANDLE hvGlobalMutexCreate(const char* name);
// 0 owned (also when the previous owner ended without releasing it), 1 otherwise.
HVRT_C int hvGlobalMutexBegin(HVHANDLE mutex, std::uint32_t ms);
HVRT_C int hvGlobalMutexEnd(HVHANDLE mutex);
HVRT_C int hvGlobalMutexDestroy(HVHANDLE mutex);

// 0 when the thread has ended (also for a handle no longer valid), 1 on time-out or failure.
HVRT_C int hvWaitForThread(HVHANDLE thread, std::uint32_t ms);
// Non-zero when the thread was ended by force (exit code 2).
HVRT_C int hvTerminateThread(HVHANDLE thread);
HVRT_C std::uint32_t hvGetThreadID(void);
