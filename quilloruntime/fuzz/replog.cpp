// The replication log text: "Replication" documents of the server log with any source server, body and
// events, summed per source server. Whatever the text, a pattern every database matches ("*") sums what no
// pattern sums; a pattern no database matches leaves every count and amount at 0 and the rest as it was; and
// a second search, with nothing written since the first, finds nothing to add.
//
// Input: documents, each a flags byte (bit 0: no FinishTime, bit 1: no StartTime, the rest: the minutes the
// replication took), then its source server, body and events, the four parts and the documents separated by
// NUL bytes.
#include <quillo/nquillo.h>
#include <quillo/qadmin.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hvnrt/hvreplog.h"
#include "testing/fuzzroot.h"

namespace qa = quillo::admin;

namespace {
std::string g_log;
OQQuilloSession* g_session = nullptr;

struct Figures {
  std::string name;
  REPLICA_STATS stats;
};

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "replog: %s\n", what);
  std::abort();
}

std::vector<Figures> walk(ReplicationLog& log) {
  std::vector<Figures> out;
  for (;;) {
    Figures f{};
    char name[257];
    std::memset(name, 'x', sizeof name);
    if (log.GetServerInfo(name, &f.stats) != 0) break;
    check(std::memchr(name, 0, 256) != nullptr, "a name longer than its buffer");
    f.name = name;
    out.push_back(f);
  }
  return out;
}

// Amounts compared by their bits: the same lines summed in the same order give the same bits, NaN included.
bool same(double a, double b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

std::vector<Figures> searched(const std::vector<std::string>& patterns,
                              std::vector<Figures>* again = nullptr) {
  ReplicationLog log(*g_session, patterns);
  check(log.Search(60) == 0, "search");
  std::vector<Figures> out = walk(log);
  if (again) {
    check(log.Search(60) == 0, "second search");
    *again = walk(log);
  }
  return out;
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string root = hvtest::fuzzRoot();
  ::setenv("QUILLO_NO_EXTENSIONS", "1", 1);
  ::setenv("HVQUILLOPARTITION", "0", 1);
  std::string ini;
  check(qa::MakeServer(root, "CN=Alpha/O=Acme", {}, &ini) == 0, "server");
  const std::string data = root + "/Alpha/data";
  g_log = data + "/log.qsf";
  check(qa::AddServer(data + "/names.qsf", "CN=Beta/O=Acme", {}) == 0, "address book");
  check(qcRuntimeInit(ini.c_str()) == 0, "runtime");
  static OQQuilloSession session;
  check(session.Initialize(801, 0, nullptr, 0, ini.c_str()) == 0, "session");
  g_session = &session;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> parts;
  const char* p = reinterpret_cast<const char*>(data);
  for (std::size_t at = 0; at <= size && parts.size() < 12;) {
    const void* nul = std::memchr(p + at, 0, size - at);
    const std::size_t end = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - p) : size;
    parts.emplace_back(p + at, end - at);
    at = end + 1;
  }
  std::vector<QNOTEID> written;
  for (std::size_t d = 0; d + 3 < parts.size(); d += 4) {
    const std::uint8_t flags = parts[d].empty() ? 0 : static_cast<std::uint8_t>(parts[d][0]);
    TIMEDATE finish{}, start{};
    qcTimeNow(&finish);
    start = finish;
    qcTimeShift(&start, 0, -(flags >> 2), 0, 0, 0, 0);
    qa::Items items = {{"Server", qa::ItemValue::text("CN=Alpha/O=Acme")},
                       {"SourceServer", qa::ItemValue::text(parts[d + 1])},
                       {"Body", qa::ItemValue::text(parts[d + 2])},
                       {"Events", qa::ItemValue::text(parts[d + 3])}};
    if (!(flags & 1)) items.push_back({"FinishTime", qa::ItemValue::time(finish)});
    if (!(flags & 2)) items.push_back({"StartTime", qa::ItemValue::time(start)});
    QNOTEID id = 0;
    if (qa::WriteDocument(g_log, "Replication", items, &id) == 0) written.push_back(id);
  }

  std::vector<Figures> again;
  const std::vector<Figures> all = searched({}, &again);
  const std::vector<Figures> star = searched({"*"});
  const std::vector<Figures> none = searched({"\x7f no such database \x7f"});
  check(star.size() == all.size() && none.size() == all.size(), "the servers differ with the patterns");
  for (std::size_t i = 0; i < all.size(); ++i) {
    const REPLICA_STATS &a = all[i].stats, &s = star[i].stats, &n = none[i].stats;
    check(star[i].name == all[i].name && none[i].name == all[i].name, "a server named otherwise");
    for (int k = 0; k < 2; ++k) {
      check(s.documents[k] == a.documents[k] && same(s.kbReceived[k], a.kbReceived[k]) &&
                same(s.kbSent[k], a.kbSent[k]),
            "\"*\" summed otherwise than no pattern");
      check(n.documents[k] == 0 && n.kbReceived[k] == 0 && n.kbSent[k] == 0,
            "a line no pattern matches counted");
    }
    check(same(s.minutes, a.minutes) && same(n.minutes, a.minutes), "the minutes depend on the patterns");
    check(s.missed == a.missed && n.missed == a.missed, "the failures depend on the patterns");
  }
  for (const Figures& f : again)
    check(f.stats.documents[0] == 0 && f.stats.documents[1] == 0 && f.stats.kbReceived[0] == 0 &&
              f.stats.kbReceived[1] == 0 && f.stats.kbSent[0] == 0 && f.stats.kbSent[1] == 0 &&
              f.stats.minutes == 0 && f.stats.missed == 0,
          "a second search counted a document again");
  QDBHANDLE db = 0;
  check(QSFDbOpen(g_log.c_str(), &db) == 0, "log reopened");
  for (QNOTEID id : written) check(QSFNoteDelete(db, id, QDELETE_NOSTUB) == 0, "document removed");
  QSFDbClose(db);
  return 0;
}
