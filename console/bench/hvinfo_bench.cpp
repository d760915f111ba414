// A GetParameter round trip through the handler manager on a kept connection with a cached user, against a
// bare message socket request and reply of the same sizes on the same kind of connection; both carry the
// socket's own waits. Prints the median seconds of each and their ratio (aim: at most 1.2).
#include <quillo/ocppq801.h>
#include <quillo/qadmin.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "hvrt/hvparam.h"
#include "roundtrip.h"
#include "server/manager.h"
#include "task.h"

namespace {
// Each round trip carries the socket's own pauses (tens of milliseconds), so a run of 50 takes seconds.
constexpr int kRounds = 50, kRuns = 5;
using benchsocket::median;
constexpr char kFS = 0x1C, kGS = 0x1D;
constexpr const char* kUser = "CN=Ann Archer/O=Acme";
constexpr const char* kPassword = "ann-secret";

}  // namespace

int main() {
  OQQuilloSession session;
  const std::string dir = benchsocket::makeParamRoot("hvinfobench", session, kUser, kPassword);
  if (dir.empty()) return 1;
  hvinfo::LoadTaskSettings();

  hvinfo::handlerManager manager(session);
  manager.hMgrInit(0);
  const std::string request =
      std::string(kUser) + kFS + kPassword + kFS + "4" + kGS + "Logs" + kGS + "Logs Directory";
  std::size_t replySize = 0;
  auto handled = [&](MsgHeader& h, std::string& body) { return manager.hMgrDispatch(h, body); };
  benchsocket::run(request, kRounds, &replySize, handled);  // the user is cached from here on
  const std::string reply(replySize, 'r');
  auto bare = [&](MsgHeader&, std::string& body) {
    body = reply;
    return 0u;
  };
  std::vector<double> h, b;
  for (int i = 0; i < kRuns; ++i) {
    b.push_back(benchsocket::run(request, kRounds, nullptr, bare));
    h.push_back(benchsocket::run(request, kRounds, nullptr, handled));
  }
  const double mh = median(h), mb = median(b);
  std::printf(
      "hvinfo GetParameter round trip: %.1f us, bare message socket: %.1f us, ratio %.2f (aim <= 1.2)\n",
      mh / kRounds * 1e6, mb / kRounds * 1e6, mh / mb);
  manager.hMgrDestroyHandlers();
  session.Term();
  std::filesystem::remove_all(dir);
  return 0;
}
