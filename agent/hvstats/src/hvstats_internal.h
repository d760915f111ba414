// What the two units of hvstats share: the service's state, the status log and its searches (hvstats), and
// the calculation over the status log (hvcalc).
#pragma once
#include <quillo/nquillo.h>
#include <quillo/qhandles.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "hvrt/hvsync.h"

namespace hvstats_detail {

inline constexpr const char* kSection = "Availability Stats";
inline constexpr const char* kLastAvailabilityTime = "Last Availability Time";
inline constexpr const char* kLastCalculationTime = "Last Calculation Time";
inline constexpr const char* kStatsDb = "hvstats.qsf";
inline constexpr const char* kStatusDb = "hvstatus.qsf";

// One per process. The parameter mutex guards the interval, the calculation times, the status-database
// choice and the enabled flag; the thread mutex the calculation-active flag.
struct State {
  std::string dataDirectory;
  int interval = 0;
  TIMEDATE configuredCalculationTime{};
  TIMEDATE nextCalculationTime{};
  TIMEDATE lastCalculationTime{};
  int enabled = 1;
  std::atomic<int> running{1};
  int statusDatabase = 0;
  std::atomic<int> calculationDue{0};
  std::atomic<int> calculationActive{0};
  std::string serverName;
  HVHANDLE parameterMutex = nullptr;
  HVHANDLE threadMutex = nullptr;
};
State& state();
// Both mutexes, made once before the first entry point needs them.
void ensureLocks();

// Holds a mutex of the state for a scope.
class Locked {
 public:
  explicit Locked(HVHANDLE& m);
  ~Locked();
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  HVHANDLE& m_;
};

// What an operation on a database opened, closed on every way out.
struct Handles {
  quillo::DbHandle db;
  quillo::MemHandle ids;
  quillo::MemHandle formula;
  quillo::NoteHandle note;
  quillo::CollectionHandle collection;
  quillo::MemHandle buffer;
};
// Opens a database of the data directory into h.db; a failure is logged as the operation's own: the label
// with the path, the open's status with the failure text and, when asked, the status text with the path.
QSTATUS openLogged(Handles& h, const std::string& path, const char* label, const char* failure,
                   bool statusWithPath);
// The two lines of an item that could not be set: the status with the failure text, then its text with what.
void logItemFailure(QSTATUS status, const char* failure, const char* what);

// A database of the data directory by file name.
std::string databasePath(const char* file);
// The status log's database by the current choice.
const char* statusDatabase();

// Time texts as the platform prints them (default form) and back.
std::string timeText(const TIMEDATE& t);
bool parseTime(const std::string& text, TIMEDATE& out);
// The date of one moment with the time of day of another, as a local wall-clock time.
bool dateWithTimeOfDay(const TIMEDATE& dateOf, const TIMEDATE& timeOf, TIMEDATE& out);
TIMEDATE now();
void shiftDays(TIMEDATE& t, int days);

// Search of a status database for the notes a formula selects, changed since a time.
struct SearchContext {
  int mode = 0;  // 2: read the latest report; else count this server's status records
  const char* database = nullptr;
  TIMEDATE since{};
  QHANDLE ids = 0;
  std::uint32_t count = 0;
  // Mode 2: the latest report's figures (presets 1) and its time.
  double ratios[5] = {1, 1, 1, 1, 1};
  TIMEDATE reportTime{};
  bool reportFound = false;
};
QSTATUS StatsDBSearch(SearchContext& context, const char* formula);

// The status log.
void LogStatus(const TIMEDATE& time, const char* status, const char* serverName);
int ReadAvailabilitySetting(const char* key, TIMEDATE& out);
void WriteAvailabilitySetting(const char* key);
int GetLastAvailabilityTime(TIMEDATE& out);
void ComputeNextCalculationTime(int fromLastCalculation);

// The calculation.
inline constexpr int kWindows = 5;
inline constexpr int kWindowDays[kWindows] = {1, 7, 30, 91, 365};
struct AvailabilityWindow {
  TIMEDATE start{};
  TIMEDATE end{};
  TIMEDATE upTime{};
  char lastStatus[8] = "Up";
  double downMinutes = 0;
  int done = 0;
  TIMEDATE lastRecordTime{};
};
struct StatusEntry {
  char time[80] = "";
  char serverName[256] = "";
  char status[20] = "";
};
int IsCalculationDue(const TIMEDATE& next, const TIMEDATE& last, std::atomic<int>& due);
void CalculateAvailability();
void InitAvailabilityWindows(AvailabilityWindow (&windows)[kWindows], const TIMEDATE& now);
QSTATUS StatusLogViewSearch(AvailabilityWindow (&windows)[kWindows]);
bool ReadStatusEntry(const unsigned char* summary, std::size_t size, StatusEntry& entry, std::size_t* used);
void AccountStatusRecord(AvailabilityWindow& window, const StatusEntry& entry);
double DownMinutes(const TIMEDATE& upTime, const TIMEDATE& t, const TIMEDATE& start);
double WindowMinutes(const AvailabilityWindow& window, double nominalMinutes);
bool AllWindowsDone(const AvailabilityWindow (&windows)[kWindows]);
void AddStatisticsReport(const TIMEDATE& time, const double (&ratios)[kWindows], const char* serverName);
void PublishAvailabilityStats(const TIMEDATE& time, const double (&ratios)[kWindows]);
void PublishLastReport(const TIMEDATE& lastCalculation);
QSTATUS ReadLatestReport(SearchContext& context);

}  // namespace hvstats_detail
