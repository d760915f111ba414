/*
 * Wraps POSIX file and directory calls behind Result codes or optional values, with failures also
 * recorded as the thread's last error in the Result-returning functions. Descriptors and directory
 * streams are held by small owner objects, so early returns release them. Whole-file writes go to
 * a temporary that is renamed over the target, and updateFile adds a lock around reading, editing
 * and replacing. Moves fall back to copy and delete when a rename cannot cross file systems.
 */
#include "os/fs.h"
#include "os/fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "os/root.h"
#include "os/text.h"

namespace os::fs {
namespace {
using ::os::Fd;

// Closes the stream, and with it the descriptor given to fdopendir, at the end of the scope.
// Copying is disabled because two owners would close the same stream twice.
struct Dir {
  DIR* d = nullptr;
  explicit Dir(DIR* p) : d(p) {}
  ~Dir() {
    if (d) ::closedir(d);
  }
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
};

Stat fromStat(const struct stat& st) {
  Stat s;
  s.size = static_cast<std::uint64_t>(st.st_size);
  s.mtime = st.st_mtim.tv_sec;
  s.mtimeNs = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
  s.atime = st.st_atim.tv_sec;
  s.ctime = st.st_ctim.tv_sec;
  s.mode = st.st_mode;
  s.isDir = S_ISDIR(st.st_mode);
  s.isFile = S_ISREG(st.st_mode);
  s.isLink = S_ISLNK(st.st_mode);
  // True only when nobody has a write bit: 0444 is read-only, 0644 is not. It does not say whether
  // the calling process may write.
  s.readOnly = (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
  s.device = static_cast<std::uint64_t>(st.st_dev);
  s.inode = static_cast<std::uint64_t>(st.st_ino);
  return s;
}

// write may accept fewer bytes than asked, so the loop advances by what was taken. When this
// returns false, errno still holds the cause.
bool writeAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Empties the directory open at `fd` (which it owns), never following a link.
int emptyDir(int fd) {
  DIR* d = ::fdopendir(fd);
  if (!d) {
    // On failure fdopendir does not take over the descriptor, so it is closed here. errno is saved
    // first because close may change it.
    int e = errno;
    ::close(fd);
    return e;
  }
  Dir guard(d);
  // The names are collected before anything is deleted, because removing entries during a readdir
  // scan can affect what the scan returns.
  std::vector<std::string> names;
  while (dirent* de = ::readdir(d)) {
    if (std::strcmp(de->d_name, ".") == 0 || std::strcmp(de->d_name, "..") == 0) continue;
    names.emplace_back(de->d_name);
  }
  int dfd = ::dirfd(d);
  for (const auto& n : names) {
    struct stat st {};
    if (::fstatat(dfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Another process may have removed the entry since the scan, and gone is the wanted result.
      if (errno == ENOENT) continue;
      return errno;
    }
    if (S_ISDIR(st.st_mode)) {
      // If the entry was swapped for a link after the check above, O_NOFOLLOW makes this open
      // fail, so the recursion does not leave the tree.
      int sub = ::openat(dfd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) return errno;
      // The recursive call owns sub and closes it on success and failure alike. One descriptor
      // stays open for each level of nesting.
      if (int e = emptyDir(sub)) return e;
      if (::unlinkat(dfd, n.c_str(), AT_REMOVEDIR) != 0) return errno;
    } else if (::unlinkat(dfd, n.c_str(), 0) != 0 && errno != ENOENT) {
      return errno;
    }
  }
  return 0;
}
}  // namespace

Result stat(std::string_view path, Stat& out, bool followLinks) {
  struct stat st {};
  std::string p(path);
  // lstat describes the link itself, so isLink can be true only when links are not followed.
  int r = followLinks ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st);
  if (r != 0) return err::fail(errno);
  out = fromStat(st);
  return err::kOk;
}

// Follows links, so a dangling link counts as absent. Any other stat failure, such as a parent
// directory that may not be searched, gives false as well.
bool exists(std::string_view path) {
  struct stat st {};
  return ::stat(std::string(path).c_str(), &st) == 0;
}

bool matchWildcard(std::string_view name, std::string_view pattern, bool caseInsensitive) {
  // "*.*" matches every name, including those without a dot, as it does on Windows.
  if (pattern == "*.*" || pattern == "*") return true;
  // Folds ASCII letters only. Matching works on bytes, so '?' consumes one byte and not a whole
  // multi-byte UTF-8 character.
  auto eq = [caseInsensitive](char a, char b) {
    if (!caseInsensitive) return a == b;
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a + 32);
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b + 32);
    return a == b;
  };
  // Only the latest '*' is remembered, and on a mismatch it is made to cover one more character.
  // For "*ab" against "aab", the star first covers nothing and 'b' fails against the second 'a';
  // the retry starts at starN 1 and matches "ab".
  std::size_t n = 0, p = 0, starP = std::string_view::npos, starN = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      starP = p++;
      starN = n;
    } else if (p < pattern.size() && (pattern[p] == '?' || eq(pattern[p], name[n]))) {
      ++p;
      ++n;
    } else if (starP != std::string_view::npos) {
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The name is used up, so the match holds only if nothing but stars was left in the pattern.
  return p == pattern.size();
}

