// The notification channels: a server's state told by memo, page, SNMP trap, a started program and an
// event-log entry, each through the suite's own sender, each tried once, none stopping another.
#pragma once
#include <cstdint>
#include <string>

#include "notifprof.h"

constexpr std::uint32_t kNoProgram = 5060;
constexpr std::uint32_t kBadState = 5064;
// A page refused because too many are still waiting for the paging server.
constexpr std::uint32_t kPageQueueFull = 5065;

// Fills the profile's notification fields, builds the state's message and runs the channels in the order
// mail, page, trap, program, event log. 5064 for a state outside 1 to 6; 0 when state 3 is not notified;
// else the OR of the channels' results.
std::uint32_t PostNotifications(CNotificationProfile& profile, const std::string& server, int attempt,
                                std::uint32_t status, std::uint32_t state);
// The channels, on a profile whose notification fields are filled; 0 when the channel's bit is clear.
std::uint32_t SendMailNotification(CNotificationProfile& p);
// Hands the page to the task's page sender, which delivers the pages in the order posted and logs each
// outcome; 0 once it is queued.
std::uint32_t SendPageNotification(CNotificationProfile& p);
std::uint32_t SendTrapNotification(CNotificationProfile& p);
std::uint32_t RunNotificationProgram(CNotificationProfile& p);
std::uint32_t WriteEventLogNotification(CNotificationProfile& p);

// Reads the mail settings, the computer name and "Notify when Scheduled" once per process; whether "Send
// To", "Mail Server", "Mail Database" and "Server Name" were all there (the first answer, later).
bool LoadMailSettings();
// The "Send To" setting ("" before LoadMailSettings or when missing).
std::string MailSendTo();
// Forgets the cached mail texts (the watching server list's end); the next notification reads them again.
void CleanupGlobalStrings();
// The word of a state in QUILLO_STATUS ("" outside 1 to 6).
const char* StatusWordOfState(std::uint32_t state);

namespace lookout_detail {
// Forgets every cached setting, so that the next notification reads them again (tests).
void ResetNotificationSettings();
}  // namespace lookout_detail
