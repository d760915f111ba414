// Services, the groupware server's service and the host name, over the service layer and the hive.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "hvsetup/hvsetup.h"
#include "os/reg.h"
#include "os/svc.h"
#include "os/sys.h"
#include "os/text.h"
#include "setupbase.h"

namespace {
// Lists, queries, starts, stops, installs and removes services, finds a service by its registered
// program path, and reads the computer name, as C exports. Each export runs its body inside
// hvsetup::guarded, so an exception becomes that export's failure value instead of crossing the C
// boundary. done() records a result as the last error, so a caller takes the outcome from the
// return value and the reason from the last error. The exports share no state between calls.
constexpr std::size_t kBatchBytes = 12288;
constexpr std::size_t kLineMax = 255;
constexpr const char* kServicesKey = "SYSTEM\\CurrentControlSet\\Services";

// Returns the code it records, so "return done(r)" hands it on, while "return done(r), -1" records
// it and returns -1.
int done(os::Result r) {
  os::err::setLast(r);
  return static_cast<int>(r);
}
// A query that fails for whatever reason counts as "does not exist".
bool exists(const char* name) {
  os::svc::Status s;
  return name && *name && os::svc::query(name, s) == 0;
}
// The stored "ImagePath" is a command line: a program path with a blank or a quote is quoted (its quotes
// escaped), so that the service layer starts that program and not its first word; a path the caller quoted
// already is stored as given.
std::string imageCommandLine(const std::string& programPath) {
  // front() is reached only after a character was found, so the string is not empty there.
  if (programPath.find_first_of(" \t\"") == std::string::npos || programPath.front() == '"')
    return programPath;
  std::string line = "\"";
  for (char c : programPath) {
    if (c == '"') line += '\\';
    line += c;
  }
  return line + "\"";
}
// One separator where the text doubles it.
std::string singleSeparators(std::string s) {
  for (const char* twice : {"\\\\", "//"}) {
    // Each pass drops one character and searches from the start again, so a run of four ends as
    // one. A leading double separator shrinks too, so both sides of a comparison must pass through
    // here.
    for (std::size_t at; (at = s.find(twice)) != std::string::npos;) s.erase(at, 1);
  }
  return s;
}
}  // namespace

HVSETUP_C int GetServiceList(const char* outputPath) {
  return hvsetup::guarded(-1, [&] {
    if (!outputPath) return done(os::err::kInvalidParameter), -1;
    std::vector<std::string> lines;
    std::uint32_t resume = 0;
    for (;;) {
      std::vector<os::svc::Entry> batch;
      const os::Result r = os::svc::enumerate(
          os::svc::Filter::Active, os::svc::OwnProcess | os::svc::SharedProcess, kBatchBytes, resume, batch);
      // With nothing gathered these codes end the call before the output file is opened; after
      // earlier batches, what was gathered is still written.
      if (r == os::err::kAccessDenied || r == os::err::kInvalidHandle || r == os::err::kInvalidParameter) {
        if (lines.empty() && batch.empty()) return done(r), -1;
        break;
      }
      for (const auto& e : batch) {
        std::string line = e.displayName;
        if (e.displayName != e.name) line += " {" + e.name + "}";
        // Cut after the service name is appended, so a long display name can lose part of the
        // braces.
        if (line.size() > kLineMax) line.resize(kLineMax);
        lines.push_back(std::move(line));
      }
      // A resume value of 0 would ask for the list from its beginning again, so it ends the loop
      // even when more data is reported.
      if (r != os::err::kMoreData || resume == 0) break;
    }
    std::FILE* f = std::fopen(outputPath, "w");
    if (!f) return done(os::err::fromErrno(errno)), -1;
    for (const auto& l : lines) std::fprintf(f, "%s\n", l.c_str());
    // Buffered lines may reach the disk only at the close, so its result decides the return value.
    const bool ok = std::fclose(f) == 0;
    return done(ok ? 0 : os::err::fromErrno(errno)), ok ? 0 : -1;
  });
}

HVSETUP_C int IsService(const char* name) {
  return hvsetup::guarded(0, [&] { return exists(name) ? (done(0), 1) : 0; });
}

HVSETUP_C int IsServiceRunning(const char* name) {
  return hvsetup::guarded(0, [&] {
    os::svc::Status s;
    if (!name || os::svc::query(name, s) != 0) return 0;
    done(0);
    // A state other than Stopped counts as running, so after ServiceStop this stays 1 until the
    // service has really ended. A failed query also gives 0.
    return s.state == os::svc::State::Stopped ? 0 : 1;
  });
}

HVSETUP_C int ServiceStart(const char* name) {
  return hvsetup::guarded(-1, [&] { return done(name ? os::svc::start(name) : os::err::kInvalidParameter); });
}

