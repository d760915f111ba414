/*
 * Turns statistic, chart and report records into their separated text form and back, field by
 * field. A writer and its reader share no table of fields: they agree only because both go through
 * the fields in the same order, so a change on one side needs the same change on the other. The
 * chart and report readers gather the note ids of nested records, finish the record and only then
 * ask the caller's lookup for each. A read that fails throws and leaves the fields read so far in
 * the record.
 */
#include "records/rptconfig.h"

#include <climits>
#include <cstdlib>

#include "fields.h"
#include "hvnrt/hvlnstring.h"
#include "hvnrt/hvtime.h"
#include "hvrt/hvfunc.h"
#include "os/clock.h"

namespace hvinfo {
namespace {

constexpr char kSep = kListSep;  // after each field of a record
constexpr char kItem = kItemSep;

// Passes only a field that ended with 0x1D. Any other ending, such as the 0x1E of a list where one
// value belongs, ends the read with BadParamError.
void need(char got) {
  if (got != kSep) throw BadParamError();
}

// Items of a list field: while an item ends with 0x1E; the last must end with 0x1D.
std::vector<std::string> readList(const char*& pos, const char* end) {
  // The loop takes one item before it looks at the separator, so an empty field gives a list of
  // one empty text, not an empty list; callers drop it.
  std::vector<std::string> items;
  char sep = 0;
  do {
    std::string item;
    sep = ReadRawField(item, pos, end);
    items.push_back(std::move(item));
  } while (sep == kItem);
  need(sep);
  return items;
}

std::vector<QNOTEID> readReferences(const char*& pos, const char* end) {
  std::vector<QNOTEID> ids;
  for (const std::string& item : readList(pos, end)) {
    // Text without a leading number converts to 0, so the one empty item of an empty list falls
    // out here together with real zeros.
    const QNOTEID id = static_cast<QNOTEID>(std::strtoul(item.c_str(), nullptr, 10));
    if (id != 0) ids.push_back(id);
  }
  return ids;
}

template <typename T>
T readNumber(const char*& pos, const char* end) {
  T v{};
  need(ReadField(v, pos, end));
  return v;
}

std::string readText(const char*& pos, const char* end) {
  std::string v;
  need(ReadField(v, pos, end));
  return v;
}

// A date field converts only when the period just read is 0.
void readDate(OQDatetime& date, bool convert, const char*& pos, const char* end) {
  // Read before the test on convert, because pos must move past the field even when its date is
  // not wanted; date then keeps its value.
  const std::string text = readText(pos, end);
  if (!convert) return;
  OQDatetime d;  // an empty field: no date
  if (text.empty()) {
    date = d;
    return;
  }
  const OQSTATUS st = d.SetText(OQString(text));
  if (st != 0) throw st;
  date = d;
}

// The text of a date, in the native set; an empty field for a value the platform cannot show.
std::string dateText(const OQDatetime& d) {
  OQString text;
  if (d.GetText(text) != 0) return std::string();
  hvOQString native(text);
  return native.GetBuf();
}

void appendText(std::string& out, const std::string& v, bool last = false) {
  AppendField(out, v, last ? 0 : kSep);
}
void appendDate(std::string& out, const OQDatetime& d, std::int32_t period) {
  // For a period other than 0 the field is still written, but empty, so that the later fields keep
  // their places.
  appendText(out, period == 0 ? dateText(d) : std::string());
}
void appendMinutes(std::string& out, const OQDatetime& t) {
  // Seconds are dropped: a chart's default end of 23:59:59 goes out as 23 * 60 + 59 = 1439.
  AppendField(out, t.GetHour() * 60 + t.GetMinute(), kSep);
}
void appendRefs(std::string& out, const std::vector<QNOTEID>& ids) {
  // The ids 12 and 7 go out as 12, 0x1E, 7, 0x1D; an empty list leaves just the 0x1D.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += kItem;
    out += formatText("%lu", static_cast<unsigned long>(ids[i]));
  }
  out += kSep;
}
template <typename R>
std::vector<QNOTEID> idsOf(const std::vector<R>& records) {
  std::vector<QNOTEID> ids;
  for (const R& r : records) ids.push_back(r.noteId);
  return ids;
}

// A reference whose document is gone gives an empty record, which is dropped.
template <typename R>
void keepFound(std::vector<R>& list, R record) {
  if (record.noteId != 0) list.push_back(std::move(record));
}

}  // namespace

