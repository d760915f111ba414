// The crash detection utility's own log: "[<24-character local time>] <message>.\n" appended to hvcrdet.log
// of the logs directory (the runtime's until the settings name one), else hvcrdet.log of the working
// directory, else dropped. Lines are cut at 1023 characters.
#pragma once
#include <string>
#include <string_view>

// Where lines go from now on (the logs directory; "" before the settings are read).
void SetCrashLogDirectory(const std::string& logs);
void CrashLog(std::string_view message);
// The path lines are appended to first.
std::string CrashLogPath();
