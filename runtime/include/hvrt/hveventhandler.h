// The event handler: sends one property set as one framed message, and on the receiving side accepts
// messages and files them in a queue per value of a key property.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "hvrt/export.h"
#include "hvrt/hvevent.h"

class MsgHeader;
class MessageSocket;
namespace hvserve {
class Server;
struct Limits;
}  // namespace hvserve

enum EH_STATUS : int {
  EH_NO_ERROR = 0,
  EH_ALLOCATION_ERROR = 1,
  EH_INVALID_SOCKET_ERROR = 2,
  EH_SOCKET_ERROR = 3,
  EH_KEY_STRING_NOT_SET = 4,
  EH_MAP_ENTRY_ERROR = 5,
  EH_MESSAGE_PROPERTIES_ENTRY_ERROR = 6,
  EH_MUTEX_ERROR = 7,
  EH_NO_DATA_TO_RETURN = 8,
  EH_UNKNOWN_ERROR = 9
};

enum EH_LOG_NUM { EH_LOG_ERROR = 0, EH_LOG_INFO = 1, EH_LOG_DETAIL = 2 };

class HVRT_API EventHandler {
 public:
  // What one queue holds at most: events, and bytes of their properties (an event larger than that is
  // never taken).
  static constexpr std::size_t kQueueCapacity = 500;
  static constexpr std::size_t kQueueBytes = std::size_t{16} << 20;

  EventHandler();
  ~EventHandler();
  EventHandler(const EventHandler&) = delete;
  EventHandler& operator=(const EventHandler&) = delete;

  void SetLogFileName(const char* fileName, std::uint16_t level);
  void SetLogFileName(std::string fileName, std::uint16_t level);
  EH_STATUS Init(std::uint16_t port, const std::string& keyField, std::string networkInterface);
  EH_STATUS AddQueueType(const std::string& type);
  // Takes one waiting sender and queues its event, one sender after the other (for callers that poll).
  EH_STATUS ReceiveAndQueueEvent();
  // As above; `accepted` says whether a connection was waiting, so a pass can end once nobody waits.
  EH_STATUS ReceiveAndQueueEvent(bool& accepted);
  // The receiving side of a server that no sender may hold: as Init, but listening in the runtime's serving
  // loop (hvserve.h) with its bounds. ReceiveAndQueueEvent is not used then; ServeEvents is.
  EH_STATUS InitServing(std::uint16_t port, const std::string& keyField, std::string networkInterface,
                        const hvserve::Limits& limits);
  // Serves the senders side by side until keepRunning (asked at least every 100 ms) says no: each connection
  // brings one event, read within the frame deadline and queued; a connection silent for that long is
  // closed. EH_INVALID_SOCKET_ERROR without InitServing, EH_SOCKET_ERROR when the listener failed (logged).
  EH_STATUS ServeEvents(const std::function<bool()>& keepRunning);
  EH_STATUS GetNextFromQueue(std::string type, MessageProperties& out);
  EH_STATUS SendEventMsg(MessageProperties props, std::string host, std::uint16_t port);
  void GetHostName(std::string& out);
  static void GetErrorMsg(EH_STATUS status, char* buffer, std::int32_t length);

  // The port the receiver listens on (for tests that listen on port 0).
  std::uint16_t ListeningPort() const;

 private:
  void EHLog(const char* prefix, const char* text, EH_LOG_NUM level);
  std::int32_t setKeyField(std::string keyField);
  EH_STATUS AddToQueue(MessageProperties& props);
  // Queues the event of one message's body (up to its first NUL) from `peer`.
  EH_STATUS QueueBody(const std::string& body, const std::string& peer);
  std::int32_t GetFullFlag(std::string type);
  void SetFullFlag(std::string type, std::int32_t flag);
  EH_STATUS finish(const char* prefix, EH_STATUS status);

  std::map<std::string, std::deque<MessageProperties>> queues;
  std::map<std::string, void*> queueMutexes;
  std::map<std::string, std::int32_t> fullFlags;
  std::map<std::string, std::size_t> queueBytes;
  std::unique_ptr<MsgHeader> header;
  std::unique_ptr<MessageSocket> socket;
  std::unique_ptr<hvserve::Server> server;
  std::string keyField;
  std::int32_t keyFieldSet = 0;
  std::string hostName;
  std::int32_t hostNameKnown = 0;
  char logFileName[257] = {};
  std::int16_t logLevel = -1;
};