OQDatetime LocalToday() {
  // The suite's clock, which tests can set, not the platform's.
  const std::int64_t seconds = os::clock::now().seconds;
  TIMEDATE td{};
  ConvertTimeTToQuilloTime(&seconds, &td);
  const OQDatetime now(td);
  OQDatetime today;
  today.SetDate(now.GetMonth(), now.GetDay(), now.GetYear());
  return today;
}

RptChart::RptChart() {
  startTime.SetTime(0, 0, 0, 0);
  endTime.SetTime(23, 59, 59, 0);
}

RptReport::RptReport() {
  // Today at 0:00, built from the date's fields: a conversion from text reads the platform's settings file.
  startTime = LocalToday();
  startTime.SetTime(0, 0, 0, 0);
  endTime = startTime;
}

void RptReport::AddWorkDayText(const std::string& text) {
  // The calendar counts its days from 1, so "0" becomes 1 and "6" becomes 7; WriteReport takes the
  // 1 off again.
  if (text.size() == 1 && text[0] >= '0' && text[0] <= '6') workDays.AddWorkDay(text[0] - '0' + 1);
}

OQDatetime TimeFromMinutes(long minutes) {
  OQDatetime t;
  t.SetTime(static_cast<int>(minutes / 60), static_cast<int>(minutes % 60), 0, 0);
  t.SetDate(-1, -1, -1);
  t.SetTimeZone(0);
  if (t.IsDSTInEffect()) t.AdjustTime(1, 0, 0, 0);
  return t;
}

// Collects digits in current and files the number at each comma and at the end. Days are only set
// here, not cleared, so the caller clears the array first. For "1, 15,3x" days 1 and 15 are set:
// the x discards the 3. Since blanks are skipped, "1 5" reads as 15.
void ParseScheduleDays(const std::string& text, std::array<bool, 32>& days) {
  const std::string cut = text.substr(0, 255);
  long current = -1;  // none
  auto complete = [&] {
    // 0 is accepted as well as 1 to 31, the whole range of the array; other numbers are dropped
    // without an error.
    if (current >= 0 && current <= 31) days[static_cast<std::size_t>(current)] = true;
    current = -1;
  };
  for (char c : cut) {
    if (c >= '0' && c <= '9') {
      // Saturates: a number of many digits is past 31 either way.
      const long digit = c - '0';
      // The test is made before multiplying, as current * 10 + digit could overflow, which is
      // undefined for a signed long.
      current = current < 0 ? digit : (current > (LONG_MAX - digit) / 10 ? LONG_MAX : current * 10 + digit);
    } else if (c == ',') {
      complete();
    } else if (c != ' ') {
      // Digits before the stray character are lost, those after it start a new number: "12x4" sets
      // day 4.
      current = -1;
    }
  }
  complete();
}

void WriteStatistic(std::string& out, const RptStatistic& s) {
  AppendField(out, static_cast<unsigned long>(s.noteId), kSep);
  appendText(out, s.name);
  for (std::size_t i = 0; i < s.serverNames.size(); ++i) {
    if (i) out += kItem;
    out += s.serverNames[i];
  }
  out += kSep;
  AppendField(out, s.noDatabase ? 1 : 0, kSep);
  AppendField(out, s.serialize ? 1 : 0, kSep);
  appendText(out, s.title, true);
}

