// The Database trigger's scan and the examination of the watched item.
#include "evaluators/dbscan.h"
#include <quillo/qhandles.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "agent.h"
#include "evalutil.h"
#include "hvnrt/hvlib.h"
#include "hvnrt/hvquillo.h"
#include "hvnrt/hvtext.h"
#include "hvnrt/hvtrigstate.h"
#include "hvrt/hvfunc.h"
#include "hvrt/hvunit.h"
#include "os/text.h"
#include "outcome.h"
#include "params.h"

namespace {
// Counts searches that really ran, as searchCycleDatabase reports through its ran flag. Atomic
// because scans of different threads add to it.
std::atomic<std::uint64_t> g_searches{0};

// The agent's own log lines never count as matches of "contains".
constexpr const char* kOwnLinePrefix = "Halvern Monitor : >>>>>";

trigState* stateOf(const trigger_info* t) {
  return t->currentState;
}

void trace(const std::string& text, const std::string& detail) {
  if (agentSettings()->debug == 0) return;
  AppendAgentLog(text, detail);
}

const ScanWatcher& findWatcher(ScanContext& c, const trigger_info* t);

// The facts of a trigger that hold for its whole scan, worked out the first time the scan meets it.
inline const ScanWatcher& watcherOf(ScanContext& c, const trigger_info* t) {
  // Consecutive lines are mostly judged for the same trigger, so the last watcher is remembered.
  // The pointer leads into c.watchers, whose entries must therefore keep their addresses while
  // others are added.
  if (c.watched == t && c.watcher) return *c.watcher;
  return findWatcher(c, t);
}

const ScanWatcher& findWatcher(ScanContext& c, const trigger_info* t) {
  // Only the first meeting fills the entry. A change to the trigger's field name or value during
  // the scan would not be noticed.
  auto [at, added] = c.watchers.try_emplace(t);
  ScanWatcher& w = at->second;
  if (added) {
    const DATABASE_TRIGGER_INFO& d = t->condition.database;
    w.onLog = isLogDatabase(d.dbname);
    w.eventsItem = sameFolded(d.fieldname, agent().eventItemName);
    w.bodyItem = sameFolded(d.fieldname, "Body");
    w.eventsNamed = sameFolded(d.fieldname, "Events");
    // The events item of the log database, split at carriage returns (platform builds from 173 on).
    w.splitsLines = HVGetQuilloVersion() >= 173 && w.onLog && w.eventsItem;
    os::text::lower(d.FieldValue, w.folded);
  }
  c.watched = t;
  c.watcher = &w;
  return w;
}

// The kinds of log document the note's form names, read when first asked for.
void classifyForm(ScanContext& c) {
  // ExamineNote clears formRead for each note; without that, the flags of the previous note would
  // be used.
  if (c.formRead) return;
  c.formRead = true;
  c.form[0] = 0;
  std::uint16_t n = c.noteOf ? cycleItemGetText(*c.noteOf, "Form", c.form, sizeof c.form - 1)
                             : hvQSFItemGetText(c.note, "Form", c.form, sizeof c.form - 1);
  // The index is capped at the last byte, so the terminator stays inside the buffer whatever
  // length is returned.
  c.form[std::min<std::size_t>(n, sizeof c.form - 1)] = 0;
  const std::string_view form = c.form;
  const auto is = [](std::string_view text, std::string_view name) { return sameFolded(text, name); };
  c.formEvents = is(form, "Events");
  // Passthru and NNTP are matched as prefixes, the other forms by their whole name.
  c.formPassthru = form.size() >= 8 && is(form.substr(0, 8), "Passthru");
  c.formMail = is(form, "Mail Routing");
  c.formActivity =
      is(form, "Replication") || is(form, "Session") || (form.size() >= 4 && is(form.substr(0, 4), "NNTP"));
}

enum class LogDoc { Other, General, Mail, Activity };

// The kind depends on the form and the watched item together: an Events form is General for the
// events item but Other for Body, while a Session form is Activity for Body but Other for the
// events item. General and Mail lines are dated one by one; Activity and Other go by their
// document.
LogDoc judgeDocumentKind(ScanContext& c, const trigger_info* t) {
  const ScanWatcher& w = watcherOf(c, t);
  // Only the log's items tell its documents apart.
  if (!w.eventsItem && !w.bodyItem && !w.eventsNamed) return LogDoc::Other;
  classifyForm(c);
  if ((c.formEvents && w.eventsItem) || (c.formPassthru && w.bodyItem)) return LogDoc::General;
  if (c.formMail && w.eventsItem) return LogDoc::Mail;
  if (c.formActivity && (w.eventsNamed || w.bodyItem)) return LogDoc::Activity;
  return LogDoc::Other;
}

// The kind of log document the current note is for a trigger, kept for the trigger's lines of the note.
LogDoc logDocumentKind(ScanContext& c, const trigger_info* t) {
  // The answer is keyed by trigger and note serial. ExamineNote raises the serial, which makes the
  // kept kind stale without resetting it.
  if (c.kindTrigger != t || c.kindNote != c.noteSerial) {
    c.kind = static_cast<int>(judgeDocumentKind(c, t));
    c.kindTrigger = t;
    c.kindNote = c.noteSerial;
  }
  return static_cast<LogDoc>(c.kind);
}

const std::string& foldedText(ScanLine& line) {
  // folded may already point at the lines shared by the cycle. Otherwise it points at the line's
  // own member, so a line must not be copied or moved once folded; ExamineTextField finishes
  // splitting before anything is folded.
  if (!line.folded) {
    os::text::lower(line.text, line.ownFold);
    line.folded = &line.ownFold;
  }
  return *line.folded;
}

// Marks the trigger true at most once per scan: armed is set by QuilloSearch and cleared here, so
// later matches change nothing. Firing is left to the end of QuilloSearch, when the stamps are up
// to date.
void makeTrue(trigger_info* t) {
  if (!t->armed) return;
  if (trigState* st = stateOf(t)) st->trueThisCycle = 1;
  t->armed = 0;
}

// The time of a prefix: converted, or kind 1037 after one retry without its last two characters. A scan
// converts each prefix once: the triggers that share it read the same lines.
QSTATUS convertPrefix(const ScanContext& c, const char* line, TIMEDATE* out) {
  std::string prefix(line, strnlen(line, c.timeWidth));
  auto known = c.prefixTimes.find(prefix);
  // Failed conversions are kept too, with their status, so an unreadable prefix is tried once per
  // scan and not for each line.
  if (known != c.prefixTimes.end()) {
    *out = known->second.second;
    return known->second.first;
  }
  TIMEDATE time = *out;
  QSTATUS st = textToTime(prefix, &time);
  // A 19-character prefix that gives 1037 is tried again with its first 17 characters. Other
  // errors are final.
  if (st == 1037 && prefix.size() >= 2) st = textToTime(prefix.substr(0, prefix.size() - 2), &time);
  *out = time;
  c.prefixTimes.emplace(std::move(prefix), std::make_pair(st, time));
  return st;
}

// The same, once per line for all the triggers that judge it; out keeps its value when the line's
// conversion failed before any time was read (as the conversion leaves it).
QSTATUS prefixTime(const ScanContext& c, ScanLine& line, TIMEDATE* out) {
  // line.time starts from the caller's value. lineOrder later relies on line.time being exactly
  // what was handed out here.
  if (!line.timeRead) {
    line.time = *out;
    line.timeStatus = convertPrefix(c, line.text, &line.time);
    line.timeRead = true;
  }
  *out = line.time;
  return line.timeStatus;
}

bool hasTimePrefix(const char* line) {
  // A cheap filter only: "12 users" passes it and is left for the conversion to reject. The cast
  // is needed because isdigit is undefined for negative char values.
  return line[0] && line[0] != '>' && std::isdigit(static_cast<unsigned char>(line[0]));
}

// qcTimeCompare; the same value compares equal without the conversion.
int compareTimes(const TIMEDATE& a, const TIMEDATE& b) {
  if (a.lo == b.lo && a.hi == b.hi) return 0;
  return qcTimeCompare(&a, &b);
}

bool sameTime(const TIMEDATE& a, const TIMEDATE& b) {
  return compareTimes(a, b) == 0;
}

// The order of the line's time (as prefixTime gave it) against another time, kept for the next trigger.
int lineOrder(ScanLine& line, const TIMEDATE& lineTime, const TIMEDATE& other) {
  // The kept orders belong to the line's own time. A line dated by a default time, as logEventTime
  // may do, has to be compared afresh.
  if (lineTime.lo != line.time.lo || lineTime.hi != line.time.hi) return compareTimes(lineTime, other);
  for (int i = 0; i < line.ordersKept; ++i)
    if (line.orders[i].with.lo == other.lo && line.orders[i].with.hi == other.hi) return line.orders[i].order;
  const int order = compareTimes(lineTime, other);
  // Two results are kept. A third time overwrites slot 1, and slot 0 stays for the rest of the
  // line's life.
  ScanLine::Order& kept = line.orders[line.ordersKept < 2 ? line.ordersKept++ : 1];
  kept.with = other;
  kept.order = order;
  return order;
}

void RecordFieldMatch(ScanContext& c, const char* value) {
  trigger_info* t = c.current;
  DATABASE_TRIGGER_INFO& d = t->condition.database;
  os::text::copyTo(d.foundValue, textOf(value));
  ++d.matchCount;
  // For "does not contain" a match is evidence against the trigger. It is only counted here, and
  // QuilloSearch decides after the last note.
  if (d.condition == HV_COND_NOT_CONTAINS) {
    ++t->scanCounter;
    return;
  }
  if (t->occurrencesLeft > 0) --t->occurrencesLeft;
  // With occurrences at 3 the counter goes 2, 1, 0 and the third match makes the trigger true.
  // With 0 the first match does.
  if (t->occurrencesLeft < 1) makeTrue(t);
}

bool IsNewLogEvent(ScanContext& c, ScanLine& line, const TIMEDATE& lineTime, const TIMEDATE& saved) {
  classifyForm(c);
  const trigState* st = stateOf(c.current);
  const int ci = conditionSlot(c.current);
  const bool same = lineOrder(line, lineTime, saved) == 0;
  // Log times repeat within their resolution, so lines at the saved time are told apart by count.
  // If the last scan counted two lines at that time, the first two met now (counts 0 and 1) are
  // old and the third (count 2) is new. This needs the count of the lines before this one, so the
  // line must be judged before it is tracked. The caller has already ruled out earlier times.
  if (c.formEvents || c.formPassthru) return !(same && c.linesAtSavedGeneral < st->eventSameTime[ci]);
  if (c.formMail) return !(same && c.linesAtSavedMail < st->mailSameTime[ci]);
  return true;
}

bool hasFinishTime(ScanContext& c) {
  // Three states: -1 is not read yet (set by ExamineNote for each note), 0 absent, 1 present. The
  // item is read at most once per note.
  if (c.finishTime < 0) {
    TIMEDATE t{};
    c.finishTime = hvQSFItemGetTime(c.note, "FinishTime", &t) != 0 ? 1 : 0;
  }
  return c.finishTime == 1;
}

void logEventTime(const ScanContext& c, ScanLine& line, const TIMEDATE& defaultTime, TIMEDATE* out) {
  *out = defaultTime;
  if (!hasTimePrefix(line.text)) return;
  // Converted into a local, so a failed conversion cannot disturb the default already in out. A
  // continuation line without a time thus takes the default time.
  TIMEDATE t{};
  if (prefixTime(c, line, &t) == 0) *out = t;
}

// Decides whether a line whose text matched also counts by time. Scope 0 takes it at once, scope 1
// takes what is new since the last scan, scope 2 what lies in the daily window; other scopes
// record nothing. It reads the counters TrackLatestLogEvent keeps, as they stood before this line.
void AcceptFieldMatch(ScanContext& c, ScanLine& line) {
  const char* value = line.text;
  trigger_info* t = c.current;
  const DATABASE_TRIGGER_INFO& d = t->condition.database;
  trigState* st = stateOf(t);
  const int ci = conditionSlot(t);
  const bool onLog = watcherOf(c, t).onLog;
  // Outside the log database a document is Other even when its form carries a log form's name, and
  // its modified time decides.
  const LogDoc kind = onLog ? logDocumentKind(c, t) : LogDoc::Other;
  switch (d.Scope) {
    case 0:
      RecordFieldMatch(c, value);
      return;
    case 1: {
      if (kind == LogDoc::General || kind == LogDoc::Mail) {
        const TIMEDATE& saved = kind == LogDoc::General ? st->eventStamp[ci] : st->mailStamp[ci];
        TIMEDATE lineTime{};
        logEventTime(c, line, c.latestGeneral, &lineTime);
        // Equality is let through because more lines may have been written at the saved time after
        // the last scan; IsNewLogEvent then separates old from new.
        if (lineOrder(line, lineTime, saved) >= 0 && IsNewLogEvent(c, line, lineTime, saved)) {
          RecordFieldMatch(c, value);
          if (c.debug) {
            const char* words = kind == LogDoc::General ? "Misc Event" : "Mail Event";
            debugTrace(formatText("MATCH on %s %s %s\n", words, timeText(lineTime).c_str(), value));
            AppendAgentLog(kind == LogDoc::General ? "MATCH on MiscEvent " : "MATCH on Mail Event ",
                           t->basic.Description);
            AppendAgentLog(value, "QuilloSearch");
          }
        }
      } else if (kind == LogDoc::Activity) {
        // An activity document counts only once it has a FinishTime; until then its lines are
        // passed over.
        if (hasFinishTime(c)) RecordFieldMatch(c, value);
      } else {
        // The search starts a second before the stamp, for the log lines of that second; a document changed
        // no later than the stamp was judged by the previous scan.
        TIMEDATE modified{};
        qcNoteHeaderGet(c.note, QHDR_MODIFIED, &modified);
        if (qcTimeCompare(&modified, &st->eventStamp[ci]) > 0) RecordFieldMatch(c, value);
      }
      return;
    }
    case 2: {
      if (kind == LogDoc::General || kind == LogDoc::Mail) {
        TIMEDATE lineTime{};
        logEventTime(c, line, c.latestGeneral, &lineTime);
        // Both ends of the window are excluded.
        if (qcTimeCompare(&lineTime, &c.windowStart) > 0 && qcTimeCompare(&lineTime, &c.windowEnd) < 0)
          RecordFieldMatch(c, value);
      } else if (kind == LogDoc::Other || (kind == LogDoc::Activity && hasFinishTime(c))) {
        // A finished activity counts by when its document changed, as other documents do: its lines tell
        // what happened in the session, not when the session ended.
        TIMEDATE modified{};
        qcNoteHeaderGet(c.note, QHDR_MODIFIED, &modified);
        // Only the end is tested. The start was already applied by the search, which QuilloSearch
        // begins at windowStart.
        if (qcTimeCompare(&modified, &c.windowEnd) < 0) RecordFieldMatch(c, value);
      }
      return;
    }
    default:
      return;
  }
}

// The text conditions compare the line and the value folded alike (as the case-blind comparisons and
// searches do), each folded once for the scan.
void CompareTextValue(ScanContext& c, ScanLine& line) {
  const DATABASE_TRIGGER_INFO& d = c.current->condition.database;
  const std::string& value = watcherOf(c, c.current).folded;
  bool hit = false;
  // The order conditions compare text character by character, not as numbers: "9" is greater than
  // "10".
  switch (d.condition) {
    case HV_COND_EQUAL:
      hit = foldedText(line) == value;
      break;
    case HV_COND_NOT_EQUAL:
      hit = foldedText(line) != value;
      break;
    case HV_COND_GREATER:
      hit = foldedText(line).compare(value) > 0;
      break;
    case HV_COND_LESS:
      hit = foldedText(line).compare(value) < 0;
      break;
    case HV_COND_CONTAINS:
      hit = foldedText(line).find(value) != std::string::npos && !std::strstr(line.text, kOwnLinePrefix);
      break;
    case HV_COND_NOT_CONTAINS:
      // Looks for the text being present, as "contains" does: RecordFieldMatch counts these hits
      // and absence is judged after the scan. The agent's own lines are not excluded here.
      hit = foldedText(line).find(value) != std::string::npos;
      break;
    default:
      break;
  }
  if (hit) AcceptFieldMatch(c, line);
}

// Follows the newest event time of the log lines for the next scan's stamps.
void TrackLatestLogEvent(ScanContext& c, ScanLine& scanned) {
  const char* line = scanned.text;
  trigger_info* t = c.current;
  // The counters feed the log stamps only, so documents of other databases, and log documents that
  // are neither General nor Mail, leave them alone.
  if (!watcherOf(c, t).onLog) return;
  const LogDoc kind = logDocumentKind(c, t);
  if (kind != LogDoc::General && kind != LogDoc::Mail) return;
  const bool general = kind == LogDoc::General;
  TIMEDATE& latest = general ? c.latestGeneral : c.latestMail;
  std::int32_t& atLatest = general ? c.linesAtLatestGeneral : c.linesAtLatestMail;
  std::int32_t& atSaved = general ? c.linesAtSavedGeneral : c.linesAtSavedMail;
  const trigState* st = stateOf(t);
  const int ci = conditionSlot(t);
  const TIMEDATE& saved = general ? st->eventStamp[ci] : st->mailStamp[ci];
  if (hasTimePrefix(line)) {
    TIMEDATE lineTime{};
    if (prefixTime(c, scanned, &lineTime) != 0) {
      // A prefix that does not read as a time continues the newest event.
      ++atLatest;
      return;
    }
    // A time equal to the newest adds a line to it, and a later one restarts the count at 1: from
    // 10:00, lines at 10:00, 10:00 and 10:05 give 10:05 with one line. An earlier time changes
    // nothing.
    const int order = lineOrder(scanned, lineTime, latest);
    if (order == 0) {
      ++atLatest;
    } else if (order > 0) {
      latest = lineTime;
      atLatest = 1;
      if (c.debug > 1)
        AppendAgentLog(formatText("Latest Event %s.", std::string(line, strnlen(line, c.timeWidth)).c_str()),
                       "QuilloSearch");
    }
    // Counted apart from the newest event: a line at the saved time counts even when later events
    // have already been seen, because IsNewLogEvent compares this number with the last scan's.
    if (lineOrder(scanned, lineTime, saved) == 0) ++atSaved;
    return;
  }
  // A line without a time belongs to the newest event. It is also counted at the saved stamp when
  // the newest event is exactly that stamp, which keeps both counts consistent from scan to scan.
  const int order = compareTimes(saved, latest);
  if (order <= 0) ++atLatest;
  if (order == 0) ++atSaved;
}

// The common step of the number and time examiners: the newest modified time plus one second.
void advanceLatestTime(ScanContext& c) {
  TIMEDATE modified{};
  if (qcNoteHeaderGet(c.note, QHDR_MODIFIED, &modified) != 0) return;
  if (qcTimeCompare(&modified, &c.latestGeneral) > 0) {
    // A document modified at 10:00:05 makes the newest time 10:00:06. A scope 1 search starts one
    // second before its stamp, so the next one begins at 10:00:05 again.
    qcTimeShift(&modified, 1, 0, 0, 0, 0, 0);
    c.latestGeneral = modified;
  }
}

void compareNumeric(ScanContext& c, double value) {
  const DATABASE_TRIGGER_INFO& d = c.current->condition.database;
  // Rejects the text conditions and unknown kinds before any value is converted.
  if (d.condition > HV_COND_RANGE || d.condition < 0) return;
  const double threshold = SizeToBytes(leadingNumber(d.FieldValue), d.ValueUnits);
  const double low = SizeToBytes(leadingNumber(d.Between), d.BetweenUnits);
  const double high = SizeToBytes(leadingNumber(d.And), d.AndUnits);
  // The occurrences setting plays no part for numbers: the first value that satisfies the
  // condition makes the trigger true. All three limits were first brought to one unit, each by its
  // own unit setting.
  if (compareNumber(d.condition, value, threshold, low, high, false)) makeTrue(c.current);
}

void ExamineNumericField(ScanContext& c, const char* item) {
  HV_GUARD_BEGIN
  DATABASE_TRIGGER_INFO& d = c.current->condition.database;
  double value = 0;
  if (QSFItemGetNumber(c.note, item, &value)) {
    // The text is for display, padded to ten characters with six significant digits: 1234567
    // becomes "1.23457e+06". The comparison uses the full value.
    os::text::copyTo(d.foundValue, formatText("%10g", value));
    // A trigger value that is not a number compares nothing and leaves the newest time as it was.
    if (IsNumericText(d.FieldValue)) {
      advanceLatestTime(c);
      compareNumeric(c, value);
    }
  }
  if (agentSettings()->debug)
    AppendAgentLog(formatText("Number field '%s' found. value = '%s'.", item, d.foundValue),
                   "ExamineNumericField");
  HV_GUARD_END
}

std::string renderItem(const ScanContext& c, const char* item, char separator) {
  char buf[500] = "";
  // The result is limited to what fits 499 characters, and the length is capped again in case the
  // call reports more.
  std::uint16_t n = hvQSFItemConvertToText(c.note, item, buf, sizeof buf, separator);
  return std::string(buf, std::min<std::size_t>(n, sizeof buf - 1));
}

// The blank-separated tokens of a list item, each the foundValue in turn (traced), until each returns false.
template <typename Each>
void forEachToken(ScanContext& c, const char* item, const char* traceFormat, const char* detail, Each each) {
  DATABASE_TRIGGER_INFO& d = c.current->condition.database;
  const std::string text = renderItem(c, item, ' ');
  if (text.empty()) return;
  // Done once per item, before the tokens: all of them share the document's modified time.
  advanceLatestTime(c);
  for (const std::string& token : os::text::splitEntries(text, " ")) {
    os::text::copyTo(d.foundValue, token);
    trace(formatText(traceFormat, item, token.c_str()), detail);
    if (!each(token)) break;
  }
}

void ExamineNumericRange(ScanContext& c, const char* item) {
  HV_GUARD_BEGIN
  forEachToken(c, item, "multi-valued numeric field '%s' found. value = %s.", "ExamineNumericRange",
               [&](const std::string& token) {
                 // The trigger's own value does not change between tokens, so a non-numeric one
                 // ends the walk at the first.
                 if (!IsNumericText(c.current->condition.database.FieldValue)) return false;
                 compareNumeric(c, leadingNumber(token.c_str()));
                 return true;
               });
  HV_GUARD_END
}

// Compares one time value; false when the value does not read as a time (the examiner stops).
bool compareTime(ScanContext& c, const std::string& value) {
  const DATABASE_TRIGGER_INFO& d = c.current->condition.database;
  // An asterisk accepts whatever the item holds, without reading it as a time.
  if (d.FieldValue[0] == '*') {
    makeTrue(c.current);
    return true;
  }
  TIMEDATE found{};
  // The return value tells whether the text could be read, not whether it matched. forEachToken
  // stops on false.
  if (textToTime(value, &found) != 0) return false;
  TIMEDATE reference{}, low{}, high{};
  bool hit = false;
  // Both ends of the range are included: a time equal to Between or And is a hit.
  if (d.condition == HV_COND_RANGE) {
    // Bounds that do not read as times compare nothing.
    if (textToTime(d.Between, &low) == 0 && textToTime(d.And, &high) == 0)
      hit = qcTimeCompare(&low, &found) <= 0 && qcTimeCompare(&high, &found) >= 0;
  } else if (textToTime(d.FieldValue, &reference) == 0) {
    const int order = qcTimeCompare(&found, &reference);
    hit = (d.condition == HV_COND_EQUAL && order == 0) || (d.condition == HV_COND_NOT_EQUAL && order != 0) ||
          (d.condition == HV_COND_GREATER && order > 0) || (d.condition == HV_COND_LESS && order < 0);
  }
  if (hit) makeTrue(c.current);
  return true;
}

void ExamineTimeField(ScanContext& c, const char* item) {
  DATABASE_TRIGGER_INFO& d = c.current->condition.database;
  // The whole rendered text is one value here, whereas the range examiner below judges each
  // blank-separated token.
  const std::string text = renderItem(c, item, ' ');
  if (text.empty()) return;
  trace(formatText("Time field '%s' found. value = %s.", item, text.c_str()), "ExamineTimeField");
  advanceLatestTime(c);
  os::text::copyTo(d.foundValue, text);
  compareTime(c, text);
}

void ExamineTimeRangeField(ScanContext& c, const char* item) {
  forEachToken(c, item, "Time range field '%s' found. value = '%s'.", "ExamineTimeRangeField",
               [&](const std::string& token) { return compareTime(c, token); });
}

// A copy of the three counters that tracking moves, for General or Mail. takeStep puts such a copy
// back.
ScanContext::TrackStep trackStep(const ScanContext& c, bool general) {
  if (general) return {c.latestGeneral, c.linesAtLatestGeneral, c.linesAtSavedGeneral};
  return {c.latestMail, c.linesAtLatestMail, c.linesAtSavedMail};
}

void takeStep(ScanContext& c, bool general, const ScanContext::TrackStep& step) {
  (general ? c.latestGeneral : c.latestMail) = step.latest;
  (general ? c.linesAtLatestGeneral : c.linesAtLatestMail) = step.atLatest;
  (general ? c.linesAtSavedGeneral : c.linesAtSavedMail) = step.atSaved;
}

// Judges the note's lines for one trigger and follows the newest log event through them. The newest event
// moves with the lines alone, and the lines at the saved stamp count by that stamp: triggers of the same
// stamp take the same steps through a note, so the first one's are kept and the next ones take them over,
// unless each step is traced.
void judgeLines(ScanContext& c, trigger_info* t, LogDoc kind, const TIMEDATE& base) {
  std::vector<ScanLine>& split = c.lines;
  const trigState* st = stateOf(t);
  const bool general = kind == LogDoc::General;
  // Tracking pays only where TrackLatestLogEvent moves the counters. Above debug level 1 every new
  // event is logged, so each trigger has to take its steps itself.
  const bool tracked =
      st && (general || kind == LogDoc::Mail) && watcherOf(c, t).onLog && c.debug <= 1 && !split.empty();
  const TIMEDATE saved = !tracked  ? TIMEDATE{}
                         : general ? st->eventStamp[conditionSlot(t)]
                                   : st->mailStamp[conditionSlot(t)];
  ScanContext::Track& track = c.track;
  // The kept steps fit only the same note, the same pair of counters and the same saved stamp. The
  // size test also refuses a track that does not cover every line.
  if (tracked && track.note == c.noteSerial && track.general == general && track.saved.lo == saved.lo &&
      track.saved.hi == saved.hi && track.steps.size() == split.size()) {
    const ScanContext::TrackStep first{base, 0, 0};
    for (std::size_t k = 0; k < split.size(); ++k) {
      // Judging line k needs the counters as they stood after line k - 1; for the first line that
      // is the note's base time with both counts at 0. The steps after a line must not be visible
      // to the line itself.
      takeStep(c, general, k ? track.steps[k - 1] : first);
      CompareTextValue(c, split[k]);
    }
    // Leaves the counters where the full walk would have left them, as QuilloSearch turns them
    // into the new stamps.
    takeStep(c, general, track.steps.back());
    return;
  }
  if (tracked) {
    track.note = c.noteSerial;
    track.general = general;
    track.saved = saved;
    track.steps.clear();
  }
  for (ScanLine& line : split) {
    // Judged first, tracked second. In the other order a line would count itself, and with two
    // known lines at the saved time the second one would already pass as new.
    CompareTextValue(c, line);
    TrackLatestLogEvent(c, line);
    if (tracked) track.steps.push_back(trackStep(c, general));
  }
}

void ExamineTextField(ScanContext& c, const char* item) {
  const bool lines = watcherOf(c, c.current).splitsLines;
  const char separator = lines ? '\r' : ' ';
  std::uint16_t n = c.noteOf ? cycleItemText(*c.noteOf, item, c.value, kScanValueSize - 1, separator)
                             : hvQSFItemConvertToText(c.note, item, c.value, kScanValueSize - 1, separator);
  const std::size_t length = std::min<std::size_t>(n, kScanValueSize - 1);
  c.value[length] = 0;
  // Each carriage return becomes a terminator, so the buffer turns into a row of C strings that
  // the lines can point at without copying.
  if (lines)
    for (std::size_t i = 0; i < length; ++i)
      if (c.value[i] == '\r') c.value[i] = 0;
  TIMEDATE base{};
  if (c.noteOf)
    cycleNoteBaseTime(*c.noteOf, &base);
  else
    qcNoteHeaderGet(c.note, QHDR_BASETIME, &base);
  // The lines, split once for every trigger of the scan.
  std::vector<ScanLine>& split = c.lines;
  split.clear();
  std::size_t at = 0;
  // "a\rb" has length 3: the first line starts at 0, the second at 2, and 4 ends the loop. The
  // body runs at least once, so an empty item still yields one empty line for conditions such as
  // "not equal". A trailing separator adds no line.
  do {
    split.emplace_back().text = c.value + at;
    at += std::strlen(c.value + at) + 1;
  } while (at < length);
  // The lines of a note of the cycle are folded once for all its triggers.
  if (std::vector<std::string>* folded =
          c.noteOf ? cycleItemFoldedLines(*c.noteOf, item, kScanValueSize - 1, separator) : nullptr) {
    // All lines are folded before any address is taken below, since appending could move the
    // strings.
    if (folded->empty())
      for (const ScanLine& line : split) os::text::lower(line.text, folded->emplace_back());
    // If the counts differ the shared folds are not used, and foldedText folds each line on
    // demand.
    if (folded->size() == split.size())
      for (std::size_t i = 0; i < split.size(); ++i) split[i].folded = &(*folded)[i];
  }
  // One reading of the item serves every trigger of the shared list. The walk moves c.current
  // forward, which is why QuilloSearch sets it back to the head after each note.
  for (trigger_info* t = c.current; t; t = t->sharedNext) {
    c.current = t;
    const LogDoc kind = logDocumentKind(c, t);
    if (kind == LogDoc::General) {
      // Every trigger starts the note from the same base with zero counts; otherwise it would go
      // on from where the previous trigger's walk ended.
      c.latestGeneral = base;
      c.linesAtLatestGeneral = c.linesAtSavedGeneral = 0;
    } else if (kind == LogDoc::Mail) {
      c.latestMail = base;
      c.linesAtLatestMail = c.linesAtSavedMail = 0;
    }
    judgeLines(c, t, kind, base);
    if (!t->sharedNext) break;
  }
}

void ExamineTextList(ScanContext& c, const char* item) {
  const std::uint16_t count = hvQSFItemGetTextListEntries(c.note, item);
  for (std::uint16_t i = 0; i < count; ++i) {
    std::uint16_t n = hvQSFItemGetTextListEntry(c.note, item, i, c.value, kScanValueSize - 1);
    c.value[std::min<std::size_t>(n, kScanValueSize - 1)] = 0;
    trace(formatText("multi-valued text field '%s' found. value = '%s'", item, c.value), "ExamineTextList");
    // Once the trigger is true, the remaining entries are only traced.
    if (c.current->armed) {
      // A fresh line per entry: the buffer is overwritten each time, so a fold or time kept from
      // the previous entry would be wrong.
      ScanLine line;
      line.text = c.value;
      CompareTextValue(c, line);
      TrackLatestLogEvent(c, line);
    }
  }
}

void ExamineField(ScanContext& c, const char* item) {
  std::uint16_t type = 0;
  QSTATUS st = cycleItemType(*c.noteOf, item, &type);
  if (st != 0) {
    logPlatformError(1, "QSfItemInfo/ExamineField", st, "");
    return;
  }
  // Text has no range comparison, so the text types below are left out under that condition.
  const bool range = c.current->condition.database.condition == HV_COND_RANGE;
  switch (type) {
    case QTYPE_NUMBER:
      ExamineNumericField(c, item);
      break;
    case QTYPE_NUMBER_RANGE:
      ExamineNumericRange(c, item);
      break;
    case QTYPE_TIME:
      ExamineTimeField(c, item);
      break;
    case QTYPE_TIME_RANGE:
      ExamineTimeRangeField(c, item);
      break;
    case QTYPE_TEXT_LIST:
      if (range) break;
      // A trigger that splits lines reads the list as one text with carriage returns and judges
      // every trigger of the shared list; the others go entry by entry.
      if (watcherOf(c, c.current).splitsLines)
        ExamineTextField(c, item);
      else
        ExamineTextList(c, item);
      break;
    case QTYPE_TEXT:
    case QTYPE_COMPOSITE:
    case QTYPE_NOTELINK_LIST:
    case QTYPE_USERDATA:
    case QTYPE_MIME_PART:
      if (!range) ExamineTextField(c, item);
      break;
    default:
      debugTrace("Cannot identify field type\n");
      if (agentSettings()->debug) AppendAgentLog("Cannot identify field type", "ExamineField");
      break;
  }
}

QSTATUS low14(QSTATUS st) {
  // Drops the two high bits, so QuilloSearch returns the bare error code.
  return static_cast<QSTATUS>(st & 0x3FFF);
}
}  // namespace

