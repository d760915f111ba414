// Finding processes by program name (base name of the program file cut at its first '.', compared without
// regard to case) over the machine's process list and the process map, and ending them.
#pragma once
#include <cstdint>

#include "hvrt/export.h"

// Running processes of that name; the id of the last one in process order goes to *pid.
HVRT_C std::uint16_t GetAppPID(const char* name, std::uintptr_t* pid);
// Running processes of that name; at most capacity ids are written (the result counts them all).
HVRT_C std::uint16_t GetAllAppPID(const char* name, std::uint32_t* pids, std::uint32_t capacity);
// Live registered processes of that name in the partition's process map; the highest slot's id to *pid.
HVRT_C std::uint16_t GetQuilloAppPID(const char* name, std::int32_t* pid);
// Class 0 fills the basic information record (parent id included); 1 or 0.
HVRT_C int hvGetParentID(std::uint32_t pid, std::uint32_t infoClass, void* buffer, std::uint32_t size);
// Ends the watchdog, the server's logging process and every registered process but the caller; 0.
HVRT_C int KillAllQuilloProcs(const char* logFile);
HVRT_C int HaveQuilloProcs(void);
HVRT_C int hvCleanUpProcs(void);
// -2 no such process; -1 a process could not be opened, read or ended; else the number that may remain.
HVRT_C int KillProcess(const char* name);
HVRT_C int KillQuilloProcess(const char* name);
