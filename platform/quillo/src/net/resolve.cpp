// resolve: servers of other machines and the public keys of names, found through their Server and Person
// documents in the address books.
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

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
    // by its absolute path: the same name below another data directory (a runtime started anew on other
    // settings) is another book
    const std::string file = !b.empty() && b[0] == '/' ? b : rt::dataDirectory() + "/" + b;
    BookStamp s{file};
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

// The Server documents, and the public key of each name, as the address books stood when they were read:
// one pass over their documents, then every look-up is one in memory until a book changes.
struct Index {
  std::vector<BookStamp> books;
  int64_t readAt = 0;
  struct ServerDoc {
    std::string canonical, commonName;  // folded
    std::optional<Endpoint> endpoint;   // none when the document gives the server no address
  };
  std::vector<ServerDoc> servers;  // in book and note order: the first that names a server decides
  struct Key {
    std::string key;
    bool conflicting = false;  // two documents give the name different keys
  };
  std::map<std::string, Key> keys;  // by the folded canonical name
};

// The address, port and key of a Server document: the values at the position of its first "Ports" value
// that begins with "TCPIP"; none when that position lacks a usable address or port.
std::optional<Endpoint> endpointOf(const std::string& serverName, const std::vector<store::Item>& items) {
  auto ports = names::itemTexts(items, "Ports");
  auto addresses = names::itemTexts(items, "NetAddresses");
  auto numbers = names::itemTexts(items, "NetPorts");
  for (size_t i = 0; i < ports.size(); ++i) {
    if (ports[i].compare(0, 5, "TCPIP") != 0) continue;
    if (i >= addresses.size() || i >= numbers.size() || addresses[i].empty()) return std::nullopt;
    const std::string& n = numbers[i];
    if (n.empty() || n.size() > 5 || n.find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;
    unsigned long port = std::stoul(n);
    if (port == 0 || port > 65535) return std::nullopt;
    auto key = names::itemTexts(items, kPublicKeyItem);
    return Endpoint{names::canonicalize(serverName),      addresses[i], static_cast<uint16_t>(port), "", "",
                    key.empty() ? std::string() : key[0], false};
  }
  return std::nullopt;
}

// Every document that names a name (a Person document by "FullName", a Server document by "ServerName")
// must give it the same key.
void addKeys(Index& index, const std::vector<std::string>& namesGiven,
             const std::vector<store::Item>& items) {
  auto k = names::itemTexts(items, kPublicKeyItem);
  if (k.empty() || k[0].empty()) return;
  std::vector<std::string> named;
  for (const auto& n : namesGiven) named.push_back(fold(names::canonicalize(n)));
  std::sort(named.begin(), named.end());
  named.erase(std::unique(named.begin(), named.end()), named.end());
  for (auto& n : named) {
    Index::Key& e = index.keys[std::move(n)];
    if (!e.key.empty() && e.key != k[0]) e.conflicting = true;
    e.key = k[0];
  }
}

void readIndex(Index& index) {
  names::forEachBookDocument([&](std::string_view form, const std::vector<store::Item>& items) {
    if (equalFolded(form, "Person")) {
      addKeys(index, names::itemTexts(items, "FullName"), items);
    } else if (equalFolded(form, "Server")) {
      auto sn = names::itemTexts(items, "ServerName");
      addKeys(index, sn, items);
      if (!sn.empty())
        index.servers.push_back(
            {fold(names::canonicalize(sn[0])), fold(names::commonName(sn[0])), endpointOf(sn[0], items)});
    }
  });
}

std::mutex g_mu;      // guards g_index
std::mutex g_readMu;  // one reading of the books at a time
std::shared_ptr<const Index> g_index;

// The index as the books stand: read again when one changed since, or changed so lately that a change in
// the same tick of the file system's clock could still be unseen. A reading that began after this call
// sees every change before it, so a caller that waited for another thread's reading takes that one.
std::shared_ptr<const Index> currentIndex() {
  const int64_t asked = wallNs();
  const std::vector<BookStamp> now = bookStamps();
  auto fresh = [&](const std::shared_ptr<const Index>& i) {
    return i && ((i->books == now && settled(i->books, i->readAt)) || i->readAt >= asked);
  };
  {
    std::lock_guard lk(g_mu);
    if (fresh(g_index)) return g_index;
  }
  std::lock_guard reading(g_readMu);
  {
    std::lock_guard lk(g_mu);
    if (fresh(g_index)) return g_index;
  }
  auto index = std::make_shared<Index>();
  index->readAt = wallNs();
  index->books = bookStamps();
  readIndex(*index);
  std::lock_guard lk(g_mu);
  g_index = index;
  return index;
}

}  // namespace

QSTATUS lookupServerDocument(std::string_view server, Endpoint& out) {
  if (server.empty()) return QERR_NO_PATH_TO_SERVER;
  const auto index = currentIndex();
  // Any name form, a flat name by the common name too (as registrations are matched).
  const std::string wanted = fold(names::canonicalize(server));
  const bool flat = server.find('/') == std::string_view::npos && server.find('=') == std::string_view::npos;
  const std::string cn = flat ? fold(server) : std::string();
  for (const auto& s : index->servers)
    if (s.endpoint && (s.canonical == wanted || (flat && s.commonName == cn))) {
      out = *s.endpoint;
      return 0;
    }
  return QERR_NO_PATH_TO_SERVER;
}

std::string publicKeyOf(std::string_view identity) {
  if (identity.empty()) return {};
  const auto index = currentIndex();
  auto it = index->keys.find(fold(identity));
  return it == index->keys.end() || it->second.conflicting ? std::string() : it->second.key;
}

}  // namespace quillo::net