Result find(std::string_view dir, std::string_view pattern, std::vector<Entry>& out, FindOptions opt) {
  out.clear();
  std::string d(dir.empty() ? std::string_view(".") : dir);
  int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return err::fail(errno);
  DIR* dp = ::fdopendir(fd);
  if (!dp) {
    int e = errno;
    ::close(fd);
    return err::fail(e);
  }
  Dir guard(dp);
  while (dirent* de = ::readdir(dp)) {
    std::string_view n(de->d_name);
    bool dot = n == "." || n == "..";
    if (dot && !opt.includeDotEntries) continue;
    if (!matchWildcard(n, pattern, opt.caseInsensitive)) continue;
    struct stat st {};
    // An entry that vanished since readdir is left out. Links are reported as links, not as their
    // targets.
    if (::fstatat(::dirfd(dp), de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    out.push_back(Entry{std::string(n), fromStat(st)});
  }
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  // No match is reported as kNotFound, not as success with an empty list.
  if (out.empty()) {
    err::setLast(err::kNotFound);
    return err::kNotFound;
  }
  return err::kOk;
}

Result removeTree(std::string_view dir) {
  std::string d(dir);
  struct stat st {};
  if (::lstat(d.c_str(), &st) != 0) return err::fail(errno);
  // lstat does not see a link to a directory as a directory, so only the link is removed and its
  // target stays untouched.
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(d.c_str()) != 0) return err::fail(errno);
    return err::kOk;
  }
  int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return err::fail(errno);
  if (int e = emptyDir(fd)) return err::fail(e);
  if (::rmdir(d.c_str()) != 0) return err::fail(errno);
  return err::kOk;
}

Result deleteFile(std::string_view p) {
  if (::unlink(std::string(p).c_str()) != 0) return err::fail(errno);
  return err::kOk;
}

Result copyFile(std::string_view src, std::string_view dst, bool failIfExists) {
  Fd in(::open(std::string(src).c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return err::fail(errno);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return err::fail(errno);
  if (S_ISDIR(st.st_mode)) return err::fail(EISDIR);
  // With O_EXCL the kernel refuses an existing target in the same step that would create it,
  // leaving no gap between check and creation.
  int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | (failIfExists ? O_EXCL : 0);
  // Has to be asked before the open, which creates the file. An existing target keeps its mode; a
  // new one gets 0660 whatever the umask.
  bool existed = exists(dst);
  Fd out(::open(std::string(dst).c_str(), flags, 0660));
  if (out.get() < 0) return err::fail(errno);
  if (!existed) ::fchmod(out.get(), 0660);
  root::adoptGroup(out.get());
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err::fail(errno);
    }
    if (n == 0) break;
    if (!writeAll(out.get(), buf, static_cast<std::size_t>(n))) return err::fail(errno);
  }
  // Some file systems report a failed write only on close, so the result is checked. release gives
  // up ownership first, so the descriptor is not closed a second time.
  if (::close(out.release()) != 0) return err::fail(errno);
  return err::kOk;
}

