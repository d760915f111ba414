// What every unit of the suite's libraries shares: the catch-all guard of exported functions, the time stamp
// of log lines, and the one way a line is appended to a log file.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "hvrt/export.h"
#include "hvrt/hvlogs.h"

// The catch-all of every exported function and member: record where the exception passed, then throw it on.
// The record names the unit that uses the guard, since the macro expands where it is written.
#define HV_GUARD_BEGIN try {
#define HV_GUARD_END \
  }                  \
  HV_GUARD_HANDLER
// The handler alone, for function-try-blocks, whose guarded part includes a constructor's initializers:
//   Name::Name(std::string text) try : base(text) { ... } HV_GUARD_HANDLER
#define HV_GUARD_HANDLER \
  catch (...) {          \
    HV_LOG_EXCEPTION();  \
    throw;               \
  }
// The form of destructors, thread bodies and callbacks, which must let nothing out: record the exception and
// go on after the guarded block.
#define HV_GUARD_END_NOTHROW \
  }                          \
  catch (...) {              \
    HV_LOG_EXCEPTION();      \
  }
// The variant that records under the source name given, for files whose records keep another name.
#define HV_GUARD_END_AS(unit)                         \
  }                                                   \
  catch (...) {                                       \
    ExceptionLogger(__LINE__, (unit), __TIMESTAMP__); \
    throw;                                            \
  }
// The messaging units' variant: the integer status their socket layer throws passes unrecorded.
#define HV_GUARD_END_PASS_INT \
  }                           \
  catch (int) {               \
    throw;                    \
  }                           \
  catch (...) {               \
    HV_LOG_EXCEPTION();       \
    throw;                    \
  }
// The variant of units whose callers handle the platform layer's status (thrown as a 32-bit unsigned value)
// themselves: that status passes unrecorded.
#define HV_GUARD_END_PASS_STATUS \
  }                              \
  catch (std::uint32_t) {        \
    throw;                       \
  }                              \
  catch (...) {                  \
    HV_LOG_EXCEPTION();          \
    throw;                       \
  }

// Local time on the platform's clock in the 24-character asctime form "Tue Feb 09 08:51:53 2010", with
// English day and month names whatever the process locale is.
HVRT_API std::string hvLogStamp();

// Appends text to the file at a native path in one write (so lines of threads and processes never
// interleave), creating the file 0660 when it is missing; false when it cannot be opened or written. When
// the open fails, os::err::last() tells why (os::err::kAccessDenied, os::err::kNotFound for a missing
// directory), so that a log can try its own fallback.
HVRT_API bool hvAppendLogLine(const std::string& path, std::string_view text);
