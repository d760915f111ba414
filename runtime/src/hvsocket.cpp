// Framed message socket.
#include "hvrt/hvsocket.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "hvrt/hvlogs.h"
#include "hvrt/hvunit.h"
#include "hvrt/msgscramble.h"
#include "os/bytes.h"
#include "os/clock.h"
#include "os/net.h"

namespace net = os::net;

// One value for all sockets: the latest recorded failure on whichever socket overwrites it.
std::int32_t MessageSocket::g_nErrorLocation = 0;

namespace {
constexpr char kUnit[] = "hvsocket";
constexpr int kPollMs = 20;

// Any client can send refused frames by the thousand: each log keeps the first of a minute and the count.
void logRefusedFrame(const std::string& what) {
  static std::mutex guard;
  static std::string dir;
  static std::unique_ptr<hvRepeatedLine> refused;
  std::string line;
  {
    std::lock_guard<std::mutex> hold(guard);
    const std::string now = hvLogsDirectory();
    // A changed log directory starts a new counter, so the first refusal after the change is not
    // held back by lines that went to the old directory.
    if (!refused || now != dir) {
      refused = std::make_unique<hvRepeatedLine>(60000);
      dir = now;
    }
    line = refused->next(std::string(kUnit) + ": " + what, os::clock::steadyMs());
  }
  // An empty line means that the repeat was only counted. The write happens after the lock is
  // released, so a slow disk does not hold up other threads at the guard.
  if (!line.empty()) LogMessageLookUpLogDirBounded(line.c_str(), "hvsocket.log");
}

std::int64_t nowSeconds() {
  return os::clock::now().seconds;
}

using os::bytes::getBig32;
using os::bytes::putBig32;

// The order matters: the socket class's own codes first, then the header version code, then other
// codes with bit 0x10000 set, which are unknown ones of the same family. What is left is treated
// as an error number of the system's sockets.
std::string statusText(std::int32_t code) {
  switch (code) {
    case HVSOCK_NO_ERROR:
      return "hvsocket no error";
    case HVSOCK_NO_DATA:
      return "hvsocket no data";
    case HVSOCK_VERSION_TIMED_OUT:
      return "hvsocket version timed out";
    case HVSOCK_TIMED_OUT:
      return "hvsocket timed out";
    case HVSOCK_SERVER_BUSY:
      return "hvsocket server busy";
    case HVSOCK_MORE_DATA:
      return "hvsocket more data";
    case HVSOCK_SERVER_ONLY:
      return "hvsocket server only";
    case HVSOCK_WSASTARTUP_ERROR:
      return "hvsocket wsastartup error";
    case HVSOCK_INITSESSION_ERROR:
      return "hvsocket initsession error";
    case HVSOCK_READHEADER_ERROR:
      return "hvsocket readHeader error";
    case HVSOCK_WAITFORBYTES_ERROR:
      return "hvsocket WaitForBytes error";
    default:
      break;
  }
  if (code == HVMSGHDR_INVALID_VERSION) return "hvmsghdr invalid version, current version is: 2";
  if (code & 0x10000) return "hvsocket unknown error";
  if (code == net::kAddrInUse) return "WSAEADDRINUSE: Address already in use.";
  return net::errorText(code);
}
}  // namespace

// ---- MsgHeader

MsgHeader::MsgHeader() : MsgHeader(2, 0, 0, 0) {}

MsgHeader::MsgHeader(std::uint8_t v, std::uint8_t t, std::uint8_t c, std::uint8_t f)
    : version(v), taskId(t), command(c), flags(f), errorCode(0), msgLength(0), key(0), wire{} {}

// The wire array is scratch space that getHeader fills from the fields, so a copy starts with it
// cleared instead of carrying it over.
MsgHeader::MsgHeader(const MsgHeader& o)
    : version(o.version),
      taskId(o.taskId),
      command(o.command),
      flags(o.flags),
      errorCode(o.errorCode),
      msgLength(o.msgLength),
      key(o.key),
      wire{} {}

MsgHeader::MsgHeader(const unsigned char* wire14) : MsgHeader() {
  fromBuffer(wire14);
}

MsgHeader& MsgHeader::operator=(const MsgHeader& o) {
  version = o.version;
  taskId = o.taskId;
  command = o.command;
  flags = o.flags;
  errorCode = o.errorCode;
  msgLength = o.msgLength;
  key = o.key;
  return *this;
}

