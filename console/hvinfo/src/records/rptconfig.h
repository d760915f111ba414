// The analyzer's definition records (statistics, charts over statistics, reports over charts) and their
// console wire form. Inside a record each field but the last is followed by 0x1D, list items are separated by
// 0x1E; references to other definitions travel as their note ids and are looked up again on reading.
#pragma once
#include <quillo/ocppq801.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "records/hvcalendar.h"

namespace hvinfo {

struct RptStatistic {
  bool serialize = false;
  bool noDatabase = false;
  std::string name, title;
  QNOTEID noteId = 0;
  std::vector<std::string> serverNames;

  void setName(const std::string& n) { name = n; }
  void setTitle(const std::string& t) { title = t; }
};

struct RptChart {
  RptChart();
  std::uint32_t analysisType = 0;
  std::int32_t chartType = 1;
  // 0: startDate to endDate; other values name a window relative to today.
  std::int32_t period = 6;
  double baseline = 0, lowerBound = 0, upperBound = 0;
  std::int32_t xAxisScale = 2;
  QNOTEID noteId = 0;
  OQDatetime startDate, endDate;
  OQDatetime startTime, endTime;  // their time of day
  std::string name, title, xAxisLabel, leftAxisLabel, rightAxisLabel, summary;
  std::vector<RptStatistic> leftStatistics, rightStatistics;
  std::int32_t createCSV = 0, rightDefaultDecimal = 0, leftDefaultDecimal = 0, rightRangeType = 0,
               leftRangeType = 0, rightRangeValue = 0, leftRangeValue = 0, setLeftReference = 0;
  double leftRefMinValue = 0;
  std::int32_t setRightReference = 0;
  double rightRefMinValue = 0;
};

struct RptReport {
  RptReport();
  // "0" adds Sunday .. "6" Saturday; any other text adds nothing.
  void AddWorkDayText(const std::string& text);

  std::vector<RptChart> charts;
  // 0 daily, 1 weekly, 2 monthly, 3 once, 4 done.
  std::int32_t scheduleOccurrence = 0;
  std::array<bool, 32> scheduleDays{};
  QNOTEID noteId = 0;
  std::string name, title, summary;
  std::vector<std::string> emailAddresses;
  std::string quilloDbName, brevantDbName, location;
  HVCalendar workDays;
  std::int32_t createCSV = 0, useReportTimes = 0, period = 0;
  OQDatetime startDate, endDate;
  OQDatetime startTime, endTime;
};

// The definitions a record refers to, by note id (an empty record when there is none).
using StatisticLookup = std::function<RptStatistic(QNOTEID)>;
using ChartLookup = std::function<RptChart(QNOTEID)>;

// Writers: the record's fields, without the kind that tags it.
void WriteStatistic(std::string& out, const RptStatistic& s);
void WriteChart(std::string& out, const RptChart& c);
void WriteReport(std::string& out, const RptReport& r);

// Readers: BadParamError when a field ends otherwise than the form wants; a date text the platform cannot
// convert throws its status. References of 0 are skipped, and so are those the lookup finds no record for
// (an empty record, note id 0).
void ReadStatistic(RptStatistic& s, const char*& pos, const char* end);
void ReadChart(RptChart& c, const char*& pos, const char* end, const StatisticLookup& lookup);
void ReadReport(RptReport& r, const char*& pos, const char* end, const ChartLookup& lookup);

// The schedule days of the wire form: numbers separated by commas, blanks ignored (at most 255 characters).
void ParseScheduleDays(const std::string& text, std::array<bool, 32>& days);
// The local date of now on the suite's clock, without a time.
OQDatetime LocalToday();
// Minutes after midnight as the time of day of a value without a date.
OQDatetime TimeFromMinutes(long minutes);

}  // namespace hvinfo
