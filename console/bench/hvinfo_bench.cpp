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
#include "hvrt/hvsocket.h"
#include "server/manager.h"
#include "task.h"

namespace {
// Each round trip carries the socket's own pauses (tens of milliseconds), so a run of 50 takes seconds.
constexpr int kRounds = 50, kRuns = 5;
constexpr char kFS = 0x1C, kGS = 0x1D;
constexpr const char* kUser = "CN=Ann Archer/O=Acme";
constexpr const char* kPassword = "ann-secret";

// Serves `rounds` requests on one accepted connection; answer turns a request into its reply.
void serve(MessageSocket& server, int rounds,
           const std::function<std::uint32_t(MsgHeader&, std::string&)>& answer) {
  while (server.serverAccept() != 0) server.waitForClient(100);
  char buffer[1024];
  for (int i = 0; i < rounds; ++i) {
    MsgHeader header;
    std::string body;
    std::int32_t st = 0;
    do {
      std::uint32_t got = 0;
      st = server.getMessage(header, buffer, sizeof buffer, got, 5);
      body.append(buffer, got);
    } while (st == HVSOCK_MORE_DATA);
    header.setErrorCode(answer(header, body));
    server.setMessage(header, body);
  }
  server.serverAcceptTerm();
}

double run(std::uint16_t port, const std::string& request, std::size_t* replySize,
           const std::function<std::uint32_t(MsgHeader&, std::string&)>& answer) {
  MessageSocket server(static_cast<std::int16_t>(port));
  server.initSession("127.0.0.1");
  std::thread t([&] { serve(server, kRounds, answer); });
  MessageSocket client("127.0.0.1", static_cast<std::int16_t>(server.boundPort()), 5);
  client.initSession(nullptr);
  char buffer[1024];
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i) {
    MsgHeader header(2, 3, 1, 0);
    client.setMessage(header, request);
    std::size_t total = 0;
    std::int32_t st = 0;
    do {
      std::uint32_t got = 0;
      st = client.getMessage(header, buffer, sizeof buffer, got, 5);
      total += got;
    } while (st == HVSOCK_MORE_DATA);
    if (header.getErrorCode() != 0) {
      std::fprintf(stderr, "request failed: 0x%x\n", header.getErrorCode());
      std::exit(1);
    }
    if (replySize) *replySize = total;
  }
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  client.setEndMessage();
  t.join();
  return s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
}  // namespace

int main() {
  std::string tmpl = "/tmp/hvinfobenchXXXXXX";
  const std::string dir = mkdtemp(tmpl.data());
  const std::string data = dir + "/data";
  std::filesystem::create_directories(data + "/Halvern");
  setenv("HALVERN_ROOT", dir.c_str(), 1);
  setenv("QUILLO_NO_EXTENSIONS", "1", 1);
  setenv("HVQUILLOPARTITION", "0", 1);
  std::ofstream(data + "/quillo.ini") << "[Quillo]\nDirectory=" << data << "\nServerName=CN=Alpha/O=Acme\n";
  OQQuilloSession session;
  if (session.Initialize(801, 0, nullptr, 1, (data + "/quillo.ini").c_str()) != 0) return 1;
  namespace qa = quillo::admin;
  const std::string names = data + "/names.qsf";
  if (qa::CreateDatabase(names, "Names", "names") != 0) return 1;
  if (qa::AddPerson(names, kUser, "Ann", "ann@acme.example", "CN=Alpha/O=Acme", "mail/ann.qsf", kPassword) !=
      0)
    return 1;
  const std::string console = data + "/Halvern/console.qsf";
  if (qa::CreateDatabase(console, "HV Console", "") != 0) return 1;
  if (qa::CreateDatabase(data + "/Halvern/hvparam.qsf", "HV Parameters", "") != 0) return 1;
  qa::SetAcl(console, "-Default-", 0, 0);
  qa::SetAcl(console, kUser, 6, 0);
  std::filesystem::create_directories(dir + "/logs");
  SetParamStringEx("Logs Directory", (dir + "/logs").c_str(), "Logs", HV_COMPONENT_BREVANT);
  hvinfo::LoadTaskSettings();

  hvinfo::handlerManager manager(session);
  manager.hMgrInit(0);
  const std::string request =
      std::string(kUser) + kFS + kPassword + kFS + "4" + kGS + "Logs" + kGS + "Logs Directory";
  std::size_t replySize = 0;
  auto handled = [&](MsgHeader& h, std::string& body) { return manager.hMgrDispatch(h, body); };
  run(0, request, &replySize, handled);  // the user is cached from here on
  const std::string reply(replySize, 'r');
  auto bare = [&](MsgHeader&, std::string& body) {
    body = reply;
    return 0u;
  };
  std::vector<double> h, b;
  for (int i = 0; i < kRuns; ++i) {
    b.push_back(run(0, request, nullptr, bare));
    h.push_back(run(0, request, nullptr, handled));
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
