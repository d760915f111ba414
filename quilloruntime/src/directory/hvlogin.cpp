/*
 * Turns passwords into digest text or keyed cache keys, remembers verified logins for a limited
 * time, and holds back callers after repeated failures. The cache is keyed by name and digest
 * together, while failures are counted per address and name pair and also per address. A failure
 * drops the name's cached logins, so the two sides meet in Failed. Times are unsigned millisecond
 * values passed in by the caller, so every call has to use the same clock.
 */
#include "hvnrt/hvlogin.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>

#include "hvnrt/hvquillo.h"
#include "hvnrt/hvuser.h"
#include "os/text.h"

// A null password gives the digest of the empty one. The hex conversion reads HV_DIGEST_BYTES
// bytes from the second byte on, so the array needs at least one byte more than that.
std::string hvDigestPassword(const char* password) {
  std::uint8_t bytes[SECKFM_DIGEST_SIZE] = {};
  hvSECKFMCreatePassword(password ? password : "", bytes);
  char hex[HV_DIGEST_TEXT_SIZE] = "";
  // The first byte of the platform's digest is not part of the text.
  hvGetHexStringFromByteArray(bytes + 1, hex);
  // Writing through a volatile pointer keeps the compiler from dropping these stores as dead ones.
  volatile std::uint8_t* clear = bytes;
  for (std::size_t i = 0; i < sizeof bytes; ++i) clear[i] = 0;
  return hex;
}

std::string hvLoginCacheKey(const std::string& user, const char* password) {
  struct ProcessKey {
    std::array<unsigned char, 32> bytes{};
    bool ok = RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) == 1;
  };
  // Drawn once, on the first call, so keys are comparable only within one process. If the draw
  // fails, every later call returns the empty string too.
  static const ProcessKey key;
  if (!key.ok) return {};
  // The name goes in folded and ended by a NUL, so that names differing in case share a key and no name and
  // password pair runs into another.
  const char* clear = password ? password : "";
  std::string message = os::text::lower(user);
  message.reserve(message.size() + 1 + std::strlen(clear));  // no copy of the password is left behind
  message.push_back('\0');
  message.append(clear);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  const bool made =
      HMAC(EVP_sha256(), key.bytes.data(), static_cast<int>(key.bytes.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &length) != nullptr;
  // Wiped before the result is tested, so a failed HMAC leaves no password in the buffer either.
  OPENSSL_cleanse(message.data(), message.size());
  if (!made) return {};
  std::string hex = os::text::hex(std::string_view(reinterpret_cast<const char*>(mac), length));
  OPENSSL_cleanse(mac, sizeof mac);
  return hex;
}

bool HvLoginCache::Folded::operator()(const std::string& a, const std::string& b) const {
  return os::text::icompare(a, b) < 0;
}

// Returns the stored entry itself, so the pointer is usable only until that entry is erased. With
// cacheMs 1000, an entry verified at 5000 is returned at 5999 and erased at 6000.
HvLoginCache::Entry* HvLoginCache::Find(const std::string& user, const std::string& digest,
                                        std::uint64_t now) {
  auto it = entries_.find(user + digest);
  if (it == entries_.end()) return nullptr;
  if (now - it->second.verifiedAtMs < policy_.cacheMs) return &it->second;
  entries_.erase(it);
  return nullptr;
}

void HvLoginCache::Remember(const std::string& user, const std::string& digest,
                            std::vector<std::string> names, ACCESS_TYPE level, std::uint64_t now) {
  entries_[user + digest] = Entry{user, std::move(names), level, now};
}

void HvLoginCache::Forget(const std::string& user, const std::string& digest) {
  entries_.erase(user + digest);
}

namespace {
// The pair's key: no address holds a NUL, so no address and name run into another pair.
std::string pairKey(const std::string& peer, const std::string& user) {
  std::string key = peer;
  key.push_back('\0');
  return key + user;
}
}  // namespace

// Either hold is enough, and asking records nothing. A hold is over once now equals heldUntil.
bool HvLoginCache::HeldBack(const std::string& peer, const std::string& user, std::uint64_t now) const {
  auto pair = pairs_.find(pairKey(peer, user));
  if (pair != pairs_.end() && now < pair->second.heldUntil) return true;
  auto address = peers_.find(peer);
  return address != peers_.end() && now < address->second.heldUntil;
}

void HvLoginCache::Failed(const std::string& peer, const std::string& user, std::uint64_t now) {
  // Drops the name's entries under every digest, letter case ignored, so its next login has to be
  // verified again.
  for (auto it = entries_.begin(); it != entries_.end();) {
    it = os::text::iequal(it->second.user, user) ? entries_.erase(it) : std::next(it);
  }
  Failures& f = pairs_[pairKey(peer, user)];
  f.times.push_back(now);
  while (!f.times.empty() && now - f.times.front() > policy_.failureWindowMs) f.times.pop_front();
  // With maxFailures 3, a window of 1000 and a hold of 5000, failures at 100, 400 and 900 hold the
  // pair until 5900. Clearing the times makes the count start over.
  if (f.times.size() >= policy_.maxFailures) {
    f.heldUntil = now + policy_.holdMs;
    f.times.clear();
  }
  PeerFailures& p = peers_[peer];
  // One name failing repeatedly counts once for the address and only has its time renewed; the
  // limit is on different names.
  p.names[user] = now;
  for (auto it = p.names.begin(); it != p.names.end();)
    it = now - it->second > policy_.failureWindowMs ? p.names.erase(it) : std::next(it);
  if (p.names.size() >= policy_.maxNamesPerPeer) {
    p.heldUntil = now + policy_.holdMs;
    p.names.clear();
  }
  forgetQuiet(now);
}

void HvLoginCache::forgetQuiet(std::uint64_t now) {
  // Old records of quiet addresses and names need no memory.
  const auto stale = [&](std::uint64_t last) { return now - last > policy_.failureWindowMs; };
  for (auto it = pairs_.begin(); it != pairs_.end();) {
    const Failures& f = it->second;
    // Times are appended in call order, so the last is the newest, and a running hold keeps the
    // record even though its times were cleared.
    const bool quiet = now >= f.heldUntil && (f.times.empty() || stale(f.times.back()));
    it = quiet ? pairs_.erase(it) : std::next(it);
  }
  for (auto it = peers_.begin(); it != peers_.end();) {
    const PeerFailures& p = it->second;
    const bool quiet = now >= p.heldUntil && std::all_of(p.names.begin(), p.names.end(),
                                                         [&](const auto& n) { return stale(n.second); });
    it = quiet ? peers_.erase(it) : std::next(it);
  }
}