std::uint64_t QuilloSearchCount() {
  return g_searches.load();
}

void GetLogEventTime(const ScanContext& c, const char* line, const TIMEDATE& defaultTime, TIMEDATE* out) {
  // A new line carries no kept time, so the text is converted through the scan's prefix cache.
  ScanLine scanned;
  scanned.text = line;
  logEventTime(c, scanned, defaultTime, out);
}

void ExamineNote(ScanContext& c, QNOTEID noteId) {
  if (agentShouldStop()) return;
  if (c.debug)
    AppendAgentLog(formatText("-----Start Processing Note %lX --------", static_cast<unsigned long>(noteId)),
                   "ExamineNote");
  TriggerNote note;
  QSTATUS st = openCycleNote(c.db, noteId, note);
  if (st != 0) {
    LogQsfMessage(1, "QSFNoteOpen/ExamineNote", "", st);
    logAgent(formatText("Examine Note Db Handle = %d", static_cast<int>(c.db)));
    logAgent(hvnrt_text::statusText(st));
    return;
  }
  c.note = note.get();
  c.noteOf = &note;
  // What was read from the previous note is forgotten here. Raising noteSerial also outdates the
  // document kind and the tracked steps, which compare against it.
  c.formRead = false;
  c.finishTime = -1;
  ++c.noteSerial;
  // c.current is the head of the shared list at this point, so the head's field name decides which
  // item is read for all of them.
  const char* item = c.current->condition.database.fieldname;
  if (!cycleItemIsPresent(note, item)) {
    if (c.debug) debugTrace(formatText("%s field not found in this note.\n", item));
  } else {
    ExamineField(c, item);
  }
  // Cleared before the close, so the context never refers to a closed note.
  c.note = 0;
  c.noteOf = nullptr;
  st = note.close();
  if (st != 0) logPlatformError(1, "QSFnoteClose/ExamineNote", st, "");
}

