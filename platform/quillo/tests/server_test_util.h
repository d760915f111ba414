// Helpers for tests that run real servers: where the programs are, waiting for a condition, server settings.
#pragma once
#include <gtest/gtest.h>
#include <quillo/nquillo.h>
#include <quillo/qadmin.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "net/net.h"
#include "os/proc.h"

namespace qtest {
inline std::string binDir() {
  const char* b = std::getenv("HALVERN_BIN");
  return b ? b : std::filesystem::path(os::proc::currentProgramPath()).parent_path().string();
}

inline bool waitFor(const std::function<bool()>& cond, int ms = 8000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

inline std::string canonical(const std::string& n) {
  char out[256];
  uint16_t len = 0;
  return DNCanonicalize(0, nullptr, n.c_str(), out, sizeof out, &len) ? n : std::string(out);
}

// A server's settings file under root/servers, with short waits so stops are quick.
inline std::string makeServer(const std::string& root, const std::string& name) {
  quillo::admin::ServerOptions o;
  o.settings = {{"TaskPath", binDir()}, {"ServerShutdownWait", "3"}, {"NetTimeout", "3000"}};
  std::string ini;
  EXPECT_EQ(quillo::admin::MakeServer(root + "/servers", name, o, &ini), 0);
  return ini;
}

inline bool registered(const std::string& name) {
  return quillo::net::readRegistration(quillo::net::registrationPath(canonical(name))).has_value();
}
}  // namespace qtest
