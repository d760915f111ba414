// HVCLog: every line opens, appends to and closes its file, so the object holds nothing between calls and
// several writers may share one file.
#include "hvnrt/hvLog.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "hvnrt/hvquillo.h"
#include "hvnrt/hvtext.h"
#include "hvrt/hvfunc.h"
#include "hvrt/hvlogs.h"
#include "hvrt/hvparam.h"
#include "hvrt/hvstrings.h"
#include "hvrt/hvunit.h"
#include "os/fs.h"

namespace {
// Formats messages, from the text catalogue or from the caller, and appends them with a time stamp
// to a log file of bounded size. Init loads the directory and size limit, SetLogFile chooses the
// file, and until then the path ends in '/' and no file is written. LogMsg filters by level, adds
// the header and can repeat the text on the console; LogString skips all three. Both end in
// LogStringPrivate, whereas GetMsg and pstrGetMsg only format.
constexpr std::size_t kMaxText = 5000;
constexpr std::int32_t kDefaultKB = 500;
constexpr std::uint32_t kLogsSection = 31112;

// The mask of a level "0" to "3"; 0 for anything else.
std::uint32_t maskOf(std::uint32_t level) {
  // Each level includes the ones below it: 0 gives 1, 1 gives 3, 2 gives 7 and 3 gives 15.
  return level <= 3 ? (2u << level) - 1u : 0;
}
std::uint32_t maskOf(const char* level) {
  // Accepts exactly one digit; null, "" and "10" all give 0, which the setters treat as "leave
  // unchanged".
  if (!level || level[0] < '0' || level[0] > '3' || level[1] != 0) return 0;
  return maskOf(static_cast<std::uint32_t>(level[0] - '0'));
}

// Formats into at most 5,000 bytes; longer output is cut.
std::string formatText(const char* format, va_list args) {
  auto buf = std::make_unique<char[]>(kMaxText + 1);
  buf[0] = 0;
  va_list copy;
  // Formatting consumes a va_list, so it works on a copy and the caller's list stays usable.
  va_copy(copy, args);
  hv_vsnprintf(buf.get(), static_cast<int>(kMaxText + 1), format, copy);
  va_end(copy);
  return std::string(buf.get(), strnlen(buf.get(), kMaxText));
}

// The catalogue text as a format: a header becomes part of it literally.
std::string withHeader(const std::string& header, const char* text) {
  // The result is later used as a format, so each '%' of the header is doubled: "50%" becomes
  // "50%%: " before the text and prints as "50%: ".
  std::string format;
  for (char c : header) {
    format += c;
    if (c == '%') format += '%';
  }
  if (!format.empty()) format += ": ";
  format += text ? text : "";
  return format;
}

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};
using File = std::unique_ptr<std::FILE, FileCloser>;
}  // namespace

HVCLog::HVCLog() : m_maxSize(kDefaultKB * 1024), m_addIn(0), m_fileMask(3), m_consoleMask(1) {
  HV_GUARD_BEGIN
  Init();
  HV_GUARD_END
}

HVCLog::HVCLog(const HVCLog& other) = default;

HVCLog& HVCLog::operator=(const HVCLog& other) {
  HV_GUARD_BEGIN
  if (this != &other) {
    m_maxSize = other.m_maxSize;
    m_header = other.m_header;
    m_addIn = other.m_addIn;
    m_filePath = other.m_filePath;
    m_logsDir = other.m_logsDir;
    m_fileMask = other.m_fileMask;
    m_consoleMask = other.m_consoleMask;
  }
  return *this;
  HV_GUARD_END
}

HVCLog::~HVCLog() = default;

std::string HVCLog::GetProfileStr(std::int32_t component, const std::string& section, const std::string& name,
                                  const std::string& defaultText) {
  HV_GUARD_BEGIN
  char value[256] = "";
  // A failed lookup and an empty setting both give the default.
  if (!GetParamStringEx(name.c_str(), value, section.c_str(), component) || !value[0]) return defaultText;
  return value;
  HV_GUARD_END
}

// Also a full reset: calling it again drops the header, the chosen file, the console switch and
// any levels set before.
std::int32_t HVCLog::Init() {
  HV_GUARD_BEGIN
  const char* section = pmtrGetStringPtr(kLogsSection);
  m_logsDir = GetProfileStr(HV_COMPONENT_BREVANT, section, "Logs Directory", ".");
  // The closing '/' is needed twice: SetLogFile appends the bare name directly, and
  // LogStringPrivate recognises a path without a file by it.
  if (m_logsDir.empty() || m_logsDir.back() != '/') m_logsDir += '/';
  std::string kb = GetProfileStr(HV_COMPONENT_BREVANT, section, "MaxLogSizeInKB", "500");
  long value = std::strtol(kb.c_str(), nullptr, 10);
  // The upper bound, 2097151 KB, is the largest whose byte count still fits a signed 32-bit
  // integer. Text that is not a number parses as 0 and so falls back to 500 as well.
  if (value <= 0 || value > 0x7FFFFFFF / 1024) value = kDefaultKB;
  m_maxSize = static_cast<std::int32_t>(value) * 1024;
  m_fileMask = 3;
  m_consoleMask = 1;
  m_addIn = 0;
  m_header.clear();
  m_filePath = m_logsDir;
  return 1;
  HV_GUARD_END
}

