/*
 * Answers the console's requests over a socket, from the listening loop down to the change or
 * reply text of each command. RealMain builds the hub, loads its lists and runs the network loop,
 * whose turn handler calls Exchange for a conversation. Exchange reads one request, dispatch puts
 * that conversation's credentials in place under a lock, and DispatchHvMessage picks the command,
 * checks access and fills reply and error code. The server list, the alert lists and the login are
 * shared by all conversations, so requests run one at a time. Server entries take a longer path,
 * from setServers through setServer and SaveServer to the callback NewServerDoc.
 */
#include "hub/hubserver.h"

#include <cstdlib>
#include <cstring>

#include "addinmain.h"
#include "hvnrt/hvserverinfo.h"
#include "hvnrt/hvtext.h"
#include "hvnrt/serverDocs.h"
#include "hvrt/hvfunc.h"
#include "hvrt/hvgen.h"
#include "hvrt/hvparam.h"
#include "profiledocs.h"
#include "workthreads.h"
#include "zlglobal.h"

namespace {
// The hub's own error codes lie above 0xFFFF, so a platform status cut to its low 16 bits cannot
// be mistaken for one of them.
constexpr std::uint32_t kBadHeader = 0x20000, kBadTask = 0x20001, kBadVersion = 0x21000;
constexpr std::uint8_t kPseudoHeader = 16, kPseudoTask = 17, kUnknownReply = 14;
constexpr int kReceiveWaitSeconds = 10;
constexpr std::size_t kServerEntryMax = 255;

void logHeader(MsgHeader& h) {
  LogMsg(2, "Header data - Version = %d", h.getVersion());
  LogMsg(2, "\tTask    = %d", h.getTaskId());
  LogMsg(2, "\tCommand = %d", h.getCommand());
  LogMsg(2, "\tFlags   = %d", h.getFlags());
  LogMsg(2, "\tError Code = %ld", static_cast<long>(h.getErrorCode()));
  LogMsg(2, "\tMsg Length = %ld", static_cast<long>(h.getMsgLength()));
}

// Empty pieces are kept: n separators give n + 1 pieces, and an empty text gives one empty piece.
// The field count in ParseServerEntries relies on this.
std::vector<std::string> splitAt(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t end = text.find(sep, at);
    out.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) return out;
    at = end + 1;
  }
}

// A command without a text of its own, such as 14, gives an empty string and not null, so the
// result can be passed to a %s.
const char* commandText(std::uint8_t command) {
  switch (command) {
    case 1:
      return "Shutting Down HVAZL";
    case 2:
      return "Deleting Messages for HV Brevant Console";
    case 3:
      return "Recvd Command \"Get Maintenance Profiles\"";
    case 4:
      return "Recvd Command \"Get Monitoring Parameters\"";
    case 5:
      return "Recvd Command \"Get Notification Profiles\"";
    case 6:
      return "Retrieving Server List for HV Brevant Console";
    case 7:
      return "Refreshing Server List for HV Brevant Console";
    case 8:
      return "Retrieving Messages for HV Brevant Console";
    case 9:
      return "Archiving Messages";
    case 10:
      return "Recvd Command \"Set Maintenance Profiles\"";
    case 11:
      return "Recvd Command \"Set Monitoring Parameters\"";
    case 12:
      return "Recvd Command \"Set Notification Profiles\"";
    case 13:
      return "Recvd Command \"Set Server\"";
    default:
      return "";
  }
}
}  // namespace

// The version is tested before the task, so a message with both wrong counts as a bad header. The
// top bit only marks a credentials prefix and is masked off: 0x82 gives command 2.
std::uint8_t HubCommandOf(const MsgHeader& header) {
  if (header.getVersion() != 2) return kPseudoHeader;
  if (header.getTaskId() != 1 && header.getTaskId() != 4) return kPseudoTask;
  return header.getCommand() & 0x7F;
}

