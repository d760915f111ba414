// Files and directories: 64-bit stat, find with wildcards, safe tree removal, copies, append opens.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/err.h"

namespace os::fs {
struct Stat {
  std::uint64_t size = 0;
  std::int64_t mtime = 0, atime = 0, ctime = 0;
  std::uint32_t mtimeNs = 0, mode = 0;
  bool isDir = false, isFile = false, isLink = false, readOnly = false;
  // The file's identity: another file put in its place under the same name has another.
  std::uint64_t device = 0, inode = 0;
};
OS_API Result stat(std::string_view path, Stat&, bool followLinks = true);  // 0, 2, 5
OS_API bool exists(std::string_view path);                                  // "its attributes can be read"
struct Entry {
  std::string name;
  Stat st;
};
struct FindOptions {
  bool caseInsensitive = true;
  bool includeDotEntries = false;
};
// Entries of dir matching pattern, in name order, lstat data; 2 when unlistable or nothing matches.
OS_API Result find(std::string_view dir, std::string_view pattern, std::vector<Entry>& out, FindOptions = {});
// '*' any run, '?' one character; "*.*" matches every name.
OS_API bool matchWildcard(std::string_view name, std::string_view pattern, bool caseInsensitive = true);
// Never follows links: a link is unlinked, never entered. Stops at the first failure.
OS_API Result removeTree(std::string_view dir);
OS_API Result deleteFile(std::string_view);
OS_API Result copyFile(std::string_view src, std::string_view dst, bool failIfExists);
OS_API Result moveFile(std::string_view src, std::string_view dst, bool replace);
// false adds the owner's and group's write bits; true removes every write bit.
OS_API Result setReadOnly(std::string_view path, bool readOnly);
OS_API Result createDirectories(std::string_view path);  // 0770
// O_APPEND|O_CREAT, 0660; 5 for a permission failure, 2 for a missing directory.
OS_API Result openAppend(std::string_view path, int& fd);
OS_API std::optional<std::string> readFirstWord(std::string_view path, std::size_t max = 255);
// The existing path whose components match case-insensitively (exact matches preferred).
OS_API std::optional<std::string> resolveCaseInsensitive(std::string_view path);
OS_API std::string currentDirectory();
OS_API Result setCurrentDirectory(std::string_view);
// Writes a whole file through a temporary file (unique to the calling thread) and rename (0660, or `mode`:
// 0600 for a file its owner alone may read, which no other account can see at any point).
OS_API Result writeFileAtomic(std::string_view path, std::string_view content, unsigned mode = 0660);
// Read-modify-write under an exclusive flock on the file itself, retaken when a concurrent writer renamed a
// new file over the one locked, so that no writer's change is lost. `edit` gets the current content (empty
// for a missing file, which is created) and returns the new content, or nullopt to leave the file as it is.
OS_API Result updateFile(std::string_view path,
                         const std::function<std::optional<std::string>(const std::string&)>& edit);
OS_API std::optional<std::string> readFile(std::string_view path);
}  // namespace os::fs
