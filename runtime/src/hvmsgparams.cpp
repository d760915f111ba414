// Readers of the paging and SNMP settings.
#include <cstdio>
#include <cstring>

#include "hvrt/hvlogs.h"
#include "hvrt/hvpage.h"
#include "hvrt/hvparam.h"
#include "hvrt/hvsnmp.h"
#include "hvrt/hvunit.h"
#include "os/text.h"

namespace {
// A text setting, or nothing when it is absent or empty.
bool readText(const char* name, const char* section, char (&value)[256]) {
  // GetPagerParams uses one buffer for several settings; clearing it keeps an earlier text from
  // passing for this one.
  value[0] = '\0';
  GetParamString(name, value, section);
  // Guarantees a terminator within the 256 bytes whatever was written.
  value[255] = '\0';
  return value[0] != '\0';
}

// Fills a paging field of the given width, with "~" for a setting that is absent or empty.
void textOrTilde(const char* name, char* slot, std::size_t width) {
  char v[256];
  os::text::copyPadded(slot, width, readText(name, "Paging", v) ? v : "~");
}

int intOr(const char* name, const char* section, int fallback) {
  // The fallback is the starting value, so it stands if GetParamInt stores nothing.
  int v = fallback;
  GetParamInt(name, &v, section);
  return v;
}
}  // namespace

// Fills the request from the "Paging" section. protocolVersion, message and dialAttempts keep what
// the caller put there. The result is 0 even for a null request.
std::int32_t GetPagerParams(PageRequest* rq) {
  HV_GUARD_BEGIN
  if (rq == nullptr) return 0;
  char v[256];
  os::text::copyPadded(rq->hostName, sizeof rq->hostName,
                       readText("Paging Server (TCP/IP Name)", "Paging", v) ? v : "localhost");
  textOrTilde("Comm Port", rq->commPort, sizeof rq->commPort);
  textOrTilde("Paging Number", rq->pagingNumber, sizeof rq->pagingNumber);
  textOrTilde("Pager ID", rq->pagerId, sizeof rq->pagerId);
  textOrTilde("Init String", rq->initString, sizeof rq->initString);
  textOrTilde("Dial Type", rq->dialType, sizeof rq->dialType);
  textOrTilde("Password", rq->password, sizeof rq->password);
  rq->portSpeed = intOr("Port Speed", "Paging", 0);
  // The speed is kept as number and as text: 9600 gives "9600", while 0 gives "~".
  if (rq->portSpeed != 0) {
    char speed[16];
    std::snprintf(speed, sizeof speed, "%d", rq->portSpeed);
    os::text::copyPadded(rq->portSpeedText, speed);
  } else {
    os::text::copyPadded(rq->portSpeedText, "~");
  }
  rq->connectTimeout = intOr("Connection Timeout", "Paging", 300);
  rq->replyTimeout = intOr("Pager Timeout", "Paging", 120);
  rq->port = intOr("Port Number", "Paging", 21370);
  rq->maxPageLength = intOr("Max Page Length", "Paging", 0);
  // Without a termination string the field stays all zero, unlike the other texts, which get "~".
  std::memset(rq->termination, 0, sizeof rq->termination);
  if (readText("Termination String", "Paging", v)) {
    // The string is stored behind a '~', so "#" becomes "~#"; the width passed below is one less
    // for that byte.
    rq->termination[0] = '~';
    os::text::copyPadded(rq->termination + 1, sizeof rq->termination - 1, v);
  }
  rq->trace = 0;
  return 0;
  HV_GUARD_END_AS("hvfunc")
}

std::int32_t GetSNMPParams(SnmpTrapRecord* r) {
  HV_GUARD_BEGIN
  if (r == nullptr) return 0;
  char v[256];
  os::text::copyPadded(r->communityName, readText("Community name", "SNMP", v) ? v : "public");
  os::text::copyPadded(r->hostName, readText("Host name", "SNMP", v) ? v : "localhost");
  // There is no fallback here: without the setting the record keeps its enterpriseId.
  if (readText("Enterprise ID", "SNMP", v)) os::text::copyPadded(r->enterpriseId, v);
  // The record's own socket serves as the default, so the caller must have set it beforehand.
  int socket = r->socket;
  GetParamInt("Socket", &socket, "SNMP");
  r->socket = socket;
  r->priority = intOr("Default Priority", "SNMP", 4);
  return 0;
  HV_GUARD_END_AS("hvfunc")
}
