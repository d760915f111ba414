/*
 * Lists performance objects from the counter library and packs them into one reply. Init starts
 * the library, SetRequest tests the command bits, ReadRequest keeps the data as an object name,
 * ProcessRequest fills objects_ with the objects chosen, and serialize has each of them write
 * itself into a buffer measured beforehand. The flag for the started library is shared by the
 * handlers of the process, not held by each one. The command is tested twice, since the object
 * name is known only after ReadRequest.
 */
#include "handlers/perfinfo.h"

#include <memory>

#include "fields.h"
#include "hvrt/hvfunc.h"
#include "hvrt/hvlogs.h"
#include "hvrt/hvunit.h"
#include "hvrt/ntcountr.h"
#include "os/text.h"
#include "task.h"

namespace hvinfo {
namespace {
// Set after a successful start only, so a failed Init tries again the next time, while later
// handlers skip the start.
bool counterLibraryInitialised = false;

// Compared without regard to case. ProcessRequest asks this before it looks at the selection, so
// these two are missing even when requested by name.
bool leftOut(const char* name) {
  return os::text::iequal(name, "Thread") || os::text::iequal(name, "Ormala Quillo");
}
}  // namespace

void ForgetCounterLibrary() {
  counterLibraryInitialised = false;
}

// Bit 0x02 needs 0x04 or 0x08 beside it and a name: 0x06 with a name is valid, 0x02 and 0x03 are
// not. Without 0x02, bit 0x01 is required, so 0x05 is valid and 0x04 is not.
bool PerfCommandValid(std::uint8_t command, bool dataEmpty) {
  if (command == 0) return true;
  if (command & 0x02) return (command & 0x0C) != 0 && !dataEmpty;
  return (command & 0x01) != 0;
}

HVPerfInfo::HVPerfInfo(OQQuilloSession& s, handlerManager* m) : HandlerCache(s, m) {}

HVPerfInfo::~HVPerfInfo() = default;

void HVPerfInfo::debugLog(const std::string& text) const {
  if (debugLevel > 0) LogMessageS(text.c_str(), logPath.c_str());
}

int HVPerfInfo::Init(const char* path, std::uint32_t level) {
  HV_GUARD_BEGIN
  logPath = path ? path : "";
  debugLevel = level;
  if (counterLibraryInitialised) return 1;
  NTCounterErrors errors{};
  int r = InitializeNTCounter(0, nullptr, &errors, nullptr);
  // The first attempt names no computer. The second passes this computer's name, or null again if
  // it cannot be found, and its result is the one reported.
  if (r != 0) {
    char computer[16] = "";
    std::uint32_t size = sizeof computer;
    const bool named = hv_GetComputerName(computer, &size) != 0;
    r = InitializeNTCounter(0, nullptr, &errors, named ? computer : nullptr);
  }
  if (r != 0) {
    errorCode = kPerfInitFailed;
    errorText = formatText(PerfInfoText(kPerfInitFailed), static_cast<unsigned>(r));
    return 0;
  }
  counterLibraryInitialised = true;
  return 1;
  HV_GUARD_END_AS("HVNTPerf")
}

void HVPerfInfo::dumpData() {
  debugLog("HVPerfInfo::dumpData - writing all NT Counter information to log.");
  for (const auto& o : objects_) o.dumpData();
}

void HVPerfInfo::refuseCommand() {
  errorCode = kResultBadCommand;
  errorText = formatText(PerfInfoText(kPerfCommandNotSupported), static_cast<unsigned>(command));
  LogMessageS(errorText.c_str(), logPath.c_str());
}

int HVPerfInfo::SetRequest(std::uint8_t format, std::uint8_t cmd, std::uint8_t sub, std::uint8_t fl) {
  HV_GUARD_BEGIN
  formatVersion = format;
  command = cmd;
  subVersion = sub;
  flags = fl;
  errorCode = 0;
  errorText.clear();
  // Accepted before the format test, so a caller with a newer format can still ask for the
  // version.
  if (cmd == kVersionCommand) return 1;
  if (format > kHighestFormat) {
    errorCode = kResultFormatTooNew;
    // The text is the highest format itself, not a message, and has to change together with
    // kHighestFormat.
    errorText = "2";
    return 0;
  }
  // The data is not known yet: its test waits for ProcessRequest.
  if (!PerfCommandValid(cmd, false)) {
    refuseCommand();
    return 0;
  }
  return 1;
  HV_GUARD_END_AS("HVNTPerf")
}

int HVPerfInfo::ReadRequest(const char* data, std::uint32_t length) {
  HV_GUARD_BEGIN
  requestData = data;
  requestLength = length;
  // The name is taken by length and needs no closing null; null data gives an empty name.
  objectName_.assign(data ? data : "", data ? length : 0);
  return 1;
  HV_GUARD_END_AS("HVNTPerf")
}

int HVPerfInfo::ProcessRequest() {
  HV_GUARD_BEGIN
  if (command == kVersionCommand) return 1;
  // Now the name counts: 0x06 without data passed SetRequest and is refused here.
  if (!PerfCommandValid(command, objectName_.empty())) {
    refuseCommand();
    return 0;
  }
  // The success itself is the answer, because Init has already started the library; serialize
  // leaves the reply empty.
  if (command == 0) {
    errorCode = 0;
    return 1;
  }
  if (!taskState().ntCounters) return 1;
  // The table holds every object the library lists; one that appeared meanwhile makes it grow.
  std::vector<NTObjectCounters> table;
  std::int32_t count = 0;
  NTCounterErrors errors{};
  GetObjectCount(&count, &errors);
  std::size_t capacity = count > 0 ? static_cast<std::size_t>(count) : 0;
  // r starts at 234 to enter the loop, and each further 234 doubles the table: 60 entries, then
  // 120, then 240.
  for (int r = 234; r == 234; capacity *= 2) {
    table.resize(capacity);
    errors.count = 0;
    r = GetObjectNames(&count, table.data(), static_cast<std::int32_t>(capacity), &errors);
    // Doubling zero stays zero, so without this break a repeated 234 would never end the loop.
    if (capacity == 0) break;
  }
  objects_.clear();
  // Bounded by the table as well, since count may exceed the entries there was room for.
  for (std::int32_t i = 0; i < count && static_cast<std::size_t>(i) < table.size(); ++i) {
    const char* name = table[static_cast<std::size_t>(i)].name;
    if (leftOut(name)) continue;
    const bool selected = (command & 0x01) || ((command & 0x02) && os::text::iequal(name, objectName_));
    if (!selected) continue;
    HVPerfObject object(session, name, 0, command, flags, log());
    // Counters and instances are loaded only on request, and one object that fails ends the whole
    // request with its code.
    if (command & 0x0C) {
      if (const std::uint32_t r = object.LoadDetails(); r != 0) {
        errorText = object.errorText();
        errorCode = r;
        return 0;
      }
    }
    objects_.push_back(std::move(object));
  }
  return 1;
  HV_GUARD_END_AS("HVNTPerf")
}

int HVPerfInfo::serialize(std::string& reply) {
  HV_GUARD_BEGIN
  reply.clear();
  if (command == 0) return 1;
  if (command == kVersionCommand) {
    reply = "2";
    return 1;
  }
  if (!taskState().ntCounters) return 1;
  debugLog("HVPerfInfo::serialize - asking all objects to serialize themselves");
  // Signed and 64 bits wide, so that the size for no objects can be -1. Objects of 100 and 50
  // bytes give 150 - 1 + 2 = 151.
  std::int64_t sum = 0;
  for (const auto& o : objects_) {
    sum += o.requiredBufSize();
    debugLog(formatText("value of required size is %d", static_cast<int>(sum)));
  }
  // One 0x1C between two objects; no object at all gives -1, which no reply matches.
  const std::int64_t size = sum - 1 + static_cast<std::int64_t>(objects_.size());
  debugLog(formatText("Finished calculating size, value is %d", static_cast<int>(size)));
  std::string buffer(static_cast<std::size_t>(size > 0 ? size : 0) + 1, '\0');
  std::uint32_t copied = 0;
  for (std::size_t i = 0; i < objects_.size(); ++i) {
    HVPerfObject& o = objects_[i];
    if (i > 0 && copied < buffer.size()) buffer[copied++] = kFieldSep;
    // Goes in as the room left and comes back as the bytes written. The buffer's extra byte is not
    // offered: with a size of 151 the first object is offered 151 of 152.
    std::uint32_t length = static_cast<std::uint32_t>(buffer.size() - 1 - copied);
    if (const std::uint32_t r = o.serialize(buffer.data() + copied, length); r != 0) {
      errorText = o.errorText();
      errorCode = r;
      LogMessageS(formatText(PerfInfoText(kPerfObjectFailed), o.name().c_str(), static_cast<int>(r)).c_str(),
                  logPath.c_str());
      return 0;
    }
    copied += length;
    debugLog(formatText("Serialized object %s, sizeCopied is %d, size is %d", o.name().c_str(),
                        static_cast<int>(copied), static_cast<int>(length)));
  }
  // With no objects, copied is 0 and size is -1, so an empty selection ends here with
  // kPerfSizeMismatch.
  if (static_cast<std::int64_t>(copied) != size) {
    errorCode = kPerfSizeMismatch;
    errorText = PerfInfoText(kPerfSizeMismatch);
    LogMessageS(errorText.c_str(), logPath.c_str());
    return 0;
  }
  reply.assign(buffer.data(), copied);
  return 1;
  HV_GUARD_END_AS("HVNTPerf")
}

int HVPerfInfo::EndRequest() {
  objects_.clear();
  objectName_.clear();
  return 1;
}

}  // namespace hvinfo