void ReadStatistic(RptStatistic& s, const char*& pos, const char* end) {
  s.noteId = static_cast<QNOTEID>(readNumber<unsigned long>(pos, end));
  s.name = readText(pos, end);
  s.serverNames.clear();
  // An empty field arrives as one empty name, which must not count as a server.
  for (std::string& n : readList(pos, end))
    if (!n.empty()) s.serverNames.push_back(std::move(n));
  s.noDatabase = readNumber<int>(pos, end) != 0;
  s.serialize = readNumber<int>(pos, end) != 0;
  ReadField(s.title, pos, end);  // the last field: any ending
}

void WriteChart(std::string& out, const RptChart& c) {
  AppendField(out, static_cast<unsigned long>(c.noteId), kSep);
  appendText(out, c.name);
  appendText(out, c.title);
  appendText(out, c.summary);
  AppendField(out, static_cast<int>(c.chartType), kSep);
  AppendField(out, c.baseline, kSep);
  AppendField(out, c.upperBound, kSep);
  AppendField(out, c.lowerBound, kSep);
  AppendField(out, static_cast<unsigned>(c.analysisType), kSep);
  // The period goes before the dates, because ReadChart decides by it whether to convert them.
  AppendField(out, static_cast<int>(c.period), kSep);
  appendDate(out, c.startDate, c.period);
  appendDate(out, c.endDate, c.period);
  appendText(out, c.leftAxisLabel);
  appendRefs(out, idsOf(c.leftStatistics));
  appendText(out, c.rightAxisLabel);
  appendRefs(out, idsOf(c.rightStatistics));
  appendText(out, c.xAxisLabel);
  AppendField(out, static_cast<long>(c.xAxisScale), kSep);
  appendMinutes(out, c.startTime);
  appendMinutes(out, c.endTime);
  // ReadChart fills the same eight members in this same order; a change here alone would put
  // values into the wrong members.
  for (std::int32_t v : {c.createCSV, c.leftDefaultDecimal, c.leftRangeType, c.leftRangeValue,
                         c.rightDefaultDecimal, c.rightRangeType, c.rightRangeValue, c.setLeftReference})
    AppendField(out, static_cast<int>(v), kSep);
  AppendField(out, c.leftRefMinValue, kSep);
  AppendField(out, static_cast<int>(c.setRightReference), kSep);
  AppendField(out, c.rightRefMinValue, 0);
}

void ReadChart(RptChart& c, const char*& pos, const char* end, const StatisticLookup& lookup) {
  c.noteId = static_cast<QNOTEID>(readNumber<unsigned long>(pos, end));
  c.name = readText(pos, end);
  c.title = readText(pos, end);
  c.summary = readText(pos, end);
  c.chartType = readNumber<int>(pos, end);
  c.baseline = readNumber<double>(pos, end);
  c.upperBound = readNumber<double>(pos, end);
  c.lowerBound = readNumber<double>(pos, end);
  c.analysisType = readNumber<unsigned>(pos, end);
  c.period = readNumber<int>(pos, end);
  readDate(c.startDate, c.period == 0, pos, end);
  readDate(c.endDate, c.period == 0, pos, end);
  c.leftAxisLabel = readText(pos, end);
  const std::vector<QNOTEID> left = readReferences(pos, end);
  c.rightAxisLabel = readText(pos, end);
  const std::vector<QNOTEID> right = readReferences(pos, end);
  c.xAxisLabel = readText(pos, end);
  c.xAxisScale = static_cast<std::int32_t>(readNumber<long>(pos, end));
  c.startTime = TimeFromMinutes(readNumber<long>(pos, end));
  c.endTime = TimeFromMinutes(readNumber<long>(pos, end));
  for (std::int32_t* v : {&c.createCSV, &c.leftDefaultDecimal, &c.leftRangeType, &c.leftRangeValue,
                          &c.rightDefaultDecimal, &c.rightRangeType, &c.rightRangeValue, &c.setLeftReference})
    *v = readNumber<int>(pos, end);
  c.leftRefMinValue = readNumber<double>(pos, end);
  c.setRightReference = readNumber<int>(pos, end);
  ReadField(c.rightRefMinValue, pos, end);  // the last field: any ending
  // Looked up once the whole record was read, so that a malformed record costs no lookup.
  c.leftStatistics.clear();
  // keepFound only appends, so both lists are emptied first; a record used before would otherwise
  // keep its old statistics.
  c.rightStatistics.clear();
  for (QNOTEID id : left) keepFound(c.leftStatistics, lookup(id));
  for (QNOTEID id : right) keepFound(c.rightStatistics, lookup(id));
}

