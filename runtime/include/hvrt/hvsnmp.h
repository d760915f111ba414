// SNMP traps leave the suite through the trap file: SendTrap writes one record under the machine-wide mutex
// "SNMPTRAP_MUTEX" and signals the agent's event "SNMPTRAP_SEM"; the agent reads the record and sends it.
#pragma once
#include <cstdint>

#include "hvrt/export.h"

#pragma pack(push, 1)
// The settings record of GetSNMPParams and the layout of the trap file; integers little-endian.
struct SnmpTrapRecord {
  std::int32_t socket;
  std::int32_t priority;
  char text[8000];
  char communityName[256];
  char hostName[256];
  char enterpriseId[256];
  char origin[256];
};
#pragma pack(pop)
static_assert(sizeof(SnmpTrapRecord) == 9032);

inline constexpr char kSnmpTrapMutex[] = "SNMPTRAP_MUTEX";
inline constexpr char kSnmpTrapEvent[] = "SNMPTRAP_SEM";
inline constexpr char kSnmpTrapFileName[] = "snmptrap.msg";

// 0, a mutex code (the MutexCreate failure, 4001 when not obtained in time), 511 (trap file) or 513 (signal).
// hostName, community and reserved are accepted and not used.
HVRT_C std::uint16_t SendTrap(const char* hostName, const char* community, const char* text,
                              std::int32_t priority, std::int32_t reserved, const char* enterpriseId,
                              const char* origin);
// The message of a code from 500 to 514; other codes leave the buffer unchanged. The buffer holds at least
// kSendTrapErrorSize bytes; the text is cut to fit.
inline constexpr std::uint32_t kSendTrapErrorSize = 512;
HVRT_C void GetSendTrapError(std::int32_t code, char* text);
// The path of the trap file: $SystemRoot/snmptrap.msg ($SystemRoot defaults to the root's system folder).
HVRT_API bool SnmpTrapFilePath(char* out, std::uint32_t size);
// Reads section "SNMP" of the current component into the record; an absent "Socket" or "Enterprise ID"
// leaves that field as it was; 0.
HVRT_C std::int32_t GetSNMPParams(SnmpTrapRecord* record);
// Waits of the writer, in milliseconds (tests shorten them).
HVRT_C void SetSendTrapWaits(std::uint32_t mutexWaitMs, std::uint32_t agentReadMs);
