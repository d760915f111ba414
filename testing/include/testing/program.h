// A program of the build driven on its standard input, as an administrator types to a terminal form:
//
//   int code = -1;
//   const std::string out = hvtest::runWithInput("HVUninstall", {}, "1\nok\n", rootPath(), &code);
#pragma once
#include <string>
#include <utility>
#include <vector>

namespace hvtest {

// Runs $HALVERN_BIN/<program> with `args` in this process's environment with `env` set (for the child only),
// `input` on its standard input and its standard output into a file of `dir`, to its end: what it wrote
// there. Its exit code goes to `code` (-1 when it did not start or did not exit).
std::string runWithInput(const std::string& program, const std::vector<std::string>& args,
                         const std::string& input, const std::string& dir, int* code = nullptr,
                         const std::vector<std::pair<std::string, std::string>>& env = {});

}  // namespace hvtest