MsgHeader::~MsgHeader() = default;

// The mask is its own inverse: the sender stores seed ^ mask and puts that on the wire, and
// fromBuffer passes the wire value through here again, which gives (seed ^ mask) ^ mask = seed.
void MsgHeader::setEncryptKey(std::uint16_t k) {
  key = static_cast<std::uint16_t>(k ^ hvmsg::kKeyMask);
}

std::uint16_t MsgHeader::getNextEncryptKey() {
  key = hvmsg::nextKey(key);
  return key;
}

// Lays out 14 bytes with big-endian numbers: length 0-3, version 4, task 5, command 6, flags 7,
// error code 8-11, key 12-13. A version 1 frame sends the first 12, so the key must stay last. The
// pointer is into this object and its bytes change with the next call.
const unsigned char* MsgHeader::getHeader() {
  putBig32(wire, msgLength);
  wire[4] = version;
  wire[5] = taskId;
  wire[6] = command;
  wire[7] = flags;
  putBig32(wire + 8, errorCode);
  os::bytes::putBig16(wire + 12, key);
  return wire;
}

void MsgHeader::fromBuffer(const unsigned char* b) {
  std::memcpy(wire, b, kWireSize);
  msgLength = getBig32(b);
  version = b[4];
  taskId = b[5];
  command = b[6];
  flags = b[7];
  errorCode = getBig32(b + 8);
  setEncryptKey(os::bytes::getBig16(b + 12));
}

// Serves a frame whose version is refused: just the version is taken over, and the other fields
// keep their old values because the bytes after these five may not have been read or may mean
// something else.
void MsgHeader::FiveBytesFromBuffer(const unsigned char* b) {
  std::memcpy(wire, b, 5);
  version = b[4];
}

// ---- MessageSocket

MessageSocket::MessageSocket(std::int16_t p) : server(true), port(static_cast<std::uint16_t>(p)) {}

MessageSocket::MessageSocket(const std::string& host, std::int16_t p, std::int32_t timeoutSeconds)
    : server(false), port(static_cast<std::uint16_t>(p)), hostName(host) {
  setDefaultTimeout(timeoutSeconds);
}

// Wraps a connection that was accepted elsewhere. It is in server mode, so isValid looks at the
// listening socket, and isClientValid is the test that tells whether this connection is open.
MessageSocket::MessageSocket(int acceptedSocket, const std::string& from)
    : connection(acceptedSocket), server(true), port(0), peer(from) {
  int rb = net::receiveBufferSize(connection);
  if (rb > 0) chunkSize = static_cast<std::uint32_t>(rb);
}

MessageSocket::~MessageSocket() {
  if (server) serverAcceptTerm();
  terminateSession();
  // Balances the one startup made by initSession; an object that never got that far must not take
  // a startup away from others in the process.
  if (started) net::cleanup();
}

// The caller sets errorCode first. A value of -1 asks for the last system error, a code with bit
// 0x10000 gets its text here, and other codes leave errorText as it was. The counter lets callers
// see whether a deeper method has already recorded a cause.
void MessageSocket::setError(std::int32_t location) {
  g_nErrorLocation = location;
  ++errorsRecorded;
  if (errorCode == -1) {
    errorCode = net::lastError();
    errorText = statusText(errorCode);
  } else if (errorCode & 0x10000) {
    errorText = statusText(errorCode);
  }
}

// Takes the error number as an argument so that it is read before a later call, such as the close
// that often follows, can replace the system's last error.
void MessageSocket::recordSystemError(std::int32_t location, int socketError) {
  errorCode = socketError;
  errorText = statusText(socketError);
  g_nErrorLocation = location;
  ++errorsRecorded;
}

// Takes the descriptor by reference and sets it to -1, so closing twice does nothing the second
// time and cannot hit a descriptor number that has since been given to someone else.
int MessageSocket::close(int& s) {
  if (s == -1) return 0;
  int r = net::close(s) ? 0 : -1;
  s = -1;
  return r;
}

bool MessageSocket::isValid() const {
  return server ? listening != -1 : connection != -1;
}
bool MessageSocket::isClientValid() const {
  return connection != -1;
}

bool MessageSocket::peerClosed() const {
  return connection != -1 && net::peerClosed(connection);
}

