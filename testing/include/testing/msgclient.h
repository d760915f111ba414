// A client of the framed message protocol for the tests of the programs that serve it (the console request
// server, the hub): requests and replies as whole messages, and the wire form for hand-made frames.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "hvrt/hvsocket.h"

namespace hvtest {
struct MsgReply {
  MsgHeader header;
  std::string body;
};

class MsgClient {
 public:
  MsgClient(std::string host, std::uint16_t port, int timeoutSeconds = 5);
  ~MsgClient();
  MsgClient(const MsgClient&) = delete;
  MsgClient& operator=(const MsgClient&) = delete;

  // Connects; on failure the socket's error text goes to *error.
  bool connect(std::string* error = nullptr);
  bool connected() const;
  bool send(std::uint8_t taskId, std::uint8_t command, const std::string& body = {}, std::uint8_t flags = 0,
            std::uint32_t errorCode = 0);
  // The next whole message (all its parts), or nothing after a time-out, a refused header or a failure.
  std::optional<MsgReply> receive(int timeoutSeconds = 5);
  std::optional<MsgReply> request(std::uint8_t taskId, std::uint8_t command, const std::string& body = {},
                                  int timeoutSeconds = 5);
  // The end-of-conversation message, then the connection is closed.
  bool end();
  void close();
  MessageSocket& socket() { return *socket_; }

 private:
  std::unique_ptr<MessageSocket> socket_;
};

// The wire form of a version-2 message whose key stream starts at `seed`.
std::string encodeMessage(std::uint8_t taskId, std::uint8_t command, std::uint8_t flags,
                          std::uint32_t errorCode, const std::string& body, std::uint16_t seed);
// Reads one version-2 wire message back; false for a short or malformed one.
bool decodeMessage(const std::string& wire, MsgReply& out);

// A plain TCP connection for frames the message socket would never write.
class RawConnection {
 public:
  RawConnection() = default;
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  // From the local address `from` when one is given (any of 127/8 reaches a loopback server), so that a
  // server sees several clients.
  bool connect(const std::string& host, std::uint16_t port, int timeoutMs = 2000,
               const std::string& from = "");
  bool write(const std::string& bytes);
  // Up to n bytes, waiting at most timeoutMs in all; fewer when the peer closes or time runs out.
  std::string read(std::size_t n, int timeoutMs = 2000);
  // The next whole version-2 message, waiting at most timeoutMs; nothing when none came whole.
  std::optional<MsgReply> receive(int timeoutMs = 5000);
  // True once the peer has closed (reads give end of stream), waiting at most timeoutMs.
  bool peerClosed(int timeoutMs = 2000);
  void close();

 private:
  int fd_ = -1;
};
}  // namespace hvtest
