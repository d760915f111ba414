// The command-line splitter of GenSpawnvp, kept inline so that its rules can be tested on their own.
#pragma once
#include <cstddef>
#include <vector>

namespace hvrt_detail {
// Splits line in place: the first blank ends the program name; then each blank ends an argument (two blanks
// give an empty one), a double-quoted run is not split and keeps its quotes, and after 23 arguments the rest
// of the line is the 24th. Blanks that end a word become NULs. Returns the program name and the arguments.
inline std::vector<char*> splitSpawnLine(char* line) {
  constexpr std::size_t kMaxSplit = 23;
  std::vector<char*> argv;
  if (!line) return argv;
  argv.push_back(line);
  char* p = line;
  while (*p && *p != ' ') ++p;
  if (!*p) return argv;
  *p++ = '\0';
  std::size_t split = 0;
  for (;;) {
    if (split == kMaxSplit) {
      argv.push_back(p);
      break;
    }
    char* start = p;
    bool quoted = false;
    while (*p && (quoted || *p != ' ')) {
      if (*p == '"') quoted = !quoted;
      ++p;
    }
    argv.push_back(start);
    ++split;
    if (!*p) break;
    *p++ = '\0';
  }
  return argv;
}
}  // namespace hvrt_detail
