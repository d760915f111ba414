// The completion of the fields a sender left open ("~") and the checks of a request before it opens a call
// and before each of its pages is sent. Every value that reaches the modem is checked here.
#include <cstring>

#include "gateway/hvsvpage.h"
#include "hvrt/hvfunc.h"
#include "hvrt/hvstrings.h"
#include "os/text.h"

namespace hvsvpage {
namespace {
constexpr std::size_t kNumberMax = 32;
constexpr std::size_t kInitMax = 256;

// Looks at the first character only, so a "~" followed by text counts as open too;
// FillRequestDefaults relies on this for the termination string.
bool isOpen(const char* field) {
  return field[0] == '~';
}

bool startsWithAnyCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && os::text::asciiEqual(text.substr(0, prefix.size()), prefix);
}

// A decimal number at the start of the text (after blanks); 0 without digits.
long leadingNumber(const char* text) {
  while (*text == ' ') ++text;
  long v = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    v = v * 10 + (*text - '0');
    // Stops a long run of digits from growing the value without bound.
    if (v > 1000000000L) break;
  }
  return v;
}

// Settings values may be written with separators, so they are stripped after the copy into the
// field.
void stripped(char* field, std::size_t size, const std::string& text) {
  os::text::copyTo(field, size, text);
  StripDashesFromNumber(field);
}

// Accepts COM1 to COM99 in any letter case. "COM0" and "COM01" are refused, since the first digit
// may not be 0.
bool isComName(std::string_view name) {
  if ((name.size() != 4 && name.size() != 5) || !startsWithAnyCase(name, "COM")) return false;
  for (char c : name.substr(3))
    if (c < '0' || c > '9') return false;
  return name[3] != '0';
}

// A bad port name never fails the request; it is logged and replaced by the port of the settings.
void checkCommPort(PageRequest& r, const Settings& s) {
  if (isComName(r.commPort)) return;
  logLine(s, formatText(GetStringPtr(13), r.commPort));
  logLine(s, "        Using Default Port: " + s.commPort);
  os::text::copyTo(r.commPort, s.commPort);
}

// The one check in checkDialling that refuses a request instead of repairing it: a wrong number
// has no sensible substitute. An empty number fails in isDialNumber.
bool checkNumber(const PageRequest& r, const Settings& s) {
  const std::string_view number(r.pagingNumber, strnlen(r.pagingNumber, sizeof r.pagingNumber));
  if (number.size() > kNumberMax) {
    logLine(s, formatText(GetStringPtr(15), r.pagingNumber));
    return false;
  }
  if (!isDialNumber(number)) {
    logLine(s,
            std::string("ERROR : Invalid characters in dial number for paging central: ") + r.pagingNumber);
    return false;
  }
  return true;
}

// Steps shared by both checks once the "*" forms are settled: the init string's rules.
void checkInit(PageRequest& r, const Settings& s) {
  const std::size_t n = strnlen(r.initString, sizeof r.initString);
  // An empty init string is allowed and stays empty.
  if (n == 0) return;
  // A bare "AT" (2 characters) or more than 256 characters becomes "ATZ", whereas a string of
  // fitting length that is no modem command takes the settings' string below.
  if (n <= 2 || n > kInitMax) {
    logLine(s, formatText(GetStringPtr(37), r.initString));
    os::text::copyTo(r.initString, "ATZ");
    return;
  }
  if (!isModemCommand(r.initString)) {
    logLine(s, formatText(GetStringPtr(37), r.initString));
    os::text::copyTo(r.initString, s.initString);
    return;
  }
  os::text::copyTo(r.initString, os::text::lower(r.initString));
}

void checkDialType(PageRequest& r, const Settings& s) {
  const std::string v = os::text::lower(r.dialType);
  if (v == "atdt" || v == "atdp") return;
  // The field may be any beginning of the word: "t" or "ton" gives ATDT, "p" gives ATDP. An empty
  // field is a beginning of "tone" as well and so gives ATDT.
  if (std::string_view("tone").starts_with(v) || v == "*") {
    os::text::copyTo(r.dialType, "ATDT");
  } else if (std::string_view("pulse").starts_with(v)) {
    os::text::copyTo(r.dialType, "ATDP");
  } else {
    logLine(s, formatText(GetStringPtr(38), r.dialType));
    os::text::copyTo(r.dialType, "ATDT");
  }
}

