/*
 * Receives event messages on one port, sorts them into a queue for each kind and delivers each
 * kind from a thread of its own: VRX events, SNMP traps and NT log entries, with paging served
 * beside them by a separate server. The run opens the receiver, creates the queues, starts the
 * handlers, then serves senders until the stop and joins the handlers. The receiver is a local of
 * that run which the handlers reach through a shared pointer, so they must have ended before it
 * goes. The stop reaches the handlers through the service frame.
 */
#include "gateway.h"

#include <cerrno>
#include <cstdlib>

#include "hvrt/hvfunc.h"
#include "hvrt/hvgen.h"
#include "hvrt/hvlogs.h"
#include "hvrt/hvparam.h"
#include "hvrt/hvserve.h"
#include "hvrt/hvsnmp.h"
#include "hvrt/hvunit.h"
#include "os/env.h"
#include "os/net.h"
#include "os/root.h"
#include "os/text.h"
#include "pageserver.h"
#include "vrxhandler.h"

namespace hvmcg {
namespace {
constexpr char kNetworkSection[] = "Network";
constexpr int kSnmpJoinMs = 10000;
constexpr int kNtJoinMs = 10000;
constexpr int kPageJoinMs = 10000;

// The trap that the SNMP handler keeps for the process: the record's fields, cut to their sizes.
struct TrapFields {
  std::int32_t priority = 0;
  char text[8000] = {};
  char enterpriseId[256] = {};
  char sender[256] = {};
};
}  // namespace

std::string serviceLogPath() {
  HV_GUARD_BEGIN
  std::string fallback = os::env::get("TEMP").value_or("");
  if (fallback.empty()) fallback = os::root::dir("logs");
  return gateway::logFilePath(kLogName, fallback);
  HV_GUARD_END
}

// A switch is on only if its setting can be read and is not 0; "on" is set back to 0 between the
// two reads so that the first result cannot leak into the second.
Settings readSettings() {
  HV_GUARD_BEGIN
  Settings s;
  s.port = static_cast<std::uint16_t>(gateway::settingInRange("Port", kSection, 1, 65535, kDefaultPort));
  const std::int32_t debug = gateway::settingInRange("Debug", kSection, 0, 2, 0);
  s.receiverLevel = static_cast<std::uint16_t>(debug);
  int on = 0;
  s.vrx = GetGlobalParamInt("VRX_enabled", &on, kSection) == 1 && on != 0;
  on = 0;
  s.snmp = GetGlobalParamInt("SNMP_enabled", &on, kSection) == 1 && on != 0;
  s.nic = gateway::settingText("Server NIC", kNetworkSection);
  s.logPath = serviceLogPath();
  return s;
  HV_GUARD_END
}

// Gives the interface to listen on, or nothing if the configured name does not resolve, in which
// case the run does not listen at all. The name is only tested here: the setting's own text is
// returned, not the address found.
std::optional<std::string> listenInterface(const Settings& s) {
  // Without the setting only this machine's programs may plant events.
  if (!s.nic) return std::string("127.0.0.1");
  if (os::text::asciiEqual(*s.nic, "Default")) return std::string("Default");
  if (!os::net::resolveIPv4(*s.nic)) return std::nullopt;
  return s.nic;
}

// Reads blanks, one sign and digits, and stops at the first other character: " -12ab" gives -12,
// and a text without digits gives 0. Values out of range end at the nearest limit, so
// "99999999999" gives 2147483647.
std::int32_t readNumber(const std::string& text) {
  const char* p = text.c_str();
  while (*p == ' ' || *p == '\t') ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  std::int64_t v = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    v = v * 10 + (*p - '0');
    // The cap is 2^31, one more than the largest result, so that a negative number can still reach
    // -2147483648; the positive case is cut by one below. With v never above the cap, the next
    // multiplication by 10 fits in 64 bits.
    if (v > 0x80000000LL) v = 0x80000000LL;  // saturate instead of overflowing
  }
  if (negative) v = -v;
  if (v > 0x7FFFFFFFLL) v = 0x7FFFFFFFLL;
  return static_cast<std::int32_t>(v);
}

// Keeps the listed types and turns any other number into 4: "3" gives 4, while an empty text reads
// as 0 and stays 0.
std::uint16_t ntEventType(const std::string& text) {
  const auto t = static_cast<std::uint16_t>(readNumber(text));
  switch (t) {
    case 0:
    case 1:
    case 2:
    case 4:
    case 8:
    case 16:
      return t;
    default:
      return 4;
  }
}

// Keeps 1 to 15, 256 and 257; everything else, including 0 from an empty text, becomes 257.
std::uint16_t ntCategory(const std::string& text) {
  const auto c = static_cast<std::uint16_t>(readNumber(text));
  return (c >= 1 && c <= 15) || c == 256 || c == 257 ? c : 257;
}

std::string ntEventText(const std::string& from, const std::string& message) {
  return "This message is from " + from + ":  " + message;
}

