// One pass: collect the split statistics there are, publish the value's tokens, delete the stale ones.
#include "semtimeout.h"

#include <hvnrt/hvquillo.h>
#include <hvrt/hvunit.h>
#include <quillo/qnames.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "os/text.h"

namespace {
constexpr const char* kVersion = "28.01";
constexpr const char* kPrefix = "Semaphore.Timeout.";
// Counts the whole token, count included. A token whose first colon lies beyond the cut loses it
// and is treated as invalid.
constexpr std::size_t kTokenMax = 99;

// Shared by the two traversal callbacks through their ctx pointer. The names in existing start as
// the split statistics the traversal met and shrink to the stale ones as the task publishes.
struct Found {
  std::set<std::string> existing;
  std::string value;
  bool found = false;
};

QSTATUS collectSplit(void* ctx, const char*, const char* name, std::uint16_t, const void*) {
  HV_GUARD_BEGIN
  const std::string n = name ? name : "";
  // Only a match at position 0 counts, so "Other.Semaphore.Timeout.0x1" is not collected and
  // cannot end up among the deleted names.
  if (n.rfind(kPrefix, 0) == 0) static_cast<Found*>(ctx)->existing.insert(n);
  return 0;
  HV_GUARD_END_AS("SemTimeout")
}

QSTATUS readValue(void* ctx, const char* facility, const char* name, std::uint16_t type, const void* value) {
  HV_GUARD_BEGIN
  auto* found = static_cast<Found*>(ctx);
  // The whole value: a long list of semaphores is not cut.
  std::vector<char> nameText(256), valueText(65535);
  // The sizes are passed as 16-bit numbers, which makes 65535 the largest value buffer this call
  // can describe.
  hvStatToText(facility, name, type, value, nameText.data(), static_cast<std::uint16_t>(nameText.size()),
               valueText.data(), static_cast<std::uint16_t>(valueText.size()));
  found->value = valueText.data();
  found->found = true;
  return 0;
  HV_GUARD_END_AS("SemTimeout")
}
}  // namespace

// "0x1A2B:3 broken 0x0100:x" gives (0x1A2B, 3) and (0x0100, 0) with invalid set: a bad token does
// not stop those after it. Empty tokens are dropped without setting invalid.
SemSplit SplitSemTimeouts(const std::string& value) {
  SemSplit out;
  for (std::string token : os::text::splitList(value, " ")) {
    if (token.empty()) continue;
    if (token.size() > kTokenMax) token.resize(kTokenMax);
    const std::size_t colon = token.find(':');
    if (colon == std::string::npos) {
      out.invalid = true;
      continue;
    }
    const std::string count = token.substr(colon + 1);
    char* end = nullptr;
    const long n = std::strtol(count.c_str(), &end, 10);
    // The first colon divides the token and strtol takes the leading digits: "a:12b" counts 12,
    // while "a:b:7" leaves "b:7", where end stays at the start and the count becomes 0.
    out.counts.emplace_back(token.substr(0, colon), end == count.c_str() ? 0 : static_cast<int>(n));
  }
  return out;
}

void SemTimeoutTaskMain(OQQuilloSession& session, int, char**) {
  HV_GUARD_BEGIN
  OQServerAddin addin;
  session.GetServerAddin(addin, (std::string("HVSemTimeout ") + kVersion).c_str(), "Initializing");
  addin.AppendLogMessage(
      "Halvern Semaphore Timeout Parser: This utility reads in the Sem.Timeouts Kessra statistic value and "
      "breaks it into separate statistics for each semaphore.");
  addin.AppendLogMessage((std::string("Version ") + kVersion).c_str());
  Found found;
  // Has to come before the updates below, which strike each published name off this set.
  hvStatTraverse("hvStats", nullptr, collectSplit, &found);
  hvStatTraverse("Sem", "Timeouts", readValue, &found);
  if (found.found) {
    const SemSplit split = SplitSemTimeouts(found.value);
    if (split.invalid) {
      // Logged once a run; the valid tokens still count.
      addin.AppendLogMessage("Halvern Semaphore Timeout Parser: Sem.Timeouts appears to be invalid.");
      addin.AppendLogMessage(("Sem.Timeouts = " + found.value).c_str());
    }
    for (const auto& [semaphore, count] : split.counts) {
      const std::string name = kPrefix + semaphore;
      const std::int32_t value = count;
      hvStatUpdate("hvStats", name.c_str(), 1, 0, &value);
      found.existing.erase(name);
    }
  }
  // What is left was named by no token of this run. When Sem.Timeouts is absent nothing was struck
  // off, so every collected name goes.
  for (const std::string& stale : found.existing) hvStatDelete("hvStats", stale.c_str());
  addin.Release();
  HV_GUARD_END_AS("SemTimeout")
}
