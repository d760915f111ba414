// protocol: one request per connection; a frame is a big-endian u32 length and UTF-8 fields separated by
// 0x1F. Lengths are checked before anything is read into memory.
#include <arpa/inet.h>

#include <chrono>
#include <cstring>

#include "net/net.h"
#include "os/net.h"
#include "os/text.h"
#include "runtime/runtime.h"

namespace quillo::net {

namespace {

using Clock = std::chrono::steady_clock;

int remainingMs(Clock::time_point deadline) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return ms < 0 ? 0 : static_cast<int>(ms);
}

// 1 all read, 0 the peer closed first, -1 time-out, -2 error.
int readAll(int fd, char* out, size_t n, Clock::time_point deadline) {
  size_t got = 0;
  while (got < n) {
    int w = os::net::waitReadable(fd, remainingMs(deadline));
    if (w == 0) return -1;
    if (w < 0) return -2;
    long r = os::net::recv(fd, out + got, n - got);
    if (r == 0) return 0;
    if (r < 0) {
      if (os::net::lastError() == os::net::kInterrupted || os::net::lastError() == os::net::kWouldBlock)
        continue;
      return -2;
    }
    got += static_cast<size_t>(r);
  }
  return 1;
}

struct SocketGuard {
  os::net::Socket s = os::net::kInvalid;
  ~SocketGuard() {
    if (s != os::net::kInvalid) os::net::close(s);
  }
};

}  // namespace

bool sendFrame(int fd, const std::vector<std::string>& fields, int timeoutMs) {
  std::string payload;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) payload += kSep;
    payload += fields[i];
  }
  if (payload.size() > kMaxFrame) return false;
  uint32_t len = htonl(static_cast<uint32_t>(payload.size()));
  std::string frame(reinterpret_cast<const char*>(&len), 4);
  frame += payload;
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  size_t done = 0;
  while (done < frame.size()) {
    int w = os::net::waitWritable(fd, remainingMs(deadline));
    if (w <= 0) return false;
    long n = os::net::send(fd, frame.data() + done, frame.size() - done);
    if (n < 0) {
      if (os::net::lastError() == os::net::kInterrupted || os::net::lastError() == os::net::kWouldBlock)
        continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

FrameResult recvFrame(int fd, std::vector<std::string>& fields, int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  unsigned char head[4];
  int r = readAll(fd, reinterpret_cast<char*>(head), 4, deadline);
  if (r == -1) return FrameResult::TimedOut;
  if (r == 0) return FrameResult::Closed;
  if (r < 0) return FrameResult::Bad;
  uint32_t len = (uint32_t{head[0]} << 24) | (uint32_t{head[1]} << 16) | (uint32_t{head[2]} << 8) | head[3];
  if (len > kMaxFrame) return FrameResult::Bad;
  std::string payload(len, '\0');
  if (len) {
    r = readAll(fd, payload.data(), len, deadline);
    if (r == -1) return FrameResult::TimedOut;
    if (r <= 0) return FrameResult::Bad;  // a short frame
  }
  fields = os::text::split(payload, kSep);
  return FrameResult::Ok;
}

QSTATUS request(std::string_view server, const std::string& verb, const std::vector<std::string>& args,
                int timeoutMs, std::vector<std::string>& results) {
  results.clear();
  Registration reg;
  if (QSTATUS st = resolveServer(server, reg)) return st;
  if (timeoutMs <= 0) timeoutMs = static_cast<int>(rt::settingLong("NetTimeout", 10000));
  if (timeoutMs <= 0) timeoutMs = 10000;
  auto ip = os::net::resolveIPv4(reg.address);
  if (!ip) return QERR_SERVER_NOT_RESPONDING;
  SocketGuard sock;
  sock.s = os::net::tcp();
  if (sock.s == os::net::kInvalid) return QERR_SERVER_NOT_RESPONDING;
  if (!os::net::connect(sock.s, *ip, reg.port, timeoutMs)) {
    return os::net::lastError() == os::net::kTimedOut ? QERR_REMOTE_GONE : QERR_SERVER_NOT_RESPONDING;
  }
  std::vector<std::string> req{kMagic, reg.token, rt::identity(), verb};
  req.insert(req.end(), args.begin(), args.end());
  if (!sendFrame(sock.s, req, timeoutMs)) return QERR_REMOTE_GONE;
  std::vector<std::string> reply;
  switch (recvFrame(sock.s, reply, timeoutMs)) {
    case FrameResult::Ok:
      break;
    case FrameResult::TimedOut:
    case FrameResult::Closed:
      return QERR_REMOTE_GONE;
    case FrameResult::Bad:
      return QERR_BAD_REPLY;
  }
  const std::string& s = reply[0];
  if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string::npos)
    return QERR_BAD_REPLY;
  unsigned long status = std::stoul(s);
  if (status > 0xffff) return QERR_BAD_REPLY;
  results.assign(reply.begin() + 1, reply.end());
  return static_cast<QSTATUS>(status);
}

}  // namespace quillo::net