void MessageSocket::setDefaultTimeout(std::int32_t seconds) {
  // Five seconds is the floor, also for zero and negative input: 4 gives 5000 ms and 30 gives
  // 30000 ms.
  sessionTimeout = seconds >= 5 ? static_cast<std::uint32_t>(seconds) * 1000u : 5000u;
}

std::int32_t MessageSocket::getHeaderSize(std::int32_t v) const {
  return v == 1 ? 12 : v == 2 ? 14 : -1;
}

std::uint16_t MessageSocket::boundPort() const {
  int s = server ? listening : connection;
  return s == -1 ? 0 : net::localPort(s);
}

// Reports failure by recording the error and throwing int -1, with the new socket closed again;
// serverAccept catches that int. In server mode the steps are reuse, bind, non-blocking, listen;
// in client mode resolve, connect, non-blocking.
std::int32_t MessageSocket::initSession(const char* networkInterface) {
  HV_GUARD_BEGIN
  if (!started) {
    if (net::startup() != 0) {
      errorCode = HVSOCK_WSASTARTUP_ERROR;
      errorText = statusText(errorCode);
      throw -1;
    }
    started = true;
  }
  if (server) {
    listening = net::tcp();
    if (listening == -1) {
      recordSystemError(HVSOCK_AT_SERVER_SOCKET, net::lastError());
      throw -1;
    }
    // Address reuse has an effect on bind only if it is set before it.
    if (!hvsock_setReuse(listening)) {
      recordSystemError(HVSOCK_AT_SERVER_REUSE, net::lastError());
      close(listening);
      throw -1;
    }
    std::uint32_t addr = 0;
    if (networkInterface != nullptr) {
      // A configured interface that does not resolve is refused rather than widened to every interface.
      auto a = net::resolveIPv4(networkInterface);
      if (!a) {
        recordSystemError(HVSOCK_AT_SERVER_BIND, net::lastError());
        close(listening);
        throw -1;
      }
      addr = *a;
    }
    if (!net::bind(listening, addr, port)) {
      recordSystemError(HVSOCK_AT_SERVER_BIND, net::lastError());
      close(listening);
      throw -1;
    }
    if (!hvsock_setNonblock(listening)) {
      recordSystemError(HVSOCK_AT_SERVER_NONBLOCK, net::lastError());
      close(listening);
      throw -1;
    }
    // Chunks follow the system's receive buffer size; if that cannot be read, chunkSize keeps its
    // earlier value.
    int rb = net::receiveBufferSize(listening);
    if (rb > 0) chunkSize = static_cast<std::uint32_t>(rb);
    // Room for a burst of senders while the one-client-at-a-time loop is busy or between passes: with a queue
    // of five the kernel drops the further handshakes, and a sender that connects late is read by nobody.
    if (!net::listen(listening, 128)) {
      recordSystemError(HVSOCK_AT_SERVER_LISTEN, net::lastError());
      close(listening);
      throw -1;
    }
  } else {
    auto a = net::resolveIPv4(hostName);
    if (!a) {
      recordSystemError(HVSOCK_AT_CLIENT_RESOLVE, net::lastError());
      throw -1;
    }
    connection = net::tcp();
    if (connection == -1) {
      recordSystemError(HVSOCK_AT_CLIENT_SOCKET, net::lastError());
      throw -1;
    }
    if (!net::connect(connection, *a, port)) {
      recordSystemError(HVSOCK_AT_CLIENT_CONNECT, net::lastError());
      close(connection);
      throw -1;
    }
    // Done after connecting, so that the connect itself can run to its end on a blocking socket.
    // From here on write and WaitForBytes rely on kWouldBlock to come back and check their
    // deadlines.
    if (!hvsock_setNonblock(connection)) {
      recordSystemError(HVSOCK_AT_CLIENT_NONBLOCK, net::lastError());
      close(connection);
      throw -1;
    }
    // the header and the body go out in two writes: without this the body waits for the peer's delayed
    // acknowledgement of the header
    net::setNoDelay(connection);
    int rb = net::receiveBufferSize(connection);
    if (rb > 0) chunkSize = static_cast<std::uint32_t>(rb);
  }
  // The receive buffer is sized on the first receive: send-only clients never need one.
  return 0;
  HV_GUARD_END_PASS_INT
}

// Gives true when there is nothing to wait on, so that the caller goes on to serverAccept, which
// opens the listening socket or reports the wrong mode. A wait result other than 0 also counts as
// ready.
bool MessageSocket::waitForClient(std::int32_t ms) {
  if (!server || listening == -1) return true;
  return net::waitReadable(listening, ms) != 0;
}

