// The frames a peer of another machine sends before it is authenticated: any bytes, cut into frames as the
// server reads them and taken by the serving end of the handshake. Every reply is a refusal that ends the
// connection or a success that keeps it. An AUTH field "*" stands for the proof a member of the domain (the
// domain proof) or the holder of the known name's key (the signature) would send, so that the checks behind
// the domain proof are reached too: a connection is authenticated only with both, for the known name, and
// then the server's answer proves the server's name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "net/handshake.h"
#include "net/net.h"

using namespace quillo::net;

namespace {

constexpr char kServer[] = "CN=Fuzz/O=Test";
constexpr char kKnown[] = "CN=Known/O=Test";
constexpr char kDomain[] = "domain";

const SigningKey& serverKey() {
  static std::shared_ptr<const SigningKey> k = SigningKey::fromPem(newKeyPair()->privatePem);
  return *k;
}
const SigningKey& knownKey() {
  static std::shared_ptr<const SigningKey> k = SigningKey::fromPem(newKeyPair()->privatePem);
  return *k;
}

struct Connection {
  ServerHandshake h;
  std::string clientNonce, serverNonce;  // of the last HELLO answered
};

// One frame's fields, as the server's connection takes them before authentication.
bool take(Connection& c, const std::vector<std::string>& req) {
  if (req.size() < 4 || req[0] != kMagic) return false;
  const auto verb = verbNamed(req[3]);
  if (!verb || row(*verb).least != Least::Anyone) return false;
  std::vector<std::string> args(req.begin() + 4, req.end());
  const std::string& identity = req[2];
  const std::string mine = transcript(kClientRole, c.serverNonce, c.clientNonce, identity, kServer);
  bool signedByKnown = false, domainProven = false;
  if (*verb == Verb::Auth && args.size() == 2) {
    if (args[0] == "*") {
      args[0] = knownKey().sign(mine);
      signedByKnown = true;
    }
    if (args[1] == "*") {
      args[1] = domainProof(kDomain, mine);
      domainProven = true;
    }
  }
  ServerHandshake::Context ctx{kServer, kDomain, &serverKey(), [](std::string_view name) {
                                 return name == kKnown ? knownKey().publicKey() : std::string();
                               }};
  const bool before = c.h.authenticated();
  const bool fresh = !c.serverNonce.empty();
  bool keep = false;
  std::string why;
  std::vector<std::string> reply =
      *verb == Verb::Hello ? c.h.hello(ctx, args, keep) : c.h.authenticate(ctx, identity, args, keep, why);
  const bool refused = reply.size() == 1 && reply[0] == "2573";
  const bool accepted = !reply.empty() && reply[0] == "0";
  if (refused == keep || refused == accepted) std::abort();
  if (*verb == Verb::Hello) {
    if (accepted && (reply.size() != 3 || !validNonce(reply[1]) || reply[2] != kServer)) std::abort();
    if (accepted && before) std::abort();  // one handshake per connection
    c.clientNonce = accepted ? args[0] : "";
    c.serverNonce = accepted ? reply[1] : "";
    return keep;
  }
  const std::string nonce = std::move(c.serverNonce), clientNonce = std::move(c.clientNonce);
  c.serverNonce.clear();  // spent, right or wrong
  c.clientNonce.clear();
  if (refused && why.empty()) std::abort();  // a refusal says why, for the log
  // authenticated once, by the known name's key and the domain's proof on a fresh nonce, and by nothing else
  const bool earned = !before && fresh && signedByKnown && domainProven && identity == kKnown;
  if (accepted != earned || c.h.authenticated() != (before || earned)) std::abort();
  if (accepted && (c.h.identity() != kKnown ||
                   !serverProven(std::vector<std::string>(reply.begin() + 1, reply.end()),
                                 serverKey().publicKey(), kDomain, nonce, clientNonce, identity, kServer)))
    std::abort();
  return keep;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Connection c;
  FrameAssembler frame;
  const char* bytes = reinterpret_cast<const char*>(data);
  for (std::size_t at = 0; at < size;) {
    at += frame.feed(bytes + at, size - at);
    if (frame.state() == FrameAssembler::State::Bad) return 0;
    if (frame.state() != FrameAssembler::State::Done) return 0;
    std::vector<std::string> fields;
    if (!frame.fields(fields) || !take(c, fields)) return 0;  // the connection ends
    frame.reset();
  }
  return 0;
}
