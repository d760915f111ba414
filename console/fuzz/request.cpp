// A console request's data as the server reads it: the version prefix, the credentials (whose password bytes
// are wiped) and the handler's fields and lists; nothing is read past the data, and the readers' separators
// and positions agree with the bytes. The first byte stands for the header's command byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fields.h"
#include "server/manager.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t commandByte = data[0];
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  std::size_t pos = 0;
  std::uint8_t command = 0, format = 0, sub = 0;
  if (!hvinfo::ReadVersionPrefix(commandByte, text, pos, command, format, sub)) {
    if (!(commandByte & 0x80) || text.size() >= 2) std::abort();
    return 0;
  }
  if (pos > text.size() || command > 0x7f) std::abort();
  if (command != 0x7f) {
    const std::size_t start = pos;
    std::string user, password;
    hvinfo::TakeCredentials(text, pos, user, password);
    if (pos > text.size() || pos < start) std::abort();
    // Everything from the end of the user field to pos is wiped.
    const std::size_t wiped = start + user.size() + (start + user.size() < text.size() ? 1 : 0);
    for (std::size_t i = wiped; i < pos; ++i)
      if (text[i] != 'W') std::abort();
  }
  const char* p = text.data() + pos;
  const char* end = text.data() + text.size();
  while (p < end) {
    const char* before = p;
    std::vector<std::string> items;
    const char sep = hvinfo::ReadFieldList(items, p, end, (*p & 1) ? hvinfo::kListSep : hvinfo::kItemSep);
    if (p <= before || p > end) std::abort();
    if (sep != 0 && p[-1] != sep) std::abort();
    for (const auto& item : items)
      if (item.empty()) std::abort();
    std::string joined;
    hvinfo::JoinFields(items, joined, hvinfo::kFieldSep);
    long number = 0;
    const char* q = joined.data();
    hvinfo::ReadField(number, q, joined.data() + joined.size());
  }
  return 0;
}
