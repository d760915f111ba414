#include "records/pagerecord.h"

#include <cstring>
#include <string>

#include "fields.h"
#include "os/text.h"

namespace hvinfo {
namespace {

void expectList(char sep) {
  if (sep != kListSep) throw BadParamError();
}
// A text field cut at the request's limit of `limit` characters (the record's slot may hold more).
template <std::size_t N>
char readText(char (&slot)[N], std::size_t limit, const char*& pos, const char* end) {
  std::string text;
  const char sep = ReadRawField(text, pos, end);
  if (text.size() > limit) text.resize(limit);
  os::text::copyPadded(slot, text);
  return sep;
}
std::int32_t readNumber(const char*& pos, const char* end) {
  int value = 0;
  expectList(ReadField(value, pos, end));
  return value;
}

}  // namespace

void ReadPageFields(PageRequest& p, const char*& pos, const char* end) {
  std::memset(&p, 0, sizeof p);
  readNumber(pos, end);  // the console's trace flag: the caller decides
  p.connectTimeout = readNumber(pos, end);
  p.replyTimeout = readNumber(pos, end);
  p.maxPageLength = readNumber(pos, end);
  p.port = readNumber(pos, end);
  expectList(readText(p.hostName, 255, pos, end));
  expectList(readText(p.commPort, 63, pos, end));
  expectList(readText(p.portSpeedText, 63, pos, end));
  expectList(readText(p.pagingNumber, 63, pos, end));
  expectList(readText(p.pagerId, 63, pos, end));
  expectList(readText(p.initString, 63, pos, end));
  expectList(readText(p.dialType, 63, pos, end));
  expectList(readText(p.message, 511, pos, end));
  expectList(readText(p.password, 63, pos, end));
  expectList(readText(p.dialAttempts, 63, pos, end));
  // The record marks a set termination string with "~" in front, as the paging settings store it.
  std::string termination;
  ReadRawField(termination, pos, end);
  if (termination.size() > 63) termination.resize(63);
  if (!termination.empty() && termination[0] != '~') termination.insert(0, 1, '~');
  os::text::copyPadded(p.termination, termination);
}

}  // namespace hvinfo
