#include "portmapper.h"

#include <sys/socket.h>

#include <cstring>

#include "hvrt/hvfunc.h"
#include "hvrt/hvlogs.h"
#include "hvrt/hvparam.h"
#include "hvrt/hvsocket.h"
#include "hvrt/hvunit.h"
#include "os/clock.h"
#include "os/net.h"
#include "os/root.h"
#include "os/text.h"

namespace hvpartsv {
namespace {
// A client's wait for its name, and for its close after the answer.
constexpr int kClientWaitMs = 15000;
// The wait for a connection between looks at the stop.
constexpr int kAcceptWaitMs = 2100;
constexpr std::uint32_t kErrorPauseMs = 15000;
// What a client may still send after its answer before the connection is closed anyway.
constexpr std::size_t kMaxDrained = 64 * 1024;

class Worker {
 public:
  Worker(gateway::ServiceFrame& frame, const Settings& settings, const Net& net)
      : frame_(frame), settings_(settings), net_(net) {}

  std::uint32_t run(const std::function<void()>& settled) {
    std::uint32_t address = 0;
    std::uint32_t code = listenAddress(address);
    if (code == kEndedInOrder) code = open(address);
    if (settled) settled();
    if (code != kEndedInOrder) return code;
    code = serve();
    os::net::close(listener_);
    os::net::cleanup();
    return code;
  }

 private:
  void log(const std::string& line) const { LogMessage(line.c_str(), settings_.logPath.c_str()); }
  void debug(const std::string& line) const {
    if (settings_.debug) log(line);
  }

  std::uint32_t listenAddress(std::uint32_t& address) {
    const std::string& nic = settings_.nic;
    if (nic.empty()) {
      // Without the setting only this machine's programs may ask.
      address = *os::net::resolveIPv4("127.0.0.1");
      // Said at every level: a service that other machines cannot reach must say why.
      log("Server NIC key not set, binding to the loopback address.");
      return kEndedInOrder;
    }
    if (os::text::asciiEqual(nic, "Default")) {
      address = 0;
      debug("Server NIC key set to Default, binding to any available NIC.");
      return kEndedInOrder;
    }
    auto resolved = os::net::resolveIPv4(nic);
    if (!resolved) {
      log("Could not look up host name, \"" + nic + "\" in Server NIC key. Not listening.");
      return kNicNotResolved;
    }
    address = *resolved;
    debug("Server NIC key set, binding to \"" + nic + "\".");
    return kEndedInOrder;
  }

  std::uint32_t fail(std::uint32_t code, const std::string& line) {
    log(line);
    if (listener_ != os::net::kInvalid) os::net::close(listener_);
    os::net::cleanup();
    return code;
  }

  std::uint32_t open(std::uint32_t address) {
    if (os::net::startup() != 0) return fail(kSocketInit, "Can not initialize socket");
    listener_ = os::net::tcp();
    if (listener_ == os::net::kInvalid)
      return fail(kSocketOpen, formatText("Can not open socket. Error: %d", os::net::lastError()));
    if (!hvsock_setReuse(listener_)) return fail(kSocketReuse, "unable to set reuse flag in socket");
    if (!os::net::bind(listener_, address, settings_.port))
      return fail(kSocketBind, formatText("Can not bind to socket. Error:  %d", os::net::lastError()));
    if (!os::net::listen(listener_, 10))
      return fail(kSocketListen, formatText("Can not listen on socket. Error: %d", os::net::lastError()));
    if (!hvsock_setNonblock(listener_))
      return fail(kSocketNonblock, "Unable to set non-block flag in socket");
    return kEndedInOrder;
  }

