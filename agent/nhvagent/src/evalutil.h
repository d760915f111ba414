// What the trigger evaluators share: platform status texts and the two-line failure report, time texts in
// the platform's default form, the numeric reading of a text, the condition tests on numbers and the log
// database test.
#pragma once
#include <quillo/nquillo.h>
#include <quillo/qhandles.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "hvnrt/hvtrigger.h"

// A failed platform call of an evaluator: kind (1, or 3 for a formula) with the label and the status, then
// kind 0 "<status text>: Trigger <Description>, <what> <path>".
void logEvaluatorFailure(int kind, const char* label, QSTATUS status, const trigger_info* trigger,
                         const char* what, const char* path);
// A database an evaluator reads: its own open, closed when it goes, or the monitor cycle's open of the path,
// which every trigger of the cycle shares and the cycle closes.
class TriggerDatabase {
 public:
  QDBHANDLE get() const { return own_ ? own_.get() : shared_; }
  explicit operator bool() const { return get() != 0; }

 private:
  friend QSTATUS openCycleDatabase(const char* path, TriggerDatabase& db);
  quillo::DbHandle own_;
  QDBHANDLE shared_ = 0;
};
namespace detail {
struct NoteReads;
}
// A note an evaluator reads, the same way: its own open, or the cycle's.
class TriggerNote {
 public:
  QNOTEHANDLE get() const { return own_ ? own_.get() : shared_; }
  // True for a note of the cycle.
  bool shared() const { return shared_ != 0; }
  // Closes the evaluator's own open (its status); a note of the cycle stays open.
  QSTATUS close() {
    shared_ = 0;
    reads_ = nullptr;
    return own_.close();
  }
  // What the cycle read of the note; null for an evaluator's own open.
  detail::NoteReads* reads() const { return reads_; }

 private:
  friend QSTATUS openCycleNote(QDBHANDLE db, QNOTEID id, TriggerNote& note);
  quillo::NoteHandle own_;
  QNOTEHANDLE shared_ = 0;
  detail::NoteReads* reads_ = nullptr;
};

// What a monitor cycle reads once for all its triggers. While a scope lives on a thread, a database path
// opened there is opened once (a failed open keeps its status: every trigger still reports it), a search of
// one of its databases runs once for each formula, time and note class, and a note read there is read once
// (up to kCycleNotes notes), each of its items looked up and rendered once; everything is closed when the
// scope ends. Without a scope each call opens and
// searches on its own, as the platform's calls do.
namespace detail {
struct CycleReads;
}
class CycleReadsScope {
 public:
  CycleReadsScope();
  ~CycleReadsScope();
  CycleReadsScope(const CycleReadsScope&) = delete;
  CycleReadsScope& operator=(const CycleReadsScope&) = delete;

 private:
  detail::CycleReads* previous_;
  detail::CycleReads* own_;
};
inline constexpr std::size_t kCycleNotes = 4096;
// hvQSFDbOpen of the path, shared within the thread's cycle.
QSTATUS openCycleDatabase(const char* path, TriggerDatabase& db);
// QSFNoteOpen (flags 0) of a note, shared within the thread's cycle.
QSTATUS openCycleNote(QDBHANDLE db, QNOTEID id, TriggerNote& note);
// hvQSFSearch with a formula (0 for none; formulaText tells formulas apart) whose matches that meet it come
// back as their note ids in the order found; within the thread's cycle each distinct search of a database
// runs once. The search's status; until is set as hvQSFSearch sets it.
// ran, when given, tells whether this call ran the platform's search.
QSTATUS searchCycleDatabase(QDBHANDLE db, const std::string& formulaText, QHANDLE formula,
                            std::uint16_t flags, std::uint16_t classMask, const TIMEDATE* since,
                            TIMEDATE* until, std::vector<QNOTEID>& ids, bool* ran = nullptr);
// The found note ids into an ID table, as insertSearchMatch puts each match: 0, or the status of a failed
// insertion (logged under label, low 14 bits). Nothing once the task must stop.
QSTATUS insertNoteIds(QHANDLE table, const std::vector<QNOTEID>& ids, const char* label);
// hvQSFItemConvertToText of an item into out (at most size bytes, not terminated); a note of the cycle
// renders each item once for all its readers. The length.
std::uint16_t cycleItemText(const TriggerNote& note, const char* item, char* out, std::uint16_t size,
                            char separator);
