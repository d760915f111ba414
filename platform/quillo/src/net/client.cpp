// client: the C calls that talk to a server over its port.
#include <quillo/nquillo.h>
#include <quillo/qnet.h>

#include <chrono>
#include <cstring>

#include "net/net.h"
#include "runtime/handles.h"

using namespace quillo;

namespace {

// A null name becomes an empty view, because building a string_view from a null pointer is
// undefined.
std::string_view serverArg(const char* s) {
  return s ? std::string_view(s) : std::string_view();
}

// Adds a terminating zero, so the block is one byte longer than the text and can be read as a C
// string.
QMEMHANDLE textBlock(const std::string& text) {
  std::vector<uint8_t> bytes(text.begin(), text.end());
  bytes.push_back(0);
  return rt::newBlock(std::move(bytes));
}

// Accepts plain decimal digits and writes `out` only on success. The limit of ten digits keeps
// std::stoull from throwing; "4294967296" gets past it and is refused by the range check.
bool parseU32(const std::string& s, uint32_t& out) {
  if (s.empty() || s.size() > 10 || s.find_first_not_of("0123456789") != std::string::npos) return false;
  unsigned long long v = std::stoull(s);
  if (v > 0xffffffffull) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

extern "C" {

// The handle is cleared first, so on failure the caller holds 0 and not a stale value.
QUILLO_API QSTATUS QSFRemoteConsole(const char* server, const char* command, QMEMHANDLE* hReply) {
  if (hReply) *hReply = 0;
  std::vector<std::string> res;
  QSTATUS st = net::request(serverArg(server), net::Verb::Console, {command ? command : ""}, 0, res);
  if (st) return st;
  if (res.empty() || res[0].empty()) return QSTS_REMOTE | QERR_CONSOLE_NO_REPLY;
  // Without a place for the handle no block is made, as nobody could free it.
  if (!hReply) return 0;
  *hReply = textBlock(res[0]);
  return *hReply ? 0 : QERR_MEMORY;
}

QUILLO_API QSTATUS QSFGetServerLatency(const char* server, uint32_t timeoutMs, uint32_t* clientToServer,
                                       uint32_t* serverToClient, uint16_t* version) {
  std::vector<std::string> res;
  // A steady clock, so that setting the system time during the request cannot distort the
  // difference.
  auto t0 = std::chrono::steady_clock::now();
  QSTATUS st = net::request(serverArg(server), net::Verb::Latency, {}, static_cast<int>(timeoutMs), res);
  auto t1 = std::chrono::steady_clock::now();
  if (st) return st;
  uint32_t build = 0;
  if (res.empty() || !parseU32(res[0], build)) return QERR_BAD_REPLY;
  auto rtt = std::chrono::duration_cast<std::chrono::milliseconds>(t1 - t0).count();
  // The round trip is split evenly, since only the total is measured. 7 ms gives 3 each way; 0 or
  // 1 ms gives 0, which is raised to 1.
  uint32_t half = static_cast<uint32_t>(rtt / 2);
  if (half < 1) half = 1;
  if (clientToServer) *clientToServer = half;
  if (serverToClient) *serverToClient = half;
  // Clamped instead of cut to 16 bits: 70000 is reported as 65535, where a bare cast would give
  // 4464.
  if (version) *version = static_cast<uint16_t>(build > 0xffff ? 0xffff : build);
  return 0;
}

QUILLO_API QSTATUS QSFGetServerStats(const char* server, const char* facility, const char* name,
                                     QMEMHANDLE* hText, uint32_t* len) {
  if (hText) *hText = 0;
  if (len) *len = 0;
  std::vector<std::string> res;
  QSTATUS st =
      net::request(serverArg(server), net::Verb::Stats, {facility ? facility : "", name ? name : ""}, 0, res);
  if (st) return st;
  if (res.empty()) return QERR_BAD_REPLY;
  // The length leaves out the terminating zero, and is set even when the caller asks for no text.
  if (len) *len = static_cast<uint32_t>(res[0].size());
  if (!hText) return 0;
  *hText = textBlock(res[0]);
  return *hText ? 0 : QERR_MEMORY;
}

QUILLO_API QSTATUS NSPingServer(const char* server, uint32_t* loadIndex, uint32_t* tasks) {
  std::vector<std::string> res;
  QSTATUS st = net::request(serverArg(server), net::Verb::Ping, {}, 0, res);
  // A busy or restricted server must still send its two numbers. They are handed out and the
  // status is returned with them, so a nonzero result can come with valid outputs.
  if (st && st != QERR_SERVER_BUSY && st != QERR_SERVER_RESTRICTED) return st;
  uint32_t li = 0, n = 0;
  if (res.size() < 2 || !parseU32(res[0], li) || !parseU32(res[1], n)) return QERR_BAD_REPLY;
  if (loadIndex) *loadIndex = li;
  if (tasks) *tasks = n;
  return st;
}

QUILLO_API QSTATUS NSGetServerAddress(const char* server, char* address, uint16_t size, uint16_t* port) {
  if (!address || size == 0) return QERR_BAD_ARG;
  *address = 0;
  if (port) *port = 0;
  net::Endpoint ep;
  if (QSTATUS st = net::resolveEndpoint(serverArg(server), ep)) return st;
  // `size` counts the terminating zero: an address of 15 characters needs 16. A refusal leaves the
  // empty string and port 0 set above.
  if (ep.address.size() >= size) return QERR_BAD_ARG;
  std::memcpy(address, ep.address.c_str(), ep.address.size() + 1);
  if (port) *port = ep.port;
  return 0;
}

}  // extern "C"