void WriteReport(std::string& out, const RptReport& r) {
  AppendField(out, static_cast<unsigned long>(r.noteId), kSep);
  appendText(out, r.name);
  appendText(out, r.title);
  AppendField(out, static_cast<int>(r.scheduleOccurrence), kSep);
  std::string days;
  for (int d = 0; d < 32; ++d)
    if (r.scheduleDays[static_cast<std::size_t>(d)]) days += formatText(days.empty() ? "%d" : ",%d", d);
  appendText(out, days);
  appendText(out, r.summary);
  appendRefs(out, idsOf(r.charts));
  std::string addresses;
  JoinFields(r.emailAddresses, addresses, kItem);
  appendText(out, addresses);
  appendText(out, r.quilloDbName);
  appendText(out, r.brevantDbName);
  appendText(out, r.location);
  AppendField(out, static_cast<int>(r.createCSV), kSep);
  AppendField(out, static_cast<int>(r.useReportTimes), kSep);
  AppendField(out, static_cast<int>(r.period), kSep);
  appendDate(out, r.startDate, r.period);
  appendDate(out, r.endDate, r.period);
  appendMinutes(out, r.startTime);
  appendMinutes(out, r.endTime);
  // The work days are the last field, so no 0x1D follows them; without any work day the record
  // ends with the separator after the end time.
  bool first = true;
  for (int d : r.workDays.days()) {
    if (!first) out += kItem;
    out += formatText("%d", d - 1);
    first = false;
  }
}

void ReadReport(RptReport& r, const char*& pos, const char* end, const ChartLookup& lookup) {
  r.noteId = static_cast<QNOTEID>(readNumber<unsigned long>(pos, end));
  r.name = readText(pos, end);
  r.title = readText(pos, end);
  r.scheduleOccurrence = readNumber<int>(pos, end);
  // Room for 255 characters and the terminator, as much as ParseScheduleDays looks at. All days
  // from 0 to 31 need 54 digits and 31 commas, 85 characters.
  char days[256] = "";
  need(ReadField(days, sizeof days, pos, end));
  r.scheduleDays.fill(false);
  ParseScheduleDays(days, r.scheduleDays);
  r.summary = readText(pos, end);
  const std::vector<QNOTEID> charts = readReferences(pos, end);
  r.emailAddresses.clear();
  for (std::string& a : readList(pos, end))
    if (!a.empty()) r.emailAddresses.push_back(std::move(a));
  r.quilloDbName = readText(pos, end);
  r.brevantDbName = readText(pos, end);
  r.location = readText(pos, end);
  r.createCSV = readNumber<int>(pos, end);
  r.useReportTimes = readNumber<int>(pos, end);
  r.period = readNumber<int>(pos, end);
  readDate(r.startDate, r.period == 0, pos, end);
  readDate(r.endDate, r.period == 0, pos, end);
  r.startTime = TimeFromMinutes(readNumber<long>(pos, end));
  r.endTime = TimeFromMinutes(readNumber<long>(pos, end));
  std::array<bool, 7> marks{};
  // Takes all that is left of the input, whatever separators stand in it, so a report has to be
  // the last thing in the buffer. Numbers outside 0 to 6 are skipped, a repeated day sets the same
  // mark again, and no input at all means no work days.
  while (pos < end) {
    long v = 0;
    ReadField(v, pos, end);
    if (v >= 0 && v <= 6) marks[static_cast<std::size_t>(v)] = true;
  }
  r.workDays.SetWorkDays(marks);
  r.charts.clear();
  for (QNOTEID id : charts) keepFound(r.charts, lookup(id));
}

}  // namespace hvinfo
