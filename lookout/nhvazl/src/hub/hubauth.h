// The hub's console logins: the credentials a request brings (the password leaves the buffer as its
// digest), their verification against the address books, the access level from the Lookout database's
// access list, and the cache that spares the address books for five minutes, with a back-off after
// repeated failures of a peer or a name.
#pragma once
#include <quillo/ocppq801.h>

#include <cstdint>
#include <string>
#include <vector>

#include "hvnrt/hvgroup.h"
#include "hvnrt/hvlogin.h"

constexpr std::uint32_t kHubAccessDenied = 0x20003;
constexpr std::uint32_t kHubCheckFailed = 0x20004;
constexpr char kCredentialSeparator = '\x1c';

// The least access level of a hub command: reading 1, changing alerts, settings, profiles and servers 2,
// stopping the task 3.
ACCESS_TYPE HubLeastAccess(std::uint8_t command);

// 96 upper-case hexadecimal digits into out (at least 97 bytes).
void DigestPassword(const char* password, char* out);

class HubLogin {
 public:
  // lookoutDb: the database whose access list gives the level.
  HubLogin(OQQuilloSession& session, OQDatabase lookoutDb, HvLoginPolicy policy = {});

  // From text[pos] (up to its NUL): the user name up to the separator, canonicalised ("Invalid User" when
  // empty); without a separator nothing changes.
  void ReadUserName(std::string& text, std::size_t& pos, char separator);
  // The password up to the separator (or the end): its digest is kept, its bytes and the separator become
  // 'W', and pos moves past them.
  void ReadPassword(std::string& text, std::size_t& pos, char separator);
  // A new connection: no credentials, and the peer's address for the back-off and the failure lines.
  void NewConnection(const std::string& peer);
  // What one connection's requests have given so far (its peer and last credentials): the hub serves several
  // connections, and each request resumes its own before it is dispatched.
  struct Credentials {
    std::string peer, user, digest;
  };
  Credentials Saved() const { return {peer_, user_, digest_}; }
  void Resume(const Credentials& c);

  // 1 when an address book accepts the user and the access list could be read.
  int Authenticate(ACCESS_TYPE& level, std::vector<std::string>& names);
  // Whether the credentials may run a command needing `least`; on refusal the error code and text say why.
  bool CheckAccess(ACCESS_TYPE least, ACCESS_TYPE& level);
  // Command 125: the level as text, or the reason; 0, 0x20003 or 0x20004.
  std::uint32_t securityCheck(const std::string& request, std::string& reply);

  const std::string& userName() const { return user_; }
  const std::string& passwordDigest() const { return digest_; }
  std::uint32_t errorCode() const { return errorCode_; }
  const std::string& errorText() const { return errorText_; }

 private:
  bool refuseHeldBack(std::uint64_t now);
  void failed(std::uint64_t now);

  OQQuilloSession& session_;
  OQDatabase db_;
  HvLoginCache cache_;
  std::string peer_, user_, digest_;
  std::uint32_t errorCode_ = 0;
  std::string errorText_;
};
