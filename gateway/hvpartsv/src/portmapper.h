// The port mapper: one worker that listens on its port and tells each client the partition number stored
// for the key it names; clients are served side by side in the runtime's serving loop.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "gateway/svcframe.h"
#include "hvrt/hvserve.h"

namespace hvpartsv {

inline constexpr char kServiceName[] = "Halvern Port Mapper";
inline constexpr char kLogName[] = "hvpartsv.log";
inline constexpr char kSection[] = "Brevant\\PortMap";
inline constexpr std::uint16_t kDefaultPort = 24576;
inline constexpr std::size_t kMaxName = 511;

// Codes the worker ends with (the service's specific code when it ends by itself).
enum WorkerCode : std::uint32_t {
  kEndedInOrder = 0,
  kSocketInit = 1,
  kSocketOpen = 2,
  kSocketBind = 3,
  kSocketListen = 4,
  kSocketReuse = 5,
  kSocketNonblock = 6,
  kNicNotResolved = 7,
  kTooManyErrors = 8
};

struct Settings {
  std::uint16_t port = kDefaultPort;
  bool debug = false;
  std::string logPath;
  std::string nic;                        // empty: loopback
  std::optional<hvserve::Limits> limits;  // the serving loop's bounds; the settings' when not given
};
// Read once when the worker starts; values out of range take their defaults.
Settings readSettings();

// The "Partition" number of Software\Tarnwell\Halvern\<key>; -1 when it cannot be read.
std::int32_t LookupPartition(const std::string& key);
// What a client is sent for a key: the number as decimal text, "0" when it cannot be read.
std::string answerFor(const std::string& key);

// The worker's body: listens, answers until the stop (or the listener fails: kTooManyErrors), returns its
// code. `settled` is called once the listener is open or has failed, so that the service reports Running
// only when it is.
std::uint32_t runWorker(gateway::ServiceFrame& frame, const Settings& settings,
                        const std::function<void()>& settled = {});

}  // namespace hvpartsv
