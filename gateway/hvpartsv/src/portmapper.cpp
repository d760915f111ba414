#include "portmapper.h"

#include <cstring>

#include "hvrt/hvfunc.h"
#include "hvrt/hvlogs.h"
#include "hvrt/hvparam.h"
#include "hvrt/hvserve.h"
#include "hvrt/hvsocket.h"
#include "hvrt/hvunit.h"
#include "os/net.h"
#include "os/root.h"
#include "os/text.h"

namespace hvpartsv {
namespace {
// A client's wait for its name, and for its close after the answer (layer time).
constexpr int kClientWaitMs = 15000;
// What a client may still send after its answer before the connection is closed anyway.
constexpr std::size_t kMaxDrained = 64 * 1024;

class Worker {
 public:
  Worker(gateway::ServiceFrame& frame, const Settings& settings) : frame_(frame), settings_(settings) {}

  std::uint32_t run(const std::function<void()>& settled) {
    hvserve::Limits limits = settings_.limits.value_or(hvserve::Limits::fromSettings());
    // A client that names nothing within its wait is closed, as before, rather than left to hold a slot.
    limits.quietMs = kClientWaitMs;
    hvserve::Server server(limits);
    std::uint32_t address = 0;
    std::uint32_t code = listenAddress(address);
    if (code == kEndedInOrder) code = open(server, address);
    if (settled) settled();
    if (code != kEndedInOrder) return code;
    code = serve(server);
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

  std::uint32_t open(hvserve::Server& server, std::uint32_t address) {
    if (os::net::startup() != 0) {
      log("Can not initialize socket");
      return kSocketInit;
    }
    const std::string dotted = os::net::dotted(address);
    if (!server.listen(settings_.port, address == 0 ? nullptr : dotted.c_str())) {
      log(formatText("Can not bind to socket. Error:  %d", os::net::lastError()) + " (" + server.error() +
          ")");
      os::net::cleanup();
      return kSocketBind;
    }
    return kEndedInOrder;
  }

  std::uint32_t serve(hvserve::Server& server) {
    // Every client in a turn of its own: its name read, the answer sent, the connection ended.
    hvserve::Handlers handlers;
    handlers.turn = [this](hvserve::Conversation& c) {
      answer(c);
      return false;
    };
    handlers.quiet = [this](hvserve::Conversation&) {
      log("Error recieving message. Error: 0");
      return false;
    };
    handlers.keepRunning = [this] { return frame_.gate(); };
    if (!server.run(handlers)) {
      log("Can not accept connections: " + server.error() + ". Exiting.");
      return kTooManyErrors;
    }
    return kEndedInOrder;
  }

  void answer(hvserve::Conversation& c) {
    char received[kMaxName + 1] = {};
    const long n = c.readSome(received, kMaxName);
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
    if (!c.write(reply, text.size())) {
      log(formatText("Error sending message. Error: %d", os::net::lastError()));
      return;
    }
    debug("Sending: " + text);
    drain(c);
  }

  // The client closes once it has its answer. What it still sends (the rest of a name longer than the
  // buffer) is read and dropped until then, within the frame's deadline, so that the close does not reset
  // the connection and take the answer with it.
  static void drain(hvserve::Conversation& c) {
    c.shutdownSending();
    char rest[kMaxName];
    std::size_t dropped = 0;
    while (dropped < kMaxDrained) {
      const long n = c.readSome(rest, sizeof rest);
      if (n <= 0) return;
      dropped += static_cast<std::size_t>(n);
    }
  }

  gateway::ServiceFrame& frame_;
  const Settings& settings_;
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

std::uint32_t runWorker(gateway::ServiceFrame& frame, const Settings& settings,
                        const std::function<void()>& settled) {
  HV_GUARD_BEGIN
  return Worker(frame, settings).run(settled);
  HV_GUARD_END
}

}  // namespace hvpartsv