QSTATUS AddIDUnique(void* table, const QSEARCHMATCH* match, const void*) {
  return insertSearchMatch(*static_cast<QHANDLE*>(table), match, "IDInsert/AddIDUnique");
}

QSTATUS OpenLogDatabase(TriggerDatabase& db, const char* path) {
  std::string name(textOf(path));
  std::size_t cut = name.find_last_of("\\/");
  if (cut != std::string::npos) name = name.substr(cut + 1);
  const std::string logDb = agentSettings()->logDatabase;
  // Qualifies when the bare file name occurs in the configured log path, or starts with "log".
  // What opens is then the configured log database and not the given path: "data/log_old.nsf"
  // leads to logDatabase.
  const bool named = (!name.empty() && os::text::ifind(logDb, name) != std::string::npos) ||
                     (name.size() >= 3 && os::text::iequal(std::string_view(name).substr(0, 3), "log"));
  // 259 tells the caller that the path does not name a log; nothing was opened.
  if (!named) return 259;
  return openCycleDatabase(logDb.c_str(), db);
}

int GetDailySearchWindow(const TIMEDATE& begin, TIMEDATE* start, const TIMEDATE& end, TIMEDATE* endOut) {
  HV_GUARD_BEGIN
  TIMEDATE now{};
  qcTimeNow(&now);
  std::string today = timeText(now);
  // Keeps today's date with one blank after it, ready for a time of day to be appended.
  std::size_t blank = today.find(' ');
  today = blank == std::string::npos ? today + " " : today.substr(0, blank + 1);
  auto timeOfDay = [](const TIMEDATE& t) {
    std::string s = timeText(t);
    std::size_t b = s.find(' ');
    // The date is cut off only when the text has one, recognised by a slash; a bare time is taken
    // whole.
    if (s.find('/') != std::string::npos && b != std::string::npos) s = s.substr(b + 1);
    return s;
  };
  textToTime(today + timeOfDay(begin), start);
  textToTime(today + timeOfDay(end), endOut);
  // A start later than the end means the window crosses midnight. For 22:00 to 06:00 at 23:00, the
  // start has passed and the end moves to tomorrow. At 03:00 the start still lies ahead, so it
  // moves back to yesterday.
  if (qcTimeCompare(start, endOut) > 0) {
    if (qcTimeCompare(start, &now) <= 0)
      qcTimeShift(endOut, 0, 0, 0, 1, 0, 0);
    else
      qcTimeShift(start, 0, 0, 0, -1, 0, 0);
  }
  return 0;
  HV_GUARD_END
}

