// The Database trigger: the scan of a database by form and time scope, shared by every trigger of a cycle
// that watches the new event lines of the log database, and the examination of the watched item of each
// selected document (numbers, times, texts and lists, occurrences, log lines already judged skipped).
#pragma once
#include <quillo/nquillo.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "evalutil.h"
#include "hvnrt/hvtrigger.h"

// What a scan works out once of each of its triggers, for every note and line it reads.
struct ScanWatcher {
  bool onLog = false;        // its database is the log database
  bool eventsItem = false;   // it watches the log's events item
  bool bodyItem = false;     // it watches "Body"
  bool eventsNamed = false;  // it watches "Events"
  bool splitsLines = false;  // the events item of the log database, read line by line
  std::string folded;        // its value, folded as the text conditions compare it
};
// One line of the examined value and what the triggers that judge it share: its folded text and the time of
// its prefix, each worked out when first asked.
struct ScanLine {
  const char* text = nullptr;
  const std::string* folded = nullptr;  // its own fold, or the cycle's of the same line
  std::string ownFold;
  bool timeRead = false;
  QSTATUS timeStatus = 0;
  TIMEDATE time{};
  // The last comparisons of the line's time (its triggers compare it with the same stamps).
  struct Order {
    TIMEDATE with{};
    int order = 0;
  };
  Order orders[2];
  int ordersKept = 0;
};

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
  // The note's form and the kinds of log document it names, read once per note when asked for.
  bool formRead = false;
  char form[51] = "";
  bool formEvents = false, formPassthru = false, formMail = false, formActivity = false;
  // The note's "FinishTime" presence: -1 not read yet.
  int finishTime = -1;
  TIMEDATE latestGeneral{}, latestMail{};
  std::int32_t linesAtLatestGeneral = 0, linesAtLatestMail = 0;
  std::int32_t linesAtSavedGeneral = 0, linesAtSavedMail = 0;
  std::size_t timeWidth = 0;  // width of a log line's time prefix
  // The conversions of the time prefixes this scan met (status and time), by prefix.
  mutable std::unordered_map<std::string, std::pair<QSTATUS, TIMEDATE>> prefixTimes;
  // Each trigger's facts, and those of the current one.
  std::unordered_map<const trigger_info*, ScanWatcher> watchers;
  const trigger_info* watched = nullptr;
  const ScanWatcher* watcher = nullptr;
  // The note examined now (counted) and the kind of log document it is for one trigger.
  std::uint64_t noteSerial = 0;
  const trigger_info* kindTrigger = nullptr;
  std::uint64_t kindNote = 0;
  int kind = 0;
  // The newest log event's steps through the current note's lines for one saved stamp: the state after each
  // line (see ExamineTextField).
  struct TrackStep {
    TIMEDATE latest{};
    std::int32_t atLatest = 0, atSaved = 0;
  };
  struct Track {
    std::uint64_t note = 0;  // noteSerial of the steps; 0: none
    bool general = false;
    TIMEDATE saved{};
    std::vector<TrackStep> steps;
  } track;
  int debug = 0;                // the agent's debug level when the scan began
  std::vector<ScanLine> lines;  // the lines of the value examined now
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
