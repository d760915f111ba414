// The event-console client: a handle over up to eight console servers tried in order, each port configured
// or asked from the server's portmapper, a connection-oriented or a connectionless mode, one packet per event
// (gateway/evcpacket.h), the send filters, and the cache file (gateway/evccache.h) for events that no server
// takes. One thread uses a handle, the configuration and the process-wide last error.
//
//   evc::configuration().read(path);
//   auto h = evc::Handle::create(nullptr, 0, 0, evc::Mode::FromConfiguration);
//   if (!h) log(evc::errorText(evc::lastError()));
//   if (h->put(text) < 0) ...;   // sent, filtered out (0) or kept in the cache count as done
//   evc::flushCache(*h);          // now and then: the cached events are sent again
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "os/fd.h"

namespace evc {

// The console's program at the portmapper.
inline constexpr std::uint32_t kConsoleProgram = 100033057, kConsoleVersion = 1;
// Events sent on a connection to a server other than the first before the first is tried again.
inline constexpr std::uint32_t kEventsBeforeFirstAgain = 64;
inline constexpr std::uint32_t kDefaultRetrySeconds = 120;
// The retry interval is waited in naps of this length.
inline constexpr std::uint32_t kRetryNapMs = 5000;
// A connection quiet for this long is looked at before a send: a server may have closed it meanwhile.
inline constexpr std::uint64_t kQuietMs = 100;

// Last error codes.
inline constexpr int kBadHandle = 29, kSystemCallFailed = 38, kHostInaccessible = 48, kIpcShutdown = 67,
                     kIpcCorrupted = 73;

// The code set by the latest failing operation of the process (never cleared by a success), and the system
// error number that goes with kSystemCallFailed.
int lastError();
int lastSystemError();
void setLastError(int code, int systemError = 0);
// The text of a code: "System Call Failed with error N" with the system error number for 38, "Unknown evf
// error" for a code the client does not know.
std::string errorText(int code);

enum class Mode { Connectionless = 0, ConnectionOriented = 1, FromConfiguration = 2 };

// A wait of the client (the retry interval, the flush's pauses), in layer milliseconds; false ends the wait
// early, because its caller is stopping. The default sleeps through os::clock.
using Sleeper = std::function<bool(std::uint32_t ms)>;

class Handle {
 public:
  // A handle over `location` (one server) or else "ServerLocation" (at most eight, separated by ','); `port`
  // (non-zero) is the first server's fixed port, else each non-zero "ServerPort" entry fixes its server's
  // port and the others are asked from the portmapper. Mode::FromConfiguration takes "ConnectionMode" ("co",
  // "CO" or "connection_oriented": connection-oriented). The connection-oriented mode connects at once to the
  // first server that takes a connection (none taking one is no failure). With "TestMode" on, the first entry
  // is a file that the events are written to. Null, with the last error set: 48 for no server or a name that
  // does not resolve, the system error number when the test file cannot be opened.
  static std::unique_ptr<Handle> create(const char* location, std::uint16_t port, int number, Mode mode);
  // Shuts down and closes the open connection.
  ~Handle();
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  // Puts one event text (ending with its terminator byte 0x01): 0 when the send filters discard it, the
  // text's length when a server took it (or the test file did), else the result of the cache write (the
  // length when kept, negative on failure; the last error says why no server took it). After a sent event
  // the cache is flushed unless a flush is running.
  long put(std::string_view text);

  // Replaces the sleeper of the handle's waits.
  void setSleeper(Sleeper sleeper) { sleeper_ = std::move(sleeper); }
  bool sleep(std::uint32_t ms) const { return sleeper_(ms); }

  std::size_t serverCount() const { return servers_.size(); }
  // The server of the open connection; -1 when none is open.
  int current() const { return current_; }
  const std::string& serverName(std::size_t i) const { return servers_.at(i).name; }
  // Host byte order; 0 until a port is known.
  std::uint16_t port(std::size_t i) const { return servers_.at(i).port; }
  bool portFixed(std::size_t i) const { return servers_.at(i).fixed; }
  bool connectionOriented() const { return connectionOriented_; }
  bool testMode() const { return testFile_.get() >= 0; }
  bool connected() const { return connection_.get() >= 0; }
  std::uint32_t retrySeconds() const { return retrySeconds_; }
  std::uint32_t eventsOnConnection() const { return eventsOnConnection_; }

 private:
  struct Server {
    std::string name;
    std::uint32_t address = 0;  // network byte order
    std::uint16_t port = 0;
    bool fixed = false;
  };
  Handle() = default;
  // Each server's address; false (last error 48) for a name that does not resolve.
  bool resolve();
  // The fixed ports (the caller's or "ServerPort"), the others from the portmapper.
  void assignPorts(std::uint16_t port);
  // Connects to the first server in list order that takes a connection.
  void connectFirst();
  bool putConnected(std::string_view text);
  bool putConnectionless(std::string_view text);
  bool askPortmapper(Server& s);
  // A TCP connection to the server's known port, or none (the last error set: 67 refused, else 38).
  os::Fd connectTo(const Server& s);
  bool sendPacket(int socket, std::string_view text);
  void dropConnection();

  std::vector<Server> servers_;
  int current_ = -1;
  bool connectionOriented_ = false;
  int number_ = 0;  // the caller's number, kept and not used
  os::Fd testFile_;
  os::Fd connection_;
  std::uint64_t connectedAt_ = 0;  // os::clock::steadyMs() of the open connection's start
  std::uint64_t lastSendAt_ = 0;   // and of its latest send
  std::uint32_t retrySeconds_ = kDefaultRetrySeconds;
  std::uint32_t eventsOnConnection_ = 0;
  std::vector<unsigned char> packet_;  // the header and first part, built for each send
  Sleeper sleeper_;
};

// Closes the handle (the destructor does the same).
void closeHandle(std::unique_ptr<Handle> handle);

}  // namespace evc
