// The handler manager: one handler per console task, the users it verified, their access levels, and the
// control task. Each request is authenticated (name and password digest against the address books, the
// level from the console database's access list) before a handler sees it; the password bytes are wiped
// in the request before anything else reads it.
#pragma once
#include <quillo/ocppq801.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "handler.h"
#include "hvnrt/hvgroup.h"
#include "hvnrt/hvlogin.h"
#include "hvrt/hvsocket.h"

namespace hvinfo {

inline constexpr std::uint32_t kInstalledMonitor = 0x1, kInstalledAnalyzer = 0x2, kInstalledPerfMgr = 0x8;

// The lowest access level that a task's command needs (commands without bit 7); 1 when not listed.
ACCESS_TYPE LeastAccess(std::uint8_t task, std::uint8_t command);

// The version prefix of a request: with bit 7 of the command byte, two bytes (format version, sub-version)
// begin the data and the command is the low seven bits; false when they are missing. pos moves past them.
bool ReadVersionPrefix(std::uint8_t commandByte, const std::string& text, std::size_t& pos,
                       std::uint8_t& command, std::uint8_t& format, std::uint8_t& sub);
// The user name and password fields from pos on; the password's bytes and the separator that ended it are
// overwritten with 'W' in text. pos moves past both fields.
void TakeCredentials(std::string& text, std::size_t& pos, std::string& user, std::string& password);

// How long a verified user stays cached, and how repeated failures hold back further attempts.
using LoginPolicy = HvLoginPolicy;

class handlerManager {
 public:
  explicit handlerManager(OQQuilloSession& session, LoginPolicy policy = {});
  ~handlerManager();
  handlerManager(const handlerManager&) = delete;
  handlerManager& operator=(const handlerManager&) = delete;

  std::uint32_t hMgrInit(std::uint32_t installedMask);
  std::unique_ptr<HVIMessage> hMgrCreateHandler(std::uint8_t task);
  // One request of a handler task; text is the request data and becomes the reply.
  std::uint32_t hMgrDispatch(MsgHeader& header, std::string& text);
  // One request of the control task 4.
  std::uint32_t hMgrControl(MsgHeader& header, std::string& text);
  // Logs the last failure and makes its text the reply; its code.
  std::uint32_t hMgrReportError(std::string& reply);
  int hMgrDestroyHandlers();

  // The address of the console that sends the next requests, for the failure log and the back-off.
  void setPeer(std::string peer) { peer_ = std::move(peer); }
  // The canonical name of the user of the request being handled.
  const std::string& currentUser() const { return user_; }
  std::uint32_t lastErrorCode() const { return errorCode_; }
  const std::string& lastErrorText() const { return errorText_; }

 private:
  // 1 when the user is verified (the level may be 0), else 0 with errorText_ saying why: no user named, held
  // back, not verified, or the console database unreadable. Throws nothing of the platform.
  int hMgrAuthenticate(std::string& text, std::size_t& pos, ACCESS_TYPE& level);
  // The user name (canonical when the platform can make it so) and the login cache's key of the request
  // ("" for an empty name); the password stays in password (the caller clears it) for the slow digest that
  // only a user not cached needs.
  void hMgrReadCredentials(std::string& text, std::size_t& pos, std::string& user, std::string& cacheKey,
                           std::string& password);
  // 1 the address books know the user and the level was read, 0 they do not, -1 they do but the console
  // database could not be read.
  int hMgrVerifyUser(std::string& user, const std::string& digest, ACCESS_TYPE& level,
                     std::vector<std::string>& names);
  // 1 the level of the names was read, 0 the access list does not give them any (level 0), -1 the console
  // database could not be read (errorText_ names it).
  int hMgrGetConsoleAccess(std::vector<std::string>& names, ACCESS_TYPE& level);
  HVIMessage* handlerFor(std::uint8_t task, bool createNow);

  OQQuilloSession& session_;
  std::uint32_t errorCode_ = 0;
  std::string errorText_, commandName_;
  std::uint32_t installedMask_ = 0;
  HvLoginCache logins_;
  std::array<std::unique_ptr<HVIMessage>, 17> handlers_;
  std::string peer_, user_;
};

}  // namespace hvinfo
