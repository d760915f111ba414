// The paging server "HvPageThread": takes page requests of versions 1 to 5 on its TCP port, files each in
// the page queue of its paging number and answers "PAGE ROUTED" (or "PAGING ERROR: n"); the paging library's
// thread "SendPage", which it starts, delivers them. Senders are served side by side in the runtime's
// serving loop, so a silent or slow one holds no other.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "hvrt/hvpage.h"
#include "hvrt/hvserve.h"
#include "hvrt/hvsync.h"

namespace hvmcg {

inline constexpr std::uint16_t kPagingPort = 21370;
inline constexpr int kPagingServerVersion = 5;
// What one gateway holds at most: queues (paging numbers) and requests waiting in one queue.
inline constexpr int kMaxQueues = 64;
inline constexpr int kMaxQueued = 200;
// The queue result that refuses a request over those limits (as for a failed allocation).
inline constexpr int kQueueFull = 8;
// The reply's result for a request whose sender fell silent before it was whole (no queue result is 9).
inline constexpr int kRequestIncomplete = 9;

struct PageServerSettings {
  std::string logPath;  // <logs directory>/hvpage.log
  std::uint16_t port = kPagingPort;
  int debug = 0;
};
// "TCP/IP Port Number" and "Debug" of section "Paging Server" (component Brevant) and the page log's path.
PageServerSettings readPageServerSettings();

// Where a request's bytes come from: a socket, or memory for the fuzz target.
class RequestSource {
 public:
  virtual ~RequestSource() = default;
  // Bytes received (> 0); 0 when the sender closed; -1 on an error; -2 when nothing waits now.
  virtual long receive(char* buffer, std::uint32_t size) = 0;
  // The pause between two looks at a silent sender.
  virtual void pause(std::uint32_t ms) = 0;
  // The socket error of the last failed receive.
  virtual int error() const { return 0; }
  // True once the request's frame deadline has passed.
  virtual bool expired() const { return false; }
};

struct ReadOutcome {
  // Incomplete: the sender fell silent inside the request (a field it needs did not come whole).
  enum Kind { Read, Lost, BadVersion, ReaderFailed, Incomplete } kind = Lost;
  int version = 0;
  std::size_t received = 0;  // the request's bytes that came (Incomplete)
};
// Reads one request into `r` (zeroed first): its version and layout, the fields a version does not carry
// set to "~", the password dropped ("~"), a modem command as termination string marked with "~". Every field
// ends inside its size. A sender that falls silent before the request is whole (except where version 3's
// layout is told by that silence) gives Incomplete. `log` gets the lines of the reader (trace lines when
// debug is 3); `deadlineMs` is the layer time (os::clock::steadyMs) after which the request is incomplete
// (lost when nothing came).
ReadOutcome readPageRequest(RequestSource& source, PageRequest& r, int debug,
                            const std::function<void(const std::string&)>& log, std::uint64_t deadlineMs);
// The reply's 512 bytes: the text, then NULs.
std::string pageReply(int queueResult);

class PageServer {
 public:
  struct Options {
    std::optional<std::string> nic;  // "Server NIC"; missing: loopback, "Default": every interface
    std::optional<PageServerSettings> settings;    // read from the settings store when not given
    std::optional<hvserve::Limits> limits;         // the serving loop's bounds; the settings' when not given
    bool startSender = true;                       // false: the queues are left to the caller (tests)
    std::function<void(std::uint16_t)> listening;  // told the port once the server listens
  };
  // `stop` tells when the service stops.
  PageServer(std::function<bool()> stop, Options options);
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  // The thread's body: 0 after the stop; 1 to 6 when the server could not start (its line logged).
  std::uint32_t run();
  // The port it listens on once it does (0 before).
  std::uint16_t port() const { return port_.load(); }
  const PageServerSettings& settings() const { return settings_; }

 private:
  // One sender's turn: its request read, filed and answered.
  void serve(hvserve::Conversation& c);
  // Sends the 512-byte reply of `result`; a failed send is logged.
  void reply(hvserve::Conversation& c, int result);
  // The sender's host name, else its dotted address.
  static std::string hostOf(const hvserve::Conversation& c);
  int file(PageRequest& r);
  void log(const std::string& line) const;
  void trace(const std::string& line) const {
    if (settings_.debug == 3) log(line);
  }

  std::function<bool()> stop_;
  Options options_;
  PageServerSettings settings_;
  std::atomic<std::uint16_t> port_{0};
  std::mutex filing_;             // the senders' turns file one at a time
  std::set<std::string> queues_;  // the queue names filed so far (a queue stays in the ring)
  HVThreadInfo sender_;
};

}  // namespace hvmcg
