// handshake: how the two ends of a connection between machines prove their names, before any other request.
//
//   client  HELLO  client nonce                       server  0, server nonce, server name
//   client  AUTH   client signature, domain proof     server  0, server signature, domain proof
//
// Each end signs the transcript of the connection (its role, both nonces, the client's name, the server's
// name) with the private key of its name; the other end checks the signature against the public key that
// its own address books give that name. The domain key (ServerDomainKey), which every machine of the domain
// holds, admits a connection and never grants a name: its proof is an HMAC-SHA256 over the same transcript.
// A nonce is taken once, so nothing seen on one connection is worth anything on another.
#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/private.h"
#include "net/keys.h"

namespace quillo::net {

inline constexpr char kClientRole[] = "client";
inline constexpr char kServerRole[] = "server";

// What an end signs: "QSRV1", the role, both nonces, the client's and the server's name, each followed by
// 0x1F.
QUILLO_PRIVATE std::string transcript(std::string_view role, std::string_view serverNonce,
                                      std::string_view clientNonce, std::string_view identity,
                                      std::string_view server);
// HMAC-SHA256 under the domain key over a transcript, in hexadecimal ("" without a key).
QUILLO_PRIVATE std::string domainProof(std::string_view domainKey, std::string_view transcript);
// 32 to 128 lower-case hexadecimal digits.
QUILLO_PRIVATE bool validNonce(std::string_view nonce);

// The serving end of one connection's handshake. The connection is authenticated once AUTH is answered with
// status 0; every refusal is status 2573 with nothing else said, and the connection must then end.
class QUILLO_PRIVATE ServerHandshake {
 public:
  struct Context {
    std::string_view server;     // this server's canonical name
    std::string_view domainKey;  // "" serves no caller of another machine
    const SigningKey* key = nullptr;
    // The public key the address books give a canonical name; "" when none does, or several disagree.
    std::function<std::string(std::string_view identity)> publicKeyOf;
  };

  // HELLO: `args` the client nonce. The reply; `keep` false when the connection must end.
  std::vector<std::string> hello(const Context& ctx, const std::vector<std::string>& args, bool& keep);
  // AUTH for the canonical name `identity` the frame carries: `args` its signature and domain proof. A
  // refusal says in `why` what failed, for the server's log (never for the peer).
  std::vector<std::string> authenticate(const Context& ctx, std::string_view identity,
                                        const std::vector<std::string>& args, bool& keep, std::string& why);

  bool authenticated() const { return authenticated_; }
  // The proven name, once authenticated.
  const std::string& identity() const { return identity_; }
  // Whether the address books still give the proven name the key that proved it: a name whose key was
  // removed or replaced since is proven no longer, on this connection either.
  bool stillProven(const Context& ctx) const;

 private:
  std::string serverNonce_, clientNonce_, identity_, key_;
  bool authenticated_ = false;
};

// The client's side, after the server's HELLO reply: the AUTH arguments proving `identity` with `key`.
QUILLO_PRIVATE std::vector<std::string> clientProof(const SigningKey& key, std::string_view domainKey,
                                                    std::string_view serverNonce,
                                                    std::string_view clientNonce, std::string_view identity,
                                                    std::string_view server);
// Whether the server's AUTH results prove `server` by the public key of its Server document (and the domain
// key, when the client holds one).
QUILLO_PRIVATE bool serverProven(const std::vector<std::string>& results, std::string_view serverKey,
                                 std::string_view domainKey, std::string_view serverNonce,
                                 std::string_view clientNonce, std::string_view identity,
                                 std::string_view server);

}  // namespace quillo::net
