// Service control for the suite's recycle and monitor code: connect to a service, start it, send it a
// control, stop it (with the "net stop" fallback), and a test whether a process is alive.
#pragma once
#include <cstdint>

#include "hvrt/export.h"

typedef void* HVSCHANDLE;

// 0, or the error code (1501 for a missing service); on error nothing stays open.
HVRT_C std::uint32_t ConnectToSCM(HVSCHANDLE* service, HVSCHANDLE* manager, const char* name);
HVRT_C std::uint32_t CloseSCM(HVSCHANDLE service, HVSCHANDLE manager);
HVRT_C std::uint32_t SCMStartService(HVSCHANDLE service, std::uint32_t argc, const char** argv);
HVRT_C std::uint32_t SCMControlService(HVSCHANDLE service, std::uint32_t control);
HVRT_C void StopAService(const char* name);
HVRT_C int isAlive(std::uint32_t pid);
