// Line logs, the exception log, the simple log, the event log and the console banner.
#include "hvrt/hvlogs.h"

#include "hvrt/hvunit.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <vector>

#include "hvrt/hvfunc.h"
#include "hvrt/hvparam.h"
#include "os/clock.h"
#include "os/evlog.h"
#include "os/fs.h"
#include "os/path.h"
#include "os/proc.h"
#include "os/root.h"
#include "os/text.h"
#include "rt_common.h"

namespace hvrt_detail {
std::string nativePath(std::string_view path) {
  // "\name" and "X:\name" land below the machine root's drive folders. A drive's root always exists where
  // such paths come from, so its folder is made on first use; a directory below it is not, so that a missing
  // one makes the log fall back to the file name in the working directory.
  const bool letter = path.size() > 1 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0]));
  if (letter)
    os::fs::createDirectories(os::path::toNative(path.substr(0, 2)));
  else if (!path.empty() && path[0] == '\\' && (path.size() < 2 || path[1] != '\\'))
    os::fs::createDirectories(os::path::toNative("\\"));
  return os::path::toNative(path);
}

int toInt(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > 2147483648LL) value = 2147483648LL;
  }
  if (negative) value = -value;
  if (value > 2147483647LL) value = 2147483647LL;
  return static_cast<int>(value);
}
}  // namespace hvrt_detail

HVRT_API std::string hvLogStamp() {
  // Names of its own rather than strftime's, which follow the locale that hvMainInit sets.
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = static_cast<std::time_t>(os::clock::now().seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s %s %02d %02d:%02d:%02d %04d", kDays[tm.tm_wday % 7],
                kMonths[tm.tm_mon % 12], tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_year + 1900);
  return buf;
}

HVRT_API bool hvAppendLogLine(const std::string& path, std::string_view text) {
  int fd = -1;
  if (os::fs::openAppend(path, fd) != os::err::kOk) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (::close(fd) != 0) ok = false;
  return ok;
}

namespace {
// Appends a line of the line log with its two fallbacks: a read-only file is made writable again, and a path
// whose directory is missing falls back to its file name in the current directory. False only when no open
// succeeds: a line whose file opened but did not take it goes unreported, as the line log always did.
bool appendWithFallbacks(const std::string& native, const std::string& line) {
  os::err::setLast(os::err::kOk);
  if (hvAppendLogLine(native, line)) return true;
  os::Result why = os::err::last();
  if (why == os::err::kAccessDenied) {
    os::fs::setReadOnly(native, false);
    os::err::setLast(os::err::kOk);
    if (hvAppendLogLine(native, line)) return true;
  } else if (why == os::err::kNotFound) {
    std::size_t slash = native.rfind('/');
    if (slash == std::string::npos || slash + 1 >= native.size()) return false;
    os::err::setLast(os::err::kOk);
    if (hvAppendLogLine(native.substr(slash + 1), line)) return true;
  }
  return os::err::last() == os::err::kOk;
}

int lineLog(const char* text, const char* path, bool consoleEndsLine) {
  if (!path) path = "";
  if (!text) text = "";
  std::string prefix = "[" + hvLogStamp() + "] ";
  std::string_view body(text);
  std::string line = prefix;
  line.append(body);
  line += '\n';
  std::string console;
  if (body.size() < 128) {
    console = line;
  } else {
    console = prefix;
    console.append(body.substr(0, 125));
    console += "...";
  }
  if (consoleEndsLine) console += '\n';
  if (!appendWithFallbacks(hvrt_detail::nativePath(path), line)) {
    std::printf("Couldn't open %s!\n", path);
    return 0;
  }
  std::fflush(stdout);
  std::fputs(console.c_str(), stdout);
  std::fflush(stdout);
  return 1;
}

std::mutex g_simpleLogMutex;
std::string g_simpleLogPath;  // empty until registered
const char* const kDefaultSimpleLog = "\\HVError.log";

std::mutex g_exceptLogMutex;
std::string g_exceptLogRoot;  // machine root the path below was formed for
std::string g_exceptLogPath;

std::string exceptionLogPath() {
  std::lock_guard<std::mutex> lock(g_exceptLogMutex);
  // Formed once; formed again only when the process moves to another machine root (tests do).
  if (g_exceptLogPath.empty() || g_exceptLogRoot != os::root::path()) {
    char dir[256] = "";
    GetParamStringEx("Logs Directory", dir, "Logs", 4);
    std::string path = dir[0] ? std::string(dir) + "/hvexcept.log" : std::string("\\hvexcept.log");
    g_exceptLogPath = path;
    g_exceptLogRoot = os::root::path();
  }
  return g_exceptLogPath;
}
}  // namespace

