// API call records: any bytes decode to a record or to a rejected one (event id 0). Decoding the header first
// and the fields later gives what one full decode gives, and an object reused from an earlier record answers
// the qualifiers' questions from the new record alone.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "hvAPICtr/CSpoolRec.h"
#include "os/clock.h"
#include "testing/fuzzroot.h"

namespace {
std::unique_ptr<os::clock::Fake>
    g_clock;  // a time field too short to read takes the current time: one for all

// An after-call record of an open database, with every qualifier's answer set.
const std::string kEarlier =
    "8\x1E"
    "1\x1E"
    "263\x1E"
    "1700000000123\x1E"
    "C:\\Quillo\\qserver\x1E"
    "42\x1E"
    "17\x1E"
    "mail/jd.box\x1E"
    "Hub/Acme\x1E"
    "Jo Doe/Acme\x1E"
    "2310\x1E"
    "1";

bool sameRecord(const CSpoolRec& a, const CSpoolRec& b) {
  if (a.hookId != b.hookId || a.GetDbPath() != b.GetDbPath() || a.GetDbServer() != b.GetDbServer() ||
      a.GetFCurUser() != b.GetFCurUser())
    return false;
  if (a.hookId == 0) return true;  // a rejected record keeps nothing else that readers look at
  return a.afterCall == b.afterCall && a.status == b.status && a.callTime.seconds == b.callTime.seconds &&
         a.callTime.millis == b.callTime.millis && a.module == b.module && a.threadId == b.threadId &&
         a.GetModuleName() == b.GetModuleName() && a.GetModuleDesc() == b.GetModuleDesc();
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  hvtest::fuzzRoot();
  g_clock = std::make_unique<os::clock::Fake>(os::clock::WallTime{1700000000, 0});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CSpoolRec full;
  full.DecodeSpoolRec(text, true);
  if (full.hookId > CSpoolRec::kMaxHookId) std::abort();  // an event id outside the table accepted
  CSpoolRec split;
  split.DecodeSpoolRec(text, false);
  split.DecodeSpoolRec();
  if (!sameRecord(full, split)) std::abort();
  static CSpoolRec reused;
  reused.DecodeSpoolRec(kEarlier, true);
  if (reused.hookId != 8) std::abort();
  reused.DecodeSpoolRec(text, true);
  if (!sameRecord(full, reused)) std::abort();  // an earlier record's answers carried over
  CSpoolRec copy(full);
  if (!sameRecord(full, copy)) std::abort();
  return 0;
}
