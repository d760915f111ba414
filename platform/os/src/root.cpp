/*
 * Works out the directory that holds the installation's state, creates it on first use and caches
 * it with its group and a short name prefix derived from it. Callers get subdirectories on demand,
 * and directories created here are given the root's group where the process may do so. gMutex
 * guards the cached values; reset() drops them so that the next call reads the environment again.
 * The references returned by path() and objectPrefix() point into that cache, so none may be in
 * use across a reset().
 */
#include "os/root.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "os/env.h"

namespace os::root {
namespace {
std::mutex gMutex;
std::optional<std::string> gPath;
std::optional<std::string> gPrefix;
gid_t gGroup = static_cast<gid_t>(-1);

std::string envOr(const char* name) {
  return env::get(name).value_or(std::string());
}

// Tries each prefix in turn: "/a/b" gives "/a", then "/a/b". A directory that already exists makes
// mkdir fail and keeps its mode and group. The chmod is needed because the umask may have cut the
// mode given to mkdir.
void makeDirs(const std::string& p) {
  std::string cur;
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    cur = p.substr(0, j);
    if (!cur.empty()) {
      if (::mkdir(cur.c_str(), 0770) == 0) {
        ::chmod(cur.c_str(), 0770);
        adoptGroup(cur);
      }
    }
    i = j + 1;
  }
}

std::string defaultRoot() {
  if (::geteuid() == 0) return "/var/lib/halvern";
  std::string xdg = envOr("XDG_STATE_HOME");
  if (!xdg.empty()) return xdg + "/halvern";
  std::string home = envOr("HOME");
  if (home.empty()) home = "/tmp";
  return home + "/.local/state/halvern";
}

// The caller must hold gMutex.
const std::string& pathLocked() {
  if (!gPath) {
    std::string p = envOr("HALVERN_ROOT");
    if (p.empty()) p = defaultRoot();
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    // The group is read before makeDirs so that new directories below an existing root adopt it.
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) gGroup = st.st_gid;
    makeDirs(p);
    char buf[PATH_MAX];
    // Resolving links gives one spelling per directory, so processes that reach the root by
    // different paths compute the same objectPrefix().
    if (::realpath(p.c_str(), buf)) p = buf;
    if (::stat(p.c_str(), &st) == 0) gGroup = st.st_gid;
    gPath = p;
  }
  return *gPath;
}
}  // namespace

const std::string& path() {
  std::lock_guard lock(gMutex);
  return pathLocked();
}

std::string dir(std::string_view sub) {
  std::string p = path();
  if (sub.empty()) return p;
  p += '/';
  p += sub;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) makeDirs(p);
  return p;
}

const std::string& objectPrefix() {
  std::lock_guard lock(gMutex);
  if (!gPrefix) {
    // Calls pathLocked because path() would lock gMutex a second time, which std::mutex does not
    // allow.
    const std::string& p = pathLocked();
    // 32-bit FNV-1a over the resolved path, so the same root gives the same prefix in every
    // process.
    std::uint32_t h = 2166136261u;
    for (unsigned char c : p) {
      h ^= c;
      h *= 16777619u;
    }
    char buf[16];
    std::snprintf(buf, sizeof buf, "hv%08x", h);
    gPrefix = buf;
  }
  return *gPrefix;
}

std::string binDir() {
  std::string b = envOr("HALVERN_BIN");
  if (!b.empty()) return b;
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  // readlink adds no terminating NUL, so the length must come from n.
  std::string exe(buf, static_cast<std::size_t>(n));
  auto slash = exe.rfind('/');
  return slash == std::string::npos ? std::string(".")
                                    : (slash == 0 ? std::string("/") : exe.substr(0, slash));
}

std::string libDir() {
  std::string l = envOr("HALVERN_LIB");
  if (!l.empty()) return l;
  return binDir() + "/../lib";
}

void reset() {
  std::lock_guard lock(gMutex);
  gPath.reset();
  gPrefix.reset();
  gGroup = static_cast<gid_t>(-1);
}

// Does nothing while the group is unknown (-1). It takes no lock, since makeDirs can call it with
// gMutex already held.
void adoptGroup(int fd) {
  gid_t g = gGroup;
  if (g == static_cast<gid_t>(-1) || fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_gid != g) {
    // Fails harmlessly when the process is not a member of the group.
    (void)!::fchown(fd, static_cast<uid_t>(-1), g);
  }
}

void adoptGroup(const std::string& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  adoptGroup(fd);
  ::close(fd);
}
}  // namespace os::root
