// RemoveDirectoryTree over 20,000 files (100 directories of 200), every tenth counted once in SharedDlls,
// against a hand-written openat/unlinkat walk of the same tree that reads no registry. Alternating rounds in
// one run; medians and their ratio.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "ops.h"
#include "os/reg.h"
#include "os/root.h"

namespace {
// An odd number of rounds gives a true middle value: with 7 sorted times, index 7 / 2 = 3 has
// three on either side.
constexpr int kDirs = 100, kFiles = 200, kRounds = 7;

// Milliseconds of one call.
template <class F>
double millis(F&& f) {
  // The steady clock is not moved by changes to the system time, so a round cannot come out
  // negative or stretched.
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Builds the same files either way; `shared` only adds the registry counts. Files 0, 10, up to 190
// of each directory get one, which makes 20 per directory and 2,000 in all.
void makeTree(const std::string& top, bool shared) {
  os::reg::Transaction t(os::reg::Root::LocalMachine);
  const std::uint32_t one = 1;
  for (int d = 0; d < kDirs; ++d) {
    const std::string dir = top + "/d" + std::to_string(d);
    std::filesystem::create_directories(dir);
    for (int f = 0; f < kFiles; ++f) {
      const std::string path = dir + "/f" + std::to_string(f) + ".dll";
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      // Stops the whole run, since timing a partly built tree would give a misleading figure.
      if (fd < 0) std::abort();
      ::close(fd);
      if (shared && f % 10 == 0) t.set(kSharedDllsKey, path, os::reg::Number, &one, sizeof one);
    }
  }
  // All counts are gathered in one transaction and written by this single commit.
  if (shared && t.commit() != 0) std::abort();
}

// The best plain walk: entries by their directory type, unlinked relative to their directory.
bool unlinkWalk(int parent, const char* name) {
  // Opening relative to the parent spares resolving the full path each time, and O_NOFOLLOW makes
  // a symbolic link fail instead of leading out of the tree.
  int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  // From here the stream owns fd, and closedir closes it. The unlinkat calls in the loop still use
  // fd, so closedir has to come after them.
  DIR* d = ::fdopendir(fd);
  if (!d) return false;
  while (dirent* e = ::readdir(d)) {
    // Skips "." and "..", without which the walk would recurse into itself. Other dot names are
    // skipped too, but makeTree creates none.
    if (e->d_name[0] == '.') continue;
    if (e->d_type == DT_DIR) {
      // The call empties the subdirectory but leaves it standing, so AT_REMOVEDIR can remove it
      // only afterwards.
      if (!unlinkWalk(fd, e->d_name)) return false;
      ::unlinkat(fd, e->d_name, AT_REMOVEDIR);
    } else {
      ::unlinkat(fd, e->d_name, 0);
    }
  }
  ::closedir(d);
  return true;
}
}  // namespace

int main() {
  char tmpl[] = "/tmp/hvbench.XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  ::setenv("HALVERN_ROOT", tmpl, 1);
  ::setenv("HALVERN_HIVE_FSYNC", "0", 0);
  // HALVERN_ROOT is set before this and before the first registry write, so the bench works in its
  // temporary directory.
  os::root::reset();
  const std::string top = std::string(tmpl) + "/tree";
  std::vector<double> ours, plain;
  for (int r = 0; r < kRounds; ++r) {
    // Each deletion uses up its tree, so a new one is built before every measurement and outside
    // the timed call.
    makeTree(top, true);
    ours.push_back(millis([&] {
      if (!RemoveDirectoryTree(top)) std::abort();
    }));
    if (std::filesystem::exists(top + "/d0")) std::abort();
    // Built without counts, as the plain walk would leave them behind in the registry.
    makeTree(top, false);
    plain.push_back(millis([&] {
      // The walk leaves `top` itself, so the rmdir is part of the timed work.
      if (!unlinkWalk(AT_FDCWD, top.c_str())) std::abort();
      ::rmdir(top.c_str());
    }));
  }
  std::sort(ours.begin(), ours.end());
  std::sort(plain.begin(), plain.end());
  const double a = ours[kRounds / 2], b = plain[kRounds / 2];
  std::printf(
      "RemoveDirectoryTree, %d files, %d SharedDlls entries: %.1f ms; unlinkat walk: %.1f ms; ratio %.2f "
      "(aim <= 1.5)\n",
      kDirs * kFiles, kDirs * kFiles / 10, a, b, a / b);
  std::filesystem::remove_all(tmpl);
  return 0;
}
