// access: who may use a server's remote console, and the name tests of its checks.
#include <string>

#include "names/names.h"
#include "net/net.h"
#include "os/text.h"
#include "runtime/runtime.h"
#include "store/db.h"

namespace quillo::net {

namespace {

// The Administrator entries of this server's Server documents in its address books.
std::vector<std::string> serverDocumentAdministrators() {
  std::vector<std::string> admins;
  std::string self = rt::identity();
  names::forEachBookDocument("Server", [&](const std::vector<store::Item>& items) {
    auto sn = names::itemTexts(items, "ServerName");
    if (sn.empty() || !names::namesMatch(sn[0], self)) return;
    // Written either as a list or as one text with "; " between the names.
    for (const auto& a : names::itemTexts(items, "Administrator"))
      for (auto& n : os::text::splitList(a, ",;")) admins.push_back(std::move(n));
  });
  return admins;
}

}  // namespace

bool namesMatch(std::string_view a, std::string_view b) {
  return names::namesMatch(a, b);
}

bool nameListed(std::string_view list, std::string_view identity) {
  for (const auto& n : os::text::splitList(list, ",;"))
    if (names::namesMatch(n, identity)) return true;
  return false;
}

bool isConsoleAdministrator(std::string_view identity) {
  if (identity.empty()) return false;
  std::vector<std::string> admins = serverDocumentAdministrators();
  if (auto s = rt::setting("Administrators"))
    for (auto& n : os::text::splitList(*s, ",;")) admins.push_back(std::move(n));
  if (admins.empty()) return false;
  std::vector<std::string> holders{std::string(identity)};
  for (auto& g : names::groupsOf(identity)) holders.push_back(std::move(g));
  for (const auto& h : holders)
    for (const auto& a : admins)
      if (names::namesMatch(h, a)) return true;
  return false;
}

}  // namespace quillo::net