// A malformed record is not dropped: it comes out with a field count other than 3 and its original
// text, so that setServers can refuse it and send it back. Only empty records vanish, so a
// trailing separator adds no entry.
std::vector<ServerEntry> ParseServerEntries(const std::string& text) {
  std::vector<ServerEntry> out;
  for (const std::string& record : splitAt(text, kHubRecordSeparator)) {
    if (record.empty()) continue;
    ServerEntry e;
    e.record = record;
    const std::vector<std::string> f = splitAt(record, kHubFieldSeparator);
    e.fields = static_cast<int>(f.size());
    if (record.size() > kServerEntryMax || f.size() != 3 || f[1].empty()) {
      // The count is forced away from 3 even when three pieces were found. A record of 256
      // characters gets 0, one of five fields gets 2, and one of three fields with an empty name
      // also gets 2.
      e.fields = record.size() > kServerEntryMax ? 0 : std::min(e.fields, 2);
      out.push_back(e);
      continue;
    }
    // An id that is no number reads as 0, which setServer takes as "not known, look it up by
    // name".
    e.noteId = static_cast<std::uint32_t>(std::strtoul(f[0].c_str(), nullptr, 10));
    e.name = f[1];
    // Any number but 0 means active; an empty or non-numeric flag reads as 0 and so as inactive.
    e.active = std::strtol(f[2].c_str(), nullptr, 10) != 0;
    out.push_back(e);
  }
  return out;
}

// Document callback of SaveServer; data is the NUL-terminated text of one server record, parsed
// again here. It gives false, with the document untouched, unless the text holds exactly one
// well-formed record.
bool NewServerDoc(OQDocument& doc, CServerList& list, void* data, bool isNew) {
  const std::vector<ServerEntry> entries = ParseServerEntries(static_cast<const char*>(data));
  if (entries.size() != 1 || entries[0].fields != 3) return false;
  const ServerEntry& e = entries[0];
  std::string name = e.name;
  try {
    if (isNew) {
      for (const char* t : {"Server_Name", "IsActive", "Status", "Message"}) CreateTextItem(doc, t);
      for (const char* n : {"Current_State", "Response_Time", "Load_Index"}) CreateNumberItem(doc, n);
      doc.ReplaceItemValue("Server_Name", OQText(e.name.c_str()));
      doc.ReplaceItemValue("Load_Index", OQNumbers(100));
    } else if (doc.HasItem("Server_Name")) {
      // An existing document keeps the name stored in it, and the list is updated under that name
      // even if the request spells it differently.
      OQString old;
      doc.GetItemText("Server_Name", old);
      name = old.str();
    }
    doc.ReplaceItemValue("IsActive", OQText(e.active ? "Active" : "Inactive"));
    // A server that is no longer watched must not go on showing its last state, so these items are
    // reset. An active one keeps what the document holds.
    if (!e.active) {
      doc.ReplaceItemValue("Status", OQText(""));
      doc.ReplaceItemValue("Message", OQText(""));
      doc.ReplaceItemValue("Current_State", OQNumbers(0));
      doc.ReplaceItemValue("Response_Time", OQNumbers(0));
    }
    // Saved here, so that a new document has its note id for the list's record.
    doc.Save(isNew ? 0 : 256);
  } catch (std::uint32_t status) {
    LogError("Error: %s, in NewServerDoc", hvnrt_text::statusText(status).substr(0, 256).c_str());
    return true;
  }
  // Reached only when the save did not throw, so the list does not take on a state that the
  // document failed to get.
  list.SetServer(name, doc.GetNoteID(), e.active);
  return true;
}

// Note id 0 means there is no document yet and one is created; otherwise the existing note is
// updated. The const_cast only fits the callback's void pointer, as NewServerDoc does not write
// through it.
std::uint32_t SaveServer(CServerList& list, std::uint32_t noteId, const std::string& record) {
  void* data = const_cast<char*>(record.c_str());
  if (noteId != 0) return list.UpdateNote(noteId, NewServerDoc, data);
  return list.CreateDefaultSettings("Server", NewServerDoc, data);
}

// The order matters: lists_ keeps a reference to *zl_, so the server list must exist first and
// outlive it, and the login is given the list's database after Init.
Hub::Hub(OQQuilloSession& session, HvLoginPolicy policy) : session_(session) {
  zl_ = std::make_unique<CServerList>(session, false);
  zl_->Init();
  lists_ = std::make_unique<HubLists>(*zl_, hubSettings().databasePath, hubSettings().archivePath);
  login_ = std::make_unique<HubLogin>(session, zl_->LookoutDb(), policy);
}

