/*
 * Asks the os layer for one object's counters and instances as lists of NUL-ended names, keeps the
 * names and writes them as a reply record. Load must run before requiredBufSize and serialize,
 * which work from the stored names. A first query obtains the two list sizes, and the read after
 * it is repeated while the lists outgrow them.
 */
#include "records/performanceobject.h"

#include "fields.h"
#include "hvrt/hvfunc.h"
#include "hvrt/hvlogs.h"
#include "os/perf.h"
#include "os/text.h"

namespace hvinfo {
namespace {
// A list that grew between the size query and the read (a process started) is asked for again, a few times.
constexpr int kReadAttempts = 5;
constexpr std::size_t kNameMax = 511;

// Calls f with each name of a list of NUL-ended names ended by an empty one, at most kNameMax bytes each.
template <class F>
void walkList(const std::vector<char>& list, F f) {
  // The first empty name ends the list, so "a", "b" and an empty one call f twice, and zero bytes
  // left behind them are not taken for names.
  for (const std::string& name : os::text::split(std::string_view(list.data(), list.size()), '\0')) {
    if (name.empty()) return;
    f(name.substr(0, kNameMax));
  }
}
}  // namespace

const char* PdhStatusName(std::uint32_t status) {
  switch (status) {
    case os::perf::kNoMemory:
      return "PDH_MEMORY_ALLOCATION_FAILURE";
    case os::perf::kNoMachine:
      return "PDH_CSTATUS_NO_MACHINE";
    case os::perf::kMoreData:
      return "PDH_MORE_DATA";
    case os::perf::kNoObject:
      return "PDH_CSTATUS_NO_OBJECT";
    case os::perf::kInvalidArgument:
      return "PDH_INVALID_ARGUMENT";
    case os::perf::kInsufficientBuffer:
      return "PDH_INSUFFICIENT_BUFFER";
    default:
      return "UNKNOWN PDH CODE";
  }
}

PerformanceObject::PerformanceObject(OQQuilloSession& session, std::string name, std::string machine,
                                     PerfLog log)
    : session_(&session), name_(std::move(name)), machine_(std::move(machine)), log_(std::move(log)) {}

void PerformanceObject::logPdhError(const char* step, std::uint32_t status) const {
  LogMessageS(formatText("%s: PdhEnumObjectItems (get size) failed for %s with error 0x%x", step,
                         name_.c_str(), static_cast<unsigned>(status))
                  .c_str(),
              log_.path.c_str());
  LogMessageS(PdhStatusName(status), log_.path.c_str());
}

bool PerformanceObject::readItems(std::vector<char>& counters, std::vector<char>& instances) {
  const char* machine = machine_.empty() ? nullptr : machine_.c_str();
  std::uint32_t counterLength = 0, instanceLength = 0;
  std::uint32_t r = os::perf::enumObjectItems(machine, name_, nullptr, &counterLength, nullptr,
                                              &instanceLength, os::perf::kDetailWizard);
  // kMoreData is an expected answer to a query without buffers, so it does not count as a failure.
  if (r != os::perf::kOk && r != os::perf::kMoreData) {
    logPdhError("PerformanceObject::Load Size() ", r);
    return false;
  }
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    // The lengths are in and out: each attempt allocates what the previous call reported.
    counters.assign(counterLength, 0);
    instances.assign(instanceLength, 0);
    r = os::perf::enumObjectItems(machine, name_, counterLength ? counters.data() : nullptr, &counterLength,
                                  instanceLength ? instances.data() : nullptr, &instanceLength,
                                  os::perf::kDetailWizard);
    if (r != os::perf::kMoreData) break;
  }
  if (r != os::perf::kOk) {
    logPdhError("PerformanceObject::Load Data()", r);
    return false;
  }
  // The buffers are cut to the lengths the last call returned, so that Load can judge by size
  // whether a list holds names.
  counters.resize(counterLength);
  instances.resize(instanceLength);
  return true;
}

std::uint32_t PerformanceObject::Load() {
  // The match is exact here, whereas HVPerfObject accepts "Process" in any case.
  if (name_ == "Process") {
    process_ = true;
    std::vector<std::string> errors;
    const std::int32_t code = addinTasks_.load(*session_, errors);
    if (code != 0) {
      for (const auto& e : errors) LogMessageS(e.c_str(), log_.path.c_str());
      return kPerfMsgAddinTasks;
    }
  }
  std::vector<char> counters, instances;
  // Returning here also skips the add-in task names, so a "Process" object whose data cannot be
  // read has no instances at all.
  if (!readItems(counters, instances)) return 0;
  if (instances.size() > 2)
    walkList(instances, [&](std::string name) {
      // Erasing the first character lets the instance coincide with an equal task name added
      // below; the set then holds it once.
      if (process_ && addinTasks_.isAddinTask(name, true)) name.erase(0, 1);
      instances_.insert(std::move(name));
    });
  if (process_)
    for (const auto& task : addinTasks_.names()) instances_.insert(task);
  if (counters.size() > 2)
    walkList(counters, [&](std::string name) {
      if (name != "1410") counters_.push_back(std::move(name));
    });
  return 0;
}

std::uint32_t PerformanceObject::requiredBufSize() const {
  const std::uint32_t size = PerfRecordLength(name_, counters_, instances_);
  LogPerfRecordSize("PerformanceObject", name_, size, log_);
  return size;
}

std::uint32_t PerformanceObject::serialize(char* buffer, std::uint32_t& length) const {
  // With 1 both length and the buffer are unchanged, so the caller can ask requiredBufSize and try
  // again with a larger one.
  if (length < requiredBufSize()) return 1;
  length = WritePerfRecord(buffer, name_, counters_, instances_);
  return 0;
}

}  // namespace hvinfo
