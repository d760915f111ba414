// resolve: where each recipient of a message goes, from the "$Users" view of the local address books and the
// server's relay and echo settings.
#include <quillo/qnames.h>

#include <map>
#include <set>

#include "mail/mail.h"
#include "names/names.h"
#include "os/text.h"
#include "runtime/runtime.h"

namespace quillo::mail {
namespace {

// Items asked of every match, by index.
enum { kForm, kFullName, kMailServer, kMailFile, kMembers, kInternetAddress, kItemCount };
// The names are packed with a NUL between them, in the order of the enum above, since lookup()
// passes this block together with kItemCount. A new item has to go in the same place in both.
const char kItems[] = "Form\0FullName\0MailServer\0MailFile\0Members\0InternetAddress";

// Without a match, items stays empty. With one, lookup() fills it with kItemCount lists, some
// perhaps empty, so the enum values can index it directly.
struct Entry {
  uint16_t matches = 0;
  std::vector<std::vector<std::string>> items;  // of the first match
};

std::vector<std::string> matchTexts(const void* match, uint16_t item) {
  std::vector<std::string> out;
  char buf[1024];
  for (uint16_t v = 0;; ++v) {
    QSTATUS st = NAMEGetTextItem(match, item, v, buf, sizeof buf);
    if (st == QERR_NO_VALUE) continue;
    if (st) break;
    out.emplace_back(buf);
  }
  return out;
}

// The documents of the first address book that knows the name.
QSTATUS lookup(const std::string& name, Entry& out) {
  out = {};
  QMEMHANDLE h = 0;
  std::string names = name + '\0';
  QSTATUS st =
      NAMELookup(nullptr, QNAMELOOKUP_STOP_FIRST_BOOK, 1, "$Users", 1, names.data(), kItemCount, kItems, &h);
  if (st) return st;
  const void* buf = qcMemLock(h);
  const void* entry = buf ? qcLookupNextName(buf, nullptr, &out.matches) : nullptr;
  const void* match = entry && out.matches ? qcLookupNextMatch(entry, nullptr) : nullptr;
  if (match)
    for (uint16_t i = 0; i < kItemCount; ++i) out.items.push_back(matchTexts(match, i));
  if (buf) qcMemUnlock(h);
  qcMemFree(h);
  return 0;
}

// Gives "" both when there was no match and when the match lacks the item, so callers need no
// check of their own.
std::string first(const Entry& e, int item) {
  return e.items.size() > static_cast<size_t>(item) && !e.items[item].empty() ? e.items[item].front()
                                                                              : std::string();
}

bool isInternetAddress(std::string_view n) {
  return n.find('@') != std::string_view::npos && n.find('/') == std::string_view::npos;
}

// A mail file path below the data directory, ".qsf" added when it has no extension; "" when it leaves it.
std::string mailFilePath(std::string path) {
  for (char& c : path)
    if (c == '\\') c = '/';
  if (path.empty() || path.front() == '/') return {};
  size_t b = 0;
  // Compares whole segments with "..", so "a/../b" is refused while "a/x..y" is kept.
  while (b <= path.size()) {
    size_t e = path.find('/', b);
    if (path.compare(b, e == std::string::npos ? std::string::npos : e - b, "..") == 0) return {};
    if (e == std::string::npos) break;
    b = e + 1;
  }
  // The extension is looked for after the last slash, so a dot in a directory name does not count:
  // "mail.d/alee" becomes "mail.d/alee.qsf".
  std::string base = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  if (base.find('.') == std::string::npos) path += ".qsf";
  return path;
}

// Turns names into targets, recursing through groups. One Resolver serves all recipients of a
// message, so seen_ and done_ span them; it holds a reference to the rules, which must outlive it.
class Resolver {
 public:
  Resolver(const RoutingRules& rules) : rules_(rules) {}

