/*
 * Talks to a message server from the client side in two ways. MsgClient wraps a MessageSocket and
 * turns its thrown ints and byte counts into bools and optionals. RawConnection moves plain bytes
 * over its own descriptor, so a test can send partial or odd messages and see how the peer reacts.
 * encodeMessage and decodeMessage build and take apart the wire form, and RawConnection::receive
 * reads one message and hands it to decodeMessage. Both classes close their connection in the
 * destructor.
 */
#include "testing/msgclient.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "hvrt/msgscramble.h"
#include "os/net.h"

namespace hvtest {
namespace {
// Writes the most significant byte first whatever the host's order. get32 reads the same layout
// back, and its caller must make sure that four bytes are there.
void put32(std::string& s, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>((v >> shift) & 0xFF));
}
std::uint32_t get32(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}
}  // namespace

MsgClient::MsgClient(std::string host, std::uint16_t port, int timeoutSeconds)
    : socket_(std::make_unique<MessageSocket>(host, static_cast<std::int16_t>(port), timeoutSeconds)) {}

MsgClient::~MsgClient() {
  close();
}

bool MsgClient::connect(std::string* error) {
  try {
    socket_->initSession(nullptr);
    return true;
  } catch (int) {
    if (error) *error = socket_->getErrorString();
    return false;
  }
}

bool MsgClient::connected() const {
  return socket_->isClientValid();
}

bool MsgClient::send(std::uint8_t taskId, std::uint8_t command, const std::string& body, std::uint8_t flags,
                     std::uint32_t errorCode) {
  MsgHeader h(2, taskId, command, flags);
  h.setErrorCode(errorCode);
  return socket_->setMessage(h, body) == body.size() + MsgHeader::kWireSize;
}

// Gathers one reply in pieces of up to 4096 bytes, repeating while the socket reports more data. A
// thrown int or a wrong version discards what was gathered and gives nullopt, so the caller is not
// handed half a body.
std::optional<MsgReply> MsgClient::receive(int timeoutSeconds) {
  MsgReply reply;
  std::vector<char> buf(4096);
  try {
    std::int32_t r;
    do {
      std::uint32_t n = 0;
      r = socket_->getMessage(reply.header, buf.data(), static_cast<std::uint32_t>(buf.size()), n,
                              timeoutSeconds);
      if (r == HVMSGHDR_INVALID_VERSION) return std::nullopt;
      reply.body.append(buf.data(), n);
    } while (r == HVSOCK_MORE_DATA);
  } catch (int) {
    return std::nullopt;
  }
  return reply;
}

std::optional<MsgReply> MsgClient::request(std::uint8_t taskId, std::uint8_t command, const std::string& body,
                                           int timeoutSeconds) {
  if (!send(taskId, command, body)) return std::nullopt;
  return receive(timeoutSeconds);
}

bool MsgClient::end() {
  // The session is closed below whether or not the end message went out whole; the result tells
  // which.
  bool ok = socket_->isClientValid() && socket_->setEndMessage() == MsgHeader::kWireSize;
  close();
  return ok;
}

void MsgClient::close() {
  socket_->terminateSession();
}

std::string encodeMessage(std::uint8_t taskId, std::uint8_t command, std::uint8_t flags,
                          std::uint32_t errorCode, const std::string& body, std::uint16_t seed) {
  std::string w;
  // The length word leaves out itself and the version byte, so it counts the other 9 header bytes
  // plus the body: a 3-byte body gives 12, and the whole message is 12 + 5 = 17 bytes.
  put32(w, static_cast<std::uint32_t>(body.size()) + 9);
  w.push_back(2);
  w.push_back(static_cast<char>(taskId));
  w.push_back(static_cast<char>(command));
  w.push_back(static_cast<char>(flags));
  put32(w, errorCode);
  // The header carries the seed masked, while the body is scrambled with the plain seed.
  const std::uint16_t sent = static_cast<std::uint16_t>(seed ^ hvmsg::kKeyMask);
  w.push_back(static_cast<char>(sent >> 8));
  w.push_back(static_cast<char>(sent & 0xFF));
  std::string b = body;
  std::uint16_t key = seed;
  hvmsg::scramble(reinterpret_cast<unsigned char*>(b.data()), static_cast<std::uint32_t>(b.size()), key);
  return w + b;
}

