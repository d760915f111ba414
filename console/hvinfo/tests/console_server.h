// Helpers of the tests that run hvinfo as a task of a real server:
//
//   ASSERT_NO_FATAL_FAILURE(consoletest::configureConsole(logs, port));   // before the server starts
//   ASSERT_NO_FATAL_FAILURE(consoletest::createFromDesign(data + "/hvcmd.qsf", "Commands", "hvcmd"));
//   ASSERT_NO_FATAL_FAILURE(consoletest::loadConsole(server, port));      // once it runs
#pragma once
#include <gtest/gtest.h>
#include <quillo/qadmin.h>

#include <cstdint>
#include <string>

#include "hvrt/hvparam.h"
#include "testing/msgclient.h"
#include "testing/quillo.h"
#include "testing/servers.h"

namespace consoletest {

// The logs directory, and the console's port on loopback.
inline void configureConsole(const std::string& logs, std::uint16_t port) {
  ASSERT_EQ(SetParamStringEx("Logs Directory", logs.c_str(), "Logs", HV_COMPONENT_BREVANT), 1);
  ASSERT_EQ(SetParamIntEx("Hvinfo Port", port, "Network", HV_COMPONENT_BREVANT), 1);
  ASSERT_EQ(SetParamStringEx("Server NIC", "127.0.0.1", "Network", HV_COMPONENT_BREVANT), 1);
}

// The database at path, made from the suite's design setup/designs/<design>.json.
inline void createFromDesign(const std::string& path, const std::string& title, const std::string& design) {
  ASSERT_EQ(
      quillo::admin::CreateDatabase(path, title, hvtest::sourceFile("setup/designs/" + design + ".json")), 0u)
      << path;
}

// Loads HVINFO on the server and waits until a console can connect to its port.
inline void loadConsole(hvtest::Server& server, std::uint16_t port) {
  QSTATUS st = 0;
  const std::string reply = server.console("load HVINFO", &st);
  ASSERT_EQ(reply.rfind("Task HVINFO loaded", 0), 0u) << reply << " " << st;
  ASSERT_TRUE(hvtest::waitFor([port] {
    hvtest::MsgClient probe("127.0.0.1", port);
    if (!probe.connect()) return false;
    probe.end();
    return true;
  }));
}

}  // namespace consoletest
