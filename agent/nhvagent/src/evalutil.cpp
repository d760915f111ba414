// Shared helpers of the trigger evaluators.
#include "evalutil.h"

#include <cctype>
#include <cstdlib>

#include "agent.h"
#include "hvnrt/hvlib.h"
#include "hvnrt/hvquillo.h"
#include "hvnrt/hvtext.h"
#include "os/text.h"
#include "params.h"

void logEvaluatorFailure(int kind, const char* label, QSTATUS status, const trigger_info* t, const char* what,
                         const char* path) {
  LogQsfMessage(kind, label, "", status);
  logAgent(formatText("%s: %s %s, %s %s", hvnrt_text::statusText(status).c_str(), "Trigger",
                      t->basic.Description, what, path));
}

quillo::DbHandle openTriggerDatabase(const char* path, const char* label, const trigger_info* t,
                                     const char* what) {
  quillo::DbHandle db;
  QSTATUS st = hvQSFDbOpen(path, db.put());
  if (st == 0) return db;
  db.release();
  logEvaluatorFailure(1, label, st, t, what, path);
  return db;
}

QSTATUS insertSearchMatch(QHANDLE table, const QSEARCHMATCH* match, const char* label) {
  if (agentShouldStop() || !match || !(match->flags & 0x0001)) return 0;
  QBOOL inserted = 0;
  QSTATUS st = IDInsert(table, match->noteId, &inserted);
  if (st == 0) return 0;
  logPlatformError(1, label, st, "");
  return static_cast<QSTATUS>(st & 0x3FFF);
}

void logInvalidCondition(const trigger_info* t, const char* path) {
  logAgent(formatText("Invalid condition : Trigger %s, Database:%s", t->basic.Description, path));
}

std::string timeText(const TIMEDATE& time) {
  char buf[81] = "";
  std::uint16_t len = 0;
  if (hvConvertTIMEDATEToText(nullptr, nullptr, &time, buf, sizeof buf, &len) != 0) return "";
  buf[std::min<std::uint16_t>(len, 80)] = 0;
  return buf;
}

QSTATUS textToTime(const std::string& text, TIMEDATE* time) {
  std::string copy = text;
  char* p = copy.data();
  return hvConvertTextToTIMEDATE(
      nullptr, nullptr, &p, static_cast<std::uint16_t>(std::min<std::size_t>(copy.size(), 0xFFFF)), time);
}

std::size_t timeTextLength() {
  TIMEDATE now{};
  qcTimeNow(&now);
  return timeText(now).size();
}

double leadingNumber(const char* text) {
  if (!text) return 0;
  const char* p = text;
  std::string n;
  if (*p == '+' || *p == '-') n += *p++;
  std::size_t digits = 0;
  while (std::isdigit(static_cast<unsigned char>(*p))) n += *p++, ++digits;
  if (*p == '.') {
    n += *p++;
    while (std::isdigit(static_cast<unsigned char>(*p))) n += *p++, ++digits;
  }
  if (digits == 0) return 0;
  if (*p == 'e' || *p == 'E') {
    const char* q = p + 1;
    std::string e = "e";
    if (*q == '+' || *q == '-') e += *q++;
    if (std::isdigit(static_cast<unsigned char>(*q))) {
      while (std::isdigit(static_cast<unsigned char>(*q))) e += *q++;
      n += e;
    }
  }
  return std::strtod(n.c_str(), nullptr);
}

bool IsNumericText(const char* text) {
  for (const char* p = text ? text : ""; *p; ++p)
    if (!std::isdigit(static_cast<unsigned char>(*p)) && *p != '.') return false;
  return true;
}

bool compareNumber(std::int32_t condition, double value, double threshold, double low, double high,
                   bool strictRange) {
  switch (condition) {
    case HV_COND_EQUAL:
      return value == threshold;
    case HV_COND_NOT_EQUAL:
      return value != threshold;
    case HV_COND_GREATER:
      return value > threshold;
    case HV_COND_LESS:
      return value < threshold;
    case HV_COND_RANGE:
      return strictRange ? (low < value && value < high) : (low <= value && value <= high);
    default:
      return false;
  }
}

bool isLogDatabase(const char* dbname) {
  return os::text::iequal(textOf(dbname), agentSettings()->logDatabase);
}

std::string pathBelowDataDirectory(const char* fullPath) {
  std::string path(textOf(fullPath));
  std::string_view data = agentSettings()->dataDirectory;
  auto separator = [](char c) { return c == '/' || c == '\\'; };
  while (!data.empty() && separator(data.back())) data.remove_suffix(1);
  if (data.empty() || path.size() <= data.size() || !separator(path[data.size()]) ||
      !os::text::iequal(std::string_view(path).substr(0, data.size()), data))
    return path;
  return path.substr(data.size() + 1);
}

namespace {
// The bytes of one unit of a size field; 1 for bytes and any other text.
double bytesPerUnit(const char* unit) {
  static const struct {
    const char* name;
    double bytes;
  } kUnits[] = {{"KB", 1024.0}, {"MB", 1048576.0}, {"GB", 1073741824.0}};
  for (const auto& u : kUnits)
    if (os::text::iequal(textOf(unit), u.name)) return u.bytes;
  return 1.0;
}
}  // namespace

double SizeToBytes(double value, const char* unit) {
  return value * bytesPerUnit(unit);
}

double BytesToUnits(double value, const char* unit) {
  return value / bytesPerUnit(unit);
}

ConditionPlace ConditionPlaceOf(std::int32_t kind, TRIGGER_CONDITION& c) {
  switch (kind) {
    case FILE_TRIGGER:
      return {c.file.Directory, &c.file.SubDirectorySearch, c.file.FileName, c.file.fullPath};
    case WHITESPACE_TRIGGER:
    case DOCCOUNT_TRIGGER:
      return {c.whiteSpace.Directory, &c.whiteSpace.SubDirectorySearch, c.whiteSpace.dbname,
              c.whiteSpace.fullPath};
    case DOCTIMEOUT_TRIGGER:
      return {c.docTimeout.Directory, &c.docTimeout.SubDirectorySearch, c.docTimeout.dbname,
              c.docTimeout.fullPath};
    case DBACTIVITY_TRIGGER:
      return {c.dbActivity.Directory, &c.dbActivity.SubDirectorySearch, c.dbActivity.dbname,
              c.dbActivity.fullPath};
    case ACLHISTORY_TRIGGER:
      return {c.aclHistory.Directory, &c.aclHistory.SubDirectorySearch, c.aclHistory.dbname,
              c.aclHistory.fullPath};
    case AVAILABILITY_TRIGGER:
      return {c.availability.Directory, &c.availability.SubDirectorySearch, c.availability.dbname,
              c.availability.fullPath};
    case REPINTEGRITY_TRIGGER:
      return {c.repIntegrity.Directory, &c.repIntegrity.SubDirectorySearch, c.repIntegrity.dbname,
              c.repIntegrity.fullPath};
    case REPREADINESS_TRIGGER:
      return {c.repReadiness.Directory, &c.repReadiness.SubDirectorySearch, c.repReadiness.dbname,
              c.repReadiness.fullPath};
    default:
      return {nullptr, nullptr, nullptr, nullptr};
  }
}