Result moveFile(std::string_view src, std::string_view dst, bool replace) {
  std::string s(src), d(dst);
  // A plain rename silently replaces the target, while RENAME_NOREPLACE fails with EEXIST if there
  // is one.
  int r = replace ? ::rename(s.c_str(), d.c_str())
                  : ::renameat2(AT_FDCWD, s.c_str(), AT_FDCWD, d.c_str(), RENAME_NOREPLACE);
  if (r == 0) return err::kOk;
  if (errno != EXDEV) return err::fail(errno);
  // The paths are on different file systems. The source is removed only after the copy has been
  // closed without error, and if that removal fails both files remain. Directories cannot be moved
  // this way, because copyFile refuses them.
  if (Result c = copyFile(s, d, !replace)) return c;
  if (::unlink(s.c_str()) != 0) return err::fail(errno);
  return err::kOk;
}

Result setReadOnly(std::string_view path, bool readOnly) {
  std::string p(path);
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return err::fail(errno);
  mode_t m = st.st_mode & 07777;
  // Setting the flag on 0644 gives 0444; clearing it then gives 0664, because owner and group both
  // receive the write bit.
  if (readOnly)
    m &= static_cast<mode_t>(~(S_IWUSR | S_IWGRP | S_IWOTH));
  else
    m |= S_IWUSR | S_IWGRP;
  if (::chmod(p.c_str(), m) != 0) return err::fail(errno);
  return err::kOk;
}

Result createDirectories(std::string_view path) {
  std::string p(path);
  if (p.empty()) return err::fail(ENOENT);
  // Works through the path prefix by prefix: "/a/b" creates "/a" and then "/a/b". Starting behind
  // a leading slash avoids an empty first prefix.
  std::size_t i = p[0] == '/' ? 1 : 0;
  for (;;) {
    std::size_t j = p.find('/', i);
    std::string cur = p.substr(0, j == std::string::npos ? p.size() : j);
    if (!cur.empty() && cur != "/") {
      if (::mkdir(cur.c_str(), 0770) == 0) {
        ::chmod(cur.c_str(), 0770);
        root::adoptGroup(cur);
      } else if (errno != EEXIST) {
        return err::fail(errno);
      } else {
        // Something already has this name, perhaps created by another process a moment ago. That
        // is fine if it is a directory or a link to one.
        struct stat st {};
        if (::stat(cur.c_str(), &st) != 0) return err::fail(errno);
        if (!S_ISDIR(st.st_mode)) return err::fail(ENOTDIR);
      }
    }
    if (j == std::string::npos) break;
    i = j + 1;
  }
  return err::kOk;
}

Result openAppend(std::string_view path, int& fd) {
  std::string p(path);
  // A file this call creates gets 0660 whatever the umask; an existing one keeps its mode.
  for (int attempt = 0; attempt < 8; ++attempt) {
    // O_EXCL shows whether this call created the file, and only then are its mode and group set.
    // On success the caller owns fd and must close it.
    fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0660);
    if (fd >= 0) {
      ::fchmod(fd, 0660);
      root::adoptGroup(fd);
      return err::kOk;
    }
    if (errno != EEXIST) return err::fail(errno);
    fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd >= 0) return err::kOk;
    // The file existed for the first open but was gone by the second, so the loop goes back to
    // creating it.
    if (errno != ENOENT) return err::fail(errno);
  }
  return err::fail(ENOENT);
}

std::optional<std::string> readFirstWord(std::string_view path, std::size_t max) {
  Fd in(::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) {
    err::setLast(err::fromErrno(errno));
    return std::nullopt;
  }
  std::string word;
  bool started = false;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      unsigned char c = static_cast<unsigned char>(buf[i]);
      // A NUL byte separates words just as white space does.
      bool space = c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f' || c == 0;
      if (space) {
        if (started) return word;
        continue;
      }
      started = true;
      // A longer word is cut, not rejected: with max 3, "abcdef" gives "abc".
      if (word.size() >= max) return word;
      word += static_cast<char>(c);
    }
  }
  if (!started) return std::nullopt;
  return word;
}

