/*
 * Wraps the os::svc service calls in a connect, control and close sequence over opaque handles,
 * with 0 as success. ConnectToSCM allocates the two handle objects; the start and control calls
 * read just the service name kept in one of them, and CloseSCM frees both. StopAService runs the
 * whole sequence and falls back to a "net stop" process when connecting or the stop request fails.
 */
#include "hvrt/hvservice.h"

#include <string>
#include <vector>

#include "hvrt/hvgen.h"
#include "hvrt/hvlogs.h"
#include "hvrt/hvunit.h"
#include "os/proc.h"
#include "os/svc.h"

namespace {
struct Manager {};
struct Service {
  std::string name;
};

// "net stop <name>" started directly (no command interpreter, the name one argument), waited for.
void netStop(const char* name) {
  os::proc::StartOptions o;
  o.mode = os::proc::StartOptions::Mode::Wait;
  int code = 0;
  os::proc::start({"net", "stop", name ? name : ""}, o, nullptr, &code);
  GenSleep(500);
}
}  // namespace

std::uint32_t ConnectToSCM(HVSCHANDLE* service, HVSCHANDLE* manager, const char* name) {
  HV_GUARD_BEGIN
  if (!service || !manager || !name) return os::err::kInvalidParameter;
  auto* m = new Manager;
  os::svc::Status st;
  // The query only proves that the service can be reached; its status is dropped. On failure both
  // out parameters keep the values they had.
  if (os::Result r = os::svc::query(name, st); r != os::err::kOk) {
    delete m;
    return r;
  }
  *manager = m;
  *service = new Service{name};
  return 0;
  HV_GUARD_END
}

std::uint32_t CloseSCM(HVSCHANDLE service, HVSCHANDLE manager) {
  HV_GUARD_BEGIN
  delete static_cast<Service*>(service);
  delete static_cast<Manager*>(manager);
  return 0;
  HV_GUARD_END
}

std::uint32_t SCMStartService(HVSCHANDLE service, std::uint32_t argc, const char** argv) {
  HV_GUARD_BEGIN
  if (!service) return os::err::kInvalidHandle;
  std::vector<std::string> args;
  // A null argv counts as no arguments whatever argc says, and null entries are skipped, so later
  // arguments move up.
  for (std::uint32_t i = 0; argv && i < argc; ++i)
    if (argv[i]) args.emplace_back(argv[i]);
  return os::svc::start(static_cast<Service*>(service)->name, args);
  HV_GUARD_END
}

std::uint32_t SCMControlService(HVSCHANDLE service, std::uint32_t control) {
  HV_GUARD_BEGIN
  if (!service) return os::err::kInvalidHandle;
  return os::svc::control(static_cast<Service*>(service)->name, control);
  HV_GUARD_END
}

void StopAService(const char* name) {
  HV_GUARD_BEGIN
  HVSCHANDLE service = nullptr, manager = nullptr;
  if (ConnectToSCM(&service, &manager, name) == 0) {
    if (SCMControlService(service, os::svc::Stop) != 0) netStop(name);
    CloseSCM(service, manager);
  } else {
    netStop(name);
  }
  HV_GUARD_END
}

int isAlive(std::uint32_t pid) {
  HV_GUARD_BEGIN
  return pid != 0 && os::proc::isAlive(pid) ? 1 : 0;
  HV_GUARD_END
}
