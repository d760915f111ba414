// HVCreateDB64 <library> <function> [strings...]: one setup function by number, or the creation run.
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "createdb/createdb.h"

int main(int argc, char** argv) {
  std::error_code ec;
  const std::string dir = std::filesystem::current_path(ec).string();
  createdb::Context ctx(ec ? std::string(".") : dir);
  const int code =
      createdb::runProgram(ctx, std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  // The exit status keeps the low eight bits: a failure whose code is a multiple of 256 must not read as 0.
  return code != 0 && (code & 0xFF) == 0 ? 1 : code;
}