HVRT_C int LogMessage(const char* text, const char* path) {
  HV_GUARD_BEGIN
  return lineLog(text, path, false);
  HV_GUARD_END
}

HVRT_C int LogMessageS(const char* text, const char* path) {
  HV_GUARD_BEGIN
  return lineLog(text, path, true);
  HV_GUARD_END
}

HVRT_API std::string hvLogsDirectory() {
  HV_GUARD_BEGIN
  char dir[256] = "";
  if (GetParamStringEx("Logs Directory", dir, "Logs", HV_COMPONENT_BREVANT) && dir[0]) return dir;
  return os::root::dir("logs");
  HV_GUARD_END
}

HVRT_C int LogMessageLookUpLogDir(const char* text, const char* name) {
  HV_GUARD_BEGIN
  // Without the setting the lines go where the programs' own logs go, not into whatever directory the
  // program runs in (a server task runs in the data directory).
  std::string path = hvLogsDirectory() + "/" + (name ? name : "");
  if (path.size() > 511) path.resize(511);
  return lineLog(text, path.c_str(), false);
  HV_GUARD_END
}

HVRT_API std::uint64_t hvLogBoundBytes() {
  constexpr std::uint64_t kDefaultKB = 500;
  char value[64] = "";
  if (!GetParamStringEx("MaxLogSizeInKB", value, "Logs", HV_COMPONENT_BREVANT) || !value[0])
    return kDefaultKB * 1024;
  const long kb = std::strtol(value, nullptr, 10);
  if (kb <= 0 || kb > 0x7FFFFFFF / 1024) return kDefaultKB * 1024;
  return static_cast<std::uint64_t>(kb) * 1024;
}

HVRT_API bool hvBoundLogFile(const std::string& path, std::uint64_t maxBytes) {
  os::fs::Stat st;
  if (os::fs::stat(path, st) != os::err::kOk || st.size < maxBytes) return false;
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  std::fclose(f);
  return true;
}

HVRT_C int LogMessageLookUpLogDirBounded(const char* text, const char* name) {
  HV_GUARD_BEGIN
  std::string path = hvLogsDirectory() + "/" + (name ? name : "");
  if (path.size() > 511) path.resize(511);
  hvBoundLogFile(hvrt_detail::nativePath(path), hvLogBoundBytes());
  return lineLog(text, path.c_str(), false);
  HV_GUARD_END
}

std::string hvRepeatedLine::next(const std::string& line, std::uint64_t nowMs) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (any_ && nowMs - last_ < interval_) {
    ++counted_;
    return "";
  }
  std::string out = line;
  if (counted_ > 0)
    out += " (and " + std::to_string(counted_) + " more like it in the " +
           std::to_string((nowMs - last_ + 999) / 1000) + " s before)";
  any_ = true;
  last_ = nowMs;
  counted_ = 0;
  return out;
}

HVRT_API void ExceptionLogger(int line, std::string file, std::string stamp) noexcept {
  try {
    char process[512] = "";
    if (!hvGetCurProcName(process)) os::text::copyTo(process, 512, "UNKNOWN");
    // The compiler names the file with its directory; the report keeps the file name only.
    std::size_t cut = file.find_last_of("\\/");
    std::string name = cut == std::string::npos ? file : file.substr(cut + 1);
    char header[] = "Exception caught:\n\tProcess: %s\n\tFile: %s\n\tLine Number: %d\n\tLast Edited: %s\n\n";
    int n = std::snprintf(nullptr, 0, header, process, name.c_str(), line, stamp.c_str());
    if (n < 0) throw std::runtime_error("format");
    std::vector<char> report(static_cast<std::size_t>(n) + 1);
    std::snprintf(report.data(), report.size(), header, process, name.c_str(), line, stamp.c_str());
    std::string path = exceptionLogPath();
    lineLog(report.data(), path.c_str(), false);
  } catch (...) {
    std::fputs("Failed to log exception\n", stdout);
    std::fflush(stdout);
  }
}

