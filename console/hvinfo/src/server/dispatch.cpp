#include "server/dispatch.h"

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
constexpr int kListenWaitMs = 100;
constexpr int kReadWaitSeconds = 2;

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

std::int32_t serviceDispatch::LogSocketError() {
  const std::int32_t code = socket_ ? socket_->getError() : 0;
  log(formatText(GetMessageText(kMsgSocketError), code, socket_ ? socket_->getErrorString().c_str() : ""));
  return code;
}

std::int32_t serviceDispatch::Init() {
  HV_GUARD_BEGIN
  try {
    const std::string name = formatText("%s %s", "HV Info", kVersion);
    hvnrt_text::throwOnFailure(session_.GetServerAddin(addin_, OQString(name), OQString("Initializing")));
    addin_.AppendLogMessage(OQString(formatText("HVINFO %s - %s", kVersion, "NT")));
  } catch (OQSTATUS status) {
    log(formatText("Quillo threw an exception with error code %d:%s", static_cast<int>(status),
                   hvnrt_text::statusText(status).c_str()));
    return -1;
  }
  port_ = ConsolePort();
  header_ = std::make_unique<MsgHeader>();
  socket_ = std::make_unique<MessageSocket>(static_cast<std::int16_t>(port_));

  char server[256] = "";
  GetServerName(server);
  OQString canonical;
  if (session_.CanonicalizeName(hvnrt_text::platformOf(server), canonical) == 0)
    session_.SetEnvironmentString(OQString("$hvServerName"), canonical);

  std::string where, text;
  char nic[256] = "";
  char address[HV_TCP_ADDRESS_SIZE] = "";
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
  try {
    socket_->initSession(where.empty() ? nullptr : where.c_str());
  } catch (int) {
  }
  if (!socket_->isValid()) {
    // Never widened to every interface: a console listens only where it was told to.
    log(formatText(GetMessageText(kMsgInvalidSocket), static_cast<int>(port_)));
    log(formatText("MessageSocket class returned error %d, message %s", socket_->getError(),
                   socket_->getErrorString().c_str()));
    socket_.reset();
    header_.reset();
    return static_cast<std::int32_t>(kMsgInvalidSocket);
  }
  int installed = 0;
  if (!GetParamIntEx("Installed", &installed, "Setup", HV_COMPONENT_SETUP)) installed = 0;
  manager_ = std::make_unique<handlerManager>(session_);
  manager_->hMgrInit(static_cast<std::uint32_t>(installed));
  return 0;
  HV_GUARD_END_AS("serviceDispatch")
}

std::int32_t serviceDispatch::ReadMessage(std::string& body) {
  body.clear();
  char buffer[1024];
  std::int32_t status = 0;
  bool first = true;
  do {
    std::uint32_t received = 0, remaining = 0;
    status = socket_->getMessage(*header_, buffer, sizeof buffer, received, kReadWaitSeconds, remaining);
    if (status != 0 && status != HVSOCK_MORE_DATA) return status;
    if (first && header_->getMsgLength() > kMaxRequestBody) return kBodyTooLong;
    first = false;
    body.append(buffer, received);
  } while (status == HVSOCK_MORE_DATA);
  return status;
}

void serviceDispatch::reply(const std::string& body) {
  socket_->setMessage(*header_, body);
}

void serviceDispatch::converse() {
  manager_->setPeer(socket_->peerAddress());
  bool end = false;
  std::string body;
  while (!end && !addin_.ShouldAddinTerminate() && socket_->isClientValid()) {
    const std::int32_t status = ReadMessage(body);
    if (status == kBodyTooLong) {
      log(formatText("A request of %u bytes from %s ended its conversation", header_->getMsgLength(),
                     socket_->peerAddress().c_str()));
      break;
    }
    if (status == HVMSGHDR_INVALID_VERSION && socket_->getError() != HVMSGHDR_INVALID_VERSION) {
      // Nothing came within the wait: a quiet console is waited for, one that has gone (or whose
      // connection failed) ends its conversation; neither is sent a refusal it never asked for.
      if (socket_->getError() != HVSOCK_TIMED_OUT || socket_->peerClosed()) break;
      continue;
    }
    if (status == HVMSGHDR_INVALID_VERSION) {
      header_->setErrorCode(HVMSGHDR_INVALID_VERSION);
      reply("Error: Message version 2 does not support version 1 message format.");
      continue;
    }
    if (status != 0) continue;
    const std::uint8_t task = header_->getTaskId();
    if (task == 0) {
      if (taskState().debugLevel > 0) log(GetMessageText(kMsgEndMessage));
      end = true;
    } else if (handlerTask(task)) {
      header_->setErrorCode(manager_->hMgrDispatch(*header_, body));
      reply(body);
    } else if (task == 4) {
      const std::uint32_t result = manager_->hMgrControl(*header_, body);
      header_->setErrorCode(result);
      if (result != 0 && result != 0x20004) {
        manager_->hMgrReportError(body);
        if (manager_->lastErrorCode() == 0 || body.empty())
          body = formatText(GetMessageText(kMsgInvalidCommand), static_cast<unsigned>(header_->getCommand()));
        log(body);
        end = true;
      }
      reply(body);
    } else {
      body = formatText(GetMessageText(kMsgInvalidTask), static_cast<unsigned>(task));
      log(body);
      header_->setErrorCode(0x20001);
      reply(body);
    }
  }
  socket_->serverAcceptTerm();
}

std::int32_t serviceDispatch::Run() {
  std::uint32_t pass = 0, interval = 40, failures = 0;
  const std::string listening = formatText("Listening on port %u", static_cast<unsigned>(port_));
  for (;;) {
    if (addin_.ShouldAddinTerminate()) return 0;
    try {
      const std::int32_t st = socket_->serverAccept();
      if (st == 0) {
        addin_.SetStatusLineText(OQString("Processing Request"));
        interval = 40;
        converse();
      } else if (st == HVSOCK_NO_DATA) {
        failures = 0;
        socket_->waitForClient(kListenWaitMs);
      } else {
        ++failures;
        if (failures > 5) {
          log(formatText(GetMessageText(kMsgSocketError), st, " socket accept failed, exiting."));
          return -1;
        }
        if (!(failures == 1 && st == HVSOCK_SERVER_BUSY))
          log(formatText(GetMessageText(kMsgSocketError), st, " socket accept failed, try again"));
        socket_->waitForClient(kListenWaitMs);
      }
    } catch (int value) {
      if (socket_->getError() != HVSOCK_TIMED_OUT) {
        log(formatText(GetMessageText(kMsgException), static_cast<unsigned>(value)));
        LogSocketError();
      }
      socket_->serverAcceptTerm();
    } catch (OQSTATUS status) {
      std::printf("Quillo error in main loop - %ld\n", static_cast<long>(status));
      LogSocketError();
      socket_->serverAcceptTerm();
    } catch (...) {
      std::printf("Unknown error in main loop\n");
      LogSocketError();
      socket_->serverAcceptTerm();
    }
    if (++pass >= interval) {
      pass = 0;
      if (interval > 0) --interval;
      addin_.SetDefaultStatusLineText(OQString(listening));
      if (addin_.Idle()) return 0;
    }
  }
}

std::int32_t serviceDispatch::Term() {
  HV_GUARD_BEGIN
  header_.reset();
  socket_.reset();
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
