// Event handler: event messages over the framed socket, and per-type queues on the receiving side.
#include "hvrt/hveventhandler.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "hvrt/hvlogs.h"
#include "hvrt/hvserve.h"
#include "hvrt/hvsocket.h"
#include "hvrt/hvsync.h"
#include "os/net.h"
#include "os/text.h"

namespace {
// Receives events, sorts them into bounded queues by the value of one key field, and sends events
// to other hosts. Init prepares a single socket that ReceiveAndQueueEvent reads, while InitServing
// prepares a serving loop that ServeEvents runs; both ways end in QueueBody, then AddToQueue, and
// consumers take events out with GetNextFromQueue. The key field must be set, which either Init
// does last, before AddQueueType or a queue call works. A mutex per type covers that type's queue
// contents, but the maps are searched outside it, so add the types before threads share the
// handler.
const char* logText(EH_STATUS s) {
  switch (s) {
    case EH_NO_ERROR:
      return "EventHandler: No Error";
    case EH_ALLOCATION_ERROR:
      return "EventHandler: Allocation Error";
    case EH_INVALID_SOCKET_ERROR:
      return "EventHandler: Invalid Socket Error";
    case EH_SOCKET_ERROR:
      return "EventHandler: Socket Error";
    case EH_KEY_STRING_NOT_SET:
      return "EventHandler: Key String Not Set";
    case EH_MAP_ENTRY_ERROR:
      return "EventHandler: Map Entry Error";
    case EH_MESSAGE_PROPERTIES_ENTRY_ERROR:
      return "EventHandler: Message Properties Entry Error";
    case EH_MUTEX_ERROR:
      return "EventHandler: Mutex Error";
    case EH_NO_DATA_TO_RETURN:
      return "EventHandler: No Data to Return";
    default:
      return "EventHandler: Unknown Error";
  }
}

// Text for GetErrorMsg. Unlike the log text, each entry ends in a newline and words the status as
// the outcome of a send, even when the status came from a queue call.
const char* userText(EH_STATUS s) {
  switch (s) {
    case EH_NO_ERROR:
      return "Event successfully sent.\n";
    case EH_ALLOCATION_ERROR:
      return "ERROR: Event not sent <allocation error>.\n";
    case EH_INVALID_SOCKET_ERROR:
      return "ERROR: Event not sent <invalid socket>.\n";
    case EH_SOCKET_ERROR:
      return "ERROR: Event not sent <socket error>.\n";
    case EH_KEY_STRING_NOT_SET:
      return "ERROR: Event not sent <keystring not set>.\n";
    case EH_MAP_ENTRY_ERROR:
      return "ERROR: Event not sent <map entry error>.\n";
    case EH_MESSAGE_PROPERTIES_ENTRY_ERROR:
      return "ERROR: Event not sent <msg property entry error>.\n";
    case EH_MUTEX_ERROR:
      return "ERROR: Event not sent <mutex error>.\n";
    case EH_NO_DATA_TO_RETURN:
      return "ERROR: Event not sent <no data error>.\n";
    default:
      return "ERROR: Event not sent <unknown error>.\n";
  }
}

// Size of one read in ReceiveAndQueueEvent, not a limit on the event: a longer body is put
// together over several reads.
constexpr std::uint32_t kReadChunk = 1024;
}  // namespace

EventHandler::EventHandler() = default;

EventHandler::~EventHandler() {
  // The handle is bound by reference because MutexDestroy takes its address, so it works on the
  // map's own entry and not on a copy.
  for (auto& [type, handle] : queueMutexes) MutexDestroy(type.c_str(), &handle);
  if (socket) {
    if (socket->isValid()) socket->terminateSession();
  }
}

// A line is written only when its level is not above logLevel. Prefix and text are joined with
// nothing between them, so a caller that wants a separator puts it in the text, as QueueBody does
// with its leading colon.
void EventHandler::EHLog(const char* prefix, const char* text, EH_LOG_NUM level) {
  if (static_cast<int>(level) > logLevel) return;
  std::string line = std::string(prefix) + text;
  LogMessage(line.c_str(), logFileName);
}

// Hands the status back unchanged so that a return statement can log and return in one step.
// Success writes nothing.
EH_STATUS EventHandler::finish(const char* prefix, EH_STATUS status) {
  if (status != EH_NO_ERROR) EHLog(prefix, logText(status), EH_LOG_ERROR);
  return status;
}

