// The frames a peer of another machine sends before it is authenticated: any bytes, cut into frames as the
// server reads them and taken by the serving end of the handshake. Every reply is a refusal that ends the
// connection or a success that keeps it, and no bytes make a connection authenticated: the only name with a
// key here is one whose private key the input cannot hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "net/handshake.h"
#include "net/net.h"

using namespace quillo::net;

namespace {

const SigningKey& serverKey() {
  static std::shared_ptr<const SigningKey> k = SigningKey::fromPem(newKeyPair()->privatePem);
  return *k;
}
const std::string& knownKey() {
  static std::string k = newKeyPair()->publicKey;
  return k;
}

// One frame's fields, as the server's connection takes them before authentication.
bool take(ServerHandshake& h, const std::vector<std::string>& req) {
  if (req.size() < 4 || req[0] != kMagic) return false;
  const auto verb = verbNamed(req[3]);
  if (!verb || row(*verb).least != Least::Anyone) return false;
  const std::vector<std::string> args(req.begin() + 4, req.end());
  ServerHandshake::Context ctx{"CN=Fuzz/O=Test", "domain", &serverKey(), [](std::string_view identity) {
                                 return identity == "CN=Known/O=Test" ? knownKey() : std::string();
                               }};
  bool keep = false;
  std::string why;
  std::vector<std::string> reply =
      *verb == Verb::Hello ? h.hello(ctx, args, keep) : h.authenticate(ctx, req[2], args, keep, why);
  const bool refused = reply.size() == 1 && reply[0] == "2573";
  const bool accepted = !reply.empty() && reply[0] == "0";
  if (refused == keep || refused == accepted) std::abort();
  if (*verb == Verb::Hello && accepted && (reply.size() != 3 || !validNonce(reply[1]))) std::abort();
  // a signature of the known name would have to come from its private key, which nothing here holds
  if (h.authenticated()) std::abort();
  return keep;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ServerHandshake h;
  FrameAssembler frame;
  const char* bytes = reinterpret_cast<const char*>(data);
  for (std::size_t at = 0; at < size;) {
    at += frame.feed(bytes + at, size - at);
    if (frame.state() == FrameAssembler::State::Bad) return 0;
    if (frame.state() != FrameAssembler::State::Done) return 0;
    std::vector<std::string> fields;
    if (!frame.fields(fields) || !take(h, fields)) return 0;  // the connection ends
    frame.reset();
  }
  return 0;
}