HVRT_C int hvGetCurProcName(char* out) {
  HV_GUARD_BEGIN
  if (!out) return 0;
  os::text::copyTo(out, 512, os::proc::currentProgramName());
  return 1;
  HV_GUARD_END
}

namespace {
// Opens the simple log file emptied or for appending, 0660; -1 on failure.
int openSimple(const std::string& path, bool append) {
  std::string native = hvrt_detail::nativePath(path);
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
  int fd = ::open(native.c_str(), flags, 0660);
  if (fd >= 0) os::root::adoptGroup(fd);
  return fd;
}
}  // namespace

HVRT_C int RegisterLogFile(const char* path, int append) {
  HV_GUARD_BEGIN
  std::string p = path ? path : "";
  // The registered path is a 319-character field; a longer one is refused rather than cut to another file.
  int fd = p.empty() || p.size() > 319 ? -1 : openSimple(p, append != 0);
  if (fd < 0) {
    LogMessageVar("Unable to open requested file: %s", p.c_str());
    return 0;
  }
  ::close(fd);
  std::lock_guard<std::mutex> lock(g_simpleLogMutex);
  g_simpleLogPath = p;
  return 1;
  HV_GUARD_END
}

HVRT_C int LogMessageVar(const char* format, ...) {
  HV_GUARD_BEGIN
  std::string path;
  bool append = true;
  {
    std::lock_guard<std::mutex> lock(g_simpleLogMutex);
    if (g_simpleLogPath.empty()) {
      g_simpleLogPath = kDefaultSimpleLog;
      append = false;
    }
    path = g_simpleLogPath;
  }
  // The first line of a process that registered no file starts the default file afresh.
  if (!append) {
    int fd = openSimple(path, false);
    if (fd < 0) return 0;
    ::close(fd);
  }
  std::string line = "[" + hvLogStamp() + "]  ";
  va_list args;
  va_start(args, format);
  try {
    line += formatTextV(format, args);
  } catch (...) {
    va_end(args);
    throw;
  }
  va_end(args);
  line += '\n';
  return hvAppendLogLine(hvrt_detail::nativePath(path), line) ? 1 : 0;
  HV_GUARD_END
}

HVRT_C int LogNewLine(void) {
  HV_GUARD_BEGIN
  std::string path;
  {
    std::lock_guard<std::mutex> lock(g_simpleLogMutex);
    path = g_simpleLogPath.empty() ? kDefaultSimpleLog : g_simpleLogPath;
  }
  return hvAppendLogLine(hvrt_detail::nativePath(path), "\n") ? 1 : 0;
  HV_GUARD_END
}

HVRT_C int LogTruncate(void) {
  return 1;
}

HVRT_C int ShowVersionInfo(const char* name, const char* title, const char* description) {
  HV_GUARD_BEGIN
  std::printf("\n%s: %s\n\n", name ? name : "", title ? title : "");
  std::printf("          %s\n", description ? description : "");
  std::printf("          If you have any questions, please visit %s\n", "support.halvern.example");
  std::printf("          %s,\n", "Tarnwell");
  std::printf("\n%s\n", "Copyright (c) Tarnwell. All rights reserved.");
  int n = std::printf("%s   Version %s\n\n", "NT", "28.00");
  std::fflush(stdout);
  return n;
  HV_GUARD_END
}

HVRT_C int WriteNTLog(const char* text, const char* server, std::uint16_t type, std::uint16_t category) {
  HV_GUARD_BEGIN
  if (!text || !*text) return -1;
  os::evlog::Source source;
  if (os::evlog::Source::open(server ? server : "", "Halvern Monitor", source) != os::err::kOk) return -1;
  switch (type) {
    case 1:
    case 2:
    case 4:
    case 8:
    case 16:
      break;
    default:
      type = 4;
  }
  std::uint32_t eventId = 256;
  if (category < 1 || category > 15) {
    category = 2;
    eventId = 257;
  }
  os::Result r = source.report(type, category, eventId, {std::string(text)});
  source.close();
  return r == os::err::kOk ? 1 : 0;
  HV_GUARD_END
}