void checkSpeed(PageRequest& r, const Settings& s) {
  // Also catches the 0 that FillRequestDefaults stores for a speed text without digits; it becomes
  // 1200.
  if (r.portSpeed >= 300) return;
  logLine(s, GetStringPtr(39));
  r.portSpeed = 1200;
}

// Must see "*" before the command test, which "*" would fail. An empty string is kept as it is.
void checkTermination(PageRequest& r, const Settings& s, const std::string& forStar) {
  if (std::strcmp(r.termination, "*") == 0) {
    os::text::copyTo(r.termination, forStar);
    return;
  }
  if (r.termination[0] == '\0') return;
  if (!isModemCommand(r.termination)) {
    // Made printable for the log because the refused string may hold control characters.
    logLine(s, formatText(GetStringPtr(37), MakePrintable(r.termination).c_str()));
    os::text::copyTo(r.termination, s.termination);
    return;
  }
  os::text::copyTo(r.termination, os::text::lower(r.termination));
}

// The steps both checks share after the comm port: the number, the init string (`defaultInit` standing for
// "ATZ"), the dial prefix, the speed, the password and the termination string (`forStar` standing for "*").
int checkDialling(PageRequest& r, const Settings& s, const char* defaultInit, const std::string& forStar) {
  if (!checkNumber(r, s)) return kBadRequest;
  // The caller's placeholder is settled first; checkInit would otherwise refuse it as too short
  // and log an error.
  if (std::strcmp(r.initString, defaultInit) == 0) os::text::copyTo(r.initString, "ATZ");
  checkInit(r, s);
  checkDialType(r, s);
  checkSpeed(r, s);
  // The TAP password is the settings' alone.
  os::text::copyTo(r.password, s.password);
  checkTermination(r, s, forStar);
  return kOk;
}

// The IDs of a pager-ID list: up to each comma while there is text before it; a comma right at the cursor,
// or none, makes the rest one ID.
std::vector<std::string> splitIds(const std::string& list) {
  std::vector<std::string> ids;
  std::size_t cur = 0;
  while (cur < list.size()) {
    const std::size_t comma = list.find(',', cur);
    // "12,34,,56" gives "12", "34" and ",56": the second comma stands right at the cursor, so the
    // rest stays whole. A trailing comma adds no empty ID, as the loop ends there.
    if (comma == std::string::npos || comma == cur) {
      ids.push_back(list.substr(cur));
      break;
    }
    ids.push_back(list.substr(cur, comma - cur));
    cur = comma + 1;
  }
  return ids;
}
}  // namespace

bool isDialNumber(std::string_view number) {
  if (number.empty()) return false;
  for (char c : number) {
    const bool ok = (c >= '0' && c <= '9') || c == ' ' || c == ',' || c == '*' || c == '#' ||
                    std::strchr("WPTwpt", c) != nullptr;
    // strchr also finds the terminating NUL of its list, so a NUL inside the view has to be
    // refused separately.
    if (!ok || c == '\0') return false;
  }
  return true;
}

