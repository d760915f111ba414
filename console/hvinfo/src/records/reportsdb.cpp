/*
 * Reads the statistic, chart and report definitions from three database views and writes them back
 * as documents. A view entry becomes a DefinitionRow with columns addressed by number, and one
 * function per kind turns the row into a record; a report finds its charts by name and a chart its
 * statistics by title through functions passed in. CIReportsDb keeps the rows of a view it has
 * read and finds them by id or key, so the operations that change documents call ForgetViews.
 * Platform statuses are thrown up to the public operations, which log them.
 */
#include "records/reportsdb.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "hvnrt/hvquillo.h"
#include "hvnrt/hvserverinfo.h"
#include "hvnrt/hvtext.h"
#include "hvrt/hvfunc.h"
#include "hvrt/hvunit.h"
#include "os/text.h"
#include "task.h"

namespace hvinfo {
namespace {

// The row readers address columns by position, so the column order of these three views must agree
// with the numbers used in StatisticOfRow, ChartOfRow and ReportOfRow.
const char* const kStatisticView = "(apiStatisticDetails)";
const char* const kChartView = "(apiChartDetails)";
const char* const kReportView = "(apiSchedule)";
// The spelling is that of the stored item; spelled otherwise, it would address another item.
const char* const kOccurrence = "ScheduleOccurrance";
constexpr WORD kItemFlags = QITEM_PLAIN;
constexpr DWORD kItemOptions = 0x10000;

// A failure of the local server name lookup, a status of the C interface.
struct ServerNameStatus {
  // A type of its own lets a catch clause tell this status from an OQSTATUS, since the two take
  // their message texts from different calls.
  std::uint16_t status;
};

void logStatus(const char* operation, OQSTATUS status) {
  char text[512] = "";
  OQGetErrorMessageText(status, text, sizeof text, 0);
  LogError("ERROR: Encountered the following Quillo Error in %s. %d : %s", operation,
           static_cast<int>(status), text);
}
void logStatus(const char* operation, ServerNameStatus s) {
  char text[511] = "";
  // The two highest bits are masked off for the text lookup but kept in the logged number: 0x4103
  // is looked up as 0x0103 and logged whole.
  hvOSLoadString(0, static_cast<QSTATUS>(s.status & 0x3FFF), text, sizeof text);
  LogError("ERROR: Encountered the following Quillo Error in %s. %d : %s", operation,
           static_cast<int>(s.status), text);
}

// The entry readers let the statuses through to the operation that handles them.
#define HV_GUARD_END_ENTRY                                \
  }                                                       \
  catch (OQSTATUS) {                                      \
    throw;                                                \
  }                                                       \
  catch (ServerNameStatus) {                              \
    throw;                                                \
  }                                                       \
  catch (...) {                                           \
    ExceptionLogger(__LINE__, "CDbInter", __TIMESTAMP__); \
    throw;                                                \
  }

// An ASCII text in lower case, as the platform folds it; empty for another text.
std::string asciiLower(const std::string& s) {
  std::string out(s);
  for (char& ch : out) {
    // One byte outside ASCII gives up the whole text. Callers take the empty result as the sign to
    // compare through the platform instead.
    if (static_cast<unsigned char>(ch) >= 0x80) return std::string();
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
  }
  return out;
}

// ---- columns of a row

// The column's item when it has a value.
const OQItem* column(const DefinitionRow& e, WORD c) {
  // Null stands for three cases alike: a column the row does not have, an invalid item and an item
  // without values. The readers below build on this and need no range check of their own.
  if (c >= e.columns.size()) return nullptr;
  const OQItem& it = e.columns[c];
  return it.IsValid() && it.GetValueCount() > 0 ? &it : nullptr;
}
// The values joined with ";"; empty without a value.
std::string text(const DefinitionRow& e, WORD c) {
  // A conversion that fails also gives an empty text, so a caller applies the same default as for
  // an absent column.
  const OQItem* it = column(e, c);
  OQString s;
  if (!it || it->GetText(s) != 0) return std::string();
  return s.str();
}
// A missing item shows as one empty text: no value.
std::vector<std::string> texts(const DefinitionRow& e, WORD c) {
  std::vector<std::string> out;
  if (text(e, c).empty()) return out;
  // A text that is not empty proves that the column has an item, so this pointer needs no test.
  const OQItem* it = column(e, c);
  OQText t;
  if (it->GetValue(t) == 0) {
    for (DWORD i = 0; i < t.GetCount(); ++i) {
      OQString s;
      t.GetEntry(i, s);
      out.push_back(s.str());
    }
  } else {
    // An item whose value cannot be had as a text list counts as one value, its converted text.
    OQString s;
    if (it->GetText(s) == 0) out.push_back(s.str());
  }
  return out;
}
// A text column gives no numbers even when its text looks like one. Reading stops at the first
// value that fails, and those before it are kept.
std::vector<double> numbers(const DefinitionRow& e, WORD c) {
  std::vector<double> out;
  const OQItem* it = column(e, c);
  if (!it || (it->GetType() != QTYPE_NUMBER && it->GetType() != QTYPE_NUMBER_RANGE)) return out;
  const DWORD count = it->GetType() == QTYPE_NUMBER ? 1 : it->GetValueCount();
  for (DWORD i = 0; i < count; ++i) {
    double v = 0;
    if (it->GetNumber(v, i) != 0) break;
    out.push_back(v);
  }
  return out;
}
// An absent number and a stored 0 look the same to the caller.
double firstNumber(const DefinitionRow& e, WORD c) {
  const std::vector<double> v = numbers(e, c);
  return v.empty() ? 0 : v.front();
}
// A date-time column gives its first value; a text column its text as the platform converts it.
bool date(const DefinitionRow& e, WORD c, OQDatetime& out) {
  const OQItem* it = column(e, c);
  if (!it) return false;
  if (it->GetType() == QTYPE_TIME || it->GetType() == QTYPE_TIME_RANGE) return it->GetDatetime(out, 0) == 0;
  OQString s;
  if (it->GetText(s) != 0 || s.IsEmpty()) return false;
  // The text is converted into a local date first, so a failed conversion leaves out as it was.
  OQDatetime d;
  if (d.SetText(s) != 0) return false;
  out = d;
  return true;
}

// The four columns from `first` on: the start and end dates of a period 0 (the period's window otherwise),
// the start and end times; a time without a value leaves its field as it is.
void window(const DefinitionRow& e, WORD first, std::int32_t period, const OQDatetime& today,
            OQDatetime& startDate, OQDatetime& endDate, OQDatetime& startTime, OQDatetime& endTime) {
  OQDatetime start, end;
  // The date columns count for period 0 alone. For any other period start and end go in unset and
  // PeriodWindow works them out from today, whatever dates the row still holds.
  if (period == 0) {
    date(e, first, start);
    date(e, static_cast<WORD>(first + 1), end);
  }
  PeriodWindow(period, today, start, end);
  startDate = start;
  endDate = end;
  OQDatetime t;
  if (date(e, static_cast<WORD>(first + 2), t)) startTime = t;
  if (date(e, static_cast<WORD>(first + 3), t)) endTime = t;
}

// Leading blanks, a sign and the digits up to the first other character; no digits: 0.
long decimal(const std::string& s) {
  // "  -12x" gives -12, "+7" gives 7 and "x12" gives 0.
  std::size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  long v = 0;
  // Digits are no longer added once the value is above 100000000. The largest result is therefore
  // 100000000 * 10 + 9 = 1000000009, which a 32-bit long holds, so no text can overflow it.
  for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i)
    v = v > 100000000L ? v : v * 10 + (s[i] - '0');
  return negative ? -v : v;
}
// The default is for an empty text; a text without digits still gives 0.
long decimalOr(const std::string& s, long absent) {
  return s.empty() ? absent : decimal(s);
}
// As decimal, but "0x" leads hexadecimal digits and "0" octal ones; without a number the field keeps its
// value.
void scan(const std::string& s, std::int32_t& field) {
  if (s.empty()) return;
  errno = 0;
  char* endp = nullptr;
  // Base 0 lets the prefix choose: "0x1F" gives 31, "010" gives 8 and "10" gives 10. A field read
  // here and one read by decimal differ for such texts, as decimal reads "010" as 10.
  const long v = std::strtol(s.c_str(), &endp, 0);
  // With no number read, strtol leaves endp at the start of the text, which tells "abc" from a
  // real "0".
  if (endp != s.c_str()) field = static_cast<std::int32_t>(v);
}

