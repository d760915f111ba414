// The interactive creation run over the seventeen databases with every flag but bReplicate set in one pass of
// each template and database, against a hand-written program calling the same hvnsetup exports in the same
// order with the same arguments. The run's own cost is the export lookups, the HV64.INI reads and result
// writes and its log; alternating rounds in one process, medians and their ratio.
#include <quillo/qadmin.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "benchtime.h"
#include "createdb/createdb.h"
#include "hvnsetup/hvnsetup.h"

namespace {
namespace fs = std::filesystem;
// An odd number, so that the median is a round actually measured: of three sorted values, the one
// at index 1.
constexpr int kRounds = 3;
constexpr const char* kServer = "CN=Local/O=Bench";
constexpr const char* kAdmin = "CN=Pat Admin/O=Bench";

// One database to create: design is the base name of its template file, db the file made from it,
// key the part of its [QSF...] section name in HV64.INI, and title the database title.
struct Row {
  const char* design;
  const char* db;
  const char* key;
  const char* title;
};
// Rows that share a design must stay next to each other: handWritten compares a row only with the
// one before it, so a design split over two places would have its template processed twice.
const Row kRows[] = {
    {"hvparam", "hvparam.qsf", "Hvparam", "HV Parameters"},
    {"hvcmd", "hvcmd.qsf", "Hvcmd", "Brevant Command Database"},
    {"console", "console.qsf", "Console", "HV Brevant Enterprise Console"},
    {"hvstats", "hvstats.qsf", "Hvstats", "HV Statistics"},
    {"hvstatus", "hvstatus.qsf", "Hvstatus", "Brevant Server Status Database"},
    {"hvazl", "hvazl.qsf", "Hvazl", "HV Advanced Lookout"},
    {"hvazl", "hvazlbk.qsf", "Hvazlbk", "HV Advanced Lookout Archive"},
    {"brvWizrd", "brvWizrd.qsf", "Brvwizrd", "Brevant Enterprise Configuration Wizard"},
    {"hvpmstat", "hvpmstat.qsf", "Hvpmstat", "HV Statistic Definitions"},
    {"hvmon", "hvadvsrv.qsf", "Hvadvsrv", "Advanced Server MA"},
    {"hvmon", "hvcorrpt.qsf", "Hvcorrpt", "Database Corruption MA"},
    {"hvmon", "hvmscc.qsf", "Hvmscc", "Mail, C & S MA"},
    {"hvmon", "hvmbl.qsf", "Hvmbl", "Halvern Blackberry MA"},
    {"hvmon", "hvnet.qsf", "Hvnet", "Internet MA"},
    {"hvmon", "hvreplca.qsf", "Hvreplca", "Replication MA"},
    {"hvmon", "hvserver.qsf", "Hvserver", "Core Server MA"},
    {"hvmon", "hvsmtp.qsf", "Hvsmtp", "SMTPMTA MA"},
};

// QTF<key>: the design's name with its first letter upper-cased (hvmon → Hvmon); the rows sharing a
// template write its section twice, which the reader takes once.
std::string templateKey(std::string design) {
  // Only the first letter changes, so brvWizrd becomes BrvWizrd. The cast is needed because
  // toupper is undefined for negative char values. The name must not be empty.
  design[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(design[0])));
  return design;
}

using setupbench::median;
using setupbench::seconds;
std::string design(const std::string& name) {
  return std::string(HV_SOURCE_DIR) + "/setup/designs/" + name + ".json";
}
// A status other than 0 ends the benchmark at once, since timings taken after a failed step would
// mean nothing.
void check(int st, const char* what) {
  if (st) {
    std::fprintf(stderr, "%s: %d\n", what, st);
    std::exit(1);
  }
}