  void resolve(const std::string& raw, int depth) {
    std::string name(os::text::trim(raw));
    // The name is marked as seen before its lookup, so a group that contains itself, directly or
    // through another group, ends here on the second visit.
    if (name.empty() || !seen_.insert(os::text::asciiLower(name)).second) return;
    Entry e;
    QSTATUS st = lookup(name, e);
    // Having no address book to ask is not a lookup failure: the entry stays empty, so Internet
    // addresses still route and other names end as not found.
    if (st && st != QERR_NO_NAMESPACE && st != QERR_NO_NAB) return fail(name, name, lookupFailure(st));
    bool person = e.matches == 1 && os::text::asciiEqual(first(e, kForm), "Person");
    if (isInternetAddress(name)) {
      // Tested before the relay, so mail to a local person's own Internet address stays inside
      // instead of going out and back.
      if (person && os::text::asciiEqual(first(e, kInternetAddress), name)) return toPerson(name, e);
      // A server with another server as its relay hands the address over before looking at
      // echoDomains; the echo and outbound choices below belong to the relay itself.
      if (!rules_.isRelay()) return add({Step::Transfer, name, name, rules_.relay, {}, {}});
      std::string domain = name.substr(name.rfind('@') + 1);
      for (const auto& d : rules_.echoDomains)
        if (os::text::asciiEqual(d, domain)) return add({Step::Echo, name, name, {}, {}, {}});
      return add({Step::Outbound, name, name, {}, {}, {}});
    }
    if (e.matches > 1) return fail(name, name, "Ambiguous name " + name);
    if (person) return toPerson(name, e);
    if (e.matches == 1 && os::text::asciiEqual(first(e, kForm), "Group")) {
      // nested groups end at the names already seen; the depth guard only stops a runaway address book
      if (depth < 64)
        for (const auto& m : e.items[kMembers]) resolve(m, depth + 1);
      return;
    }
    fail(name, name, "No matching Person or Group found for " + name);
  }

  std::vector<Target> targets;

 private:
  static std::string lookupFailure(QSTATUS st) {
    return "Unable to look up the recipient: " + statusText(st);
  }

  void toPerson(const std::string& name, const Entry& e) {
    // The full name becomes the target's address, so that several names of one person meet in
    // add().
    std::string full = first(e, kFullName).empty() ? name : first(e, kFullName);
    std::string server = first(e, kMailServer);
    if (server.empty()) return fail(name, full, "No mail server is named for " + name);
    if (!names::namesMatch(server, rules_.server))
      return add({Step::Transfer, name, full, names::canonicalize(server), {}, {}});
    std::string file = mailFilePath(first(e, kMailFile));
    if (file.empty()) return fail(name, full, "No mail file is named for " + name);
    add({Step::Deliver, name, full, {}, file, {}});
  }

  void fail(const std::string& name, const std::string& address, std::string reason) {
    add({Step::Fail, name, address, {}, {}, std::move(reason)});
  }

  // One target per final recipient: a person reached under two names gets the message once.
  void add(Target t) {
    // If "alee" and "Ann Lee" both have the full name "Ann Lee/Org", the second insert finds the
    // same step and address, and the target made for "alee" stands alone.
    if (!done_.insert({static_cast<int>(t.step), os::text::asciiLower(t.address)}).second) return;
    targets.push_back(std::move(t));
  }

  const RoutingRules& rules_;
  std::set<std::string> seen_;
  std::set<std::pair<int, std::string>> done_;
};

}  // namespace

bool RoutingRules::isRelay() const {
  return relay.empty() || names::namesMatch(relay, server);
}

RoutingRules RoutingRules::fromSettings() {
  RoutingRules r;
  r.server = rt::identity();
  if (auto v = rt::setting("SMTPRelay"); v && !os::text::trim(*v).empty())
    r.relay = names::canonicalize(os::text::trim(*v));
  if (auto v = rt::setting("EchoDomains")) {
    for (std::string d : os::text::splitList(*v, ",;")) {
      // resolve() compares with the text after the last '@', so "@example.com" has to be kept as
      // "example.com".
      if (d.front() == '@') d.erase(0, 1);
      if (!d.empty()) r.echoDomains.push_back(d);
    }
  }
  return r;
}

// Targets come out in the order of the recipients, with a group's members in the place of the
// group.
std::vector<Target> resolveRecipients(const std::vector<std::string>& recipients, const RoutingRules& rules) {
  Resolver r(rules);
  for (const auto& n : recipients) r.resolve(n, 0);
  return std::move(r.targets);
}

}  // namespace quillo::mail