// Returns 0 with a new client in connection, HVSOCK_NO_DATA when nobody is waiting,
// HVSOCK_SERVER_BUSY while the present client still has time, and -1 for other failures. It does
// not block in accept, because the listening socket is non-blocking.
std::int32_t MessageSocket::serverAccept() {
  HV_GUARD_BEGIN
  if (!server) {
    errorCode = HVSOCK_SERVER_ONLY;
    setError(HVSOCK_AT_NOT_SERVER);
    return -1;
  }
  if (listening == -1) {
    try {
      initSession(nullptr);
    } catch (int) {
      errorCode = HVSOCK_INITSESSION_ERROR;
      return -1;
    }
  }
  // One client at a time. Before its deadline, a further accept closes both the client and the
  // listening socket, and the next call listens again through initSession. After the deadline just
  // the old client is dropped and the accept goes on.
  if (connection != -1) {
    if (nowSeconds() < clientDeadline) {
      errorCode = HVSOCK_SERVER_BUSY;
      setError(HVSOCK_AT_SERVER_BUSY);
      close(connection);
      close(listening);
      remaining = held = 0;
      return HVSOCK_SERVER_BUSY;
    }
    close(connection);
  }
  // Counts, deadline and step mark describe the previous client's stream; carried over, they would
  // make getMessage read the new client's header as the rest of an old body.
  remaining = held = 0;
  frameEnd = 0;
  outOfStep = false;
  std::uint32_t from = 0;
  int c = net::accept(listening, &from);
  if (c == -1) {
    int e = net::lastError();
    if (e == net::kWouldBlock) {
      errorCode = HVSOCK_NO_DATA;
      setError(HVSOCK_AT_NO_CLIENT);
      return HVSOCK_NO_DATA;
    }
    recordSystemError(HVSOCK_AT_ACCEPT, e);
    // The next call finds listening at -1 and sets up a fresh socket.
    close(listening);
    return -1;
  }
  if (!hvsock_setNonblock(c)) {
    recordSystemError(HVSOCK_AT_ACCEPT, net::lastError());
    close(c);
    return -1;
  }
  net::setNoDelay(c);
  connection = c;
  peer = net::dotted(from);
  // The deadline is in whole seconds, so the default floor of 5000 ms adds 5. Each message that
  // setMessage sends in full moves it forward.
  clientDeadline = nowSeconds() + sessionTimeout / 1000;
  return 0;
  HV_GUARD_END_PASS_INT
}

// Ends the conversation with the present client but leaves the listening socket open, so another
// one can be accepted.
void MessageSocket::serverAcceptTerm() {
  close(connection);
  remaining = held = 0;
  frameEnd = 0;
  outOfStep = false;
}

void MessageSocket::terminateSession() {
  close(connection);
  if (server) close(listening);
  remaining = held = 0;
}

// Sends all count bytes or throws int -1; a partial send just moves the offset on. The connection
// is closed on failure, since a frame cut short could not be followed by another one that the peer
// can find.
std::int32_t MessageSocket::write(const void* data, std::uint32_t count) {
  const auto* p = static_cast<const unsigned char*>(data);
  std::uint32_t sent = 0;
  int waits = 0;
  while (sent < count) {
    long r = net::send(connection, p + sent, count - sent);
    if (r > 0) {
      sent += static_cast<std::uint32_t>(r);
      waits = 0;
      continue;
    }
    // At most three waits in a row without progress, which is up to 15 seconds when no frame
    // deadline is set; a send that gets through resets the count.
    if (r < 0 && net::lastError() == net::kWouldBlock && waits < 3) {
      ++waits;
      int wait = 5000;
      if (sendEnd != 0) {
        // A client that reads its replies slowly, or not at all, holds this sender no longer than a frame.
        const std::uint64_t now = os::clock::steadyMs();
        // With 1200 ms left it waits 1200, with 8000 left it waits 5000, and once the deadline is
        // past it waits 0 and falls through to the failure below. Testing now against sendEnd
        // first keeps the unsigned difference from wrapping.
        wait = now >= sendEnd ? 0 : static_cast<int>(std::min<std::uint64_t>(sendEnd - now, 5000));
      }
      if (wait > 0 && net::waitWritable(connection, wait) == 1) continue;
    }
    errorCode = HVSOCK_TIMED_OUT;
    setError(HVSOCK_AT_SEND);
    close(connection);
    throw -1;
  }
  return static_cast<std::int32_t>(count);
}

