/*
 * Locates files of the source tree for tests and polls for conditions; designFile builds on
 * sourceFile, while waitFor stands alone.
 */
#include "testing/fixture.h"

#include <cstdlib>
#include <filesystem>
#include <thread>

namespace hvtest {

std::string sourceFile(const std::string& relative) {
  const char* source = std::getenv("HALVERN_SOURCE");
  // An empty HALVERN_SOURCE counts as unset; the tree is then found from this file's own
  // compiled-in path.
  std::filesystem::path top = source && *source ? std::filesystem::path(source)
                                                : std::filesystem::path(__FILE__).parent_path() / "../..";
  return (top / relative).lexically_normal().string();
}

std::string designFile(const std::string& name) {
  return sourceFile("setup/designs/" + name + ".json");
}

bool waitFor(const std::function<bool()>& cond, int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last try after the deadline, so the condition is tested even with ms = 0.
  return cond();
}

}  // namespace hvtest