// A bare name goes into the log directory, a name containing '/' is used as it stands, and an
// empty one turns file output off.
void HVCLog::SetLogFile(const std::string& name) {
  HV_GUARD_BEGIN
  if (name.empty())
    m_filePath = m_logsDir;
  else if (name.find('/') != std::string::npos)
    m_filePath = name;
  else
    m_filePath = m_logsDir + name;
  HV_GUARD_END
}

void HVCLog::SetLogAddIn(std::int32_t on) {
  m_addIn = on;
}

void HVCLog::SetLogLevel(const char* level) {
  // An invalid level yields mask 0, and the current mask is then kept.
  if (std::uint32_t m = maskOf(level)) m_fileMask = m;
}
void HVCLog::SetLogLevel(std::uint32_t level) {
  if (std::uint32_t m = maskOf(level)) m_fileMask = m;
}
void HVCLog::SetLogLevelAddin(const char* level) {
  if (std::uint32_t m = maskOf(level)) m_consoleMask = m;
}
void HVCLog::SetLogLevelAddin(std::uint32_t level) {
  if (std::uint32_t m = maskOf(level)) m_consoleMask = m;
}

void HVCLog::SetLogHeader(const std::string& header) {
  HV_GUARD_BEGIN
  m_header = header;
  HV_GUARD_END
}

void HVCLog::AppendLogHeader(const std::string& more) {
  HV_GUARD_BEGIN
  m_header += more;
  HV_GUARD_END
}

// Creates the parents from the top down, as mkdir makes one level at a time: for "/a/b/x.log"
// first "/a", then "/a/b". Results are ignored because an existing directory also reports an
// error. It returns 1 whatever happens.
std::int32_t HVCLog::CheckForDirectory() {
  HV_GUARD_BEGIN
  std::size_t last = m_filePath.find_last_of('/');
  if (last != std::string::npos && last > 0) {
    std::string dir = m_filePath.substr(0, last);
    for (std::size_t p = dir.find('/', 1); p != std::string::npos; p = dir.find('/', p + 1))
      ::mkdir(dir.substr(0, p).c_str(), 0770);
    ::mkdir(dir.c_str(), 0770);
  }
  // Append mode creates a missing file without emptying an existing one; the temporary closes it
  // at the end of the statement.
  File(std::fopen(m_filePath.c_str(), "a"));
  return 1;
  HV_GUARD_END
}

// Fills text even when no file is set, since LogMsg needs it for the console and LogString returns
// it.
std::string HVCLog::LogStringPrivate(const std::string& format, va_list args, std::string& text) {
  HV_GUARD_BEGIN
  text = formatText(format.c_str(), args);
  hvnrt_text::maskSeparators(text);
  // A path that names a directory (no file set) writes nothing.
  if (!m_filePath.empty() && m_filePath.back() != '/') {
    CheckForDirectory();
    // The size limit is applied before the new line is added, so the line just written is not
    // affected by it.
    hvBoundLogFile(m_filePath, static_cast<std::uint64_t>(m_maxSize));
    hvAppendLogLine(m_filePath, hvLogStamp() + " " + text + "\n");
  }
  return text;
  HV_GUARD_END
}

// Here level is a set of bits matched against the masks, not a number from 0 to 3. A message
// sharing no bit with either mask returns before any formatting.
std::int32_t HVCLog::LogMsg(std::uint32_t id, std::uint32_t level, ...) {
  HV_GUARD_BEGIN
  if ((level & m_fileMask) == 0 && (level & m_consoleMask) == 0) return 1;
  std::string format = withHeader(m_header, pmtrGetStringPtr(static_cast<std::int32_t>(id)));
  std::string text;
  va_list args;
  va_start(args, level);
  try {
    LogStringPrivate(format, args, text);
  } catch (...) {
    // va_end must run in this function on every path, so the exception is caught only to do that
    // and then passed on.
    va_end(args);
    throw;
  }
  va_end(args);
  // The console call takes the text as data, so it shows exactly what the file shows.
  if (m_addIn && (level & HVLOG_NOCONSOLE) == 0 && (level & m_consoleMask) != 0)
    hvAddInLogMessageText(text.c_str(), 0);
  return 1;
  HV_GUARD_END
}

std::string HVCLog::LogString(const char* format, ...) {
  HV_GUARD_BEGIN
  std::string text;
  va_list args;
  va_start(args, format);
  try {
    // A null format is logged as an empty text.
    LogStringPrivate(format ? format : "", args, text);
  } catch (...) {
    va_end(args);
    throw;
  }
  va_end(args);
  return text;
  HV_GUARD_END
}

std::string HVCLog::GetMsg(std::uint32_t id, ...) {
  HV_GUARD_BEGIN
  va_list args;
  va_start(args, id);
  std::string text = formatText(pmtrGetStringPtr(static_cast<std::int32_t>(id)), args);
  va_end(args);
  hvnrt_text::maskSeparators(text);
  return text;
  HV_GUARD_END
}

// The buffer must hold at least 5,001 bytes whatever the message length, because the last
// statement writes a terminator at index 5000. A null buffer is returned unchanged.
char* HVCLog::pstrGetMsg(std::uint32_t id, char* buffer, ...) {
  HV_GUARD_BEGIN
  if (!buffer) return buffer;
  va_list args;
  va_start(args, buffer);
  buffer[0] = 0;
  hv_vsnprintf(buffer, static_cast<int>(kMaxText + 1), pmtrGetStringPtr(static_cast<std::int32_t>(id)), args);
  va_end(args);
  buffer[kMaxText] = 0;
  return buffer;
  HV_GUARD_END
}