// ---- writing items

std::string dec(long v) {
  return formatText("%ld", v);
}

void create(OQNote& note, const char* name, const OQItemValue& value) {
  note.CreateItem(name, value, kItemFlags, kItemOptions);
}
// The high byte alone is compared, so types such as 0x0500 and 0x0501 count as the same and the
// value is replaced without making a new item.
bool sameKind(WORD have, WORD want) {
  return (have & 0xFF00) == (want & 0xFF00);
}
// The typed rule: an item of the type written gets its value replaced, anything else is made anew.
void setTyped(OQNote& note, const char* name, const OQItemValue& value) {
  OQItem it;
  if (note.HasItem(name) && note.GetItem(name, it) == 0 && it.IsValid() &&
      sameKind(it.GetType(), value.GetItemType())) {
    it.SetValue(value);
    return;
  }
  // An item of another type, or one that cannot be read, is deleted before the new one is created,
  // so the old value does not stay behind under the same name.
  if (note.HasItem(name)) note.DeleteItem(name);
  create(note, name, value);
}
void setText(OQNote& note, const char* name, const std::string& v) {
  setTyped(note, name, OQText(OQString(v)));
}
void setDecimal(OQNote& note, const char* name, long v) {
  setText(note, name, dec(v));
}
void setNumber(OQNote& note, const char* name, double v) {
  setTyped(note, name, OQNumbers(v));
}
void setTime(OQNote& note, const char* name, const OQDatetime& v) {
  setTyped(note, name, OQDatetimes(v));
}
OQText listOf(const std::vector<std::string>& values) {
  OQText t;
  for (const std::string& v : values) t.Append(OQString(v));
  return t;
}
// A text list emptied and refilled; made when the document lacks it.
void refill(OQNote& note, const char* name, const OQText& values) {
  // Unlike setTyped this does not compare the item's type: any valid item gets the list as its
  // value.
  OQItem it;
  if (note.HasItem(name) && note.GetItem(name, it) == 0 && it.IsValid()) {
    it.SetValue(values);
    return;
  }
  create(note, name, values);
}
// The member to collect is an argument, so the same code gives a chart's statistic titles and a
// report's chart names.
template <typename R>
std::vector<std::string> titlesOf(const std::vector<R>& records, std::string R::*field) {
  std::vector<std::string> out;
  for (const R& r : records) out.push_back(r.*field);
  return out;
}
// The array index is the day itself, 0 to 31, so the result is ascending and free of duplicates.
// Callers rely on the order: front() is the smallest flagged day.
std::vector<int> flaggedDays(const RptReport& r) {
  std::vector<int> days;
  for (int d = 0; d < 32; ++d)
    if (r.scheduleDays[static_cast<std::size_t>(d)]) days.push_back(d);
  return days;
}
OQNumbers dayNumbers(const std::vector<int>& days) {
  OQNumbers n;
  for (int d : days) n.Append(d);
  return n;
}
OQText dayTexts(const std::vector<int>& days) {
  OQText t;
  for (int d : days) t.Append(OQString(dec(d)));
  return t;
}
OQText workDayTexts(const HVCalendar& c) {
  OQText t;
  c.WorkDaysToText(t);
  return t;
}
// An empty list makes an item that exists but holds no date; it is used for periods whose dates
// are computed at reading.
OQDatetimes dateOrNone(bool withValue, const OQDatetime& d) {
  return withValue ? OQDatetimes(d) : OQDatetimes();
}

// A document opened for writing and closed whatever happens.
struct OpenDoc {
  OQDocument doc;
  ~OpenDoc() {
    // The writers close the document themselves when all goes well, so this serves the way out
    // through an exception.
    if (doc.IsOpen()) doc.Close();
  }
};
// Reading a column can throw in the middle of a view; the folder is closed then too.
struct OpenView {
  OQViewFolder view;
  ~OpenView() {
    if (view.IsOpen()) view.Close();
  }
};

QNOTEID saveNew(OpenDoc& d) {
  d.doc.Save(0);
  // The id is taken between Save and Close: the document is stored by then and still open.
  const QNOTEID id = d.doc.GetNoteID();
  d.doc.Close();
  return id;
}

}  // namespace

// The index is the kind, 0 statistics, 1 charts and 2 reports, the same numbering entriesOf
// derives from a view's name.
const char* const kDefinitionViews[3] = {kStatisticView, kChartView, kReportView};

void LogDefinitionError(const char* operation, OQSTATUS status) {
  logStatus(operation, status);
}

// ---- rows

DefinitionView ReadDefinitionView(OQDatabase& db, int kind) {
  // Reads the view's design note: its selection formula, its flags and one tab-separated entry per
  // column. The result tells DefinitionRowOf which item feeds which column, and plain says whether
  // the columns are simply items of the documents.
  DefinitionView d;
  hvnrt_text::throwOnStatus(hvQIFFindView(db.GetHandle(), kDefinitionViews[kind], &d.viewId));
  OQNote note;
  hvnrt_text::throwOnFailure(db.GetNote(d.viewId, note));
  hvnrt_text::throwOnFailure(note.Open());
  OQString selection, flags;
  OQItem columns;
  // Each of the three design items may be missing. The selection or the flags are then empty, and
  // without a column list the view has no columns.
  if (note.HasItem("$ViewSelection"))
    hvnrt_text::throwOnFailure(note.GetItemText("$ViewSelection", selection));
  if (note.HasItem("$ViewFlags")) hvnrt_text::throwOnFailure(note.GetItemText("$ViewFlags", flags));
  OQText list;
  if (note.HasItem("$ViewColumns")) {
    hvnrt_text::throwOnFailure(note.GetItem("$ViewColumns", columns));
    hvnrt_text::throwOnFailure(columns.GetValue(list));
  }
  note.Close();
  d.selection = selection.str();
  // Each column: flags, title, "item" or "formula", the item's name or the formula.
  d.plain = flags.str().find('C') == std::string::npos;
  for (DWORD i = 0; i < list.GetCount(); ++i) {
    OQString entry;
    list.GetEntry(i, entry);
    const std::vector<std::string> parts = os::text::split(entry.str(), '\t');
    const bool item = parts.size() == 4 && parts[2] == "item";
    // A formula column gets an empty item name rather than none, so that an index in items is
    // still the view's column number.
    d.items.push_back(item ? parts[3] : std::string());
    // One item may feed several columns, so the map holds a list of column numbers: items "A",
    // "b", "a" give "a" the columns 0 and 2 and "b" the column 1. A name that cannot be folded as
    // ASCII goes to otherItems.
    if (const std::string folded = asciiLower(d.items.back()); !folded.empty())
      d.byFoldedItem[folded].push_back(d.items.size() - 1);
    else if (!d.items.back().empty())
      d.otherItems.push_back(d.items.size() - 1);
    // A single formula column, or one with C or E among its flags, makes the whole view not plain.
    if (!item || parts[0].find_first_of("CE") != std::string::npos) d.plain = false;
  }
  return d;
}

