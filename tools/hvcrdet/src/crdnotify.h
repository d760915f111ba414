// The corrective actions and their notifications, shared by the utility and its watchdog: the page, trap
// and program of each kind, the start of the recycle program and the reboot. Every command is built as
// words, so a server name or text holding quotes, blanks or "&" stays one argument and never changes the
// command.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "crdsettings.h"

// Texts longer than their buffers of the design are cut at this many characters.
inline constexpr std::size_t kNotifyTextMax = 255;

// The message of a kind (crdsettings.h: CrashAction), with the server name and, for the suspect kind, the
// seconds waited: "Halvern Monitor: WARNING - Server %s HAS crashed. Starting HVRecycle." and its kin.
std::string CrashMessage(int kind, const std::string& server, int seconds = 0);

// The recycle program: hvrecycl of the monitor directory when it exists, else the suite's.
std::string RecycleProgram(const CrashSettings& s);

class CrashNotifier {
 public:
  using Log = std::function<void(const std::string&)>;
  // `log` receives each line the notifications write.
  CrashNotifier(const CrashSettings& settings, Log log) : s_(settings), log_(std::move(log)) {}

  // When the switch is set and paging is enabled: "start /MIN hvpage.exe /m:<message>" and the further
  // words; true when the page was handed to the command interpreter.
  bool page(int sendSwitch, const std::string& message, const std::vector<std::string>& more = {});
  // When the switch is set and SNMP is enabled: SendTrap with the message in double quotes, the priority
  // and the server as the sender; true when the trap was written.
  bool trap(int sendSwitch, const std::string& message, int priority);
  // When the switch is set and the program is not empty: "start /MIN <program> <message>", or with the
  // start options "start <options...> <program> <message>" when `withOptions`. The command's words.
  std::vector<std::string> program(int startSwitch, const std::string& program, const std::string& message,
                                   bool withOptions);
  // The recycle program: the monitor directory's hvrecycl when it exists, else the suite's, with "/Z:1"
  // (code 0, may reboot) or "/Z:0", started in a console and process group of its own in the monitor
  // directory. 0 when started, else the system's error code; the command line goes to the log.
  unsigned startRecycle(int code);
  // "hvreboot REBOOT_IMMEDIATE" through the command interpreter; its result.
  int reboot();
  // "Connection Timeout" of the paging settings in seconds (300 when missing).
  static int pagingConnectionTimeout();

 private:
  const CrashSettings& s_;
  Log log_;
};
