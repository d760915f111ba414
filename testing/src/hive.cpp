/*
 * Prepares and reads back values under the LocalMachine root of os::reg, and writes a quillo.ini,
 * for tests. The writers pass each os result through check, which records a non-fatal gtest
 * failure and returns false, so a test goes on after a failed write unless it looks at the return
 * value. The readers bypass check and answer nullopt, so that a test can ask for an absent value
 * without failing.
 */
#include "testing/hive.h"

#include <gtest/gtest.h>

#include "os/err.h"
#include "os/fs.h"
#include "os/reg.h"

namespace hvtest {
namespace {
bool check(os::Result r, std::string_view what, std::string_view key) {
  if (r == os::err::kOk) return true;
  ADD_FAILURE() << what << " " << key << ": " << r << " " << os::err::text(r);
  return false;
}
}  // namespace

bool createHiveKey(std::string_view key) {
  os::reg::Key k;
  return check(os::reg::Key::create(os::reg::Root::LocalMachine, key, os::reg::AllAccess, k), "create key",
               key);
}

bool writeHiveText(std::string_view key, std::string_view name, std::string_view value) {
  os::reg::Key k;
  if (!check(os::reg::Key::create(os::reg::Root::LocalMachine, key, os::reg::AllAccess, k), "create key",
             key))
    return false;
  return check(k.setText(name, value), "set text in", key);
}

bool writeHiveNumber(std::string_view key, std::string_view name, std::uint32_t value) {
  os::reg::Key k;
  if (!check(os::reg::Key::create(os::reg::Root::LocalMachine, key, os::reg::AllAccess, k), "create key",
             key))
    return false;
  return check(k.setNumber(name, value), "set number in", key);
}

bool importHive(std::string_view text) {
  return check(os::reg::importText(os::reg::Root::LocalMachine, text), "import", "");
}

std::optional<std::string> readHiveText(std::string_view key, std::string_view name) {
  os::reg::Key k;
  os::reg::Value v;
  // A non-zero result means failure; the || keeps get from running on a key that did not open.
  if (os::reg::Key::open(os::reg::Root::LocalMachine, key, os::reg::Read, k) || k.get(name, v))
    return std::nullopt;
  return v.text();
}

std::optional<std::uint32_t> readHiveNumber(std::string_view key, std::string_view name) {
  os::reg::Key k;
  os::reg::Value v;
  if (os::reg::Key::open(os::reg::Root::LocalMachine, key, os::reg::Read, k) || k.get(name, v))
    return std::nullopt;
  // A value of another type reads as absent and is not converted.
  if (v.type != os::reg::Number) return std::nullopt;
  return v.number();
}

std::string writeQuilloIni(const std::string& dir,
                           const std::vector<std::pair<std::string, std::string>>& vars) {
  if (!check(os::fs::createDirectories(dir), "create directory", dir)) return {};
  std::string text = "[Quillo]\n";
  // Pairs go in unescaped and in the order given, duplicates included: {"Ports", "TCP"} becomes
  // the line Ports=TCP.
  for (const auto& [name, value] : vars) text += name + "=" + value + "\n";
  std::string file = dir + "/quillo.ini";
  // As with the directory above, an empty path tells the caller that nothing usable was written.
  if (!check(os::fs::writeFileAtomic(file, text), "write", file)) return {};
  return file;
}
}  // namespace hvtest
