// security: the process identity and the password digest. Digests are compared in constant time, and a
// stored digest of another length never matches.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <quillo/qnames.h>

#include <cstring>
#include <string>

#include "os/text.h"
#include "runtime/runtime.h"

namespace {

constexpr int kIterations = 10000;
constexpr size_t kDigestLen = 48;
constexpr uint8_t kScheme = 0x01;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

extern "C" {

QUILLO_API QSTATUS SECKFMGetUserName(char* out) {
  if (!out) return QERR_BAD_ARG;
  os::text::copyTo(out, 256, quillo::rt::identity());
  return 0;
}

QUILLO_API QSTATUS SECKFMUserInfo(uint16_t selector, char* name, uint32_t* extra) {
  if (selector != SECKFM_USERINFO_NAME || !name) return QERR_BAD_ARG;
  os::text::copyTo(name, 256, quillo::rt::identity());
  if (extra) *extra = 0;
  return 0;
}

QUILLO_API QSTATUS SECKFMCreatePassword(const char* password, uint8_t digest[49]) {
  if (!password || !digest) return QERR_BAD_ARG;
  // The salt is the installation's setting; the default only keeps digests comparable between processes
  // of an installation that has not set its own.
  std::string salt = quillo::rt::setting("PasswordSalt").value_or("quillo-password-v1");
  digest[0] = kScheme;
  if (PKCS5_PBKDF2_HMAC(password, static_cast<int>(std::strlen(password)),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                        kIterations, EVP_sha384(), static_cast<int>(kDigestLen), digest + 1) != 1) {
    std::memset(digest, 0, SECKFM_DIGEST_SIZE);
    return QERR_INTERNAL;
  }
  return 0;
}

QUILLO_API QBOOL qcPasswordMatches(const char* password, const char* storedDigest) {
  if (!password || !storedDigest) return 0;
  size_t n = std::strlen(storedDigest);
  // "(" + 96 hex digits + ")": any other length or shape is no digest of this scheme.
  if (n != 2 * kDigestLen + 2 || storedDigest[0] != '(' || storedDigest[n - 1] != ')') return 0;
  uint8_t stored[kDigestLen];
  for (size_t i = 0; i < kDigestLen; ++i) {
    int hi = hexValue(storedDigest[1 + 2 * i]), lo = hexValue(storedDigest[2 + 2 * i]);
    if (hi < 0 || lo < 0) return 0;
    stored[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  uint8_t d[SECKFM_DIGEST_SIZE];
  if (SECKFMCreatePassword(password, d)) return 0;
  return CRYPTO_memcmp(d + 1, stored, kDigestLen) == 0 ? 1 : 0;
}

}  // extern "C"
