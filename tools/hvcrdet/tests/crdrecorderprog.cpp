// crdrecorderprog [args...]: appends its arguments, separated by "|", as one line to programs.txt of the
// machine root: the notification program the crash detection tests configure.
#include <optional>
#include <string>

#include "os/fs.h"
#include "os/root.h"

int main(int argc, char** argv) {
  std::string line;
  for (int i = 1; i < argc; ++i) line += (i > 1 ? "|" : "") + std::string(argv[i]);
  line += "\n";
  return os::fs::updateFile(os::root::path() + "/programs.txt",
                            [&](const std::string& old) { return std::optional<std::string>(old + line); }) ==
                 0
             ? 0
             : 1;
}
