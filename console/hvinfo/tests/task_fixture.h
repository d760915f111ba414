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
#include <vector>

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

// The console database with nobody but the listed names (levels of the access list) let in.
inline void createConsoleDatabase(const std::string& path,
                                  const std::vector<std::pair<std::string, int>>& acl) {
  namespace qa = quillo::admin;
  ASSERT_EQ(qa::CreateDatabase(path, "HV Console", hvtest::designFile("console")), 0u);
  ASSERT_EQ(qa::SetAcl(path, "-Default-", 0, 0), 0u);
  for (const auto& [name, level] : acl)
    ASSERT_EQ(qa::SetAcl(path, name, static_cast<uint16_t>(level), 0), 0u);
}

// Halvern/console.qsf with nobody but the people given at their access levels, and hvparam.qsf where the
// agent reads it (the data directory, no monitor directory being set).
inline void ConsoleDatabases(const std::string& data,
                             const std::vector<std::pair<std::string, int>>& levels) {
  namespace qa = quillo::admin;
  std::filesystem::create_directories(data + "/Halvern");
  ASSERT_NO_FATAL_FAILURE(createConsoleDatabase(data + "/Halvern/console.qsf", levels));
  ASSERT_EQ(qa::CreateDatabase(data + "/hvparam.qsf", "HV Parameters",
                               hvtest::sourceFile("setup/designs/hvparam.json")),
            0u);
}

// True once hvinfo takes connections on the port (within the usual deadline).
inline bool consoleListens(std::uint16_t port) {
  return hvtest::waitFor([port] {
    hvtest::MsgClient probe("127.0.0.1", port);
    if (!probe.connect()) return false;
    probe.end();
    return true;
  });
}

// Loads HVINFO from the server console and waits until a console connects to port.
inline ::testing::AssertionResult LoadHvinfo(hvtest::Server& server, std::uint16_t port) {
  QSTATUS st = 0;
  const std::string reply = server.console("load HVINFO", &st);
  if (reply.rfind("Task HVINFO loaded", 0) != 0) return ::testing::AssertionFailure() << reply << " " << st;
  return consoleListens(port) ? ::testing::AssertionSuccess()
                              : ::testing::AssertionFailure() << "no console port " << port;
}

// The body of a request with a format version (bit 7 of the command set), by a user whose password is
// "secret".
inline std::string requestBody(std::uint8_t format, const std::string& user, const std::string& fields) {
  return std::string(1, static_cast<char>(format)) + std::string(1, '\0') + user + '\x1c' + "secret" +
         '\x1c' + fields;
}

// A request of a handler task in a format, by a user whose password is "secret".
inline std::optional<hvtest::MsgReply> Ask(hvtest::MsgClient& client, std::uint8_t task, std::uint8_t command,
                                           const std::string& fields, const char* user, std::uint8_t format) {
  return client.request(task, static_cast<std::uint8_t>(0x80 | command), requestBody(format, user, fields),
                        20);
}

// A whole file ("" when missing).
inline std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

}  // namespace consoletest