Gateway::Gateway(gateway::ServiceFrame& frame, Options options)
    : frame_(frame), options_(std::move(options)) {
  // Set here already so that log() has a file before run() has read the settings.
  settings_.logPath = serviceLogPath();
}

void Gateway::log(const std::string& line) const {
  LogMessage(line.c_str(), settings_.logPath.c_str());
}

// The thread objects are members that run() joins later, so automatic cleanup is off. The result
// says whether the thread exists, and only then may stopHandler be called for it.
bool Gateway::startHandler(HVThreadInfo& thread, const char* title, HVTHREADFUNC body) {
  thread.SetTitle(title);
  thread.SetFunction(body);
  thread.SetParams(this);
  thread.SetAutoCleanup(false);
  return HVCreateThread(&thread) == 1;
}

// Join gives 0 when the thread has not ended within the time; it is then destroyed and the line
// logged.
void Gateway::stopHandler(HVThreadInfo& thread, int timeoutMs, const char* line) {
  if (thread.Join(timeoutMs) == 0) {
    thread.Destroy();
    log(line);
  }
}

// Runs in the service thread until the stop. Both ways out set mainDone_, which main polls before
// it lets the service finish.
std::uint32_t Gateway::run() {
  HV_GUARD_BEGIN
  EventHandler receiver;
  settings_ = options_.settings ? *options_.settings : readSettings();
  log("Initializing EventHandler");
  receiver.SetLogFileName(settings_.logPath, settings_.receiverLevel);
  const std::optional<std::string> nic = listenInterface(settings_);
  // Starts as an error, so an interface that does not resolve takes the same failure path below as
  // a listener that cannot open.
  EH_STATUS init = EH_INVALID_SOCKET_ERROR;
  if (!nic) {
    log("Could not look up host name, \"" + *settings_.nic + "\" in Server NIC key. Not listening.");
  } else {
    // Other machines' senders cannot reach a receiver on loopback: the log says why once, at the start.
    if (!settings_.nic) log("Server NIC key not set, receiving events on the loopback address only.");
    init = receiver.InitServing(settings_.port, kKeyField, *nic,
                                options_.limits.value_or(hvserve::Limits::fromSettings()));
  }
  // Called on success and on failure alike, before the early return, because the service's start
  // waits for it.
  if (options_.settled) options_.settled();
  if (init != EH_NO_ERROR) {
    char text[128];
    EventHandler::GetErrorMsg(init, text, sizeof text);
    log(formatText("Unable to receive event messages on port %d: %s", settings_.port,
                   std::string(os::text::trim(text)).c_str()));
    mainDone_ = true;
    log("Main Service Thread Complete.");
    return kCannotListen;
  }
  port_ = receiver.ListeningPort();
  // Every queue exists before a handler thread asks for one: the receiver's table of queues is not guarded.
  // A kind whose handler is off has no queue, so its events are dropped as they come instead of held.
  if (settings_.vrx) receiver.AddQueueType(kVrxQueue);
  if (settings_.snmp) receiver.AddQueueType(kSnmpQueue);
  receiver.AddQueueType(kNtLogQueue);
  // Must be set before the first handler starts, since the handlers take their events through this
  // pointer.
  receiver_ = &receiver;
  log(formatText("Initialized EventHandler, port = %d, QuilloNic = %s", settings_.port,
                 settings_.nic.value_or("").c_str()));
  bool vrxStarted = false;
  if (settings_.vrx && options_.vrxHandler) {
    vrxStarted = startHandler(vrxThread_, "VRXHandler", &Gateway::vrxHandler);
    if (!vrxStarted) log("Unable to start VRX Handler thread. Varenne events will not be delivered.");
  } else if (!settings_.vrx) {
    log("VRX Event handling not enabled");
  }
  bool snmpStarted = false;
  if (settings_.snmp) {
    snmpStarted = startHandler(snmpThread_, "SNMPHandler", &Gateway::snmpHandler);
    if (!snmpStarted) log("Unable to start SNMP Handler thread. SNMP Traps will not be delivered.");
  } else {
    log("SNMP Trap handling not enabled");
  }
  const bool ntStarted = startHandler(ntThread_, "NTEventHandler", &Gateway::ntEventHandler);
  if (!ntStarted) log("Unable to start NT Event Handler thread. NT EventLog message will not be delivered.");
  const bool pageStarted = startHandler(pageThread_, "HvPageThread", &Gateway::pageHandler);
  if (!pageStarted) log("Unable to start Page Handler thread. Paging messages will not be delivered.");

  receiveLoop();

  // Only handlers that did start are joined, each with its own time limit. They still use the
  // local receiver, so this must come before the pointer is cleared and the function returns.
  if (vrxStarted) stopHandler(vrxThread_, kVrxJoinMs, "VRX Handler thread did not stop and was terminated.");
  if (snmpStarted)
    stopHandler(snmpThread_, kSnmpJoinMs, "SNMP Handler thread did not stop and was terminated.");
  if (pageStarted) stopHandler(pageThread_, kPageJoinMs, "Paging thread did not stop and was terminated.");
  if (ntStarted)
    stopHandler(ntThread_, kNtJoinMs, "NT Event Log Handler thread did not stop and was terminated.");
  mainDone_ = true;
  log("Main Service Thread Complete.");
  receiver_ = nullptr;
  return 0;
  HV_GUARD_END
}

