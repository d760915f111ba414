/*
 * Collects the performance objects of this computer afresh for each Get All request and writes
 * them as one reply. ProcessRequest calls getAll(), which asks for the list of names, loads an
 * object for each name and keeps it in objects_; serialize then measures the objects and has them
 * write themselves one after another. Codes from getAll() are turned into text by codeText().
 * EndRequest does nothing, so the objects stay in memory until the next ReadRequest.
 */
#include "handlers/perfmsg.h"

#include "fields.h"
#include "hvrt/hvfunc.h"
#include "hvrt/hvlogs.h"
#include "hvrt/hvunit.h"
#include "os/perf.h"
#include "os/text.h"

namespace hvinfo {
namespace {
// The order must follow kGetAll, kUnknown and kVersionIndex, which serve as indexes here.
const char* const kNames[] = {
    "Performance Msg Handler - Get All",
    "Performance Msg Handler - Unknown Command",
    "Performance Msg Handler - Get Handler Version",
};
// The texts of the Get All codes, by code - 0xB0000.
const char* const kTexts[] = {
    "Performance Msg Handler - no error",
    "",
    "Performance Msg Handler - unknown command",
    "",
    "Performance Msg Handler - Failed loading NT Counter Object names.",
    "Performance Msg Handler - Failed loading NT Counter and Instance names.",
    "Performance Msg Handler - Failed loading list of addin tasks names from Statistic Definition database.",
};
constexpr std::uint32_t kTextBase = 0xB0000;
// An object list that grew between the size query and the read is asked for again, a few times.
constexpr int kReadAttempts = 5;

// 0xB0002 gives entry 2. 0xB0007 is one past the seven entries and gives an empty text, as does a
// code below the base.
const char* codeText(std::uint32_t code) {
  const std::uint32_t i = code - kTextBase;
  return code >= kTextBase && i < std::size(kTexts) ? kTexts[i] : "";
}
}  // namespace

HVPerformanceMessage::HVPerformanceMessage(OQQuilloSession& s, handlerManager* m) : HandlerCache(s, m) {
  std::uint32_t size = sizeof computerName_;
  // The name is read once and kept as long as the handler. An empty name marks a failure, and
  // getAll() then passes a null machine.
  if (!hv_GetComputerName(computerName_, &size)) computerName_[0] = '\0';
  // Leaves at most 15 characters and makes sure that the text ends inside the array.
  computerName_[sizeof computerName_ - 1] = '\0';
}

HVPerformanceMessage::~HVPerformanceMessage() = default;

const char* HVPerformanceMessage::GetCommandName() {
  return kNames[command <= kVersionIndex ? command : kUnknown];
}

int HVPerformanceMessage::Init(const char* path, std::uint32_t level) {
  logPath = path ? path : "";
  debugLevel = level;
  return 1;
}

void HVPerformanceMessage::debugLog(const std::string& text) const {
  if (debugLevel > 0) LogMessageS(text.c_str(), logPath.c_str());
}

int HVPerformanceMessage::SetRequest(std::uint8_t format, std::uint8_t cmd, std::uint8_t sub,
                                     std::uint8_t fl) {
  HV_GUARD_BEGIN
  const int ok = setRequestCommon(format, cmd, sub, fl, kVersionIndex, kHighestFormat);
  // Only an accepted request gets the "no error" text; after a refusal the text is left as it is.
  if (ok) errorText = codeText(0xB0000);
  return ok;
  HV_GUARD_END_AS("HVPerformanceMessage")
}

int HVPerformanceMessage::ReadRequest(const char* data, std::uint32_t length) {
  HV_GUARD_BEGIN
  requestData = data;
  requestLength = length;
  // This is the only place that drops the objects of the request before. getAll() appends, so
  // without it they would be sent again.
  objects_.clear();
  // kUnknown is a place in the name table, not a request. The code set here also makes
  // ProcessRequest return 0.
  if (command == kUnknown) {
    errorCode = kResultBadCommand;
    errorText = codeText(0xB0002);
    return 0;
  }
  return 1;
  HV_GUARD_END_AS("HVPerformanceMessage")
}

int HVPerformanceMessage::ProcessRequest() {
  HV_GUARD_BEGIN
  if (errorCode == kResultBadCommand) return 0;
  if (command == kGetAll) {
    errorCode = getAll();
    if (errorCode != 0) errorText = codeText(errorCode);
  }
  return errorCode == 0 ? 1 : 0;
  HV_GUARD_END_AS("HVPerformanceMessage")
}

std::uint32_t HVPerformanceMessage::getAll() {
  const char* machine = computerName_[0] ? computerName_ : nullptr;
  // The size first, so that any number of objects lists.
  std::uint32_t length = 0;
  std::uint32_t r = os::perf::enumObjects(machine, nullptr, &length, os::perf::kDetailWizard, true);
  // The query has no buffer, so kMoreData is as good an answer as kOk: both leave the size in
  // length.
  if (r != os::perf::kOk && r != os::perf::kMoreData) return kPerfMsgNoObjects;
  std::vector<char> list;
  // length is the room on the way in and the size on the way out, so a list that grew gets a
  // larger buffer in the next round. If the fifth round still reports kMoreData, the request fails
  // with kPerfMsgNoObjects.
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    list.assign(length, 0);
    r = os::perf::enumObjects(machine, length ? list.data() : nullptr, &length, os::perf::kDetailWizard,
                              false);
    if (r != os::perf::kMoreData) break;
  }
  if (r != os::perf::kOk) return kPerfMsgNoObjects;
  list.resize(length);
  // The names are parted by null characters and an empty one ends the list: "A\0B\0\0" gives A and
  // B.
  for (const std::string& name : os::text::split(std::string_view(list.data(), list.size()), '\0')) {
    if (name.empty()) break;
    PerformanceObject object(session, name, machine ? machine : "", {logPath, debugLevel});
    // One object that cannot be loaded ends the whole request with its code. Those loaded before
    // it stay in objects_, but ProcessRequest returns 0.
    if (const std::uint32_t code = object.Load(); code != 0) return code;
    objects_.push_back(std::move(object));
  }
  return 0;
}

