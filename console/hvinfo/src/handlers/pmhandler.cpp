/*
 * Reads, changes and lists statistic definitions, addin tasks and a few settings kept in a
 * CHvpmstat store. ReadRequest decodes the data into members, process() runs the command on the
 * store, and serialize writes either statDefs_ or replyItems_. Init must come first, because it
 * creates the store that ReadStatDef and process() use. ProcessRequest is the one place where the
 * store's numbers, its messages and thrown exceptions become errorCode and errorText. EndRequest
 * has to follow each request, since the lists are filled by appending.
 */
#include "handlers/pmhandler.h"

#include <list>

#include "fields.h"
#include "hvnrt/hvpmstat.h"
#include "hvrt/hvfunc.h"
#include "hvrt/hvlogs.h"
#include "hvrt/hvunit.h"
#include "records/statrecord.h"

namespace hvinfo {
namespace {
// Indexed by the command byte up to kVersionIndex, so the entries must stay in the order of the
// command numbers.
const char* const kNames[] = {
    "PM Message Handler - GetStatistics",      "PM Message Handler - SetStatistic",
    "PM Message Handler - DeleteStatistic",    "PM Message Handler - GetAddinTasks",
    "PM Message Handler - SetAddinTasks",      "PM Message Handler - GetQuilloStats",
    "PM Message Handler - SetQuilloStats",     "PM Message Handler - GetDbWriteInterval",
    "PM Message Handler - SetDbWriteInterval", "PM Message Handler - GetQuilloAPICalls",
    "PM Message Handler - Unknown Command",    "PM Message Handler - Get Handler Version",
};
constexpr const char* kNoError = "hvpmmessage no error";
constexpr const char* kInvalidText = "PM Message Handler - invalid parameter";
constexpr const char* kUnknownCommand = "PM Message Handler - unknown command";
constexpr const char* kWillNotMerge = "HVPMMessage: task lists will not merge";
// The store's numbers for a new name not carried into the analyzer's, or the monitor's, documents.
constexpr std::int32_t kCarryAnalyzerFailed = 80, kCarryMonitorFailed = 81;
}  // namespace

HVPMMessage::HVPMMessage(OQQuilloSession& s, handlerManager* m) : HandlerCache(s, m) {}

HVPMMessage::~HVPMMessage() = default;

const char* HVPMMessage::GetCommandName() {
  return kNames[command <= kVersionIndex ? command : kUnknown];
}

int HVPMMessage::Init(const char* path, std::uint32_t level) {
  logPath = path ? path : "";
  debugLevel = level;
  // The store belongs to this handler and works on its session. EndRequest keeps it; another Init
  // replaces it.
  store_ = std::make_unique<CHvpmstat>(session);
  return 1;
}

void HVPMMessage::fail(std::uint32_t code, const std::string& text) {
  errorCode = code;
  errorText = text;
}

int HVPMMessage::SetRequest(std::uint8_t format, std::uint8_t cmd, std::uint8_t sub, std::uint8_t fl) {
  const int ok = setRequestCommon(format, cmd, sub, fl, kVersionIndex, kFormat);
  if (!ok) return 0;
  errorText = kNoError;
  // kFormat is also the limit given to the common check, so a lower format is refused here. Only
  // the version command is exempt, which lets a caller find out the format needed. The error text
  // is that number alone.
  if (command != kVersionIndex && format < kFormat) {
    fail(kResultFormatTooOld, formatText("%u", static_cast<unsigned>(kFormat)));
    return 0;
  }
  return 1;
}

// Reads one record at pos_ and leaves pos_ behind it for the next call. The store is needed only
// when the record sets sortSubStats: then the sub-statistics go through setAllSubStats, and any
// result but 0 rejects the record.
bool HVPMMessage::ReadStatDef(hvBPMStatDef& definition) {
  StatRecordRest rest;
  try {
    ReadStatRecord(definition, rest, pos_, end_);
  } catch (const BadParamError& e) {
    LogMessage(e.text(), logPath.c_str());
    return false;
  }
  if (!rest.sortSubStats) return true;
  std::vector<std::string> dropped;
  return definition.setAllSubStats(store_.get(), rest.subStats, dropped) == 0;
}

// The data holds no count: records are read until pos_ reaches end_. No record at all returns
// false, so a set without definitions is refused.
bool HVPMMessage::ReadStatDefs() {
  while (pos_ < end_) {
    hvBPMStatDef definition;
    if (!ReadStatDef(definition)) return false;
    statDefs_.push_back(std::move(definition));
  }
  return !statDefs_.empty();
}

// Even places are names and odd ones descriptions. The items a, b, c give the names a and c with
// the description b, and false because c has no partner. An empty list is accepted.
bool HVPMMessage::SplitTaskPairs(const std::vector<std::string>& items) {
  for (std::size_t i = 0; i < items.size(); ++i) (i % 2 ? taskDescriptions_ : taskNames_).push_back(items[i]);
  return items.size() % 2 == 0;
}

int HVPMMessage::ReadRequest(const char* data, std::uint32_t length) {
  HV_GUARD_BEGIN
  requestData = data;
  requestLength = length;
  pos_ = data;
  // With null data both pointers are null, so there is nothing to read and the loop in
  // ReadStatDefs does not run.
  end_ = data ? data + length : data;
  // Used as a reset: code 0 lets the test after the switch see whether a reader has set a code of
  // its own.
  fail(0, kNoError);
  bool ok = true;
  switch (command) {
    case kSetStatistic:
      ok = ReadStatDefs();
      break;
    case kDeleteStatistic: {
      unsigned long id = 0;
      ReadField(id, pos_, end_);
      noteId_ = static_cast<std::uint32_t>(id);
      break;
    }
    case kSetAddinTasks: {
      std::vector<std::string> items;
      ReadFieldList(items, pos_, end_, kListSep);
      ok = SplitTaskPairs(items);
      break;
    }
    case kSetQuilloStats:
      ReadFieldList(quilloStats_, pos_, end_, kListSep);
      break;
    case kSetDbWriteInterval: {
      int minutes = 0;
      ReadField(minutes, pos_, end_);
      writeInterval_ = minutes;
      break;
    }
    case kUnknown:
      fail(kResultBadCommand, kUnknownCommand);
      return 0;
    default:
      break;
  }
  if (!ok) {
    // Nothing of a request that could not be read whole reaches the store.
    statDefs_.clear();
    // A more exact code set while reading is kept; the general one only fills the gap.
    if (errorCode == 0) fail(kPMInvalid, kInvalidText);
    return 0;
  }
  return 1;
  HV_GUARD_END_AS("hvPMMessage")
}

// Joins the two lists as name, description, name, description, the order that SplitTaskPairs takes
// apart. Lists of different length cannot be paired, so nothing is added and -1 is returned.
std::int32_t HVPMMessage::MergeTaskLists(std::vector<std::string>& errors) {
  if (taskNames_.size() != taskDescriptions_.size()) {
    errors.push_back(kWillNotMerge);
    return -1;
  }
  for (std::size_t i = 0; i < taskNames_.size(); ++i) {
    replyItems_.push_back(taskNames_[i]);
    replyItems_.push_back(taskDescriptions_[i]);
  }
  return 0;
}

// Returns 0 or a failure number and puts the reasons into errors. Exceptions are left to
// ProcessRequest, the only caller.
std::int32_t HVPMMessage::process(std::vector<std::string>& errors) {
  CHvpmstat& store = *store_;
  switch (command) {
    case kGetStatistics:
      return store.getAllStatDefs(statDefs_, errors, 1);
    case kSetStatistic: {
      // The names are kept apart because statDefs_ is emptied before the stored definitions are
      // read back by name.
      std::vector<std::string> names;
      for (const hvBPMStatDef& d : statDefs_) names.push_back(d.getName());
      // A refused change ends the request with the store's reasons; what was stored before it stays. A new
      // name that did not reach every document naming the statistic is told, though the definition is
      // stored: the analyzer's reports or the monitor's triggers still name the old one.
      std::vector<std::string> uncarried;
      std::int32_t carry = 0;
      for (const hvBPMStatDef& d : statDefs_) {
        // Fresh for each definition, and filled only by an update. Note number 0 marks a new
        // definition, which has no older name to carry over.
        HvpmNameCarry carried;
        const std::int32_t rc =
            d.getNoteID() == 0 ? store.addStatDef(d, errors, 0) : store.updateStatDef(d, errors, 0, &carried);
        if (rc != 0) {
          statDefs_.clear();
          return rc;
        }
        if (carried.analyzer || carried.monitor) {
          // The first definition with a problem decides the number, and within it the analyzer
          // goes before the monitor. If the first reports only the monitor and the second the
          // analyzer, 81 is returned, with the messages of both.
          if (carry == 0) carry = carried.analyzer ? kCarryAnalyzerFailed : kCarryMonitorFailed;
          uncarried.insert(uncarried.end(), errors.begin(), errors.end());
          LogMessage(formatText("Halvern HVInfo: the new name %s of statistic note %u did not reach every "
                                "document that names the statistic:",
                                d.getName().c_str(), static_cast<unsigned>(d.getNoteID()))
                         .c_str(),
                     logPath.c_str());
          for (const std::string& e : errors) LogMessage(e.c_str(), logPath.c_str());
        }
        // Keeps the messages of one definition out of the next one's; those worth telling are
        // already in uncarried.
        errors.clear();
      }
      // Reached only after every definition has been stored, so 80 or 81 does not mean that the
      // change was refused.
      if (carry != 0) {
        statDefs_.clear();
        errors = std::move(uncarried);
        return carry;
      }
      statDefs_.clear();
      std::int32_t result = 0;
      // The reply shows what the store now holds, not what was sent. A definition that cannot be
      // read back does not stop the others, but the last such number is returned and fails the
      // request.
      for (const std::string& name : names) {
        hvBPMStatDef stored;
        const std::int32_t rc = store.getStatDef(name, stored, errors);
        if (rc == 0)
          statDefs_.push_back(std::move(stored));
        else
          result = rc;
      }
      return result;
    }
    case kDeleteStatistic:
      return store.removeStatDef(noteId_, errors, 0);
    case kGetAddinTasks: {
      std::int32_t rc = store.getAddinTaskNames(taskNames_, errors);
      // Each step runs only if the one before gave 0, so lists that were read only in part are not
      // merged.
      if (rc == 0) rc = store.getAddinTaskDescriptions(taskDescriptions_, errors);
      if (rc == 0) rc = MergeTaskLists(errors);
      return rc;
    }
    case kSetAddinTasks: {
      std::int32_t rc = store.setAddinTaskNames(taskNames_, errors);
      if (rc == 0) rc = store.setAddinTaskDescriptions(taskDescriptions_, errors);
      return rc;
    }
    case kGetQuilloStats:
      return store.getQuilloStats(replyItems_, errors);
    case kSetQuilloStats:
      return store.setQuilloStats(quilloStats_, errors);
    case kGetDbWriteInterval: {
      const std::int32_t rc = store.getdbWriteInterval(writeInterval_, errors);
      // The number is added as text because serialize writes this command's reply from
      // replyItems_.
      if (rc == 0) replyItems_.push_back(formatText("%d", static_cast<int>(writeInterval_)));
      return rc;
    }
    case kSetDbWriteInterval:
      return store.setdbWriteInterval(writeInterval_, errors);
    case kGetQuilloAPICalls: {
      const CAPIStr2Ref* counters = store.GetAPIStr2Ref(errors);
      if (!counters) return -1;
      return counters->ToStringVector(replyItems_, 1);
    }
    default:
      return 0;
  }
}

int HVPMMessage::ProcessRequest() {
  if (command == kUnknown) {
    fail(kResultBadCommand, kUnknownCommand);
    return 0;
  }
  std::vector<std::string> errors;
  std::list<std::string> texts;
  std::int32_t rc = 0;
  // errors is declared outside the try block, so messages gathered before an exception are still
  // reported, after the text of the exception itself.
  try {
    rc = process(errors);
  } catch (OQSTATUS status) {
    rc = static_cast<std::int32_t>(kPMQuilloError);
    AddQuilloError(status, GetCommandName(), texts);
  } catch (...) {
    rc = static_cast<std::int32_t>(kPMOtherError);
    AddSystemError(GetCommandName(), texts);
  }
  // On success any messages left in errors are dropped.
  if (rc == 0) return 1;
  texts.insert(texts.end(), errors.begin(), errors.end());
  // Negative results wrap: the -1 of MergeTaskLists is reported as 4294967295.
  errorCode = static_cast<std::uint32_t>(rc);
  BuildErrorText(errorText, texts);
  return 0;
}

void HVPMMessage::WriteStatDefs(std::string& reply) const {
  // 256 bytes for each record is only an estimate that saves reallocations; longer records still
  // fit, as the string grows.
  reply.reserve(reply.size() + statDefs_.size() * 256);
  for (std::size_t i = 0; i < statDefs_.size(); ++i) {
    if (i) reply += kFieldSep;
    WriteStatRecord(statDefs_[i], reply);
  }
}

int HVPMMessage::serialize(std::string& reply) {
  HV_GUARD_BEGIN
  reply.clear();
  switch (command) {
    // A set replies in the same form as a listing, with the definitions that process() read back.
    case kGetStatistics:
    case kSetStatistic:
      WriteStatDefs(reply);
      break;
    case kVersionIndex:
      reply = formatText("%u", static_cast<unsigned>(kFormat));
      break;
    case kUnknown:
      return 0;
    // Sets other than kSetStatistic, and the delete, add nothing to replyItems_, so they have no
    // items to join.
    default:
      JoinFields(replyItems_, reply, kListSep);
      break;
  }
  if (debugLevel > 0) {
    LogMessage(GetCommandName(), logPath.c_str());
    if (!reply.empty()) LogMessage(reply.c_str(), logPath.c_str());
  }
  return 1;
  HV_GUARD_END_AS("hvPMMessage")
}

// pos_ and end_ point into the caller's data and must not outlive the request. Without clearing
// the lists, the next reply would repeat the items of this one.
int HVPMMessage::EndRequest() {
  pos_ = end_ = nullptr;
  writeInterval_ = 0;
  noteId_ = 0;
  statDefs_.clear();
  quilloStats_.clear();
  taskNames_.clear();
  taskDescriptions_.clear();
  replyItems_.clear();
  return 1;
}

}  // namespace hvinfo
