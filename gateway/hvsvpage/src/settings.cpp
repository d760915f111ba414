// The library's settings, read once when the paging thread starts, and the page log's lines.
#include <cstring>

#include "gateway/hvsvpage.h"
#include "hvrt/hvlogs.h"
#include "hvrt/hvparam.h"
#include "hvrt/hvunit.h"
#include "os/text.h"

namespace hvsvpage {
namespace {
constexpr char kRule[] = "        ================================================";

// True when the value exists, the empty text included (the reader reports that as missing but writes it).
bool readText(const char* name, std::string& out) {
  // The first byte is a marker. If it is still there after a failed read, the value is missing; if
  // it has become the terminator, the value exists and is empty.
  char buffer[257] = "\x01";
  if (GetParamStringEx(name, buffer, kSection, HV_COMPONENT_BREVANT) != 1 && buffer[0] != '\0') return false;
  out.assign(buffer, strnlen(buffer, 256));
  return true;
}

// Leaves out as it was when the value can't be read.
bool readNumber(const char* name, int& out) {
  int v = 0;
  if (GetParamIntEx(name, &v, kSection, HV_COMPONENT_BREVANT) != 1) return false;
  out = v;
  return true;
}

bool startsWithAnyCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && os::text::asciiEqual(text.substr(0, prefix.size()), prefix);
}

// A text of a request as the page log shows it: up to its field's end, control bytes as blanks.
template <std::size_t N>
std::string shown(const char (&field)[N]) {
  // The array's size comes from the template, so a field without a terminator is read to its end
  // and no further.
  std::string t(field, strnlen(field, N));
  os::text::blankControls(t);
  return t;
}
}  // namespace

// Starts from the defaults in Settings and replaces one only when the stored value can be read and
// passes its check. Since the log path is set first, the warning further down has a file to go to.
Settings LoadPagingSettings() {
  Settings s;
  HV_GUARD_BEGIN
  s.logPath = hvLogsDirectory() + "/" + kLogName;
  int n = 0;
  if (readNumber("Debug", n)) s.debug = n;
  if (readNumber("Timer", n) && n > 0) s.timer = n;
  std::string t;
  // Four or five characters starting with COM: "COM7" and "COM12" pass, "LPT1234" does not.
  if (readText("Comm Port", t) && (t.size() == 4 || t.size() == 5) && startsWithAnyCase(t, "COM"))
    s.commPort = t;
  // The init and termination strings reach the modem: a setting that is not a modem command is not used.
  if (readText("Init String", t) && t.size() <= 256 && (t.empty() || isModemCommand(t)))
    s.initString = os::text::lower(t);
  if (readText("Reset Modem String", t) && isModemCommand(t)) {
    // The limit counts the CR added below. A text of 202 characters is cut to 129, and with its CR
    // makes 130.
    if (t.size() + 1 > kResetCommandMax) {
      t.resize(kResetCommandMax - 1);
      logLine(s, "WARNING : Reset Modem String cut to " + std::to_string(kResetCommandMax - 1) +
                     " characters: " + t);
    }
    s.resetCommand = t + "\r";
  }
  if (readText("Termination String", t) && (t.empty() || isModemCommand(t)))
    s.termination = os::text::lower(t);
  if (readText("Dial Type", t)) {
    const std::string lower = os::text::lower(t);
    // Any beginning of "tone" or "pulse" is taken and stored as typed, in lower case: "PUL" gives
    // "pul". The test for empty is needed because each word starts with the empty text.
    s.dialType = (!lower.empty() && (std::string_view("tone").starts_with(lower) ||
                                     std::string_view("pulse").starts_with(lower)))
                     ? lower
                     : "tone";
  }
  if (readText("Paging Number", t)) s.pagingNumber = t;
  if (readText("Pager ID", t)) s.pagerId = t;
  if (readText("Password", t) && !startsWithAnyCase(t, "<none>")) s.password = t;
  if (readNumber("Port Speed", n) && n >= 300) s.portSpeed = n;
  // Held between 2 and 15: 1 gives 2, 20 gives 15.
  if (readNumber("Dial Attempts", n)) s.dialAttempts = n < 2 ? 2 : n > 15 ? 15 : n;
  if (readNumber("Max Page Length", n) && n >= 2) s.maxPageLength = n;
  HV_GUARD_END_NOTHROW
  return s;
}

void logLine(const std::string& logPath, const std::string& line) {
  std::string one = line;
  // Request texts come from clients. Blanking CR and LF keeps each call to one line, so such a
  // text can't add a line of its own to the log.
  os::text::blankControls(one, "\t");
  LogMessage(one.c_str(), logPath.c_str());
}

void logLine(const Settings& s, const std::string& line) {
  logLine(s.logPath, line);
}

std::string stamp() {
  return hvLogStamp();
}

// Written before the block is sent, so a page has its record whether or not it gets through.
void logPageRecord(const Settings& s, const PageRequest& r) {
  logLine(s, kRule);
  logLine(s, "        Time:        " + stamp());
  logLine(s, "        Client:      " + shown(r.hostName));
  logLine(s, "        Number:      " + shown(r.pagingNumber));
  logLine(s, "        Pager ID:    " + shown(r.pagerId));
  logLine(s, "        Message:     " + shown(r.message));
}

// The full form, for requests that failed. Like the short record, it leaves the password out, and
// new lines should keep to that.
void logRequestDump(const Settings& s, const PageRequest& r, int modemRetries, int sessionRetries) {
  logLine(s, "");
  logLine(s, kRule);
  logLine(s, "        Time:                " + stamp());
  logLine(s, "        Client:              " + shown(r.hostName));
  logLine(s, "        Number:              " + shown(r.pagingNumber));
  logLine(s, "        Pager ID:            " + shown(r.pagerId));
  logLine(s, "        Dial Type:           " + shown(r.dialType));
  logLine(s, "        Init String:         " +
                 (std::strcmp(r.initString, "*") == 0 ? std::string("ATZ") : shown(r.initString)));
  logLine(s, "        Comm Port:           " + shown(r.commPort));
  logLine(s, "        Port Speed:          " + std::to_string(r.portSpeed));
  logLine(s, "        Modem Retries:       " + std::to_string(modemRetries));
  logLine(s, "        Session Retries:     " + std::to_string(sessionRetries));
  // Control characters are shown by name here and not blanked, so the log tells what the modem
  // would be sent.
  logLine(s, "        Termination String:  " + MakePrintable(r.termination));
  logLine(s, "        Message:             " + shown(r.message));
}

}  // namespace hvsvpage
