// CreateNewReplica of a 20,000-document database of another server, against a hand-written loop of the same
// changed-note table and note copies; AddAdminToACLEx with 500 names, against a hand-written loop of the same
// canonicalisation and entry adds with one store. Alternating rounds in one run; medians and their ratio.
#include <quillo/nquillo.h>
#include <quillo/qadmin.h>
#include <quillo/qhandles.h>
#include <quillo/qnames.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "benchtime.h"
#include "hvnsetup/hvnsetup.h"
#include "os/proc.h"

namespace {

constexpr int kDocuments = 20000;
constexpr int kNames = 500;
constexpr int kRounds = 5;
constexpr const char* kSource = "CN=Source/O=Bench";

using setupbench::median;
using setupbench::seconds;
// Resolved through the running executable, not the working directory, so the bench finds qserver
// beside itself wherever it is started from.
std::string binDir() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
}
// Returns the path of the new server's settings file; main derives the server's data directory
// from that path.
std::string makeServer(const std::string& root, const std::string& name) {
  quillo::admin::ServerOptions o;
  o.settings = {{"TaskPath", binDir()}, {"ServerShutdownWait", "3"}, {"NetTimeout", "30000"}};
  std::string ini;
  if (quillo::admin::MakeServer(root + "/servers", name, o, &ini) != 0) std::abort();
  return ini;
}
void check(QSTATUS st, const char* what) {
  if (st) {
    std::fprintf(stderr, "%s: %u\n", what, st);
    std::exit(1);
  }
}

// The source database, written before its server starts.
void fill(const std::string& path) {
  check(quillo::admin::CreateDatabase(path, "Bench Source", ""), "create source");
  quillo::DbHandle db;
  check(QSFDbOpen(path.c_str(), db.put()), "open source");
  for (int i = 0; i < kDocuments; ++i) {
    quillo::NoteHandle n;
    check(QSFNoteCreate(db.get(), n.put()), "note");
    const std::string subject = "document " + std::to_string(i);
    QSFItemSetText(n.get(), "Form", "Memo", 4);
    // The length is passed explicitly and leaves out the NUL, as does the 4 for "Memo".
    QSFItemSetText(n.get(), "Subject", subject.c_str(), static_cast<uint16_t>(subject.size()));
    check(QSFNoteUpdate(n.get(), 0), "update");
  }
}

// The hand-written replica: the same calls as the library makes, without its error texts.
void bareReplica(const std::string& dest) {
  // The path names the server as well as the file, so the notes are read through the running
  // server, as CreateNewReplica does when given kSource.
  char net[256] = "";
  OSPathNetConstruct(nullptr, kSource, "source.qsf", net);
  quillo::DbHandle src, dst;
  check(QSFDbOpen(net, src.put()), "open remote");
  check(QSFDbCreate(dest.c_str(), 0xFF01, 0), "create replica");
  check(QSFDbOpen(dest.c_str(), dst.put()), "open replica");
  QREPLINFO repl{};
  // The settings read here are written to the new database and then passed for both sides of every
  // note copy, so they must be read before the loop.
  qcDbReplSettingsGet(src.get(), &repl);
  qcDbReplSettingsSet(dst.get(), &repl);
  qcDbAclCopy(src.get(), dst.get());
  QDBID srcId{}, dstId{};
  qcDbIdRead(src.get(), &srcId, nullptr);
  qcDbIdRead(dst.get(), &dstId, nullptr);
  TIMEDATE since{};
  qcTimeSetSpecial(&since, 2);
  quillo::MemHandle table;
  check(qcDbChangedIdTable(src.get(), 0x7FFF, &since, table.put(), nullptr), "changed");
  QNOTEID id = 0;
  // The 1 asks for the first id and the 0 for the one after the last; an empty table ends the loop
  // before any copy.
  for (QBOOL more = qcIdTableNext(table.get(), 1, &id); more; more = qcIdTableNext(table.get(), 0, &id))
    QSFDbCopyNote(src.get(), &srcId, &repl, id, dst.get(), &dstId, &repl, nullptr, nullptr);
  // The source's info is taken whole and only one field replaced, by the same title
  // CreateNewReplica is given.
  char info[QDBINFO_SIZE] = "";
  QSFDbInfoGet(src.get(), info);
  QSFDbInfoModify(info, 0, "Replica");
  QSFDbInfoSet(dst.get(), info);
}

void bareAcl(const std::string& path, const std::vector<std::string>& names) {
  quillo::DbHandle db;
  check(QSFDbOpen(path.c_str(), db.put()), "open acl");
  quillo::MemHandle acl;
  check(DbReadACL(db.get(), acl.put()), "read acl");
  // Only the first byte is set and the other nine are zero; 0x21 and level 6 match what
  // AddAdminToACLEx grants.
  const uint8_t privileges[10] = {0x21};
  for (const std::string& name : names) {
    char canon[256] = "";
    // A non-zero status means there is no canonical form, and the name is added as written. The
    // bench's names are a few characters long, so the copy fits.
    if (DNCanonicalize(0, nullptr, name.c_str(), canon, sizeof canon, nullptr))
      std::strcpy(canon, name.c_str());
    ACLAddEntry(acl.get(), canon, 6, privileges, 0);
  }
  check(DbStoreACL(db.get(), acl.get(), 0, 0), "store acl");
}

}  // namespace

