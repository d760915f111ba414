// handshake: how a program of another machine proves the domain key on a connection. The server sends a
// fresh nonce; the client answers with an HMAC-SHA256 under the key over both nonces, its identity and the
// server's name; the server answers with its own HMAC, so each side knows the other holds the key. The key
// itself never travels, and a nonce is taken once: an answer seen on one connection is worth nothing on
// another.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "net/net.h"

namespace quillo::net {

std::string handshakeProof(std::string_view key, std::string_view role, std::string_view serverNonce,
                           std::string_view clientNonce, std::string_view identity, std::string_view server) {
  if (key.empty()) return {};
  std::string msg;
  for (std::string_view part : {std::string_view(kMagic), role, serverNonce, clientNonce, identity, server}) {
    msg.append(part);
    msg += kSep;
  }
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), mac, &len))
    return {};
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += hex[mac[i] >> 4];
    out += hex[mac[i] & 15];
  }
  return out;
}

bool validNonce(std::string_view nonce) {
  if (nonce.size() < 32 || nonce.size() > 128) return false;
  for (char c : nonce)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace quillo::net