  std::uint32_t serve() {
    int errors = 0;
    bool accepted = false;
    while (frame_.gate()) {
      if (accepted) errors = 0;
      accepted = false;
      const int ready = net_.waitReadable(listener_, kAcceptWaitMs);
      if (ready < 0) {
        ++errors;
        log(formatText("Can not perform select to check for connection. Error: %d Error Count: %d",
                       os::net::lastError(), errors));
        frame_.sleep(kErrorPauseMs);
      } else if (ready > 0) {
        const int client = net_.accept(listener_);
        if (client == os::net::kInvalid) {
          ++errors;
          log(formatText("Can not Accept Error: %d Error Count: %d", os::net::lastError(), errors));
        } else {
          accepted = true;
          answer(client);
          os::net::close(client);
        }
      }
      if (errors >= kMaxErrors) {
        log("Maximum socket error count reached, Exiting.");
        return kTooManyErrors;
      }
    }
    return kEndedInOrder;
  }

  void answer(int client) {
    char received[kMaxName + 1] = {};
    long n = -1;
    if (os::net::waitReadable(client, kClientWaitMs) > 0) n = os::net::recv(client, received, kMaxName);
    if (n <= 0) {
      log(formatText("Error recieving message. Error: %d", n == 0 ? 0 : os::net::lastError()));
      return;
    }
    char name[kMaxName + 1] = {};
    const std::size_t length = strnlen(received, static_cast<std::size_t>(n));
    ConvSocketToHost(received, static_cast<std::uint32_t>(length), name, sizeof name);
    name[length] = '\0';
    debug(std::string("Received: \"") + name + "\"");
    const std::string text = answerFor(name);
    char reply[16] = {};
    ConvHostToSocket(text.c_str(), static_cast<std::uint32_t>(text.size()), reply, sizeof reply);
    if (os::net::send(client, reply, text.size()) != static_cast<long>(text.size())) {
      log(formatText("Error sending message. Error: %d", os::net::lastError()));
      return;
    }
    debug("Sending: " + text);
    drain(client);
  }

  // The client closes once it has its answer. What it still sends (the rest of a name longer than the
  // buffer) is read and dropped, so that the close does not reset the connection and take the answer with it.
  static void drain(int client) {
    ::shutdown(client, SHUT_WR);
    char rest[kMaxName];
    std::size_t dropped = 0;
    // One wait in all, however the client spreads what it sends.
    const std::uint64_t end = os::clock::steadyMs() + kClientWaitMs;
    for (std::uint64_t now = os::clock::steadyMs(); dropped < kMaxDrained && now < end;
         now = os::clock::steadyMs()) {
      if (os::net::waitReadable(client, static_cast<int>(end - now)) <= 0) return;
      const long n = os::net::recv(client, rest, sizeof rest);
      if (n <= 0) return;
      dropped += static_cast<std::size_t>(n);
    }
  }

  gateway::ServiceFrame& frame_;
  const Settings& settings_;
  const Net& net_;
  int listener_ = os::net::kInvalid;
};
}  // namespace

Settings readSettings() {
  HV_GUARD_BEGIN
  Settings s;
  s.port = static_cast<std::uint16_t>(gateway::settingInRange("Port", kSection, 1, 65535, kDefaultPort));
  int debug = 0;
  s.debug = GetGlobalParamInt("Debug", &debug, kSection) == 1 && debug != 0;
  s.logPath = gateway::logFilePath(kLogName, os::root::dir("logs"));
  s.nic = gateway::settingText("Server NIC", "Brevant\\Network").value_or("");
  return s;
  HV_GUARD_END
}

std::int32_t LookupPartition(const std::string& key) {
  HV_GUARD_BEGIN
  int value = 0;
  if (GetGlobalParamInt("Partition", &value, key.c_str()) != 1) return -1;
  return value;
  HV_GUARD_END
}

std::string answerFor(const std::string& key) {
  const std::int32_t p = LookupPartition(key);
  return std::to_string(p == -1 ? 0 : p);
}

Net systemNet() {
  return {[](int s, int ms) { return os::net::waitReadable(s, ms); },
          [](int s) { return os::net::accept(s); }};
}

std::uint32_t runWorker(gateway::ServiceFrame& frame, const Settings& settings, const Net& net,
                        const std::function<void()>& settled) {
  HV_GUARD_BEGIN
  return Worker(frame, settings, net).run(settled);
  HV_GUARD_END
}

}  // namespace hvpartsv
