// What the suite's console servers keep of console logins: the users they verified (name and password
// digest, the name forms and the access level found), for a while, and a back-off that holds further
// attempts of a name from an address after repeated failures, and of an address that fails many names.
// Verification itself is the caller's (hvuser.h, hvgroup.h); nothing here logs, and a password only passes
// through hvDigestPassword and hvLoginCacheKey.
#pragma once
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "hvnrt/export.h"
#include "hvnrt/hvgroup.h"

// How long a verified user stays cached, and how repeated failures hold back further attempts. Failures
// count per name and address: a name failing from one address is not held from another, so whoever reaches
// the port cannot keep a named administrator out. An address that fails many names within the window is
// held for every name.
struct HvLoginPolicy {
  std::uint64_t cacheMs = 5 * 60 * 1000;
  std::uint32_t maxFailures = 5;  // of one name from one address within the window
  std::uint64_t failureWindowMs = 60 * 1000;
  std::uint64_t holdMs = 30 * 1000;
  std::uint32_t maxNamesPerPeer = 10;  // distinct names failing from one address within the window
};

// The digest of a password as 96 upper-case hexadecimal digits (the platform's 48-byte password digest).
HVNRT_API std::string hvDigestPassword(const char* password);
// What a cache entry is found by in place of that digest: an HMAC-SHA-256 of user name (folded as the cache
// folds it) and password under a key drawn at random once per process, as 64 hexadecimal digits. The digest
// is slow by design (thousands of hash rounds), which a returning user would otherwise pay on every request;
// this text is fast, means nothing outside the process and never equals a stored digest. Empty when the
// system gives no random key, so that nothing is found and every request is verified.
HVNRT_API std::string hvLoginCacheKey(const std::string& user, const char* password);

// Times are the caller's steady milliseconds (os::clock::steadyMs in the servers, so that tests move them).
class HVNRT_API HvLoginCache {
 public:
  struct Entry {
    std::string user;
    std::vector<std::string> names;
    ACCESS_TYPE level = HV_ACCESS_NONE;
    std::uint64_t verifiedAtMs = 0;
  };

  explicit HvLoginCache(HvLoginPolicy policy = {}) : policy_(policy) {}

  // The entry of the user and digest (names compare without regard to case) while it is younger than the
  // policy's cache time; an older one is dropped and null returned.
  Entry* Find(const std::string& user, const std::string& digest, std::uint64_t now);
  // Enters or refreshes the entry, verified now.
  void Remember(const std::string& user, const std::string& digest, std::vector<std::string> names,
                ACCESS_TYPE level, std::uint64_t now);
  // Drops the entry of the user and digest, as after a check with them that failed.
  void Forget(const std::string& user, const std::string& digest);
  // Whether logins of the user from the peer are held back now: that pair failed too often, or the peer
  // failed too many names.
  bool HeldBack(const std::string& peer, const std::string& user, std::uint64_t now) const;
  // A failed login: every entry of the user goes (any digest); the failure counts for the user from the peer
  // and among the names the peer failed, each held for the hold time once the policy's bound is reached.
  void Failed(const std::string& peer, const std::string& user, std::uint64_t now);
  std::size_t size() const { return entries_.size(); }

 private:
  struct Folded {
    bool operator()(const std::string& a, const std::string& b) const;
  };
  struct Failures {
    std::deque<std::uint64_t> times;
    std::uint64_t heldUntil = 0;
  };
  struct PeerFailures {
    std::map<std::string, std::uint64_t, Folded> names;  // the last failure of each name
    std::uint64_t heldUntil = 0;
  };
  void forgetQuiet(std::uint64_t now);

  HvLoginPolicy policy_;
  std::map<std::string, Entry, Folded> entries_;       // by user name followed by the digest
  std::map<std::string, Failures, Folded> pairs_;      // by address, a NUL and the name
  std::map<std::string, PeerFailures, Folded> peers_;  // by address
};
