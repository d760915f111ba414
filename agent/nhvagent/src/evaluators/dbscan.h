// The Database trigger: the scan of a database by form and time scope, shared by every trigger of a cycle
// that watches the new event lines of the log database, and the examination of the watched item of each
// selected document (numbers, times, texts and lists, occurrences, log lines already judged skipped).
#pragma once
#include <quillo/nquillo.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>

#include "evalutil.h"
#include "hvnrt/hvtrigger.h"

// What one scan hands through the search and the examiners; private to the call.
struct ScanContext {
  QDBHANDLE db = 0;
  QNOTEHANDLE note = 0;
  const TriggerNote* noteOf = nullptr;  // the note's owner while ExamineNote reads it
  trigger_info* head = nullptr;
  trigger_info* current = nullptr;
  int thread = 0;
  char slotDatabase[256] = "";
  char* value = nullptr;  // kScanValueSize bytes: the rendered item of the current note
  TIMEDATE windowStart{}, windowEnd{};
  std::int32_t firstNote = 1;
  char form[51] = "";
  TIMEDATE latestGeneral{}, latestMail{};
  std::int32_t linesAtLatestGeneral = 0, linesAtLatestMail = 0;
  std::int32_t linesAtSavedGeneral = 0, linesAtSavedMail = 0;
  std::size_t timeWidth = 0;  // width of a log line's time prefix
  // The conversions of the time prefixes this scan met (status and time), by prefix.
  mutable std::unordered_map<std::string, std::pair<QSTATUS, TIMEDATE>> prefixTimes;
};
inline constexpr std::size_t kScanValueSize = 60000;

// Scans the head trigger's database once for every trigger of the list (linked by sharedNext) and fires each
// true one that is not a Compound condition; 0, or the failing status (low 14 bits).
QSTATUS QuilloSearch(trigger_info* list, int thread);
void ResetSearchStamps(trigger_info* list, int thread);
// The daily window of the times of day of begin and end, today (crossing midnight when begin is later).
int GetDailySearchWindow(const TIMEDATE& begin, TIMEDATE* start, const TIMEDATE& end, TIMEDATE* endOut);
// Opens the configured log database when path names it (shared within the cycle); 259 when it does not.
QSTATUS OpenLogDatabase(TriggerDatabase& db, const char* path);
QSTATUS AddIDUnique(void* table, const QSEARCHMATCH* match, const void* summary);
// The searches QuilloSearch has run in this process (the shared scan's one pass per cycle is counted, a
// search the cycle had run already is not).
std::uint64_t QuilloSearchCount();

// Field examination of one selected document.
void ExamineNote(ScanContext& context, QNOTEID noteId);
// The time of a log line's prefix, or the default when it has none.
void GetLogEventTime(const ScanContext& context, const char* line, const TIMEDATE& defaultTime,
                     TIMEDATE* out);