// The lists go explicitly while the server list they refer to still exists. An exception leaving a
// destructor would end the process, so it is caught and logged.
Hub::~Hub() {
  try {
    lists_->Cleanup();
    lists_.reset();
  } catch (...) {
    LogMsg(0, "Caught exception in CleanupHubStuff()");
  }
}

// Published only after loading, so the housekeeping does not meet half-filled lists.
void Hub::Load() {
  lists_->Load();
  PublishHub(lists_.get());
}

// With three records of which the second fails, the first stays applied, the result is the
// second's status, and the reply holds the second and third, one to a line.
std::uint32_t Hub::setServers(const std::string& request, std::string& reply) {
  std::uint32_t result = 0;
  for (const ServerEntry& e : ParseServerEntries(request)) {
    // After a failure nothing more is applied: the reply holds exactly the records that were not.
    if (result == 0) result = setServer(e);
    if (result != 0) reply += e.record + '\n';
  }
  return result;
}

// The note id is taken from the record, then from the hub's lists, then from the server list. An
// active entry is saved to its document. An inactive one leaves the server list and its document
// is deleted; if no id was found there is nothing to delete and the result is 0.
std::uint32_t Hub::setServer(const ServerEntry& e) {
  if (e.fields != 3) {
    LogMsg(1, "Refusing a server entry record without its three fields: %s", e.record.c_str());
    return kWriterRefused;
  }
  std::uint32_t id = e.noteId;
  Server* record = lists_->FindServer(e.name);
  if (id == 0 && record) id = record->noteId();
  if (id == 0) id = zl_->FindServerNoteId(e.name);
  if (e.active) {
    const std::uint32_t result = SaveServer(*zl_, id, e.record);
    // Looked up afresh after the save. If the save created the document, the record still has note
    // id 0 and takes the id that NewServerDoc gave to the server list.
    if ((record = lists_->FindServer(e.name))) {
      if (record->noteId() == 0) record->SetNoteId(zl_->FindServerNoteId(e.name));
      record->SetActive(true);
    }
    return result;
  }
  // A record that still holds alerts must stay so that they remain listed. Its note id becomes 0
  // because the document it names is deleted below.
  if (record && record->messageCount() > 0) {
    record->SetActive(false);
    record->SetNoteId(0);
  } else if (record) {
    lists_->RemoveServerRecord(e.name);
  }
  zl_->RemoveServer(id);
  // A removal that failed is not reported as done.
  return id != 0 ? lists_->DeleteDatabaseEntry(id) : 0;
}

// The request starts with the note id in decimal, and a text without leading digits gives 0. For
// commands 10 to 12 a failure returns the whole request as the reply, while 13 builds its own
// reply record by record.
std::uint32_t Hub::SetZLInfo(std::uint8_t command, const std::string& request, std::string& reply) {
  try {
    const std::uint32_t noteId = static_cast<std::uint32_t>(std::strtol(request.c_str(), nullptr, 10));
    LogMsg(1 | kLogConsole, "%s", commandText(command));
    std::uint32_t result = 0;
    switch (command) {
      case 10:
        result = zl_->SetMaintenanceProfileDoc(noteId, request);
        break;
      case 11:
        result = zl_->SetMonitoringParametersDoc(noteId, request);
        break;
      case 12:
        result = zl_->SetNotificationProfileDoc(noteId, request);
        break;
      case 13:
        return setServers(request, reply);
      default:
        return 0;
    }
    if (result != 0) reply = request;
    return result;
  } catch (...) {
    LogError("Unknown Exception (...) encountered in SetZLInfo");
    // Passed on after logging: DispatchHvMessage turns a platform status into an error reply, and
    // anything else travels up to the turn handler, which ends the conversation.
    throw;
  }
}

