/*
 * Maps drive-letter, network and backslash paths to directories below root::path(), and splits and
 * joins paths as plain text without looking at the disk. The splitting helpers know only '/', so a
 * path with backslashes has to pass through toNative first.
 */
#include "os/path.h"

#include "os/root.h"

namespace os::path {
namespace {
bool isDriveLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::string slashes(std::string_view p) {
  std::string s(p);
  for (char& c : s)
    if (c == '\\') c = '/';
  return s;
}

// Leading slashes are dropped so that exactly one separates base and rest.
std::string under(const std::string& base, std::string_view rest) {
  std::size_t i = 0;
  while (i < rest.size() && rest[i] == '/') ++i;
  rest.remove_prefix(i);
  if (rest.empty()) return base;
  return base + "/" + std::string(rest);
}
}  // namespace

std::string toNative(std::string_view p) {
  if (p.size() >= 2 && isDriveLetter(p[0]) && p[1] == ':') {
    // Setting bit 0x20 lowers an ASCII letter, so "C:\Data" and "c:\Data" both become
    // "/drives/c/Data" below the root.
    char letter = static_cast<char>(p[0] | 0x20);
    return under(root::path() + "/drives/" + std::string(1, letter), slashes(p.substr(2)));
  }
  if (p.size() >= 2 && p[0] == '\\' && p[1] == '\\')
    return under(root::path() + "/unc", slashes(p.substr(2)));
  // Must come after the double-backslash test, which this one would also match. A path without a
  // drive goes to drive c.
  if (!p.empty() && p[0] == '\\') return under(root::path() + "/drives/c", slashes(p.substr(1)));
  return slashes(p);
}

std::string join(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (name.empty()) return std::string(dir);
  // An absolute name replaces dir instead of being appended.
  if (name.front() == '/') return std::string(name);
  std::string out(dir);
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

std::string baseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  auto slash = p.rfind('/');
  // "a/b/" gives "b", while "/" stays "/".
  if (slash == std::string_view::npos || p.size() == 1) return std::string(p);
  return std::string(p.substr(slash + 1));
}

std::string dirName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  auto slash = p.rfind('/');
  // "a" gives ".", "/a" gives "/" and "a/b/" gives "a".
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(p.substr(0, slash));
}

std::string cutAtFirstDot(std::string_view p) {
  auto slash = p.rfind('/');
  // The search starts after the last slash, so dots in directory names do not count:
  // "v1.2/a.tar.gz" becomes "v1.2/a", where cutAtLastDot gives "v1.2/a.tar".
  std::size_t from = slash == std::string_view::npos ? 0 : slash + 1;
  auto dot = p.find('.', from);
  return std::string(dot == std::string_view::npos ? p : p.substr(0, dot));
}

std::string cutAtLastDot(std::string_view p) {
  auto slash = p.rfind('/');
  std::size_t from = slash == std::string_view::npos ? 0 : slash + 1;
  auto dot = p.rfind('.');
  if (dot == std::string_view::npos || dot < from) return std::string(p);
  return std::string(p.substr(0, dot));
}

bool isAbsolute(std::string_view p) {
  if (!p.empty() && (p[0] == '/' || p[0] == '\\')) return true;
  return p.size() >= 2 && isDriveLetter(p[0]) && p[1] == ':';
}
}  // namespace os::path
