// Formulas run once on a document.
#include "hvnrt/hvformula.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "hvnrt/hvquillo.h"
#include "hvrt/hvunit.h"

// Compiles the formula, evaluates it once against the note and returns the first failing status,
// narrowed to 16 bits. A null formula is compiled as empty text. No call here saves the note.
HVNRT_C std::int16_t RunFormula(const char* formula, QNOTEHANDLE note) {
  HV_GUARD_BEGIN
  QMEMHANDLE hFormula = 0;
  std::uint16_t flen = 0, line = 0, column = 0, offset = 0, length = 0;
  QSTATUS compileError = 0;
  const char* text = formula ? formula : "";
  // The length stops at 0xFFFE because the wrapper reads 0xFFFF as "take the text up to its NUL".
  QSTATUS st = hvQSFFormulaCompile(
      nullptr, 0, text, static_cast<std::uint16_t>(std::min<std::size_t>(std::strlen(text), 0xFFFE)),
      &hFormula, &flen, &compileError, &line, &column, &offset, &length);
  if (st) {
    if (hFormula) qcMemFree(hFormula);
    return static_cast<std::int16_t>(QERR(st));
  }
  // The evaluation ends before its formula is unlocked and freed, on every path.
  void* compiled = qcMemLock(hFormula);
  QHANDLE hCompute = 0;
  st = QSFComputeStart(0, compiled, &hCompute);
  QSTATUS stop = 0;
  if (st == 0) {
    QBOOL selected = 0, deleteNote = 0, modified = 0;
    st = QSFComputeEvaluate(hCompute, note, nullptr, nullptr, &selected, &deleteNote, &modified);
    stop = QSFComputeStop(hCompute);
  }
  qcMemUnlock(hFormula);
  qcMemFree(hFormula);
  // A failed start or evaluation outranks the status of the stop, which is reported only when the
  // evaluation itself succeeded.
  return static_cast<std::int16_t>(QERR(st ? st : stop));
  HV_GUARD_END
}

HVNRT_C void ReplaceStarsWithQuotes(char* text) {
  HV_GUARD_BEGIN
  if (!text) return;
  for (char* p = text; *p; ++p)
    if (*p == '*') *p = '"';
  HV_GUARD_END
}
