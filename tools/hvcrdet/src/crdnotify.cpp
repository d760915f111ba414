// Pages, traps, programs, the recycle and the reboot of a crashed server.
#include "crdnotify.h"

#include "hvrt/hvfunc.h"
#include "hvrt/hvparam.h"
#include "hvrt/hvsnmp.h"
#include "os/fs.h"
#include "os/path.h"
#include "os/proc.h"
#include "os/text.h"

namespace {
std::string cut(std::string t) {
  if (t.size() > kNotifyTextMax) t.resize(kNotifyTextMax);
  return t;
}
// Builds the readable line for the log; commands are run from the separate words, so the quotes
// added here around words with blanks never reach them.
std::string joined(const std::vector<std::string>& words) {
  std::string line;
  for (const auto& w : words) {
    if (!line.empty()) line += ' ';
    line += w.find_first_of(" \t") == std::string::npos ? w : "\"" + w + "\"";
  }
  return line;
}
}  // namespace

std::string CrashMessage(int kind, const std::string& server, int seconds) {
  const char* s = server.c_str();
  switch (kind) {
    case kActionSuspect:
      return cut(formatText("Halvern Monitor: WARNING - Server %s MAY HAVE crashed. Waiting %d seconds...", s,
                            seconds));
    case kActionRecycle:
    case kActionRecycleNoReboot:
      return cut(formatText("Halvern Monitor: WARNING - Server %s HAS crashed. Starting HVRecycle.", s));
    case kActionReboot:
      return cut(formatText("Halvern Monitor: WARNING - Server %s HAS crashed. Rebooting.", s));
    // Any kind not listed above gets the notify-only text.
    default:
      return cut(formatText("Halvern Monitor: WARNING - Server %s HAS crashed. Notifying only.", s));
  }
}

bool CrashNotifier::page(int sendSwitch, const std::string& message, const std::vector<std::string>& more) {
  if (!sendSwitch || !s_.pagingEnabled) return false;
  // The cut counts the "/m:" prefix, so at most 252 characters of the message itself are sent.
  std::vector<std::string> words{"start", "/MIN", "hvpage.exe", cut("/m:" + message)};
  words.insert(words.end(), more.begin(), more.end());
  log_(cut(joined(words)));
  os::proc::runCommandWords(words);
  // True tells only that the command was issued; its result is not looked at.
  return true;
}

bool CrashNotifier::trap(int sendSwitch, const std::string& message, int priority) {
  if (!sendSwitch || !s_.snmpEnabled) return false;
  const std::string text = cut("\"" + message + "\"");
  return SendTrap(nullptr, nullptr, text.c_str(), priority, 0, nullptr, s_.serverName.c_str()) == 0;
}

// An empty result means nothing was started; otherwise the caller gets the exact words that were
// run.
std::vector<std::string> CrashNotifier::program(int startSwitch, const std::string& program,
                                                const std::string& message, bool withOptions) {
  if (!startSwitch || program.empty()) return {};
  std::vector<std::string> words{"start"};
  std::vector<std::string> options =
      withOptions ? os::text::words(s_.programStartOptions) : std::vector<std::string>{};
  // Covers both a caller that wants no options and start options that are empty or blank.
  if (options.empty()) options = {"/MIN"};
  words.insert(words.end(), options.begin(), options.end());
  words.push_back(program);
  words.push_back(message);
  os::proc::runCommandWords(words);
  return words;
}

std::string RecycleProgram(const CrashSettings& s) {
  const std::string own = os::path::join(s.monitorDirectory, "hvrecycl");
  if (os::fs::exists(own)) return own;
  // The bare name is the last resort, so startRecycle still has a program to try and reports the
  // failure through its error code.
  return os::proc::findProgram("hvrecycl").value_or("hvrecycl");
}

unsigned CrashNotifier::startRecycle(int code) {
  // Only kActionRecycle permits the reboot; every other code gives "/Z:0".
  std::vector<std::string> argv{RecycleProgram(s_), code == kActionRecycle ? "/Z:1" : "/Z:0"};
  const std::string line = joined(argv);
  log_(line);
  os::proc::StartOptions o;
  // RecycleProgram has already done the lookup, so the start must use the path it chose and not
  // search again.
  o.searchPath = false;
  o.newConsole = true;
  o.newProcessGroup = true;
  o.mode = os::proc::StartOptions::Mode::Detached;
  os::fs::Stat st;
  // The working directory is set only when the monitor directory really exists; otherwise the
  // option keeps its default, so a missing directory does not get in the way of the recycle.
  if (os::fs::stat(s_.monitorDirectory, st) == 0 && st.isDir) o.workingDirectory = s_.monitorDirectory;
  const unsigned rc = os::proc::start(argv, o, nullptr);
  if (rc != 0) {
    // The command is logged again so that the rc line directly follows the command it belongs to.
    log_(line);
    log_(formatText("rc = %u", rc));
  }
  return rc;
}

int CrashNotifier::reboot() {
  return os::proc::runCommandWords({"hvreboot", "REBOOT_IMMEDIATE"});
}

int CrashNotifier::pagingConnectionTimeout() {
  // Set before the read, because a missing parameter leaves this default in place.
  int seconds = 300;
  GetParamInt("Connection Timeout", &seconds, "Paging");
  return seconds;
}
