// The event-console handler thread of the gateway and its two ways of delivering an event.
#include "vrxhandler.h"

#include <cstdint>

#include "gateway.h"
#include "gateway/evccache.h"
#include "gateway/evcconfig.h"
#include "hvrt/hvfunc.h"
#include "hvrt/hvparam.h"
#include "hvrt/hvunit.h"
#include "os/fs.h"
#include "os/proc.h"

namespace hvmcg {

// Both values come from the section kSection. A missing path is not an error here: confFile then
// stays empty and start() refuses it.
VrxSettings readVrxSettings() {
  HV_GUARD_BEGIN
  VrxSettings s;
  int secure = 0;
  // Only a value that was read and is non-zero selects the secure mode; a failed read leaves the
  // normal mode.
  s.secure = GetGlobalParamInt("VarenneSecure", &secure, kSection) == 1 && secure != 0;
  s.confFile = gateway::settingText("Conf File", kSection);
  return s;
  HV_GUARD_END
}

// Copies the fields as they stand; deliver() passes them through evc::cleaned before either mode
// uses them.
evc::EventFields vrxFields(const VRXEvent& e) {
  evc::EventFields f;
  e.GetEventClass(f.eventClass);
  e.GetSeverity(f.severity);
  e.GetStatus(f.status);
  e.GetSubSource(f.subSource);
  e.GetAdapterHostName(f.adapterHost);
  e.GetHostName(f.hostName);
  e.GetSlots(f.slots);
  e.GetMessageA(f.message);
  return f;
}

VrxHandler::VrxHandler(Hooks hooks) : hooks_(std::move(hooks)) {}

VrxHandler::~VrxHandler() = default;

bool VrxHandler::start() {
  return start(readVrxSettings());
}

// Must return true before deliver() is called: deliverSecure dereferences confFile and
// deliverNormal dereferences client_, neither with a check of its own.
bool VrxHandler::start(const VrxSettings& settings) {
  HV_GUARD_BEGIN
  settings_ = settings;
  log("VRXInit begin");
  log(formatText("VarenneSecure=%d", settings_.secure ? 1 : 0));
  // Tested before the modes part, because the secure mode also needs the path, as an argument for
  // the sender.
  if (!settings_.confFile) {
    log(
        formatText("Unable to get Configuration file location. Please make sure the global HV setting "
                   "%s\\Conf File is set correctly.",
                   kSection));
    return false;
  }
  // The secure mode ends here without a client, so client_ stays null; run() and close() must not
  // flush in that case. Whether the file exists is not looked at in this mode.
  if (settings_.secure) {
    log("VRXInit end");
    return true;
  }
  const std::string& path = *settings_.confFile;
  if (!os::fs::exists(path)) {
    log(formatText("Configuration file %s specifed does not exist.", path.c_str()));
    return false;
  }
  // The configuration has to be read before the handle is created, since the handle is created
  // with Mode::FromConfiguration.
  if (evc::configuration().read(path.c_str()) != evc::Configuration::kRead) {
    log(formatText("Unable to initialize with Varenne, vrx_agent_init return code (%s)",
                   evc::errorText(evc::lastError()).c_str()));
    return false;
  }
  log("Successfully initialized with Varenne");
  client_ = evc::Handle::create(nullptr, 0, 0, evc::Mode::FromConfiguration);
  if (!client_) {
    log(formatText("vrx_create_handle failed, errno = (%s)", evc::errorText(evc::lastError()).c_str()));
    return false;
  }
  if (hooks_.sleep) client_->setSleeper(hooks_.sleep);
  log("VRXInit end");
  return true;
  HV_GUARD_END
}

// Returns 1 whatever became of the event, so the result says nothing about delivery; the log does.
int VrxHandler::deliver(const VRXEvent& event) {
  HV_GUARD_BEGIN
  const evc::EventFields fields = evc::cleaned(vrxFields(event));
  if (settings_.secure) {
    deliverSecure(fields);
  } else {
    deliverNormal(fields);
  }
  return 1;
  HV_GUARD_END
}

void VrxHandler::deliverNormal(const evc::EventFields& fields) {
  const std::string text = evc::eventText(fields);
  if (client_->put(text) < 0) {
    log(formatText("Unable to send event to event server, vrx_put_event return code (%s)",
                   evc::errorText(evc::lastError()).c_str()));
  } else {
    log("Event successfully sent to VRX event server");
  }
  // The text is logged after a success and after a failure alike.
  log(text);
}

void VrxHandler::deliverSecure(const evc::EventFields& fields) {
  // The suite's own program directory first, so that the sender next to the gateway is the one that runs.
  std::vector<std::string> argv{os::proc::findProgram(evc::kSenderProgram).value_or(evc::kSenderProgram)};
  for (std::string& a : evc::senderArguments(*settings_.confFile, fields)) argv.push_back(std::move(a));
  // This joined form is for the log only; the process is started from argv, where a value
  // containing blanks is still one argument.
  std::string shown;
  for (const std::string& a : argv) shown += (shown.empty() ? "" : " ") + a;
  log("Issuing command to send secure event '" + shown + "'");
  // Every value is one argument of its own: no command interpreter stands between, so no character of an
  // event can change what runs or how its words are split. The sender's end is not examined.
  os::proc::StartOptions o;
  // The handler thread waits for the sender to end, so secure events go out one at a time and a
  // slow sender delays the next one.
  o.mode = os::proc::StartOptions::Mode::Wait;
  o.searchPath = false;
  o.inheritHandles = false;
  int code = 0;
  os::proc::start(argv, o, nullptr, &code);
}

void VrxHandler::close() {
  HV_GUARD_BEGIN
  log("Terminating connection to Varenne");
  // Without a client, as in the secure mode, closing only writes the log line. The flush comes
  // first because closeHandle is given ownership of the client.
  if (client_) {
    evc::flushCache(*client_);
    evc::closeHandle(std::move(client_));
  }
  HV_GUARD_END
}

int VrxHandler::run(EventHandler& receiver) {
  HV_GUARD_BEGIN
  log("VRXHandler thread begin");
  MessageProperties props;
  props.ClearProperties();
  if (!start()) {
    log("Call to VRXInit failed. Events will not be sent to Varenne. See previous error for more details.");
    return 1;
  }
  VRXEvent event;
  // Each pass takes at most one event. After an event there is no sleep, so a filled queue is
  // worked off without pauses, and the stop is still looked at between events.
  while (!hooks_.stopRequested()) {
    const EH_STATUS r = receiver.GetNextFromQueue(kVrxQueue, props);
    if (r == EH_NO_ERROR) {
      event.SetProperties(props);
      // props serves every pass, so it is emptied here to keep one event's values out of the next.
      props.ClearProperties();
      deliver(event);
    } else {
      if (r != EH_NO_DATA_TO_RETURN)
        log("VRXHandler: Error occured while attempting to get event to process.");
      // An error sleeps just like an empty queue, so a receiver that keeps failing does not make
      // the loop spin.
      hooks_.sleep(hooks_.idleSleepMs);
    }
    // Busy passes count as well, so under load the flush comes sooner. From 0 the counter reaches
    // 301 after 301 passes, and the next pass flushes and resets it.
    if (!settings_.secure) {
      // About every five minutes while no events come.
      if (passes_ > kVrxFlushAfterPasses) {
        evc::flushCache(*client_);
        passes_ = 0;
      } else {
        ++passes_;
      }
    }
  }
  close();
  log("VRXHandler thread end");
  return 0;
  HV_GUARD_END
}

// Thread entry: `self` is the Gateway, which must outlive the thread because every hook captures
// it by pointer.
void* Gateway::vrxHandler(void* self, const int&) {
  HV_GUARD_BEGIN
  auto* g = static_cast<Gateway*>(self);
  VrxHandler handler({.log = [g](const std::string& line) { g->log(line); },
                      .stopRequested = [g] { return g->frame_.stopRequested(); },
                      .sleep = [g](std::uint32_t ms) { return g->frame_.sleep(ms); },
                      .idleSleepMs = g->options_.idleSleepMs});
  // receiver_ is loaded once and dereferenced, so it must be set before this thread runs. The
  // returned pointer merely carries run()'s code, 0 or 1, and must not be dereferenced.
  return reinterpret_cast<void*>(static_cast<std::intptr_t>(handler.run(*g->receiver_.load())));
  HV_GUARD_END_NOTHROW
  return nullptr;
}

}  // namespace hvmcg
