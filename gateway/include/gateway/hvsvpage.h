// hvsvpage, the modem paging library of the gateway: its settings and page log, the completion and checks of
// queued page requests, the modem layer that delivers one TAP block per page, and the paging thread
// `SendPage` that serves the page queues (one modem call per paging central).
//
// Divisions: settings and page log; request completion and checks; the modem layer; the paging thread.
// Every function runs on the paging thread alone (the tests call them directly); none throws.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "hvrt/hvmsgq.h"
#include "hvrt/hvpage.h"
#include "os/serial.h"

#define HVSVPAGE_API __attribute__((visibility("default")))
#define HVSVPAGE_C extern "C" HVSVPAGE_API

// Removes every "-", "(", ")" and "." in place; a text that would be left empty stays as it was. At most
// 255 characters are looked at.
HVSVPAGE_C void StripDashesFromNumber(char* text);
// The paging thread's function (the form of HVThreadInfo's): serves the page queues until the stop flag is
// set, then ends the call it has open; returns null. The queue list must exist (initMSGQLIST).
HVSVPAGE_C void* SendPage(void* params, const int& stopFlag);

namespace hvsvpage {

// ---- Settings and page log ------------------------------------------------------------------------------
inline constexpr char kLogName[] = "hvpage.log";
inline constexpr char kSection[] = "Paging Server";
inline constexpr std::size_t kResetCommandMax = 130;  // with its CR
inline constexpr std::size_t kListIdMax = 29;         // one ID of a list of pager IDs
inline constexpr std::size_t kBlockTextMax = 250;     // pager ID and message of one block

struct Settings {
  std::string logPath;  // <logs directory>/hvpage.log
  int debug = 0;
  int timer = 30;  // seconds of a queue's slice while several wait
  std::string commPort = "COM1";
  std::string initString = "ATZ";  // empty: none
  std::string resetCommand = "ATZ\r";
  std::string termination = "ATH";  // empty: none
  std::string dialType = "tone";
  std::string pagingNumber, pagerId;
  std::string password;  // the TAP password: from the settings alone, never logged
  int portSpeed = 1200;
  int dialAttempts = 2;
  int maxPageLength = 250;
};
// Reads section "Paging Server" of component Brevant and the logs directory; a missing or bad value takes
// its default (an over-long reset string is cut to the command's size, with a log line).
HVSVPAGE_API Settings LoadPagingSettings();
// Writes one line to the page log (LogMessage stamps it): its control bytes but tabs become blanks, so that a
// text a request brought never ends the line or forges another. The second form writes to the log at that
// path (the paging server's).
HVSVPAGE_API void logLine(const Settings&, const std::string& line);
HVSVPAGE_API void logLine(const std::string& logPath, const std::string& line);
// The 24-character local time of the log's records ("Wed Dec 16 21:30:05 2026").
HVSVPAGE_API std::string stamp();
// The page record written before a page is sent, and the request dump written after a failure; neither
// holds the password, and the request's texts appear with every control byte a blank.
HVSVPAGE_API void logPageRecord(const Settings&, const PageRequest&);
HVSVPAGE_API void logRequestDump(const Settings&, const PageRequest&, int modemRetries, int sessionRetries);

// ---- Request completion and checks ----------------------------------------------------------------------
// A paging number the modem may dial: digits, blanks, ",", "*", "#" and W, P, T in any case.
HVSVPAGE_API bool isDialNumber(std::string_view);
// A command for the modem: "AT" in any case, then printable characters only.
HVSVPAGE_API bool isModemCommand(std::string_view);
// Completes the fields left open ("~") from the settings and cuts the message; the password is always the
// setting's. `dialAttempts` gets the request's attempts (2 to 15, else the setting's).
HVSVPAGE_API void FillRequestDefaults(PageRequest&, const Settings&, int& dialAttempts);
// Checks and normalises the request that opens a call: 0, or 223 for a paging number the modem must not
// dial (too long, or other characters than a number's).
HVSVPAGE_API int CheckSessionRequest(PageRequest&, const Settings&);
// Checks one page of a call: 0; 212 for an empty message; 223 for a bad paging number or no usable pager
// ID. Splits a list of pager IDs: the first stays, a copy per further ID goes to the end of `queue`.
HVSVPAGE_API int CheckPageRequest(PageRequest&, MSGQ* queue, const Settings&);

// ---- The modem layer ------------------------------------------------------------------------------------
// Result codes.
enum : int {
  kOk = 0,
  kOpenFailed = 12,
  kLineFailed = 14,
  kQueueCheckFailed = 24,
  kReadFailed = 26,
  kWriteFailed = 36,
  kCloseFailed = 56,
  kModemSilent = 99,
  kNoConnect = 100,
  kBadPrompt = 108,
  kNoPrompt = 116,
  kLogonDisconnect = 124,
  kNoLogonReply = 132,
  kNoGoAhead = 140,
  kPageRefused = 163,
  kPageAbandoned = 164,
  kNoPageReply = 172,
  kPageAborted = 196,
  kBadMessage = 212,
  kBadRequest = 223
};
// How often the log-on request goes before the call gives up with kNoLogonReply.
inline constexpr int kLogonTries = 5;

// Each control character 1 to 31 as its name between "<" and ">" (EOT: "<EOT>"); others unchanged.
HVSVPAGE_API std::string MakePrintable(std::string_view);
// The block's checksum: the low 12 bits of its 7-bit sum from STX to ETX, as three characters "0" + 4 bits.
HVSVPAGE_API std::string TapChecksum(std::string_view stxToEtx);
// The tokens of a modem's or central's reply (CR, LF and blank delimit them): the complete ones (followed by
// a delimiter) from the start, and the incomplete rest, if any.
HVSVPAGE_API std::vector<std::string> replyTokens(std::string_view text, std::string* rest = nullptr);

class HVSVPAGE_API Modem {
 public:
  // `stop`, when given, ends every wait early (the service's stop).
  Modem(const Settings&, std::function<bool()> stop = {});
  Modem(const Modem&) = delete;
  Modem& operator=(const Modem&) = delete;

