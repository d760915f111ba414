/*
 * Holds the process's environment in a private table, seeded from environ on first use and guarded
 * by a reader-writer lock. Changes go to the table and, until the environment is frozen, also to
 * the C library's copy. A Block is a separate snapshot that can be edited without affecting
 * either, and expand replaces %NAME% references with values from the table.
 */
#include "os/env.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include "os/root.h"

extern char** environ;

namespace os::env {
namespace {
using Table = std::map<std::string, std::string, std::less<>>;

std::shared_mutex gLock;
std::atomic<bool> gFrozen{false};

Table& table() {
  // Seeded once from environ; afterwards the table is the process's environment for the layer.
  static Table t = [] {
    Table seed;
    for (char** e = environ; e && *e; ++e) {
      std::string_view kv(*e);
      auto eq = kv.find('=');
      // An entry without '=' or with nothing before it has no usable name. If a name occurs twice,
      // emplace keeps the first value.
      if (eq == std::string_view::npos || eq == 0) continue;
      seed.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
    }
    return seed;
  }();
  return t;
}

bool validName(std::string_view n) {
  // A '=' in a name would move the split between name and value, and a NUL would cut it short once
  // passed on as a C string.
  return !n.empty() && n.find('=') == std::string_view::npos && n.find('\0') == std::string_view::npos;
}
}  // namespace

std::optional<std::string> get(std::string_view name) {
  // The first reader may seed the table under this shared lock; that works because a
  // function-local static is initialized by one thread while others wait.
  std::shared_lock lock(gLock);
  const Table& t = table();
  auto it = t.find(name);
  if (it == t.end()) return std::nullopt;
  return it->second;
}

Result set(std::string_view name, std::string_view value) {
  if (!validName(name) || value.find('\0') != std::string_view::npos) {
    err::setLast(err::kInvalidParameter);
    return err::kInvalidParameter;
  }
  std::unique_lock lock(gLock);
  table()[std::string(name)] = std::string(value);
  // After the freeze only the table changes, so code that calls getenv keeps seeing the earlier
  // values.
  if (!gFrozen.load()) ::setenv(std::string(name).c_str(), std::string(value).c_str(), 1);
  return err::kOk;
}

Result unset(std::string_view name) {
  if (!validName(name)) {
    err::setLast(err::kInvalidParameter);
    return err::kInvalidParameter;
  }
  std::unique_lock lock(gLock);
  Table& t = table();
  auto it = t.find(name);
  if (it != t.end()) t.erase(it);
  if (!gFrozen.load()) ::unsetenv(std::string(name).c_str());
  return err::kOk;
}

void freezeProcessEnvironment() {
  gFrozen = true;
}

Block Block::current() {
  Block b;
  std::shared_lock lock(gLock);
  b.vars_ = table();
  return b;
}

void Block::set(std::string_view name, std::string_view value) {
  if (!validName(name)) return;
  vars_[std::string(name)] = std::string(value);
}

void Block::unset(std::string_view name) {
  auto it = vars_.find(name);
  if (it != vars_.end()) vars_.erase(it);
}

std::optional<std::string> Block::get(std::string_view name) const {
  auto it = vars_.find(name);
  if (it == vars_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> Block::entries() const {
  std::vector<std::string> out;
  out.reserve(vars_.size());
  // The map is sorted, so the strings come out in byte order of their names.
  for (const auto& [k, v] : vars_) out.push_back(k + "=" + v);
  return out;
}

std::string expand(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c != '%') {
      out += c;
      ++i;
      continue;
    }
    auto close = text.find('%', i + 1);
    // A percent sign without a partner is copied with the rest of the text, so "50% off" stays as
    // it is.
    if (close == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    std::string_view name = text.substr(i + 1, close - i - 1);
    std::optional<std::string> v;
    if (!name.empty()) {
      // A variable in the table wins, even when empty; the fallbacks below apply only to names
      // that are not set.
      v = get(name);
      if (!v) {
        if (name == "SystemRoot") {
          v = root::dir("system");
        } else if (name == "TEMP" || name == "TMP") {
          auto t = get("TMPDIR");
          v = t && !t->empty() ? *t : std::string("/tmp");
        }
      }
    }
    if (v) {
      out += *v;
      i = close + 1;
    } else {
      // Unknown and empty names are put back with their percent signs, so "%%" stays "%%".
      // Scanning resumes behind the closing sign, and inserted values are not expanded again.
      out += '%';
      out.append(name);
      out += '%';
      i = close + 1;
    }
  }
  return out;
}
}  // namespace os::env
