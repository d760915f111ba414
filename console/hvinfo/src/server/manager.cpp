/*
 * Creates the handlers of the console tasks, logs users in and turns a request into its reply. A
 * dispatched request finds its handler, has its version prefix read and its credentials checked
 * against the login cache or the address books, and must reach the command's access level before
 * the handler reads, processes and serializes it. The request string is rewritten on the way:
 * password bytes are overwritten, and at the end it carries the reply. Error text, command name
 * and current user are members shared by these steps, so requests must come one at a time, after
 * hMgrInit has set the installed mask.
 */
#include "server/manager.h"

#include <algorithm>
#include <cstring>

#include "fields.h"
#include "handlers/analyzerhandler.h"
#include "handlers/mahandler.h"
#include "handlers/paramhandler.h"
#include "handlers/perfinfo.h"
#include "handlers/perfmsg.h"
#include "handlers/pmhandler.h"
#include "handlers/quilloutil.h"
#include "handlers/utilhandler.h"
#include "hvnrt/hvlib.h"
#include "hvnrt/hvquillo.h"
#include "hvnrt/hvtext.h"
#include "hvnrt/hvuser.h"
#include "hvrt/hvfunc.h"
#include "hvrt/hvparam.h"
#include "os/clock.h"
#include "task.h"

namespace hvinfo {
namespace {

// An exception to the reader default. The user's level is compared with least by <, so the values
// of ACCESS_TYPE must rise with the rights they give.
struct AccessRow {
  std::uint8_t task;
  std::uint8_t command;
  ACCESS_TYPE least;
};
// Commands that change what the server runs or keeps need more than reading; every other command of a task
// needs a reader. Handlers add their rows here.
constexpr AccessRow kAccess[] = {
    {3, 2, HV_ACCESS_MANAGER},  // SetStringParameter
    {3, 3, HV_ACCESS_MANAGER},  // SetDwordParameter
    {6, 0, HV_ACCESS_AUTHOR},   // Send Page
    {6, 1, HV_ACCESS_AUTHOR},   // Send Trap
    {6, 2, HV_ACCESS_MANAGER},  // Remote Recycle
    {8, 3, HV_ACCESS_AUTHOR},   // SaveTriggers
    {8, 4, HV_ACCESS_AUTHOR},   // SaveCommand
    {8, 5, HV_ACCESS_AUTHOR},   // Delete
    {9, 0, HV_ACCESS_AUTHOR},   // SetDef
    {9, 1, HV_ACCESS_AUTHOR},   // Delete
    {10, 1, HV_ACCESS_AUTHOR},  // SetStatistic
    {10, 2, HV_ACCESS_AUTHOR},  // DeleteStatistic
    {10, 4, HV_ACCESS_AUTHOR},  // SetAddinTasks
    {10, 6, HV_ACCESS_AUTHOR},  // SetQuilloStats
    {10, 8, HV_ACCESS_AUTHOR},  // SetDbWriteInterval
};

// Maps a task number to one of the 17 slots: 200 becomes 16, a slot that hMgrCreateHandler never
// fills, so a task out of range ends as a missing handler and not as an index past the array.
std::uint8_t taskIndex(std::uint8_t task) {
  return task > 16 ? 16 : task;
}

// Mask 0x1 allows tasks 6 and 8, 0x2 task 9, 0x8 tasks 2, 10 and 15. Tasks 3 and 5 give false
// because hMgrInit creates them whatever the mask is. A new optional handler needs a case here as
// well as a line in hMgrCreateHandler.
bool createdOnDemand(std::uint8_t task, std::uint32_t mask) {
  switch (task) {
    case 2:
    case 10:
    case 15:
      return mask & kInstalledPerfMgr;
    case 6:
    case 8:
      return mask & kInstalledMonitor;
    case 9:
      return mask & kInstalledAnalyzer;
    default:
      return false;
  }
}

std::string consoleDatabasePath() {
  auto dir = GetParamText("Database Directory", "Database Directory", HV_COMPONENT_BREVANT);
  if (!dir) return "Halvern/console.qsf";
  std::string path = *dir;
  if (path.back() != '/' && path.back() != '\\') path += '/';
  auto name = GetParamText("Console Database", "Database Directory", HV_COMPONENT_BREVANT);
  return path + (name ? *name : std::string("console.qsf"));
}

}  // namespace

// Task 3 command 2 finds its row and needs a manager; task 3 command 1 has none and falls through
// to reader. A new command that changes something is therefore open to readers until it gets a
// row.
ACCESS_TYPE LeastAccess(std::uint8_t task, std::uint8_t command) {
  for (const auto& row : kAccess)
    if (row.task == task && row.command == command) return row.least;
  return HV_ACCESS_READER;
}

handlerManager::handlerManager(OQQuilloSession& session, LoginPolicy policy)
    : session_(session), logins_(policy) {}

handlerManager::~handlerManager() = default;

// Starts over: old handlers are destroyed before new ones are made. A handler that fails leaves
// its slot empty and the others are still tried, so the result is the code of the last failure, or
// 0.
std::uint32_t handlerManager::hMgrInit(std::uint32_t installedMask) {
  installedMask_ = installedMask;
  errorCode_ = 0;
  errorText_.clear();
  for (auto& h : handlers_) h.reset();
  for (std::uint8_t task : {3, 5}) handlers_[task] = hMgrCreateHandler(task);
  for (std::uint8_t task : {6, 8, 9, 2, 10, 15})
    if (createdOnDemand(task, installedMask)) handlers_[task] = hMgrCreateHandler(task);
  return errorCode_;
}

// Gives a handler only after its Init succeeded; otherwise null, with the reason in errorCode_ and
// errorText_ and in the task log. Exceptions stop here, so one broken handler does not end
// hMgrInit.
std::unique_ptr<HVIMessage> handlerManager::hMgrCreateHandler(std::uint8_t task) {
  std::unique_ptr<HVIMessage> handler;
  try {
    if (task == 3) handler = std::make_unique<HVParamMessage>(session_, this);
    if (task == 6) handler = std::make_unique<HVUtilityMessage>(session_, this);
    if (task == 8) handler = std::make_unique<HVMAMessage>(session_, this);
    if (task == 9) handler = std::make_unique<HVAnalyzerMessage>(session_, this);
    if (task == 2) handler = std::make_unique<HVPerfInfo>(session_, this);
    if (task == 15) handler = std::make_unique<HVPerformanceMessage>(session_, this);
    if (task == 5) handler = std::make_unique<HVQuilloUtilMessage>(session_, this);
    if (task == 10) handler = std::make_unique<HVPMMessage>(session_, this);
    // The handlers of the other tasks are not part of this server yet: their tasks have none.
    if (!handler) return nullptr;
    // Texts of several failing handlers are joined with ": ", while the code is overwritten by
    // each one. The failed handler is destroyed on return.
    if (!handler->Init(taskState().logPath.c_str(), taskState().debugLevel)) {
      if (!errorText_.empty()) errorText_ += ": ";
      errorText_ += std::string(handler->GetCommandName()) + ": " + handler->GetErrorText();
      errorCode_ = handler->GetErrorCode();
      TaskLog(errorText_);
      return nullptr;
    }
    return handler;
  } catch (OQSTATUS status) {
    errorCode_ = status;
    FormatQuilloError(status, "handlerManager::hMgrCreateHandler", errorText_);
    TaskLog("Error: OQSTATUS exception caught");
    TaskLog(errorText_);
  } catch (...) {
    errorCode_ = 0xFFFFFFFF;
    errorText_ = "Unknown exception caught in handlerManager::hMgrCreateHandler";
    TaskLog("Error: Unknown exception caught");
  }
  return nullptr;
}

// An empty slot of an installed optional task is tried again here, so a handler that failed in
// hMgrInit can still come up with a later request. Tasks 3 and 5 get no second try.
HVIMessage* handlerManager::handlerFor(std::uint8_t task, bool createNow) {
  auto& slot = handlers_[taskIndex(task)];
  if (!slot && createNow && createdOnDemand(task, installedMask_)) slot = hMgrCreateHandler(task);
  return slot.get();
}

// Command byte 0x81 with data beginning 04 00 gives command 1, format 4, sub 0 and pos 2. Command
// byte 0x01 gives command 1 with the defaults format 1, sub 0 and pos 0.
bool ReadVersionPrefix(std::uint8_t commandByte, const std::string& text, std::size_t& pos,
                       std::uint8_t& command, std::uint8_t& format, std::uint8_t& sub) {
  command = commandByte;
  format = 1;
  sub = 0;
  pos = 0;
  if (!(command & 0x80)) return true;
  command &= 0x7f;
  if (text.size() < 2) return false;
  format = static_cast<std::uint8_t>(text[0]);
  sub = static_cast<std::uint8_t>(text[1]);
  pos = 2;
  return true;
}

// With a three-letter name and a two-letter password, each followed by its separator, the password
// starts at offset 4 and pos ends at 7, so bytes 4 to 6 are overwritten. A pos past the end is cut
// to the size, which leaves both fields without data.
void TakeCredentials(std::string& text, std::size_t& pos, std::string& user, std::string& password) {
  const char* begin = text.data();
  const char* p = begin + std::min(pos, text.size());
  const char* end = begin + text.size();
  ReadField(user, p, end);
  const std::size_t passwordAt = static_cast<std::size_t>(p - begin);
  ReadField(password, p, end);
  pos = static_cast<std::size_t>(p - begin);
  // The password (and the separator that ended it) is gone from the request before anyone else reads it.
  for (std::size_t i = passwordAt; i < pos; ++i) text[i] = 'W';
}

// The code is returned and also kept in errorCode_; text holds the reply or the error message on
// every return.
std::uint32_t handlerManager::hMgrDispatch(MsgHeader& header, std::string& text) {
  errorCode_ = 0;
  const std::uint8_t task = header.getTaskId();
  HVIMessage* handler = handlerFor(task, true);
  if (!handler) {
    errorCode_ = kResultNoHandler;
    text = "Error: There is no valid handler for task: " + std::to_string(taskIndex(task));
    return errorCode_;
  }
  std::size_t pos = 0;
  std::uint8_t command = 0, format = 1, sub = 0;
  if (!ReadVersionPrefix(header.getCommand(), text, pos, command, format, sub)) {
    errorCode_ = kResultBadCommand;
    errorText_ = "Error: The request has no format version.";
    text = errorText_;
    return errorCode_;
  }
  // The version command is answered without a login, so its data is not searched for credentials
  // and the handler gets an empty user.
  if (command != kVersionCommand) {
    ACCESS_TYPE level = HV_ACCESS_NONE;
    if (!hMgrAuthenticate(text, pos, level) || level < LeastAccess(taskIndex(task), command)) {
      // The reason left by hMgrAuthenticate is kept when the login itself failed. A user with some
      // access, but too little, gets the text about the request instead.
      if (errorText_.empty() || level > HV_ACCESS_NONE)
        errorText_ = level > HV_ACCESS_NONE ? "Error: Your console access does not allow this request."
                                            : "Error: You have no access to the console.";
      errorCode_ = kResultNotAuthorized;
      text = errorText_;
      return errorCode_;
    }
  }
  std::string reply;
  handler->SetRequestUser(command == kVersionCommand ? std::string() : user_);
  if (!handler->SetRequest(format, command, sub, header.getFlags())) {
    errorCode_ = handler->GetErrorCode();
    errorText_ = handler->GetErrorText();
    reply = errorText_;
  } else {
    // data points into text, so text must stay unchanged until the handler is done; that is why
    // the answer is built in reply and moved over only after EndRequest.
    const char* data = text.data() + pos;
    const auto length = static_cast<std::uint32_t>(text.size() - pos);
    if (handler->ReadRequest(data, length) && handler->ProcessRequest() && handler->serialize(reply)) {
      commandName_ = handler->GetCommandName();
      errorText_.clear();
    } else {
      commandName_ = handler->GetCommandName();
      errorCode_ = handler->GetErrorCode();
      errorText_ = handler->GetErrorText();
      reply = commandName_ + ": " + errorText_;
    }
  }
  // Reached after success and after a failed SetRequest, read, process or serialize alike, so a
  // handler can drop what it kept for the request.
  handler->EndRequest();
  text = std::move(reply);
  return errorCode_;
}

// Serves '}' (log in) and '~' (version). Both codes fit in seven bits, so they also work with a
// version prefix.
std::uint32_t handlerManager::hMgrControl(MsgHeader& header, std::string& text) {
  errorCode_ = 0;
  commandName_ = "Control";
  std::size_t pos = 0;
  std::uint8_t command = 0, format = 1, sub = 0;
  if (!ReadVersionPrefix(header.getCommand(), text, pos, command, format, sub)) {
    errorCode_ = kResultBadCommand;
    errorText_ = "Error: The request has no format version.";
    return errorCode_;
  }
  if (command == '}') {
    ACCESS_TYPE level = HV_ACCESS_NONE;
    // A verified user without any access still succeeds here and gets the number of that level;
    // the refusal comes later, in hMgrDispatch.
    if (hMgrAuthenticate(text, pos, level)) {
      text = std::to_string(static_cast<int>(level));
      return 0;
    }
    errorCode_ = kResultNotAuthorized;
    text = errorText_;
    return errorCode_;
  }
  if (command == '~') {
    text = kVersion;
    return 0;
  }
  errorCode_ = kResultBadCommand;
  // Cleared so that the message of an earlier request is not reported for this unknown command;
  // text is left as it came.
  errorText_.clear();
  return errorCode_;
}

// Relies on commandName_ and errorText_ as the last call left them, so call it before the next
// request is handled.
std::uint32_t handlerManager::hMgrReportError(std::string& reply) {
  TaskLog(commandName_ + ": " + errorText_);
  reply = errorText_;
  return errorCode_;
}

// The installed mask stays, so a later hMgrDispatch would create the optional handlers again, but
// not those of tasks 3 and 5.
int handlerManager::hMgrDestroyHandlers() {
  for (auto& h : handlers_) h.reset();
  return 0;
}

void handlerManager::hMgrReadCredentials(std::string& text, std::size_t& pos, std::string& user,
                                         std::string& cacheKey, std::string& password) {
  std::string name;
  TakeCredentials(text, pos, name, password);
  user = name;
  cacheKey.clear();
  if (name.empty()) return;
  try {
    OQString canonical;
    if (session_.CanonicalizeName(hvnrt_text::platformOf(name), canonical) == 0)
      user = hvnrt_text::nativeOf(canonical);
  } catch (OQSTATUS) {
    // A name the platform cannot put in canonical form is looked up as sent; no address book knows it.
  }
  // Made from the canonical name, so that different spellings of a name that share one canonical
  // form also share a cache entry.
  cacheKey = hvLoginCacheKey(user, password.c_str());
}

// Goes from cheap to costly: empty name, cache, back-off, then the address books. A cache hit
// returns before the back-off is asked, so counted failures do not stop a login that is still
// cached.
int handlerManager::hMgrAuthenticate(std::string& text, std::size_t& pos, ACCESS_TYPE& level) {
  level = HV_ACCESS_NONE;
  errorText_.clear();
  std::string user, key, password;
  hMgrReadCredentials(text, pos, user, key, password);
  // The password digest is only made for a user the cache does not know; the clear copy goes either way.
  struct Wipe {
    std::string& s;
    ~Wipe() {
      // Volatile keeps the compiler from dropping writes to a string that is about to be
      // destroyed. The wipe runs on every return, and before password itself is destroyed, because
      // it is declared later.
      volatile char* clear = s.data();
      for (std::size_t i = 0; i < s.size(); ++i) clear[i] = 0;
    }
  } wipe{password};
  // Set before anything is verified, so currentUser() also names a user who is then refused.
  user_ = user;
  if (user.empty()) {
    // Nothing to verify: refused, but no login was tried, so none failed.
    errorText_ = "Error: The request names no user.";
    return 0;
  }
  const std::uint64_t now = os::clock::steadyMs();
  if (HvLoginCache::Entry* hit = key.empty() ? nullptr : logins_.Find(user, key, now)) {
    // The cache saves the address book search, not the access check: the level is read anew each
    // time, so a changed access list takes effect while the entry is still cached.
    const int access = hMgrGetConsoleAccess(hit->names, level);
    hit->level = level;
    if (access < 0) TaskLog(errorText_);
    return access < 0 ? 0 : 1;
  }
  if (logins_.HeldBack(peer_, user, now)) {
    errorText_ = "Error: Too many failed logins; try again later.";
    TaskLog("Console login refused while held back: user " + user + " from " + peer_);
    return 0;
  }
  std::vector<std::string> names;
  const int verified = hMgrVerifyUser(user, hvDigestPassword(password.c_str()), level, names);
  if (verified < 0) {
    // The user is known but the console database cannot tell the access: no login failed, none is kept.
    TaskLog(errorText_);
    return 0;
  }
  // Only this result counts toward the back-off; the unreadable database above does not, since the
  // user did nothing wrong.
  if (verified == 0) {
    logins_.Failed(peer_, user, now);
    TaskLog("Console login failed: user " + user + " from " + peer_);
    if (errorText_.empty()) errorText_ = "Error: User Name not found in the Name and Address Book.";
    return 0;
  }
  if (!key.empty()) logins_.Remember(user, key, std::move(names), level, now);
  return 1;
}

// Searches the address books in order and stops at the first that accepts name and digest.
// Anything thrown on the way ends as 0 with the level back at none.
int handlerManager::hMgrVerifyUser(std::string& user, const std::string& digest, ACCESS_TYPE& level,
                                   std::vector<std::string>& names) {
  level = HV_ACCESS_NONE;
  try {
    OQDbList books;
    hvGetAddressBooks(session_, books, OQString(""));
    for (std::uint32_t i = 0; i < books.GetCount(); ++i) {
      // Emptied for each book, so that names gathered from a book that did not match cannot add
      // access to the user found in the next.
      names.clear();
      if (hvGetUserNameVectorWithSession(books[i], user, digest.c_str(), names, errorText_, session_)) {
        // The user is known; the level may still be 0, which the caller refuses.
        return hMgrGetConsoleAccess(names, level) < 0 ? -1 : 1;
      }
    }
  } catch (...) {
    level = HV_ACCESS_NONE;
  }
  return 0;
}

// Result 0 is no failure: the database was read but gives these names no level. Callers treat only
// -1 as an error.
int handlerManager::hMgrGetConsoleAccess(std::vector<std::string>& names, ACCESS_TYPE& level) {
  level = HV_ACCESS_NONE;
  const std::string path = consoleDatabasePath();
  const std::string unreadable = formatText("Error: Unable to read ACL on database: %s.", path.c_str());
  try {
    // Opened here, so that a database that cannot be read is told apart from a user it does not list.
    OQDatabase db;
    OQSTATUS st = session_.GetDatabase(db, hvnrt_text::platformOf(path), OQString(""));
    if (st == 0) st = db.Open();
    if (st != 0) {
      errorText_ = unreadable + " " + hvnrt_text::statusText(st);
      return -1;
    }
    return hvGetAccessLevel(db, names, level, errorText_) ? 1 : 0;
  } catch (OQSTATUS st) {
    errorText_ = unreadable + " " + hvnrt_text::statusText(st);
  } catch (...) {
    errorText_ = unreadable;
  }
  // Reset again because the level may have been written before the exception came.
  level = HV_ACCESS_NONE;
  return -1;
}

}  // namespace hvinfo