void Hub::DispatchHvMessage(MsgHeader& header, std::string body, std::string& reply) {
  reply.clear();
  const std::uint8_t command = HubCommandOf(header);
  const bool credentials = header.getCommand() & 0x80;
  // The text ends at its first NUL; the two bytes of a credentials prefix are not text and may hold one.
  const std::size_t from = credentials ? std::min<std::size_t>(2, body.size()) : 0;
  // With credentials the search starts at byte 2. The body 02 00 'a' 'b' 00 'c' is cut at index 4,
  // leaving the prefix and "ab"; a search from 0 would have lost the text.
  const std::size_t nul = body.find('\0', from);
  if (nul != std::string::npos) body.resize(nul);
  std::size_t pos = 0;
  std::uint32_t result = 0;
  bool run = true;
  if (credentials) {
    // The reply goes out in this same header, so the credentials bit is removed from it here.
    header.setCommand(header.getCommand() & 0x7F);
    messageVersion_ = body.empty() ? 0 : static_cast<std::uint8_t>(body[0]);
    pos = std::min<std::size_t>(2, body.size());
    zl_->SetRequestVersion(messageVersion_);
    // A console newer than the hub gets the hub's own version number as the reply. Its credentials
    // are not read and no command runs.
    if (messageVersion_ > kHubMessageVersion) {
      result = kBadVersion;
      reply = std::to_string(kHubMessageVersion);
      run = false;
    } else {
      login_->ReadUserName(body, pos, kCredentialSeparator);
      login_->ReadPassword(body, pos, kCredentialSeparator);
    }
  } else {
    // A message without the prefix counts as version 1. The value is set for every message,
    // because the server list would otherwise keep the one from the request before.
    messageVersion_ = 1;
    zl_->SetRequestVersion(1);
  }
  if (run) {
    // The housekeeping changes the lists and the hub's server list too: a command holds them throughout.
    std::lock_guard<std::recursive_mutex> hold(lists_->lock());
    // The position is capped because substr throws when it starts beyond the end of the string.
    const std::string request = body.substr(std::min(pos, body.size()));
    LogMsg(1, "message=%s", request.empty() ? "None" : request.c_str());
    // On refusal the login's error code and text become the answer, so a case only has to break.
    auto allowed = [&](std::uint8_t cmd) {
      ACCESS_TYPE level = HV_ACCESS_NONE;
      if (login_->CheckAccess(HubLeastAccess(cmd), level)) return true;
      result = login_->errorCode();
      reply = login_->errorText();
      return false;
    };
    const char* text = commandText(command);
    try {
      switch (command) {
        case 1:
          if (!allowed(command)) break;
          LogMsg(1 | kLogConsole, "%s", text);
          LookoutShutdown();
          break;
        case 2:
          if (!allowed(command)) break;
          LogMsg(1 | kLogConsole, "%s", text);
          result = lists_->DeleteMessages(request, reply) & 0xFFFF;
          break;
        case 3:
        case 4:
        case 5:
          if (!allowed(command)) break;
          LogMsg(1 | kLogConsole, "%s", text);
          result = command == 3   ? zl_->GetMaintenanceProfilesText(reply)
                   : command == 4 ? zl_->GetMonitoringParametersText(reply)
                                  : zl_->GetNotificationProfilesText(reply);
          break;
        case 6:
        case 7:
          if (!allowed(command)) break;
          LogMsg(1 | kLogConsole, "%s", text);
          result = lists_->GetServerList(command == 7, reply) & 0xFFFF;
          break;
        case 8:
          if (!allowed(command)) break;
          LogMsg(1 | kLogConsole, "%s", text);
          result = lists_->GetServersMessages(request, reply) & 0xFFFF;
          break;
        case 9:
          if (!allowed(command)) break;
          LogMsg(1 | kLogConsole, "%s", text);
          result = lists_->LogMessages(request, reply) & 0xFFFF;
          break;
        case 10:
        case 11:
        case 12:
        case 13:
          if (!allowed(command)) break;
          result = SetZLInfo(command, request, reply);
          break;
        case 14: {
          if (!allowed(command)) break;
          const std::uint32_t id = static_cast<std::uint32_t>(std::strtol(request.c_str(), nullptr, 10));
          zl_->ReadFromNote(id, reply);
          break;
        }
        case kPseudoHeader:
          LogMsg(1 | kLogConsole, "Recvd Message with Invalid Message Header");
          // The version is put right before replying, so that the console gets the error in a
          // header of the version the hub speaks. The task id is treated alike in the next case.
          header.setVersion(2);
          result = kBadHeader;
          break;
        case kPseudoTask:
          LogMsg(1 | kLogConsole, "Recvd Message with Unknown Task Id");
          header.setTaskId(1);
          result = kBadTask;
          break;
        case 125:
          LogMsg(1 | kLogConsole, "Recd Security Check Request");
          result = login_->securityCheck(request, reply);
          break;
        case 126:
          LogMsg(1 | kLogConsole, "Recd Major Version Request");
          reply = kHubMajorVersion;
          break;
        case 127:
          LogMsg(1 | kLogConsole, "Recd Message Version Request");
          reply = std::to_string(kHubMessageVersion);
          break;
        default:
          LogMsg(1, "Recvd Message with unknown command");
          // The console recognises an unknown command by command 14 in the reply header; the error
          // code stays 0.
          header.setCommand(kUnknownReply);
          reply.clear();
          break;
      }
    } catch (std::uint32_t status) {
      // A database call that failed ends this request, not the hub.
      reply = hvnrt_text::statusText(status);
      LogError("Error: %s, in DispatchHvMessage", reply.c_str());
      result = status & 0xFFFF;
      // A status whose low 16 bits are all zero, such as 0x30000, would read as success once
      // masked, so it is then kept whole.
      if (result == 0) result = status;
    }
  }
  header.setErrorCode(result);
  header.setMsgLength(static_cast<std::uint32_t>(reply.size()));
}

