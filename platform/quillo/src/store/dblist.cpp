// dblist: the database files of a server's data directory. Another server lists its own directory (verb
// DBLIST), so a client needs no view of that server's files.
#include <quillo/nquillo.h>
#include <quillo/qstatus.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "os/text.h"
#include "runtime/handles.h"
#include "runtime/runtime.h"
#include "store/db.h"

namespace fs = std::filesystem;

namespace quillo::store {

// Lists the files below the data directory whose kind bits match, and the C call underneath packs
// such a list into a memory block, taking it from this function or, for another server, from that
// server's DBLIST verb. Both routes fill the same vector of names, so the packing does not depend
// on where they came from.
QSTATUS listDatabaseFiles(const std::string& directory, uint16_t kinds, std::vector<std::string>& out) {
  out.clear();
  std::string sub = directory;
  std::replace(sub.begin(), sub.end(), '\\', '/');
  // Checked after the backslashes are turned, so "\x" is refused like "/x". Two dots in a row are
  // refused anywhere, even inside a name such as "a..b".
  if (sub.find("..") != std::string::npos || (!sub.empty() && sub[0] == '/')) return QERR_BAD_ARG;
  const fs::path base(rt::dataDirectory());
  const fs::path start = sub.empty() ? base : base / sub;
  std::error_code ec;
  if (!fs::is_directory(start, ec)) return QERR_NOEXIST;
  auto wanted = [kinds](const fs::path& p) {
    const std::string ext = os::text::asciiLower(p.extension().string());
    return ((kinds & 1) && ext == ".qsf") || ((kinds & 2) && ext == ".qtf") || ((kinds & 8) && ext == ".box");
  };
  auto consider = [&](const fs::directory_entry& e) {
    if (e.is_regular_file(ec) && wanted(e.path()))
      out.push_back(e.path().lexically_relative(base).generic_string());
  };
  // Bit 4 selects no extension, only the descent: kinds 5 lists .qsf files of the whole tree,
  // kinds 4 alone lists nothing.
  if (kinds & 4) {
    for (auto it = fs::recursive_directory_iterator(start, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      consider(*it);
  } else {
    for (auto it = fs::directory_iterator(start, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
      consider(*it);
  }
  // Directory iteration has no specified order; sorting by bytes makes the result repeatable.
  std::sort(out.begin(), out.end());
  return 0;
}

}  // namespace quillo::store

QUILLO_API QSTATUS qcServerDatabaseFiles(const char* server, const char* directory, uint16_t kinds,
                                         QMEMHANDLE* hList, uint32_t* count) {
  using namespace quillo;
  if (!hList || !count) return QERR_BAD_ARG;
  *hList = 0;
  *count = 0;
  std::vector<std::string> files;
  const std::string dir = directory ? directory : "";
  store::RemoteServer remote;
  if (server && *server)
    if (QSTATUS st = store::resolveRemoteServer(server, remote)) return st;
  // The name is empty both when no server was given and when it is this process's own, so both
  // list locally.
  if (!remote.name.empty()) {
    if (dir.find("..") != std::string::npos) return QERR_BAD_ARG;
    // The remote flag is taken off a missing directory, so callers test one code for either route.
    if (QSTATUS st = store::remoteCall(remote.name, net::Verb::DbList, {dir, std::to_string(kinds)}, files))
      return st == (QSTS_REMOTE | QERR_NOEXIST) ? QERR_NOEXIST : st;
  } else if (QSTATUS st = store::listDatabaseFiles(dir, kinds, files)) {
    return st;
  }
  std::vector<uint8_t> bytes;
  // Each name ends with a zero byte: "a.qsf" and "b.box" make 12 bytes with a count of 2.
  for (const std::string& f : files) {
    bytes.insert(bytes.end(), f.begin(), f.end());
    bytes.push_back(0);
  }
  *hList = rt::newBlock(std::move(bytes));
  if (!*hList) return QERR_MEMORY;
  *count = static_cast<uint32_t>(files.size());
  return 0;
}
