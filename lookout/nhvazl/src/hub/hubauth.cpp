/*
 * Verifies the credentials of console requests and decides whether they reach the access level a
 * command needs. ReadUserName and then ReadPassword take the two fields from the request buffer,
 * sharing one position, and leave the name and digest in the object, where NewConnection and
 * Resume replace them. CheckAccess asks the login cache first and goes through Authenticate to the
 * address books on a miss. Refusals leave their reason in errorCode_ and errorText_.
 */
#include "hub/hubauth.h"

#include <cstring>

#include "hvnrt/hvnab.h"
#include "hvnrt/hvtext.h"
#include "hvnrt/hvuser.h"
#include "os/clock.h"
#include "os/text.h"
#include "zlglobal.h"

namespace {
constexpr const char* kHeldBackText = "Error: Too many failed logins; try again later.";
constexpr const char* kLevelText = "Error: The access level does not allow this request.";
}  // namespace

// A command number not listed here, an unknown one included, needs reader access, so a new command
// that changes something has to be added to a case.
ACCESS_TYPE HubLeastAccess(std::uint8_t command) {
  switch (command) {
    case 1:
      return HV_ACCESS_MANAGER;
    case 2:
    case 9:
    case 10:
    case 11:
    case 12:
    case 13:
      return HV_ACCESS_AUTHOR;
    default:
      return HV_ACCESS_READER;
  }
}

void DigestPassword(const char* password, char* out) {
  const std::string hex = hvDigestPassword(password);
  std::memcpy(out, hex.c_str(), hex.size() + 1);
}

HubLogin::HubLogin(OQQuilloSession& session, OQDatabase lookoutDb, HvLoginPolicy policy)
    : session_(session), db_(std::move(lookoutDb)), cache_(policy) {}

void HubLogin::NewConnection(const std::string& peer) {
  peer_ = peer;
  user_.clear();
  digest_.clear();
}

void HubLogin::Resume(const Credentials& c) {
  peer_ = c.peer;
  user_ = c.user;
  digest_ = c.digest;
}

void HubLogin::ReadUserName(std::string& text, std::size_t& pos, char separator) {
  // Fields are bounded by the next NUL, not by the string's size, so a separator behind the NUL
  // does not count. With 0x1C as separator, "bob", 0x1C, "secret" read from 0 gives "bob" and
  // moves pos to 4.
  const std::size_t end = std::strlen(text.c_str() + pos) + pos;
  const std::size_t sep = text.find(separator, pos);
  if (sep == std::string::npos || sep >= end) return;
  text[sep] = '\0';
  const std::string field = text.substr(pos, sep - pos);
  if (field.empty()) {
    user_ = "Invalid User";
  } else {
    OQString canonical;
    // A name that cannot be canonicalised is kept as it was sent.
    user_ = session_.CanonicalizeName(OQString(field), canonical) == 0 ? canonical.str() : field;
  }
  pos = sep + 1;
}

void HubLogin::ReadPassword(std::string& text, std::size_t& pos, char separator) {
  const std::size_t end = std::strlen(text.c_str() + pos) + pos;
  std::size_t sep = text.find(separator, pos);
  std::size_t length;
  if (sep != std::string::npos && sep < end) {
    // The NUL ends the password for the digest and is itself overwritten below. For "secret" and a
    // separator at 4 to 10, length is 7 and pos becomes 11; without a separator it is 6, and the
    // final NUL stays.
    text[sep] = '\0';
    length = sep - pos + 1;
  } else {
    length = end - pos;
  }
  char digest[HV_DIGEST_TEXT_SIZE] = "";
  DigestPassword(text.c_str() + pos, digest);
  digest_ = digest;
  for (std::size_t i = 0; i < length; ++i) text[pos + i] = 'W';
  pos += length;
}

// Tries the address books in order, each with an empty name list and a new copy of the user name.
// The first book that accepts the login settles the result: if the access level then cannot be
// read, no further book is asked.
int HubLogin::Authenticate(ACCESS_TYPE& level, std::vector<std::string>& names) {
  level = HV_ACCESS_NONE;
  int result = 0;
  OQDbList books;
  hvGetAddressBooks(session_, books, OQString(""));
  for (std::uint32_t i = 0; i < books.GetCount(); ++i) {
    names.clear();
    std::string user = user_;
    const bool accepted =
        hvGetUserNameVectorWithSession(books[i], user, digest_.c_str(), names, errorText_, session_) != 0;
    if (books[i].IsOpen()) books[i].Close();
    if (!accepted) continue;
    result = hvGetAccessLevel(db_, names, level, errorText_);
    if (db_.IsOpen()) db_.Close();
    break;
  }
  if (result == 0) errorCode_ = kHubAccessDenied;
  return result;
}