std::vector<DefinitionRow> ReadDefinitionRows(OQDatabase& db, int kind, const DefinitionView& design) {
  std::vector<DefinitionRow> rows;
  OpenView v;
  hvnrt_text::throwOnFailure(db.GetViewFolder(kDefinitionViews[kind], v.view));
  hvnrt_text::throwOnFailure(v.view.Open());
  rows.reserve(v.view.GetEntryCount());
  OQVFEntry e;
  for (OQSTATUS st = v.view.Goto(QNAV_FIRST, &e); st == 0; st = v.view.Goto(QNAV_NEXT_ALT, &e)) {
    // Entries that are not main topics give no row.
    if (!e.IsMainTopic()) continue;
    DefinitionRow& row = rows.emplace_back();
    row.id = e.GetNoteID();
    // The row gets one slot for each design column, as in DefinitionRowOf, so a column number
    // means the same in rows from either source.
    row.columns.resize(design.items.size());
    for (std::size_t c = 0; c < design.items.size(); ++c)
      hvnrt_text::throwOnFailure(e.GetColumnItem(static_cast<WORD>(c), row.columns[c]));
  }
  v.view.Close();
  return rows;
}

// Builds the row a view would show from the document's items alone. A column takes the first item
// with its name, and later items of that name are ignored; a column without a matching item keeps
// its default OQItem. The items array is used up, since its items are moved into the row.
DefinitionRow DefinitionRowOf(QNOTEID id, OQItemArray& items, const DefinitionView& design) {
  DefinitionRow row;
  row.id = id;
  row.columns.resize(design.items.size());
  std::vector<bool> taken(design.items.size());
  std::vector<std::size_t> fills;
  auto fill = [&](std::size_t c) {
    // This guard keeps the first match and also stops a column from being listed twice for one
    // item.
    if (taken[c]) return;
    taken[c] = true;
    fills.push_back(c);
  };
  for (DWORD i = 0; i < items.GetCount(); ++i) {
    OQString name;
    items[i].GetName(name);
    fills.clear();
    // Two ASCII names fold alike when their lower cases are equal; any other as the platform folds it.
    const std::string folded = asciiLower(name.str());
    if (!folded.empty()) {
      if (auto it = design.byFoldedItem.find(folded); it != design.byFoldedItem.end())
        for (std::size_t c : it->second) fill(c);
      // A column name with other characters has no entry in the map but may still equal this one
      // under the platform's comparison, so those columns are compared one by one.
      for (std::size_t c : design.otherItems)
        if (OQStringCompare(name, OQString(design.items[c]), 0) == 0) fill(c);
    } else {
      // An item name outside ASCII, or an empty one, has no key for the map and is compared with
      // every named column.
      for (std::size_t c = 0; c < design.items.size(); ++c)
        if (!design.items[c].empty() && OQStringCompare(name, OQString(design.items[c]), 0) == 0) fill(c);
    }
    // The columns come from the map first and from otherItems after it, so they need not be
    // ascending. Only the last one may receive the moved item, as nothing can be copied from it
    // afterwards: for columns 2 and 5, column 2 gets a copy and column 5 the item itself.
    std::sort(fills.begin(), fills.end());
    // An item that two columns show is copied into the first.
    for (std::size_t k = 0; k < fills.size(); ++k)
      row.columns[fills[k]] = k + 1 < fills.size() ? items[i] : std::move(items[i]);
  }
  return row;
}

std::string RowText(const DefinitionRow& row, WORD c) {
  return text(row, c);
}

std::vector<std::string> RowTexts(const DefinitionRow& row, WORD c) {
  return texts(row, c);
}

// A record with an empty name is the sign for "no statistic", which ChartOfRow and GetStatistics
// test. A row without a title gives just the id and the name, and the other fields keep their
// initial values.
RptStatistic StatisticOfRow(const DefinitionRow& e) {
  RptStatistic s;
  s.noteId = e.id;
  const std::string name = text(e, 1), title = text(e, 0);
  if (name.empty()) return s;
  s.name = name;
  if (title.empty()) return s;
  s.title = title;
  s.serialize = decimalOr(text(e, 3), 0) != 0;
  // The column says that a database is used and the field says the opposite: an absent value or
  // "0" gives true. The writers turn it round again.
  s.noDatabase = decimalOr(text(e, 4), 0) == 0;
  s.serverNames = texts(e, 2);
  // A statistic without server names gets the single entry "*", so the list is not empty for a row
  // that has both name and title.
  if (s.serverNames.empty()) s.serverNames.push_back("*");
  return s;
}

RptChart ChartOfRow(const DefinitionRow& e, const OQDatetime& today, const StatisticByTitle& byTitle) {
  RptChart c;
  c.noteId = e.id;
  c.name = text(e, 0);
  // Absent columns read through decimalOr have the default given here: chart type 1, analysis type
  // 0, period 5, x axis scale 2. Those read through scan below keep the initial value of the
  // record's field instead.
  c.chartType = static_cast<std::int32_t>(decimalOr(text(e, 1), 1));
  c.analysisType = static_cast<std::uint32_t>(decimalOr(text(e, 2), 0));
  c.period = static_cast<std::int32_t>(decimalOr(text(e, 9), 5));
  // Columns 5 to 8 are the start date, end date, start time and end time. The period in column 9
  // has to be read before them, because it decides whether the dates count.
  window(e, 5, c.period, today, c.startDate, c.endDate, c.startTime, c.endTime);
  c.baseline = firstNumber(e, 10);
  c.lowerBound = firstNumber(e, 11);
  c.upperBound = firstNumber(e, 12);
  c.title = text(e, 13);
  c.xAxisScale = static_cast<std::int32_t>(decimalOr(text(e, 14), 2));
  c.xAxisLabel = text(e, 15);
  c.leftAxisLabel = text(e, 16);
  c.rightAxisLabel = text(e, 17);
  c.summary = text(e, 18);
  scan(text(e, 19), c.createCSV);
  scan(text(e, 20), c.leftDefaultDecimal);
  scan(text(e, 21), c.leftRangeType);
  scan(text(e, 22), c.leftRangeValue);
  scan(text(e, 23), c.rightDefaultDecimal);
  scan(text(e, 24), c.rightRangeType);
  scan(text(e, 25), c.rightRangeValue);
  scan(text(e, 26), c.setLeftReference);
  c.leftRefMinValue = firstNumber(e, 27);
  scan(text(e, 28), c.setRightReference);
  c.rightRefMinValue = firstNumber(e, 29);
  auto resolve = [&](WORD column, std::vector<RptStatistic>& out) {
    for (const std::string& title : texts(e, column)) {
      RptStatistic s = byTitle(title);
      // A title no statistic answers to is left out, so a list can be shorter than the stored one;
      // the rest keep the stored order.
      if (!s.name.empty()) out.push_back(std::move(s));
    }
  };
  resolve(3, c.leftStatistics);
  resolve(4, c.rightStatistics);
  return c;
}