void ResetSearchStamps(trigger_info* list, int thread) {
  HV_GUARD_BEGIN
  if (thread < 0 || thread > 2) return;
  TIMEDATE cycle = agent().cycles[thread].current;
  TIMEDATE start{};
  // The round trip through text drops whatever timeText does not write, so the stamp can equal the
  // times read from log lines. If the text does not convert, the cycle time is used as it is.
  if (textToTime(timeText(cycle), &start) != 0) start = cycle;
  qcTimeShift(&start, 0, -static_cast<std::int32_t>(agentSettings()->startTimeAdjustment), 0, 0, 0, 0);
  for (trigger_info* t = list; t; t = t->sharedNext) {
    trigState* st = stateOf(t);
    if (!st) continue;
    const int ci = conditionSlot(t);
    // Only conditions never searched are given a start; the others keep the stamps of their last
    // scan.
    if (!st->firstSearch[ci]) continue;
    st->eventStamp[ci] = st->mailStamp[ci] = start;
    // With counts of 0, no line at the starting time is taken for an old one.
    st->eventSameTime[ci] = st->mailSameTime[ci] = 0;
  }
  HV_GUARD_END
}

// Runs one search for a list of triggers linked by sharedNext. The head supplies database, form,
// scope and stamps, so the triggers of a list must agree on them. Each note goes through
// ExamineNote; then the "does not contain" triggers are decided, the stamps moved and the true
// triggers fired. Failures return before the stamps change, so the next scan covers the same span
// again.
QSTATUS QuilloSearch(trigger_info* list, int thread) {
  HV_GUARD_BEGIN
  if (!list || !list->currentState) return 0;
  trigger_info* head = list;
  DATABASE_TRIGGER_INFO& hd = head->condition.database;
  const int hci = conditionSlot(head);
  if (head->currentState->firstSearch[hci]) ResetSearchStamps(list, thread);

  TriggerDatabase db;
  QSTATUS st = openCycleDatabase(hd.currentDatabase, db);
  if (st != 0) st = OpenLogDatabase(db, hd.currentDatabase);
  if (st != 0) {
    logEvaluatorFailure(1, "QSFDbOpen/QuilloSearch.", st, head, "Database", hd.dbname);
    return low14(st);
  }
  quillo::MemHandle formula;
  std::string text;
  if (hd.FormName[0]) {
    // The form name enters the formula as a literal only.
    text = "SELECT Form = " + hvnrt_text::formulaLiteral(hd.FormName);
    std::uint16_t length = 0, line = 0, column = 0, offset = 0, size = 0;
    QSTATUS error = 0;
    st = hvQSFFormulaCompile(nullptr, 0, text.c_str(), static_cast<std::uint16_t>(text.size()), formula.put(),
                             &length, &error, &line, &column, &offset, &size);
    if (st != 0) {
      LogQsfMessage(3, "QSFCompileFormula/QuilloSearch.", "", st);
      logAgent(hvnrt_text::statusText(st));
      return low14(st);
    }
  }
  ScanContext c;
  TIMEDATE since{}, endTime{};
  const TIMEDATE headStamp = head->currentState->eventStamp[hci];
  const TIMEDATE headMailStamp = head->currentState->mailStamp[hci];
  const TIMEDATE* sincePtr = nullptr;
  if (hd.Scope == 1) {
    since = headStamp;
    qcTimeShift(&since, -1, 0, 0, 0, 0, 0);
    sincePtr = &since;
    if (agentSettings()->debug)
      AppendAgentLog(formatText("Search time/date = %s\n", timeText(since).c_str()), head->basic.Description);
  } else if (hd.Scope != 0) {
    // The window start becomes the search start. The end cannot be given to the search and is
    // applied per line or document in AcceptFieldMatch.
    GetDailySearchWindow(hd.DocBeginTime, &c.windowStart, hd.DocEndTime, &c.windowEnd);
    since = c.windowStart;
    sincePtr = &since;
  }
  std::vector<QNOTEID> found;
  bool ran = false;
  st = searchCycleDatabase(db.get(), text, formula.get(), 0, 1, sincePtr, hd.Scope == 1 ? &endTime : nullptr,
                           found, &ran);
  // A result taken over without a new search is not counted.
  if (ran) ++g_searches;
  // The notes in the order of an ID table of them: ascending, each once.
  std::sort(found.begin(), found.end());
  // A note listed twice would be examined twice and use up two occurrences.
  found.erase(std::unique(found.begin(), found.end()), found.end());
  if (st != 0) {
    logEvaluatorFailure(1, "QSFSearch/QuilloSearch", st, head, "Database", hd.dbname);
    return low14(st);
  }
  // The nothrow form returns null on failure, so the scan can log it and end normally.
  std::unique_ptr<char[]> value(new (std::nothrow) char[kScanValueSize]);
  if (!value) {
    LogQsfMessage(1, "QSFSearch/QuilloSearch.", "", 0);
    logAgent(
        formatText("Unable to allocate memory: Trigger %s, Database %s", head->basic.Description, hd.dbname));
    return 0;
  }
  c.db = db.get();
  c.debug = agentSettings()->debug;
  c.head = c.current = head;
  c.thread = thread;
  os::text::copyTo(c.slotDatabase, head->slotDatabase);
  c.value = value.get();
  c.value[0] = 0;
  c.firstNote = 1;
  // The newest times start at the head's stamps, so the comparison after the scan can tell whether
  // anything newer was seen.
  c.latestGeneral = headStamp;
  c.latestMail = headMailStamp;
  c.timeWidth = timeTextLength();
  // The counters hold for one scan. Every trigger starts armed, with its full number of
  // occurrences to go.
  for (trigger_info* t = list; t; t = t->sharedNext) {
    t->scanCounter = 0;
    t->armed = 1;
    t->occurrencesLeft = t->condition.database.occurrences;
    t->condition.database.matchCount = 0;
  }
  for (QNOTEID id : found) {
    if (agentShouldStop()) break;
    ExamineNote(c, id);
    // The examiners may have left c.current on a later trigger of the list; without this the next
    // note would skip the ones before it.
    c.current = head;
    c.firstNote = 0;
  }
  for (trigger_info* t = list; t; t = t->sharedNext) {
    const DATABASE_TRIGGER_INFO& d = t->condition.database;
    if (d.condition != HV_COND_NOT_CONTAINS || !t->armed || !t->currentState) continue;
    // With occurrences at 3, two matches make the trigger true and three do not. With 0 it is true
    // only when nothing matched.
    if ((d.occurrences == 0 && t->scanCounter == 0) || t->scanCounter < d.occurrences) {
      t->currentState->trueThisCycle = 1;
      t->armed = 0;
    }
  }
  value.reset();
  // Scopes 0 and 2 return no end time: the stamps stay where they were unless a newer event was seen.
  const TIMEDATE eventEnd = hd.Scope == 1 ? endTime : headStamp;
  const TIMEDATE mailEnd = hd.Scope == 1 ? endTime : headMailStamp;
  // If nothing newer was seen, a scope 1 stamp moves to the end of the search: from 10:00 to
  // 10:05, say. If an event at 10:03 was seen, it becomes 10:03.
  const TIMEDATE newEvent = sameTime(c.latestGeneral, headStamp) ? eventEnd : c.latestGeneral;
  const TIMEDATE newMail = sameTime(c.latestMail, headMailStamp) ? mailEnd : c.latestMail;
  for (trigger_info* t = list; t; t = t->sharedNext) {
    trigState* s = t->currentState;
    if (!s) continue;
    const int ci = conditionSlot(t);
    s->eventStamp[ci] = newEvent;
    s->mailStamp[ci] = newMail;
    // The counts belong to the stamps written just above: the next scan skips that many lines at
    // the stamp's time.
    s->eventSameTime[ci] = c.linesAtLatestGeneral;
    s->mailSameTime[ci] = c.linesAtLatestMail;
    // Cleared only after a completed scan, so a condition whose first search failed is given a
    // fresh start next time.
    s->firstSearch[ci] = 0;
    if (agentSettings()->debug) {
      AppendAgentLog(formatText("NEW Misc Event DATE %s\n", timeText(newEvent).c_str()),
                     head->basic.Description);
      AppendAgentLog(formatText("NEW Mail Event DATE %s\n", timeText(newMail).c_str()),
                     head->basic.Description);
    }
    // A trigger with compoundFlag set is not fired here; it only leaves trueThisCycle in its
    // state. The others fire after their own stamps are stored.
    if (t->compoundFlag == 0 && s->trueThisCycle) TriggerFired(t, thread, t->slotDatabase);
  }
  return 0;
  HV_GUARD_END
}
