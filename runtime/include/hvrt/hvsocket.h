// The framed message socket: a fixed header (MsgHeader) and a body, over non-blocking TCP; version-2 bodies
// are scrambled with the key stream of msgscramble.h. One class serves both the server and the client end.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "hvrt/export.h"

// Status codes of the socket (also return values where the operations say so).
inline constexpr std::int32_t HVSOCK_NO_ERROR = 0x10000, HVSOCK_NO_DATA = 0x10001,
                              HVSOCK_VERSION_TIMED_OUT = 0x10002, HVSOCK_TIMED_OUT = 0x10003,
                              HVSOCK_SERVER_BUSY = 0x10004, HVSOCK_MORE_DATA = 0x10005,
                              HVSOCK_SERVER_ONLY = 0x10006, HVSOCK_WSASTARTUP_ERROR = 0x10007,
                              HVSOCK_INITSESSION_ERROR = 0x10008, HVSOCK_READHEADER_ERROR = 0x10009,
                              HVSOCK_WAITFORBYTES_ERROR = 0x1000a, HVSOCK_UNKNOWN_ERROR = 0x1000b,
                              HVMSGHDR_INVALID_VERSION = 0x20000;

class HVRT_API MsgHeader {
 public:
  static constexpr std::uint32_t kWireSize = 14;

  MsgHeader();
  MsgHeader(std::uint8_t version, std::uint8_t taskId, std::uint8_t command, std::uint8_t flags);
  MsgHeader(const MsgHeader& other);
  explicit MsgHeader(const unsigned char* wire14);
  MsgHeader& operator=(const MsgHeader& other);
  ~MsgHeader();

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
  std::uint16_t getCurrentEncryptKey() const { return key; }
  std::uint16_t getNextEncryptKey();

  const unsigned char* getHeader();
  void fromBuffer(const unsigned char* wire14);
  void FiveBytesFromBuffer(const unsigned char* wire5);
  std::uint32_t getHeaderLength() const { return kWireSize; }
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

  explicit MessageSocket(std::int16_t port);
  MessageSocket(const std::string& host, std::int16_t port, std::int32_t timeoutSeconds);
  ~MessageSocket();
  MessageSocket(const MessageSocket&) = delete;
  MessageSocket& operator=(const MessageSocket&) = delete;

  // Throws the integer -1 on failure after recording the error.
  std::int32_t initSession(const char* networkInterface);
  std::int32_t serverAccept();
  void serverAcceptTerm();
  void terminateSession();
  int close(int& socket);
  bool isValid() const;
  bool isClientValid() const;
  void setDefaultTimeout(std::int32_t seconds);

  std::uint32_t setMessage(MsgHeader& header, const void* data, std::uint32_t length);
  std::uint32_t setMessage(MsgHeader& header, const std::string& body);
  std::uint32_t SendSuccessHeader(MsgHeader& header);
  std::uint32_t SendErrorHeader(MsgHeader& header, std::int32_t code);
  std::uint32_t SendErrorMessage(MsgHeader& header, std::int32_t code, const void* data,
                                 std::uint32_t length);
  std::uint32_t setEndMessage();

  std::int32_t getMessage(MsgHeader& header, void* buffer, std::uint32_t size, std::uint32_t& received,
                          std::int32_t timeoutSeconds);
  std::int32_t getMessage(MsgHeader& header, void* buffer, std::uint32_t size, std::uint32_t& received);
  std::int32_t getMessage(MsgHeader& header, void* buffer, std::uint32_t size, std::uint32_t& received,
                          std::int32_t timeoutSeconds, std::uint32_t& remainingOut);

  std::int32_t getError() const { return errorCode; }
  const std::string& getErrorString() const { return errorText; }
  std::int16_t GetMessageVersion() const { return messageVersion; }
  std::int32_t MsgSocketGetHostName(std::string& name);

  // For tests and diagnosis: the port the listening socket is bound to (useful with port 0).
  std::uint16_t boundPort() const;
  std::uint32_t sessionTimeoutMs() const { return sessionTimeout; }

  static std::int32_t g_nErrorLocation;

 private:
  std::int32_t write(const void* data, std::uint32_t count);
  std::int32_t write(const std::string& s) { return write(s.data(), static_cast<std::uint32_t>(s.size())); }
  std::int32_t readHeader(MsgHeader& header, std::int32_t timeoutMs);
  bool WaitForBytes(std::uint32_t count, std::int32_t timeoutMs, unsigned char* buffer);
  std::int32_t getHeaderSize(std::int32_t version) const;
  void setError(std::int32_t location);
  void recordSystemError(std::int32_t location, int socketError);
  void receiveChunk(MsgHeader& header, std::int32_t timeoutMs);
  void failBody();

  int connection = -1;
  int listening = -1;
  std::int32_t errorCode = 0;
  std::int64_t clientDeadline = 0;
  std::uint32_t remaining = 0;
  std::uint32_t held = 0;
  std::uint32_t chunkSize = 1024;
  bool started = false;
  bool server;
  std::uint16_t port;
  std::string hostName;
  std::uint32_t sessionTimeout = 5000;
  std::int16_t messageVersion = 1;
  std::string errorText;
  std::vector<unsigned char> receiveBuffer;
  std::uint32_t errorsRecorded = 0;
};

HVRT_C std::int32_t hvsock_setNonblock(int socket);
HVRT_C std::int32_t hvsock_setReuse(int socket);
HVRT_API std::string ConvertHostToSocket(std::string& text, std::uint32_t length);
HVRT_API std::string ConvertSocketToHost(std::string& text, std::uint32_t length);
HVRT_API char* ConvHostToSocket(const char* text, std::uint32_t length, char* buffer,
                                std::uint32_t bufferSize);
HVRT_API char* ConvSocketToHost(const char* text, std::uint32_t length, char* buffer,
                                std::uint32_t bufferSize);
