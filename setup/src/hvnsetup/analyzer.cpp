// The conversion of an old analyzer database: its statistics (titled uniquely), charts (their references to
// statistics by note id rewritten as titles) and reports, filled in with defaults where the old documents
// lack a value, written in the layout the console's analyzer handler reads. Progress goes to standard output.
#include <quillo/ocppq801.h>
#include <quillo/qhandles.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "hvnsetup/setupcore.h"
#include "hvnsetup/statdb.h"
#include "os/text.h"

using namespace hvnsetup;

// ---- CStatDatabase ----

CStatDatabase::CStatDatabase(OQQuilloSession& session, const char* path, const char* server,
                             std::int32_t value)
    : CIQuilloDb(session, nullptr, nullptr), m_value(value) {
  session.GetCurrentDatetime(m_created);
  session.GetInternational(m_international);
  m_international.SetTime24Hour(1);
  // a database that is not there stays closed, without an exception for the runtime's log
  char net[256] = "";
  // The path is tried through the plain C interface, which reports by status. The probe is closed
  // before the class opens the database for itself.
  quillo::DbHandle probe;
  if (OSPathNetConstruct(nullptr, server, orEmpty(path), net) || QSFDbOpen(net, probe.put())) return;
  probe.close();
  try {
    SetDatabaseName(orEmpty(path), orEmpty(server));
  } catch (...) {
    // left closed: the conversion checks IsOpen
  }
}

CStatDatabase::~CStatDatabase() = default;

void CStatDatabase::reportFailure(OQSTATUS status) {
  std::printf("Error: %s\n", oqStatusText(status).c_str());
  std::fflush(stdout);
}

// Keeps the formula without running it; search must follow before documents can be opened. The
// formula stays for further searches until the next select.
int CStatDatabase::select(const char* formula) {
  if (!IsOpen()) return 0;
  m_formula = OQFormula(OQString(orEmpty(formula)));
  return 1;
}

// Gives -1 for a closed database and 0 both for a failure and for no match, so callers that test
// for <= 0 treat these alike. Warnings count as success.
int CStatDatabase::search() {
  if (!IsOpen()) return -1;
  m_result.Clear();
  // Reset before the search, so that after a failure openDocument refuses every index instead of
  // using the earlier count.
  m_found = 0;
  const OQSTATUS st = Search(m_formula, m_result);
  if (st && !OQ_IS_WARNING(st)) {
    reportFailure(st);
    return 0;
  }
  m_found = static_cast<std::int32_t>(m_result.GetCount());
  return m_found;
}

int CStatDatabase::count() const {
  return IsOpen() ? static_cast<int>(m_result.GetCount()) : 0;
}

// Returns false past the last match, which is what ends the conversion loops. A document that
// fails to open ends them as well, leaving those after it unread. The caller closes the note.
bool CStatDatabase::openDocument(int index, OQNote& out) {
  if (!IsOpen() || index < 0 || index >= m_found) return false;
  out = m_result[static_cast<DWORD>(index)];
  if (const OQSTATUS st = out.Open()) {
    reportFailure(st);
    return false;
  }
  return out.IsOpen() != 0;
}

// On false, result tells why: no item, or a failure. On true it is left untouched, so callers
// start it at kRead and go on to check the type themselves.
bool CStatDatabase::findItem(OQNote& note, const char* item, OQItem& out, Read& result) {
  if (!IsOpen() || !note.IsOpen()) {
    result = kFailed;
    return false;
  }
  if (!note.HasItem(item)) {
    result = kNoItem;
    return false;
  }
  if (const OQSTATUS st = note.GetItem(item, out)) {
    reportFailure(st);
    result = kFailed;
    return false;
  }
  return true;
}

// Clears out before reading, so a caller with a default to keep must read into a separate string.
// A single text is read as a list of one entry, at index 0; an index beyond the last gives
// kNoEntry.
CStatDatabase::Read CStatDatabase::readText(OQNote& note, const char* item, int index, std::string& out) {
  out.clear();
  OQItem it;
  Read r = kRead;
  if (!findItem(note, item, it, r)) return r;
  if (it.GetType() != QTYPE_TEXT && it.GetType() != QTYPE_TEXT_LIST) return kOtherType;
  OQText list;
  if (const OQSTATUS st = it.GetValue(list)) {
    reportFailure(st);
    return kFailed;
  }
  if (index < 0 || static_cast<DWORD>(index) >= list.GetCount()) return kNoEntry;
  OQString entry;
  if (const OQSTATUS st = list.GetEntry(static_cast<DWORD>(index), entry)) {
    reportFailure(st);
    return kFailed;
  }
  out = entry.str();
  return kRead;
}

