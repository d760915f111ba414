// The notification channels. The settings are read once per process, as the task reads them at its first
// notification; the program gets its two variables in its own environment, so no other thread of the task
// ever sees them change.
#include "notifications.h"

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "hvnrt/hvmemo.h"
#include "hvnrt/hvtext.h"
#include "hvrt/hvfunc.h"
#include "hvrt/hvlogs.h"
#include "hvrt/hvpage.h"
#include "hvrt/hvparam.h"
#include "hvrt/hvsnmp.h"
#include "hvrt/hvunit.h"
#include "os/env.h"
#include "os/proc.h"
#include "os/text.h"
#include "serverinfo.h"
#include "zlglobal.h"

namespace {
// Turns a state change of a server into up to five notices: a memo, a page, an SNMP trap, a
// started program and an event-log entry. PostNotifications loads the shared settings, writes the
// state's message into the profile and passes that profile to each channel function in turn; a
// channel whose bit is clear returns 0 at once. The settings sit in one object behind a lock, and
// a channel copies what it needs out before its slow call. Pages alone leave the calling thread:
// they go into a bounded queue that one background thread empties.
constexpr std::uint16_t kCategory = 13;
constexpr std::uint16_t kEventInformation = 4;
constexpr std::uint16_t kEventWarning = 2;
constexpr std::size_t kErrorTextMax = 255;

// The lock guards every other field. LoadMailSettings fills all of them but programPrefix, which
// RunNotificationProgram works out at its first use.
struct MailSettings {
  std::mutex lock;
  bool loaded = false;
  bool complete = false;
  std::string sendTo, mailServer, mailDatabase, serverName, computerName;
  int notifyScheduled = 0;
  std::string programPrefix;  // kept once it is not empty
};
// The object is built at the first call, and C++ makes that safe between threads, so no start-up
// order has to be kept.
MailSettings& settings() {
  static MailSettings s;
  return s;
}

// An empty optional means the setting is missing, which is not the same as present but blank;
// LoadMailSettings relies on that difference for its answer.
std::optional<std::string> text(const char* name, const char* section, int component) {
  return GetParamText(name, section, component);
}

// The limit counts bytes and is inclusive: "abcdef" with max 4 gives "abcd", while a text of
// exactly max bytes comes back whole.
std::string cut(const std::string& s, std::size_t max) {
  return s.size() > max ? s.substr(0, max) : s;
}

std::string errorTextOf(std::uint32_t status) {
  return cut(hvnrt_text::statusText(status), kErrorTextMax);
}
}  // namespace

// Returns string literals, so the caller neither frees the word nor has to copy it to keep it.
const char* StatusWordOfState(std::uint32_t state) {
  switch (state) {
    case kStateResponding:
      return "RESPONDING";
    case kStateNotResponding:
      return "NOT_RESPONDING";
    case kStateScheduled:
      return "SCHEDULED";
    case kStateThresholdExceeded:
      return "THRESHOLD_EXCEEDED";
    case kStateBusy:
      return "BUSY";
    case kStateRestricted:
      return "RESTRICTED";
    default:
      return "";
  }
}

