// hvhidden: runs a program with a directory hidden from it and from every process it starts, as if that
// directory were another machine's: a private mount namespace with an empty tmpfs over the directory.
//   hvhidden <directory> <program> [arguments...]
// Where mount namespaces are not allowed the program runs with the directory in view, and says so on
// standard error: the callers' separate machine roots then keep the two sides apart.
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: hvhidden <directory> <program> [arguments...]\n");
    return 2;
  }
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", argv[1], "tmpfs", 0, nullptr) != 0)
    std::fprintf(stderr, "hvhidden: %s stays visible (%s)\n", argv[1], std::strerror(errno));
  ::execv(argv[2], argv + 2);
  std::fprintf(stderr, "hvhidden: %s: %s\n", argv[2], std::strerror(errno));
  return 127;
}