// Accepts a real time item or a text that can be read as a time, since old documents may hold
// either. On the text path out changes only after the text has been parsed.
CStatDatabase::Read CStatDatabase::readDatetime(OQNote& note, const char* item, OQDatetime& out) {
  OQItem it;
  Read r = kRead;
  if (!findItem(note, item, it, r)) return r;
  if (it.GetType() == QTYPE_TIME || it.GetType() == QTYPE_TIME_RANGE) {
    if (it.GetValueCount() == 0) return kNoEntry;
    if (const OQSTATUS st = it.GetDatetime(out, 0)) {
      reportFailure(st);
      return kFailed;
    }
    return kRead;
  }
  std::string text;
  // Entry 0 alone is considered. An item that is neither time nor text comes back from here as
  // kOtherType, the same answer as for a text that is no date.
  r = readText(note, item, 0, text);
  if (r != kRead) return r;
  if (text.empty()) return kNoEntry;
  OQDatetime parsed{OQString(text)};
  if (!parsed.IsSet()) return kOtherType;
  out = parsed;
  return kRead;
}

CStatDatabase::Read CStatDatabase::readNumber(OQNote& note, const char* item, int index, double& out) {
  OQItem it;
  Read r = kRead;
  if (!findItem(note, item, it, r)) return r;
  if (it.GetType() != QTYPE_NUMBER && it.GetType() != QTYPE_NUMBER_RANGE) return kOtherType;
  // The sign is tested before the cast, which would turn -1 into a very large index.
  if (index < 0 || static_cast<DWORD>(index) >= it.GetValueCount()) return kNoEntry;
  if (const OQSTATUS st = it.GetNumber(out, static_cast<DWORD>(index))) {
    reportFailure(st);
    return kFailed;
  }
  return kRead;
}

// ---- the conversion ----

