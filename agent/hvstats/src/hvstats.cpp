// The availability statistics service: the "Up"/"Down" status log, the two remembered times and the daily
// start of the calculation.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "hvnrt/hvQuilloThread.h"
#include "hvnrt/hvlib.h"
#include "hvnrt/hvquillo.h"
#include "hvnrt/hvtext.h"
#include "hvrt/hvgen.h"
#include "hvrt/hvparam.h"
#include "hvrt/hvunit.h"
#include "hvstats/hvstats.h"
#include "hvstats_internal.h"
#include "os/text.h"

namespace hvstats_detail {
namespace {
// Logs when the server came up and went down, and starts the availability calculation once a day.
// AvailabilityStats takes over the settings, fills a gap left by a run that ended without a
// "Down", writes "Up" and then loops in five-second steps until stopped or switched off. Each pass
// stores the present time, which the next start compares with the status log to date an unrecorded
// "Down". UpdateAvailStatsParameters changes the shared State under the parameter mutex, and the
// loop takes the change up at its next step.
constexpr int kDefaultCalculationMinutes = 23 * 60 + 45;
constexpr std::uint32_t kStepMs = 5000;
// 12 steps of 5000 ms make 60,000 ms. Change both constants together, or an interval given in
// minutes no longer lasts that long.
constexpr int kStepsPerMinute = 12;
constexpr int kCalculationLooks = 6;
constexpr const char* kStatusForm = "SELECT Form = \"Server Status Log\"";
constexpr const char* kStatusFailure = "Server status could not be logged to hvstats.qsf.";
constexpr QSTATUS kStopped = 1;  // a search ended because the task must stop

std::once_flag g_locksOnce;

QSTATUS CollectSearchMatch(void* ctx, const QSEARCHMATCH* match, const void*) {
  if (qcTaskShouldStop()) return kStopped;
  if (!(match->flags & QMATCH_SELECTED) || (match->flags & QMATCH_STUB)) return 0;
  auto* context = static_cast<SearchContext*>(ctx);
  QBOOL inserted = 0;
  if (QSTATUS st = IDInsert(context->ids, match->noteId, &inserted)) {
    LogQsfMessage(0, "IDInsert failed:", hvnrt_text::statusText(st).c_str(), 0);
  }
  return 0;
}

// The count less the records of other servers; a record without a server name stays counted.
QSTATUS CountServerStatusRecords(QDBHANDLE db, SearchContext& context) {
  // The count starts as the size of the id table and only goes down: of 5 notes, 2 of which name
  // another server, 3 remain. A note that cannot be opened stays counted too.
  QNOTEID id = 0;
  for (QBOOL first = 1; qcIdTableNext(context.ids, first, &id); first = 0) {
    quillo::NoteHandle note;
    if (QSFNoteOpen(db, id, 0, note.put())) continue;
    char name[256] = "";
    hvQSFItemGetText(note.get(), "ServerName", name, sizeof name);
    if (name[0] && !os::text::asciiEqual(name, state().serverName)) --context.count;
  }
  return 0;
}
}  // namespace

State& state() {
  static State s;
  return s;
}

QSTATUS openLogged(Handles& h, const std::string& path, const char* label, const char* failure,
                   bool statusWithPath) {
  const QSTATUS st = hvQSFDbOpen(path.c_str(), h.db.put());
  if (!st) return 0;
  h.db.release();
  LogQsfMessage(0, label, path.c_str(), 0);
  LogQsfMessage(1, "QSFDbOpen failed", failure, st);
  if (statusWithPath) LogQsfMessage(0, (hvnrt_text::statusText(st) + ": ").c_str(), path.c_str(), 0);
  return st;
}

void logItemFailure(QSTATUS status, const char* failure, const char* what) {
  LogQsfMessage(1, "QSFItemSetText", failure, status);
  LogQsfMessage(0, hvnrt_text::statusText(status).c_str(), what, 0);
}

void ensureLocks() {
  std::call_once(g_locksOnce, [] {
    MutexCreate(nullptr, &state().parameterMutex, 0);
    MutexCreate(nullptr, &state().threadMutex, 0);
  });
}

Locked::Locked(HVHANDLE& m) : m_(m) {
  MutexBegin(&m_, HV_INFINITE);
}
Locked::~Locked() {
  MutexEnd(&m_);
}

std::string databasePath(const char* file) {
  std::string path = state().dataDirectory;
  if (!path.empty() && path.back() != '/') path += '/';
  return path + file;
}

const char* statusDatabase() {
  return state().statusDatabase == 1 ? kStatusDb : kStatsDb;
}

std::string timeText(const TIMEDATE& t) {
  char text[81] = "";
  std::uint16_t len = 0;
  if (hvConvertTIMEDATEToText(nullptr, nullptr, &t, text, sizeof text, &len)) return {};
  return std::string(text, std::min<std::size_t>(len, 80));
}

bool parseTime(const std::string& text, TIMEDATE& out) {
  std::string copy = text;
  char* p = copy.data();
  return hvConvertTextToTIMEDATE(nullptr, nullptr, &p, static_cast<std::uint16_t>(copy.size()), &out) == 0;
}

// Joins the printed texts, so that the result is right by the local clock: the date of "03/28/2027
// 10:00:00 AM" and the time "11:45:00 PM" give "03/28/2027 11:45:00 PM".
bool dateWithTimeOfDay(const TIMEDATE& dateOf, const TIMEDATE& timeOf, TIMEDATE& out) {
  const std::string day = timeText(dateOf);
  const std::size_t blank = day.find(' ');
  if (blank == std::string::npos) return false;
  // A time-only value prints as its time of day alone; a dated one as date, blank, time of day.
  const std::string time = timeText(timeOf);
  // The day number decides, not the search for a blank: a time-only "11:45:00 PM" has a blank of
  // its own, and cutting there would leave just "PM".
  const bool timeOnly = qcTimeDayNumber(&timeOf) == 0;
  const std::size_t timeBlank = time.find(' ');
  const std::string ofDay = timeOnly                         ? time
                            : timeBlank == std::string::npos ? ""
                                                             : time.substr(timeBlank + 1);
  if (ofDay.empty()) return false;
  return parseTime(day.substr(0, blank + 1) + ofDay, out);
}

TIMEDATE now() {
  TIMEDATE t{};
  qcTimeNow(&t);
  return t;
}

void shiftDays(TIMEDATE& t, int days) {
  qcTimeShift(&t, 0, 0, 0, days, 0, 0);
}

// The time is the caller's, so a "Down" can be logged for a past moment. Failures are logged but
// not returned; the service runs on without the record.
void LogStatus(const TIMEDATE& time, const char* status, const char* serverName) {
  HV_GUARD_BEGIN
  const std::string path = databasePath(statusDatabase());
  Handles o;
  QSTATUS st = openLogged(o, path, "(LogStatus) FILE PATH/NAME - ", kStatusFailure, true);
  if (st) return;
  if ((st = QSFNoteCreate(o.db.get(), o.note.put()))) {
    o.note.release();
    LogQsfMessage(1, "QSFNoteCreate failed.", kStatusFailure, st);
    LogQsfMessage(0, (hvnrt_text::statusText(st) + ": ").c_str(), path.c_str(), 0);
    return;
  }
  auto failed = [](QSTATUS s, const char* what) { logItemFailure(s, kStatusFailure, what); };
  if ((st = hvQSFItemSetText(o.note.get(), "Form", "Server Status Log", 0xFFFF)))
    return failed(st, ": Could not set Form");
  if ((st = hvQSFItemSetText(o.note.get(), "ServerName", serverName, 0xFFFF)))
    return failed(st, ": Could not set ServerName");
  if ((st = hvQSFItemSetTime(o.note.get(), "StatusTime", &time)))
    return failed(st, ": Could not set StatusTime");
  if ((st = hvQSFItemSetText(o.note.get(), "Status", status, 0xFFFF)))
    return failed(st, ": Could not set Status");
  // The note is stored only here, after all four items are set; an item that fails returns earlier
  // and leaves no half-filled record.
  if ((st = QSFNoteUpdate(o.note.get(), 1))) {
    LogQsfMessage(1, "QSFNoteUpdate failed. ", kStatusFailure, st);
    LogQsfMessage(0, hvnrt_text::statusText(st).c_str(), "", 0);
  }
  HV_GUARD_END
}

// Returns 0 when a time was read and 1 when the setting is absent or cannot be parsed.
int ReadAvailabilitySetting(const char* key, TIMEDATE& out) {
  HV_GUARD_BEGIN
  char text[257] = "";
  if (!GetParamString(key, text, kSection)) return 1;
  return parseTime(text, out) ? 0 : 1;
  HV_GUARD_END
}

void WriteAvailabilitySetting(const char* key) {
  HV_GUARD_BEGIN
  SetParamString(key, timeText(now()).c_str(), kSection);
  HV_GUARD_END
}

// Gathers the ids of the matching notes in a table, on which ReadLatestReport (mode 2) or
// CountServerStatusRecords then works. An error before that leaves context.count as it was, so
// check the result before using the count.
QSTATUS StatsDBSearch(SearchContext& context, const char* formula) {
  HV_GUARD_BEGIN
  const std::string path = databasePath(context.database ? context.database : statusDatabase());
  Handles o;
  QSTATUS st = openLogged(o, path, "(StatsDBSearch) FILE PATH/NAME - ", "", false);
  if (st) return st;
  if ((st = IDCreateTable(4, o.ids.put()))) {
    o.ids.release();
    LogQsfMessage(1, "IDCreateTable failed.", "", st);
    return st;
  }
  std::uint16_t length = 0, line = 0, column = 0, offset = 0, tokenLength = 0;
  QSTATUS compileError = 0;
  if ((st = hvQSFFormulaCompile(nullptr, 0, formula, static_cast<std::uint16_t>(std::strlen(formula)),
                                o.formula.put(), &length, &compileError, &line, &column, &offset,
                                &tokenLength))) {
    o.formula.release();
    LogQsfMessage(1, "QSFFormulaCompile failed:", formula, st);
    return st;
  }
  // Only borrowed: o owns the table, so context.ids is set back to 0 before both returns below.
  context.ids = o.ids.get();
  if ((st = hvQSFSearch(o.db.get(), o.formula.get(), nullptr, 0, QNOTE_CLASS_DOCUMENT, &context.since,
                        CollectSearchMatch, &context, nullptr))) {
    context.ids = 0;
    LogQsfMessage(1, "QSFSearch failed.", "", st);
    return st;
  }
  context.count = qcIdTableCount(o.ids.get());
  if (context.mode == 2)
    st = ReadLatestReport(context);
  else if (context.count > 0)
    st = CountServerStatusRecords(o.db.get(), context);
  context.ids = 0;
  return QERR(st);
  HV_GUARD_END
}

// Returns 1 only when the last run left no trace of its end: a last availability time is stored
// and no status record counted for this server has changed since. With 10:00 stored and a new
// start at 14:00, 10:00 becomes the "Down" and the four hours count as down time. A record made
// after 10:00, such as the "Down" of an orderly stop, gives 0, as does a failed search.
int GetLastAvailabilityTime(TIMEDATE& out) {
  HV_GUARD_BEGIN
  TIMEDATE last{};
  if (ReadAvailabilitySetting(kLastAvailabilityTime, last)) {
    out = now();
    return 0;
  }
  SearchContext context;
  context.since = last;
  if (StatsDBSearch(context, kStatusForm) != 0) return 0;
  if (context.count != 0) return 0;
  out = last;
  return 1;
  HV_GUARD_END
}

// Takes the date from the base but the time of day from nextCalculationTime, so the configured
// time must be put there first. It takes no lock itself; AvailabilityStats calls it with the
// parameter mutex held.
void ComputeNextCalculationTime(int fromLastCalculation) {
  HV_GUARD_BEGIN
  State& s = state();
  // Counted from the last calculation, the result may lie in the past, which is how a calculation
  // missed while the service was not running still comes due.
  const TIMEDATE base = fromLastCalculation ? s.lastCalculationTime : now();
  TIMEDATE next{};
  if (!dateWithTimeOfDay(base, s.nextCalculationTime, next)) return;
  // With a base of 11:45:30 PM, 11:45:00 PM of the same date has passed and moves on a day; a time
  // equal to the base is kept.
  if (qcTimeCompare(&next, &base) < 0) shiftDays(next, 1);
  if (fromLastCalculation) {
    // A day is 24 hours, so across a change of the clocks the moved time is an hour off the configured
    // local hour; it is put back on it.
    QTIME moved{}, configured{};
    moved.td = next;
    configured.td = s.configuredCalculationTime;
    if (qcTimeDateToFields(&moved) == 0 && qcTimeDateToFields(&configured) == 0) {
      // Example for 11:45 PM: when the clocks went back, 24 hours on it is 10:45 PM, and 22 = (23
      // + 23) % 24 adds an hour. When they went forward it is 12:45 AM, and 0 = (23 + 1) % 24
      // takes one off. The remainder keeps the comparison right across midnight.
      if (!moved.dst && moved.hour == (configured.hour + 23) % 24)
        qcTimeShift(&next, 0, 0, 1, 0, 0, 0);
      else if (moved.dst && moved.hour == (configured.hour + 1) % 24)
        qcTimeShift(&next, 0, 0, -1, 0, 0, 0);
    }
  }
  s.nextCalculationTime = next;
  HV_GUARD_END
}

}  // namespace hvstats_detail

