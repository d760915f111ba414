// resolve: servers of other machines and the public keys of names, found through their Server and Person
// documents in the address books.
#include <sys/stat.h>

#include <map>
#include <mutex>

#include "base/fold.h"
#include "names/names.h"
#include "net/keys.h"
#include "net/net.h"
#include "os/text.h"
#include "runtime/runtime.h"

namespace quillo::net {

namespace {

// An address book is known unchanged while its file and write-ahead log keep size and time; a time within
// the last tick of the file system's clock may still move unseen, so it is not trusted.
struct BookStamp {
  std::string path;
  int64_t size = -1, mtimeNs = -1, walSize = -1, walNs = -1;
  bool operator==(const BookStamp&) const = default;
};

std::pair<int64_t, int64_t> fileStamp(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {-1, -1};
  return {st.st_size, int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec};
}

std::vector<BookStamp> bookStamps() {
  std::vector<BookStamp> out;
  for (const auto& b : names::addressBooks()) {
    BookStamp s{b};
    const std::string file = !b.empty() && b[0] == '/' ? b : rt::dataDirectory() + "/" + b;
    std::tie(s.size, s.mtimeNs) = fileStamp(file);
    std::tie(s.walSize, s.walNs) = fileStamp(file + "-wal");
    out.push_back(std::move(s));
  }
  return out;
}

int64_t wallNs() {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

bool settled(const std::vector<BookStamp>& stamps, int64_t readAt) {
  constexpr int64_t kSettleNs = 100'000'000;
  for (const auto& s : stamps)
    if (s.mtimeNs + kSettleNs >= readAt || (s.walNs >= 0 && s.walNs + kSettleNs >= readAt)) return false;
  return true;
}

// What the address books said of a name, as they stood when it was read.
struct Found {
  std::vector<BookStamp> books;
  int64_t readAt = 0;
  std::optional<Endpoint> endpoint;  // a server's: none when no document gives the server an address
  std::string key;                   // a name's public key
};

std::mutex g_mu;
constexpr size_t kMaxCached = 4096;

// The entry of `key` (kind and folded name), read again by `read` when the books changed since.
template <class Read>
const Found& cached(const std::string& key, Read read) {
  std::vector<BookStamp> now = bookStamps();
  static auto* m = new std::map<std::string, Found>;
  if (m->size() >= kMaxCached && !m->count(key)) m->clear();
  Found& f = (*m)[key];
  if (!(f.readAt && f.books == now && settled(f.books, f.readAt))) {
    f.readAt = wallNs();
    f.books = std::move(now);
    read(f);
  }
  return f;
}

std::optional<Endpoint> readServerDocument(std::string_view wanted) {
  std::optional<Endpoint> found;
  names::forEachBookDocument("Server", [&](const std::vector<store::Item>& items) {
    if (found) return;
    auto sn = names::itemTexts(items, "ServerName");
    if (sn.empty()) return;
    // Any name form, a flat name by the common name (as registrations are matched).
    bool flat = wanted.find('/') == std::string_view::npos && wanted.find('=') == std::string_view::npos;
    if (!names::namesMatch(sn[0], wanted) && !(flat && equalFolded(wanted, names::commonName(sn[0])))) return;
    auto ports = names::itemTexts(items, "Ports");
    auto addresses = names::itemTexts(items, "NetAddresses");
    auto numbers = names::itemTexts(items, "NetPorts");
    for (size_t i = 0; i < ports.size(); ++i) {
      if (ports[i].compare(0, 5, "TCPIP") != 0) continue;
      if (i >= addresses.size() || i >= numbers.size() || addresses[i].empty()) return;
      const std::string& n = numbers[i];
      if (n.empty() || n.size() > 5 || n.find_first_not_of("0123456789") != std::string::npos) return;
      unsigned long port = std::stoul(n);
      if (port == 0 || port > 65535) return;
      auto key = names::itemTexts(items, kPublicKeyItem);
      found =
          Endpoint{names::canonicalize(sn[0]),           addresses[i], static_cast<uint16_t>(port), "", "",
                   key.empty() ? std::string() : key[0], false};
      return;
    }
  });
  return found;
}

// Every document that names the identity must give the same key.
std::string readPublicKey(std::string_view identity) {
  std::string key;
  bool conflicting = false;
  auto take = [&](const std::vector<store::Item>& items, std::string_view nameItem) {
    bool named = false;
    for (const auto& n : names::itemTexts(items, nameItem))
      if (equalFolded(names::canonicalize(n), identity)) named = true;
    if (!named) return;
    auto k = names::itemTexts(items, kPublicKeyItem);
    if (k.empty() || k[0].empty()) return;
    if (!key.empty() && key != k[0]) conflicting = true;
    key = k[0];
  };
  names::forEachBookDocument("Person", [&](const auto& items) { take(items, "FullName"); });
  names::forEachBookDocument("Server", [&](const auto& items) { take(items, "ServerName"); });
  return conflicting ? std::string() : key;
}

}  // namespace

QSTATUS lookupServerDocument(std::string_view server, Endpoint& out) {
  if (server.empty()) return QERR_NO_PATH_TO_SERVER;
  std::lock_guard lk(g_mu);
  const Found& f =
      cached("S" + os::text::asciiLower(server), [&](Found& e) { e.endpoint = readServerDocument(server); });
  if (!f.endpoint) return QERR_NO_PATH_TO_SERVER;
  out = *f.endpoint;
  return 0;
}

std::string publicKeyOf(std::string_view identity) {
  if (identity.empty()) return {};
  std::lock_guard lk(g_mu);
  return cached("K" + os::text::asciiLower(identity), [&](Found& e) { e.key = readPublicKey(identity); }).key;
}

}  // namespace quillo::net