// Returns the bytes sent with the header included, or 0 on failure. The length word counts what
// follows its own four bytes and the version byte: a body of 10 gives 19 in version 2 (9 + 10,
// return value 24) and 17 in version 1 (7 + 10, return value 22).
std::uint32_t MessageSocket::setMessage(MsgHeader& header, const void* data, std::uint32_t length) {
  HV_GUARD_BEGIN
  const std::uint8_t v = header.getVersion();
  if (v != 1 && v != 2) return 0;
  const std::uint32_t extra = v == 2 ? 9 : 7;
  // Keeps both length + extra and the returned total within 32 bits; without it a huge length
  // would wrap to a small length word.
  if (length > 0xFFFFFFFFu - extra - MsgHeader::kWireSize) return 0;
  if (length > 0 && data == nullptr) return 0;
  // One deadline covers the header and the body of this frame; 0 means none, and write then uses
  // its plain waits.
  sendEnd = frameDeadlineMs > 0 ? os::clock::steadyMs() + static_cast<std::uint64_t>(frameDeadlineMs) : 0;
  try {
    if (v == 2) {
      header.setMsgLength(length + extra);
      const auto seed =
          static_cast<std::uint16_t>(static_cast<std::uint64_t>(nowSeconds()) % hvmsg::kKeyModulus);
      header.setEncryptKey(seed);
      write(header.getHeader(), MsgHeader::kWireSize);
      if (length > 0) {
        os::clock::sleepMs(kPollMs);
        // setEncryptKey left the masked value in key for the header. The body must be scrambled
        // from the bare seed, which is what the receiver gets back in fromBuffer.
        header.key = seed;
        // Scrambling works in place, so it is done on a copy and the caller's const data stays as
        // it is.
        std::vector<unsigned char> copy(static_cast<const unsigned char*>(data),
                                        static_cast<const unsigned char*>(data) + length);
        hvmsg::scramble(copy.data(), length, header.key);
        write(copy.data(), length);
      }
    } else {
      header.setMsgLength(length + extra);
      // Version 1 has no key field: 12 bytes of header go out and the body follows unscrambled.
      write(header.getHeader(), 12);
      if (length > 0) {
        os::clock::sleepMs(kPollMs);
        write(data, length);
      }
    }
  } catch (int) {
    return 0;
  }
  clientDeadline = nowSeconds() + sessionTimeout / 1000;
  return length + (v == 2 ? MsgHeader::kWireSize : 12);
  HV_GUARD_END_PASS_INT
}

std::uint32_t MessageSocket::setMessage(MsgHeader& header, const std::string& body) {
  return setMessage(header, body.data(), static_cast<std::uint32_t>(body.size()));
}

std::uint32_t MessageSocket::SendSuccessHeader(MsgHeader& header) {
  header.setErrorCode(0);
  header.setMsgLength(0);
  return setMessage(header, nullptr, 0);
}

std::uint32_t MessageSocket::SendErrorHeader(MsgHeader& header, std::int32_t code) {
  header.setErrorCode(static_cast<std::uint32_t>(code));
  header.setMsgLength(0);
  return setMessage(header, nullptr, 0);
}

// The length set here does not reach the wire as it is: setMessage replaces it with its own length
// word, for example 100 becomes 109 in version 2.
std::uint32_t MessageSocket::SendErrorMessage(MsgHeader& header, std::int32_t code, const void* data,
                                              std::uint32_t length) {
  header.setErrorCode(static_cast<std::uint32_t>(code));
  header.setMsgLength(length);
  return setMessage(header, data, length);
}

// A header with task 0 and no body is the end mark: a server's getMessage closes the connection
// when it reads one.
std::uint32_t MessageSocket::setEndMessage() {
  MsgHeader end(2, 0, 0, 0);
  return setMessage(end, nullptr, 0);
}

