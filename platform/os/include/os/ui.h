// Desktop facilities without a desktop: message boxes and list choices asked on the terminal or answered
// from a script (root/ui/answers), every box logged to root/ui/messages.log, and the front end of window
// programs kept as a status file (root/ui/<program>.status).
#pragma once
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/err.h"

namespace os::ui {
enum class Buttons { Ok, OkCancel, YesNo, YesNoCancel };
enum class Icon { None, Information, Warning, Error, Question };
enum class Answer { Ok = 1, Cancel = 2, Yes = 3, No = 4 };  // 1 and 2 as the dialog results of the setup code

// Asks on the terminal when standard input and standard error are terminals and HALVERN_UI is not "batch";
// otherwise the first "caption<TAB>answer" line of root/ui/answers whose caption matches, else
// whenNonInteractive. A scripted or typed answer the buttons do not offer is not taken.
OS_API Answer messageBox(std::string_view text, std::string_view caption, Buttons, Icon,
                         Answer whenNonInteractive);
// One of the items (sorted), from a numbered list on the terminal, else the answers file ("title<TAB>item"),
// else the first sorted item. nullopt: cancelled, or no items.
OS_API std::optional<std::string> chooseOne(std::string_view title, std::string_view prompt,
                                            std::vector<std::string> items);

// The headless front end of a window program: every change rewrites root/ui/<program>.status.
class OS_API StatusSink {
 public:
  explicit StatusSink(std::string_view program);
  void setStatus(std::string_view text, bool alertIcon);
  void setDetail(std::string_view text);
  void setTrayTip(std::string_view text);
  void showWindow(bool show);
  void remove();
  const std::string& path() const { return path_; }

 private:
  void write();
  std::string path_;
  std::string status_, detail_, tray_;
  bool alert_ = false;
  bool shown_ = false;
};

// There is no program manager to talk to: logs the request and returns false.
OS_API bool ddeExecute(std::string_view service, std::string_view topic, std::string_view command,
                       std::uint32_t timeoutMs);

// Tests: a terminal stand-in (both non-null) used in place of standard input and error, whatever HALVERN_UI
// says; nulls restore the real terminal.
OS_API void setTerminalForTesting(std::FILE* in, std::FILE* out);
}  // namespace os::ui
