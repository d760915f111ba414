// access: who may use a server's remote console, and the name tests of its checks.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "names/names.h"
#include "net/net.h"
#include "os/text.h"
#include "runtime/runtime.h"
#include "store/db.h"
#include "store/dbpool.h"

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

// What an answer was read from, for each address book: the file and its data version, which any commit to
// it moves (and a copy over it in place).
struct BookState {
  std::string path;
  uint64_t identity = 0;
  store::DataVersion version;
  bool operator==(const BookState&) const = default;
};

// nullopt when a book's version could not be read: then no kept answer holds, nor is one kept.
std::optional<std::vector<BookState>> booksState() {
  std::vector<BookState> out;
  for (const auto& book : names::addressBooks()) {
    BookState b;
    bool serverHandle = false;
    if (store::resolvePath(book, true, b.path, serverHandle, nullptr, &b.identity) == 0 && !serverHandle &&
        b.identity) {
      std::optional<store::DataVersion> v = store::dataVersion(b.path, b.identity);
      if (!v) return std::nullopt;
      b.version = *v;
    } else {
      b = BookState{book};  // not there now: an answer read when it was there does not hold
    }
    out.push_back(std::move(b));
  }
  return out;
}

// The answers given, by identity, with what each was read from: a console request costs a look at each
// book's file and data version instead of a walk through every document of every book, twice.
struct Answer {
  std::vector<BookState> books;
  std::optional<std::string> setting;  // Administrators
  std::string self;
  bool administrator = false;
};
struct Answers {
  std::mutex mu;
  std::map<std::string, Answer> byIdentity;
};
constexpr size_t kKnownIdentities = 256;
Answers& answers() {
  static Answers* a = new Answers;  // lives as long as the process: handler threads may ask while it exits
  return *a;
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
  const std::optional<std::string> setting = rt::setting("Administrators");
  const std::string self = rt::identity();
  // Read before the books are: an answer is never kept under a state older than what it was read from.
  std::optional<std::vector<BookState>> books = booksState();
  Answers& known = answers();
  const std::string key(identity);
  if (books) {
    std::lock_guard lk(known.mu);
    if (auto it = known.byIdentity.find(key); it != known.byIdentity.end() && it->second.books == *books &&
                                              it->second.setting == setting && it->second.self == self)
      return it->second.administrator;
  }
  std::vector<std::string> admins = serverDocumentAdministrators();
  if (setting)
    for (auto& n : os::text::splitList(*setting, ",;")) admins.push_back(std::move(n));
  bool administrator = false;
  if (!admins.empty()) {
    std::vector<std::string> holders{key};
    for (auto& g : names::groupsOf(identity)) holders.push_back(std::move(g));
    for (const auto& h : holders)
      for (const auto& a : admins)
        if (names::namesMatch(h, a)) administrator = true;
  }
  if (!books) return administrator;
  std::lock_guard lk(known.mu);
  if (known.byIdentity.size() >= kKnownIdentities) known.byIdentity.clear();
  known.byIdentity[key] = Answer{std::move(*books), setting, self, administrator};
  return administrator;
}

}  // namespace quillo::net
