/*
 * Runs the console's listening service. Init registers with the server, opens the port and creates
 * the handler manager; Run then gives the socket server its callbacks and returns when it stops;
 * Term takes everything down. Each turn of a conversation reads one message, lets `handle` replace
 * its body with the reply and sends that back, and its result says whether the conversation goes
 * on. The conversations share one handler manager behind one lock, so requests are handled one at
 * a time. Run needs a successful Init, since it uses server_ unchecked.
 */
#include "server/dispatch.h"

#include <atomic>
#include <chrono>
#include <cstdio>

#include "hvnrt/hvlib.h"
#include "hvnrt/hvtext.h"
#include "hvnrt/serverDocs.h"
#include "hvrt/hvfunc.h"
#include "hvrt/hvlogs.h"
#include "hvrt/hvparam.h"
#include "hvrt/hvunit.h"
#include "task.h"

namespace hvinfo {
namespace {
constexpr std::uint32_t kMsgInvalidSocket = 0x30007, kMsgInvalidTask = 0x3000C, kMsgSocketError = 0x3000D,
                        kMsgException = 0x30010, kMsgEndMessage = 0x30011, kMsgInvalidCommand = 0x30013;
constexpr int kReadWaitSeconds = 2;
// The first limits how often the idle work in Run is done; the second is how long "Processing
// Request" stays on the status line after the last new conversation.
constexpr std::chrono::milliseconds kIdleEvery{1000}, kStatusHold{4000};
const char* const kVersionOneText = "Error: Message version 2 does not support version 1 message format.";

// Tells which tasks go to hMgrDispatch. Task 4 is handled separately in `handle`, and task 0 ends
// the conversation in `turn` before it gets that far.
bool handlerTask(std::uint8_t task) {
  switch (task) {
    case 2:
    case 3:
    case 5:
    case 6:
    case 8:
    case 9:
    case 10:
    case 15:
      return true;
    default:
      return false;
  }
}
}  // namespace

serviceDispatch::serviceDispatch(OQQuilloSession& session) : session_(session) {}

serviceDispatch::~serviceDispatch() = default;

const char* serviceDispatch::GetMessageText(std::uint32_t code) {
  return GetStatusText(code);
}

void serviceDispatch::log(const std::string& text) {
  WriteLogLine(text.c_str(), taskState().logPath.c_str());
}

// Returns 0, -1 when registering with the server fails, or the invalid socket code when the port
// cannot be opened. The manager is created last, so after a failure it does not exist yet.
std::int32_t serviceDispatch::Init() {
  HV_GUARD_BEGIN
  try {
    const std::string name = formatText("%s %s", "HV Info", kVersion);
    // throwOnFailure turns a bad status into the OQSTATUS exception caught below, which ends Init
    // before a port is opened.
    hvnrt_text::throwOnFailure(session_.GetServerAddin(addin_, OQString(name), OQString("Initializing")));
    addin_.AppendLogMessage(OQString(formatText("HVINFO %s - %s", kVersion, "NT")));
  } catch (OQSTATUS status) {
    log(formatText("Quillo threw an exception with error code %d:%s", static_cast<int>(status),
                   hvnrt_text::statusText(status).c_str()));
    return -1;
  }
  port_ = ConsolePort();
  server_ = std::make_unique<hvserve::Server>(hvserve::Limits::fromSettings());

  char server[256] = "";
  GetServerName(server);
  OQString canonical;
  if (session_.CanonicalizeName(hvnrt_text::platformOf(server), canonical) == 0)
    session_.SetEnvironmentString(OQString("$hvServerName"), canonical);

  std::string where, text;
  char nic[256] = "";
  char address[HV_TCP_ADDRESS_SIZE] = "";
  // The address is chosen in order: the "Server NIC" setting, then the server's TCP host name, and
  // otherwise none, which `listen` gets as null. The matching text is logged at debug level,
  // before the attempt to listen.
  if (GetParamStringEx("Server NIC", nic, "Network", HV_COMPONENT_BREVANT) && *nic) {
    where = nic;
    text = formatText("Using the TCPHost set in Server NIC registry: %s", nic);
  } else if (GetTCPHostAdd(session_, server, address) > 0) {
    where = address;
    text = formatText("The TCP/IP Host name of \"%s\" is \"%s\"", server, address);
  } else {
    text = formatText("\"%s\" is using default TCP/IP Host name", server);
  }
  if (taskState().debugLevel > 0) log(text);
  if (!server_->listen(port_, where.empty() ? nullptr : where.c_str())) {
    // Never widened to every interface: a console listens only where it was told to.
    log(formatText(GetMessageText(kMsgInvalidSocket), static_cast<int>(port_)));
    log("The listening socket was not opened: " + server_->error());
    server_.reset();
    return static_cast<std::int32_t>(kMsgInvalidSocket);
  }
  int installed = 0;
  // Reset explicitly, so that a missing setting counts as 0 whatever the call left in the
  // variable.
  if (!GetParamIntEx("Installed", &installed, "Setup", HV_COMPONENT_SETUP)) installed = 0;
  manager_ = std::make_unique<handlerManager>(session_);
  manager_->hMgrInit(static_cast<std::uint32_t>(installed));
  return 0;
  HV_GUARD_END_AS("serviceDispatch")
}

// The body is the request on entry and the reply on return. The lock covers the whole call because
// the manager keeps the peer and the last error between calls; another conversation in between
// would mix them up.
void serviceDispatch::handle(const std::string& peer, MsgHeader& header, std::string& body, bool& end) {
  std::lock_guard<std::mutex> hold(handlerLock_);
  manager_->setPeer(peer);
  const std::uint8_t task = header.getTaskId();
  if (handlerTask(task)) {
    header.setErrorCode(manager_->hMgrDispatch(header, body));
  } else if (task == 4) {
    const std::uint32_t result = manager_->hMgrControl(header, body);
    header.setErrorCode(result);
    // 0x20004 is a non-zero result that still counts as a normal reply. With other codes the body
    // becomes an error text and the conversation ends, but only after that reply has been sent.
    if (result != 0 && result != 0x20004) {
      manager_->hMgrReportError(body);
      // Without an error code or a text from the manager, the reply names the refused command
      // instead.
      if (manager_->lastErrorCode() == 0 || body.empty())
        body = formatText(GetMessageText(kMsgInvalidCommand), static_cast<unsigned>(header.getCommand()));
      log(body);
      end = true;
    }
  } else {
    // An unknown task is answered with an error, but `end` stays false, so the client may go on.
    body = formatText(GetMessageText(kMsgInvalidTask), static_cast<unsigned>(task));
    log(body);
    header.setErrorCode(0x20001);
  }
}

// Returns true to keep the conversation and false to end it.
bool serviceDispatch::turn(hvserve::Conversation& conversation) {
  MessageSocket& socket = conversation.messages();
  MsgHeader header;
  std::string body;
  switch (hvserve::readRequest(socket, header, body, kMaxRequestBody, kReadWaitSeconds)) {
    case hvserve::MsgRead::TooLong:
      log(formatText("A request of %u bytes from %s ended its conversation", header.getMsgLength(),
                     conversation.peer().c_str()));
      return false;
    case hvserve::MsgRead::Quiet:
      // A quiet console keeps its conversation and is sent nothing it did not ask for.
      return true;
    case hvserve::MsgRead::Gone:
      return false;
    case hvserve::MsgRead::End:
      if (taskState().debugLevel > 0) log(GetMessageText(kMsgEndMessage));
      return false;
    case hvserve::MsgRead::RefusedVersion:
    case hvserve::MsgRead::UnknownVersion:
      header.setErrorCode(HVMSGHDR_INVALID_VERSION);
      socket.setMessage(header, std::string(kVersionOneText));
      // The length word of a version neither 1 nor 2 cannot be trusted: nothing after it can be read.
      return socket.isClientValid() && header.getVersion() == 1;
    case hvserve::MsgRead::Message:
      break;
  }
  // Task 0 is the client's way to end the conversation; it gets no reply.
  if (header.getTaskId() == 0) {
    if (taskState().debugLevel > 0) log(GetMessageText(kMsgEndMessage));
    return false;
  }
  bool end = false;
  // A failure while serving one request ends that conversation without a reply, and the exception
  // goes no further. OQSTATUS is caught separately because its code can be logged.
  try {
    handle(conversation.peer(), header, body, end);
  } catch (OQSTATUS status) {
    log(formatText("Quillo error %ld while serving a request of %s", static_cast<long>(status),
                   conversation.peer().c_str()));
    return false;
  } catch (...) {
    log(formatText(GetMessageText(kMsgException), 0u) + " while serving " + conversation.peer());
    return false;
  }
  // A result of 0 means that the reply could not be sent.
  if (socket.setMessage(header, body) == 0) {
    log(formatText(GetMessageText(kMsgSocketError), socket.getError(), socket.getErrorString().c_str()));
    return false;
  }
  return !end;
}

// Blocks until keepRunning returns false or the server fails, giving 0 or -1. The callbacks refer
// to locals of this method, which is sound because `run` returns before they go out of scope.
std::int32_t serviceDispatch::Run() {
  using Clock = std::chrono::steady_clock;
  const std::string listening = formatText("Listening on port %u", static_cast<unsigned>(port_));
  // The status line and the server's idle call belong to this thread; a conversation's first request only
  // marks that it came. The idle call waits (the server's TaskIdleYield), so it comes once a second and
  // never between two requests.
  std::atomic<bool> served{false};
  Clock::time_point lastIdle = Clock::now(), lastServed = Clock::now() - kStatusHold;
  bool processing = false;
  hvserve::Handlers handlers;
  handlers.turn = [this](hvserve::Conversation& c) { return turn(c); };
  handlers.opened = [&](hvserve::Conversation&) { served = true; };
  handlers.keepRunning = [&] {
    if (addin_.ShouldAddinTerminate()) return false;
    const Clock::time_point now = Clock::now();
    // Reading and clearing in one step means that a conversation opened at the same moment is
    // either seen now or left for the next call.
    if (served.exchange(false)) {
      lastServed = now;
      // The status line is set only on the change to processing, not again for each new
      // conversation.
      if (!processing) addin_.SetStatusLineText(OQString("Processing Request"));
      processing = true;
    }
    // What follows runs at most once a second. A conversation opened at second 0 therefore gets
    // the listening text back at the first such pass from second 4 on, unless another one has
    // opened meanwhile.
    if (now - lastIdle < kIdleEvery) return true;
    lastIdle = now;
    if (processing && now - lastServed >= kStatusHold) {
      addin_.SetDefaultStatusLineText(OQString(listening));
      processing = false;
    }
    // Idle returning true is a request to stop, hence the negation.
    return !addin_.Idle();
  };
  if (!server_->run(handlers)) {
    log(formatText(GetMessageText(kMsgSocketError), -1, server_->error().c_str()));
    return -1;
  }
  return 0;
}

// The socket server goes first, because its conversations call into the manager. The manager is
// checked since Init may have stopped before creating it, and its handlers are destroyed before
// the manager itself.
std::int32_t serviceDispatch::Term() {
  HV_GUARD_BEGIN
  server_.reset();
  if (manager_) {
    manager_->hMgrDestroyHandlers();
    manager_.reset();
  }
  try {
    addin_.SetStatusLineText(OQString("Terminating"));
    addin_.AppendLogMessage(OQString("HV Info shutdown complete."));
  } catch (OQSTATUS status) {
    log(formatText("Quillo threw an exception with error code %d:%s", static_cast<int>(status),
                   hvnrt_text::statusText(status).c_str()));
    return -1;
  }
  return 0;
  HV_GUARD_END_AS("serviceDispatch")
}

}  // namespace hvinfo
