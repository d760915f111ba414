// The reboot add-in: a banner in the server log, then the outside reboot program with a graceful reboot.
#pragma once
#include <optional>
#include <string>
#include <vector>

inline constexpr const char* kRebootVersion = "28.01";

// The command of the design, "<prefix> hvreboot REBOOT_GRACEFUL " (the prefix of "Window Subsystem":
// missing "start /MIN ", NONE empty, else the value and a blank), cut at 255 characters.
std::string RebootCommandText(const std::optional<std::string>& windowSubsystem);
// The same command as the words the command interpreter runs: the prefix split into words, then the program
// and its argument.
std::vector<std::string> RebootCommandWords(const std::optional<std::string>& windowSubsystem);
// The task body after hvMainInit (its code in `startupCode`): 0 after starting the reboot program, 1 when
// the platform session cannot be started, 2 when the start-up failed.
int RebootTaskMain(int argc, char** argv, int startupCode);
