// A second machine set up as its administrator sets it up, with the commands the protocol's description
// gives for it and nothing else: qadmin on each machine, key and address passed by hand, the servers started.
// The first machine's programs run with the second machine's root hidden from them.
#include <gtest/gtest.h>
#include <quillo/nquillo.h>
#include <quillo/qnames.h>
#include <quillo/qnet.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/machines.h"
#include "testing/ports.h"
#include "testing/servers.h"

namespace fs = std::filesystem;

namespace {

using hvtest::ProgramOutput;

std::string firstLine(const ProgramOutput& o) {
  return o.out.substr(0, o.out.find('\n'));
}

// The values of items of the Server document of `name` in the address books of `server`, as that server
// looks them up.
std::vector<std::vector<std::string>> serverItems(const char* server, const std::string& name,
                                                  const std::vector<std::string>& items, QSTATUS& st) {
  std::string ns("$Servers\0", 9), nm = name + '\0', it;
  for (const auto& i : items) it += i + '\0';
  QMEMHANDLE h = 0;
  std::vector<std::vector<std::string>> out(items.size());
  st = NAMELookup(server, 0, 1, ns.data(), 1, nm.data(), static_cast<uint16_t>(items.size()), it.data(), &h);
  if (st) return out;
  const void* buf = qcMemLock(h);
  uint16_t matches = 0;
  const void* ne = qcLookupNextName(buf, nullptr, &matches);
  const void* m = ne ? qcLookupNextMatch(ne, nullptr) : nullptr;
  for (uint16_t i = 0; m && i < items.size(); ++i) {
    char v[256];
    for (uint16_t k = 0; NAMEGetTextItem(m, i, k, v, sizeof v) != 785; ++k) out[i].emplace_back(v);
  }
  qcMemUnlock(h);
  qcMemFree(h);
  return out;
}

class SecondMachineTest : public hvtest::ServersTest {};

TEST_F(SecondMachineTest, APersonOfTheFirstMachineIsServedOnTheSecondSetUpAsTheProtocolSays) {
  const std::string first = rootPath(), second = rootPath() + "/second";
  const std::string noSettings = rootPath() + "/nothing", patDir = rootPath() + "/pat";
  for (const auto& d : {second + "/network", noSettings, patDir}) fs::create_directories(d);
  const uint16_t firstPort = hvtest::freeTcpPort(), secondPort = hvtest::freeTcpPort();
  ASSERT_TRUE(firstPort && secondPort && firstPort != secondPort);
  const std::string domain = "the domain of First and Second";
  // qadmin on each machine; the first machine's runs with the second's root out of its sight. A key is
  // printed from a folder without settings, the variable a server hands its tasks unset.
  auto onFirst = [&](std::vector<std::string> args, const std::string& dir = "") {
    args.insert(args.begin(), {second, hvtest::binDir() + "/qadmin"});
    return hvtest::runProgramOutput(first, dir, "hvhidden", args, {"Quillo_SubprocessConfigFileName"});
  };
  auto onSecond = [&](const std::vector<std::string>& args, const std::string& dir = "") {
    return hvtest::runProgramOutput(second, dir, "qadmin", args, {"Quillo_SubprocessConfigFileName"});
  };
  // Step 1: each server's settings file with its address, port and the domain key.
  auto makeServer = [&](auto& on, const std::string& root, const char* name, const char* address,
                        uint16_t port) {
    const ProgramOutput made = on({"makeserver", root + "/servers", name}, "");
    EXPECT_EQ(made.code, 0) << made.err;
    const std::string ini = firstLine(made);
    std::ofstream(ini, std::ios::app) << "ServerTCPAddress=" << address << "\nServerTCPPort=" << port
                                      << "\nServerDomainKey=" << domain << "\n";
    return ini;
  };
  const std::string firstIni = makeServer(onFirst, first, "First/Org", "127.0.0.1", firstPort);
  const std::string secondIni = makeServer(onSecond, second, "Second/Org", "127.0.0.2", secondPort);
  ASSERT_FALSE(HasFailure());
  const std::string firstData = fs::path(firstIni).parent_path() / "data";
  const std::string secondData = fs::path(secondIni).parent_path() / "data";
  // Pat, a person of the first machine.
  const ProgramOutput pat = onFirst({"=" + firstIni, "person", "names.qsf", "Pat Admin/Org", "pat",
                                     "pat@org.example", "First/Org", "mail/pat"});
  ASSERT_EQ(pat.code, 0) << pat.err;
  const std::string patKeyFile = firstLine(pat);

  // Step 2: the keys each machine hands the other.
  const ProgramOutput firstKey = onFirst({"publickey", firstData + "/server.key"}, noSettings);
  const ProgramOutput patKey = onFirst({"publickey", patKeyFile}, noSettings);
  const ProgramOutput secondKey = onSecond({"publickey", secondData + "/server.key"}, noSettings);
  for (const ProgramOutput* k : {&firstKey, &patKey, &secondKey}) {
    ASSERT_EQ(k->code, 0) << k->err;
    ASSERT_EQ(firstLine(*k).size(), 64u) << k->out;
  }

  // Step 3: each server's Server document in the other's address book.
  auto serverDocument = [](const std::string& ini, const char* name, const char* address, uint16_t port,
                           const ProgramOutput& key) {
    return std::vector<std::string>{"=" + ini,
                                    "document",
                                    "names.qsf",
                                    "Server",
                                    "Type=Server",
                                    std::string("ServerName=") + name,
                                    "Ports[]=TCPIP",
                                    std::string("NetAddresses[]=") + address,
                                    "NetPorts[]=" + std::to_string(port),
                                    "PublicKey=" + firstLine(key)};
  };
  ProgramOutput r = onFirst(serverDocument(firstIni, "CN=Second/O=Org", "127.0.0.2", secondPort, secondKey));
  ASSERT_EQ(r.code, 0) << r.err;
  r = onSecond(serverDocument(secondIni, "CN=First/O=Org", "127.0.0.1", firstPort, firstKey));
  ASSERT_EQ(r.code, 0) << r.err;

  // Step 4: Pat on the second machine, with the key the first made; no key is made there, and the plain
  // form, which would make one, is refused now that the book gives Pat a key.
  const std::vector<std::string> patFields{"names.qsf",       "Pat Admin/Org", "pat",
                                           "pat@org.example", "First/Org",     "mail/pat"};
  std::vector<std::string> withKey{"=" + secondIni, "person", "--key", firstLine(patKey)};
  withKey.insert(withKey.end(), patFields.begin(), patFields.end());
  r = onSecond(withKey);
  ASSERT_EQ(r.code, 0) << r.err;
  std::vector<std::string> plain{"=" + secondIni, "person"};
  plain.insert(plain.end(), patFields.begin(), patFields.end());
  r = onSecond(plain);
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_NE(r.err.find("--key"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(secondData + "/pat_admin+org.key")) << "a key of Pat made on the second machine";

  // Step 5: both servers.
  servers_.push_back(std::make_unique<hvtest::Server>(first, "First/Org", firstIni));
  hvtest::Server& firstServer = *servers_.back();
  servers_.push_back(std::make_unique<hvtest::Server>(second, "Second/Org", secondIni));
  hvtest::Server& secondServer = *servers_.back();
  firstServer.hideOnStart(second);
  ASSERT_TRUE(firstServer.start());
  ASSERT_TRUE(secondServer.start());

  // Pat's program on the first machine, with the settings the description gives it.
  const std::string patIni = patDir + "/pat.ini";
  std::ofstream(patIni) << "[Quillo]\nDirectory=" << patDir
                        << "\nUserName=CN=Pat Admin/O=Org\nKeyFileName=" << patKeyFile
                        << "\nServerDomainKey=" << domain << "\nNAMES=" << firstData << "/names.qsf\n";
  const int c = hvtest::runHidden(
      second,
      [&]() -> int {
        if (qcRuntimeInit(patIni.c_str())) return 1;
        char who[QMAXPATH_OUT] = "";
        if (SECKFMGetUserName(who) || std::string(who) != "CN=Pat Admin/O=Org") return 2;
        if (NSPingServer("Second/Org", nullptr, nullptr)) return 3;
        QDBHANDLE db = 0;
        if (QSFDbOpen("CN=Second/O=Org!!names.qsf", &db)) return 4;
        QSFDbClose(db);
        // The second server's own Server document says where it listens, as its settings have it.
        QSTATUS st = 0;
        auto v = serverItems("Second/Org", "Second/Org", {"Ports", "NetAddresses", "NetPorts"}, st);
        if (st) return 5;
        if (v[0] != std::vector<std::string>{"TCPIP"} || v[1] != std::vector<std::string>{"127.0.0.2"} ||
            v[2] != std::vector<std::string>{std::to_string(secondPort)})
          return 6;
        qcRuntimeTerm();
        return 0;
      },
      true, nullptr);
  EXPECT_EQ(c, 0) << "step " << c;
}

}  // namespace