// A null or empty name keeps the current file but still changes the level.
void EventHandler::SetLogFileName(const char* fileName, std::uint16_t level) {
  if (fileName != nullptr && *fileName != '\0') {
    std::strncpy(logFileName, fileName, 256);
    // strncpy writes no terminator when the name has 256 characters or more, so this line ends the
    // cut name.
    logFileName[256] = '\0';
  }
  // The limit is applied before the cast: 7 becomes 2, and a value such as 40000 cannot turn into
  // a negative level that would silence the log.
  logLevel = static_cast<std::int16_t>(level > 2 ? 2 : level);
}

// An empty name returns before the level is touched, which differs from the pointer overload.
void EventHandler::SetLogFileName(std::string fileName, std::uint16_t level) {
  if (fileName.empty()) return;
  SetLogFileName(fileName.c_str(), level);
}

// The key can be set once; a later call returns 0 and leaves the first key in place. Queue choice
// depends on it, so it stays fixed while events are queued.
std::int32_t EventHandler::setKeyField(std::string k) {
  if (keyFieldSet == 1) return 0;
  keyField = k;
  keyFieldSet = 1;
  EHLog("HV EH::setKeyField", keyField.c_str(), EH_LOG_DETAIL);
  return 1;
}

// The serving loop's port comes first, then the single socket's; 0 means that neither has been set
// up.
std::uint16_t EventHandler::ListeningPort() const {
  if (server) return server->port();
  return socket ? socket->boundPort() : 0;
}

// The key is set as the last step, so a failed Init leaves keyFieldSet clear and can be tried
// again, while a second Init after a successful one is refused.
EH_STATUS EventHandler::Init(std::uint16_t port, const std::string& k, std::string networkInterface) {
  static constexpr char kPrefix[] = "HV EH::Init";
  if (keyFieldSet == 1) return finish(kPrefix, EH_KEY_STRING_NOT_SET);
  header = std::make_unique<MsgHeader>(2, 0, 0, 0);
  socket = std::make_unique<MessageSocket>(static_cast<std::int16_t>(port));
  try {
    // The word "Default" is handed on as a null interface name; other text is passed as the name
    // itself.
    const bool any = os::text::asciiEqual(networkInterface, "Default");
    socket->initSession(any ? nullptr : networkInterface.c_str());
    // Failure shows in two ways, as a thrown int or as a session that returns with the socket
    // invalid. Both paths drop the header and the socket, which ReceiveAndQueueEvent checks for.
    if (!socket->isValid()) {
      header.reset();
      socket.reset();
      EHLog(kPrefix, logText(EH_INVALID_SOCKET_ERROR), EH_LOG_ERROR);
      return finish(kPrefix, EH_INVALID_SOCKET_ERROR);
    }
    std::string name;
    // The name is kept for GetHostName. Failing to get it does not fail Init, because GetHostName
    // can ask again later.
    if (socket->MsgSocketGetHostName(name) == 1) {
      hostName = name;
      hostNameKnown = 1;
    }
    EHLog(kPrefix, "Message Socket Created", EH_LOG_INFO);
  } catch (int) {
    // The error text belongs to the socket, so the line is built before the socket is released
    // below.
    std::string line = std::string(logText(EH_SOCKET_ERROR)) + ": " + socket->getErrorString();
    EHLog(kPrefix, line.c_str(), EH_LOG_ERROR);
    if (socket->isValid()) socket->terminateSession();
    header.reset();
    socket.reset();
    return finish(kPrefix, EH_SOCKET_ERROR);
  }
  if (setKeyField(k) == 0) return finish(kPrefix, EH_KEY_STRING_NOT_SET);
  return EH_NO_ERROR;
}

// Takes the place of Init when events come through the serving loop. It creates no MessageSocket,
// so ReceiveAndQueueEvent refuses to run after it and ServeEvents is the call to use. The key is
// again set last, which allows a new try after a failed listen.
EH_STATUS EventHandler::InitServing(std::uint16_t port, const std::string& k, std::string networkInterface,
                                    const hvserve::Limits& limits) {
  static constexpr char kPrefix[] = "HV EH::InitServing";
  if (keyFieldSet == 1) return finish(kPrefix, EH_KEY_STRING_NOT_SET);
  hvserve::Limits bounds = limits;
  // A sender that has begun no event within a frame's time is closed rather than left to hold a slot.
  bounds.quietMs = bounds.frameDeadlineMs;
  server = std::make_unique<hvserve::Server>(bounds);
  const bool any = os::text::asciiEqual(networkInterface, "Default");
  if (!server->listen(port, any ? nullptr : networkInterface.c_str())) {
    // The server's error text is copied into the line before the reset below destroys the server.
    const std::string line = std::string(logText(EH_SOCKET_ERROR)) + ": " + server->error();
    EHLog(kPrefix, line.c_str(), EH_LOG_ERROR);
    server.reset();
    return finish(kPrefix, EH_SOCKET_ERROR);
  }
  os::net::startup();
  hostName = os::net::hostName();
  os::net::cleanup();
  // An empty name leaves the flag at 0, so GetHostName looks the name up again instead of
  // returning an empty one.
  hostNameKnown = hostName.empty() ? 0 : 1;
  EHLog(kPrefix, "Serving Loop Listening", EH_LOG_INFO);
  if (setKeyField(k) == 0) return finish(kPrefix, EH_KEY_STRING_NOT_SET);
  return EH_NO_ERROR;
}

