// Machine restart never happens by the layer's own choice: it only starts the command the administrator put
// in SYSTEM\Platform\Shutdown, told through HALVERN_RESTART_FORCE whether the request was forced.
#include <optional>
#include <string>

#include "os/env.h"
#include "os/proc.h"
#include "os/reg.h"
#include "os/sys.h"
#include "os/text.h"

namespace os::sys {
namespace {
std::optional<std::string> configured(std::string_view valueName) {
  reg::Key k;
  if (reg::Key::open(reg::Root::LocalMachine, "SYSTEM\\Platform\\Shutdown", reg::Read, k) != 0)
    return std::nullopt;
  reg::Value v;
  if (k.get(valueName, v) != 0) return std::nullopt;
  std::string cmd = v.text();
  if (text::trim(cmd).empty()) return std::nullopt;
  return cmd;
}

Result runConfigured(std::string_view valueName, bool force) {
  auto cmd = configured(valueName);
  if (!cmd) {
    err::setLast(err::kRestartNotConfigured);
    return err::kRestartNotConfigured;
  }
  env::Block environment = env::Block::current();
  environment.set("HALVERN_RESTART_FORCE", force ? "1" : "0");
  proc::StartOptions o;
  o.mode = proc::StartOptions::Mode::Detached;
  o.inheritHandles = false;
  o.environment = &environment;
  return proc::startCommandLine(*cmd, o, nullptr);
}
}  // namespace

Result openProcessToken() {
  return err::kOk;
}

Result enableShutdownPrivilege() {
  if (configured("Restart Command")) return err::kOk;
  err::setLast(err::kRestartNotConfigured);
  return err::kRestartNotConfigured;
}

Result restart(bool force) {
  return runConfigured("Restart Command", force);
}
Result shutdown(bool force) {
  return runConfigured("Shutdown Command", force);
}
}  // namespace os::sys