using namespace hvstats_detail;

// May be called while the service runs: the loop rereads interval, time and enabled flag at each
// step, and the database choice applies from the next opening. A statusDatabase of 1 selects
// hvstatus.qsf, any other value hvstats.qsf.
extern "C" HVSTATS_API void UpdateAvailStatsParameters(int intervalMinutes, char* calculationTime,
                                                       int enabled, char*, int statusDatabase) {
  HV_GUARD_BEGIN
  ensureLocks();
  State& s = state();
  Locked lock(s.parameterMutex);
  s.interval = intervalMinutes;
  parseTime(calculationTime ? calculationTime : "", s.configuredCalculationTime);
  s.statusDatabase = statusDatabase;
  s.enabled = enabled;
  HV_GUARD_END
}

extern "C" HVSTATS_API void AvailabilityStats(int intervalMinutes, char* calculationTime,
                                              char* dataDirectory) {
  try {
    ensureLocks();
    State& s = state();
    {
      Locked lock(s.parameterMutex);
      s.dataDirectory =
          dataDirectory ? std::string(dataDirectory, strnlen(dataDirectory, 255)) : std::string();
      s.interval = intervalMinutes;
      const std::string text = calculationTime ? calculationTime : "";
      TIMEDATE configured{};
      char* p = const_cast<char*>(text.c_str());
      // Converted here and not through parseTime because the log needs the status. The default
      // that steps in is 23 * 60 + 45 = 1425 minutes after midnight.
      if (QSTATUS st = hvConvertTextToTIMEDATE(nullptr, nullptr, &p, static_cast<std::uint16_t>(text.size()),
                                               &configured)) {
        LogQsfMessage(0, "Calculation Time setting is invalid: ", text.c_str(), 0);
        char reason[300];
        std::snprintf(reason, sizeof reason, "(%d): %s", static_cast<int>(st),
                      hvnrt_text::statusText(st).c_str());
        LogQsfMessage(0, "Quillo Error", reason, 0);
        char fallback[81] = "";
        CreateTimeStringFromMinutes(kDefaultCalculationMinutes, fallback);
        parseTime(fallback, configured);
        LogQsfMessage(0, "Using default Calculation Time of:", fallback, 0);
      }
      s.configuredCalculationTime = configured;
      s.nextCalculationTime = configured;
    }
    // A service switched off and on again runs once more.
    s.running = 1;
    char name[257] = "";
    GetServerName(name);
    s.serverName = name;
    if (qcTaskShouldStop()) return;

    TIMEDATE down{};
    // Must come before the "Up" below, which would itself count as a record since the last
    // availability time and so hide the gap.
    if (GetLastAvailabilityTime(down)) LogStatus(down, "Down", s.serverName.c_str());
    LogStatus(now(), "Up", s.serverName.c_str());

    TIMEDATE last{};
    const bool known = ReadAvailabilitySetting(kLastCalculationTime, last) == 0;
    {
      Locked lock(s.parameterMutex);
      if (!known) {
        // A first run has nothing to catch up on: the present stands in for the last calculation,
        // and the first real one waits for the next configured time.
        s.lastCalculationTime = now();
        WriteAvailabilitySetting(kLastCalculationTime);
      } else {
        s.lastCalculationTime = last;
      }
      ComputeNextCalculationTime(known ? 1 : 0);
    }
    if (qcTaskShouldStop()) {
      // The "Up" is already in the log, so this early way out has to write the matching "Down".
      LogStatus(now(), "Down", s.serverName.c_str());
      return;
    }
    PublishLastReport(s.lastCalculationTime);
    GenSleep(1000);

    while (s.running) {
      // Stored once per pass, so after a sudden end the time can be about one interval old, and
      // the "Down" is dated that much too early.
      WriteAvailabilitySetting(kLastAvailabilityTime);
      TIMEDATE next{}, lastCalculation{};
      {
        Locked lock(s.parameterMutex);
        next = s.nextCalculationTime;
        lastCalculation = s.lastCalculationTime;
      }
      if (IsCalculationDue(next, lastCalculation, s.calculationDue)) {
        HVQuilloThreadInfo info;
        info.SetTitle("CalculateStatsThread");
        info.SetFunction(CalculateStatsThread);
        info.SetParams(&s.configuredCalculationTime);
        // With no thread to clear it, the flag would stay set and IsCalculationDue would keep
        // answering 0; clearing it lets the next pass try again.
        if (HVCreateQuilloThread(&info) != 1) s.calculationDue = 0;
      }
      int interval = 0;
      {
        Locked lock(s.parameterMutex);
        interval = s.interval;
      }
      // At least one step per pass, so that an interval of 0 is no busy loop.
      for (int step = 0; step < std::max(interval, 1) * kStepsPerMinute && s.running; ++step) {
        GenSleep(kStepMs);
        if (qcTaskShouldStop()) {
          s.running = 0;
          break;
        }
        Locked lock(s.parameterMutex);
        // The loop condition uses the new value at once: going from 10 minutes to 1 at step 30
        // ends the wait, since 30 is past 12.
        interval = s.interval;
        // ComputeNextCalculationTime reads the time of day from this field, which still holds its
        // last result; without the reset a changed setting would never arrive.
        s.nextCalculationTime = s.configuredCalculationTime;
        ComputeNextCalculationTime(1);
        if (s.enabled == 0) s.running = 0;
      }
    }

    // Gives a running calculation about six seconds to finish, one look a second, then goes on
    // regardless.
    for (int look = 0; look < kCalculationLooks; ++look) {
      GenSleep(1000);
      Locked lock(s.threadMutex);
      if (!s.calculationActive) break;
    }
    int enabled = 0;
    {
      Locked lock(s.parameterMutex);
      enabled = s.enabled;
    }
    // A service that was switched off, with enabled at 0, ends without a "Down" record.
    if (enabled) LogStatus(now(), "Down", s.serverName.c_str());
  } catch (...) {
    std::printf("UNKNOWN Exception caught in AvailabilityStats!!!!\n");
    std::fflush(stdout);
  }
}
