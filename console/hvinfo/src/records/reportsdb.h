// The analyzer database analyzer.qsf as the console request server sees it: statistic, chart and report
// definitions as documents of the forms "Statistic", "Chart" and "Report", read through the views
// "(apiStatisticDetails)", "(apiChartDetails)" and "(apiSchedule)" into their records and written back item
// by item. Failures of the platform are logged (HVError.log) and answered as the operation says; nothing here
// talks to the console.
#pragma once
#include <quillo/ocppq801.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "hvnrt/IQuilloDb.h"
#include "records/rptconfig.h"

namespace hvinfo {

// Records already read, by statistic title and by chart name; a record is added only under a key not yet
// held. Their owner (the analyzer handler) empties them between requests.
struct ReportCaches {
  std::map<std::string, RptStatistic> statistics;
  std::map<std::string, RptChart> charts;
  void clear() {
    statistics.clear();
    charts.clear();
  }
};

// The entry of one document in a definition view: one item per column of the view, in column order; a column
// without an item (invalid, as a document shows a missing one) has no value.
struct DefinitionRow {
  QNOTEID id = 0;
  std::vector<OQItem> columns;
};

// The views of the three kinds: 0 statistics, 1 charts, 2 reports.
extern const char* const kDefinitionViews[3];

// What of a view's design its rows depend on: each column's item (empty for a formula column), the selection
// text, and whether each entry is one document's items as they are (no formula, no category or expanded
// column, not a folder), so that a document's own items make its entry.
struct DefinitionView {
  QNOTEID viewId = 0;
  std::vector<std::string> items;
  // The columns of each ASCII item name in lower case, as the platform folds it; those of other names.
  std::unordered_map<std::string, std::vector<std::size_t>> byFoldedItem;
  std::vector<std::size_t> otherItems;
  std::string selection;
  bool plain = false;
};
// The design of the view of a kind in an open database; throws the platform's status.
DefinitionView ReadDefinitionView(OQDatabase& db, int kind);
// Every document entry of the view of a kind, in view order; throws the platform's status.
std::vector<DefinitionRow> ReadDefinitionRows(OQDatabase& db, int kind, const DefinitionView& design);
// The entry a document has in a plain view, from its items (all of them, in their order): the first item
// named as each column's (without regard to case). The items it uses are moved into the row.
DefinitionRow DefinitionRowOf(QNOTEID id, OQItemArray& items, const DefinitionView& design);
// A column's values joined with ";", and one by one, as the readers see them: nothing without a value.
std::string RowText(const DefinitionRow& row, WORD column);
std::vector<std::string> RowTexts(const DefinitionRow& row, WORD column);

// The records of rows. A chart finds its statistics by title, a report its charts by name; a lookup gives an
// empty record (no name) for none. The periods' windows are those of the day today; a report's addresses are
// abbreviated through session (none: as stored). A statistic lists the servers of its document.
using StatisticByTitle = std::function<RptStatistic(const std::string&)>;
using ChartByName = std::function<RptChart(const std::string&)>;
RptStatistic StatisticOfRow(const DefinitionRow& row);
RptChart ChartOfRow(const DefinitionRow& row, const OQDatetime& today, const StatisticByTitle& byTitle);
RptReport ReportOfRow(const DefinitionRow& row, const OQDatetime& today, const ChartByName& byName,
                      OQQuilloSession* session);

// The line of HVError.log for a platform status that stopped an operation.
void LogDefinitionError(const char* operation, OQSTATUS status);

// Leap years count: February has 29 days in them. Months outside 1..12 have 30.
int DaysInMonth(int month, int year);
// The window of a chart's or report's period on the day today (a date). For period 0 the given dates, either
// of which may be unset (IsSet false); periods outside 0..7 give unset dates.
void PeriodWindow(int period, const OQDatetime& today, OQDatetime& start, OQDatetime& end);

class CIReportsDb : public CIQuilloDb {
 public:
  explicit CIReportsDb(OQQuilloSession& session);
  // localServer non-zero: a statistic's servers are this server's name, not those of its document.
  CIReportsDb(OQQuilloSession& session, const char* path, const char* server, std::uint32_t localServer);
  CIReportsDb(OQQuilloSession& session, const std::string& path, const std::string& server,
              std::uint32_t localServer);
  ~CIReportsDb() override;

  // Where the readers keep what they read; none: nothing is kept.
  void SetCaches(ReportCaches* caches) { caches_ = caches; }

  QNOTEID NewStatisticTemplate(const RptStatistic& s);
  OQSTATUS SetStatisticTemplate(const RptStatistic& s);
  RptStatistic GetStatistic(const std::string& title);
  RptStatistic GetStatistic(const char* title);
  RptStatistic GetStatistic(QNOTEID id);
  std::vector<RptStatistic> GetStatistics();

  QNOTEID NewChartTemplate(const RptChart& c);
  OQSTATUS SetChartTemplate(const RptChart& c);
  RptChart GetChart(const std::string& name);
  RptChart GetChart(const char* name);
  RptChart GetChart(QNOTEID id);
  std::vector<RptChart> GetCharts();

  QNOTEID NewReportTemplate(const RptReport& r);
  OQSTATUS SetReportTemplate(const RptReport& r);
  RptReport GetReport(const std::string& name);
  RptReport GetReport(const char* name);
  RptReport GetReport(QNOTEID id);
  std::vector<RptReport> GetReports();
  // The reports due on the day the object was made; a run-once report is marked done ("4") as it is listed.
  std::vector<RptReport> GetTodaysReports();

  // The form of the document of that note id; empty for a note that is not a document, or a failure.
  std::string FormOf(QNOTEID id);
  // Only definitions go: a note of another form (a design, another document) is refused. A document deleted
  // already counts as gone.
  enum class Deleted { Gone, NotADefinition, Failed };
  Deleted DeleteTemplate(QNOTEID id);

  // The readers keep each view's entries as they read them first; a write of this object forgets them, and
  // so does its owner when others may have written (at the start of a request).
  void ForgetViews() { views_.clear(); }

  int todaysWeekday() const { return weekday_; }
  int todaysDay() const { return monthDay_; }

 private:
  void SetToday();
  RptStatistic GetStatisticFromEntry(const DefinitionRow& e);
  RptChart GetChartFromEntry(const DefinitionRow& e);
  RptReport GetReportFromEntry(const DefinitionRow& e);
  struct ViewEntries {
    std::vector<DefinitionRow> entries;  // documents, in view order
    std::unordered_map<QNOTEID, std::size_t> byId;
    // The first entry of each text of the view's key column (statistics: column 5, charts: column 0).
    std::unordered_map<std::string, std::size_t> byKey;
  };
  std::shared_ptr<const ViewEntries> entriesOf(const char* view);
  // Calls fn for each row of the view in view order until it returns false.
  template <typename Fn>
  void walk(const char* view, Fn fn);
  // fn on the entry of that note id (or key), when the view has one.
  template <typename Fn>
  void withEntry(const char* view, QNOTEID id, Fn fn);
  template <typename Fn>
  void withKey(const char* view, const std::string& key, Fn fn);

  std::uint32_t localServer_ = 0;
  int weekday_ = 0, monthDay_ = 0;
  ReportCaches* caches_ = nullptr;
  std::map<std::string, std::shared_ptr<const ViewEntries>> views_;
};

}  // namespace hvinfo
