// Assigning 100 notification and 100 maintenance profiles with group texts to 100 servers (1,000 take minutes
// a round: each lookup opens the address book on both sides), against the same names lookups (NameInList)
// written by hand in the same run: the cost of the assignment beyond the lookups it must make.
#include <quillo/ocppq801.h>
#include <quillo/qadmin.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "benchutil.h"
#include "hvnrt/hvgroup.h"
#include "hvrt/hvparam.h"
#include "os/text.h"
#include "serverlist.h"
#include "zlglobal.h"

namespace {
using lookoutbench::median;
using lookoutbench::seconds;
constexpr int kServers = 100;  // each names lookup opens the address book: 1,000 take minutes a round
constexpr int kProfiles = 100;
constexpr int kRounds = 5;
std::string serverName(int i) {
  return "CN=S" + std::to_string(i) + "/O=Bench";
}
// Group texts: a few servers by name, a group of the address book, or every server.
std::string groupText(int p) {
  // The test for "*" comes first, so 30 gives "*" although it also divides by 3. Otherwise 9 gives
  // "Bench Group 4", and 1 gives S1, S51 and a name that is not watched. From 50 on the second
  // name is past the last server: 53 gives S53 and S103, of which just S53 exists.
  if (p % 10 == 0) return "*";
  if (p % 3 == 0) return "Bench Group " + std::to_string(p % 5);
  return serverName(p) + "," + serverName(p + 50) + ",CN=Elsewhere/O=Bench";
}
}  // namespace

int main() {
  std::string tmpl = "/tmp/nhvazlassignXXXXXX";
  std::string root = mkdtemp(tmpl.data());
  setenv("HALVERN_ROOT", root.c_str(), 1);
  namespace qa = quillo::admin;
  qa::ServerOptions o;
  std::string ini;
  if (qa::MakeServer(root + "/servers", "CN=Hub/O=Bench", o, &ini) != 0) return 1;
  const std::string data = std::filesystem::path(ini).parent_path().string() + "/data";
  for (int g = 0; g < 5; ++g) {
    std::vector<std::string> members;
    // Group g takes each fifth server from g on: group 2 holds S2, S7 and so on to S97. The five
    // groups thus share out the 100 servers, 20 each, with no server in two of them.
    for (int i = g; i < kServers; i += 5) members.push_back(serverName(i));
    if (qa::AddGroup(data + "/names.qsf", "Bench Group " + std::to_string(g), members)) return 1;
  }
  OQQuilloSession session;
  if (session.Initialize(801, 0, nullptr, 1, ini.c_str())) return 1;
  OQSetThrowAllErrorsGlobal(1);

  double ours = 0, bare = 0;
  {
    CServerList list(session, false);
    // The servers are put in by hand with ids 1 to 100. The profiles below use ids from 5000 and
    // from 9000, so no two entries share an id.
    for (int i = 0; i < kServers; ++i) list.SetServer(serverName(i), static_cast<std::uint32_t>(i + 1), true);
    for (int p = 0; p < kProfiles; ++p) {
      CNotificationProfile n("n" + std::to_string(p), static_cast<std::uint32_t>(5000 + p));
      n.serverGroup = groupText(p);
      n.retries = p % 4;
      list.AddOrUpdate(n);
      // The maintenance profile takes the text one step further on than the notification profile
      // of the same number, so profile 9 covers all servers here but names a group there.
      CMaintenanceProfile m("m" + std::to_string(p), groupText(p + 1), 0x21, 0, CDateTime(0.0),
                            CDateTimeSpan(0, 0, 60, 0), static_cast<std::uint32_t>(9000 + p));
      list.AddOrUpdate(m);
    }
    // The texts and names are built before the timing, so the loop by hand is charged for its
    // lookups and not for making strings.
    std::vector<std::string> groups, lowered, names, lowNames;
    for (int p = 0; p < kProfiles; ++p) {
      groups.push_back(groupText(p + 1));
      lowered.push_back(os::text::lower(groupText(p)));
    }
    for (int i = 0; i < kServers; ++i) {
      names.push_back(serverName(i));
      lowNames.push_back(os::text::lower(serverName(i)));
    }
    long matches = 0;
    auto byHand = [&] {
      for (int i = 0; i < kServers; ++i)
        for (int p = 0; p < kProfiles; ++p) {
          // A "*" needs no lookup. Of each kind 10 of the 100 texts are "*", which leaves 90 x 100
          // lookups a kind, 18,000 in one run.
          if (lowered[p] != "*") matches += NameInList(lowered[p].c_str(), lowNames[i].c_str(), 1, 0);
          if (groups[p] != "*") matches += NameInList(groups[p].c_str(), names[i].c_str(), 1, 0);
        }
    };
    auto assign = [&] {
      // Both profile lists are marked as changed before each run, so a later round starts from the
      // same flags as the first.
      list.NotificationProfiles().changed = true;
      list.MaintenanceProfiles().changed = 1;
      list.SetNotificationProfiles();
      list.SetMaintenanceProfiles();
    };
    assign();
    byHand();
    std::vector<double> a, b;
    for (int r = 0; r < kRounds; ++r) {
      a.push_back(seconds(assign));
      b.push_back(seconds(byHand));
    }
    ours = median(a);
    bare = median(b);
    // Guards against timing empty work: if no profile reached a server, or no name matched by
    // hand, the ratio would mean nothing. `matches` adds up over the warm-up and all rounds, so it
    // serves as a test for zero and not as a count per run.
    std::size_t assigned = 0;
    for (const auto& entry : list.Servers()) assigned += entry.second->stepProfiles.size();
    if (assigned == 0 || matches == 0) {
      std::fprintf(stderr, "nothing was assigned\n");
      return 1;
    }
  }
  session.Term();
  std::filesystem::remove_all(root);
  std::printf(
      "nhvazl profile assignment, %d servers x %d+%d profiles: %.1f ms, NameInList by hand %.1f ms, ratio "
      "%.2f "
      "(aim <= 2)\n",
      kServers, kProfiles, kProfiles, ours * 1000, bare * 1000, ours / bare);
  // 0 means within the aim, 2 beyond it; 1 is kept for a failed setup or an empty assignment.
  return ours / bare <= 2 ? 0 : 2;
}