int HVPerformanceMessage::serialize(std::string& reply) {
  HV_GUARD_BEGIN
  reply.clear();
  if (command == kVersionIndex) {
    reply = "2";
    return 1;
  }
  // A computer without objects gets an empty reply and success. The test also keeps
  // objects_.size() - 1 below from wrapping round.
  if (command != kGetAll || objects_.empty()) return 1;
  std::uint32_t sum = 0;
  for (const auto& o : objects_) {
    sum += o.requiredBufSize();
    debugLog(formatText("value of required size is %d", static_cast<int>(sum)));
  }
  // One separator stands between two objects: sizes of 40 and 60 give 101.
  const std::uint32_t size = sum + static_cast<std::uint32_t>(objects_.size() - 1);
  debugLog(formatText("Finished calculating size, value is %d", static_cast<int>(size)));
  std::string buffer(size, '\0');
  std::uint32_t copied = 0;
  for (std::size_t i = 0; i < objects_.size(); ++i) {
    const PerformanceObject& o = objects_[i];
    if (i > 0 && copied < size) buffer[copied++] = kFieldSep;
    // Passed in as the room left, and returned as the number of bytes the object wrote.
    std::uint32_t length = size - copied;
    if (const std::uint32_t r = o.serialize(buffer.data() + copied, length); r != 0) {
      errorCode = r;
      errorText =
          formatText("Performance Msg Handler - Failed serializing data for object %s with return code %d.",
                     o.name().c_str(), static_cast<int>(r));
      LogMessageS(errorText.c_str(), logPath.c_str());
      return 0;
    }
    copied += length;
    debugLog(formatText("Serialized object %s, sizeCopied is %d, size is %d", o.name().c_str(),
                        static_cast<int>(copied), static_cast<int>(length)));
  }
  // The buffer is handed over whole, so objects that wrote less than they announced would leave
  // null characters at the end of the reply.
  if (copied != size) {
    errorCode = kPerfMsgSizeMismatch;
    errorText = "Performance Msg Handler - Failed with size mismatch while serializing an object.";
    LogMessageS(errorText.c_str(), logPath.c_str());
    return 0;
  }
  reply = std::move(buffer);
  return 1;
  HV_GUARD_END_AS("HVPerformanceMessage")
}

}  // namespace hvinfo