namespace {

// Given to every item of a new document through NewDocument::add, so a change here affects
// statistics, charts and reports alike.
constexpr WORD kItemFlags = 8;
constexpr DWORD kItemOptions = 0x10000;

// Flushed at once, so that a process reading the output sees the progress as it happens.
void line(const std::string& text) {
  std::printf("%s\n", text.c_str());
  std::fflush(stdout);
}

OQDatetime timeOf(const char* text) {
  return OQDatetime(OQString(text));
}

// A decimal integer as the old documents hold them: leading blanks and a sign, up to the first other
// character; 0 without a digit.
long decimal(const std::string& text) {
  return std::strtol(text.c_str(), nullptr, 10);
}

// One statistic held in memory between reading and writing. The note id is that of the old
// document: charts refer to it, and it is the key by which statisticOf finds the new title.
struct StatisticEntry {
  bool serialize = false;
  bool database = false;
  std::string name, title;
  QNOTEID noteId = 0;
  std::vector<std::string> servers;
};

// The initial values are the defaults for items the old document lacks; readChart overwrites those
// it finds. From createCsv onward the old documents are not consulted, so these fields are written
// just as they are set here.
struct ChartEntry {
  long analysisType = 0, chartType = 1, period = 5;
  double baseline = 0, lowerBound = 0, upperBound = 0;
  long xAxisScale = 2;
  QNOTEID noteId = 0;
  // Written out only when the period is 0. The default period of 5 therefore leaves a chart
  // without dates.
  OQDatetime startDate = timeOf("9/9/99"), endDate = timeOf("9/9/99");
  OQDatetime startTime = timeOf("0:0:0"), endTime = timeOf("11:59:59 PM");
  std::string name, title = "None", xAxisLabel = "None", leftLabel, rightLabel, summary;
  std::vector<std::string> left, right;
  long createCsv = 0;
  long rightDecimals = 2, leftDecimals = 2, rightRangeType = 0, leftRangeType = 0;
  long rightRangeValue = 1, leftRangeValue = 1;
  long setLeftReference = 1, setRightReference = 1;
  double leftRefMin = 0, rightRefMin = 0;
};

// The times, dates, period, createCsv and useReportTimes are not read from the old report; they go
// into the new one with these values. Charts are held by the text found in the old item, with no
// translation such as charts need for statistics.
struct ReportEntry {
  std::vector<std::string> charts;
  long scheduleOccurrence = 0, scheduleDay = 0;
  std::string name, title, summary, emails, quilloDb, consoleDb, location;
  long createCsv = 0, useReportTimes = 0, period = 0;
  OQDatetime startDate = timeOf("1/1/1999"), endDate = timeOf("12/12/2001");
  OQDatetime startTime = timeOf("0:0:0"), endTime = timeOf("11:59:59 PM");
};

// Every entry of a text item, from 0 up to the first that cannot be read.
std::vector<std::string> textEntries(CStatDatabase& db, OQNote& note, const char* item) {
  std::vector<std::string> out;
  std::string entry;
  // Stops at kNoEntry in the normal case. A missing item or one of another type gives an empty
  // list, and a failed read midway keeps the entries before it.
  for (int i = 0; db.readText(note, item, i, entry) == CStatDatabase::kRead; ++i) out.push_back(entry);
  return out;
}

OQText textList(const std::vector<std::string>& entries) {
  OQText list;
  for (const std::string& e : entries) list.Append(OQString(e));
  return list;
}

// The items of one new document, created in order with the flags the analyzer handler expects.
class NewDocument {
 public:
  // The adding methods return the document itself, so items are chained in the order they are to
  // be created. Callers catch OQSTATUS around the whole build.
  NewDocument(CStatDatabase& db, const char* form) { check(db.CreateDocument(doc_, form)); }
  // Covers a build broken off by an exception: the document is closed without having been saved.
  // After save it is closed already and this does nothing.
  ~NewDocument() {
    if (doc_.IsOpen()) doc_.Close();
  }
  NewDocument& text(const char* item, const std::string& value) { return add(item, OQText(OQString(value))); }
  // Whole numbers are stored as text, the form in which readDecimal finds them in the old
  // documents; number() is for items held as real numbers.
  NewDocument& decimalText(const char* item, long value) { return text(item, std::to_string(value)); }
  NewDocument& list(const char* item, const std::vector<std::string>& values) {
    return add(item, textList(values));
  }
  NewDocument& number(const char* item, double value) { return add(item, OQNumbers(value)); }
  NewDocument& time(const char* item, const OQDatetime& value) { return add(item, OQDatetimes(value)); }
  // Creates the item with no value in it, so that it exists in the document even where no date
  // applies.
  NewDocument& noTime(const char* item) { return add(item, OQDatetimes()); }
  void save() {
    check(doc_.Save());
    doc_.Close();
  }