// The lock is held through all the reads, so a second thread arriving meanwhile waits and then
// finds the finished settings instead of reading them again.
bool LoadMailSettings() {
  HV_GUARD_BEGIN
  MailSettings& s = settings();
  std::lock_guard<std::mutex> hold(s.lock);
  if (s.loaded) return s.complete;
  // Set before the reads, so a setting found missing is not looked up again until
  // CleanupGlobalStrings or ResetNotificationSettings clears the flag.
  s.loaded = true;
  auto sendTo = text("Send To", "Mail", HV_COMPONENT_MONITOR);
  auto server = text("Mail Server", "Mail", HV_COMPONENT_BREVANT);
  auto database = text("Mail Database", "Mail", HV_COMPONENT_BREVANT);
  auto name = text("Server Name", "Quillo", HV_COMPONENT_BREVANT);
  s.sendTo = sendTo.value_or("");
  s.mailServer = server.value_or("");
  // Leading backslashes are then stripped one at a time, so \\mail\box is kept as mail\box; a
  // value made of backslashes alone ends up empty, and no mail is sent with it.
  s.mailDatabase = database.value_or("");
  while (!s.mailDatabase.empty() && s.mailDatabase.front() == '\\') s.mailDatabase.erase(0, 1);
  s.serverName = name.value_or("");
  // Tests that the four settings exist, not that they hold text: a blank "Mail Server" still
  // counts here, and SendMailNotification makes its own check for empty values.
  s.complete = sendTo && server && database && name;
  char computer[256] = "";
  std::uint32_t size = sizeof computer;
  // When the name cannot be had, computerName keeps what it held, and an empty one reaches the
  // event log as null.
  if (hv_GetComputerName(computer, &size)) s.computerName = computer;
  int notify = 0;
  // Any answer but 1 is taken as no usable setting: scheduled notices are then off, and the 0 is
  // written back so that the setting exists from now on.
  if (GetParamIntEx("Notify when Scheduled", &notify, "HVAZL", HV_COMPONENT_MONITOR) != 1) {
    notify = 0;
    SetParamIntEx("Notify when Scheduled", 0, "HVAZL", HV_COMPONENT_MONITOR);
  }
  s.notifyScheduled = notify;
  return s.complete;
  HV_GUARD_END_AS("Notifications")
}

// Gives a copy made under the lock, which stays valid when another thread clears the settings. It
// does not load them itself.
std::string MailSendTo() {
  MailSettings& s = settings();
  std::lock_guard<std::mutex> hold(s.lock);
  return s.sendTo;
}

// The server name, computer name and program prefix are left in place; the next LoadMailSettings
// overwrites the first two where it can. Exceptions are logged and stopped here, so the caller's
// own teardown goes on.
void CleanupGlobalStrings() {
  try {
    MailSettings& s = settings();
    std::lock_guard<std::mutex> hold(s.lock);
    s.sendTo.clear();
    s.mailServer.clear();
    s.mailDatabase.clear();
    // A list made after this one reads the settings again instead of finding them gone.
    s.loaded = false;
  } catch (...) {
    LogMsg(0, "Exception encountered in CleanupGlobalStrings()");
  }
}

namespace lookout_detail {
void ResetNotificationSettings() {
  MailSettings& s = settings();
  std::lock_guard<std::mutex> hold(s.lock);
  s.loaded = s.complete = false;
  s.sendTo.clear();
  s.mailServer.clear();
  s.mailDatabase.clear();
  s.serverName.clear();
  // Has to be cleared by hand, because LoadMailSettings replaces it only when hv_GetComputerName
  // succeeds; otherwise the old name would survive the reset.
  s.computerName.clear();
  s.notifyScheduled = 0;
  s.programPrefix.clear();
}
}  // namespace lookout_detail

// The order matters: settings first, then the profile's notification fields, then the channels,
// which read nothing but those fields, the profile's settings and the shared settings.
std::uint32_t PostNotifications(CNotificationProfile& p, const std::string& server, int attempt,
                                std::uint32_t status, std::uint32_t state) {
  HV_GUARD_BEGIN
  const char* handling = p.busyUp ? "Responding" : "Not Responding";
  LogMsg(1 | kLogConsole, "Posting Notifications for Server %s using Profile \"%s\" on connect attempt %d",
         server.c_str(), p.name.c_str(), attempt);
  // The answer is not used, since incomplete mail settings must not hold back the other four
  // channels.
  LoadMailSettings();
  // The profile is used again from one notification to the next, so an earlier reason has to go;
  // only the failing states below set a new one.
  p.errorText.clear();
  p.server = cut(server, 255);
  p.status = status;
  p.state = state;
  // Points into p.server, so that string must not change while the message is being built.
  const char* name = p.server.c_str();
  switch (state) {
    case kStateResponding:
    // Told to people as Responding; the difference shows only in the QUILLO_STATUS word handed to
    // the program.
    case kStateThresholdExceeded:
      p.message = formatText("Server %s is Responding or has been restarted.", name);
      break;
    case kStateNotResponding:
      p.errorText = errorTextOf(status);
      p.message = formatText("WARNING: Server %s is Not Responding. Reason: %s", name, p.errorText.c_str());
      break;
    case kStateScheduled: {
      MailSettings& s = settings();
      int notify;
      {
        std::lock_guard<std::mutex> hold(s.lock);
        notify = s.notifyScheduled;
      }
      // Leaves before any channel runs, though server, status and state in the profile already
      // describe this notification.
      if (notify == 0) return 0;
      p.message = formatText("Server %s is Scheduled for maintenance", name);
      break;
    }
    case kStateBusy:
    case kStateRestricted:
      // The reason is kept in the profile as well as in the message.
      p.errorText = errorTextOf(status);
      p.message =
          formatText(state == kStateBusy ? "Server %s is BUSY (Treating as %s). Quillo error: %s"
                                         : "Server %s is RESTRICTED (Treating as %s). Quillo error: %s",
                     name, handling, p.errorText.c_str());
      break;
    default:
      return kBadState;
  }
  // With the formats above the longest case is 255 bytes of server, 255 of reason and 66 of fixed
  // words, 576 in all, so 767 leaves room for longer wording.
  p.message = cut(p.message, CNotificationProfile::kMessageMax);
  std::uint32_t result = SendMailNotification(p);
  // The results are joined bit by bit, so two codes can blend: 5060 from the program and 5065 from
  // the page give 5069. The sum cannot be traced back to one channel.
  result |= SendPageNotification(p);
  result |= SendTrapNotification(p);
  result |= RunNotificationProgram(p);
  result |= WriteEventLogNotification(p);
  return result;
  HV_GUARD_END_AS("Notifications")
}