// The login object holds one user at a time. Under the lock the conversation's credentials are
// loaded into it, the request runs, and what the login then holds is stored back, so users of
// different conversations do not mix.
void Hub::dispatch(hvserve::Conversation& conversation, MsgHeader& header, const std::string& body,
                   std::string& reply) {
  std::lock_guard<std::mutex> hold(dispatchLock_);
  // The cast is unchecked: nothing but HubLogin::Credentials may be stored in the conversation's
  // state.
  auto saved = std::static_pointer_cast<HubLogin::Credentials>(conversation.state);
  if (!saved) {
    saved = std::make_shared<HubLogin::Credentials>();
    saved->peer = conversation.peer();
    conversation.state = saved;
  }
  login_->Resume(*saved);
  DispatchHvMessage(header, body, reply);
  *saved = login_->Saved();
}

// One request and its reply. False ends the conversation, true keeps it open for a further turn,
// including when nothing arrived in time.
bool Hub::Exchange(hvserve::Conversation& conversation) {
  MessageSocket& socket = conversation.messages();
  MsgHeader header(2, 0, 0, 0);
  std::string body;
  switch (hvserve::readRequest(socket, header, body, kHubMaxRequest, kReceiveWaitSeconds)) {
    case hvserve::MsgRead::TooLong:
      LogMsg(0, "A request of %u bytes from %s closed its connection", header.getMsgLength(),
             conversation.peer().c_str());
      return false;
    case hvserve::MsgRead::Quiet:
      return true;
    case hvserve::MsgRead::Gone:
    case hvserve::MsgRead::End:
      return false;
    case hvserve::MsgRead::RefusedVersion:
    case hvserve::MsgRead::UnknownVersion: {
      header.setErrorCode(kBadHeader);
      const std::string text = kVersionOneText;
      if (socket.setMessage(header, text) == 0) return false;
      LogMsg(2 | kLogConsole, "Invalid Version Message sent");
      // The length word of a version neither 1 nor 2 cannot be trusted: nothing after it can be read.
      return header.getVersion() == 1 && socket.isClientValid();
    }
    case hvserve::MsgRead::Message:
      break;
  }
  logHeader(header);
  // Task id 0 ends the conversation without a reply.
  if (header.getTaskId() == 0) return false;
  LogMsg(1 | kLogConsole, "Recvd message from client");
  std::string reply;
  dispatch(conversation, header, body, reply);
  logHeader(header);
  LogMsg(1 | kLogConsole, "Send message to client");
  if (socket.setMessage(header, reply) == 0) return false;
  LogMsg(2 | kLogConsole, "Message sent");
  return true;
}