// hvQSFItemGetText, hvQSFItemIsPresent and the type hvQSFItemInfo gives (its status), the same way: a note of
// the cycle reads each once for all its readers.
std::uint16_t cycleItemGetText(const TriggerNote& note, const char* item, char* out, std::uint16_t size);
QBOOL cycleItemIsPresent(const TriggerNote& note, const char* item);
QSTATUS cycleItemType(const TriggerNote& note, const char* item, std::uint16_t* type);
// Where the readers of a text cycleItemText rendered of a shared note keep its lines folded to lower case
// (empty until one folds them); null for a note of an evaluator's own or a text not rendered.
std::vector<std::string>* cycleItemFoldedLines(const TriggerNote& note, const char* item, std::uint16_t size,
                                               char separator);
// A database's space as a reader gives it (allocated and free bytes; its status), its activity summary
// (QSFDbGetUserActivity with flags 0; its status) and its access list's history (DbReadACL's status in
// aclStatus; with it 0, qcAclHistoryGet's lines as the block holds them, their count (0 without a block) and
// its status; 0 and no lines otherwise): read once per database in the thread's cycle for all the triggers
// that ask.
using SpaceReader = QSTATUS (*)(QDBHANDLE db, std::uint64_t* allocated, std::uint64_t* freeBytes);
QSTATUS cycleSpaceUsage(QDBHANDLE db, SpaceReader read, std::uint64_t* allocated, std::uint64_t* freeBytes);
QSTATUS cycleUserActivity(QDBHANDLE db, QUSERACTIVITY* summary);
QSTATUS cycleAclHistory(QDBHANDLE db, QSTATUS* aclStatus, std::string& lines, std::uint16_t* count);
// The note's base time (qcNoteHeaderGet's QHDR_BASETIME), read once for the cycle's readers.
void cycleNoteBaseTime(const TriggerNote& note, TIMEDATE* out);
// The platform searches searchCycleDatabase ran in this process.
std::uint64_t CycleSearchCount();
// Opens a trigger's database (shared within the thread's cycle); none after logging the failure under label
// ("<status text>: Trigger ..., <what> <path>").
TriggerDatabase openTriggerDatabase(const char* path, const char* label, const trigger_info* trigger,
                                    const char* what);
// A search callback's step: the note id of a match that meets the formula into the table; 0, or the status of
// a failed insertion (logged under label, low 14 bits), which ends the search. Nothing once the task must
// stop.
QSTATUS insertSearchMatch(QHANDLE table, const QSEARCHMATCH* match, const char* label);

// "Invalid condition : Trigger <Description>, Database:<path>".
void logInvalidCondition(const trigger_info* trigger, const char* path);

// A time in the platform's default text form, and back (the conversion's status; 0 converted).
std::string timeText(const TIMEDATE& time);
QSTATUS textToTime(const std::string& text, TIMEDATE* time);
// The length of the current time in the default text form: the width of the time prefix of a log line (read
// once in a monitor cycle).
std::size_t timeTextLength();

// The longest leading decimal number of a text (sign, digits, point and digits, exponent); 0 without one.
double leadingNumber(const char* text);
// True when every character is a digit or "." (the empty text too).
bool IsNumericText(const char* text);

// A size in the unit of a field ("KB", "MB", "GB", any case; bytes otherwise) in bytes, and back.
double SizeToBytes(double value, const char* unit);
double BytesToUnits(double value, const char* unit);

// The numeric operators: "=", "<>", ">", "<", and "range" with both ends excluded (strict) or included.
bool compareNumber(std::int32_t condition, double value, double threshold, double low, double high,
                   bool strictRange);

// os::text::iequal; two ASCII texts compare without the fold's copies (ASCII folds alike in both).
bool sameFolded(std::string_view a, std::string_view b);

// True when a database name is the agent's "Log Database", without regard to case.
bool isLogDatabase(const char* dbname);

// A database path relative to the "Data Directory" when the directory is its leading part (case ignored,
// followed by a separator, which goes too), else the path unchanged: "<data>2/x.qsf" is not below it.
std::string pathBelowDataDirectory(const char* fullPath);

// The index of the per-condition slots of a state (0 or 1).
inline int conditionSlot(const trigger_info* t) {
  return t->conditionIndex == 1 ? 1 : 0;
}

// The location prefix of a condition record (all null for a kind without one).
struct ConditionPlace {
  char* directory;
  std::int16_t* subDirectories;
  char* name;
  char* fullPath;
};
ConditionPlace ConditionPlaceOf(std::int32_t kind, TRIGGER_CONDITION& condition);
