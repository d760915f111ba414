/*
 * Answers a console's request for a list of names or versions in steps that share the object's
 * state. SetRequest stores the command, ReadRequest takes the server name or database path out of
 * the request data, and ProcessRequest picks the source for the command. What is found collects in
 * results_, which serialize joins into one reply and EndRequest empties for the next request.
 * Failures travel as a nonzero status with a list of texts, which ProcessRequest turns into
 * errorCode and errorText.
 */
#include "handlers/quilloutil.h"

#include <quillo/qhandles.h>
#include <sys/utsname.h>

#include <cstring>
#include <list>

#include "fields.h"
#include "hvnrt/hvDbUtil.h"
#include "hvnrt/hvPeopleList.h"
#include "hvnrt/hvServerList.h"
#include "hvnrt/hvgroup.h"
#include "hvnrt/hvquillo.h"
#include "hvnrt/hvtext.h"
#include "hvrt/hvfunc.h"
#include "hvrt/hvlogs.h"
#include "hvrt/hvunit.h"

namespace hvinfo {
namespace {
// Indexed by the command number, so the order must follow the constants in the class: entry 7 is
// the unknown command and entry 8 the handler version.
const char* const kNames[] = {
    "HVQuillo Utility Msg Handler - GetServerList",       "HVQuillo Utility Msg Handler - GetGroupList",
    "HVQuillo Utility Msg Handler - GetTCPHostName",      "HVQuillo Utility Msg Handler - GetDbList",
    "HVQuillo Utility Msg Handler - GetViewList",         "HVQuillo Utility Msg Handler - GetUserList",
    "HVQuillo Utility Msg Handler - GetVersionInfo",      "HVQuillo Utility Msg Handler - Unknown Command",
    "HVQuillo Utility Msg Handler - Get Handler Version",
};
// Positions matter: getTcpHostName uses its codes 5 and 8 directly as indexes here, and other
// methods pick entries by literal number. Inserting a text in the middle would shift them all.
const char* const kTexts[] = {
    "HVQuillo Utility Msg Handler - no error",
    "HVQuillo Utility Msg Handler - invalid parameter",
    "HVQuillo Utility Msg Handler - unknown command",
    "HVQuillo Utility Msg Handler - unknown datatype",
    "HVQuillo Utility Msg Handler - quillo exception: %s",
    "HVQuillo Utility Msg Handler - unable to find server document in any address book",
    "HVQuillo Utility Msg Handler - failed in NAMELookup call for server %s",
    "HVQuillo Utility Msg Handler - quillo error: %s",
    "HVQuillo Utility Msg Handler - no TCP/IP port specified in server document",
    "HVQuillo Utility Msg Handler - unknown error",
};
constexpr std::uint16_t kItemSize = 512;
// Two item names packed one after the other with a zero byte between them, as the lookup call
// expects together with the count 2. Their order gives the item indexes used later: 0 for Ports, 1
// for NetAddresses.
const char kLookupItems[] = "Ports\0NetAddresses";

// Later texts go to the front, so the general message put in last is read first and the detailed
// cause follows it.
void putInFront(std::vector<std::string>& errors, std::string text) {
  errors.insert(errors.begin(), std::move(text));
}

// The system's own name ("Linux"), as the kernel reports it.
std::string systemName() {
  utsname u{};
  return ::uname(&u) == 0 ? u.sysname : "Unknown";
}
}  // namespace

HVQuilloUtilMessage::HVQuilloUtilMessage(OQQuilloSession& s, handlerManager* m) : HandlerCache(s, m) {}

HVQuilloUtilMessage::~HVQuilloUtilMessage() = default;

const char* HVQuilloUtilMessage::GetCommandName() {
  // A number past the table falls back to the unknown entry: command 9 gives entry 7, while 8 is
  // still in range.
  return kNames[command <= kVersionIndex ? command : kUnknown];
}

int HVQuilloUtilMessage::Init(const char* path, std::uint32_t level) {
  logPath = path ? path : "";
  debugLevel = level;
  return 1;
}

int HVQuilloUtilMessage::SetRequest(std::uint8_t format, std::uint8_t cmd, std::uint8_t sub,
                                    std::uint8_t fl) {
  HV_GUARD_BEGIN
  const int ok = setRequestCommon(format, cmd, sub, fl, kVersionIndex, kHighestFormat);
  if (ok) errorText = kTexts[0];
  return ok;
  HV_GUARD_END_AS("HVQuilloUtil")
}

int HVQuilloUtilMessage::ReadRequest(const char* data, std::uint32_t length) {
  HV_GUARD_BEGIN
  requestData = data;
  requestLength = length;
  // The whole data is the one text: no separator is removed.
  const std::string text = data ? std::string(data, length) : std::string();
  // Just the field belonging to the command is replaced; the other one keeps the value of an
  // earlier request, which is harmless because each is read under its own command alone.
  if (command == kTcpHost) serverName_ = text;
  if (command == kViews) databasePath_ = text;
  // The unknown command has to be refused here, since the default branch of ProcessRequest would
  // let it through as a success.
  if (command == kUnknown) {
    errorCode = kUtilUnknownCommand;
    errorText = kTexts[2];
    return 0;
  }
  return 1;
  HV_GUARD_END_AS("HVQuilloUtil")
}

int HVQuilloUtilMessage::ProcessRequest() {
  HV_GUARD_BEGIN
  std::vector<std::string> errors;
  std::int32_t status = 0;
  switch (command) {
    case kServers:
      status = hvServerList(session).GetServerList(results_, errors);
      break;
    case kGroups:
      status = hvDbUtil(session, "").getGroupList(results_, errors);
      break;
    case kTcpHost:
      status = getTcpHostName(errors);
      break;
    case kDatabases:
      status = hvDbUtil(session, "").getDatabaseList(results_, errors);
      break;
    case kViews:
      status = getViewList(errors);
      // A refused user leaves no text in errors, so this code gets its fixed text here instead of
      // going through the joined list below.
      if (status == static_cast<std::int32_t>(kUtilInvalid)) {
        errorCode = kUtilInvalid;
        errorText = kTexts[1];
        return 0;
      }
      break;
    case kPeople:
      status = hvPeopleList(session).GetPeopleList(results_, errors, 0);
      break;
    case kVersions:
      getVersionInfo();
      break;
    // The version command arrives here with nothing to collect; serialize writes its reply.
    default:
      break;
  }
  // Status 0 is success for all the sources. Otherwise the status itself becomes the error code,
  // and the texts are copied into a list because that is the container BuildErrorText takes.
  if (status != 0) {
    errorCode = static_cast<std::uint32_t>(status);
    std::list<std::string> texts(errors.begin(), errors.end());
    BuildErrorText(errorText, texts);
    return 0;
  }
  return 1;
  HV_GUARD_END_AS("HVQuilloUtil")
}

// Answers no whenever the access level can't be established: no requesting user, a database that
// can't be had, an access list that can't be read, or an exception. The caller therefore can't
// tell a missing right from a failed check.
bool HVQuilloUtilMessage::mayReadDatabase(const std::string& path) {
  if (RequestUser().empty()) return false;
  std::vector<std::string> names{RequestUser()};
  ACCESS_TYPE level = HV_ACCESS_NONE;
  std::string error;
  try {
    OQDatabase db;
    if (session.GetDatabase(db, hvnrt_text::platformOf(path), OQString("")) != 0) return false;
    if (!hvGetAccessLevel(db, names, level, error)) return false;
  } catch (...) {
    return false;
  }
  // Relies on the access levels being ordered by rising rights, so that levels above reader pass
  // as well.
  return level >= HV_ACCESS_READER;
}

std::int32_t HVQuilloUtilMessage::getViewList(std::vector<std::string>& errors) {
  // The lister refuses a path outside the data directory before anything opens it; the access list of a
  // database inside it is read after.
  std::vector<std::string> views;
  const std::int32_t status = hvDbUtil(session, "").getViewList(databasePath_, views, errors);
  if (status != 0) return status;
  if (!mayReadDatabase(databasePath_)) {
    LogMessageS(("GetViewList refused: " + RequestUser() + " may not read " + databasePath_).c_str(),
                logPath.c_str());
    return static_cast<std::int32_t>(kUtilInvalid);
  }
  // The names move into results_ after the access check has passed; until then they stay in the
  // local list, so a refusal can't leave them behind for serialize.
  results_ = std::move(views);
  return 0;
}

// Looks the server up in the address books and takes the address that belongs to its first TCP/IP
// port. It counts on results_ being empty at the start, because an empty results_ at the end is
// how it recognises that no address was found.
std::int32_t HVQuilloUtilMessage::getTcpHostName(std::vector<std::string>& errors) {
  try {
    OQString canonical;
    hvnrt_text::throwOnFailure(session.CanonicalizeName(hvnrt_text::platformOf(serverName_), canonical));
    const std::string name = hvnrt_text::nativeOf(canonical);
    quillo::MemHandle result;
    const QSTATUS st =
        hvNAMELookup(nullptr, 0, 1, "$Servers", 1, name.c_str(), 2, kLookupItems, result.put());
    if (st != 0) {
      putInFront(errors, formatText(kTexts[7], hvnrt_text::statusText(st).c_str()));
      putInFront(errors, formatText(kTexts[6], serverName_.c_str()));
      return kUtilLookupFailed;
    }
    std::uint16_t matches = 0;
    {
      const quillo::MemLock lock(result.get());
      const void* entry = lock.get() ? qcLookupNextName(lock.get(), nullptr, &matches) : nullptr;
      const void* match = nullptr;
      bool found = false;
      // Goes through the matching documents until one has a TCP/IP port. A document whose first
      // item, Ports, is missing is passed over.
      for (std::uint16_t m = 0; entry && m < matches && !found; ++m) {
        match = qcLookupNextMatch(entry, match);
        if (!match) break;
        std::uint16_t type = 0;
        std::uint32_t length = 0;
        if (!qcLookupMatchItem(match, 0, &type, &length)) continue;
        char port[kItemSize] = "";
        // Ports and NetAddresses are parallel lists, so the index of the port is also that of its
        // address. With the ports "LAN0" and "TCPIP", i is 1 at the hit and the second address is
        // taken. Just the first five characters are compared, so "TCPIP2" counts too.
        for (std::uint16_t i = 0; !found && hvNAMEGetTextItem(match, 0, i, port, sizeof port) == 0; ++i) {
          if (std::strncmp(port, "TCPIP", 5) != 0) continue;
          found = true;
          char address[kItemSize] = "";
          if (hvNAMEGetTextItem(match, 1, i, address, sizeof address) == 0) results_.push_back(address);
        }
      }
    }
    if (results_.empty()) {
      // No match at all gives code 5, also when the result could not be locked, since matches then
      // stays 0. A document found without a usable port or address gives code 8.
      const std::uint32_t code = matches == 0 ? kUtilNoServerDocument : kUtilNoTcpPort;
      putInFront(errors, kTexts[code]);
      return static_cast<std::int32_t>(code);
    }
    return 0;
  } catch (OQSTATUS status) {
    putInFront(errors, formatText(kTexts[4], hvnrt_text::statusText(status).c_str()));
    putInFront(errors, kTexts[5]);
    return kUtilException;
  }
}

// Adds label and value as two neighbouring entries. A version that can't be read leaves out its
// whole pair, so the remaining entries still pair up, and the request succeeds either way.
void HVQuilloUtilMessage::getVersionInfo() {
  try {
    WORD build = 0;
    if (session.GetQuilloVersion(OQString(""), build) == 0) {
      results_.push_back("Quillo Version");
      results_.push_back(formatText("%u", static_cast<unsigned>(build)));
    }
  } catch (OQSTATUS) {
    // Without the server's version the system's still goes out.
  }
  hvver v{};
  if (GetOsVersion(&v)) {
    results_.push_back("OS Version");
    // With major 1, minor 2 and build 3 on Linux the entry reads "Linux 1.2.3".
    results_.push_back(formatText("%s %d.%d.%d", systemName().c_str(), static_cast<int>(v.major),
                                  static_cast<int>(v.minor), static_cast<int>(v.build)));
  }
}

int HVQuilloUtilMessage::serialize(std::string& reply) {
  HV_GUARD_BEGIN
  reply.clear();
  // Answered before the join and the logging. The literal equals kHighestFormat in the class, so a
  // change of one concerns the other.
  if (command == kVersionIndex) {
    reply = "3";
    return 1;
  }
  JoinFields(results_, reply, kListSep);
  if (debugLevel >= 1) {
    LogMessage(GetCommandName(), logPath.c_str());
    if (!reply.empty()) LogMessage(reply.c_str(), logPath.c_str());
  }
  return 1;
  HV_GUARD_END_AS("HVQuilloUtil")
}

// Needed between requests because the address and version commands append to results_; entries
// left over would show up in the next reply.
int HVQuilloUtilMessage::EndRequest() {
  results_.clear();
  return 1;
}

}  // namespace hvinfo
