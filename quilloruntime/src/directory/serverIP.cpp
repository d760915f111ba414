// The TCP/IP address of a server through the directory's lookup of "$Servers".
#include <quillo/qhandles.h>
#include <cstring>
#include <string>

#include "hvnrt/hvquillo.h"
#include "hvnrt/hvtext.h"
#include "hvnrt/serverDocs.h"
#include "hvrt/hvlogs.h"
#include "hvrt/hvunit.h"

namespace {
// Brings a server name into canonical form, looks it up in "$Servers" and copies out the address
// that belongs to its first TCPIP port. Ports and NetAddresses are used as parallel lists:
// tcpipPortIndex finds the position in the first, and GetTCPHostAdd reads the same position of the
// second.
constexpr std::uint16_t kValueSize = 512;

// The value index of the first port named "TCPIP..." (letter case counts), or -1.
long tcpipPortIndex(const void* match) {
  // The counter is wider than the 16-bit value index, because a 16-bit counter would wrap from
  // 65535 to 0 and never end the loop.
  for (std::uint32_t i = 0; i <= 0xFFFF; ++i) {
    char port[kValueSize] = "";
    if (hvNAMEGetTextItem(match, 0, static_cast<std::uint16_t>(i), port, sizeof port) != 0) return -1;
    if (std::strncmp(port, "TCPIP", 5) == 0) return static_cast<long>(i);
  }
  return -1;
}
}  // namespace

HVNRT_API std::int32_t GetTCPHostAdd(OQQuilloSession& session, const char* server, char* out) {
  HV_GUARD_BEGIN
  if (!server || !*server || !out) return 0;
  OQString canonical;
  try {
    hvnrt_text::throwOnFailure(session.CanonicalizeName(hvnrt_text::platformOf(server), canonical));
  } catch (OQSTATUS) {
    return 0;  // a name that has no canonical form names no server
  }
  std::string name = hvnrt_text::nativeOf(canonical);
  static const char kItems[] = "Ports\0NetAddresses";
  quillo::MemHandle result;
  if (hvNAMELookup(nullptr, 0, 1, "$Servers", 1, name.c_str(), 2, kItems, result.put()) != 0) return 0;
  // entry and match point into this locked buffer. Locals are destroyed in reverse order, so the
  // lock goes before the handle in result.
  const quillo::MemLock lock(result.get());
  const void* buffer = lock.get();
  if (!buffer) return 0;
  std::uint16_t matches = 0;
  const void* entry = qcLookupNextName(buffer, nullptr, &matches);
  if (!entry) return 0;
  const void* match = nullptr;
  for (std::uint16_t m = 0; m < matches; ++m) {
    match = qcLookupNextMatch(entry, match);
    if (!match) break;
    std::uint16_t type = 0;
    std::uint32_t length = 0;
    if (!qcLookupMatchItem(match, 0, &type, &length)) continue;
    long index = tcpipPortIndex(match);
    if (index < 0) continue;
    char address[kValueSize] = "";
    if (hvNAMEGetTextItem(match, 1, static_cast<std::uint16_t>(index), address, sizeof address) != 0)
      return 0;
    // out must hold HV_TCP_ADDRESS_SIZE bytes. A longer address is cut to leave room for the NUL,
    // which the returned length does not count.
    std::size_t n = strnlen(address, HV_TCP_ADDRESS_SIZE - 1);
    std::memcpy(out, address, n);
    out[n] = 0;
    return static_cast<std::int32_t>(n);
  }
  return 0;
  HV_GUARD_END
}