RptReport ReportOfRow(const DefinitionRow& e, const OQDatetime& today, const ChartByName& byName,
                      OQQuilloSession* session) {
  RptReport r;
  r.noteId = e.id;
  r.scheduleOccurrence = static_cast<std::int32_t>(decimalOr(text(e, 0), 0));
  scan(text(e, 13), r.period);
  // Without a day the report gets day 1. With occurrence 2 every value from 0 to 31 sets its flag;
  // with any other the first value alone counts, and one out of range becomes 1. Values 5 and 20
  // flag both days for occurrence 2 and just day 5 for occurrence 1.
  const std::vector<double> days = numbers(e, 1);
  if (days.empty()) {
    r.scheduleDays[1] = true;
  } else if (r.scheduleOccurrence == 2) {
    for (double v : days) {
      const long d = static_cast<long>(v);
      if (d >= 0 && d <= 31) r.scheduleDays[static_cast<std::size_t>(d)] = true;
    }
  } else {
    const long d = static_cast<long>(days.front());
    r.scheduleDays[d >= 0 && d <= 31 ? static_cast<std::size_t>(d) : 1] = true;
  }
  r.name = text(e, 2);
  r.title = text(e, 3);
  for (const std::string& name : texts(e, 4)) {
    RptChart c = byName(name);
    // The names of charts that are not found are dropped, as titles are in ChartOfRow.
    if (!c.name.empty()) r.charts.push_back(std::move(c));
  }
  for (const std::string& address : texts(e, 5)) {
    OQString abbreviated;
    // The status starts as a failure. A missing session, a status returned and a status thrown
    // thus all end the same way: the address is kept as it was stored, and one bad address does
    // not cost the report.
    OQSTATUS st = 1;
    try {
      st = session ? session->AbbreviateName(OQString(address), abbreviated) : 1;
    } catch (OQSTATUS failed) {
      st = failed;
    }
    r.emailAddresses.push_back(st == 0 ? abbreviated.str() : address);
  }
  r.summary = text(e, 6);
  r.quilloDbName = text(e, 7);
  r.brevantDbName = text(e, 8);
  r.location = text(e, 9);
  scan(text(e, 10), r.createCSV);
  for (const std::string& day : texts(e, 11)) r.AddWorkDayText(day);
  scan(text(e, 12), r.useReportTimes);
  // Columns 14 to 17 are read by the period taken from column 13 above.
  window(e, 14, r.period, today, r.startDate, r.endDate, r.startTime, r.endTime);
  return r;
}

// February has 29 days in 2024 and 2000 but 28 in 1900, as a century year must be divisible by
// 400. A month outside 1 to 12 gives 30.
int DaysInMonth(int month, int year) {
  switch (month) {
    case 1:
    case 3:
    case 5:
    case 7:
    case 8:
    case 10:
    case 12:
      return 31;
    case 2:
      return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0 ? 29 : 28;
    default:
      return 30;
  }
}

// Sets start and end to the first and last day of the period, both included. For period 0 they are
// also input: dates already set are kept and the missing ones filled in. For every other period
// what they held is overwritten.
void PeriodWindow(int period, const OQDatetime& today, OQDatetime& start, OQDatetime& end) {
  auto moved = [](const OQDatetime& d, int days) {
    OQDatetime r = d;
    r.AdjustDate(days);
    return r;
  };
  auto dayOf = [](int year, int month, int day) {
    OQDatetime r;
    r.SetDate(month, day, year);
    return r;
  };
  const int weekday = today.GetWeekday();
  switch (period) {
    case 0:
      // With neither date the window is the 30 days up to today; with one date the other is placed
      // 30 days before or after it.
      if (!start.IsSet() && !end.IsSet()) {
        start = moved(today, -30);
        end = today;
      } else if (!start.IsSet()) {
        start = moved(end, -30);
      } else if (!end.IsSet()) {
        end = moved(start, 30);
      }
      return;
    case 1:
    case 7:
      start = end = today;
      return;
    case 2:
      // Goes back to weekday 1 of the running week: on weekday 4 that is 3 days. On weekday 1
      // itself the week has only begun, so the full week before it is taken, 7 days back.
      start = moved(today, weekday == 1 ? -7 : -(weekday - 1));
      end = moved(start, 6);
      return;
    case 3:
      // The window covers the whole month, including days that are still to come.
      start = dayOf(today.GetYear(), today.GetMonth(), 1);
      end = dayOf(today.GetYear(), today.GetMonth(), DaysInMonth(today.GetMonth(), today.GetYear()));
      return;
    case 4:
      start = end = moved(today, -1);
      return;
    case 5:
      // The full week before the running one: on weekday 4 it starts 10 days back and ends 4 days
      // back. On weekday 1 it starts 7 days back, the same week as period 2 gives then.
      start = moved(today, -(6 + weekday));
      end = moved(start, 6);
      return;
    case 6: {
      // January steps back to December of the previous year. From 15 March 2024 the window is 1 to
      // 29 February 2024.
      const int month = today.GetMonth() == 1 ? 12 : today.GetMonth() - 1;
      const int year = today.GetMonth() == 1 ? today.GetYear() - 1 : today.GetYear();
      start = dayOf(year, month, 1);
      end = dayOf(year, month, DaysInMonth(month, year));
      return;
    }
    default:
      // An unknown period gives no window: both dates are left unset.
      start.Clear();
      end.Clear();
  }
}

// ---- construction

CIReportsDb::CIReportsDb(OQQuilloSession& session) : CIQuilloDb(session, "", "") {
  SetToday();
}

// A local value other than 0 makes GetStatisticFromEntry give this server's name in place of the
// stored server names.
CIReportsDb::CIReportsDb(OQQuilloSession& session, const char* path, const char* server, std::uint32_t local)
    : CIQuilloDb(session, path, server), localServer_(local) {
  SetToday();
}

CIReportsDb::CIReportsDb(OQQuilloSession& session, const std::string& path, const std::string& server,
                         std::uint32_t local)
    : CIQuilloDb(session, path, server), localServer_(local) {
  SetToday();
}

CIReportsDb::~CIReportsDb() = default;

// The two numbers stay as they are until the next call, and GetTodaysReports compares schedules
// with them. The period windows ask LocalToday anew for each row instead.
void CIReportsDb::SetToday() {
  const OQDatetime today = LocalToday();
  weekday_ = today.GetWeekday();
  monthDay_ = today.GetDay();
}