std::uint32_t SendMailNotification(CNotificationProfile& p) {
  if (!(p.channels & kChannelMail)) return 0;
  HV_GUARD_BEGIN
  MailSettings& s = settings();
  std::string from, mailServer, mailDatabase, sendTo;
  {
    // The texts are copied out so that SendMemo runs without the lock; held across the call, it
    // would make other threads wait on the mail server.
    std::lock_guard<std::mutex> hold(s.lock);
    from = s.serverName;
    mailServer = s.mailServer;
    mailDatabase = s.mailDatabase;
    // An address in the profile replaces the "Send To" setting; the two are not combined.
    sendTo = p.emailAddress.empty() ? s.sendTo : p.emailAddress;
  }
  const char* name = p.server.c_str();
  std::string subject;
  switch (p.state) {
    case kStateScheduled:
      subject = formatText("Lookout Notification - Server %s is Scheduled for maintenance", name);
      break;
    case kStateNotResponding:
      subject = formatText("Lookout Notification - Server %s is NOT Responding", name);
      break;
    case kStateBusy:
      subject = formatText("Lookout Notification - Server %s is BUSY", name);
      break;
    case kStateRestricted:
      subject = formatText("Lookout Notification - Server %s is RESTRICTED", name);
      break;
    // Covers Responding and the exceeded threshold alike.
    default:
      subject = formatText("Lookout Notification - Server %s is Responding", name);
  }
  std::uint16_t result = 0;
  char error[256] = "";
  bool sent = false;
  // One empty text is enough to skip the call. The skip is logged as error 0 and the function
  // returns 0.
  if (!sendTo.empty() && !mailServer.empty() && !mailDatabase.empty()) {
    LogMsg(1, "Sending Email to: %s, server %s %s.", sendTo.c_str(), mailServer.c_str(), subject.c_str());
    char sender[256];
    os::text::copyTo(sender, from);
    // The subject is passed as a writable buffer; a vector brings no terminator, so one is added
    // by hand.
    std::vector<char> subj(subject.begin(), subject.end());
    subj.push_back('\0');
    result = SendMemo(sender, sendTo.c_str(), "", subj.data(), p.message.c_str(), "", "", mailServer.c_str(),
                      mailDatabase.c_str(), "", 1, error, 0);
    sent = true;
  }
  if (!sent || result != 0) {
    LogMsg(0, "send memo failed, error %d.", sent ? result : 0);
    if (sent && error[0]) LogMsg(0, "%s", error);
  }
  return result;
  HV_GUARD_END_AS("Notifications")
}