void Gateway::receiveLoop() {
  // Every sender is served side by side until the stop; while the service is paused nothing is taken.
  if (receiver_.load()->ServeEvents([this] { return frame_.gate(); }) != EH_NO_ERROR)
    log("The event receiver stopped: its listener failed. Events are no longer received.");
}

// Takes events one after another without sleeping while the queue has any, and sleeps only when it
// is empty or a read failed. The stop is checked before each event, so a delivery under way is
// completed first.
template <class Event, class Deliver>
void Gateway::handlerLoop(const char* queue, const char* name, Deliver deliver) {
  log(std::string(name) + " thread begin");
  MessageProperties props;
  props.ClearProperties();
  Event event;
  while (!frame_.stopRequested()) {
    const EH_STATUS r = receiver_.load()->GetNextFromQueue(queue, props);
    if (r == EH_NO_ERROR) {
      event.SetProperties(props);
      // The same record serves every read, so it is emptied to keep one event's properties out of
      // the next.
      props.ClearProperties();
      deliver(event);
      continue;
    }
    if (r != EH_NO_DATA_TO_RETURN)
      log(std::string(name) + ": Error occured while attempting to get event to process.");
    frame_.sleep(options_.idleSleepMs);
  }
  log(std::string(name) + " thread end");
}

void* Gateway::ntEventHandler(void* self, const int&) {
  HV_GUARD_BEGIN
  auto* g = static_cast<Gateway*>(self);
  g->handlerLoop<NTLogEvent>(kNtLogQueue, "NTEventHandler",
                             [g](const NTLogEvent& e) { g->deliverNtEvent(e); });
  return nullptr;
  HV_GUARD_END_NOTHROW
  return nullptr;
}

void* Gateway::snmpHandler(void* self, const int&) {
  HV_GUARD_BEGIN
  auto* g = static_cast<Gateway*>(self);
  g->handlerLoop<SNMPEvent>(kSnmpQueue, "SNMPHandler", [g](const SNMPEvent& e) { g->deliverSnmpEvent(e); });
  return nullptr;
  HV_GUARD_END_NOTHROW
  return nullptr;
}

// The server lives on this thread's stack and ends with it. It shares the gateway's interface
// setting and stop request, and reports the port it listens on through the callback.
void* Gateway::pageHandler(void* self, const int&) {
  HV_GUARD_BEGIN
  auto* g = static_cast<Gateway*>(self);
  PageServer::Options options;
  options.nic = g->settings_.nic;
  options.listening = [g](std::uint16_t port) { g->pagingPort_ = port; };
  PageServer server([g] { return g->frame_.stopRequested(); }, options);
  server.run();  // a server that could not start has logged why; the gateway goes on without paging
  return nullptr;
  HV_GUARD_END_NOTHROW
  return nullptr;
}

void Gateway::deliverNtEvent(const NTLogEvent& event) const {
  std::string type, category, from, message;
  event.GetNTEventType(type);
  event.GetCategory(category);
  event.GetFrom(from);
  event.GetMessageA(message);
  const int r =
      WriteNTLog(ntEventText(from, message).c_str(), nullptr, ntEventType(type), ntCategory(category));
  // Here a result other than 0 means success; for the SNMP trap below it is 0 that does.
  log(r != 0 ? "NT Event Logged." : "NT Event Logging failed");
}

void Gateway::deliverSnmpEvent(const SNMPEvent& event) const {
  static TrapFields trap;  // one record for the process, as its only user is the one SNMP handler
  std::string message, priority, enterprise, from;
  event.GetMessageA(message);
  event.GetPriority(priority);
  event.GetEnterpriseID(enterprise);
  event.GetFrom(from);
  os::text::copyTo(trap.text, message);
  trap.priority = readNumber(priority);
  // The record outlives the call, so both fields are emptied first; otherwise an event without
  // them would go out with the values of the trap before it.
  trap.enterpriseId[0] = '\0';
  trap.sender[0] = '\0';
  if (!enterprise.empty()) os::text::copyTo(trap.enterpriseId, enterprise);
  if (!from.empty()) os::text::copyTo(trap.sender, from);
  log(std::string("Sending SNMP Trap. Message: ") + trap.text + ".");
  char community[257] = "", host[257] = "";
  GetParamString("Community name", community, "SNMP");
  GetParamString("Host name", host, "SNMP");
  const std::uint16_t r =
      SendTrap(host, community, trap.text, trap.priority, 0, trap.enterpriseId, trap.sender);
  log(r == 0 ? "SNMP Trap delivered." : "The above SNMP Trap delivery failed");
}

}  // namespace hvmcg
