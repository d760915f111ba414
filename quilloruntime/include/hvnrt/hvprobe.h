// Mail probe: a memo with a delivery trace from a probe user's mail file to an address that answers, and the
// delays until the SMTP server's trace report and the answer arrive back in that mail file.
#pragma once
#include <cstdint>

#include "hvnrt/export.h"
#include "hvrt/hvsync.h"

// Result codes of MailProbe besides the status of sending the probe.
enum : std::uint16_t {
  HV_PROBE_ANSWERED = 0,
  HV_PROBE_NO_USER = 6001,    // the probe mail file has no owner in the address book; nothing was sent
  HV_PROBE_NO_ANSWER = 6003,  // the SMTP server's trace report arrived, the answer did not
  HV_PROBE_NOTHING = 6004,    // neither arrived before the time-out
  HV_PROBE_STOPPING = 6005,   // the mail-probe lock was obtained while waiting (its owner is shutting down),
                              // or without a lock the server asked the task to stop
};

// Milliseconds of one pass of the wait, unless the setting "Probe Pass Wait" (milliseconds) of the section
// "Mail" says otherwise.
inline constexpr std::uint32_t HV_PROBE_PASS_MS = 20000;

// Sends the probe from the probe user (userName, 256 bytes: determined from the address book when empty and
// left there for the next call) to address through the mail server of the settings, then looks into the
// probe mail file once a pass until more than timeoutSeconds have passed or both mails arrived. The delays
// (seconds from the sending) are written only when the probe was sent; each keeps its start value
// (traceStart, timeoutSeconds) when its mail did not come. With purge set the probe mail file is emptied
// afterwards (only the suite's own mail database ever is). lock (may be null): a mutex its owner holds while
// the probe may run, on another thread than the caller's; obtaining it ends the wait with HV_PROBE_STOPPING,
// as does the server's stop request when there is no lock.
HVNRT_C std::uint16_t MailProbe(const char* smtpServer, const char* probeMailFile, char* userName,
                                std::int32_t traceStart, std::int32_t timeoutSeconds, const char* address,
                                std::int32_t* traceDelay, std::int32_t* replyDelay, std::int32_t purge,
                                HVHANDLE* lock);
