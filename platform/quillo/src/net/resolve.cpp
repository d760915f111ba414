// resolve: servers of other machines, found through their Server documents in the address books.
#include <sys/stat.h>

#include <map>
#include <mutex>

#include "base/fold.h"
#include "names/names.h"
#include "net/net.h"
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
    std::tie(s.size, s.mtimeNs) = fileStamp(b);
    std::tie(s.walSize, s.walNs) = fileStamp(b + "-wal");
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

struct Found {
  std::vector<BookStamp> books;
  int64_t readAt = 0;
  std::optional<Endpoint> endpoint;  // none: no document gives the server an address
};

std::mutex g_mu;
std::map<std::string, Found>& cache() {
  static auto* m = new std::map<std::string, Found>;
  return *m;
}

std::optional<Endpoint> readServerDocument(const std::string& canon) {
  std::optional<Endpoint> found;
  names::forEachBookDocument("Server", [&](const std::vector<store::Item>& items) {
    if (found) return;
    auto sn = names::itemTexts(items, "ServerName");
    if (sn.empty() || !equalFolded(rt::canonicalName(sn[0]), canon)) return;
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
      found = Endpoint{canon, addresses[i], static_cast<uint16_t>(port), "", false};
      return;
    }
  });
  return found;
}

}  // namespace

QSTATUS lookupServerDocument(std::string_view server, Endpoint& out) {
  const std::string canon = rt::canonicalName(server);
  if (canon.empty()) return QERR_NO_PATH_TO_SERVER;
  std::vector<BookStamp> now = bookStamps();
  std::lock_guard lk(g_mu);
  Found& f = cache()[os::text::asciiLower(canon)];
  if (!(f.readAt && f.books == now && settled(f.books, f.readAt))) {
    f.readAt = wallNs();
    f.books = std::move(now);
    f.endpoint = readServerDocument(canon);
  }
  if (!f.endpoint) return QERR_NO_PATH_TO_SERVER;
  out = *f.endpoint;
  return 0;
}

}  // namespace quillo::net