// Reads a view at its first use and hands out the kept rows after that. The shared pointer lets a
// caller go on using the rows when ForgetViews drops the view meanwhile.
std::shared_ptr<const CIReportsDb::ViewEntries> CIReportsDb::entriesOf(const char* name) {
  auto it = views_.find(name);
  if (it != views_.end()) return it->second;
  auto read = std::make_shared<ViewEntries>();
  const std::string view = name;
  // Any name other than the statistic and chart views is taken for the report view.
  const int kind = view == kStatisticView ? 0 : view == kChartView ? 1 : 2;
  // Statistics are found by column 5, not by their title column 0, and charts by their name in
  // column 0. Reports get no key, so GetReport walks the rows to find a name.
  const int keyColumn = kind == 0 ? 5 : kind == 1 ? 0 : -1;
  read->entries = ReadDefinitionRows(*this, kind, ReadDefinitionView(*this, kind));
  for (std::size_t i = 0; i < read->entries.size(); ++i) {
    read->byId.emplace(read->entries[i].id, i);
    if (keyColumn >= 0) read->byKey.emplace(text(read->entries[i], static_cast<WORD>(keyColumn)), i);
  }
  // The view is entered after it was read completely, so a status thrown on the way leaves no
  // partial rows for the next caller.
  views_[name] = read;
  return read;
}

// Calls fn with the rows in view order until it returns false, which is how GetReport stops at the
// first report of a name.
template <typename Fn>
void CIReportsDb::walk(const char* name, Fn fn) {
  const std::shared_ptr<const ViewEntries> view = entriesOf(name);  // held while fn may forget the views
  for (const DefinitionRow& e : view->entries)
    if (!fn(e)) break;
}

// When the key is unknown fn is not called, and the caller's default record stands as the answer.
// The pointer holds the rows while fn runs, since fn may read other views, as a chart does for its
// statistics.
template <typename Fn>
void CIReportsDb::withKey(const char* name, const std::string& key, Fn fn) {
  const std::shared_ptr<const ViewEntries> view = entriesOf(name);
  auto it = view->byKey.find(key);
  if (it != view->byKey.end()) fn(view->entries[it->second]);
}

template <typename Fn>
void CIReportsDb::withEntry(const char* name, QNOTEID id, Fn fn) {
  const std::shared_ptr<const ViewEntries> view = entriesOf(name);
  auto it = view->byId.find(id);
  if (it != view->byId.end()) fn(view->entries[it->second]);
}

// ---- statistics

QNOTEID CIReportsDb::NewStatisticTemplate(const RptStatistic& s) {
  // The return value is a note id and cannot carry a failure, so the status is logged and thrown
  // again. SetStatisticTemplate returns its status instead.
  HV_GUARD_BEGIN
  ForgetViews();
  OpenDoc d;
  try {
    CreateDocument(d.doc, "Statistic");
    create(d.doc, "StatisticName", OQText(OQString(s.name)));
    create(d.doc, "StatisticTitle", OQText(OQString(s.title)));
    create(d.doc, "StatisticServerNames", listOf(s.serverNames));
    create(d.doc, "StatisticSerialize", OQText(s.serialize ? "1" : "0"));
    create(d.doc, "StatisticDatabase", OQText(s.noDatabase ? "0" : "1"));
    return saveNew(d);
  } catch (OQSTATUS st) {
    logStatus("CIReportsDb::NewStatisticTemplate()", st);
    throw;
  }
  HV_GUARD_END_AS("CDbInter")
}

OQSTATUS CIReportsDb::SetStatisticTemplate(const RptStatistic& s) {
  HV_GUARD_BEGIN
  ForgetViews();
  OpenDoc d;
  try {
    GetDocument(s.noteId, d.doc);
    d.doc.Open();
    // The items named here get new values; anything else in the document stays as it is.
    setText(d.doc, "StatisticName", s.name);
    setText(d.doc, "StatisticTitle", s.title);
    setText(d.doc, "StatisticDatabase", s.noDatabase ? "0" : "1");
    setText(d.doc, "StatisticSerialize", s.serialize ? "1" : "0");
    refill(d.doc, "StatisticServerNames", listOf(s.serverNames));
    d.doc.Save(0);
    d.doc.Close();
    return 0;
  } catch (OQSTATUS st) {
    logStatus("CIReportsDb::SetStatisticTemplate()", st);
    return st;
  }
  HV_GUARD_END_AS("CDbInter")
}

RptStatistic CIReportsDb::GetStatisticFromEntry(const DefinitionRow& e) {
  HV_GUARD_BEGIN
  RptStatistic s = StatisticOfRow(e);
  // A record without a title keeps its server names as read, so an incomplete statistic does not
  // cause a server name lookup.
  if (localServer_ && !s.title.empty()) {
    char server[QMAXPATH] = "";
    // The failure leaves as ServerNameStatus, so that the statistic operations log it with the
    // text that belongs to it.
    if (const int st = GetServerName(server)) throw ServerNameStatus{static_cast<std::uint16_t>(st)};
    s.serverNames = {server};
  }
  // The key is the row's title column rather than s.title, which stays empty for a row without a
  // name.
  if (caches_) caches_->statistics.emplace(text(e, 0), s);
  return s;
  HV_GUARD_END_ENTRY
}

RptStatistic CIReportsDb::GetStatistic(const char* title) {
  if (!title || !*title) return RptStatistic();
  return GetStatistic(std::string(title));
}

RptStatistic CIReportsDb::GetStatistic(const std::string& title) {
  HV_GUARD_BEGIN
  if (caches_) {
    // The cache is asked first and the view's key column after it. A title found in neither gives
    // a record with an empty name, as does a failure, and ChartOfRow then leaves the statistic
    // out.
    auto it = caches_->statistics.find(title);
    if (it != caches_->statistics.end()) return it->second;
  }
  RptStatistic found;
  try {
    withKey(kStatisticView, title, [&](const DefinitionRow& e) { found = GetStatisticFromEntry(e); });
  } catch (OQSTATUS st) {
    logStatus("CIReportsDb::GetStatistic(_tstring)", st);
    return RptStatistic();
  } catch (ServerNameStatus st) {
    logStatus("CIReportsDb::GetStatistic(_tstring)", st);
    return RptStatistic();
  }
  return found;
  HV_GUARD_END_AS("CDbInter")
}

RptStatistic CIReportsDb::GetStatistic(QNOTEID id) {
  HV_GUARD_BEGIN
  RptStatistic found;
  try {
    // An id goes straight to the view rows, as the cache is searched by title; the record read
    // still enters the cache.
    withEntry(kStatisticView, id, [&](const DefinitionRow& e) { found = GetStatisticFromEntry(e); });
  } catch (OQSTATUS st) {
    logStatus("CIReportsDb::GetStatistic(NOTEID)", st);
    return RptStatistic();
  } catch (ServerNameStatus st) {
    logStatus("CIReportsDb::GetStatistic(NOTEID)", st);
    return RptStatistic();
  }
  return found;
  HV_GUARD_END_AS("CDbInter")
}

std::vector<RptStatistic> CIReportsDb::GetStatistics() {
  HV_GUARD_BEGIN
  std::vector<RptStatistic> all;
  if (!IsOpen()) return all;
  try {
    walk(kStatisticView, [&](const DefinitionRow& e) {
      RptStatistic s = GetStatisticFromEntry(e);
      if (!s.name.empty()) all.push_back(std::move(s));
      return true;
    });
  } catch (OQSTATUS st) {
    logStatus("CIReportsDb::GetStatistics()", st);
    // A failure gives an empty list, not the statistics read up to then.
    return {};
  } catch (ServerNameStatus st) {
    logStatus("CIReportsDb::GetStatistics()", st);
    return {};
  }
  return all;
  HV_GUARD_END_AS("CDbInter")
}

// ---- charts

