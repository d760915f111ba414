// The benchmarks' kept connection: a message socket on loopback whose server side answers every request with
// a function, and a client that sends one request again and again and takes each reply whole.
#pragma once
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <quillo/ocppq801.h>
#include <quillo/qadmin.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "hvrt/hvparam.h"
#include "hvrt/hvsocket.h"

namespace benchsocket {

using Answer = std::function<std::uint32_t(MsgHeader&, std::string&)>;

// Serves `rounds` requests on one accepted connection; answer turns a request into its reply.
inline void serve(MessageSocket& server, int rounds, const Answer& answer) {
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

// Seconds for `rounds` requests of task and command (GetParameter unless given); the last reply's size.
inline double run(const std::string& request, int rounds, std::size_t* replySize, const Answer& answer,
                  std::uint8_t task = 3, std::uint8_t command = 1) {
  MessageSocket server(0);
  server.initSession("127.0.0.1");
  std::thread t([&] { serve(server, rounds, answer); });
  MessageSocket client("127.0.0.1", static_cast<std::int16_t>(server.boundPort()), 5);
  client.initSession(nullptr);
  char buffer[1024];
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) {
    MsgHeader header(2, task, command, 0);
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

// The folder of a new machine root (named after prefix) with its session started and the console's user
// (a manager of data/<consoleDir>/console.qsf) in the address book; "" when any step failed.
inline std::string makeRoot(const char* prefix, OQQuilloSession& session, const char* user,
                            const char* password, const std::string& consoleDir) {
  std::string tmpl = std::string("/tmp/") + prefix + "XXXXXX";
  const std::string dir = mkdtemp(tmpl.data());
  const std::string data = dir + "/data";
  std::filesystem::create_directories(data + "/" + consoleDir);
  setenv("HALVERN_ROOT", dir.c_str(), 1);
  setenv("QUILLO_NO_EXTENSIONS", "1", 1);
  setenv("HVQUILLOPARTITION", "0", 1);
  std::ofstream(data + "/quillo.ini") << "[Quillo]\nDirectory=" << data << "\nServerName=CN=Alpha/O=Acme\n";
  if (session.Initialize(801, 0, nullptr, 1, (data + "/quillo.ini").c_str()) != 0) return {};
  namespace qa = quillo::admin;
  const std::string names = data + "/names.qsf";
  if (qa::CreateDatabase(names, "Names", "names") != 0 ||
      qa::AddPerson(names, user, "Ann", "ann@acme.example", "CN=Alpha/O=Acme", "mail/ann.qsf", password) != 0)
    return {};
  const std::string console = data + "/" + consoleDir + "/console.qsf";
  if (qa::CreateDatabase(console, "HV Console", "") != 0) return {};
  qa::SetAcl(console, "-Default-", 0, 0);
  qa::SetAcl(console, user, 6, 0);
  return dir;
}

// makeRoot with the console's folder "Halvern", its parameter database and a logs folder that the setting
// "Logs Directory" names; "" when any step failed.
inline std::string makeParamRoot(const char* prefix, OQQuilloSession& session, const char* user,
                                 const char* password) {
  const std::string dir = makeRoot(prefix, session, user, password, "Halvern");
  if (dir.empty()) return {};
  if (quillo::admin::CreateDatabase(dir + "/data/hvparam.qsf", "HV Parameters", "") != 0) return {};
  std::filesystem::create_directories(dir + "/logs");
  SetParamStringEx("Logs Directory", (dir + "/logs").c_str(), "Logs", HV_COMPONENT_BREVANT);
  return dir;
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace benchsocket