// True means that all count bytes are in buffer. After false the bytes that did arrive are used
// up, so the caller has to treat the stream as broken unless it asked for a single byte.
bool MessageSocket::WaitForBytes(std::uint32_t count, std::int32_t timeoutMs, unsigned char* buffer) {
  std::uint32_t got = 0;
  // The time that has passed counts, not the number of waits: a wait ends early when bytes arrive.
  const std::uint64_t start = os::clock::steadyMs();
  if (frameEnd != 0) {
    // The signed cast turns a deadline already past into a negative number: 300 ms ahead cuts a
    // timeout of 5000 to 300, and 50 ms ago gives -50 and so a timeout of 0.
    const std::int64_t left = static_cast<std::int64_t>(frameEnd - start);
    if (left < timeoutMs) timeoutMs = left > 0 ? static_cast<std::int32_t>(left) : 0;
  }
  while (got < count) {
    long r = net::recv(connection, buffer + got, count - got);
    if (r > 0) {
      got += static_cast<std::uint32_t>(r);
      continue;
    }
    if (r == 0) {
      // A closed peer sends nothing more: waiting out the time would only hold the caller.
      errorCode = HVSOCK_NO_DATA;
      setError(HVSOCK_AT_RECEIVE);
      return false;
    }
    if (net::lastError() != net::kWouldBlock) {
      recordSystemError(HVSOCK_AT_RECEIVE, net::lastError());
      return false;
    }
    // Time is checked only after a receive has found nothing, so bytes that are already there are
    // taken even with a timeout of 0.
    if (static_cast<std::int64_t>(os::clock::steadyMs() - start) >= timeoutMs) {
      errorCode = HVSOCK_TIMED_OUT;
      setError(HVSOCK_AT_RECEIVE_TIMEOUT);
      return false;
    }
    // With a faked clock the pause goes through the clock, because the elapsed time tested above
    // is read from it.
    if (os::clock::faked())
      os::clock::sleepMs(kPollMs);
    else
      net::waitReadable(connection, kPollMs);
  }
  return true;
}

bool MessageSocket::skipBytes(std::uint32_t count, std::int32_t timeoutMs) {
  // The extra 7 are the version 1 header bytes after the first five, which its length word counts
  // too. A larger count is refused before anything is read.
  if (count > kMaxBody + 7) return false;
  if (receiveBuffer.size() < chunkSize) receiveBuffer.resize(chunkSize);
  while (count > 0) {
    const std::uint32_t n = count < chunkSize ? count : chunkSize;
    // The timeout applies to each chunk afresh; it is frameEnd, when set, that bounds the whole
    // skip. The bytes land in receiveBuffer and are overwritten by the next chunk.
    if (!WaitForBytes(n, timeoutMs, receiveBuffer.data())) return false;
    count -= n;
  }
  return true;
}

