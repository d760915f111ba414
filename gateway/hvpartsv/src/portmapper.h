// The port mapper: one worker that listens on its port and tells each client, one after the other, the
// partition number stored for the key it names.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "gateway/svcframe.h"

namespace hvpartsv {

inline constexpr char kServiceName[] = "Halvern Port Mapper";
inline constexpr char kLogName[] = "hvpartsv.log";
inline constexpr char kSection[] = "Brevant\\PortMap";
inline constexpr std::uint16_t kDefaultPort = 24576;
inline constexpr int kMaxErrors = 10;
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
  std::string nic;  // empty: loopback
};
// Read once when the worker starts; values out of range take their defaults.
Settings readSettings();

// The "Partition" number of Software\Tarnwell\Halvern\<key>; -1 when it cannot be read.
std::int32_t LookupPartition(const std::string& key);
// What a client is sent for a key: the number as decimal text, "0" when it cannot be read.
std::string answerFor(const std::string& key);

// The socket calls that can fail without a fault of the program; tests replace them to count failures.
struct Net {
  std::function<int(int socket, int ms)> waitReadable;
  std::function<int(int socket)> accept;
};
Net systemNet();

// The worker's body: listens, answers until the stop (or ten socket errors), returns its code. `settled`
// is called once the listener is open or has failed, so that the service reports Running only when it is.
std::uint32_t runWorker(gateway::ServiceFrame& frame, const Settings& settings, const Net& net,
                        const std::function<void()>& settled = {});

}  // namespace hvpartsv
