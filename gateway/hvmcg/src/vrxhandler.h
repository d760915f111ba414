// The gateway's event-console handler, the thread "VRXHandler": takes the "<VRX>" events that the receiver
// queued and delivers each to the event console, as an event text through the console client (which keeps
// what no server takes in its cache file and flushes it every 302nd pass), or in the secure mode by running
// the console's sender evcsend with the event's fields as its arguments.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "gateway/evcclient.h"
#include "gateway/evctext.h"
#include "hvrt/hvevent.h"
#include "hvrt/hveventhandler.h"

namespace hvmcg {

// The handler's join time-out at the stop: a put may wait the client's retry interval.
inline constexpr int kVrxJoinMs = 120000;
// The cache is flushed on the pass after the pass counter passed this.
inline constexpr std::uint16_t kVrxFlushAfterPasses = 300;

struct VrxSettings {
  bool secure = false;                  // "VarenneSecure" non-zero
  std::optional<std::string> confFile;  // "Conf File": the console client's configuration file
};
// The two values of section "mcg".
VrxSettings readVrxSettings();

// The fields of a queued event as the console texts and evcsend's words take them.
evc::EventFields vrxFields(const VRXEvent& event);

class VrxHandler {
 public:
  struct Hooks {
    std::function<void(const std::string&)> log;
    std::function<bool()> stopRequested;
    // A wait of `ms` layer milliseconds; false once the stop is requested (the client's waits end then too).
    std::function<bool(std::uint32_t)> sleep;
    std::uint32_t idleSleepMs = 1000;  // a pass's sleep when the queue is empty
  };
  explicit VrxHandler(Hooks hooks);
  ~VrxHandler();
  VrxHandler(const VrxHandler&) = delete;
  VrxHandler& operator=(const VrxHandler&) = delete;

  // Reads the settings, and in the normal mode the client's configuration, and creates the client's handle
  // (which connects at once in the connection-oriented mode); each failure logged with its line. True when
  // events can be delivered.
  bool start();
  bool start(const VrxSettings& settings);
  // Delivers one event (a failure is logged, never retried here); 1.
  int deliver(const VRXEvent& event);
  // Flushes the cache once more and closes the client (normal mode).
  void close();
  // The thread's body over the receiver's "<VRX>" queue until the stop: 1 when the start failed, else 0.
  int run(EventHandler& receiver);

  bool secure() const { return settings_.secure; }
  evc::Handle* client() const { return client_.get(); }
  std::uint16_t passes() const { return passes_; }

 private:
  void deliverNormal(const evc::EventFields& fields);
  void deliverSecure(const evc::EventFields& fields);
  void log(const std::string& line) const {
    if (hooks_.log) hooks_.log(line);
  }

  Hooks hooks_;
  VrxSettings settings_;
  std::unique_ptr<evc::Handle> client_;
  std::uint16_t passes_ = 0;
};

}  // namespace hvmcg