 private:
  NewDocument& add(const char* item, const OQItemValue& value) {
    check(doc_.CreateItem(item, value, kItemFlags, kItemOptions));
    return *this;
  }
  OQDocument doc_;
};

// ---- statistics ----

bool readStatistic(CStatDatabase& db, OQNote& note, StatisticEntry& s) {
  if (db.readText(note, "StatisticName", 0, s.name) != CStatDatabase::kRead) return false;
  s.servers = textEntries(db, note, "StatisticServerNames");
  if (s.servers.empty()) return false;
  std::string flag;
  if (db.readText(note, "StatisticDatabase", 0, flag) != CStatDatabase::kRead) return false;
  if (flag != "0" && flag != "1") return false;
  // This flag is inverted, "0" meaning true, unlike the serialize flag below. writeStatistic
  // inverts it back, so the stored text stays the same; change both places together.
  s.database = flag == "0";
  s.noteId = note.GetNoteID();
  if (db.readText(note, "StatisticSerialize", 0, flag) != CStatDatabase::kRead) return false;
  if (flag != "0" && flag != "1") return false;
  s.serialize = flag == "1";
  return true;
}

bool titleTaken(const std::vector<StatisticEntry>& all, const std::string& title) {
  for (const StatisticEntry& s : all)
    if (s.title == title) return true;
  return false;
}

// Titles must differ because charts refer to statistics by title. Three statistics named "Mem"
// become "Mem", "Mem_01" and "Mem_02", in the order they were read.
void assignTitles(std::vector<StatisticEntry>& all) {
  int counter = 0;
  for (StatisticEntry& s : all) {
    std::string title;
    // The longest suffix, "_199", has 4 characters, so a name of 250 gives a title of at most 254.
    // Longer names go straight to the numbered fallback.
    if (s.name.size() < 251) {
      for (int n = 0; n < 200 && title.empty(); ++n) {
        char suffix[16] = "";
        if (n) std::snprintf(suffix, sizeof suffix, "_%02d", n);
        const std::string candidate = s.name + suffix;
        // Titles not yet assigned are empty and take part in the comparison. An empty name
        // therefore collides with its own empty title at first and gets "_01".
        if (!titleTaken(all, candidate)) title = candidate;
      }
    }
    // Reached for a name that is too long or when all 200 candidates are taken; gives
    // "Statistic0", "Statistic1" and so on.
    if (title.empty()) title = "Statistic" + std::to_string(counter++);
    s.title = title;
    line("Adding Statistic Title: " + s.title + " To Statistic " + s.name);
  }
}

// A failure is contained here, so one statistic that cannot be written does not end the
// conversion.
void writeStatistic(CStatDatabase& db, const StatisticEntry& s) {
  try {
    NewDocument doc(db, "Statistic");
    doc.text("StatisticName", s.name)
        .text("StatisticTitle", s.title)
        .list("StatisticServerNames", s.servers)
        .text("StatisticSerialize", s.serialize ? "1" : "0")
        .text("StatisticDatabase", s.database ? "0" : "1");
    doc.save();
  } catch (OQSTATUS) {
    // the entry is dropped; the next one is written
  }
}

// Reads all statistics before writing the first, since a title can be settled only against the
// others. The returned list is what convertCharts needs to translate references.
std::vector<StatisticEntry> convertStatistics(CStatDatabase& from, CStatDatabase& to) {
  std::vector<StatisticEntry> all;
  from.select("form = \"Statistic\"");
  if (from.search() <= 0) return all;
  OQNote note;
  for (int i = 0; from.openDocument(i, note); ++i) {
    StatisticEntry s;
    if (readStatistic(from, note, s)) all.push_back(std::move(s));
    note.Close();
  }
  // Must come before the writing, which stores the title, and before the charts, which look it up.
  assignTitles(all);
  for (const StatisticEntry& s : all) writeStatistic(to, s);
  return all;
}

// ---- charts ----

// The title of the statistic a chart refers to by "NT" and its old note id in eight hex digits.
const StatisticEntry* statisticOf(const std::vector<StatisticEntry>& all, const std::string& reference) {
  if (reference.size() < 2 || reference.compare(0, 2, "NT") != 0) return nullptr;
  for (const StatisticEntry& s : all) {
    char id[16] = "";
    // Padded to eight digits to match the reference: note id 2294 is 8f6 in hex, so it answers to
    // "NT000008f6". A reference of just "NT" leaves an empty text and matches nothing.
    std::snprintf(id, sizeof id, "%08x", static_cast<unsigned>(s.noteId));
    if (os::text::asciiEqual(reference.substr(2), id)) return &s;
  }
  return nullptr;
}

// Turns the references of one axis into titles, keeping their order. Those without a statistic are
// reported and left out, so the new chart may hold fewer than the old one.
void readReferences(CStatDatabase& db, OQNote& note, const char* item, const std::vector<StatisticEntry>& all,
                    const std::string& chart, std::vector<std::string>& titles) {
  for (const std::string& ref : textEntries(db, note, item)) {
    if (const StatisticEntry* s = statisticOf(all, ref)) {
      titles.push_back(s->title);
      line("Adding Statistic: " + s->title + " to Chart" + chart);
    } else {
      line("Can not find Statistic: " + ref + " for Chart: " + chart);
      line("Can not find Statistic: " + ref);
    }
  }
}

// Leaves out untouched when the item cannot be read, which preserves the default. A text without
// digits does count as read and gives 0.
void readDecimal(CStatDatabase& db, OQNote& note, const char* item, long& out) {
  std::string text;
  if (db.readText(note, item, 0, text) == CStatDatabase::kRead) out = decimal(text);
}

void readNumber(CStatDatabase& db, OQNote& note, const char* item, double& out) {
  double value = 0;
  if (db.readNumber(note, item, 0, value) == CStatDatabase::kRead) out = value;
}

// Reads into a local text because readText empties its target first; reading straight into out
// would lose defaults such as "None".
void readTextField(CStatDatabase& db, OQNote& note, const char* item, std::string& out) {
  std::string text;
  if (db.readText(note, item, 0, text) == CStatDatabase::kRead) out = text;
}

// Only the name is required. Other items that are missing keep their defaults, and the chart is
// still converted.
bool readChart(CStatDatabase& db, OQNote& note, const std::vector<StatisticEntry>& all, ChartEntry& c) {
  if (db.readText(note, "ChartName", 0, c.name) != CStatDatabase::kRead) {
    line("Unknown Chart Name");
    return false;
  }
  c.noteId = note.GetNoteID();
  readDecimal(db, note, "ChartAnalysisType", c.analysisType);
  readDecimal(db, note, "ChartType", c.chartType);
  readDecimal(db, note, "ChartPeriod", c.period);
  readDecimal(db, note, "ChartXAxisScale", c.xAxisScale);
  readNumber(db, note, "ChartBaseline", c.baseline);
  readNumber(db, note, "ChartLowerBound", c.lowerBound);
  readNumber(db, note, "ChartUpperBound", c.upperBound);
  OQDatetime t;
  if (db.readDatetime(note, "ChartStartDate", t) == CStatDatabase::kRead) c.startDate = t;
  if (db.readDatetime(note, "ChartEndDate", t) == CStatDatabase::kRead) c.endDate = t;
  // A missing start or end time is reported but does not reject the chart: it then runs from 0:0:0
  // to 11:59:59 PM.
  if (db.readDatetime(note, "ChartStartTime", t) == CStatDatabase::kRead)
    c.startTime = t;
  else
    line("Missing required Start Time for Chart: " + c.name);
  if (db.readDatetime(note, "ChartEndTime", t) == CStatDatabase::kRead)
    c.endTime = t;
  else
    line("Missing required End Time for Chart: " + c.name);
  readTextField(db, note, "ChartTitle", c.title);
  readTextField(db, note, "ChartLabelXAxis", c.xAxisLabel);
  readTextField(db, note, "ChartLabelLeftYAxis", c.leftLabel);
  readTextField(db, note, "ChartLabelRightYAxis", c.rightLabel);
  readTextField(db, note, "ChartSummary", c.summary);
  readReferences(db, note, "ChartLeftStatistics", all, c.name, c.left);
  readReferences(db, note, "ChartRightStatistics", all, c.name, c.right);
  return true;
}

void writeChart(CStatDatabase& db, const ChartEntry& c) {
  NewDocument doc(db, "Chart");
  doc.text("ChartName", c.name)
      .decimalText("ChartType", c.chartType)
      .text("ChartTitle", c.title)
      .decimalText("ChartCreateCSV", c.createCsv)
      .decimalText("ChartLeftDefaultDecimal", c.leftDecimals)
      .decimalText("ChartLeftRangeType", c.leftRangeType)
      .decimalText("ChartLeftRangeValue", c.leftRangeValue)
      .decimalText("ChartRightDefaultDecimal", c.rightDecimals)
      .decimalText("ChartRightRangeType", c.rightRangeType)
      .decimalText("ChartRightRangeValue", c.rightRangeValue)
      .decimalText("ChartSetLeftReference", c.setLeftReference)
      .number("ChartLeftRefMinValue", c.leftRefMin)
      .decimalText("ChartSetRightReference", c.setRightReference)
      .number("ChartRightRefMinValue", c.rightRefMin)
      .decimalText("ChartAnalysisType", c.analysisType)
      .decimalText("ChartPeriod", c.period);
  // Dates matter only for period 0. With another period both items are created empty, even if the
  // old chart held dates.
  if (c.period == 0)
    doc.time("ChartStartDate", c.startDate).time("ChartEndDate", c.endDate);
  else
    doc.noTime("ChartStartDate").noTime("ChartEndDate");
  doc.time("ChartStartTime", c.startTime)
      .time("ChartEndTime", c.endTime)
      .text("ChartLabelLeftYAxis", c.leftLabel)
      .text("ChartLabelRightYAxis", c.rightLabel)
      .text("ChartLabelXAxis", c.xAxisLabel)
      .decimalText("ChartXAxisScale", c.xAxisScale)
      .number("ChartBaseline", c.baseline)
      .number("ChartUpperBound", c.upperBound)
      .number("ChartLowerBound", c.lowerBound)
      .text("ChartSummary", c.summary)
      .list("ChartLeftStatistics", c.left)
      .list("ChartRightStatistics", c.right);
  doc.save();
}

// Takes the statistics with their titles already assigned; an empty list is allowed and makes each
// reference unresolved.
void convertCharts(CStatDatabase& from, CStatDatabase& to, const std::vector<StatisticEntry>& all) {
  from.select("form = \"Chart\"");
  if (from.search() <= 0) return;
  OQNote note;
  for (int i = 0; from.openDocument(i, note); ++i) {
    ChartEntry c;
    const bool ok = readChart(from, note, all, c);
    // Closed before the new chart is written, as all that is needed has been copied into the
    // entry; this also covers a chart that was rejected.
    note.Close();
    if (!ok) continue;
    // Caught for each chart, so that a failure is reported and the following charts are still
    // converted.
    try {
      writeChart(to, c);
    } catch (OQSTATUS st) {
      line("Error: " + oqStatusText(st));
    }
  }
}

// ---- reports ----

void readReport(CStatDatabase& db, OQNote& note, ReportEntry& r) {
  readTextField(db, note, "ReportName", r.name);
  readTextField(db, note, "ReportTitle", r.title);
  readTextField(db, note, "ReportSummary", r.summary);
  readTextField(db, note, "EmailAddresses", r.emails);
  readTextField(db, note, "BrevantDBName", r.consoleDb);
  readTextField(db, note, "QuilloDBName", r.quilloDb);
  readTextField(db, note, "ReportLocation", r.location);
  readDecimal(db, note, "ScheduleOccurrance", r.scheduleOccurrence);
  // The day is held as a number, unlike the occurrence, which is text. A fraction is cut off: 3.7
  // becomes 3.
  double day = 0;
  if (db.readNumber(note, "ScheduleDay", 0, day) == CStatDatabase::kRead)
    r.scheduleDay = static_cast<long>(day);
  for (const std::string& chart : textEntries(db, note, "ReportCharts")) {
    r.charts.push_back(chart);
    line("Adding Chart: " + chart + " to report : " + r.name);
  }
}

// Occurrences above 2 move down by one on the way to the new layout: 3 is stored as 2 and 4 as 3,
// while 0, 1 and 2 stay as they are.
void writeReport(CStatDatabase& db, const ReportEntry& r) {
  NewDocument doc(db, "Report");
  doc.text("ReportName", r.name)
      .decimalText("ScheduleOccurrance",
                   r.scheduleOccurrence > 2 ? r.scheduleOccurrence - 1 : r.scheduleOccurrence)
      .decimalText("UseReportTimes", r.useReportTimes)
      .decimalText("ReportPeriod", r.period)
      .time("ReportStartDate", r.startDate)
      .time("ReportEndDate", r.endDate)
      .time("ReportStartTime", r.startTime)
      .time("ReportEndTime", r.endTime)
      .number("ScheduleDay", static_cast<double>(r.scheduleDay))
      .text("ReportTitle", r.title)
      .text("ReportSummary", r.summary)
      .list("ReportCharts", r.charts)
      .decimalText("ReportCreateCSV", r.createCsv)
      .text("EmailAddresses", r.emails)
      .text("QuilloDBName", r.quilloDb)
      .text("BrevantDBName", r.consoleDb)
      .text("ReportLocation", r.location);
  doc.save();
}

// Needs nothing from the statistics or charts, since a report's chart entries are copied
// unchanged.
void convertReports(CStatDatabase& from, CStatDatabase& to) {
  from.select("form = \"Report\"");
  if (from.search() <= 0) return;
  OQNote note;
  for (int i = 0; from.openDocument(i, note); ++i) {
    ReportEntry r;
    readReport(from, note, r);
    note.Close();
    try {
      writeReport(to, r);
    } catch (OQSTATUS st) {
      line("Error: " + oqStatusText(st));
    }
  }
}

}  // namespace

// The result is 0 whatever happens, also when a database does not open; what went wrong shows only
// in the printed lines.
std::uint16_t ConvertAnalyzerDb(const char* oldPath, const char* newPath) {
  guarded<int>(0, [&] {
    auto from = std::make_unique<CStatDatabase>(session(), oldPath, nullptr);
    auto to = std::make_unique<CStatDatabase>(session(), newPath, nullptr);
    // Both must be open before anything is read, so a missing database on either side means
    // nothing is converted.
    if (from->IsOpen() && to->IsOpen()) {
      // Statistics come first because the charts' references are resolved against this list.
      const std::vector<StatisticEntry> statistics = convertStatistics(*from, *to);
      convertCharts(*from, *to, statistics);
      convertReports(*from, *to);
    }
    std::setlocale(LC_ALL, "");
    return 0;
  });
  return 0;
}