// The same calls as the run makes, in its order.
void handWritten(const std::string& data, const std::string& support, const std::string& hv, bool repId) {
  char error[kSetupErrorTextSize];
  // The database whose access list is copied to the templates and, further down, to the databases.
  const std::string old = support + "/oldB99tp.qtf";
  std::string previous;
  // First the templates, each once: the 17 rows name 9 different designs, because hvazl stands in
  // two rows and hvmon in eight.
  for (const Row& r : kRows) {
    if (previous == r.design) continue;
    previous = r.design;
    const std::string installed = data + "/" + r.design + ".qtf";
    ReplaceDesignTemplate(installed.c_str(), (support + "/" + r.design + ".qtf").c_str(), 257);
    if (repId) CreateNewReplicaID("", (hv + "/" + r.db).c_str(), error);
    AddAdminToACL("", installed.c_str(), kAdmin, error);
    CopyACL(old.c_str(), installed.c_str());
  }
  for (const Row& r : kRows) {
    const std::string p = hv + "/" + r.db, installed = data + "/" + r.design + ".qtf";
    const bool console = std::string(r.db) == "console.qsf";
    std::error_code ec;
    // The error_code overload does not throw, and a file that is not there is no error. The
    // round's directory is new, but the call belongs to the sequence being compared.
    fs::remove(p, ec);
    CreateDBFromTemplate("", (std::string(r.design) + ".qtf").c_str(), p.c_str(), r.title, 0);
    if (repId) CreateNewReplicaID("", p.c_str(), error);
    if (console) {
      CopyACL(old.c_str(), p.c_str());
      AddAdminToACLEx("", p.c_str(), "-Default-", 0, error);
      AddAdminToACLEx("", p.c_str(), "Anonymous", 0, error);
    }
    // The three server entries are handled in both passes. The first goes on to add the
    // administrator and, except for the console, to refresh design and pages from the installed
    // template. The second starts by copying the access list again, which is why the entries are
    // repeated, and leaves before the rest.
    for (int twice = 0; twice < 2; ++twice) {
      if (twice) CopyACL(old.c_str(), p.c_str());
      AddAdminToACLEx("", p.c_str(), "LocalDomainServers", 6, error);
      AddAdminToACLEx("", p.c_str(), "OtherDomainServers", 0, error);
      RemoveAdminFromACL("", p.c_str(), kServer, error);
      if (twice) break;
      AddAdminToACL("", p.c_str(), kAdmin, error);
      if (!console) {
        ReplaceDesignTemplate(p.c_str(), installed.c_str(), 379);
        UpdateAboutAndUsingPages(installed.c_str(), p.c_str());
        ChangeInheritsFromTemplateName(p.c_str(), installed.c_str(), error);
      }
    }
  }
  // Done once, after the last database, not once for each.
  MakeServerAdminItself("", kServer);
}
}  // namespace