namespace {
void writeChartBody(OQNote& doc, const RptChart& c) {
  setText(doc, "ChartSummary", c.summary);
  setText(doc, "ChartTitle", c.title);
  setDecimal(doc, "ChartCreateCSV", c.createCSV);
  setDecimal(doc, "ChartLeftDefaultDecimal", c.leftDefaultDecimal);
  setDecimal(doc, "ChartLeftRangeType", c.leftRangeType);
  setDecimal(doc, "ChartLeftRangeValue", c.leftRangeValue);
  setDecimal(doc, "ChartRightDefaultDecimal", c.rightDefaultDecimal);
  setDecimal(doc, "ChartSetLeftReference", c.setLeftReference);
  setNumber(doc, "ChartLeftRefMinValue", c.leftRefMinValue);
  setDecimal(doc, "ChartSetRightReference", c.setRightReference);
  setNumber(doc, "ChartRightRefMinValue", c.rightRefMinValue);
  setDecimal(doc, "ChartRightRangeType", c.rightRangeType);
  setDecimal(doc, "ChartRightRangeValue", c.rightRangeValue);
  setDecimal(doc, "ChartType", c.chartType);
  setNumber(doc, "ChartBaseline", c.baseline);
  setNumber(doc, "ChartUpperBound", c.upperBound);
  setNumber(doc, "ChartLowerBound", c.lowerBound);
  setDecimal(doc, "ChartAnalysisType", static_cast<long>(c.analysisType));
  setDecimal(doc, "ChartPeriod", c.period);
  if (c.period == 0) {
    setTime(doc, "ChartStartDate", c.startDate);
    setTime(doc, "ChartEndDate", c.endDate);
  } else {
    // For a computed period the date items are made anew without a value, so dates entered earlier
    // under period 0 do not remain in the document.
    for (const char* name : {"ChartStartDate", "ChartEndDate"}) {
      if (doc.HasItem(name)) doc.DeleteItem(name);
      create(doc, name, OQDatetimes());
    }
  }
  setTime(doc, "ChartStartTime", c.startTime);
  setTime(doc, "ChartEndTime", c.endTime);
  setText(doc, "ChartLabelLeftYAxis", c.leftAxisLabel);
  setText(doc, "ChartLabelRightYAxis", c.rightAxisLabel);
  setText(doc, "ChartLabelXAxis", c.xAxisLabel);
  setText(doc, "ChartXAxisScale", dec(c.xAxisScale));
  // The chart stores titles, the same texts by which ChartOfRow looks its statistics up again.
  // Nothing else of the statistics is written here.
  const OQText left = listOf(titlesOf(c.leftStatistics, &RptStatistic::title));
  const OQText right = listOf(titlesOf(c.rightStatistics, &RptStatistic::title));
  refill(doc, "ChartLeftStatistics", left);
  // The second copy of the list is kept equal where the document has one, but is not added to a
  // document without it.
  if (doc.HasItem("ChartLeftStatisticsWeb")) refill(doc, "ChartLeftStatisticsWeb", left);
  refill(doc, "ChartRightStatistics", right);
  if (doc.HasItem("ChartRightStatisticsWeb")) refill(doc, "ChartRightStatisticsWeb", right);
}
}  // namespace

QNOTEID CIReportsDb::NewChartTemplate(const RptChart& c) {
  HV_GUARD_BEGIN
  ForgetViews();
  OpenDoc d;
  try {
    CreateDocument(d.doc, "Chart");
    OQNote& doc = d.doc;
    // ReportOfRow finds a chart by this name, and SetChartTemplate does not write it again, so
    // later edits of the chart do not break the reports' references.
    create(doc, "ChartName", OQText(OQString(c.name)));
    create(doc, "ChartType", OQText(OQString(dec(c.chartType))));
    create(doc, "ChartTitle", OQText(OQString(c.title)));
    create(doc, "ChartCreateCSV", OQText(OQString(dec(c.createCSV))));
    create(doc, "ChartLeftDefaultDecimal", OQText(OQString(dec(c.leftDefaultDecimal))));
    create(doc, "ChartLeftRangeType", OQText(OQString(dec(c.leftRangeType))));
    create(doc, "ChartLeftRangeValue", OQText(OQString(dec(c.leftRangeValue))));
    create(doc, "ChartRightDefaultDecimal", OQText(OQString(dec(c.rightDefaultDecimal))));
    create(doc, "ChartRightRangeType", OQText(OQString(dec(c.rightRangeType))));
    create(doc, "ChartRightRangeValue", OQText(OQString(dec(c.rightRangeValue))));
    create(doc, "ChartSetLeftReference", OQText(OQString(dec(c.setLeftReference))));
    create(doc, "ChartLeftRefMinValue", OQNumbers(c.leftRefMinValue));
    create(doc, "ChartSetRightReference", OQText(OQString(dec(c.setRightReference))));
    create(doc, "ChartRightRefMinValue", OQNumbers(c.rightRefMinValue));
    create(doc, "ChartAnalysisType", OQText(OQString(dec(static_cast<long>(c.analysisType)))));
    create(doc, "ChartPeriod", OQText(OQString(dec(c.period))));
    create(doc, "ChartStartDate", dateOrNone(c.period == 0, c.startDate));
    create(doc, "ChartEndDate", dateOrNone(c.period == 0, c.endDate));
    create(doc, "ChartStartTime", OQDatetimes(c.startTime));
    create(doc, "ChartEndTime", OQDatetimes(c.endTime));
    create(doc, "ChartLabelLeftYAxis", OQText(OQString(c.leftAxisLabel)));
    create(doc, "ChartLabelRightYAxis", OQText(OQString(c.rightAxisLabel)));
    create(doc, "ChartLabelXAxis", OQText(OQString(c.xAxisLabel)));
    create(doc, "ChartXAxisScale", OQText(OQString(dec(c.xAxisScale))));
    create(doc, "ChartBaseline", OQNumbers(c.baseline));
    create(doc, "ChartUpperBound", OQNumbers(c.upperBound));
    create(doc, "ChartLowerBound", OQNumbers(c.lowerBound));
    create(doc, "ChartSummary", OQText(OQString(c.summary)));
    create(doc, "ChartLeftStatistics", listOf(titlesOf(c.leftStatistics, &RptStatistic::title)));
    create(doc, "ChartRightStatistics", listOf(titlesOf(c.rightStatistics, &RptStatistic::title)));
    return saveNew(d);
  } catch (OQSTATUS st) {
    logStatus("CIReportsDb::NewChartTemplate()", st);
    throw;
  }
  HV_GUARD_END_AS("CDbInter")
}

OQSTATUS CIReportsDb::SetChartTemplate(const RptChart& c) {
  HV_GUARD_BEGIN
  ForgetViews();
  OpenDoc d;
  try {
    GetDocument(c.noteId, d.doc);
    d.doc.Open();
    writeChartBody(d.doc, c);  // the name stays the one the chart was created with
    d.doc.Save(0);
    d.doc.Close();
    return 0;
  } catch (OQSTATUS st) {
    logStatus("CIReportsDb::SetChartTemplate()", st);
    return st;
  }
  HV_GUARD_END_AS("CDbInter")
}

RptChart CIReportsDb::GetChartFromEntry(const DefinitionRow& e) {
  HV_GUARD_BEGIN
  RptChart c = ChartOfRow(e, LocalToday(), [&](const std::string& title) { return GetStatistic(title); });
  // The cached chart carries its resolved statistics and the dates computed for the day it was
  // read.
  if (caches_) caches_->charts.emplace(c.name, c);
  return c;
  HV_GUARD_END_ENTRY
}