// Answers no request, so it builds a fresh header: version 2 with the bad-header code and the
// version-one text. False when the send fails.
bool Hub::Quiet(hvserve::Conversation& conversation) {
  MessageSocket& socket = conversation.messages();
  MsgHeader header(2, 0, 0, 0);
  header.setErrorCode(kBadHeader);
  return socket.setMessage(header, std::string(kVersionOneText)) != 0;
}

// Sleeps in short steps so that a shutdown is noticed after one step at most, not after the whole
// wait.
void Hub::waitSteps(int steps) {
  for (int i = 0; i < steps && !g_bShutdown; ++i) GenSleep(1000);
}

// The configured "Server NIC" wins; without it the TCP address of this server's name is used, and
// if that is not found either, listen gets null.
bool Hub::openSocket(hvserve::Server& server) {
  char nic[256] = "";
  std::string where;
  if (GetParamStringEx("Server NIC", nic, "Network", HV_COMPONENT_BREVANT) && *nic) {
    where = nic;
  } else {
    char server[256] = "", address[HV_TCP_ADDRESS_SIZE] = "";
    GetServerName(server);
    if (GetTCPHostAdd(session_, server, address) > 0) where = address;
  }
  LogMsg(1 | kLogConsole, "Initializing Server Socket");
  if (!server.listen(static_cast<std::uint16_t>(hubSettings().port),
                     where.empty() ? nullptr : where.c_str())) {
    LogError("SOCKET Exception encountered: %s", server.error().c_str());
    return false;
  }
  return true;
}

int Hub::DoNetWorkLoop() {
  hvserve::Limits limits = hvserve::Limits::fromSettings();
  // Consoles expect the version-one text after each wait of the hub's in which they said nothing.
  limits.quietMs = kReceiveWaitSeconds * 1000;
  hvserve::Handlers handlers;
  // Exceptions stop here, so a failing request costs its own conversation and not the whole
  // server.
  handlers.turn = [this](hvserve::Conversation& c) {
    try {
      return Exchange(c);
    } catch (std::uint32_t status) {
      LogError("Error: %s, in DoNetWorkLoop", hvnrt_text::statusText(status).substr(0, 255).c_str());
    } catch (...) {
      LogError("Unknown Exception (...) encountered in DoNetWorkLoop");
    }
    return false;
  };
  handlers.quiet = [this](hvserve::Conversation& c) { return Quiet(c); };
  handlers.opened = [](hvserve::Conversation&) { LogMsg(1 | kLogConsole, "Accepted client connection"); };
  handlers.closed = [](hvserve::Conversation&) { LogMsg(1 | kLogConsole, "Client connection closed"); };
  handlers.keepRunning = [] { return !g_bShutdown; };
  // Each pass builds a new server object, so nothing of a failed socket is carried over. The loop
  // ends on shutdown or when run succeeds; a failed open or run is retried after ten steps.
  while (!g_bShutdown) {
    hvserve::Server server(limits);
    if (!openSocket(server)) {
      waitSteps(10);
      continue;
    }
    LogMsg(1, "Listening on %s port %d", "the hub", hubSettings().port);
    if (server.run(handlers)) break;
    LogError("SOCKET Exception encountered: %s", server.error().c_str());
    LogMsg(1, "Waiting to re-initialize SOCKET");
    waitSteps(10);
  }
  return 0;
}

// The settings and paths are read first because the Hub constructor already takes its database and
// archive paths from them.
int RealMain(OQQuilloSession& session) {
  GetPrefsFromIni();
  GetDBPaths();
  Hub hub(session);
  hub.Load();
  if (g_bShutdown) return 0;
  LogMsg(2, "Starting Listen Loop");
  const int r = hub.DoNetWorkLoop();
  PublishHub(nullptr);
  return r == 0 ? 0 : 4098;
}

namespace {
void hubBody(OQQuilloSession& session) {
  RealMain(session);
}
}  // namespace

// Only registers the two entry points; the hub and the housekeeping run when their callers invoke
// them.
void InstallHub() {
  SetHubBody(hubBody);
  SetPauseTask(HousekeepingPass);
}
