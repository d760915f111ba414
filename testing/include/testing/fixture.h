// The base fixture of the suite's tests: every test runs in its own machine root.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "os/env.h"
#include "os/testing.h"

namespace hvtest {

// A file of the repository (a path relative to its top): below HALVERN_SOURCE, which the build passes to
// every test, else below the tree this library was built from.
std::string sourceFile(const std::string& relative);
// A design definition of the suite's databases: setup/designs/<name>.json.
std::string designFile(const std::string& name);

// Asks `cond` every 20 ms until it holds or `ms` real milliseconds have passed; its last answer. Ends at once
// when met, so the bound is the margin of a loaded machine.
bool waitFor(const std::function<bool()>& cond, int ms = 30000);

class RootTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = std::make_unique<os::testing::TempRoot>(); }
  void TearDown() override { root_.reset(); }
  const std::string& rootPath() const { return root_->path(); }

 private:
  std::unique_ptr<os::testing::TempRoot> root_;
};
// Every process started after this, and this one, runs `factor` times fast on one time line from now: the
// documents the test writes carry times the programs under test compare with their own. Call it before the
// first clock reading (a namespace-scope constant does).
inline bool startFastClock(const char* factor) {
  os::env::set("HALVERN_TIME_FACTOR", factor);
  os::env::set("HALVERN_TIME_EPOCH", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                        std::chrono::system_clock::now().time_since_epoch())
                                                        .count()));
  return true;
}

}  // namespace hvtest