RptChart CIReportsDb::GetChart(const char* name) {
  if (!name || !*name) return RptChart();
  return GetChart(std::string(name));
}

RptChart CIReportsDb::GetChart(const std::string& name) {
  HV_GUARD_BEGIN
  if (caches_) {
    auto it = caches_->charts.find(name);
    if (it != caches_->charts.end()) return it->second;
  }
  RptChart found;
  try {
    // A failed server name lookup does not arrive here as an exception: GetStatistic has logged it
    // and returned an empty record, so the chart comes back without that statistic.
    withKey(kChartView, name, [&](const DefinitionRow& e) { found = GetChartFromEntry(e); });
  } catch (OQSTATUS st) {
    logStatus("CIReportsDb::GetChart()", st);
    return RptChart();
  }
  return found;
  HV_GUARD_END_AS("CDbInter")
}

RptChart CIReportsDb::GetChart(QNOTEID id) {
  HV_GUARD_BEGIN
  if (caches_)
    for (const auto& [name, c] : caches_->charts)
      if (c.noteId == id) return c;
  RptChart found;
  try {
    withEntry(kChartView, id, [&](const DefinitionRow& e) { found = GetChartFromEntry(e); });
  } catch (OQSTATUS st) {
    logStatus("CIReportsDb::GetChart()", st);
    return RptChart();
  }
  return found;
  HV_GUARD_END_AS("CDbInter")
}

std::vector<RptChart> CIReportsDb::GetCharts() {
  HV_GUARD_BEGIN
  std::vector<RptChart> all;
  if (!IsOpen()) return all;
  try {
    walk(kChartView, [&](const DefinitionRow& e) {
      RptChart c = GetChartFromEntry(e);
      if (!c.name.empty()) all.push_back(std::move(c));
      return true;
    });
  } catch (OQSTATUS st) {
    logStatus("CIReportsDb::GetCharts()", st);
    return {};
  }
  return all;
  HV_GUARD_END_AS("CDbInter")
}

// ---- reports

namespace {
// Writes the day choice that goes with ScheduleDay: one weekday for occurrence 1, all flagged days
// for occurrence 2, nothing for the others. The item of the occurrence not chosen is not touched.
void writeScheduleSelect(OQNote& doc, const RptReport& r, const std::vector<int>& days, bool creating) {
  if (r.scheduleOccurrence == 1) {
    // The days are ascending, so flags 3 and 5 give 3. No flag at all, or a smallest day of 0 or
    // above 7, is no weekday: a new document then gets an empty item, while an existing one keeps
    // its old choice.
    const bool weekday = !days.empty() && days.front() > 0 && days.front() < 8;
    if (creating)
      create(doc, "ScheduleDaySelect", weekday ? OQText(OQString(dec(days.front()))) : OQText());
    else if (weekday)
      setText(doc, "ScheduleDaySelect", dec(days.front()));
  } else if (r.scheduleOccurrence == 2) {
    // A new document gets the list in any case; an existing one has it refilled when the item is
    // there and is otherwise left without it.
    if (creating)
      create(doc, "ScheduleDaySelectMulti", dayTexts(days));
    else if (doc.HasItem("ScheduleDaySelectMulti"))
      refill(doc, "ScheduleDaySelectMulti", dayTexts(days));
  }
}
// Created with the value when the document lacks the item, else by the typed rule.
void setOrCreateTime(OQNote& doc, const char* name, const OQDatetime& v) {
  if (!doc.HasItem(name))
    create(doc, name, OQDatetimes(v));
  else
    setTime(doc, name, v);
}
}  // namespace

QNOTEID CIReportsDb::NewReportTemplate(const RptReport& r) {
  HV_GUARD_BEGIN
  ForgetViews();
  OpenDoc d;
  try {
    CreateDocument(d.doc, "Report");
    OQNote& doc = d.doc;
    create(doc, "ReportName", OQText(OQString(r.name)));
    create(doc, kOccurrence, OQText(OQString(dec(r.scheduleOccurrence))));
    create(doc, "UseReportTimes", OQText(OQString(dec(r.useReportTimes))));
    create(doc, "ReportPeriod", OQText(OQString(dec(r.period))));
    create(doc, "ReportStartDate", dateOrNone(r.period == 0, r.startDate));
    create(doc, "ReportEndDate", dateOrNone(r.period == 0, r.endDate));
    create(doc, "ReportStartTime", OQDatetimes(r.startTime));
    create(doc, "ReportEndTime", OQDatetimes(r.endTime));
    const std::vector<int> days = flaggedDays(r);
    // All flagged days are stored as numbers, ascending; at reading the occurrence decides whether
    // one or all of them count.
    create(doc, "ScheduleDay", dayNumbers(days));
    writeScheduleSelect(doc, r, days, true);
    create(doc, "ReportTitle", OQText(OQString(r.title)));
    create(doc, "ReportSummary", OQText(OQString(r.summary)));
    // The chart names are taken from the record as given, whereas SetReportTemplate looks each
    // chart up by its note id.
    create(doc, "ReportCharts", listOf(titlesOf(r.charts, &RptChart::name)));
    create(doc, "ReportCreateCSV", OQText(OQString(dec(r.createCSV))));
    create(doc, "ReportWorkDays", workDayTexts(r.workDays));
    create(doc, "EmailAddresses", listOf(r.emailAddresses));
    create(doc, "QuilloDBName", OQText(OQString(r.quilloDbName)));
    create(doc, "BrevantDBName", OQText(OQString(r.brevantDbName)));
    create(doc, "ReportLocation", OQText(OQString(r.location)));
    return saveNew(d);
  } catch (OQSTATUS st) {
    logStatus("CIReportsDb::NewReportTemplate()", st);
    throw;
  }
  HV_GUARD_END_AS("CDbInter")
}

OQSTATUS CIReportsDb::SetReportTemplate(const RptReport& r) {
  HV_GUARD_BEGIN
  ForgetViews();
  OpenDoc d;
  try {
    GetDocument(r.noteId, d.doc);
    d.doc.Open();
    OQNote& doc = d.doc;
    setDecimal(doc, kOccurrence, r.scheduleOccurrence);
    setDecimal(doc, "UseReportTimes", r.useReportTimes);
    setDecimal(doc, "ReportPeriod", r.period);
    const std::vector<int> days = flaggedDays(r);
    setTyped(doc, "ScheduleDay", dayNumbers(days));
    writeScheduleSelect(doc, r, days, false);
    setText(doc, "ReportTitle", r.title);
    if (r.period == 0) {
      setOrCreateTime(doc, "ReportStartDate", r.startDate);
      setOrCreateTime(doc, "ReportEndDate", r.endDate);
    } else {
      for (const char* name : {"ReportStartDate", "ReportEndDate"}) {
        // Removing the old items first keeps dates of an earlier period 0 from staying in a report
        // whose window is now computed.
        if (doc.HasItem(name)) doc.DeleteItem(name);
        create(doc, name, OQDatetimes());
      }
    }
    setDecimal(doc, "ReportCreateCSV", r.createCSV);
    setText(doc, "ReportSummary", r.summary);
    // The charts' current names; a chart that is gone leaves an empty value.
    std::vector<std::string> charts;
    // The lookup goes by note id, so the name in r does not matter and may be out of date.
    // ReportOfRow drops an empty value at the next reading, as no chart is found for it.
    for (const RptChart& c : r.charts) charts.push_back(GetChart(c.noteId).name);
    refill(doc, "ReportCharts", listOf(charts));
    setTyped(doc, "ReportWorkDays", workDayTexts(r.workDays));
    setOrCreateTime(doc, "ReportStartTime", r.startTime);
    setOrCreateTime(doc, "ReportEndTime", r.endTime);
    refill(doc, "EmailAddresses", listOf(r.emailAddresses));
    setText(doc, "QuilloDBName", r.quilloDbName);
    setText(doc, "BrevantDBName", r.brevantDbName);
    setText(doc, "ReportLocation", r.location);
    doc.Save(0);
    doc.Close();
    return 0;
  } catch (OQSTATUS st) {
    logStatus("CIReportsDb::SetReportTemplate()", st);
    return st;
  }
  HV_GUARD_END_AS("CDbInter")
}