namespace {
// Pages go out from a thread of their own, in the order they were posted: a paging server that does not
// answer keeps its page waiting for the request's own timeouts, never the monitor cycle.
struct PageJob {
  PageRequest request;
  std::string server;
};
// The lock guards jobs and started. The condition variable is signalled when a job is added.
struct PageQueue {
  std::mutex lock;
  std::condition_variable posted;
  std::deque<PageJob> jobs;
  bool started = false;
};
// Counts waiting pages only. The one being sent has already left the queue, so up to 101 can be
// undelivered at a time.
constexpr std::size_t kPagesWaiting = 100;
PageQueue& pageQueue() {
  static PageQueue* q = new PageQueue;  // outlives a sender still waiting on a paging server at exit
  return *q;
}

// Runs on the sender thread without the queue's lock, so its outcome can only be logged, not
// returned to whoever posted the page.
void sendPage(PageJob& job) {
  char reply[kCallPagerErrorSize] = "";
  std::int32_t result = CallPagerEx(&job.request, reply, sizeof reply);
  if (result != 0) {
    // Only the first line feed is replaced, which keeps a two-line reply on one log line.
    if (char* lf = std::strchr(reply, '\n')) *lf = ' ';
    LogError("Page Notification failed for Server %s - attempt returned: %s", job.server.c_str(), reply);
  } else {
    LogMsg(2, "Page attempt successfully sent to paging server.");
  }
}

// Loops for the life of the process; nothing tells it to stop.
void sendPages() {
  PageQueue& q = pageQueue();
  for (;;) {
    // The try sits inside the loop so that a failure costs one page. An exception leaving the
    // thread function would end the whole process.
    try {
      PageJob job;
      {
        std::unique_lock<std::mutex> hold(q.lock);
        // The condition is tested before sleeping and after each wake-up, so a page posted before
        // the thread got here is not missed and a spurious wake-up does no harm.
        q.posted.wait(hold, [&] { return !q.jobs.empty(); });
        job = std::move(q.jobs.front());
        q.jobs.pop_front();
      }
      sendPage(job);
    } catch (...) {
      LogError("Exception encountered while sending a page");
    }
  }
}
}  // namespace

std::uint32_t SendPageNotification(CNotificationProfile& p) {
  if (!(p.channels & kChannelPage)) return 0;
  HV_GUARD_BEGIN
  PageJob job{};
  // Fills the request from the paging settings first; the message and the profile's own pager id
  // must come after it or they would be overwritten.
  GetPagerParams(&job.request);
  LogMsg(1, "Sending Page for Server %s", p.server.c_str());
  os::text::copyTo(job.request.message, sizeof job.request.message, p.message);
  if (!p.pagerId.empty()) os::text::copyTo(job.request.pagerId, sizeof job.request.pagerId, p.pagerId);
  job.server = p.server;
  PageQueue& q = pageQueue();
  {
    std::lock_guard<std::mutex> hold(q.lock);
    if (q.jobs.size() >= kPagesWaiting) {
      LogError("Page Notification failed for Server %s - %zu pages are still waiting for the paging server",
               p.server.c_str(), q.jobs.size());
      return kPageQueueFull;
    }
    // Checked under the lock, so two posters cannot both start a sender, which would break the
    // posting order. The flag is set after the thread exists: if starting it throws, the next page
    // tries again.
    if (!q.started) {
      std::thread(sendPages).detach();
      q.started = true;
    }
    q.jobs.push_back(std::move(job));
  }
  // Signalled after the lock is released, so the woken sender can take it at once.
  q.posted.notify_one();
  return 0;
  HV_GUARD_END_AS("Notifications")
}

