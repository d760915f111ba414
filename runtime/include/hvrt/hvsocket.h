// The framed message socket: a fixed header (MsgHeader) and a body, over non-blocking TCP; version-2 bodies
// are scrambled with the key stream of msgscramble.h. One class serves both the server and the client end.
//
// A conversation: the server polls serverAccept() until it returns 0, then reads requests with getMessage()
// and answers with setMessage() or one of the Send... calls; the client ends it with setEndMessage() (the
// server's receive then closes the connection and returns 0), or either side's failure closes it. A server
// object serves one client at a time; servers that must serve several take their connections from
// hvrt/hvserve.h, which hands each one to a MessageSocket of its own.
//
// Receiving a body larger than the caller's buffer ("more data"): getMessage() delivers at most `size` body
// bytes per call. While bytes of the message remain it returns HVSOCK_MORE_DATA with `received` set to the
// bytes delivered by that call; the caller keeps calling with the same header (whose key carries the
// unscrambling on) until it returns 0, and the parts in order are the body. A call that returns 0 with
// `received` 0 delivered a message without body (or none, at a server that received the end message).
//
// Failures: the members record the error code, its text and MessageSocket::g_nErrorLocation, throw the
// integer -1 where they say so, and let any other exception pass on after recording it in the exception log.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "hvrt/export.h"

// Status codes of the socket (also return values where the operations say so). NO_ERROR and
// VERSION_TIMED_OUT are never reported; MORE_DATA is a result of getMessage, never an error.
inline constexpr std::int32_t HVSOCK_NO_ERROR = 0x10000, HVSOCK_NO_DATA = 0x10001,
                              HVSOCK_VERSION_TIMED_OUT = 0x10002, HVSOCK_TIMED_OUT = 0x10003,
                              HVSOCK_SERVER_BUSY = 0x10004, HVSOCK_MORE_DATA = 0x10005,
                              HVSOCK_SERVER_ONLY = 0x10006, HVSOCK_WSASTARTUP_ERROR = 0x10007,
                              HVSOCK_INITSESSION_ERROR = 0x10008, HVSOCK_READHEADER_ERROR = 0x10009,
                              HVSOCK_WAITFORBYTES_ERROR = 0x1000a, HVSOCK_UNKNOWN_ERROR = 0x1000b,
                              HVMSGHDR_INVALID_VERSION = 0x20000;

// Where the last failure of any session happened, as MessageSocket::g_nErrorLocation holds it.
inline constexpr std::int32_t HVSOCK_AT_CLIENT_RESOLVE = 2,  // client set-up: host name not resolved
    HVSOCK_AT_CLIENT_SOCKET = 3,                             // client set-up: socket not created
    HVSOCK_AT_CLIENT_CONNECT = 4,                            // client set-up: connect failed
    HVSOCK_AT_CLIENT_NONBLOCK = 5,                           // client set-up: non-blocking mode not set
    HVSOCK_AT_SERVER_SOCKET = 6,                             // server set-up: socket not created
    HVSOCK_AT_SERVER_BIND = 7,                               // server set-up: interface or bind refused
    HVSOCK_AT_SERVER_NONBLOCK = 8,                           // server set-up: non-blocking mode not set
    HVSOCK_AT_SERVER_LISTEN = 9,                             // server set-up: listen failed
    HVSOCK_AT_NOT_SERVER = 10,                               // serverAccept on a client object
    HVSOCK_AT_SERVER_BUSY = 11,                              // serverAccept while the client is active
    HVSOCK_AT_NO_CLIENT = 12,                                // serverAccept with no client waiting
    HVSOCK_AT_HEADER = 18,                                   // a header refused (version, length) or unread
    HVSOCK_AT_SEND = 21,                                     // a send failed or stayed blocked
    HVSOCK_AT_ACCEPT = 22,                                   // accept failed
    HVSOCK_AT_RECEIVE = 23,                                  // a receive failed
    HVSOCK_AT_RECEIVE_TIMEOUT = 24,                          // a receive timed out
    HVSOCK_AT_SERVER_REUSE = 26;                             // server set-up: address reuse not set

