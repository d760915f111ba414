// What every unit of hvnsetup shares: the library session, the error-text line, status texts and the guard
// that keeps exceptions inside the exports.
#pragma once
#include <quillo/nquillo.h>
#include <quillo/ocppq801.h>

#include <cstdint>
#include <string>

#include "hvnsetup/hvnsetup.h"

namespace hvnsetup {

// The one session of the process, made when the library is loaded.
OQQuilloSession& session();

// The platform's text of a status of the C interface (its error number), at most 255 characters.
std::string statusText(QSTATUS status);
// The object interface's text of a status it threw (512 bytes).
std::string oqStatusText(OQSTATUS status);

// Writes one printf line into the caller's error text (kSetupErrorTextSize bytes, or `size`); a null buffer
// is skipped.
void setError(char* errorText, const char* format, ...) __attribute__((format(printf, 2, 3)));
void setErrorSized(char* errorText, std::size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// "%s - %s": the status text and the path; returns the error number.
int failPath(char* errorText, QSTATUS status, const char* path);

// The search routine that puts the note id of every document the formula selects into the id table whose
// handle `table` (a QHANDLE*) points at.
QSTATUS insertSelected(void* table, const QSEARCHMATCH* match, const void* summary);

// A null text read as empty.
inline const char* orEmpty(const char* text) {
  return text ? text : "";
}

// Runs an export's body: a status thrown by the object interface (or by the suite's checks) is the result,
// any other exception gives `other`.
template <class R, class F>
R guarded(R other, F&& body) {
  try {
    return body();
  } catch (OQSTATUS status) {
    return static_cast<R>(status);
  } catch (int status) {
    return static_cast<R>(status);
  } catch (QSTATUS status) {
    return static_cast<R>(status);
  } catch (...) {
    return other;
  }
}

// Throws a failing status of the object interface; warnings pass.
inline void check(OQSTATUS status) {
  if (status && !OQ_IS_WARNING(status)) throw status;
}

}  // namespace hvnsetup
