// keys: the key pairs that prove names on connections between machines (Ed25519 through OpenSSL). A private
// key lives in a key file only its owner can read; the public key is the "PublicKey" item of the owner's
// Server or Person document, as 64 hexadecimal digits.
#pragma once
#include <quillo/qstatus.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/private.h"

namespace quillo::net {

// The item of a Server or Person document that holds its public key.
inline constexpr char kPublicKeyItem[] = "PublicKey";

// A private key, loaded; shared by the connections that sign with it.
class QUILLO_PRIVATE SigningKey {
 public:
  ~SigningKey();
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;
  // The key in PEM (PKCS #8) text; null when it is not an Ed25519 private key.
  static std::shared_ptr<const SigningKey> fromPem(std::string_view pem);
  // The signature of `message`, in hexadecimal ("" when signing fails).
  std::string sign(std::string_view message) const;
  // The public half, in hexadecimal.
  const std::string& publicKey() const { return public_; }

 private:
  explicit SigningKey(void* pkey);
  void* pkey_;  // EVP_PKEY
  std::string public_;
};

// A new key pair: the private key in PEM text, the public key in hexadecimal; nullopt when the system's
// random source fails.
struct KeyPair {
  std::string privatePem;
  std::string publicKey;
};
QUILLO_PRIVATE std::optional<KeyPair> newKeyPair();
// Writes a new key file, mode 0600 (readable by its owner alone): written to a temporary name and renamed,
// so a reader never sees half of one. QERR_FILE_IO when it cannot be written.
QUILLO_PRIVATE QSTATUS writeKeyFile(const std::string& path, const std::string& privatePem);
// The key of a key file, read again only when the file changed; null when it is missing, unreadable, or
// readable by others than its owner (a key others may read proves nothing).
QUILLO_PRIVATE std::shared_ptr<const SigningKey> loadKeyFile(const std::string& path);
// The key this process proves its name with: the file its settings name in "KeyFileName" (relative to the
// data directory); null when none is named or it cannot be loaded.
QUILLO_PRIVATE std::shared_ptr<const SigningKey> ownKey();

// Whether a text is a public key as a "PublicKey" item holds it: 64 hexadecimal digits (either case).
QUILLO_PRIVATE bool isPublicKey(std::string_view hex);

// Whether `signature` (hexadecimal) is the signature of `message` under `publicKey` (hexadecimal).
QUILLO_PRIVATE bool verifySignature(std::string_view publicKey, std::string_view message,
                                    std::string_view signature);

}  // namespace quillo::net