// The header of a message. On the wire, big-endian: a length word (the bytes after the first five: body + 9
// for version 2, body + 7 for version 1), version, taskId, command, flags, errorCode, and for version 2 the
// key as sent (the seed XOR the mask). Receivers accept version 2 only; version 1 is only ever sent.
class HVRT_API MsgHeader {
 public:
  static constexpr std::uint32_t kWireSize = 14;

  // Version 2, every other field 0.
  MsgHeader();
  // The four bytes as given; errorCode, msgLength and key 0.
  MsgHeader(std::uint8_t version, std::uint8_t taskId, std::uint8_t command, std::uint8_t flags);
  // Copies the seven fields, not the wire image (so does operator=).
  MsgHeader(const MsgHeader& other);
  // As fromBuffer.
  explicit MsgHeader(const unsigned char* wire14);
  MsgHeader& operator=(const MsgHeader& other);
  ~MsgHeader();

  // The fields. taskId 0 with an empty body ends a conversation at a server; flags travel unchanged;
  // errorCode is the result code of a reply; msgLength is the body length after a receive and the length word
  // as written after a send.

  std::uint8_t getVersion() const { return version; }
  void setVersion(std::uint8_t v) { version = v; }
  std::uint8_t getTaskId() const { return taskId; }
  void setTaskId(std::uint8_t v) { taskId = v; }
  std::uint8_t getCommand() const { return command; }
  void setCommand(std::uint8_t v) { command = v; }
  std::uint8_t getFlags() const { return flags; }
  void setFlags(std::uint8_t v) { flags = v; }
  std::uint32_t getErrorCode() const { return errorCode; }
  void setErrorCode(std::uint32_t v) { errorCode = v; }
  std::uint32_t getMsgLength() const { return msgLength; }
  void setMsgLength(std::uint32_t v) { msgLength = v; }

  // key = k XOR the mask: turns a key as sent into a seed and back.
  void setEncryptKey(std::uint16_t k);
  // After a receive, the key stream's state (the seed before the body); after a version-2 send, its last key.
  std::uint16_t getCurrentEncryptKey() const { return key; }
  // Advances the key one step of the stream and returns it.
  std::uint16_t getNextEncryptKey();

  // Fills the 14-byte wire image from the fields (the key written as it stands) and returns it.
  const unsigned char* getHeader();
  // Takes the fields from 14 wire bytes (the key un-masked into the seed) and keeps the bytes as the image.
  void fromBuffer(const unsigned char* wire14);
  // Takes the length word and version only: the head of a header whose version is refused.
  void FiveBytesFromBuffer(const unsigned char* wire5);
  // Always 14.
  std::uint32_t getHeaderLength() const { return kWireSize; }
  // The wire image as the last getHeader, fromBuffer or FiveBytesFromBuffer left it.
  const unsigned char* wireImage() const { return wire; }

  std::uint8_t version;
  std::uint8_t taskId;
  std::uint8_t command;
  std::uint8_t flags;
  std::uint32_t errorCode;
  std::uint32_t msgLength;
  std::uint16_t key;
  unsigned char wire[kWireSize];
};

class HVRT_API MessageSocket {
 public:
  // The largest body a receiver accepts; a header announcing more closes the connection.
  static constexpr std::uint32_t kMaxBody = 64u * 1024 * 1024;

  // A server object for the port; nothing is opened, the session time-out is 5000 ms.
  explicit MessageSocket(std::int16_t port);
  // A client object for host and port; the session time-out as setDefaultTimeout sets it. Nothing is opened.
  MessageSocket(const std::string& host, std::int16_t port, std::int32_t timeoutSeconds);
  // The server end of one accepted, non-blocking connection, which it owns; no listener.
  MessageSocket(int acceptedSocket, const std::string& peer);
  // A server ends its client connection; then the session is closed and the socket library released when
  // this object started it.
  ~MessageSocket();
  MessageSocket(const MessageSocket&) = delete;
  MessageSocket& operator=(const MessageSocket&) = delete;

