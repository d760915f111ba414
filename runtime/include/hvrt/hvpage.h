// The page request record and the client that hands it to the paging server (version 5 of the paging
// protocol: eleven fixed-size text slots, then a 512-byte reply, "PAGE ROUTED" on success).
#pragma once
#include <cstdint>

#include "hvrt/export.h"

#pragma pack(push, 1)
struct PageRequest {
  std::int32_t trace;            // non-zero: CallPager prints its progress
  std::int32_t connectTimeout;   // seconds
  std::int32_t replyTimeout;     // seconds
  std::int32_t protocolVersion;  // set by the paging server from a received request
  std::int32_t maxPageLength;
  std::int32_t portSpeed;
  std::int32_t port;
  char hostName[256];
  char commPort[64];
  char portSpeedText[64];
  char pagingNumber[64];
  char pagerId[256];
  char initString[256];
  char dialType[64];
  char message[512];
  char password[64];
  char dialAttempts[64];
  char termination[64];  // "~" and the text when set, empty when not
};
#pragma pack(pop)
static_assert(sizeof(PageRequest) == 1756);

inline constexpr std::uint32_t kPageWireSize = 1536;
inline constexpr std::uint32_t kPageReplySize = 512;
// The size CallPager assumes for its error-text buffer.
inline constexpr std::uint32_t kCallPagerErrorSize = 512;

// Fills the request from section "Paging" of the current component; 0.
HVRT_C std::int32_t GetPagerParams(PageRequest* request);
// 0 routed; 1 send failed or the server refused (its reply in the error text); 2 connection lost;
// 6, 7, 8, 9 set-up failures; 10 no complete reply in time. errorText holds kCallPagerErrorSize bytes.
HVRT_C std::int32_t CallPager(PageRequest* request, char* errorText);
HVRT_C std::int32_t CallPagerEx(PageRequest* request, char* errorText, std::uint32_t errorSize);
