/*
 * Carries out three actions for a console: sending a page, raising an SNMP trap and recycling
 * servers. ReadRequest sets a cursor, pos_ to end_, over the request data and reads the page or
 * trap fields at once; the server names of a recycle are read later, while ProcessRequest works
 * through them. The cursor points into the caller's buffer, which must therefore stay alive until
 * ProcessRequest returns. The outcome is reported through errorCode and errorText, as the reply
 * itself is empty except for the version command.
 */
#include "handlers/utilhandler.h"

#include <quillo/nquillo.h>

#include <cstring>
#include <vector>

#include "fields.h"
#include "hvnrt/hvquillo.h"
#include "hvnrt/hvtext.h"
#include "hvrt/hvfunc.h"
#include "hvrt/hvlogs.h"
#include "hvrt/hvparam.h"
#include "hvrt/hvsnmp.h"
#include "hvrt/hvunit.h"
#include "os/proc.h"
#include "os/text.h"
#include "records/pagerecord.h"

namespace hvinfo {
namespace {
// Indexed by the command number: 3 is the unknown command and 4 the handler version, as in the
// class constants.
const char* const kNames[] = {
    "Utility Msg Handler - Send Page",           "Utility Msg Handler - Send Trap",
    "Utility Msg Handler - Remote Recycle",      "Utility Msg Handler - Unknown Command",
    "Utility Msg Handler - Get Handler Version",
};
constexpr const char* kNoError = "Utility Msg Handler - no error";
constexpr const char* kInvalidText = "Utility Msg Handler - invalid parameter";
constexpr const char* kUnknownError = "Utility Msg Handler - unknown error";
constexpr const char* kUnknownCommand = "Utility Msg Handler - unknown command";
// The task that recycles a server, as a remote console loads it there.
constexpr const char* kRecycleCommand = "L HVRCYCL";
// This server's recycle program, started through the command interpreter.
constexpr const char* kRecycleLine = "start  hvrecycl ";

// The texts of CallPager's results 0 to 11.
const char* const kPageErrors[] = {
    "Send Page No Error",
    "Page failed. Either socket error, or Quillo is quitting.",
    "Page failed. Connection to paging server lost.",
    "Page failed. Unrecognized error.",
    "Page failed. Unrecognized error.",
    "Page failed. Unrecognized error.",
    "Page failed. Unable to Initialize windows socket.",
    "Page failed. Cannot resolve host name of paging server.",
    "Page failed. Cannot create a network socket.",
    "Page failed. Cannot establish connection with paging server.",
    "Page failed. Timeout threshold reached, paging server may not be responding.",
    "Page failed. Unrecognized error.",
};

// The fallback applies when the lookup gives no value at all; a value that was found is used as it
// is.
std::string setting(const char* name, const char* section, int component, const char* fallback) {
  auto value = GetParamText(name, section, component);
  return value ? *value : std::string(fallback);
}
}  // namespace

HVUtilityMessage::HVUtilityMessage(OQQuilloSession& s, handlerManager* m) : HandlerCache(s, m) {}

HVUtilityMessage::~HVUtilityMessage() = default;

const char* HVUtilityMessage::GetCommandName() {
  // Numbers above 4 are shown as the unknown command, entry 3.
  return kNames[command <= kVersionIndex ? command : kUnknown];
}

int HVUtilityMessage::Init(const char* path, std::uint32_t level) {
  logPath = path ? path : "";
  debugLevel = level;
  page_.reset();
  fail(0, kNoError);
  return 1;
}

void HVUtilityMessage::fail(std::uint32_t code, const std::string& text) {
  errorCode = code;
  errorText = text;
}

int HVUtilityMessage::SetRequest(std::uint8_t format, std::uint8_t cmd, std::uint8_t sub, std::uint8_t fl) {
  return setRequestCommon(format, cmd, sub, fl, kVersionIndex, kFormat);
}

// Fills the members for a page or a trap and throws BadParamError on a malformed trap, which
// ReadRequest catches. The other commands read nothing here.
void HVUtilityMessage::ReadCommandFields() {
  switch (command) {
    case kSendPage:
      if (!page_) page_ = std::make_unique<PageRequest>();
      ReadPageFields(*page_, pos_, end_);
      page_->trace = static_cast<std::int32_t>(debugLevel);
      return;
    case kSendTrap: {
      // The text must end at a list separator, because the priority has to follow it; data that
      // stops after the text is rejected. A text, the separator and "3" give that text with
      // priority 3.
      if (ReadField(trapText_, pos_, end_) != kListSep) throw BadParamError();
      int priority = 0;
      ReadField(priority, pos_, end_);
      trapPriority_ = priority;
      return;
    }
    default:
      return;
  }
}

int HVUtilityMessage::ReadRequest(const char* data, std::uint32_t length) {
  HV_GUARD_BEGIN
  requestData = data;
  // Null data counts as length 0 whatever length was passed, which leaves the cursor empty and
  // lets the recycle check below refuse it.
  requestLength = data ? length : 0;
  pos_ = data;
  end_ = data ? data + length : data;
  fail(0, kNoError);
  if (command == kUnknown) {
    fail(kResultBadCommand, kUnknownCommand);
    return 0;
  }
  // A recycle without data names no server, so it is refused before any work starts.
  if (command == kRemoteRecycle && requestLength == 0) {
    fail(kUtilInvalid, kInvalidText);
    return 0;
  }
  try {
    ReadCommandFields();
  } catch (const BadParamError& e) {
    LogMessage(e.text(), logPath.c_str());
    // Drops a page that may be half filled, so that SendPage can't send it.
    page_.reset();
    fail(kUtilInvalid, kInvalidText);
    return 0;
  }
  return 1;
  HV_GUARD_END_AS("HVUtilityMessage")
}

int HVUtilityMessage::SendPage() {
  // There is a page only after ReadRequest has accepted one, and a page is sent once, so a second
  // call without a new request ends here.
  if (!page_) {
    fail(kUtilUnknownError, kUnknownError);
    return 0;
  }
  PageRequest copy = *page_;
  page_.reset();
  char text[kCallPagerErrorSize] = "";
  std::int32_t rc = CallPagerEx(&copy, text, sizeof text);
  // The password went out on the wire only.
  volatile char* secret = copy.password;
  for (std::size_t i = 0; i < sizeof copy.password; ++i) secret[i] = 0;
  if (rc == 0) return 1;
  // Keeps the index inside the twelve texts: -1 and 12 both become 11, the unrecognized error. The
  // folded number is also the code reported.
  if (rc < 0 || rc > 11) rc = 11;
  // The fixed text comes first, then a separator and the pager's own text, so the detail follows
  // the general message.
  fail(static_cast<std::uint32_t>(rc), std::string(kPageErrors[rc]) + kListSep + text);
  return 0;
}

// Combines the trap text and priority from the request with the destination and identity from the
// stored settings, which are looked up on each call instead of being kept in the object.
int HVUtilityMessage::SendSnmpTrap() {
  const std::string host = setting("Host name", "SNMP", HV_COMPONENT_MONITOR, "localhost");
  const std::string community = setting("Community name", "SNMP", HV_COMPONENT_MONITOR, "public");
  const std::string enterprise = setting("Enterprise ID", "SNMP", HV_COMPONENT_MONITOR, "");
  const std::string server = setting("Server Name", "Quillo", HV_COMPONENT_BREVANT, "");
  const std::uint16_t rc = SendTrap(host.c_str(), community.c_str(), trapText_.c_str(), trapPriority_, 0,
                                    enterprise.c_str(), server.c_str());
  if (rc == 0) return 1;
  char text[kSendTrapErrorSize] = "";
  GetSendTrapError(rc, text);
  // The trap writer has texts for its file and signal failures only; a mutex failure gets its own.
  if (!*text)
    std::snprintf(text, sizeof text, "The SNMP trap was not written: the trap file's lock failed (%u).",
                  static_cast<unsigned>(rc));
  fail(rc, text);
  return 0;
}

// Works through the names one by one and goes on after a failure, so one unreachable server
// doesn't keep the others from being recycled. The result is 0 as soon as one remote server
// failed, even if the rest were handled.
int HVUtilityMessage::RemoteRecycle() {
  // Removes the "no error" text set by ReadRequest, since failures are appended to this string.
  errorText.clear();
  char own[QMAXPATH] = "", abbreviated[QMAXPATH] = "";
  hvSECKFMGetUserName(own);
  std::uint16_t len = 0;
  // If the name can't be abbreviated, the full form stands in, so the comparison below still has a
  // valid second name.
  if (hvDNAbbreviate(0, nullptr, own, abbreviated, sizeof abbreviated, &len) != 0)
    os::text::copyTo(abbreviated, own);
  bool local = false;
  int failures = 0;
  while (pos_ < end_) {
    std::string name;
    ReadRawField(name, pos_, end_);
    if (name.size() > 255) name.resize(255);
    if (name.empty()) continue;
    // This server may be named in its full or its abbreviated form, in upper or lower case. Just a
    // flag is set, so naming it twice starts one recycle.
    if (os::text::iequal(name, abbreviated) || os::text::iequal(name, own)) {
      local = true;
      continue;
    }
    QMEMHANDLE reply = 0;
    const QSTATUS status = hvQSFRemoteConsole(name.c_str(), kRecycleCommand, &reply);
    // The console's answer is not used, but its memory is released whether the command succeeded
    // or failed.
    if (reply) qcMemFree(reply);
    if (status == 0 || status == kRemoteConsoleDone) continue;
    // The code is that of the last failure, while the text gathers all of them: two failed servers
    // give two "name: reason" parts with one separator between them.
    errorCode = status;
    if (failures++) errorText += kListSep;
    // The mask clears the two highest bits before the text is looked up: 0x49B4 becomes 0x09B4.
    // The error code above keeps the full value.
    errorText += name + ": " + hvnrt_text::statusText(static_cast<QSTATUS>(status & 0x3FFF));
  }
  // Done after the loop, so that the remote servers have been asked before this one starts to
  // recycle.
  if (local) os::proc::runCommand(kRecycleLine);
  return failures == 0 ? 1 : 0;
}

int HVUtilityMessage::ProcessRequest() {
  HV_GUARD_BEGIN
  switch (command) {
    case kSendPage:
      return SendPage();
    case kSendTrap:
      return SendSnmpTrap();
    case kRemoteRecycle:
      return RemoteRecycle();
    case kVersionIndex:
      return 1;
    default:
      fail(kResultBadCommand, kUnknownCommand);
      return 0;
  }
  HV_GUARD_END_AS("HVUtilityMessage")
}

// The actions have no data to return, so their reply is empty; the version command answers with
// the format number, "2".
int HVUtilityMessage::serialize(std::string& reply) {
  reply = command == kVersionIndex ? formatText("%u", static_cast<unsigned>(kFormat)) : std::string();
  if (debugLevel > 0) LogMessage(GetCommandName(), logPath.c_str());
  return 1;
}

// Lets go of the pointers into the caller's buffer and of the page and trap values, so nothing of
// this request is left for the next one.
int HVUtilityMessage::EndRequest() {
  pos_ = end_ = nullptr;
  page_.reset();
  trapText_.clear();
  trapPriority_ = 0;
  return 1;
}

}  // namespace hvinfo
