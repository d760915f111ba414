// HVUninstall run as an administrator's script runs it: its commands on standard input, the answers of its
// boxes in the machine root's answers file; its output and exit code, and the rows of the tree it lists.
#pragma once
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "testing/program.h"

// Runs HVUninstall in the machine root `root` with `input` on its standard input and the current environment
// with `extra` set; its output, and its exit code in `code` (-1 when it did not end by itself).
inline std::string runUninstall(const std::string& root, const std::string& input, int* code = nullptr,
                                std::vector<std::pair<std::string, std::string>> extra = {}) {
  extra.emplace_back("HALVERN_ROOT", root);
  return hvtest::runWithInput("HVUninstall", {}, input, root, code, extra);
}

// The answers file of the machine root: "caption<TAB>answer" lines.
inline void writeAnswers(const std::string& root, const std::string& lines) {
  std::filesystem::create_directories(root + "/ui");
  std::ofstream(root + "/ui/answers") << lines;
}

// The labels of the tree's rows, in order, with their indentation and check marks ("[x]   Monitor 5.0").
inline std::vector<std::string> treeRows(const std::string& output) {
  std::vector<std::string> out;
  std::istringstream in(output);
  std::string line;
  while (std::getline(in, line))
    if (line.size() > 6 && line[5] == '[' && line[7] == ']') out.push_back(line.substr(5));
  return out;
}

// The number of the first row of the first listing whose label, indentation aside, is `label` and that comes
// after the row numbered `after` (so "Monitor" under "Partition 2" is found after that row's number).
inline std::optional<std::size_t> rowNumber(const std::string& output, const std::string& label,
                                            std::size_t after = 0) {
  std::istringstream in(output);
  std::string line;
  bool first = true;
  while (std::getline(in, line)) {
    if (line.size() <= 9 || line[5] != '[' || line[7] != ']') continue;
    const std::size_t n = std::strtoul(line.c_str(), nullptr, 10);
    if (n == 0 && !first) break;  // the next listing
    first = false;
    const std::size_t text = line.find_first_not_of(' ', 8);
    if (n > after && text != std::string::npos && line.substr(text) == label) return n;
  }
  return std::nullopt;
}