HVSETUP_C int ServiceStop(const char* name) {
  return hvsetup::guarded(-1, [&] {
    if (!name) return done(os::err::kInvalidParameter);
    // The layer waits for the handler to take the control, not for the service to have stopped.
    return done(os::svc::control(name, os::svc::Stop));
  });
}

HVSETUP_C int RemoveService(const char* name) {
  return hvsetup::guarded(-1, [&] {
    if (!name) return done(os::err::kInvalidParameter);
    const os::Result r = os::svc::remove(name);
    // A running service is marked and leaves when it stops: the removal was accepted.
    return done(r == os::err::kServiceMarkedForDelete ? 0 : r);
  });
}

HVSETUP_C int InstallNTService(const char* name, const char* displayName, const char* programPath,
                               int startType, int serviceType) {
  return hvsetup::guarded(-1, [&] {
    if (!name || !*name || !displayName || !programPath) return done(os::err::kInvalidParameter);
    os::svc::Config c;
    // Windows start type numbers; 0 and 1, which belong to drivers, are refused by the default
    // branch.
    switch (startType) {
      case 2:
        c.startType = os::svc::StartType::Auto;
        break;
      case 3:
        c.startType = os::svc::StartType::Demand;
        break;
      case 4:
        c.startType = os::svc::StartType::Disabled;
        break;
      default:
        return done(os::err::kInvalidParameter);
    }
    // Exactly one of the two types is accepted; both combined, as GetServiceList passes them, is
    // refused.
    if (serviceType != os::svc::OwnProcess && serviceType != os::svc::SharedProcess)
      return done(os::err::kInvalidParameter);
    c.name = name;
    c.displayName = displayName;
    c.imagePath = imageCommandLine(programPath);
    c.type = static_cast<std::uint32_t>(serviceType);
    c.account = "LocalSystem";
    return done(os::svc::install(c));
  });
}

// Returns 1 with the name in out, 0 on an error, -1 when out is too small and -2 when no service
// matches.
HVSETUP_C int GetNameOfQuilloService(char* quilloDir, char* out, std::uint32_t* size) {
  return hvsetup::guarded(0, [&] {
    if (!out || !size) return 0;
    const std::string dir = quilloDir ? os::text::asciiLower(quilloDir) : std::string();
    // Changes the caller's buffer to lower case, so it must be writable; the text keeps its length
    // and fits where it was.
    if (quilloDir) os::text::copyTo(quilloDir, dir.size() + 1, dir);
    if (*size) *out = 0;
    os::reg::Key services;
    os::Result r = os::reg::Key::open(os::reg::Root::LocalMachine, kServicesKey, os::reg::Read, services);
    char name[260];
    std::uint32_t nameSize = sizeof name;
    // Entry 0 is read before the loop so that a failure here is reported, while an empty key goes
    // on to the -2 at the end.
    if (r == 0) r = services.enumKey(0, name, &nameSize);
    if (r != 0 && r != os::err::kNoMoreItems) {
      // The error text lands where the name would, so the return value must be checked before out
      // is used.
      os::text::copyTo(out, *size, os::err::text(r));
      return done(r), 0;
    }
    const std::string wanted = singleSeparators(dir);
    // nameSize is passed by address, so it is set back to the full buffer before each further
    // read.
    for (std::uint32_t i = 0; r == 0; ++i, nameSize = sizeof name, r = services.enumKey(i, name, &nameSize)) {
      os::reg::Key service;
      os::reg::Value image;
      // A service that cannot be opened or has no ImagePath is passed over and the search goes on.
      if (services.openSub(name, os::reg::QueryValue, service) != 0 || service.get("ImagePath", image) != 0)
        continue;
      const std::string path = singleSeparators(os::text::asciiLower(image.text()));
      if (path.find("qservice") == std::string::npos || path.find(wanted) == std::string::npos) continue;
      // Counts the terminator: an 8-letter name needs 9, so a *size of 8 becomes 9 and the call
      // returns -1 with out empty.
      const std::uint32_t need = static_cast<std::uint32_t>(std::strlen(name) + 1);
      done(0);
      if (*size < need) {
        *size = need;
        return -1;
      }
      std::memcpy(out, name, need);
      return 1;
    }
    done(0);
    return -2;
  });
}

HVSETUP_C int GetHostName(char* out256, char* errorText256) {
  return hvsetup::guarded(-1, [&] {
    if (!out256) return done(os::err::kInvalidParameter), -1;
    // No size is passed in, so the caller's buffer must hold 256 characters.
    std::uint32_t n = 256;
    const os::Result r = os::sys::computerName(out256, &n);
    if (r == 0) return done(0), 0;
    *out256 = 0;
    if (errorText256) os::text::copyTo(errorText256, 256, os::err::text(r));
    return done(r), -1;
  });
}
