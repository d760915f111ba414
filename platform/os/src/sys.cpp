/*
 * Describes the host to the rest of the layer: its name, system version, processor and standard
 * folders. Configured values come first, from the registry for the name and from environment
 * variables for version and processor; gethostname and uname serve as the fallback. Nothing is
 * cached here, so each call asks again.
 */
#include "os/sys.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "os/env.h"
#include "os/fs.h"
#include "os/reg.h"
#include "os/root.h"
#include "reg_internal.h"

namespace os::reg::detail {
// Takes the first label, at most 15 characters, in ASCII capitals: "build-server-01234.lan" gives
// "BUILD-SERVER-01".
std::string hostComputerName() {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) return "LOCALHOST";
  std::string n(host);
  auto dot = n.find('.');
  if (dot != std::string::npos) n.resize(dot);
  if (n.size() > 15) n.resize(15);
  for (char& c : n)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return n.empty() ? "LOCALHOST" : n;
}
}  // namespace os::reg::detail

namespace os::sys {
std::string computerName() {
  reg::Key k;
  reg::Value v;
  if (reg::Key::open(reg::Root::LocalMachine, reg::kComputerNameKey, reg::QueryValue, k) == err::kOk &&
      k.get("ComputerName", v) == err::kOk && !v.text().empty())
    return v.text();
  return reg::detail::hostComputerName();
}

// On input *size is the capacity including the final zero. For "HOST", a short or null buffer sets
// it to 5, but success sets it to 4, without the zero.
Result computerName(char* buffer, std::uint32_t* size) {
  if (!size) {
    err::setLast(err::kInvalidParameter);
    return err::kInvalidParameter;
  }
  std::string n = computerName();
  auto need = static_cast<std::uint32_t>(n.size() + 1);
  if (!buffer || *size < need) {
    *size = need;
    err::setLast(err::kMoreData);
    return err::kMoreData;
  }
  std::memcpy(buffer, n.c_str(), need);
  *size = need - 1;
  return err::kOk;
}

// An override with fewer than four numbers is ignored. A release of "6.8.0-41-generic" gives 6, 8,
// 0; parts that are missing stay 0.
Version osVersion() {
  if (auto o = env::get("HALVERN_OS_VERSION")) {
    unsigned f = 0, a = 0, b = 0, c = 0;
    if (std::sscanf(o->c_str(), "%u.%u.%u.%u", &f, &a, &b, &c) == 4) return Version{f, a, b, c};
  }
  Version v{kFamilyNt, 0, 0, 0};
  utsname u{};
  if (::uname(&u) == 0) {
    unsigned a = 0, b = 0, c = 0;
    int n = std::sscanf(u.release, "%u.%u.%u", &a, &b, &c);
    if (n >= 1) v.major = a;
    if (n >= 2) v.minor = b;
    if (n >= 3) v.build = c;
  }
  return v;
}

// 0xFFFF stands for unknown; an override above it is ignored.
std::uint16_t processorArchitecture() {
  if (auto o = env::get("HALVERN_CPU_ARCH")) {
    unsigned a = 0;
    if (std::sscanf(o->c_str(), "%u", &a) == 1 && a <= 0xFFFF) return static_cast<std::uint16_t>(a);
  }
  utsname u{};
  if (::uname(&u) != 0) return 0xFFFF;
  std::string m = u.machine;
  if (m == "x86_64") return 9;
  if (m == "i386" || m == "i486" || m == "i586" || m == "i686") return 0;
  return 0xFFFF;
}

std::string systemDirectory() {
  return root::dir("system");
}

// Asking for a folder also creates it; an unlisted value falls back to Desktop.
std::string specialFolder(Folder f) {
  const char* sub = "Desktop";
  switch (f) {
    case Folder::Programs:
      sub = "Programs";
      break;
    case Folder::CommonPrograms:
      sub = "Common Programs";
      break;
    case Folder::StartMenu:
      sub = "Start Menu";
      break;
    case Folder::Desktop:
      sub = "Desktop";
      break;
  }
  std::string p = root::dir("desktop") + "/" + sub;
  fs::createDirectories(p);
  return p;
}
}  // namespace os::sys
