#include "testing/fixture.h"

#include <cstdlib>
#include <filesystem>

namespace hvtest {

std::string sourceFile(const std::string& relative) {
  const char* source = std::getenv("HALVERN_SOURCE");
  std::filesystem::path top = source && *source ? std::filesystem::path(source)
                                                : std::filesystem::path(__FILE__).parent_path() / "../..";
  return (top / relative).lexically_normal().string();
}

std::string designFile(const std::string& name) {
  return sourceFile("setup/designs/" + name + ".json");
}

}  // namespace hvtest
