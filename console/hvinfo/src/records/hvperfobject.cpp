/*
 * Reads the counter and instance names of one object from the runtime's tables into sets that
 * ignore case, and writes them as one reply record. LoadDetails fills the sets by the selection
 * bits, and serialize measures the record from those same sets before it writes, so loading has to
 * come first. A read that was cut is repeated with a larger table. Failures leave their text in
 * errorText_, taken from a message table indexed by code.
 */
#include "records/hvperfobject.h"

#include <memory>
#include <vector>

#include "fields.h"
#include "hvrt/hvfunc.h"
#include "hvrt/hvlogs.h"
#include "hvrt/ntcountr.h"
#include "os/text.h"

namespace hvinfo {
namespace {
// The index is the code minus kPerfSuccess, so the order is fixed: kPerfNoCounters, 0x40007, is
// entry 7. The arguments passed to formatText must match the placeholders of the entry used.
const char* const kTexts[] = {
    "Success",
    "Com initialization failed with return code = 0x%x",
    "Failed to register the DLL",
    "CoCreateInstance failed with return code = 0x%x",
    "Initialize call failed.  Internal return code = 0x%x",
    "Failed getting the list of countable objects.  Internal return code = 0x%x",
    "There are no countable objects on this system.",
    "Failed getting the list of counters for object %s.  Internal return code = 0x%x",
    "Failed getting the list of instances for object %s.  Internal return code = 0x%x",
    "GetInstances: DescribeSampleS failed for object %s with return code = 0x%x",
    "GetInstances: SampleLockAndData failed for object %s with return code = 0x%x",
    "GetInstances: SampleLockAndData exception for object %s with return code = 0x%x",
    ("HVPerfObject::serialize - insufficient buffer size for serialization of object %s, needs %d bytes, has "
     "%d bytes"),
    "HVPerfInfo::serialize - size mismatch while serializing objects",
    "HVPerfInfo::serialize - object %s failed in serialization with return code %d",
    "NT Performance Counters are not supported on this system.",
    "HVPerfInfo::ProcessRequest - command 0x%x is not supported",
    "HVPerfInfo - failed reading list of addin-tasks from the hvpmstat database with return code 0x%x",
    "Memory allocation error",
    "Error message not found",
};
constexpr int kNotFound = 0x13;
// The runtime's answer when the caller's table was too small: the table grows until everything fits.
constexpr int kCut = 234;
constexpr std::int32_t kFirstCapacity = 128;

}  // namespace

// Both bounds are tested before the subtraction, since a smaller unsigned code would wrap to a
// huge index. 0x40011 gives entry 17; 0x40014 gives the last entry.
const char* PerfInfoText(std::uint32_t code) {
  if (code < kPerfSuccess || code > kPerfSuccess + kNotFound) return kTexts[kNotFound];
  return kTexts[code - kPerfSuccess];
}

void LogPerfRecordSize(const char* owner, const std::string& name, std::uint32_t size, const PerfLog& log) {
  if (log.debugLevel)
    LogMessageS(formatText("%s::requiredBufSize - object %s, requires %d bytes", owner, name.c_str(),
                           static_cast<int>(size))
                    .c_str(),
                log.path.c_str());
}

HVPerfObject::HVPerfObject(OQQuilloSession& session, const std::string& name, std::int32_t index,
                           std::uint8_t loadSelection, std::uint8_t flags, PerfLog log)
    : session_(&session),
      name_(name),
      index_(index),
      loadSelection_(loadSelection),
      flags_(flags),
      log_(std::move(log)) {}

// A failure with the counters ends the loading before the instances are tried. Whatever
// loadInstances returns becomes kPerfNoInstances; the original code survives in the error text.
std::uint32_t HVPerfObject::LoadDetails() {
  if (loadSelection_ & 0x04) {
    if (const std::uint32_t r = loadCounters(); r != 0) return r;
  }
  if (loadSelection_ & 0x08) {
    if (loadInstances() != 0) return kPerfNoInstances;
  }
  return 0;
}

std::uint32_t HVPerfObject::loadCounters() {
  std::unique_ptr<char[][512]> names;
  std::int32_t count = 0;
  int r = kCut;
  // The table doubles while the runtime says it was cut: 300 counters take 128, 256 and then 512
  // rows.
  for (std::int32_t capacity = kFirstCapacity; r == kCut; capacity *= 2) {
    names = std::make_unique<char[][512]>(static_cast<std::size_t>(capacity));
    r = GetObjectCounters(&count, name_.c_str(), names.get(), capacity);
    if (r == -1) {
      errorText_ = formatText(PerfInfoText(kPerfNoCounters), name_.c_str(), 0xFFFFFFFFu);
      return kPerfNoCounters;
    }
  }
  for (std::int32_t i = 0; i < count; ++i)
    if (names[i][0]) counters_.insert(names[i]);
  return 0;
}

std::uint32_t HVPerfObject::loadInstances() {
  const bool process = os::text::iequal(name_, "Process");
  // The add-in task names must be known before the instances are read, because they decide how
  // each "Process" instance is kept.
  if (process) {
    const std::int32_t code = loadAddinTaskNames();
    if (code != 0) {
      errorText_ = formatText(PerfInfoText(kPerfAddinTasks), static_cast<unsigned>(code));
      return static_cast<std::uint32_t>(code);
    }
  }
  std::unique_ptr<char[][64]> names;
  std::uint32_t count = 0, capacity = 0;
  int r = kCut;
  while (r == kCut) {
    // The count first, so that one call usually does; a list that grew meanwhile grows the table.
    if (capacity == 0) {
      GetObjectInstanceCount(name_.c_str(), &capacity, nullptr);
      // At least one row is allocated, from which doubling gives 2, 4, 8 and so on.
      if (capacity == 0) capacity = 1;
    } else {
      capacity *= 2;
    }
    names = std::make_unique<char[][64]>(capacity);
    count = 0;
    r = GetObjectInstances(name_.c_str(), &count, names.get(), capacity, nullptr);
  }
  // A failure leaves no names: the object is then listed without instances.
  for (std::uint32_t i = 0; i < count && i < capacity; ++i) {
    // Trailing blanks go but leading ones stay, so the character erased below is the first one the
    // runtime gave.
    const std::string_view name = os::text::trimTrailing(names[i]);
    if (os::text::trim(name).empty()) continue;
    std::string kept(name);
    // A recognised instance loses its first character, so an equal task name inserted below adds
    // no second entry.
    if (process && addinTasks_.isAddinTask(kept, true)) kept.erase(0, 1);
    instances_.insert(std::move(kept));
  }
  // The task names are added whether or not the runtime listed an instance for them.
  if (process)
    for (const auto& task : addinTasks_.names()) instances_.insert(task);
  return 0;
}

// Reads the names once per object; a later call returns 0 at once. The code -1 becomes
// kPerfNoMemory, any other is returned as it came, after its error lines are logged.
std::int32_t HVPerfObject::loadAddinTaskNames() {
  if (addinTasks_.loaded()) return 0;
  std::vector<std::string> errors;
  const std::int32_t code = addinTasks_.load(*session_, errors);
  if (code == -1) {
    LogMessageS(PerfInfoText(kPerfNoMemory), log_.path.c_str());
    return static_cast<std::int32_t>(kPerfNoMemory);
  }
  if (code != 0) {
    LogMessageS(formatText(PerfInfoText(kPerfAddinTasks), static_cast<unsigned>(code)).c_str(),
                log_.path.c_str());
    for (const auto& e : errors) LogMessageS(e.c_str(), log_.path.c_str());
  }
  return code;
}

// Name "A" with counters "x" and "yy" and no instances takes 7 bytes: four for the names, two list
// separators and one item separator.
std::uint32_t HVPerfObject::requiredBufSize() const {
  const std::uint32_t size = PerfRecordLength(name_, counters_, instances_);
  LogPerfRecordSize("HVPerfObject", name_, size, log_);
  return size;
}

std::uint32_t HVPerfObject::serialize(char* buffer, std::uint32_t& length) {
  const std::uint32_t need = requiredBufSize();
  // On this way out length keeps the caller's size, and the error text gives both numbers.
  if (length < need) {
    errorText_ = formatText(PerfInfoText(kPerfBufferTooSmall), name_.c_str(), static_cast<int>(need),
                            static_cast<int>(length));
    return kPerfBufferTooSmall;
  }
  length = WritePerfRecord(buffer, name_, counters_, instances_);
  return 0;
}

void HVPerfObject::dumpData() const {
  const char* path = log_.path.c_str();
  LogMessageS(formatText("HVPerfObject::dumpData - dumping object %s", name_.c_str()).c_str(), path);
  for (const auto& c : counters_)
    LogMessageS(formatText("                         counter: %s", c.c_str()).c_str(), path);
  for (const auto& i : instances_)
    LogMessageS(formatText("                         instance: %s", i.c_str()).c_str(), path);
}

}  // namespace hvinfo
