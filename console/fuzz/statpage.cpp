// Statistic records and test pages as the console sends them: the first byte chooses which. A statistic
// record that reads is written, read again and written again: both writes are the same text. A page's texts
// stay within what the page carries. No read moves past the data.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fields.h"
#include "records/pagerecord.h"
#include "records/statrecord.h"

namespace {

void checkWithin(const char* pos, const char* begin, const char* end) {
  if (pos < begin || pos > end) std::abort();
}

void statistic(const std::string& text) {
  hvBPMStatDef first;
  hvinfo::StatRecordRest rest;
  const char* pos = text.data();
  try {
    hvinfo::ReadStatRecord(first, rest, pos, text.data() + text.size());
  } catch (const hvinfo::BadParamError&) {
    checkWithin(pos, text.data(), text.data() + text.size());
    return;
  }
  checkWithin(pos, text.data(), text.data() + text.size());
  std::string written;
  hvinfo::WriteStatRecord(first, written);
  hvBPMStatDef second;
  const char* p = written.data();
  try {
    hvinfo::ReadStatRecord(second, rest, p, written.data() + written.size());
  } catch (const hvinfo::BadParamError&) {
    std::abort();
  }
  if (p != written.data() + written.size()) std::abort();
  std::string rewritten;
  hvinfo::WriteStatRecord(second, rewritten);
  if (rewritten != written) std::abort();
}

template <std::size_t N>
void within(const char (&slot)[N], std::size_t limit) {
  if (strnlen(slot, N) > limit) std::abort();
}

void page(const std::string& text) {
  PageRequest p;
  const char* pos = text.data();
  try {
    hvinfo::ReadPageFields(p, pos, text.data() + text.size());
  } catch (const hvinfo::BadParamError&) {
    checkWithin(pos, text.data(), text.data() + text.size());
    return;
  }
  checkWithin(pos, text.data(), text.data() + text.size());
  within(p.hostName, 255);
  for (const char* slot :
       {p.commPort, p.portSpeedText, p.pagingNumber, p.password, p.dialAttempts, p.dialType, p.termination})
    if (strnlen(slot, 64) > 63) std::abort();
  within(p.pagerId, 63);
  within(p.initString, 63);
  within(p.message, 511);
  if (p.trace != 0 || p.portSpeed != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == 0)
    statistic(text);
  else
    page(text);
  return 0;
}
