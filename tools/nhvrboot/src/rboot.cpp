// nhvrboot's task body. It opens the platform session itself and links only the base runtime and the
// platform's object interface.
#include "rboot.h"

#include <quillo/ocppq801.h>

#include <cstdio>

#include "hvrt/hvfunc.h"
#include "hvrt/hvmain.h"
#include "hvrt/hvparam.h"
#include "hvrt/hvstrings.h"
#include "os/proc.h"
#include "os/text.h"

namespace {
// Keeps a missing setting apart from a stored one, because the prefix differs: a missing one means
// the default "start /MIN ".
std::optional<std::string> windowSubsystemSetting() {
  char value[257] = "";
  if (!GetParamStringEx("Window Subsystem", value, "Quillo", HV_COMPONENT_BREVANT)) return std::nullopt;
  return std::string(value);
}
}  // namespace

std::string RebootCommandText(const std::optional<std::string>& windowSubsystem) {
  // The prefix brings its own trailing blank and the format adds another, hence two in "start /MIN
  // hvreboot". The empty last argument leaves the blank at the end.
  std::string command = formatText("%s hvreboot REBOOT_GRACEFUL %s",
                                   os::proc::windowSubsystemPrefix(windowSubsystem).c_str(), "");
  if (command.size() > 255) command.resize(255);
  return command;
}

// Splitting into words drops the extra blanks, and the 255 limit of the text form does not apply
// here. RebootTaskMain runs this form.
std::vector<std::string> RebootCommandWords(const std::optional<std::string>& windowSubsystem) {
  std::vector<std::string> words = os::text::words(os::proc::windowSubsystemPrefix(windowSubsystem));
  words.push_back("hvreboot");
  words.push_back("REBOOT_GRACEFUL");
  return words;
}

int RebootTaskMain(int argc, char** argv, int startupCode) {
  // With 0 the library reports errors as return values instead of throwing, which the test of
  // Initialize below relies on.
  OQSetThrowAllErrorsGlobal(0);
  // Checked before the session opens, so this return has nothing to close.
  if (startupCode != 0) {
    std::printf("%s\n", getHVMainErrorMessage());
    return 2;
  }
  OQQuilloSession session;
  if (session.Initialize(801, argc, argv, 1, nullptr) != 0) return 1;
  const std::string task = std::string("HV Reboot ") + kRebootVersion;
  OQServerAddin addin;
  session.GetServerAddin(addin, task.c_str(), GetStringPtr(156));
  const auto setting = windowSubsystemSetting();
  const std::string ring = "<<<<<<<<<<<<<<<<<<>>>>>>>>>>>>>>>>>>>";
  addin.AppendLogMessage(ring.c_str());
  addin.AppendLogMessage("Quillo Server reboot utility.");
  addin.AppendLogMessage(formatText("%s   Version %s", "NT", kRebootVersion).c_str());
  addin.AppendLogMessage(ring.c_str());
  addin.AppendLogMessage("Rebooting...");
  // Started only after the whole banner is written, so the log already holds it when the machine
  // goes down.
  os::proc::runCommandWords(RebootCommandWords(setting));
  // The add-in came from the session and is released before the session ends.
  addin.Release();
  session.Term();
  return 0;
}
