/*
 * Lets the console create, change, delete and list the definitions of statistics, charts and
 * reports kept in one database. Init opens the database and reads the first listing. For each
 * request, ReadRequest parses the data into the one record that kind_ names, ProcessRequest writes
 * or deletes and refreshes the listing, serialize answers from that listing, and EndRequest frees
 * what belonged to the request. kind_ is 0, 1 or 2 for statistic, chart or report and 3 for none;
 * it also picks texts, form names and changed_ lists. The database and the listing are kept
 * between requests.
 */
#include "handlers/analyzerhandler.h"

#include <cstdlib>

#include "fields.h"
#include "hvrt/hvfunc.h"
#include "hvrt/hvlogs.h"
#include "hvrt/hvparam.h"
#include "hvrt/hvunit.h"
#include "task.h"

namespace hvinfo {

namespace {

// Subscripted by command in GetCommandName, so the order must follow the command indexes.
const char* const kNames[] = {
    "Analyzer Msg Handler - SetDef",
    "Analyzer Msg Handler - Delete",
    "Analyzer Msg Handler - GetDefinitions",
    "Analyzer Msg Handler - Unknown Command",
    "Analyzer Msg Handler - Get Handler Version",
};
constexpr const char* kNoError = "Analyzer Msg Handler - no error";
constexpr const char* kInvalidParameter = "Analyzer Msg Handler - invalid parameter";
constexpr const char* kQuilloError = "Analyzer Msg Handler - OQerror in subroutine";
constexpr const char* kInvalidCache = "Analyzer Msg Handler - invalid cache";
constexpr const char* kUnknownCommand = "Analyzer Msg Handler - unknown command";
constexpr const char* kNotADefinition = "Analyzer Msg Handler - not a statistic, chart or report";
// Subscripted by kind_; the last text is for kind 3.
const char* const kKindTexts[] = {"Invalid Statistic rec'd, or allocation error",
                                  "Invalid Chart rec'd, or allocation error",
                                  "Invalid Report rec'd, or allocation error", "Invalid Type value"};

}  // namespace

HVAnalyzerMessage::HVAnalyzerMessage(OQQuilloSession& s, handlerManager* m) : HandlerCache(s, m) {}

HVAnalyzerMessage::~HVAnalyzerMessage() {
  freeRecords();
  caches_.reset();
  db_.reset();
}

const char* HVAnalyzerMessage::GetCommandName() {
  return kNames[command <= kVersionIndex ? command : kUnknown];
}

// "data" gives "data/", and a path that already ends in a slash or backslash stays as it is. Init
// appends the file name directly, so the separator must be there.
std::string HVAnalyzerMessage::buildDatabasePath() const {
  auto dir = GetParamText("Database Directory", "Database Directory", HV_COMPONENT_BREVANT);
  if (!dir || dir->empty()) return "halvern/";
  std::string path = *dir;
  if (path.back() != '/' && path.back() != '\\') path += '/';
  return path;
}

bool HVAnalyzerMessage::openDatabase(bool current) {
  // Another file put at the path (the database deleted and made anew) is opened in its turn before anything
  // is read from it or written: nothing goes into the one gone. A listing reads none of it.
  if (db_ && (!current || dbFile_.StillAtPath())) return true;
  // The old object goes before the file is opened again. After a failed open db_ stays empty, so
  // the next call tries again.
  db_.reset();
  try {
    db_ = std::make_unique<CIReportsDb>(session, path_, std::string(), 0);
    db_->SetCaches(caches_.get());
    dbFile_.Take(db_->GetHandle());
    return true;
  } catch (OQSTATUS st) {
    db_.reset();
    errorCode = 0xFFFFFFFF;
    FormatQuilloError(st, GetCommandName(), errorText);
    errorText += ": " + path_;
    return false;
  }
}

int HVAnalyzerMessage::Init(const char* path, std::uint32_t level) {
  HV_GUARD_BEGIN
  logPath = path ? path : "";
  debugLevel = level;
  errorCode = 0;
  errorText = kNoError;
  path_ = buildDatabasePath() + "analyzer.qsf";
  // Must exist before openDatabase, which hands the database a plain pointer to it.
  if (!caches_) caches_ = std::make_unique<ReportCaches>();
  caches_->clear();
  if (!openDatabase(true)) {
    if (debugLevel > 0)
      LogMessage("Error in updateCache, Analyzer handler will be destroyed.", logPath.c_str());
    return 0;
  }
  errorCode = 0;
  errorText = kNoError;
  listing_ = std::make_unique<DefinitionListing>(session, path_);
  std::list<std::string> errors;
  // The result is not looked at: a failed first listing does not stop the handler, as later
  // requests refresh it again.
  refreshListing(errors);
  for (auto& ids : changed_) ids.clear();
  kind_ = 3;
  caches_->clear();
  return 1;
  HV_GUARD_END_AS("HVAnalyzerMessage")
}

int HVAnalyzerMessage::SetRequest(std::uint8_t format, std::uint8_t cmd, std::uint8_t sub, std::uint8_t fl) {
  if (!setRequestCommon(format, cmd, sub, fl, kVersionIndex, kFormat)) return 0;
  errorText = kNoError;
  return 1;
}

int HVAnalyzerMessage::ReadRequest(const char* data, std::uint32_t length) {
  HV_GUARD_BEGIN
  pos_ = data;
  end_ = data ? data + length : data;
  // Stays 0 unless the data names a document, and 0 makes ProcessRequest create a definition
  // instead of updating one.
  requestId_ = 0;
  if (!caches_) caches_ = std::make_unique<ReportCaches>();
  // Only a command that writes insists on the file now at the path; the others are content with a
  // database already open.
  if (!openDatabase(command == kSetDef || command == kDelete)) return 0;
  if (errorCode == 0) {
    caches_->clear();
    // Others may have written since the last request: the records a definition is read against come from
    // the views as they are now. A listing reads none of them.
    db_->ForgetViews();
    // Empty data is not refused here. A kSetDef without data fails later in checkRecord, since
    // EndRequest has freed the records.
    if (data && length != 0 && !parseRequest()) {
      if (errorCode == 0) {
        errorCode = kAnInvalid;
        errorText = kInvalidParameter;
      }
      return 0;
    }
  }
  return 1;
  HV_GUARD_END_AS("HVAnalyzerMessage")
}

bool HVAnalyzerMessage::parseRequest() {
  switch (command) {
    case kSetDef:
      return readDefinition();
    case kDelete: {
      unsigned long id = 0;
      ReadField(id, pos_, end_);
      requestId_ = static_cast<QNOTEID>(id);
      return true;
    }
    case kGetDefinitions:
    case kVersionIndex:
      return true;
    default:
      return false;
  }
}

bool HVAnalyzerMessage::readDefinition() {
  int kind = 0;
  ReadField(kind, pos_, end_);
  kind_ = kind;
  switch (kind) {
    case 0:
      return populateStatistic();
    case 1:
      return populateChart();
    case 2:
      return populateReport();
    default:
      kind_ = 3;
      errorCode = kAnInvalid;
      errorText = kKindTexts[3];
      return false;
  }
}

// Runs read and turns what it throws into a result. A BadParamError only goes to the log and
// leaves errorCode at 0, which ReadRequest then fills in; a platform status sets code and text
// itself; anything else is logged and passed on. On each failure the half-read record is freed, so
// that ProcessRequest cannot find it.
template <typename Read>
bool HVAnalyzerMessage::populate(Read read, const char* kindName) {
  try {
    read();
    return true;
  } catch (BadParamError& e) {
    WriteLogLine(e.text(), logPath.c_str());
  } catch (OQSTATUS st) {
    FormatQuilloError(st, GetCommandName(), errorText);
    errorCode = kAnQuilloError;
  } catch (...) {
    ExceptionLogger(__LINE__, kindName, __TIMESTAMP__);
    freeRecords();
    throw;
  }
  freeRecords();
  return false;
}

bool HVAnalyzerMessage::populateStatistic() {
  return populate(
      [&] {
        statistic_ = std::make_unique<RptStatistic>();
        ReadStatistic(*statistic_, pos_, end_);
        requestId_ = statistic_->noteId;
      },
      "HVAnalyzerMessage");
}

bool HVAnalyzerMessage::populateChart() {
  return populate(
      [&] {
        chart_ = std::make_unique<RptChart>();
        // The callback looks up a statistic by its id in the database, so db_ must be open by now,
        // as ReadRequest ensures. A status thrown on the way ends in populate.
        ReadChart(*chart_, pos_, end_, [&](QNOTEID id) { return db_->GetStatistic(id); });
        requestId_ = chart_->noteId;
      },
      "HVAnalyzerMessage");
}

bool HVAnalyzerMessage::populateReport() {
  return populate(
      [&] {
        report_ = std::make_unique<RptReport>();
        ReadReport(*report_, pos_, end_, [&](QNOTEID id) { return db_->GetChart(id); });
        requestId_ = report_->noteId;
      },
      "HVAnalyzerMessage");
}

int HVAnalyzerMessage::ProcessRequest() {
  HV_GUARD_BEGIN
  std::list<std::string> errors;
  std::uint32_t result = 0;
  switch (command) {
    case kSetDef:
      result = requestId_ == 0 ? createDefinition(errors) : updateDefinition(errors);
      // The refresh comes after the write, so that changed_ can hold the written document when
      // serialize builds the answer.
      if (result == 0) result = refreshListing(errors);
      break;
    case kDelete:
      result = deleteDefinition(errors);
      if (result == 0) result = refreshListing(errors);
      break;
    case kGetDefinitions:
      result = refreshListing(errors);
      break;
    case kVersionIndex:
      return 1;
    default:
      errorCode = kResultBadCommand;
      errorText = kUnknownCommand;
      return 0;
  }
  if (result == 0) return 1;
  errorCode = result;
  BuildErrorText(errorText, errors);
  return 0;
  HV_GUARD_END_AS("HVAnalyzerMessage")
}

std::uint32_t HVAnalyzerMessage::checkRecord(std::list<std::string>& errors) {
  // kind_ alone is not enough: it keeps its value from the request before, while the records do
  // not.
  if ((kind_ == 0 && statistic_) || (kind_ == 1 && chart_) || (kind_ == 2 && report_)) return 0;
  if (kind_ < 0 || kind_ > 2) kind_ = 3;
  errors.push_back(std::string(GetCommandName()) + ": " + kKindTexts[kind_]);
  return kAnInvalid;
}

std::uint32_t HVAnalyzerMessage::createDefinition(std::list<std::string>& errors) {
  if (std::uint32_t st = checkRecord(errors)) return st;
  try {
    if (kind_ == 0) {
      // The record is read back by its new id, so the one held is what the database stored.
      requestId_ = db_->NewStatisticTemplate(*statistic_);
      *statistic_ = db_->GetStatistic(requestId_);
    } else if (kind_ == 1) {
      requestId_ = db_->NewChartTemplate(*chart_);
      *chart_ = db_->GetChart(requestId_);
    } else {
      requestId_ = db_->NewReportTemplate(*report_);
      *report_ = db_->GetReport(requestId_);
    }
  } catch (OQSTATUS st) {
    AddQuilloError(st, GetCommandName(), errors);
    return kAnQuilloError;
  }
  return 0;
}

std::uint32_t HVAnalyzerMessage::updateDefinition(std::list<std::string>& errors) {
  if (std::uint32_t st = checkRecord(errors)) return st;
  // A record rewrites only a document of its own kind, never another definition, a design or another note.
  static const char* const kForms[] = {"Statistic", "Chart", "Report"};
  // checkRecord has made sure that kind_ is 0 to 2 and so within kForms. A chart record carrying
  // the id of a report is refused here, as "Report" is not "Chart".
  if (db_->FormOf(requestId_) != kForms[kind_]) {
    errors.push_back(std::string(GetCommandName()) + ": " + kKindTexts[kind_]);
    return kAnInvalid;
  }
  const OQSTATUS st = kind_ == 0   ? db_->SetStatisticTemplate(*statistic_)
                      : kind_ == 1 ? db_->SetChartTemplate(*chart_)
                                   : db_->SetReportTemplate(*report_);
  if (st != 0) {
    AddQuilloError(st, GetCommandName(), errors);
    return kAnQuilloError;
  }
  // The chart cache would answer with what was read before the change.
  caches_->clear();
  if (kind_ == 0)
    *statistic_ = db_->GetStatistic(requestId_);
  else if (kind_ == 1)
    *chart_ = db_->GetChart(requestId_);
  else
    *report_ = db_->GetReport(requestId_);
  return 0;
}

std::uint32_t HVAnalyzerMessage::deleteDefinition(std::list<std::string>& errors) {
  // The two failures differ in their code: a document of another sort gives kAnInvalid, a deletion
  // that failed kAnQuilloError.
  switch (db_->DeleteTemplate(requestId_)) {
    case CIReportsDb::Deleted::Gone:
      return 0;
    case CIReportsDb::Deleted::NotADefinition:
      errors.push_back(std::string(GetCommandName()) + ": " + kNotADefinition);
      return kAnInvalid;
    case CIReportsDb::Deleted::Failed:
      break;
  }
  errors.push_back(std::string(GetCommandName()) + ": " + kQuilloError);
  return kAnQuilloError;
}

std::uint32_t HVAnalyzerMessage::refreshListing(std::list<std::string>& errors) {
  if (!listing_) {
    errors.push_back(std::string(GetCommandName()) + ": " + kInvalidCache);
    return kAnNoCache;
  }
  if (!openDatabase(false)) {
    // openDatabase has put the reason into errorText. It is copied to the list because
    // BuildErrorText clears errorText and rebuilds it from there.
    errors.push_back(errorText);
    return errorCode;
  }
  // A failed search or reading keeps the records: the next request covers the same period again.
  listing_->Refresh(changed_);
  return 0;
}

int HVAnalyzerMessage::serialize(std::string& reply) {
  HV_GUARD_BEGIN
  reply.clear();
  switch (command) {
    case kSetDef:
    case kGetDefinitions:
      buildReply(reply);
      break;
    case kDelete:
      break;
    case kVersionIndex:
      reply = formatText("%u", static_cast<unsigned>(kFormat));
      break;
    default:
      errorCode = kResultBadCommand;
      errorText = kUnknownCommand;
      command = kUnknown;
      return 0;
  }
  if (debugLevel >= 1) WriteLogLine(GetCommandName(), logPath.c_str());
  return 1;
  HV_GUARD_END_AS("HVAnalyzerMessage")
}

void HVAnalyzerMessage::buildReply(std::string& reply) {
  if (!listing_) return;
  if (command != kSetDef) {
    listing_->Join(reply);
    return;
  }
  if (kind_ < 0 || kind_ > 2) return;
  // These are the ids of this kind that the refresh reported, so documents changed by others can
  // be among them. With 12 and 15 in changed_[1] and no record for 15, only the record of 12 is
  // sent.
  for (QNOTEID id : changed_[static_cast<std::size_t>(kind_)]) {
    std::string text;
    if (!listing_->Record(kind_, id, text)) continue;
    if (!reply.empty()) reply += kFieldSep;
    reply += text;
  }
}

void HVAnalyzerMessage::freeRecords() {
  statistic_.reset();
  chart_.reset();
  report_.reset();
}

// Runs also after a request that failed, so it must cope with records that were never made; kind_
// is not reset.
int HVAnalyzerMessage::EndRequest() {
  freeRecords();
  if (caches_) caches_->clear();
  for (auto& ids : changed_) ids.clear();
  return 1;
}

}  // namespace hvinfo