  // Opens the session: a server binds and listens on its port (networkInterface: null for every address, a
  // dotted address, or a host name, which must resolve); a client (null) connects. 0, or the integer -1
  // thrown after the error code, its text and the location are recorded.
  std::int32_t initSession(const char* networkInterface);
  // Takes the next waiting client: 0 (accepted), HVSOCK_NO_DATA (nobody waiting; the listener stays),
  // HVSOCK_SERVER_BUSY (the current client was active within the session time-out: it and the listener are
  // closed, isValid() becomes false), or -1 (a client object, a listener that could not be re-opened, or an
  // accept failure; getError() tells which). A closed listener is re-opened on every address first.
  std::int32_t serverAccept();
  // Ends the current client connection of a server; the listener stays.
  void serverAcceptTerm();
  // A server waits at most ms for a client to connect: true when one waits (or the listener is closed, so
  // that serverAccept opens it again at once).
  bool waitForClient(std::int32_t ms);
  // The dotted address of the client accepted last; "" before the first.
  const std::string& peerAddress() const { return peer; }
  // Closes the connection and, for a server, the listener.
  void terminateSession();
  // Closes an open socket and sets it to -1: the system's result, 0 when it was -1 already.
  int close(int& socket);
  // Server: the listener is open; client: the connection is open.
  bool isValid() const;
  // The connection is open.
  bool isClientValid() const;
  // The session time-out, which keeps an accepted client active: seconds x 1000 ms, never below 5000 ms.
  void setDefaultTimeout(std::int32_t seconds);

  // Sends one message: the header with msgLength set to the length word, then the body (version 2:
  // scrambled with a seed taken from the time; version 1: as it stands). The bytes written, header included;
  // 0 when the version is neither 1 nor 2, or when a write failed (the connection is then closed and the
  // error recorded; nothing is thrown).
  std::uint32_t setMessage(MsgHeader& header, const void* data, std::uint32_t length);
  std::uint32_t setMessage(MsgHeader& header, const std::string& body);
  // A reply without body: errorCode 0, or the code given.
  std::uint32_t SendSuccessHeader(MsgHeader& header);
  std::uint32_t SendErrorHeader(MsgHeader& header, std::int32_t code);
  // A reply with errorCode code and the data as body.
  std::uint32_t SendErrorMessage(MsgHeader& header, std::int32_t code, const void* data,
                                 std::uint32_t length);
  // The end of a conversation: version 2, taskId 0, empty body.
  std::uint32_t setEndMessage();

  // Receives the next part of a message into buffer (at most size bytes; received tells how many): 0 (the
  // message is complete, or had no body), HVSOCK_MORE_DATA (body bytes remain: call again, see above), or
  // HVMSGHDR_INVALID_VERSION (no header was read: a time-out, a receive failure or a refused version, after
  // which the header holds the received length word and version 1 or 2; the connection stays open). Throws
  // the integer -1 when the body cannot be received or a header fails with no error recorded before; the
  // connection is then closed. timeoutSeconds bounds each wait; -1 means 5 seconds. A peer that closed ends a
  // wait at once. After a header of an unknown version (whose length word cannot be trusted) the caller may
  // still answer, but the next receive closes the connection and throws.
  std::int32_t getMessage(MsgHeader& header, void* buffer, std::uint32_t size, std::uint32_t& received,
                          std::int32_t timeoutSeconds);
  // The same with 5 seconds.
  std::int32_t getMessage(MsgHeader& header, void* buffer, std::uint32_t size, std::uint32_t& received);
  // The same, and the body bytes not yet delivered go to remainingOut.
  std::int32_t getMessage(MsgHeader& header, void* buffer, std::uint32_t size, std::uint32_t& received,
                          std::int32_t timeoutSeconds, std::uint32_t& remainingOut);

  // True when the client of this server has closed the connection and sent nothing more to read.
  bool peerClosed() const;
  // Above 0: a frame must be whole this many milliseconds after its first byte, whatever the waits given to
  // getMessage; one that is not closes the connection.
  void setFrameDeadline(std::int32_t ms) { frameDeadlineMs = ms; }
  // The largest body received from here on (at most kMaxBody): a header announcing more closes the
  // connection before any of its body is read, and bodyRefused() tells so until the next header.
  void setBodyLimit(std::uint32_t bytes) { bodyLimit = bytes < kMaxBody ? bytes : kMaxBody; }
  bool bodyRefused() const { return tooLong; }