// On success it returns 14, with remaining and the header's length both set to the body size and
// frameEnd still running if there is a body. Each failure throws int -1, and getMessage turns the
// recorded ones into a return value.
std::int32_t MessageSocket::readHeader(MsgHeader& header, std::int32_t timeoutMs) {
  unsigned char b[MsgHeader::kWireSize];
  frameEnd = 0;
  tooLong = false;
  // A frame that cannot be read on ends its connection: nothing after it could be found in step.
  auto dropFrame = [&] {
    remaining = held = 0;
    frameEnd = 0;
    close(connection);
  };
  // Waiting for a first byte is waiting for a request: the stream stays in step when none comes. From the
  // first byte on the frame is bound by its deadline, and one cut short leaves the stream out of step.
  if (!WaitForBytes(1, timeoutMs, b)) {
    remaining = held = 0;
    throw -1;
  }
  if (frameDeadlineMs > 0) frameEnd = os::clock::steadyMs() + static_cast<std::uint64_t>(frameDeadlineMs);
  if (!WaitForBytes(4, timeoutMs, b + 1)) {
    dropFrame();
    throw -1;
  }
  // Only version 2 gives 14; version 1 gives 12 and unknown versions give -1, so both take this
  // branch.
  if (getHeaderSize(b[4]) != static_cast<std::int32_t>(MsgHeader::kWireSize)) {
    // A version-1 frame is passed over whole (its length word counts the bytes after these five), so the
    // caller's refusal is followed by the next request's own header, not by the rest of this frame; one that
    // cannot be passed over leaves the stream out of step and ends the connection. The length word of any
    // other version cannot be trusted: the caller may answer, then the conversation ends.
    const bool passedOver = b[4] == 1 && skipBytes(getBig32(b), timeoutMs);
    frameEnd = 0;
    errorCode = HVMSGHDR_INVALID_VERSION;
    errorText = statusText(HVMSGHDR_INVALID_VERSION);
    header.FiveBytesFromBuffer(b);
    header.setMsgLength(getBig32(b));
    // The caller may reuse this header for its answer, and setMessage sends nothing for versions
    // other than 1 and 2, so a frame of version 7 is answered as version 2.
    header.setVersion(b[4] == 1 ? 1 : 2);
    setError(HVSOCK_AT_HEADER);
    if (b[4] != 1) {
      logRefusedFrame("refused a frame of version " + std::to_string(b[4]));
      // The connection stays open for the caller's answer; the next getMessage sees the mark and
      // closes it.
      outOfStep = true;
    }
    if (b[4] == 1 && !passedOver) {
      remaining = held = 0;
      close(connection);
    }
    throw -1;
  }
  if (!WaitForBytes(9, timeoutMs, b + 5)) {
    dropFrame();
    throw -1;
  }
  const std::uint32_t lengthWord = getBig32(b);
  // A word of 9 is an empty body and 109 a body of 100. Testing for less than 9 first keeps the
  // unsigned subtraction from wrapping to a huge size.
  if (lengthWord < 9 || lengthWord - 9 > kMaxBody) {
    // A length that cannot be right ends the connection before anything is read past the header.
    logRefusedFrame("refused a frame with length word " + std::to_string(lengthWord));
    errorCode = HVSOCK_READHEADER_ERROR;
    setError(HVSOCK_AT_HEADER);
    dropFrame();
    throw -1;
  }
  if (lengthWord - 9 > bodyLimit) {
    // Refused before its body is read: however slowly the body comes, the caller learns it at once.
    header.fromBuffer(b);
    header.setMsgLength(lengthWord - 9);
    tooLong = true;
    errorCode = HVSOCK_READHEADER_ERROR;
    setError(HVSOCK_AT_HEADER);
    dropFrame();
    throw -1;
  }
  header.fromBuffer(b);
  remaining = lengthWord - 9;
  // Without a body the frame is complete here; a deadline left standing would cut short the wait
  // for the next request.
  if (remaining == 0) frameEnd = 0;
  header.setMsgLength(remaining);
  return static_cast<std::int32_t>(MsgHeader::kWireSize);
}

void MessageSocket::failBody() {
  remaining = held = 0;
  frameEnd = 0;
  close(connection);
  throw -1;
}

// Fetches the next part of the body: with 10000 bytes remaining and a chunk of 8192 the first call
// reads 8192 and a later one 1808. It sets held but leaves remaining alone, since remaining goes
// down only when getMessage hands bytes over.
void MessageSocket::receiveChunk(MsgHeader& header, std::int32_t timeoutMs) {
  const std::uint32_t n = remaining < chunkSize ? remaining : chunkSize;
  if (receiveBuffer.size() < n) receiveBuffer.resize(chunkSize);
  const std::uint32_t before = errorsRecorded;
  if (!WaitForBytes(n, timeoutMs, receiveBuffer.data())) {
    // WaitForBytes may already have recorded the exact cause; the general error is set only when
    // the counter shows that it has not.
    if (errorsRecorded == before) {
      errorCode = HVSOCK_WAITFORBYTES_ERROR;
      setError(HVSOCK_AT_RECEIVE);
    }
    failBody();
  }
  // The key comes from the header that readHeader filled, so the caller must pass the same header
  // object until the whole body is read.
  hvmsg::scramble(receiveBuffer.data(), n, header.key);
  held = n;
}

