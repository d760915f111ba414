// The availability calculation: the status log walked newest first into five windows, the "Statistics
// Report" document and the statistics of the facility "Availability".
#include <quillo/qlecode.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "hvnrt/hvQuilloThread.h"
#include "hvnrt/hvlib.h"
#include "hvnrt/hvquillo.h"
#include "hvnrt/hvtext.h"
#include "hvrt/hvparam.h"
#include "hvrt/hvunit.h"
#include "hvstats/hvstats.h"
#include "hvstats_internal.h"
#include "os/text.h"

namespace hvstats_detail {
namespace {
constexpr const char* kStatusView = "Server Status Log View";
constexpr const char* kReportFailure = "Availability statistics could not be added to hvstats.qsf.";
constexpr const char* kFacility = "Availability";
// This list, kReportItems and kWindowDays are all indexed by the same window number. A change of
// order in one of them alone would publish a ratio under another window's name.
constexpr const char* kStatisticNames[kWindows] = {"Daily", "Weekly", "Monthly", "Quarterly", "Yearly"};
constexpr const char* kReportItems[kWindows] = {"Availability.Daily", "Availability.Weekly",
                                                "Availability.Monthly", "Availability.Quarterly",
                                                "Availability.Yearly"};
constexpr std::uint16_t kTypeText = 0x0500;
constexpr std::uint16_t kTypeTime = 0x0400;
constexpr std::uint16_t kStatText = 1;
constexpr std::uint16_t kStatDouble = 3;

bool startsWith(const char* text, const char* word) {
  // The length is tested first, so that the view of n characters never reaches past the end of a
  // shorter text.
  const std::size_t n = std::strlen(word);
  return std::strlen(text) >= n && os::text::asciiEqual(std::string_view(text, n), word);
}

// A text value of the view as native text, at most max bytes of it.
void nativeText(const unsigned char* value, std::uint32_t length, char* out, std::size_t size,
                std::size_t max) {
  // The value carries a length and no terminator. At most 255 bytes of it are converted, and the
  // result is then cut to max plus one for the terminator: a status with max 19 needs 20 bytes.
  char native[hvnrt_text::nativeSize(255)] = "";
  hvnrt_text::toNative(reinterpret_cast<const char*>(value), std::min<std::uint32_t>(length, 255), native,
                       sizeof native);
  os::text::copyTo(out, std::min(max + 1, size), native);
}

}  // namespace

// Gives 1 only on the call that turns due from 0 to 1, so a caller starts one calculation; it then
// gives 0 until due is cleared. The time has come when last <= next <= now: last Monday 02:00 and
// next Tuesday 02:00 give 1 at Tuesday 02:05.
int IsCalculationDue(const TIMEDATE& next, const TIMEDATE& last, std::atomic<int>& due) {
  HV_GUARD_BEGIN
  if (due) return 0;
  const TIMEDATE current = now();
  if (qcTimeCompare(&last, &next) <= 0 && qcTimeCompare(&next, &current) <= 0) {
    due = 1;
    return 1;
  }
  return 0;
  HV_GUARD_END
}

void InitAvailabilityWindows(AvailabilityWindow (&windows)[kWindows], const TIMEDATE& current) {
  HV_GUARD_BEGIN
  TIMEDATE next{};
  {
    // The lock is held only for the copy; everything after it works on the local value.
    Locked lock(state().parameterMutex);
    next = state().nextCalculationTime;
  }
  TIMEDATE end = current;
  // The windows end at the latest past occurrence of the calculation's time of day. With 02:00
  // set, a run at 02:05 ends them today at 02:00, and a run at 01:30 moves them back to yesterday
  // at 02:00.
  if (dateWithTimeOfDay(current, next, end) && qcTimeCompare(&end, &current) > 0) shiftDays(end, -1);
  for (int i = 0; i < kWindows; ++i) {
    AvailabilityWindow& w = windows[i];
    w = AvailabilityWindow{};
    w.end = end;
    w.start = end;
    shiftDays(w.start, -kWindowDays[i]);
    // The log is walked backwards, so both marks begin at the window's end. Down time found before
    // any Up record is thus measured up to that end, and a window without records keeps a covered
    // span of 0.
    w.upTime = end;
    w.lastRecordTime = end;
  }
  HV_GUARD_END
}

// An entry is a u16 count followed by that many values, each with a u16 type, a u32 length and its
// bytes. The first three must be time, server name and status. used is set only if the whole entry
// fits: a badly shaped entry returns false but can be stepped over, while a cut-off one leaves
// used as it was.
bool ReadStatusEntry(const unsigned char* summary, std::size_t size, StatusEntry& entry, std::size_t* used) {
  HV_GUARD_BEGIN
  if (size < 2) return false;
  const std::uint16_t count = quillo::getU16(summary);
  std::size_t pos = 2;
  bool shaped = count <= QCOLL_MAX_VALUES && count >= 3;
  for (std::uint16_t i = 0; i < count; ++i) {
    if (pos + 6 > size) return false;
    const std::uint16_t type = quillo::getU16(summary + pos);
    const std::uint32_t length = quillo::getU32(summary + pos + 2);
    pos += 6;
    // Compared with what remains rather than by adding to pos, so a huge length cannot overflow
    // the test.
    if (length > size - pos) return false;
    const unsigned char* value = summary + pos;
    pos += length;
    // The loop goes on even after a wrong type, because the lengths of all values are needed to
    // find the next entry. Three values of 8, 10 and 2 bytes make 2 + 3 * 6 + 20 = 40 bytes.
    if (!shaped || i > 2) continue;
    if (i == 0) {
      if (type != kTypeTime || length != 8) {
        shaped = false;
        continue;
      }
      TIMEDATE t{quillo::getU32(value), quillo::getU32(value + 4)};
      std::string text = timeText(t);
      text.copy(entry.time, sizeof entry.time - 1);
      entry.time[std::min(text.size(), sizeof entry.time - 1)] = 0;
    } else if (type != kTypeText) {
      shaped = false;
    } else if (i == 1) {
      nativeText(value, length, entry.serverName, sizeof entry.serverName, 255);
    } else {
      nativeText(value, length, entry.status, sizeof entry.status, 19);
    }
  }
  if (used) *used = pos;
  return shaped;
  HV_GUARD_END
}

double DownMinutes(const TIMEDATE& upTime, const TIMEDATE& t, const TIMEDATE& start) {
  // Down time from before the window is cut off: down at 10:00, up at 10:30 and a window starting
  // at 10:10 give 20 minutes. A negative span counts as 0.
  const TIMEDATE& from = qcTimeCompare(&t, &start) > 0 ? t : start;
  return std::max(0.0, qcTimeDiffFloat(&upTime, &from) / 60.0);
}

double WindowMinutes(const AvailabilityWindow& w, double nominalMinutes) {
  // A record before the start shows that the log covers the whole window. Otherwise only the
  // covered part counts: a weekly window over a log of two days has 2,880 minutes, not 10,080.
  if (qcTimeCompare(&w.lastRecordTime, &w.start) < 0) return nominalMinutes;
  return qcTimeDiffFloat(&w.end, &w.lastRecordTime) / 60.0;
}

// Records must arrive newest first. An Up moves upTime back, and the Down met next closes the
// outage: Up at 10:30 and then Down at 10:00 add 30 minutes. A further, older Down adds nothing,
// and any other status changes only lastRecordTime.
void AccountStatusRecord(AvailabilityWindow& w, const StatusEntry& entry) {
  HV_GUARD_BEGIN
  if (w.done) return;
  TIMEDATE t{};
  if (!parseTime(entry.time, t)) return;
  if (qcTimeCompare(&t, &w.end) > 0) return;
  const bool up = startsWith(entry.status, "Up");
  const bool down = startsWith(entry.status, "Down");
  if (startsWith(w.lastStatus, "Up")) {
    if (up) {
      w.upTime = t;
    } else if (down) {
      w.downMinutes += DownMinutes(w.upTime, t, w.start);
      std::strcpy(w.lastStatus, "Down");
    }
  } else if (std::strcmp(w.lastStatus, "Down") == 0 && up) {
    w.upTime = t;
    std::strcpy(w.lastStatus, "Up");
  }
  // Tested only after the record has been counted, because a Down from before the start may begin
  // an outage that reaches into the window. lastRecordTime is still set below, which is how
  // WindowMinutes sees that the start was passed.
  if (qcTimeCompare(&t, &w.start) < 0) w.done = 1;
  w.lastRecordTime = t;
  HV_GUARD_END
}

bool AllWindowsDone(const AvailabilityWindow (&windows)[kWindows]) {
  return std::all_of(std::begin(windows), std::end(windows),
                     [](const AvailabilityWindow& w) { return w.done; });
}

// Gives 0 when all windows are done or the view has ended, 1 when the task is to stop, otherwise
// the error. After anything but 0 the windows are incomplete and must not be used. The walk relies
// on the view listing the newest records first.
QSTATUS StatusLogViewSearch(AvailabilityWindow (&windows)[kWindows]) {
  HV_GUARD_BEGIN
  Handles c;
  QSTATUS st = openLogged(c, databasePath(statusDatabase()), "(StatusLogViewSearch) FILE PATH/NAME - ",
                          kReportFailure, true);
  if (st) return st;
  QNOTEID view = 0;
  if ((st = hvQIFFindDesignNote(c.db.get(), kStatusView, QNOTE_CLASS_VIEW, &view))) {
    LogQsfMessage(1, "QIFFindDesignNote failed.", kReportFailure, st);
    LogQsfMessage(0, (hvnrt_text::statusText(st) + ": ").c_str(), kStatusView, 0);
    return st;
  }
  if ((st = qcCollectionOpen(c.db.get(), view, 0, c.collection.put()))) {
    c.collection.release();
    LogQsfMessage(0, hvnrt_text::statusText(st).c_str(), "", 0);
    return st;
  }
  const std::string& self = state().serverName;
  std::uint32_t position = 0;
  QBOOL more = 1;
  while (more) {
    if (qcTaskShouldStop()) return 1;
    // The buffer of the previous pass has to be closed before put() takes a new one; its memory
    // lock already ended with that pass.
    c.buffer.close();
    std::uint32_t count = 0;
    if ((st = qcCollectionRead(c.collection.get(), &position, 0, QCOLL_SUMMARY, c.buffer.put(), &count,
                               &more))) {
      c.buffer.release();
      LogQsfMessage(0, hvnrt_text::statusText(st).c_str(), "", 0);
      return st;
    }
    const quillo::MemLock lock(c.buffer.get());
    const auto* data = lock.as<unsigned char>();
    const std::size_t size = data ? qcMemSize(c.buffer.get()) : 0;
    std::size_t at = 0;
    bool finished = false;
    for (std::uint32_t i = 0; data && i < count && !finished; ++i) {
      StatusEntry entry;
      std::size_t used = 0;
      const bool read = ReadStatusEntry(data + at, size - at, entry, &used);
      // Without a length there is no way to find the next entry, so the rest of this buffer is
      // left and the walk goes on with the next one.
      if (used == 0) break;
      at += used;
      if (read && os::text::asciiEqual(entry.serverName, self))
        for (AvailabilityWindow& w : windows) AccountStatusRecord(w, entry);
      // Once every window has been passed, the older part of the log is not read at all.
      finished = AllWindowsDone(windows);
    }
    if (finished) break;
  }
  return 0;
  HV_GUARD_END
}

void AddStatisticsReport(const TIMEDATE& time, const double (&ratios)[kWindows], const char* serverName) {
  HV_GUARD_BEGIN
  Handles c;
  QSTATUS st =
      openLogged(c, databasePath(kStatsDb), "(AddStatisticsReport) FILE PATH/NAME - ", kReportFailure, false);
  if (st) return;
  if ((st = QSFNoteCreate(c.db.get(), c.note.put()))) {
    c.note.release();
    LogQsfMessage(1, "QSFNoteCreate failed.", kReportFailure, st);
    return;
  }
  // A failed item ends the method before QSFNoteUpdate, so no report with missing values is saved.
  auto failed = [](QSTATUS s, const char* what) { logItemFailure(s, kReportFailure, what); };
  if ((st = hvQSFItemSetText(c.note.get(), "Form", "Statistics Report", 0xFFFF)))
    return failed(st, ": Could not set Form");
  if ((st = hvQSFItemSetText(c.note.get(), "Server.Name", serverName, 0xFFFF)))
    return failed(st, ": Could not set ServerName");
  if ((st = hvQSFItemSetTime(c.note.get(), "Availability.Time", &time)))
    return failed(st, ": Could not set Availability.Time");
  for (int i = 0; i < kWindows; ++i)
    if ((st = hvQSFItemSetNumber(c.note.get(), kReportItems[i], &ratios[i])))
      return failed(st, (std::string(": Could not set ") + kReportItems[i]).c_str());
  if ((st = QSFNoteUpdate(c.note.get(), 1))) {
    LogQsfMessage(1, "QSFNoteUpdate failed. ", kReportFailure, st);
    LogQsfMessage(0, hvnrt_text::statusText(st).c_str(), "", 0);
  }
  HV_GUARD_END
}

void PublishAvailabilityStats(const TIMEDATE& time, const double (&ratios)[kWindows]) {
  HV_GUARD_BEGIN
  const std::string text = timeText(time);
  hvStatUpdate(kFacility, "Time", 1, kStatText, text.c_str());
  for (int i = 0; i < kWindows; ++i) {
    // The report keeps fractions, the statistics show percent: 0.995 is published as 99.5.
    const double percent = ratios[i] * 100.0;
    hvStatUpdate(kFacility, kStatisticNames[i], 1, kStatDouble, &percent);
  }
  HV_GUARD_END
}

QSTATUS ReadLatestReport(SearchContext& context) {
  HV_GUARD_BEGIN
  quillo::DbHandle db;
  const std::string path = databasePath(context.database ? context.database : kStatsDb);
  if (QSTATUS st = hvQSFDbOpen(path.c_str(), db.put())) return st;
  QNOTEID id = 0;
  for (QBOOL first = 1; qcIdTableNext(context.ids, first, &id); first = 0) {
    quillo::NoteHandle note;
    // A note that cannot be opened is passed over and the search for the latest report continues.
    if (QSFNoteOpen(db.get(), id, 0, note.put())) continue;
    char name[256] = "";
    hvQSFItemGetText(note.get(), "Server.Name", name, sizeof name);
    TIMEDATE when{};
    // A report without a server name is accepted as this server's own. Only a strictly later time
    // replaces the one found, so of two equal times the first stays.
    if ((!name[0] || os::text::asciiEqual(name, state().serverName)) &&
        hvQSFItemGetTime(note.get(), "Availability.Time", &when) &&
        (!context.reportFound || qcTimeCompare(&when, &context.reportTime) > 0)) {
      context.reportFound = true;
      context.reportTime = when;
      for (int i = 0; i < kWindows; ++i) {
        // A missing item counts as full availability. All windows are overwritten, so no value of
        // an older report remains.
        double v = 1;
        context.ratios[i] = hvQSFItemGetNumber(note.get(), kReportItems[i], &v) ? v : 1;
      }
    }
  }
  return 0;
  HV_GUARD_END
}

void PublishLastReport(const TIMEDATE& lastCalculation) {
  HV_GUARD_BEGIN
  SearchContext context;
  context.mode = 2;
  // The report is written to hvstats.qsf whichever database keeps the status log, so it is read there.
  context.database = kStatsDb;
  context.since = lastCalculation;
  // If the search fails, nothing is published. If it succeeds without finding a report, the ratios
  // already in the context go out with the current time.
  if (StatsDBSearch(context, "SELECT Form = \"Statistics Report\"") != 0) return;
  PublishAvailabilityStats(context.reportFound ? context.reportTime : now(), context.ratios);
  HV_GUARD_END
}

void CalculateAvailability() {
  HV_GUARD_BEGIN
  State& s = state();
  if (qcTaskShouldStop()) return;
  const TIMEDATE current = now();
  AvailabilityWindow windows[kWindows];
  InitAvailabilityWindows(windows, current);
  if (StatusLogViewSearch(windows) != 0) {
    // The times stay as they are after a failed walk; only the due mark is cleared, so that a
    // later check can set it again.
    s.calculationDue = 0;
    return;
  }
  {
    Locked lock(s.parameterMutex);
    s.lastCalculationTime = current;
    WriteAvailabilitySetting(kLastCalculationTime);
    // The day is added to the planned time and not to the current one, so a late run does not
    // shift the time of day.
    shiftDays(s.nextCalculationTime, 1);
  }
  double ratios[kWindows];
  for (int i = 0; i < kWindows; ++i) {
    const double nominal = kWindowDays[i] * 1440.0;
    const double minutes = WindowMinutes(windows[i], nominal);
    // A window the log does not reach at all knows of no down time.
    const double ratio = minutes > 0 ? (minutes - windows[i].downMinutes) / minutes : 1.0;
    ratios[i] = std::clamp(ratio, 0.0, 1.0);
  }
  AddStatisticsReport(current, ratios, s.serverName.c_str());
  PublishAvailabilityStats(current, ratios);
  // Cleared last, so that the mark stands for as long as the report and the statistics are being
  // written.
  s.calculationDue = 0;
  HV_GUARD_END
}

}  // namespace hvstats_detail

using namespace hvstats_detail;

HVSTATS_API void* CalculateStatsThread(OQQuilloSession&, void*, const int&) {
  HV_GUARD_BEGIN
  State& s = state();
  // Must come before the first use of threadMutex.
  ensureLocks();
  const QHANDLE line = hvAddInCreateStatusLine("Halvern Monitor");
  hvAddInSetStatusLine(line, "Calculating availability stats");
  {
    Locked lock(s.threadMutex);
    // The mutex guards only the change of the flag and is not held during the calculation, so
    // others can read the flag meanwhile.
    s.calculationActive = 1;
  }
  try {
    CalculateAvailability();
  } catch (...) {
    // An exception needs the same two steps as the normal end, clearing the flag and deleting the
    // status line, before it is passed on; otherwise the calculation would seem to run for ever.
    Locked lock(s.threadMutex);
    s.calculationActive = 0;
    qcStatusLineDelete(line);
    throw;
  }
  {
    Locked lock(s.threadMutex);
    s.calculationActive = 0;
  }
  qcStatusLineDelete(line);
  return nullptr;
  HV_GUARD_END
}