// Runs the loop on the calling thread through server->run, which calls the handlers set here. It
// needs InitServing first; events of types that AddQueueType has not registered are dropped in
// AddToQueue.
EH_STATUS EventHandler::ServeEvents(const std::function<bool()>& keepRunning) {
  static constexpr char kPrefix[] = "HV EH::ServeEvents";
  if (!server) return finish(kPrefix, EH_INVALID_SOCKET_ERROR);
  if (keyFieldSet != 1) return finish(kPrefix, EH_KEY_STRING_NOT_SET);
  hvserve::Handlers handlers;
  // One event per connection, as a sender sends it; whatever else comes ends the conversation.
  handlers.turn = [this](hvserve::Conversation& c) {
    MsgHeader h;
    std::string body;
    // Only a complete message with a non-empty body is queued. The status of QueueBody is not
    // looked at, so an event that finds no queue does not stop the serving of others.
    if (hvserve::readRequest(c.messages(), h, body, MessageSocket::kMaxBody, 2) ==
            hvserve::MsgRead::Message &&
        !body.empty())
      QueueBody(body, c.peer());
    return false;
  };
  handlers.quiet = [](hvserve::Conversation&) { return false; };
  handlers.keepRunning = keepRunning;
  if (!server->run(handlers)) {
    const std::string line = std::string(logText(EH_SOCKET_ERROR)) + ": " + server->error();
    EHLog(kPrefix, line.c_str(), EH_LOG_ERROR);
    // The line just logged already holds the status text, so the status is returned directly and
    // not through finish, which would log it again.
    return EH_SOCKET_ERROR;
  }
  return EH_NO_ERROR;
}

// Gives the type an entry in each of the four maps, under the same key. The mutex is created
// first, so a failure there returns before any map has changed. A type that is already present is
// refused and keeps its queue.
EH_STATUS EventHandler::AddQueueType(const std::string& type) {
  static constexpr char kPrefix[] = "HV EH::AddQueueType";
  if (keyFieldSet != 1) return finish(kPrefix, EH_KEY_STRING_NOT_SET);
  if (queueMutexes.count(type)) return finish(kPrefix, EH_MAP_ENTRY_ERROR);
  HVHANDLE handle = nullptr;
  if (MutexCreate(type.c_str(), &handle, 0) != 0) {
    // A failed create may still have filled in the handle, so it is released here; it has not been
    // stored, and the destructor would not find it.
    if (handle != nullptr) MutexDestroy(type.c_str(), &handle);
    return finish(kPrefix, EH_MUTEX_ERROR);
  }
  queueMutexes[type] = handle;
  // Indexing is enough to create the empty queue for the type.
  queues[type];
  fullFlags[type] = 0;
  queueBytes[type] = 0;
  EHLog(kPrefix, type.c_str(), EH_LOG_DETAIL);
  return EH_NO_ERROR;
}

// An unknown type reads as 0, the same as a queue that is not marked full.
std::int32_t EventHandler::GetFullFlag(std::string type) {
  auto it = fullFlags.find(type);
  return it == fullFlags.end() ? 0 : it->second;
}

void EventHandler::SetFullFlag(std::string type, std::int32_t flag) {
  auto it = fullFlags.find(type);
  // Unknown types are ignored and not inserted, which keeps the keys of fullFlags the same as
  // those of the queues.
  if (it != fullFlags.end()) it->second = flag;
}