std::optional<std::string> resolveCaseInsensitive(std::string_view path) {
  std::string p(path);
  if (exists(p)) return p;
  // cur is the part resolved so far, spelled as it is on disk; each round adds one component to
  // it.
  std::string cur = !p.empty() && p[0] == '/' ? "/" : "";
  std::size_t i = cur.size();
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string comp = p.substr(i, j - i);
    i = j + 1;
    // Doubled and trailing slashes give empty components, which are skipped and do not appear in
    // the resolved path.
    if (comp.empty()) {
      if (j == p.size()) break;
      continue;
    }
    std::string base = cur.empty() ? "." : cur;
    std::string exact = cur.empty() ? comp : (cur == "/" ? "/" + comp : cur + "/" + comp);
    struct stat st {};
    // An exact spelling wins over other matches in every component. lstat lets a dangling link
    // count as present.
    if (::lstat(exact.c_str(), &st) == 0) {
      cur = exact;
      continue;
    }
    DIR* d = ::opendir(base.c_str());
    if (!d) return std::nullopt;
    Dir guard(d);
    std::string found;
    while (dirent* de = ::readdir(d)) {
      if (text::iequal(de->d_name, comp)) {
        // Several candidates: take the first in byte order, so the choice is stable.
        if (found.empty() || std::string(de->d_name) < found) found = de->d_name;
      }
    }
    if (found.empty()) return std::nullopt;
    cur = cur.empty() ? found : (cur == "/" ? "/" + found : cur + "/" + found);
  }
  if (cur.empty()) return std::nullopt;
  return cur;
}

std::string currentDirectory() {
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) return ".";
  return buf;
}

Result setCurrentDirectory(std::string_view p) {
  if (::chdir(std::string(p).c_str()) != 0) return err::fail(errno);
  return err::kOk;
}

Result writeFileAtomic(std::string_view path, std::string_view content, unsigned mode) {
  std::string p(path);
  // Threads of one process, and writers of different files in one directory, never share a temporary.
  static std::atomic<unsigned> serial{0};
  // The temporary sits next to its target because rename can replace a file in one step only
  // within a file system.
  std::string tmp = p + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(::gettid()) + "." +
                    std::to_string(serial.fetch_add(1, std::memory_order_relaxed));
  Fd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode & 0777));
  if (out.get() < 0) return err::fail(errno);
  ::fchmod(out.get(), mode & 0777);
  root::adoptGroup(out.get());
  if (!writeAll(out.get(), content.data(), content.size())) {
    int e = errno;
    ::unlink(tmp.c_str());
    return err::fail(e);
  }
  // Readers of the path see either the old content or the new, not a half-written file. The
  // replaced file's own mode is not carried over; the new one has the mode passed in.
  if (::close(out.release()) != 0 || ::rename(tmp.c_str(), p.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return err::fail(e);
  }
  return err::kOk;
}

Result updateFile(std::string_view path,
                  const std::function<std::optional<std::string>(const std::string&)>& edit) {
  std::string file(path);
  Fd lock;
  for (;;) {
    // O_CREAT provides something to lock, so a missing file is created empty even if edit then
    // declines to change it.
    lock.reset(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0660));
    if (lock.get() < 0) return err::fail(errno);
    while (::flock(lock.get(), LOCK_EX) != 0)
      if (errno != EINTR) return err::fail(errno);
    // A writer that held the lock before us may have renamed its file over the one we opened: our lock is
    // then on an inode nobody reads any more, so take it again on the file that is there now.
    struct stat a {
    }, b{};
    if (::fstat(lock.get(), &a) == 0 && ::stat(file.c_str(), &b) == 0 && a.st_ino == b.st_ino &&
        a.st_dev == b.st_dev)
      break;
  }
  root::adoptGroup(lock.get());
  std::string old;
  if (auto text = readFile(file)) old = std::move(*text);
  // edit runs with the lock held, so calling updateFile on the same path from inside it would wait
  // forever. Returning nullopt leaves the file as it is.
  auto next = edit(old);
  if (!next) return err::kOk;
  // The lock is released when this function returns, after the rename, so the next writer using it
  // starts from the new content.
  return writeFileAtomic(file, *next);
}

std::optional<std::string> readFile(std::string_view path) {
  Fd in(::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) {
    err::setLast(err::fromErrno(errno));
    return std::nullopt;
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      err::setLast(err::fromErrno(errno));
      // A failure midway discards what was read, so callers do not mistake a part for the whole
      // file.
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}
}  // namespace os::fs
