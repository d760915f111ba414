// Alertable sleep, program start from one command line, machine restart with its log, process records.
#pragma once
#include <cstdint>

#include "hvrt/export.h"

// A process-information record, allocated with malloc and released by the caller with free.
struct hvProcInfo {
  char name[256];
  std::uint32_t value1;
  std::uint32_t value2;
};

// 0 after the full time, 192 when the thread was alerted during the wait.
HVRT_C std::uint32_t GenSleep(std::uint32_t ms);
// Splits line in place (program, blank-separated arguments, quoted runs kept whole with their quotes, at most
// 24 arguments) and starts it. Mode 0 waits and gives the exit code; 1 and 3 give the process id; 4 starts it
// detached (0). -1 when it was not started.
HVRT_C std::intptr_t GenSpawnvp(char* line, int mode, int search);
// GenSpawnvp's mode 0 with limits: waits for the program at most timeoutMs (0: without limit) and, once stop
// (may be null) answers true, at most stopWaitMs more; a program still running then is ended (killed), *ended
// (may be null) is set and the result is -2. Otherwise the exit code, or -1 when it was not started. The
// waits are the layer's milliseconds (tests run them fast).
HVRT_API std::intptr_t GenSpawnWait(char* line, int search, std::uint32_t timeoutMs, bool (*stop)(),
                                    std::uint32_t stopWaitMs, bool* ended);
// Logs each step to reboot.log in dir (empty: the current directory) and asks the os layer to restart.
HVRT_C void GenReboot(const char* unused, const char* dir);
// Appends "[time stamp] text." to path; 0 closed normally, -1 otherwise.
HVRT_C int LogRebootMessage(const char* text, const char* path);
HVRT_C hvProcInfo* PlaceProcInfo(const char* name);
