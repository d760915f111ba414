// What the tests of hvinfo as a task of a real server share: its settings, the console and parameter
// databases, loading the task and waiting for its port, and reading the task log.
//
//   consoletest::ConsoleSettings(logs, port, 2);        // before the server starts
//   consoletest::ConsoleDatabases(data, {{kAnn, 6}});   // its data directory
//   consoletest::createFromDesign(data + "/hvcmd.qsf", "Commands", "hvcmd");
//   ASSERT_TRUE(consoletest::LoadHvinfo(server, port)); // once it runs
#pragma once
#include <gtest/gtest.h>
#include <quillo/qadmin.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

#include "hvrt/hvparam.h"
#include "testing/msgclient.h"
#include "testing/servers.h"

namespace consoletest {

// The logs directory, the port on loopback and what the setup installed (the bits of "Installed"; none: the
// setting is left as it is).
inline void ConsoleSettings(const std::string& logs, std::uint16_t port,
                            std::optional<int> installed = std::nullopt) {
  std::filesystem::create_directories(logs);
  ASSERT_EQ(SetParamStringEx("Logs Directory", logs.c_str(), "Logs", HV_COMPONENT_BREVANT), 1);
  ASSERT_EQ(SetParamIntEx("Hvinfo Port", port, "Network", HV_COMPONENT_BREVANT), 1);
  ASSERT_EQ(SetParamStringEx("Server NIC", "127.0.0.1", "Network", HV_COMPONENT_BREVANT), 1);
  if (installed) {
    ASSERT_EQ(SetParamIntEx("Installed", *installed, "Setup", HV_COMPONENT_SETUP), 1);
  }
}

// The database at path, made from the suite's design setup/designs/<design>.json.
inline void createFromDesign(const std::string& path, const std::string& title, const std::string& design) {
  ASSERT_EQ(
      quillo::admin::CreateDatabase(path, title, hvtest::sourceFile("setup/designs/" + design + ".json")), 0u)
      << path;
}

// Halvern/console.qsf with nobody but the people given at their access levels, and Halvern/hvparam.qsf.
inline void ConsoleDatabases(const std::string& data,
                             std::initializer_list<std::pair<const char*, int>> levels) {
  namespace qa = quillo::admin;
  std::filesystem::create_directories(data + "/Halvern");
  const std::string console = data + "/Halvern/console.qsf";
  ASSERT_EQ(qa::CreateDatabase(console, "HV Console", hvtest::designFile("console")), 0u);
  ASSERT_EQ(qa::SetAcl(console, "-Default-", 0, 0), 0u);
  for (const auto& [who, level] : levels) ASSERT_EQ(qa::SetAcl(console, who, level, 0), 0u);
  ASSERT_EQ(qa::CreateDatabase(data + "/Halvern/hvparam.qsf", "HV Parameters",
                               hvtest::sourceFile("setup/designs/hvparam.json")),
            0u);
}

// Loads HVINFO from the server console and waits until a console connects to port.
inline ::testing::AssertionResult LoadHvinfo(hvtest::Server& server, std::uint16_t port) {
  QSTATUS st = 0;
  const std::string reply = server.console("load HVINFO", &st);
  if (reply.rfind("Task HVINFO loaded", 0) != 0) return ::testing::AssertionFailure() << reply << " " << st;
  const bool up = hvtest::waitFor([port] {
    hvtest::MsgClient probe("127.0.0.1", port);
    if (!probe.connect()) return false;
    probe.end();
    return true;
  });
  return up ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << "no console port " << port;
}

// A request of a handler task in a format, by a user whose password is "secret".
inline std::optional<hvtest::MsgReply> Ask(hvtest::MsgClient& client, std::uint8_t task, std::uint8_t command,
                                           const std::string& fields, const char* user, std::uint8_t format) {
  const std::string body = std::string(1, static_cast<char>(format)) + std::string(1, '\0') + user + '\x1c' +
                           "secret" + '\x1c' + fields;
  return client.request(task, static_cast<std::uint8_t>(0x80 | command), body, 20);
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

}  // namespace consoletest