int main() {
  // mkdtemp replaces the six X characters in this buffer, so it needs a writable string and not a
  // literal.
  std::string tmpl = "/tmp/createdbbenchXXXXXX";
  const std::string root = mkdtemp(tmpl.data());
  // Both variables are set before the first quillo or hvnsetup call, so that the server creation
  // already sees them.
  setenv("HALVERN_ROOT", root.c_str(), 1);
  setenv("QUILLO_NO_EXTENSIONS", "1", 1);
  quillo::admin::ServerOptions o;
  std::string ini;
  check(quillo::admin::MakeServer(root + "/servers", kServer, o, &ini), "server");
  // The data directory lies beside the ini file whose path MakeServer has just filled in.
  const std::string data = fs::path(ini).parent_path().string() + "/data";
  const std::string support = root + "/support", work = root + "/work";
  fs::create_directories(support);
  fs::create_directories(work);
  // Each design is built twice: the copy in data is the installed template, the one in support the
  // source from which the installed one is replaced.
  for (const char* d :
       {"hvparam", "hvcmd", "console", "hvstats", "hvstatus", "hvazl", "brvWizrd", "hvpmstat", "hvmon"}) {
    check(quillo::admin::CreateDatabase(data + "/" + d + ".qtf", "", design(d)), d);
    check(quillo::admin::CreateDatabase(support + "/" + d + ".qtf", "", design(d)), d);
  }
  check(quillo::admin::CreateDatabase(support + "/oldB99tp.qtf", "", design("console")), "old console");
  char error[kSetupErrorTextSize] = "";
  // check gets the pointer to the buffer, not a copy, so on failure it prints whatever
  // InitQuilloIni wrote there. The buffer starts empty so that it is a valid string in any case.
  check(InitQuilloIni(ini.c_str(), error), error);

  // With bRepID each new replica id waits a second (so that two never match), which hides every other cost:
  // the run is measured with it, as the setup engine runs it, and without it.
  for (const bool repId : {true, false}) {
    std::vector<double> ours, bare;
    for (int r = 0; r < kRounds; ++r) {
      // Every round and both sides get directories of their own, such as ours1-0 and bare1-0 for
      // the first round with bRepID, so neither side finds databases left by an earlier round.
      const std::string tag = std::to_string(repId) + "-" + std::to_string(r);
      const std::string hvOurs = data + "/ours" + tag, hvBare = data + "/bare" + tag;
      fs::create_directories(hvOurs);
      fs::create_directories(hvBare);
      {
        // The inner block closes the stream, so the file is complete before the run reads it. It
        // is written anew in each round because gsvHVDataDirectory names that round's directory.
        std::ofstream out(work + "/HV64.INI");
        out << "[CreateDatabases]\ngsvQuilloDataDirectory=" << data << "\ngsvQuilloDirectory=" << root
            << "\ngsvServer=" << kServer << "\ngsvReplicaSourceDir=halvern\nSUPPORTDIR=" << support
            << "\ngsvAdmin=" << kAdmin << "\ngsvReplicaServer=" << kServer
            << "\ngsvHVDataDirectory=" << hvOurs << "\nOperationsCustomDBs=0\ngbIndividualDBs=1\n";
        // Left out entirely when the flag is off, which matches the repId tests in handWritten:
        // both sides must make the same calls for the ratio to mean anything.
        const char* id = repId ? "bRepID=1\n" : "";
        for (const Row& row : kRows) {
          out << "[QTF" << templateKey(row.design) << "1]\nbUpgrade=1\n" << id << "bCopyACL=1\n";
          out << "[QSF" << row.key << "1]\n" << id << "bUpgrade=1\nbCopyACL=1\nbCreateDB=1\nbAdminInACL=1\n";
        }
      }
      auto oursRound = [&] {
        ours.push_back(seconds([&] {
          // The context is built, the library loaded and the context destroyed inside the timed
          // call, so these costs count towards the run and not towards the hand-written side.
          createdb::Context ctx(work);
          if (os::dl::Library::load("hvnsetup.dll", ctx.library) != 0) std::exit(1);
          ctx.sessionKept = true;
          createdb::Block block;
          block.set(1, ini);
          check(createdb::creationRun(ctx, block, createdb::Mode::Interactive), "run");
        }));
      };
      auto bareRound = [&] { bare.push_back(seconds([&] { handWritten(data, support, hvBare, repId); })); };
      // The order alternates so that neither side always profits from what the other has just
      // warmed up: rounds 0 and 2 begin with the run, round 1 with the hand-written calls.
      if (r % 2) {
        bareRound();
        oursRound();
      } else {
        oursRound();
        bareRound();
      }
    }
    // The ratio is that of the two medians, not the median of the ratios per round. Above 1 the
    // run is the slower: 1.1 would mean that it took a tenth longer.
    std::printf("creation run, 17 databases, every flag once%s: %.3f s, hand-written %.3f s, ratio %.3f\n",
                repId ? "" : " but bRepID", median(ours), median(bare), median(ours) / median(bare));
  }
  // The session ends before its server's files are deleted with the root.
  TermQuilloIni();
  fs::remove_all(root);
  return 0;
}
