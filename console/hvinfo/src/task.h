// The task-wide settings of the console request server, set once at the start of the task, and its logs.
#pragma once
#include <cstdarg>
#include <cstdint>
#include <string>

namespace hvinfo {

inline constexpr const char* kVersion = "28.01";
inline constexpr std::uint16_t kDefaultPort = 23576;

struct TaskState {
  std::string logPath;  // nhvinfo.log in the logs directory
  std::uint32_t debugLevel = 0;
  bool ntCounters = true;
};
TaskState& taskState();
// Reads the settings into taskState() (log path, debug level, NT counters).
void LoadTaskSettings();

// "Hvinfo Port" of Brevant/Network (23576 when absent), plus the partition on a partitioned server.
std::uint16_t ConsolePort();

// The text of a status code of the task (0x30000..0x3001c), else "Error message not found".
const char* GetStatusText(std::uint32_t code);
// Appends "[time] text" to path and echoes it to standard output (a text of 128 bytes or more is echoed cut
// to 80 bytes and "...").
void WriteLogLine(const char* text, const char* path);
// One time-stamped line in HVError.log of the logs directory; a format that begins with a line break writes
// an empty line first. Not echoed.
void LogErrorV(const char* format, va_list args);
void LogError(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A line in the task log.
void TaskLog(const std::string& text);

}  // namespace hvinfo