bool isModemCommand(std::string_view text) {
  if (!startsWithAnyCase(text, "AT")) return false;
  for (char c : text)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

// Run this before the checks: it turns "~" into settings values and the speed text into portSpeed,
// which checkSpeed then tests.
void FillRequestDefaults(PageRequest& r, const Settings& s, int& dialAttempts) {
  if (isOpen(r.commPort)) os::text::copyTo(r.commPort, s.commPort);
  if (isOpen(r.initString)) os::text::copyTo(r.initString, s.initString);
  // A termination string counts only when marked: "~ATH" becomes "ATH", while a lone "~" or
  // unmarked text becomes "*", which the later check replaces with its own default.
  if (isOpen(r.termination))
    os::text::copyTo(r.termination, r.termination[1] ? std::string(r.termination + 1) : std::string("*"));
  else
    os::text::copyTo(r.termination, "*");
  if (isOpen(r.dialType)) os::text::copyTo(r.dialType, s.dialType);
  if (isOpen(r.pagingNumber)) stripped(r.pagingNumber, sizeof r.pagingNumber, s.pagingNumber);
  if (isOpen(r.pagerId)) stripped(r.pagerId, sizeof r.pagerId, s.pagerId);
  // The TAP password is the settings' alone: a sender never chooses it.
  os::text::copyTo(r.password, s.password);
  r.portSpeed =
      isOpen(r.portSpeedText) ? s.portSpeed : static_cast<std::int32_t>(leadingNumber(r.portSpeedText));
  dialAttempts = s.dialAttempts;
  if (!isOpen(r.dialAttempts)) {
    const long n = leadingNumber(r.dialAttempts);
    // Only 2 to 15 attempts are taken from the sender; "1" or "20" leaves the settings' count.
    if (n >= 2 && n <= 15) dialAttempts = static_cast<int>(n);
  }
  // Compared as unsigned, so a negative length becomes a huge one and falls to the settings'
  // maximum together with 0.
  const auto limit = static_cast<std::uint32_t>(r.maxPageLength);
  if (limit == 0 || limit > static_cast<std::uint32_t>(s.maxPageLength)) r.maxPageLength = s.maxPageLength;
  const std::size_t n = strnlen(r.message, sizeof r.message);
  // The cut index is below n, hence inside the message.
  if (n > static_cast<std::size_t>(r.maxPageLength)) r.message[r.maxPageLength] = '\0';
}

// Here "~" is the open form and an open termination string takes the settings' value;
// CheckPageRequest uses "*" and "ATH" instead.
int CheckSessionRequest(PageRequest& r, const Settings& s) {
  if (std::strcmp(r.commPort, "~") == 0) os::text::copyTo(r.commPort, "COM1");
  checkCommPort(r, s);
  return checkDialling(r, s, "~", s.termination);
}

int CheckPageRequest(PageRequest& r, MSGQ* queue, const Settings& s) {
  if (std::strcmp(r.commPort, "*") == 0) os::text::copyTo(r.commPort, "COM1");
  checkCommPort(r, s);
  if (r.message[0] == '\0') {
    logLine(s, formatText(GetStringPtr(14), r.message));
    return kBadMessage;
  }
  // Runs before the list is split, so the copies queued below carry values already checked.
  if (const int rc = checkDialling(r, s, "*", "ATH"); rc != kOk) return rc;

  std::vector<std::string> ids = splitIds(std::string(r.pagerId, strnlen(r.pagerId, sizeof r.pagerId)));
  const bool list = ids.size() > 1;
  std::vector<std::string> kept;
  for (const std::string& id : ids) {
    // A single ID only has to stay below kBlockTextMax; an ID from a list must also be no longer
    // than kListIdMax. One that is too long is logged and dropped, and the others still go out.
    if (id.size() >= kBlockTextMax || (list && id.size() > kListIdMax)) {
      PageRequest dropped = r;
      os::text::copyTo(dropped.pagerId, id);
      logLine(s, "ERROR : Pager ID too long, page not sent: " + id);
      logRequestDump(s, dropped, s.dialAttempts, 0);
      continue;
    }
    kept.push_back(id);
  }
  // Fails only if there were IDs and all were dropped; an empty pager ID passes as kOk.
  if (!ids.empty() && kept.empty()) return kBadRequest;
  if (kept.empty()) return kOk;
  // This request keeps the first ID, and every further ID is queued as a request of its own. With
  // "11,22,33" this one pages 11 while copies for 22 and 33 join the queue.
  os::text::copyTo(r.pagerId, kept[0]);
  const bool pulse = os::text::asciiEqual(r.dialType, "ATDP");
  for (std::size_t i = 1; i < kept.size(); ++i) {
    PageRequest copy = r;
    os::text::copyTo(copy.pagerId, kept[i]);
    // The copies go back to the word forms a sender would use, which checkDialType turns into ATDT
    // or ATDP again.
    os::text::copyTo(copy.dialType, pulse ? "pulse" : "tone");
    // The settings' password is not left in the queued copy; "~" marks the field open.
    os::text::copyTo(copy.password, "~");
    PushMSGQ(queue, &copy);
  }
  return kOk;
}

}  // namespace hvsvpage

// Works in place on at most the first 255 characters and drops "-", "(", ")" and ".". "(555)
// 123-4567" becomes "555 1234567"; the blank stays, which isDialNumber accepts.
HVSVPAGE_C void StripDashesFromNumber(char* text) {
  if (!text) return;
  const std::size_t n = strnlen(text, 255);
  std::string kept;
  for (std::size_t i = 0; i < n; ++i)
    if (!std::strchr("-().", text[i])) kept += text[i];
  // A text made up of separators alone is left unchanged instead of being emptied.
  if (kept.empty()) return;
  std::memcpy(text, kept.c_str(), kept.size() + 1);
}
