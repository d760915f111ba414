// handshake: the proofs of both ends of a connection between machines and the serving end's state.
#include "net/handshake.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <quillo/qstatus.h>

#include "net/net.h"
#include "os/text.h"

namespace quillo::net {

namespace {

// The peer gets the same single field whichever check failed; the reason goes no further than
// `why`.
std::vector<std::string> refused(bool& keep) {
  keep = false;
  return {std::to_string(QERR_REQUEST_REJECTED)};
}

// A signature is 128 hexadecimal digits, a domain proof 64: anything longer is not looked at.
constexpr size_t kMaxProof = 128;

}  // namespace

std::string transcript(std::string_view role, std::string_view serverNonce, std::string_view clientNonce,
                       std::string_view identity, std::string_view server) {
  std::string msg;
  // Both ends must join the parts in this order, or no signature or proof matches. The separator
  // after each part keeps the boundaries apart: "ab", "c" and "a", "bc" give different bytes. The
  // role keeps a client's signature from passing as a server's.
  for (std::string_view part : {std::string_view(kMagic), role, serverNonce, clientNonce, identity, server}) {
    msg.append(part);
    msg += kSep;
  }
  return msg;
}

std::string domainProof(std::string_view domainKey, std::string_view transcript) {
  // An empty result is no proof: authenticate refuses an empty domain key before it compares, and
  // serverProven skips the comparison.
  if (domainKey.empty()) return {};
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), domainKey.data(), static_cast<int>(domainKey.size()),
            reinterpret_cast<const unsigned char*>(transcript.data()), transcript.size(), mac, &len))
    return {};
  return os::text::hex(std::string_view(reinterpret_cast<const char*>(mac), len));
}

// The narrow alphabet also bounds what a peer can put into the transcript; upper-case digits are
// refused.
bool validNonce(std::string_view nonce) {
  if (nonce.size() < 32 || nonce.size() > 128) return false;
  for (char c : nonce)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Keeps both nonces for the AUTH that must follow. A nonce already waiting or a finished handshake
// makes a second HELLO fail.
std::vector<std::string> ServerHandshake::hello(const Context& ctx, const std::vector<std::string>& args,
                                                bool& keep) {
  // one handshake per connection, and none on a server that serves no other machine
  if (ctx.domainKey.empty() || authenticated_ || !serverNonce_.empty() || args.size() != 1 ||
      !validNonce(args[0]))
    return refused(keep);
  clientNonce_ = args[0];
  serverNonce_ = newToken() + newToken();
  // Two tokens must give 64 characters together; a shorter result means one could not be made.
  if (serverNonce_.size() != 64) return refused(keep);
  keep = true;
  return {"0", serverNonce_, std::string(ctx.server)};
}

std::vector<std::string> ServerHandshake::authenticate(const Context& ctx, std::string_view identity,
                                                       const std::vector<std::string>& args, bool& keep,
                                                       std::string& why) {
  // A nonce answers one proof, right or wrong.
  const std::string nonce = std::move(serverNonce_);
  // A moved-from string has no specified content, so the clear is what makes a second AUTH find no
  // nonce. It comes before the checks, so a refused attempt uses the nonce up as well.
  serverNonce_.clear();
  why.clear();
  if (authenticated_ || nonce.empty() || ctx.domainKey.empty()) {
    why = "no HELLO before it";
    return refused(keep);
  }
  // Sizes are checked before any hashing or decoding is spent on the arguments.
  if (args.size() != 2 || args[0].size() > kMaxProof || args[1].size() > kMaxProof || identity.empty()) {
    why = "a malformed AUTH";
    return refused(keep);
  }
  // Built from this end's own nonces and server name, not from anything in `args`, so a proof made
  // for another connection, name or server does not match.
  const std::string mine = transcript(kClientRole, nonce, clientNonce_, identity, ctx.server);
  // the domain first: it costs less than a signature, and a stranger learns nothing of the names
  if (!tokensEqual(args[1], domainProof(ctx.domainKey, mine))) {
    why = "no proof of the domain key";
    return refused(keep);
  }
  // An unset lookup counts as no key; calling an empty std::function would throw.
  const std::string key = ctx.publicKeyOf ? ctx.publicKeyOf(identity) : std::string();
  if (key.empty()) {
    why = "no single key of " + std::string(identity) + " in the address books";
    return refused(keep);
  }
  if (!verifySignature(key, mine, args[0])) {
    why = "a signature that is not " + std::string(identity) + "'s";
    return refused(keep);
  }
  // The server signs before any state changes, so a failure to sign leaves the connection
  // unauthenticated.
  const std::string theirs = transcript(kServerRole, nonce, clientNonce_, identity, ctx.server);
  const std::string signature = ctx.key ? ctx.key->sign(theirs) : std::string();
  if (signature.empty()) {
    why = "this server has no key to answer with";
    return refused(keep);
  }
  // Reached only when both proofs hold and the answer is signed. The key is kept with the name for
  // stillProven to compare.
  authenticated_ = true;
  identity_ = std::string(identity);
  key_ = key;
  keep = true;
  return {"0", signature, domainProof(ctx.domainKey, theirs)};
}

// Asks the lookup again on each call. A removed key comes back as "", which cannot equal `key_`,
// because authenticate refuses an empty key.
bool ServerHandshake::stillProven(const Context& ctx) const {
  return authenticated_ && ctx.publicKeyOf && ctx.publicKeyOf(identity_) == key_;
}

std::vector<std::string> clientProof(const SigningKey& key, std::string_view domainKey,
                                     std::string_view serverNonce, std::string_view clientNonce,
                                     std::string_view identity, std::string_view server) {
  const std::string mine = transcript(kClientRole, serverNonce, clientNonce, identity, server);
  // The order is the one authenticate reads: signature first, then domain proof. If signing fails
  // the first field is empty, and the server refuses it.
  return {key.sign(mine), domainProof(domainKey, mine)};
}

// `results` are the fields after the status, so exactly two: signature and domain proof.
bool serverProven(const std::vector<std::string>& results, std::string_view serverKey,
                  std::string_view domainKey, std::string_view serverNonce, std::string_view clientNonce,
                  std::string_view identity, std::string_view server) {
  if (results.size() != 2) return false;
  const std::string theirs = transcript(kServerRole, serverNonce, clientNonce, identity, server);
  // a server that cannot answer in kind is not the one the address book names: nothing it says is taken
  if (!verifySignature(serverKey, theirs, results[0])) return false;
  // Without a domain key the client relies on the signature alone; with one, both must hold.
  return domainKey.empty() || tokensEqual(results[1], domainProof(domainKey, theirs));
}

}  // namespace quillo::net
