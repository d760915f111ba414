// The reader of the server's statistics dump and of the numbers in it: any bytes as the dump and the name
// asked for give values without line ends, and a number the server could show reads back as itself. Input:
// one byte n, n bytes of the name, then the dump.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "hvstatg/collector.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t n = data[0] < size - 1 ? data[0] : size - 1;
  const std::string_view name(reinterpret_cast<const char*>(data + 1), n);
  const std::string_view dump(reinterpret_cast<const char*>(data + 1 + n), size - 1 - n);
  const std::string values = hvstatg_detail::statValues(dump, name);
  if (values.find('\x1A') != std::string::npos) std::abort();
  if (values.size() > dump.size()) std::abort();
  double v = 0.0;
  hvstatg_detail::statNumber(values, ",", ".", v);
  hvstatg_detail::statNumber(values, ".", ",", v);
  hvstatg_detail::statNumber(values, "", "", v);

  // The name's own line, appended: its value comes back last (when the name is one a line can carry).
  if (!name.empty() && name.find_first_of("\x18\x19\x1A") == std::string_view::npos &&
      dump.find_first_of("\x18\x19\x1A") == std::string_view::npos) {
    char shown[64];
    const double number = static_cast<double>(size) / 7.0;
    std::snprintf(shown, sizeof shown, "%.17g", number);
    std::string line = std::string(dump) + '\x18' + std::string(name) + '\x19' + shown + '\x1A';
    const std::string got = hvstatg_detail::statValues(line, name);
    if (got != shown) std::abort();
    double back = 0.0;
    if (!hvstatg_detail::statNumber(got, ",", ".", back) || back != number) std::abort();
  }
  return 0;
}