  // The last failure's code (a status above or a socket error number) and text; successes clear neither.
  std::int32_t getError() const { return errorCode; }
  const std::string& getErrorString() const { return errorText; }
  // Always 1.
  std::int16_t GetMessageVersion() const { return messageVersion; }
  // The local host name: 1, or 0 with an empty name when the system cannot tell it.
  std::int32_t MsgSocketGetHostName(std::string& name);

  // For tests and diagnosis: the port the listening socket is bound to (useful with port 0).
  std::uint16_t boundPort() const;
  std::uint32_t sessionTimeoutMs() const { return sessionTimeout; }

  // Where the last failure of any session of the process happened (HVSOCK_AT_...); written without a lock,
  // for diagnosis only.
  static std::int32_t g_nErrorLocation;

 private:
  // Sends every byte, waiting at most 3 x 5 s while the socket would block: the count, or the integer -1
  // thrown after HVSOCK_TIMED_OUT is recorded and the connection closed.
  std::int32_t write(const void* data, std::uint32_t count);
  std::int32_t write(const std::string& s) { return write(s.data(), static_cast<std::uint32_t>(s.size())); }
  // Reads and checks the 14 header bytes (14), or throws -1 with the error recorded.
  std::int32_t readHeader(MsgHeader& header, std::int32_t timeoutMs);
  // Polls every 20 ms until count bytes are in buffer: false on a receive failure, the peer's close or the
  // time-out (which the frame deadline shortens).
  bool WaitForBytes(std::uint32_t count, std::int32_t timeoutMs, unsigned char* buffer);
  // Reads and drops `count` bytes; false when they did not come within the wait or are beyond any frame.
  bool skipBytes(std::uint32_t count, std::int32_t timeoutMs);
  // 12 for version 1, 14 for version 2, else -1.
  std::int32_t getHeaderSize(std::int32_t version) const;
  // Records the location, and the text of errorCode (-1 takes the system's error number first).
  void setError(std::int32_t location);
  // Records a socket error number, its text and the location.
  void recordSystemError(std::int32_t location, int socketError);
  // Receives and unscrambles the next chunk of the body into the receive buffer; throws -1 on failure.
  void receiveChunk(MsgHeader& header, std::int32_t timeoutMs);
  // Ends a message whose body cannot be received: the connection is closed and -1 thrown.
  void failBody();

  int connection = -1;  // the client's socket, or the server's accepted connection
  int listening = -1;   // server only
  std::int32_t errorCode = 0;
  std::int64_t clientDeadline = 0;  // seconds: the accepted client counts as active until then
  std::uint32_t remaining = 0;      // body bytes of the current message not yet delivered
  std::uint32_t held = 0;           // received, unscrambled bytes waiting in the receive buffer
  std::uint32_t chunkSize = 1024;   // the socket's receive-buffer size once set up
  bool started = false;             // this object started the socket library
  bool server;
  std::uint16_t port;
  std::string hostName;
  std::string peer;
  std::uint32_t sessionTimeout = 5000;  // milliseconds
  std::int16_t messageVersion = 1;
  std::string errorText;
  std::vector<unsigned char> receiveBuffer;
  std::uint32_t errorsRecorded = 0;  // tells whether a failure below recorded its own error
  std::int32_t frameDeadlineMs = 0;
  std::uint64_t frameEnd = 0;  // steady ms: the current frame's deadline, 0 between frames
  bool outOfStep = false;      // a header whose length cannot be trusted was read: nothing more is read
  std::uint32_t bodyLimit = kMaxBody;
  bool tooLong = false;
};

// Make the socket non-blocking, or let its address be reused: 1 on success, 0 on failure.
HVRT_C std::int32_t hvsock_setNonblock(int socket);
HVRT_C std::int32_t hvsock_setReuse(int socket);
// Host and wire use the same character form: the text comes back unchanged, or copied with its NUL (never
// more than bufferSize bytes) into buffer, which is returned.
HVRT_API std::string ConvertHostToSocket(std::string& text, std::uint32_t length);
HVRT_API std::string ConvertSocketToHost(std::string& text, std::uint32_t length);
HVRT_API char* ConvHostToSocket(const char* text, std::uint32_t length, char* buffer,
                                std::uint32_t bufferSize);
HVRT_API char* ConvSocketToHost(const char* text, std::uint32_t length, char* buffer,
                                std::uint32_t bufferSize);
