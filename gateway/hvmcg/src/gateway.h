// The message gateway: the service thread receives event messages on its port and files them by kind; a
// handler thread per kind delivers them (the event log, SNMP traps, the event console).
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "gateway/svcframe.h"
#include "hvrt/hveventhandler.h"
#include "hvrt/hvserve.h"
#include "hvrt/hvsync.h"

namespace hvmcg {

inline constexpr char kServiceName[] = "Halvern Messaging Center";
inline constexpr char kLogName[] = "hvmsgsv.log";
inline constexpr char kSection[] = "mcg";
inline constexpr std::uint16_t kDefaultPort = 21371;
inline constexpr char kKeyField[] = "<TYPE>";
inline constexpr char kVrxQueue[] = "<VRX>";
inline constexpr char kSnmpQueue[] = "<SMNP>";
inline constexpr char kNtLogQueue[] = "<NTLOG>";
// The service's specific code when its receiver cannot listen.
inline constexpr std::uint32_t kCannotListen = 1;

struct Settings {
  std::uint16_t port = kDefaultPort;
  std::uint16_t receiverLevel = 0;  // from "Debug": 1 and 2 as they are, anything else 0
  bool vrx = false, snmp = false;
  std::optional<std::string> nic;  // "Server NIC" of section "Network"
  std::string logPath;
};
// The four values of section "mcg", "Server NIC" and the log path; values out of range take their defaults.
Settings readSettings();
// "hvmsgsv.log" in the logs directory setting, else in $TEMP, else in the machine root's logs directory.
std::string serviceLogPath();
// The interface the receiver is given: loopback without the setting, "Default" (any case) for every
// interface, else the setting as it stands; nullopt (after a log line) for a name that does not resolve.
std::optional<std::string> listenInterface(const Settings&);

// What a handler writes for one event (public for the tests of the delivery rules).
std::uint16_t ntEventType(const std::string& text);
std::uint16_t ntCategory(const std::string& text);
std::string ntEventText(const std::string& from, const std::string& message);
// A number field as the handlers read it: leading blanks and a sign, digits up to the first other
// character; 0 without digits.
std::int32_t readNumber(const std::string& text);

class Gateway {
 public:
  struct Options {
    std::optional<hvserve::Limits> limits;  // the receiver's serving bounds; the settings' when not given
    std::uint32_t idleSleepMs = 1000;       // a handler's sleep while its queue is empty
    std::optional<Settings> settings;       // read from the settings store when not given
    // False: with VRX on, its queue is made but no handler thread drains it (the intake benchmark does).
    bool vrxHandler = true;
    // Called once the receiver listens or has failed, so that the service reports Running only when it is.
    std::function<void()> settled;
  };
  Gateway(gateway::ServiceFrame& frame, Options options);
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // The service thread's body: set-up, handler threads, the receive loop until the stop, the joins. 0, or
  // kCannotListen when the receiver has no socket (the service then stops with that code).
  std::uint32_t run();
  // Set once the service thread has stopped its handler threads.
  bool mainDone() const { return mainDone_.load(); }
  // The port the paging server listens on, once it does (0 before).
  std::uint16_t pagingPort() const { return pagingPort_.load(); }
  // The port the receiver listens on, once it does (0 before).
  std::uint16_t port() const { return port_.load(); }
  const Settings& settings() const { return settings_; }
  // The receiver while run() runs (null before and after): the handler threads and the benchmark take from
  // it.
  EventHandler* receiver() const { return receiver_.load(); }
  void log(const std::string& line) const;

 private:
  bool startHandler(HVThreadInfo& thread, const char* title, HVTHREADFUNC body);
  void stopHandler(HVThreadInfo& thread, int timeoutMs, const char* line);
  void receiveLoop();
  static void* ntEventHandler(void* gateway, const int& stopWord);
  static void* snmpHandler(void* gateway, const int& stopWord);
  // The paging server's thread (pageserver.cpp).
  static void* pageHandler(void* gateway, const int& stopWord);
  // The event-console handler's thread (vrxhandler.cpp).
  static void* vrxHandler(void* gateway, const int& stopWord);
  // Takes the queue's events one after the other until the stop, delivering each with `deliver`.
  template <class Event, class Deliver>
  void handlerLoop(const char* queue, const char* name, Deliver deliver);
  void deliverNtEvent(const NTLogEvent& event) const;
  void deliverSnmpEvent(const SNMPEvent& event) const;

  gateway::ServiceFrame& frame_;
  Options options_;
  Settings settings_;
  std::atomic<EventHandler*> receiver_{nullptr};
  std::atomic<bool> mainDone_{false};
  std::atomic<std::uint16_t> port_{0};
  HVThreadInfo snmpThread_, ntThread_;
  HVThreadInfo vrxThread_, pageThread_;
  std::atomic<std::uint16_t> pagingPort_{0};
};

}  // namespace hvmcg
