// The library session, the console log and the error-text conventions of hvnsetup.
#include <quillo/nquillo.h>
#include <quillo/ocppq801.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "hvnsetup/setupcore.h"

namespace hvnsetup {

namespace {
// The library's own level threshold and category mask of the console log.
constexpr int kLogLevel = 3;
// With all bits set, any message with at least one category bit passes, and a mask of 0 is
// dropped.
constexpr std::uint32_t kLogCategories = 0xFFFFFFFFu;

// Only the low four bits of the level count: 0x13 is compared as 3 and printed, 0x14 as 4 and
// dropped. A null format is dropped too. Each line is flushed so that it is visible even if the
// process ends abruptly.
void vlog(int level, std::uint32_t categories, const char* format, va_list args) {
  if (!(categories & kLogCategories) || (level & 0xF) > kLogLevel || !format) return;
  std::vfprintf(stdout, format, args);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// A null buffer is accepted, so callers may do without a text. A longer text is cut to size - 1
// characters and still terminated.
void vsetError(char* errorText, std::size_t size, const char* format, va_list args) {
  if (!errorText || size == 0) return;
  std::vsnprintf(errorText, size, format, args);
}
}  // namespace

// The session is built on the first call and shared by all users of it, so InitQuilloIni,
// TermQuilloIni and the template-name change work on the same object.
OQQuilloSession& session() {
  static OQQuilloSession s;
  return s;
}

// The string is built from the returned length, capped at 255, so a count of 256 or more cannot
// read past the buffer.
std::string statusText(QSTATUS status) {
  char text[256] = "";
  const std::uint16_t n = OSLoadString(0, QERR(status), text, sizeof text);
  return std::string(text, n < sizeof text ? n : sizeof text - 1);
}

std::string oqStatusText(OQSTATUS status) {
  char text[512] = "";
  OQGetErrorMessageText(status, text, sizeof text, 0);
  // The last byte is forced to zero because the conversion to std::string reads up to a
  // terminator.
  text[sizeof text - 1] = 0;
  return text;
}

// The caller's buffer must hold kSetupErrorTextSize bytes, as the size is not passed in. Use
// setErrorSized for a buffer of another size.
void setError(char* errorText, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vsetError(errorText, kSetupErrorTextSize, format, args);
  va_end(args);
}

void setErrorSized(char* errorText, std::size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vsetError(errorText, size, format, args);
  va_end(args);
}

// Lets a caller report and return in one statement. The text leaves out the number, which is the
// return value.
int failPath(char* errorText, QSTATUS status, const char* path) {
  setError(errorText, "%s - %s", statusText(status).c_str(), orEmpty(path));
  return QERR(status);
}

// Search callback: table points to the handle of an id table, not to the table itself. Matches
// without the selected flag are passed over.
QSTATUS insertSelected(void* table, const QSEARCHMATCH* match, const void*) {
  if (match->flags & QMATCH_SELECTED) IDInsert(*static_cast<QHANDLE*>(table), match->noteId, nullptr);
  return 0;
}

namespace log {
bool LogMessage(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vlog(0, kLogCategories, format, args);
  va_end(args);
  return true;
}
// A literal 0 as first argument picks this overload over the one taking a format first, since int
// is an exact match and a null pointer needs a conversion.
bool LogMessage(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vlog(level, kLogCategories, format, args);
  va_end(args);
  return true;
}
// A number in second place picks this overload, a string the one above. The result is true even
// when the message is filtered out.
bool LogMessage(int level, std::uint32_t categories, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vlog(level, categories, format, args);
  va_end(args);
  return true;
}
}  // namespace log

}  // namespace hvnsetup

using namespace hvnsetup;

int InitQuilloIni(const char* iniPath, char* errorText) {
  try {
    OQQuilloSession& s = session();
    // A repeated call succeeds without looking at iniPath, so the first successful call decides
    // which file is used.
    if (s.IsInitialized()) return 0;
    // The returned status is thrown so that it ends in the same handler as one thrown by the
    // library.
    if (OQSTATUS st = s.Initialize(801, 0, nullptr, 1, iniPath)) throw st;
    return 0;
  } catch (OQSTATUS status) {
    setError(errorText, "Could not initialize quillo: %d", static_cast<int>(status));
    return static_cast<int>(status);
  } catch (...) {
    setError(errorText, "Could not initialize quillo:  -10");
    return -10;
  }
}

// Does nothing when the session was not initialized, and swallows exceptions because a C caller
// could not handle them.
void TermQuilloIni(void) {
  try {
    OQQuilloSession& s = session();
    if (s.IsInitialized()) s.Term(0);
  } catch (...) {
  }
}
