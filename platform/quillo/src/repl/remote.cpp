// remote: finding another server for the store and carrying its database verbs to that server. Installed as
// the store's locator and transport when the library loads.
#include <quillo/qstatus.h>

#include <filesystem>

#include "net/net.h"
#include "runtime/runtime.h"
#include "store/db.h"

namespace fs = std::filesystem;

namespace quillo::repl {

namespace {

bool sameDirectory(const std::string& a, const std::string& b) {
  std::error_code ec;
  if (fs::equivalent(a, b, ec)) return true;
  return fs::path(a).lexically_normal() == fs::path(b).lexically_normal();
}

// The one locator: a server registered on this machine, else the Server document of the address books.
QSTATUS locateServer(std::string_view server, store::RemoteServer& out) {
  out = store::RemoteServer{};
  net::Endpoint ep;
  if (QSTATUS st = net::resolveEndpoint(server, ep)) return st;
  // The registration of this process's own data directory is the local server, whatever name form was used.
  if (ep.local && sameDirectory(ep.datadir, rt::dataDirectory())) return 0;
  if (QSTATUS st = net::serverServes(ep.name)) return st;
  out.name = ep.name;
  return 0;
}

QSTATUS sendVerb(std::string_view server, net::Verb verb, const std::vector<std::string>& args,
                 std::vector<std::string>& results) {
  return net::request(server, verb, args, 0, results);
}

// Installed before any call of the library can open a database: static initialisation of the library.
[[maybe_unused]] const bool kInstalled =
    (store::setServerLocator(locateServer), store::setRemoteTransport(sendVerb), true);

}  // namespace

}  // namespace quillo::repl