RptReport CIReportsDb::GetReportFromEntry(const DefinitionRow& e) {
  // Each chart comes through GetChart and brings its statistics along, so one report may read all
  // three views. The report itself does not enter the caches.
  HV_GUARD_BEGIN
  return ReportOfRow(
      e, LocalToday(), [&](const std::string& name) { return GetChart(name); }, GetQuilloSession());
  HV_GUARD_END_ENTRY
}

RptReport CIReportsDb::GetReport(const char* name) {
  if (!name || !*name) return RptReport();
  return GetReport(std::string(name));
}

RptReport CIReportsDb::GetReport(const std::string& name) {
  HV_GUARD_BEGIN
  if (!IsOpen()) return RptReport();
  RptReport found;
  try {
    walk(kReportView, [&](const DefinitionRow& e) {
      // The names are compared without regard to case, unlike chart names and statistic titles,
      // which are looked up by key. The first match in view order is taken.
      if (os::text::icompare(text(e, 2), name) != 0) return true;
      found = GetReportFromEntry(e);
      return false;
    });
  } catch (OQSTATUS st) {
    logStatus("CIReportsDb::GetReport()", st);
    return RptReport();
  }
  return found;
  HV_GUARD_END_AS("CDbInter")
}

RptReport CIReportsDb::GetReport(QNOTEID id) {
  HV_GUARD_BEGIN
  if (!IsOpen()) return RptReport();
  RptReport found;
  try {
    withEntry(kReportView, id, [&](const DefinitionRow& e) { found = GetReportFromEntry(e); });
  } catch (OQSTATUS st) {
    logStatus("CIReportsDb::GetReport()", st);
    return RptReport();
  }
  return found;
  HV_GUARD_END_AS("CDbInter")
}

std::vector<RptReport> CIReportsDb::GetReports() {
  HV_GUARD_BEGIN
  std::vector<RptReport> all;
  if (!IsOpen()) return all;
  try {
    walk(kReportView, [&](const DefinitionRow& e) {
      // Reports are listed even without a name, whereas GetStatistics and GetCharts leave such
      // rows out.
      all.push_back(GetReportFromEntry(e));
      return true;
    });
  } catch (OQSTATUS st) {
    logStatus("CIReportsDb::GetReports()", st);
    return {};
  }
  return all;
  HV_GUARD_END_AS("CDbInter")
}

std::vector<RptReport> CIReportsDb::GetTodaysReports() {
  HV_GUARD_BEGIN
  std::vector<RptReport> due;
  if (!IsOpen()) return due;
  try {
    walk(kReportView, [&](const DefinitionRow& e) {
      const std::string kindText = text(e, 0);
      // A report without an occurrence is not due, although ReportOfRow would read the missing
      // value as 0, which is due on every day.
      if (kindText.empty()) return true;
      const long kind = decimal(kindText);
      const std::vector<double> values = numbers(e, 1);
      long day = 1;  // without a value, the reader's own default
      if (kind == 2) {
        // The loop ends at today's day when it is listed; otherwise day is left at the last value,
        // which differs from today. With 1, 15 and 20 the report is due on the 15th, where day is
        // 15, and not on the 16th, where it ends as 20.
        for (double v : values) {
          day = static_cast<long>(v);
          if (day == monthDay_) break;
        }
      } else if (!values.empty()) {
        day = static_cast<long>(values.front());
      }
      // Occurrences 0 and 3 are due whenever this runs, 1 on its weekday and 2 on its days of the
      // month. Any other number, such as the 4 written below, is not due.
      const bool isDue =
          kind == 0 || kind == 3 || (kind == 1 && day == weekday_) || (kind == 2 && day == monthDay_);
      if (!isDue) return true;
      due.push_back(GetReportFromEntry(e));
      // A report of occurrence 3 is due once: 4 is stored in its place, and later calls pass over
      // it. The record was read before, so the caller still sees 3.
      if (kind == 3) {
        OpenDoc d;
        GetDocument(e.id, d.doc);
        d.doc.Open();
        setText(d.doc, kOccurrence, "4");
        // This drops the view being walked, but walk holds its own pointer to the rows, so e and
        // the rows after it remain valid. The next operation reads the view again and finds the
        // new occurrence.
        ForgetViews();
        d.doc.Save(0);
        d.doc.Close();
      }
      return true;
    });
  } catch (OQSTATUS st) {
    logStatus("CIReportsDb::GetTodaysReports()", st);
    return {};
  }
  return due;
  HV_GUARD_END_AS("CDbInter")
}

// ---- deleting

std::string CIReportsDb::FormOf(QNOTEID id) {
  HV_GUARD_BEGIN
  try {
    OQDocument doc;
    GetDocument(id, doc);
    // A deleted note, a note of another class and a status on the way all give an empty form, and
    // none of them is logged here.
    if (doc.IsDeleted() || doc.GetNoteClass() != QNOTE_CLASS_DOCUMENT) return std::string();
    OQString form;
    doc.Open();
    doc.GetForm(form);
    doc.Close();
    return form.str();
  } catch (OQSTATUS) {
    return std::string();
  }
  HV_GUARD_END_AS("CDbInter")
}

CIReportsDb::Deleted CIReportsDb::DeleteTemplate(QNOTEID id) {
  HV_GUARD_BEGIN
  ForgetViews();
  try {
    OQDocument doc;
    GetDocument(id, doc);
    // Gone also covers a definition deleted earlier, so asking twice gives the same answer.
    if (doc.IsDeleted()) return Deleted::Gone;
    if (doc.GetNoteClass() != QNOTE_CLASS_DOCUMENT) return Deleted::NotADefinition;
    OQString form;
    doc.Open();
    doc.GetForm(form);
    doc.Close();
    // The form must be exactly one of the three kinds before anything is deleted, so the id of
    // another document is refused. Charts and reports that refer to a deleted definition are not
    // rewritten; their readers leave out what they cannot find.
    if (form.str() != "Statistic" && form.str() != "Chart" && form.str() != "Report")
      return Deleted::NotADefinition;
    DeleteDocument(id);
    return Deleted::Gone;
  } catch (OQSTATUS st) {
    logStatus("CIReportsDb::DeleteTemplate()", st);
    return Deleted::Failed;
  }
  HV_GUARD_END_AS("CDbInter")
}

}  // namespace hvinfo