std::uint32_t SendTrapNotification(CNotificationProfile& p) {
  if (!(p.channels & kChannelTrap)) return 0;
  HV_GUARD_BEGIN
  auto host = text("Host name", "SNMP", HV_COMPONENT_MONITOR);
  auto community = text("Community name", "SNMP", HV_COMPONENT_MONITOR);
  if (host && host->size() > 255) host->resize(255);
  if (community && community->size() > 255) community->resize(255);
  // Chosen by the status, not the state: with the default priorities a status of 0 sends 4 and any
  // other status sends 1.
  std::uint32_t priority = p.status != 0 ? p.trapPriority.priority : p.trapPriority.restartPriority;
  LogMsg(1, "Sending Trap for Server %s to host %s for community %s with priority %d", p.server.c_str(),
         host ? host->c_str() : "NULL", community ? community->c_str() : "NULL", static_cast<int>(priority));
  // A missing setting goes to SendTrap as a null pointer; the word NULL above is for the log line
  // alone.
  std::uint16_t result =
      SendTrap(host ? host->c_str() : nullptr, community ? community->c_str() : nullptr, p.message.c_str(),
               static_cast<std::int32_t>(priority), -1, "", p.server.c_str());
  result &= 0xFFFF;
  if (result != 0)
    LogError("SNMP Notification failed for Server %s - attempt returned error code: %d", p.server.c_str(),
             static_cast<int>(result));
  return result;
  HV_GUARD_END_AS("Notifications")
}

std::uint32_t RunNotificationProgram(CNotificationProfile& p) {
  if (!(p.channels & kChannelProgram)) return 0;
  HV_GUARD_BEGIN
  MailSettings& s = settings();
  std::string prefix;
  {
    std::lock_guard<std::mutex> hold(s.lock);
    // An empty prefix is not remembered, so it is worked out again at the next program start.
    if (s.programPrefix.empty())
      s.programPrefix =
          os::proc::windowSubsystemPrefix(text("Window Subsystem", "Quillo", HV_COMPONENT_BREVANT));
    prefix = s.programPrefix;
  }
  LogMsg(3, "Starting Notification batch file");
  if (p.program.empty()) {
    LogError("Batch Notification failed for Server %s - No Program Specified", p.server.c_str());
    return kNoProgram;
  }
  const char* name = p.server.c_str();
  // The program gets a wording of its own rather than p.message: for a busy server it leaves out
  // the error and the "Treating as" part.
  std::string quoted;
  switch (p.state) {
    case kStateNotResponding:
      quoted = formatText("WARNING: Server %s is Not Responding. Reason: %s", name, p.errorText.c_str());
      break;
    case kStateScheduled:
      quoted = formatText("Server %s is is Scheduled for maintenance.", name);
      break;
    case kStateBusy:
      quoted = formatText("WARNING: Server %s is BUSY.", name);
      break;
    case kStateRestricted:
      quoted = formatText("WARNING: Server %s is RESTRICTED.", name);
      break;
    default:
      quoted = formatText("Server %s is Responding.", name);
  }
  LogMsg(1, "Starting the following notification program: %s for %s", p.program.c_str(), name);
  // The prefix's words, the program and the text as one argument: nothing in a server's name or the
  // platform's reason is ever read as a command.
  std::vector<std::string> words = os::text::words(prefix);
  words.push_back(p.program);
  words.push_back(quoted);
  os::env::Block environment = os::env::Block::current();
  // For an exceeded threshold this says THRESHOLD_EXCEEDED while the text argument says
  // Responding, so a program that must tell the two apart has to read the variable.
  environment.set("QUILLO_STATUS", StatusWordOfState(p.state));
  environment.set("QUILLO_SERVER", p.server);
  os::proc::runCommandWords(words, &environment);
  return 0;
  HV_GUARD_END_AS("Notifications")
}

std::uint32_t WriteEventLogNotification(CNotificationProfile& p) {
  if (!(p.channels & kChannelEventLog)) return 0;
  HV_GUARD_BEGIN
  LogMsg(1, "Writing NT Event for Server %s", p.server.c_str());
  std::string computer;
  {
    MailSettings& s = settings();
    std::lock_guard<std::mutex> hold(s.lock);
    computer = s.computerName;
  }
  // The three states in which the server cannot be used normally are logged as warnings, the
  // others as information.
  bool warning = p.state == kStateNotResponding || p.state == kStateBusy || p.state == kStateRestricted;
  int result = WriteNTLog(p.message.c_str(), computer.empty() ? nullptr : computer.c_str(),
                          warning ? kEventWarning : kEventInformation, kCategory);
  // A log that cannot be opened (-1) is a failure too.
  if (result <= 0)
    LogError("NT Event Log Notification failed for Server %s - attempt returned error code: %d",
             p.server.c_str(), result);
  return static_cast<std::uint32_t>(result);
  HV_GUARD_END_AS("Notifications")
}