  // Opens and sets up the port (7E1 at `speed`, 1200 when refused): 0, 12, 14.
  int InitComPort(const std::string& name, int speed);
  // AT&F, the reset command, the init string (when not empty), ATE0V1: 0, 99 (reset unanswered; the
  // attempts counter is decremented and the call hung up), or a port code.
  int InitModem(const std::string& init, int& modemAttempts, const std::string& termination);
  // Dials and logs on with the TAP password: 0 at the go-ahead, else 100, 108, 116, 124, 132, 140 or a
  // port code.
  int DialPagingCentral(const std::string& number, const std::string& prefix, const std::string& password,
                        const std::string& termination);
  // One block with the request's pager ID and message, up to three transmissions: 0, 163, 164, 172, 196
  // or a port code.
  int SendPageBlock(const PageRequest&);
  // Log-off, the hang-up command (the termination's first six characters), close: 0 or 56.
  int HangUp(const std::string& termination);
  bool portOpen() const { return port_.valid(); }

 private:
  int write(std::string_view text, bool hidePassword = false);
  int readAvailable(std::string& buffer);
  int waitForResponse(std::string& buffer, std::size_t start, int intervalMs, int& polls);
  int expectAnswer(int& polls, const char* errorText, bool& answered, bool& silentLast);
  bool stopping() const { return stop_ && stop_(); }

  const Settings& settings_;
  std::function<bool()> stop_;
  os::serial::Port port_;
  std::string portName_;
};

// ---- The paging thread ----------------------------------------------------------------------------------
// One pass of the paging thread at a time, for SendPage and the tests: serves the queues as the library's
// loop does, one page per pass.
class HVSVPAGE_API Pager {
 public:
  explicit Pager(Settings, std::function<bool()> stop = {});
  // One pass (without its closing sleep).
  void pass();
  // Ends an open call (log-off, hang-up, close).
  void endCall();
  bool callOpen() const { return callOpen_; }
  const Settings& settings() const { return settings_; }

 private:
  void openCall();
  bool setUpCall();
  void sendOnePage();
  void timeSlice();
  void finishQueue();
  void dropHead(const char* lineA, const char* lineB, const PageRequest& dumped, int modemRetries);
  void hangUpLogged();
  void log(const std::string& line) const { logLine(settings_, line); }

  Settings settings_;
  std::function<bool()> stop_;
  Modem modem_;
  MSGQ* current_ = nullptr;
  bool callOpen_ = false, endCall_ = false, severalWaiting_ = false;
  std::uint64_t severalSinceMs_ = 0;
  PageRequest call_{};
  int modemAttempts_ = 0, dialAttempts_ = 0;
};

}  // namespace hvsvpage
