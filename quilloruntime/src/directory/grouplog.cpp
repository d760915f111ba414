// The group-lookup log. Its state is plain data, so that the line written at process end never meets a
// destroyed object of this unit.
#include "directory/grouplog.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "hvrt/hvfunc.h"
#include "hvrt/hvmain.h"
#include "hvrt/hvparam.h"
#include "hvrt/hvsync.h"
#include "hvrt/hvunit.h"

namespace {
constexpr std::uint32_t kMutexWaitMs = 2000;
constexpr std::size_t kPathSize = 512;

char g_path[kPathSize] = "";
std::atomic<std::int32_t> g_level{0};
std::atomic<HVHANDLE> g_mutex{nullptr};

// Open, append, close under the log mutex; a line that cannot be written is lost without a word.
void writeLine(const char* format, va_list args) {
  HVHANDLE mutex = g_mutex.load();
  if (!mutex) return;
  std::string line = "[" + hvLogStamp() + "] " + formatTextV(format, args) + "\n";
  if (MutexBegin(&mutex, kMutexWaitMs) != 0) return;
  hvAppendLogLine(g_path, line);
  MutexEnd(&mutex);
}
}  // namespace

int GroupLogInit(char* path, const char* base, std::int32_t level) {
  char dir[256] = "";
  int found = GetParamStringEx("Logs Directory", dir, "Logs", HV_COMPONENT_BREVANT) ? 1 : 0;
  std::string name = grouplog_detail::fileName(dir, base ? base : "", GetPartition());
  std::snprintf(g_path, sizeof g_path, "%s", name.c_str());
  if (path) std::snprintf(path, kPathSize, "%s", g_path);
  if (level == -1) {
    int stored = 0;
    if (GetParamIntEx("Log Group Lookups", &stored, "Debug", HV_COMPONENT_BREVANT))
      level = stored;
    else {
      SetParamIntEx("Log Group Lookups", 0, "Debug", HV_COMPONENT_BREVANT);
      level = 0;
    }
  }
  g_level = level;
  HVHANDLE mutex = nullptr;
  if (MutexCreate(nullptr, &mutex, 0) == 0) {
    HVHANDLE old = g_mutex.exchange(mutex);
    if (old) MutexDestroy(nullptr, &old);
  }
  return found;
}

int GroupLogWrite(std::int32_t level, const char* format, ...) {
  if (level > g_level.load()) return 1;
  va_list args;
  va_start(args, format);
  writeLine(format, args);
  va_end(args);
  return 1;
}

int GroupLogError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  writeLine(format, args);
  va_end(args);
  return 1;
}

void GroupLogTerm() {
  HVHANDLE mutex = g_mutex.exchange(nullptr);
  if (mutex) MutexDestroy(nullptr, &mutex);
}