bool HubLogin::refuseHeldBack(std::uint64_t now) {
  if (!cache_.HeldBack(peer_, user_, now)) return false;
  errorCode_ = kHubAccessDenied;
  errorText_ = kHeldBackText;
  LogMsg(0, "Console login refused while held back: user %s from %s", user_.c_str(), peer_.c_str());
  return true;
}

// Counts the failure against the peer and the name, which is what refuseHeldBack asks about later.
// The error text is left to the callers.
void HubLogin::failed(std::uint64_t now) {
  cache_.Failed(peer_, user_, now);
  errorCode_ = kHubAccessDenied;
  LogMsg(0, "Console login failed: user %s from %s", user_.c_str(), peer_.c_str());
}

bool HubLogin::CheckAccess(ACCESS_TYPE least, ACCESS_TYPE& level) {
  level = HV_ACCESS_NONE;
  errorText_.clear();
  if (user_.empty()) {
    // No credentials on this connection yet: refused, but no login was tried, so none failed.
    errorCode_ = kHubAccessDenied;
    errorText_ = "Access denied.";
    return false;
  }
  const std::uint64_t now = os::clock::steadyMs();
  int ok = 0;
  if (HvLoginCache::Entry* hit = cache_.Find(user_, digest_, now)) {
    // Cached: only the level is read again, so that a changed access list applies at once.
    ok = hvGetAccessLevel(db_, hit->names, level, errorText_);
    if (db_.IsOpen()) db_.Close();
    hit->level = level;
    if (!ok) {
      // Forgetting the entry sends the next request back to the address books; hit must not be
      // used after this.
      cache_.Forget(user_, digest_);
      errorCode_ = kHubAccessDenied;
    }
  } else {
    // The back-off is tested on a cache miss only, before the address books are asked.
    if (refuseHeldBack(now)) return false;
    std::vector<std::string> names;
    ok = Authenticate(level, names);
    if (ok)
      cache_.Remember(user_, digest_, std::move(names), level, now);
    else
      failed(now);
  }
  if (!ok) {
    if (errorText_.empty()) errorText_ = "Access denied.";
    return false;
  }
  // The login itself succeeded, so a level that is too low is not counted as a failure and the
  // cache entry stays.
  if (level < least || level == HV_ACCESS_NONE) {
    errorCode_ = kHubAccessDenied;
    errorText_ = kLevelText;
    return false;
  }
  return true;
}

std::uint32_t HubLogin::securityCheck(const std::string& request, std::string& reply) {
  std::uint32_t result = 0;
  try {
    errorText_.clear();
    const std::uint64_t now = os::clock::steadyMs();
    if (user_.empty()) {
      reply = "Access denied.";
      result = kHubAccessDenied;
    } else if (refuseHeldBack(now)) {
      reply = errorText_;
      result = kHubAccessDenied;
    } else {
      ACCESS_TYPE level = HV_ACCESS_NONE;
      std::vector<std::string> names;
      // The address books are asked even when the login is cached; a success then renews the cache
      // for CheckAccess.
      if (Authenticate(level, names)) {
        reply = std::to_string(static_cast<int>(level));
        cache_.Remember(user_, digest_, std::move(names), level, now);
      } else {
        failed(now);
        reply = errorText_.empty() ? "Access denied." : errorText_;
        result = kHubAccessDenied;
      }
    }
  } catch (...) {
    reply = "Unknown exception caught in securityCheck.";
    LogError("%s", reply.c_str());
    LogError("%s", request.c_str());
    result = kHubCheckFailed;
  }
  if (result == 0)
    LogMsg(3, "***AZL Returning NOERROR: %s: <securityCheck>", reply.c_str());
  else
    LogMsg(3, "***AZL Returning ERROR: %d %s: <securityCheck>", static_cast<int>(result), reply.c_str());
  return result;
}