// Returns 0 when the message is complete and HVSOCK_MORE_DATA while some of it is left.
// Throughout, remaining counts the body bytes not yet handed over, including the held ones that
// already sit in receiveBuffer. A body of 10000 with chunk and size 8192 gives 8192 bytes and
// HVSOCK_MORE_DATA, then 1808 bytes and 0.
std::int32_t MessageSocket::getMessage(MsgHeader& header, void* buffer, std::uint32_t size,
                                       std::uint32_t& received, std::int32_t timeoutSeconds) {
  HV_GUARD_BEGIN
  const std::int32_t timeoutMs = timeoutSeconds == -1 ? 5000 : timeoutSeconds * 1000;
  received = 0;
  // The last frame had an unknown version. The caller has had its chance to answer, and the next
  // header could not be found, so the connection ends here.
  if (outOfStep) {
    outOfStep = false;
    errorCode = HVMSGHDR_INVALID_VERSION;
    setError(HVSOCK_AT_HEADER);
    remaining = held = 0;
    close(connection);
    throw -1;
  }
  if (remaining == 0) {
    const std::uint32_t before = errorsRecorded;
    try {
      readHeader(header, timeoutMs);
    } catch (int) {
      remaining = held = 0;
      if (errorsRecorded == before) {
        errorCode = HVSOCK_READHEADER_ERROR;
        setError(HVSOCK_AT_HEADER);
        close(connection);
        throw;
      }
      // Stands for each header failure that was recorded, a plain time-out or a closed peer
      // included; errorCode holds the actual cause.
      return HVMSGHDR_INVALID_VERSION;
    }
    // The end mark that setEndMessage sends. The caller gets 0 with nothing received, the same as
    // for an empty message, but the connection is now closed.
    if (server && header.getTaskId() == 0 && remaining == 0) {
      header.setMsgLength(0);
      close(connection);
      remaining = held = 0;
      return 0;
    }
    if (remaining == 0) return 0;
  }
  if (held == 0) receiveChunk(header, timeoutMs);
  auto* out = static_cast<unsigned char*>(buffer);
  if (held <= size) {
    if (held) std::memcpy(out, receiveBuffer.data(), held);
    remaining -= held;
    received = held;
    if (remaining > 0) {
      // The next chunk is fetched before returning, so held is not 0 when the caller comes back.
      // If the fetch fails it throws, although buffer and received are already filled.
      receiveChunk(header, timeoutMs);
      return HVSOCK_MORE_DATA;
    }
    held = 0;
    frameEnd = 0;
    return 0;
  }
  if (size) std::memcpy(out, receiveBuffer.data(), size);
  // A buffer smaller than the held bytes takes the front and the rest moves down: with held 100
  // and size 30, 30 are copied, 70 move to the start, and the next call serves them without
  // reading the socket. The ranges can overlap, hence memmove.
  std::memmove(receiveBuffer.data(), receiveBuffer.data() + size, held - size);
  held -= size;
  remaining -= size;
  received = size;
  return HVSOCK_MORE_DATA;
  HV_GUARD_END_PASS_INT
}

std::int32_t MessageSocket::getMessage(MsgHeader& header, void* buffer, std::uint32_t size,
                                       std::uint32_t& received) {
  return getMessage(header, buffer, size, received, 5);
}

std::int32_t MessageSocket::getMessage(MsgHeader& header, void* buffer, std::uint32_t size,
                                       std::uint32_t& received, std::int32_t timeoutSeconds,
                                       std::uint32_t& remainingOut) {
  std::int32_t r = getMessage(header, buffer, size, received, timeoutSeconds);
  // Bytes of this body still to be handed over; 0 once the message is complete.
  remainingOut = remaining;
  return r;
}

std::int32_t MessageSocket::MsgSocketGetHostName(std::string& name) {
  name = net::hostName();
  return name.empty() ? 0 : 1;
}

// ---- free functions

std::int32_t hvsock_setNonblock(int s) {
  return net::setNonBlocking(s, true) ? 1 : 0;
}
std::int32_t hvsock_setReuse(int s) {
  return net::setReuseAddress(s) ? 1 : 0;
}

std::string ConvertHostToSocket(std::string& text, std::uint32_t) {
  return text;
}
std::string ConvertSocketToHost(std::string& text, std::uint32_t) {
  return text;
}

namespace {
char* copyWithNul(const char* text, std::uint32_t length, char* buffer, std::uint32_t bufferSize) {
  if (buffer == nullptr || bufferSize == 0) return buffer;
  // One byte is kept for the NUL: a text of 10 in a buffer of 8 gives 7 characters and the NUL.
  std::uint32_t n = length < bufferSize - 1 ? length : bufferSize - 1;
  // Never read past the text's own NUL, whatever length the caller gives.
  n = text == nullptr ? 0 : static_cast<std::uint32_t>(strnlen(text, n));
  // memmove lets the caller convert a text in its own buffer.
  if (n) std::memmove(buffer, text, n);
  buffer[n] = '\0';
  return buffer;
}
}  // namespace

char* ConvHostToSocket(const char* text, std::uint32_t length, char* buffer, std::uint32_t bufferSize) {
  return copyWithNul(text, length, buffer, bufferSize);
}
char* ConvSocketToHost(const char* text, std::uint32_t length, char* buffer, std::uint32_t bufferSize) {
  return copyWithNul(text, length, buffer, bufferSize);
}