int main() {
  std::string tmpl = "/tmp/hvnsetupbenchXXXXXX";
  const std::string root = mkdtemp(tmpl.data());
  // Both variables are set before the servers are made, the session starts and qserver is
  // launched, so each of these steps runs with them in place.
  setenv("HALVERN_ROOT", root.c_str(), 1);
  setenv("QUILLO_NO_EXTENSIONS", "1", 1);
  const std::string localIni = makeServer(root, "CN=Local/O=Bench");
  const std::string sourceIni = makeServer(root, kSource);
  const std::string sourceData = std::filesystem::path(sourceIni).parent_path().string() + "/data";
  const std::string localData = std::filesystem::path(localIni).parent_path().string() + "/data";
  char error[kSetupErrorTextSize] = "";
  // The session runs on the local server's settings and must exist before fill, which opens the
  // source database directly by file path.
  if (InitQuilloIni(localIni.c_str(), error)) {
    std::fprintf(stderr, "%s\n", error);
    return 1;
  }
  fill(sourceData + "/source.qsf");
  os::proc::Process server;
  os::proc::StartOptions opts;
  opts.searchPath = false;
  if (os::proc::start({binDir() + "/qserver", "=" + sourceIni}, opts, &server) != 0) return 1;
  bool up = false;
  // Polls for the registration every 20 ms, giving up after 1,500 tries, about 30 seconds.
  for (int i = 0; i < 1500 && !up; ++i) {
    up = quillo::admin::FindServerRegistration(kSource).has_value();
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!up) return 1;

  // One call reads at most 1,023 characters of names: both sides add the names of that much text.
  std::string list;
  for (int i = 0; i < kNames; ++i) list += (i ? "," : "") + std::to_string(i) + "/B";
  list.resize(1023);
  // Drops the last name, which the cut may have split. Names 0 to 99 take 489 characters with
  // their commas and each later one takes 6, so 1,023 ends exactly after "188/B"; that name goes
  // too, leaving 0 to 187, 188 names in 1,017 characters.
  list.resize(list.rfind(','));
  std::vector<std::string> names;
  for (std::size_t at = 0; at <= list.size();) {
    // After the last comma find gives npos, which min turns into the list's size; at then becomes
    // size + 1 and the loop ends with the last name stored.
    const std::size_t comma = std::min(list.find(',', at), list.size());
    names.push_back(list.substr(at, comma - at));
    at = comma + 1;
  }

  std::vector<double> ours, bare, oursAcl, bareAclTimes;
  for (int r = 0; r < kRounds; ++r) {
    // Each round and side has its own file, so no run meets a database left by another.
    const std::string a = localData + "/ours" + std::to_string(r) + ".qsf";
    const std::string b = localData + "/bare" + std::to_string(r) + ".qsf";
    auto oursRound = [&] {
      ours.push_back(seconds([&] {
        if (CreateNewReplica("source.qsf", "Replica", kSource, a.c_str(), error, 1)) {
          std::fprintf(stderr, "%s\n", error);
          std::exit(1);
        }
      }));
    };
    auto bareRound = [&] { bare.push_back(seconds([&] { bareReplica(b); })); };
    // each side goes first in every other round, so that neither always meets a warm server
    if (r % 2) {
      bareRound();
      oursRound();
    } else {
      oursRound();
      bareRound();
    }
    const std::string aclA = localData + "/aclours" + std::to_string(r) + ".qsf";
    const std::string aclB = localData + "/aclbare" + std::to_string(r) + ".qsf";
    // Both databases are created outside the timed calls, so the figures cover only opening,
    // reading, changing and storing the access list.
    check(QSFDbCreate(aclA.c_str(), 0xFF01, 0), "acl db");
    check(QSFDbCreate(aclB.c_str(), 0xFF01, 0), "acl db");
    oursAcl.push_back(seconds([&] {
      if (AddAdminToACLEx("", aclA.c_str(), list.c_str(), 6, error)) std::exit(1);
    }));
    bareAclTimes.push_back(seconds([&] { bareAcl(aclB, names); }));
  }
  // The ratio is the library's median over the hand-written one, so above 1 means the library took
  // longer.
  std::printf("CreateNewReplica, %d documents from another server: %.3f s, hand-written %.3f s, ratio %.3f\n",
              kDocuments, median(ours), median(bare), median(ours) / median(bare));
  std::printf("AddAdminToACLEx, %zu names: %.4f s, hand-written %.4f s, ratio %.3f\n", names.size(),
              median(oursAcl), median(bareAclTimes), median(oursAcl) / median(bareAclTimes));
  TermQuilloIni();
  kill(static_cast<pid_t>(server.pid()), SIGTERM);
  // Waits up to ten seconds for the server to end by itself before terminating it; the directory
  // tree is removed only afterwards, because the server's files are in it.
  for (int i = 0; i < 500 && server.running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (server.running()) server.terminate(1);
  std::filesystem::remove_all(root);
  return 0;
}
