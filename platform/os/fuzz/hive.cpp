// Hive files: any text is read or refused whole, and what is read writes back to a text that reads back to
// itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "reg_internal.h"

namespace detail = os::reg::detail;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (bool requireHeader : {true, false}) {
    detail::NodePtr tree;
    std::size_t line = 0;
    if (detail::parse(text, requireHeader, tree, line) != 0) continue;
    std::string once = detail::header();
    detail::serialize(*tree, "", once);
    detail::NodePtr again;
    if (detail::parse(once, true, again, line) != 0) std::abort();  // written text that cannot be read
    std::string twice = detail::header();
    detail::serialize(*again, "", twice);
    if (twice != once) std::abort();  // the round trip changed the hive
  }
  return 0;
}