// EH_NO_ERROR means that the type has a queue, not that the event was stored: when the queue is
// full the event is dropped and the call still succeeds.
EH_STATUS EventHandler::AddToQueue(MessageProperties& props) {
  static constexpr char kPrefix[] = "HV EH::AddToQueue";
  if (keyFieldSet != 1) return finish(kPrefix, EH_KEY_STRING_NOT_SET);
  if (queueMutexes.empty() || queues.empty()) return finish(kPrefix, EH_MAP_ENTRY_ERROR);
  std::string type;
  if (props.GetValue(keyField, type) != MP_OK) return finish(kPrefix, EH_MESSAGE_PROPERTIES_ENTRY_ERROR);
  auto m = queueMutexes.find(type);
  auto q = queues.find(type);
  if (m == queueMutexes.end() || q == queues.end()) {
    // A kind without a queue has no handler to take it (or the handler is off): the event goes, said once.
    std::string shown = type.substr(0, 64);
    os::text::blankControls(shown);
    const std::string line = "No queue takes events of type \"" + shown + "\": event dropped";
    EHLog(kPrefix, line.c_str(), EH_LOG_ERROR);
    return EH_MAP_ENTRY_ERROR;
  }
  const std::size_t bytes = props.ByteSize();
  if (MutexBegin(&m->second, HV_INFINITE) != 0) return finish(kPrefix, EH_MUTEX_ERROR);
  std::size_t& held = queueBytes[type];
  // Since bytes are added only when they fit, held stays within kQueueBytes and the subtraction
  // cannot wrap, while held + bytes could overflow. With a bound of 100 and 90 held, an event of
  // 10 bytes fits and one of 11 does not.
  if (q->second.size() < kQueueCapacity && bytes <= kQueueBytes - held) {
    q->second.push_back(props);
    held += bytes;
    EHLog(kPrefix, "Queued Message", EH_LOG_DETAIL);
  } else if (GetFullFlag(type) == 0) {
    SetFullFlag(type, 1);
    std::string line = "Queue is Full: " + type;
    EHLog(kPrefix, line.c_str(), EH_LOG_ERROR);
  }
  MutexEnd(&m->second);
  return EH_NO_ERROR;
}

// Takes the oldest event of the type. An empty queue gives EH_NO_DATA_TO_RETURN, leaves out
// untouched and logs nothing, so a consumer can poll without filling the log.
EH_STATUS EventHandler::GetNextFromQueue(std::string type, MessageProperties& out) {
  static constexpr char kPrefix[] = "HV EH::GetNextFromQueue";
  if (keyFieldSet != 1) return finish(kPrefix, EH_KEY_STRING_NOT_SET);
  auto m = queueMutexes.find(type);
  auto q = queues.find(type);
  if (queueMutexes.empty() || m == queueMutexes.end() || q == queues.end())
    return finish(kPrefix, EH_MAP_ENTRY_ERROR);
  if (MutexBegin(&m->second, HV_INFINITE) != 0) return finish(kPrefix, EH_MUTEX_ERROR);
  EH_STATUS status = EH_NO_DATA_TO_RETURN;
  if (!q->second.empty()) {
    out = q->second.front();
    q->second.pop_front();
    std::size_t& held = queueBytes[type];
    // The count is unsigned, so no more than what is held is taken off: with 40 held and an event
    // measured at 50 the result is 0, not a huge number that would block the queue.
    held -= std::min(held, out.ByteSize());
    // The flag is cleared when the queue is empty, not when one slot frees up, so a queue hovering
    // at its limit does not log again for each new drop.
    if (q->second.empty()) SetFullFlag(type, 0);
    status = EH_NO_ERROR;
  }
  MutexEnd(&m->second);
  return status;
}

// For callers that need not tell an idle accept from a handled connection, since both can return
// EH_NO_ERROR.
EH_STATUS EventHandler::ReceiveAndQueueEvent() {
  bool accepted = false;
  return ReceiveAndQueueEvent(accepted);
}

// Handles at most one connection per call. It needs Init and at least one registered type; a
// missing socket is reported as EH_MAP_ENTRY_ERROR as well.
EH_STATUS EventHandler::ReceiveAndQueueEvent(bool& accepted) {
  static constexpr char kPrefix[] = "HV EH::ReceiveAndQueueEvent";
  accepted = false;
  if (keyFieldSet != 1) return finish(kPrefix, EH_KEY_STRING_NOT_SET);
  if (queueMutexes.empty() || queues.empty() || !socket || !header)
    return finish(kPrefix, EH_MAP_ENTRY_ERROR);
  try {
    // Having no client to serve is not an error: the call succeeds and accepted stays false.
    if (socket->serverAccept() != 0 || !socket->isClientValid()) return EH_NO_ERROR;
    accepted = true;
    std::string body;
    char chunk[kReadChunk];
    std::int32_t r;
    do {
      // The count starts at zero for each read, so a read that sets no count adds nothing from the
      // old chunk.
      std::uint32_t n = 0;
      r = socket->getMessage(*header, chunk, kReadChunk, n, 2);
      // Each chunk counts up to its first NUL: the body never holds one, and nothing past n is read.
      body.append(chunk, strnlen(chunk, n));
    } while (r == HVSOCK_MORE_DATA);
    if (body.empty()) {
      socket->serverAcceptTerm();
      return EH_NO_ERROR;
    }
    // The address is read while the client is still connected, before the accepted session is
    // ended.
    const std::string peer = socket->peerAddress();
    // One event per connection: ending it here keeps the next accept from finding a "busy" client, which
    // would close the listener and drop the senders waiting in its backlog.
    socket->serverAcceptTerm();
    return QueueBody(body, peer);
  } catch (int) {
    return finish(kPrefix, EH_SOCKET_ERROR);
  }
}