// Accepts exactly one whole version 2 message, with no bytes missing or left over. On false, out
// is untouched; on true, its body has been unscrambled with the key taken from the header.
bool decodeMessage(const std::string& wire, MsgReply& out) {
  if (wire.size() < MsgHeader::kWireSize || static_cast<unsigned char>(wire[4]) != 2) return false;
  const std::uint32_t word = get32(wire, 0);
  if (word < 9 || wire.size() != static_cast<std::size_t>(word) + 5) return false;
  out.header.fromBuffer(reinterpret_cast<const unsigned char*>(wire.data()));
  out.header.setMsgLength(word - 9);
  out.body = wire.substr(MsgHeader::kWireSize);
  std::uint16_t key = out.header.getCurrentEncryptKey();
  hvmsg::scramble(reinterpret_cast<unsigned char*>(out.body.data()),
                  static_cast<std::uint32_t>(out.body.size()), key);
  return true;
}

RawConnection::~RawConnection() {
  close();
}

bool RawConnection::connect(const std::string& host, std::uint16_t port, int timeoutMs,
                            const std::string& from) {
  close();
  auto addr = os::net::resolveIPv4(host);
  if (!addr) return false;
  fd_ = os::net::tcp();
  if (fd_ < 0) return false;
  if (!from.empty()) {
    auto local = os::net::resolveIPv4(from);
    if (!local || !os::net::bind(fd_, *local, 0)) {
      close();
      return false;
    }
  }
  if (!os::net::connect(fd_, *addr, port, timeoutMs)) {
    close();
    return false;
  }
  return true;
}

bool RawConnection::write(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    long r = os::net::send(fd_, bytes.data() + sent, bytes.size() - sent);
    if (r <= 0) return false;
    sent += static_cast<std::size_t>(r);
  }
  return true;
}

std::string RawConnection::read(std::size_t n, int timeoutMs) {
  std::string out;
  // One deadline spans the whole loop, so a peer that trickles bytes can't extend it. Asking for
  // no more than is still missing leaves the next message's bytes in the socket.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  char buf[4096];
  while (out.size() < n) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
            .count());
    if (left <= 0 || os::net::waitReadable(fd_, left) != 1) break;
    long r = os::net::recv(fd_, buf, std::min(sizeof buf, n - out.size()));
    if (r <= 0) break;
    out.append(buf, static_cast<std::size_t>(r));
  }
  return out;
}

std::optional<MsgReply> RawConnection::receive(int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  const auto left = [&] {
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
            .count());
  };
  std::string wire = read(MsgHeader::kWireSize, timeoutMs);
  if (wire.size() < MsgHeader::kWireSize) return std::nullopt;
  const std::uint32_t word = get32(wire, 0);
  if (word < 9) return std::nullopt;
  // With a length word of 12 and the 14 header bytes read, 12 + 5 - 14 leaves 3 body bytes; a word
  // of 9 leaves none.
  const std::size_t rest = static_cast<std::size_t>(word) + 5 - wire.size();
  if (rest > 0) wire += read(rest, std::max(left(), 0));
  MsgReply reply;
  if (!decodeMessage(wire, reply)) return std::nullopt;
  return reply;
}

// Discards whatever still arrives until the connection ends or the time is up. An orderly close
// and an error such as a reset both count as closed; a timeout gives false.
bool RawConnection::peerClosed(int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  char buf[256];
  for (;;) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
            .count());
    if (left <= 0 || os::net::waitReadable(fd_, left) != 1) return false;
    long r = os::net::recv(fd_, buf, sizeof buf);
    if (r == 0 || (r < 0 && os::net::lastError() != os::net::kWouldBlock)) return true;
  }
}

void RawConnection::close() {
  if (fd_ >= 0) os::net::close(fd_);
  fd_ = -1;
}

}  // namespace hvtest
