// HVCLog: one log file with time-stamped lines, numbered messages filtered by level for the file and for the
// server console, an optional header before every numbered message, and a size cap that empties the file.
#pragma once
#include <concepts>
#include <cstdarg>
#include <cstdint>
#include <string>

#include "hvnrt/export.h"

// Level bits of a message; HVLOG_NOCONSOLE keeps a message off the console.
inline constexpr std::uint32_t HVLOG_NOCONSOLE = 0x800;

class HVNRT_API HVCLog {
 public:
  HVCLog();
  HVCLog(const HVCLog& other);
  HVCLog& operator=(const HVCLog& other);
  ~HVCLog();

  // Reads the settings and restores the state after construction; 1.
  std::int32_t Init();
  // A name holding '/' is a path used as it stands; any other name lands in the logs directory; "" writes
  // no file.
  void SetLogFile(const std::string& name);
  void SetLogAddIn(std::int32_t on);
  void SetLogLevel(const char* level);
  void SetLogLevel(std::uint32_t level);
  void SetLogLevelAddin(const char* level);
  void SetLogLevelAddin(std::uint32_t level);
  void SetLogHeader(const std::string& header);
  void AppendLogHeader(const std::string& more);

  // A numbered message of the catalogue with its arguments; 1.
  std::int32_t LogMsg(std::uint32_t id, std::uint32_t level, ...);
  // One formatted line without level test or header; the formatted text.
  std::string LogString(const char* format, ...) __attribute__((format(printf, 2, 3)));
  template <class S, class... A>
  requires std::same_as<S, std::string> std::string LogString(const S& format, A... args) {
    return LogString(format.c_str(), args...);
  }

  // The catalogue text formatted, cut to 5,000 bytes, with the byte replacements of a written line.
  static std::string GetMsg(std::uint32_t id, ...);
  // The catalogue text formatted into buffer (at least 5,001 bytes); returns buffer.
  static char* pstrGetMsg(std::uint32_t id, char* buffer, ...);

  std::uint32_t GetFileMask() const { return m_fileMask; }
  std::uint32_t GetConsoleMask() const { return m_consoleMask; }
  std::int32_t GetMaxSize() const { return m_maxSize; }
  const std::string& GetFilePath() const { return m_filePath; }

 private:
  std::string GetProfileStr(std::int32_t component, const std::string& section, const std::string& name,
                            const std::string& defaultText);
  std::int32_t CheckForDirectory();
  std::string LogStringPrivate(const std::string& format, va_list args, std::string& text);

  std::int32_t m_maxSize;
  std::string m_header;
  std::int32_t m_addIn;
  std::string m_filePath;
  std::string m_logsDir;
  std::uint32_t m_fileMask;
  std::uint32_t m_consoleMask;
};