// Common end of both receiving ways. Its log lines carry the ReceiveAndQueueEvent prefix even when
// the body came through ServeEvents.
EH_STATUS EventHandler::QueueBody(const std::string& received, const std::string& peer) {
  static constexpr char kPrefix[] = "HV EH::ReceiveAndQueueEvent";
  // The body never holds a NUL: what follows one is not part of the event.
  const std::string body = received.substr(0, strnlen(received.data(), received.size()));
  EHLog(kPrefix, "Queuing Message from Socket", EH_LOG_DETAIL);
  MessageProperties props;
  props.ClearProperties();
  // The result is not checked here: if the body yields no value for the key field, AddToQueue
  // turns the event away.
  props.UnMarshall(body);
  if (logLevel >= EH_LOG_INFO) {
    // The sender an event names is the sender's own claim; the peer's address is what the network saw.
    std::string type, from;
    props.GetValue(keyField, type);
    props.GetValue("<FROM>", from);
    const std::string line = ": message " + type + " from \"" + from + "\" received from " + peer;
    EHLog(kPrefix, line.c_str(), EH_LOG_INFO);
  }
  return AddToQueue(props);
}

// Uses a socket of its own and none of the handler's session state, so it works without Init and
// leaves a listening socket alone.
EH_STATUS EventHandler::SendEventMsg(MessageProperties props, std::string host, std::uint16_t port) {
  static constexpr char kPrefix[] = "HV EH::SendEventMsg";
  std::string body;
  if (props.Marshall(body) != MP_OK) return EH_MESSAGE_PROPERTIES_ENTRY_ERROR;
  MsgHeader h(2, 0, 0, 0);
  // Declared outside the try block so that the handler can read its error text and the closing
  // step after it runs on both paths.
  MessageSocket s(host, static_cast<std::int16_t>(port), 10);
  EH_STATUS status = EH_NO_ERROR;
  try {
    s.initSession(nullptr);
    if (!s.isValid()) {
      status = EH_INVALID_SOCKET_ERROR;
    } else if (s.setMessage(h, body) == 0) {
      status = EH_SOCKET_ERROR;
    }
  } catch (int) {
    std::string line = std::string(logText(EH_SOCKET_ERROR)) + ": " + s.getErrorString();
    EHLog(kPrefix, line.c_str(), EH_LOG_ERROR);
    status = EH_SOCKET_ERROR;
  }
  if (s.isValid()) s.terminateSession();
  return finish(kPrefix, status);
}

// Tries the stored name, then the session socket, then the system. The first name found is stored
// for later calls; when none is found, out is cleared and the failure logged.
void EventHandler::GetHostName(std::string& out) {
  if (hostNameKnown == 1) {
    out = hostName;
    return;
  }
  if (socket && socket->isValid()) {
    std::string name;
    if (socket->MsgSocketGetHostName(name) != 0) {
      hostName = name;
      hostNameKnown = 1;
      out = hostName;
      return;
    }
  }
  os::net::startup();
  std::string name = os::net::hostName();
  os::net::cleanup();
  if (!name.empty()) {
    hostName = name;
    hostNameKnown = 1;
    out = hostName;
    return;
  }
  EHLog("HV EH::GetHostName", logText(EH_SOCKET_ERROR), EH_LOG_ERROR);
  out.clear();
}

void EventHandler::GetErrorMsg(EH_STATUS status, char* buffer, std::int32_t length) {
  if (buffer == nullptr || length <= 0) return;
  const char* t = userText(status);
  std::size_t n = std::strlen(t);
  // One byte is kept for the terminator. With length 10, the 25 characters of the success text are
  // cut to "Event suc" and a NUL.
  if (n > static_cast<std::size_t>(length - 1)) n = static_cast<std::size_t>(length - 1);
  std::memcpy(buffer, t, n);
  buffer[n] = '\0';
}
