// qlogasio <socket path> <transcript path>: the server's logging child. Console lines arrive in datagrams on
// a Unix socket; each line is appended to the transcript behind the default time text. Standard input is a
// pipe whose write end the server holds: its end of file means the server is gone, and the program drains and
// exits.
#include <fcntl.h>
#include <poll.h>
#include <quillo/nquillo.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "admin/serverlog.h"
#include "os/fd.h"

namespace {

using os::Fd;

// The default time text of now, behind which a line goes. It tells the second: the text of the second
// before is used again, so that a line costs no conversion of the time.
const std::string& stamp() {
  static TIMEDATE last{QTIME_NO_TIME, 0};
  static std::string text;
  TIMEDATE now;
  qcTimeNow(&now);
  if (now.hi == last.hi && now.lo / 100 == last.lo / 100) return text;
  char buf[80] = {};
  uint16_t len = 0;
  text = ConvertTIMEDATEToText(nullptr, nullptr, &now, buf, sizeof buf, &len)
             ? std::string()
             : std::string(buf, len < sizeof buf ? len : sizeof buf - 1);
  last = text.empty() ? TIMEDATE{QTIME_NO_TIME, 0} : now;
  return text;
}

bool writeAll(int out, const std::string& rec) {
  size_t off = 0;
  while (off < rec.size()) {
    ssize_t w = ::write(out, rec.data() + off, rec.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += static_cast<size_t>(w);
  }
  return true;
}

// Appends the lines of the datagrams waiting on the socket, those read together in one write behind the time
// text of their reading; returns false when the transcript cannot be written.
bool drain(int sock, int out) {
  constexpr int kBatch = 64;
  // kept from call to call: a wake-up costs no allocation
  static std::vector<char> buf(65536);
  static std::string rec;
  for (;;) {
    rec.clear();
    const std::string* now = nullptr;
    ssize_t n = 0;
    for (int got = 0; got < kBatch && (n = ::recv(sock, buf.data(), buf.size(), MSG_DONTWAIT)) >= 0; ++got) {
      if (!now) now = &stamp();
      for (std::string_view line : quillo::admin::transcriptLines({buf.data(), static_cast<size_t>(n)}))
        rec.append(*now).append(" ").append(line).push_back('\n');
    }
    const int err = errno;
    if (!writeAll(out, rec)) return false;
    if (n < 0) return err == EAGAIN || err == EWOULDBLOCK || err == EINTR;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: qlogasio <socket path> <transcript path>\n");
    return 1;
  }
  ::signal(SIGPIPE, SIG_IGN);
  std::string sockPath = argv[1];
  sockaddr_un addr{};
  if (sockPath.empty() || sockPath.size() >= sizeof addr.sun_path) {
    std::fprintf(stderr, "qlogasio: socket path too long: %s\n", sockPath.c_str());
    return 1;
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, sockPath.c_str(), sockPath.size() + 1);

  Fd out(::open(argv[2], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0660));
  if (out.get() < 0) {
    std::fprintf(stderr, "qlogasio: cannot open %s: %s\n", argv[2], std::strerror(errno));
    return 1;
  }
  Fd sock(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return 1;
  ::unlink(sockPath.c_str());  // a crashed server's socket
  if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::fprintf(stderr, "qlogasio: cannot bind %s: %s\n", sockPath.c_str(), std::strerror(errno));
    return 1;
  }
  ::chmod(sockPath.c_str(), 0660);

  int rc = 0;
  for (;;) {
    pollfd p[2] = {{sock.get(), POLLIN, 0}, {0, POLLIN, 0}};
    int n = ::poll(p, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      rc = 1;
      break;
    }
    if ((p[0].revents & POLLIN) && !drain(sock.get(), out.get())) {
      rc = 1;
      break;
    }
    if (p[1].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) {
      char c[64];
      ssize_t r = (p[1].revents & POLLNVAL) ? 0 : ::read(0, c, sizeof c);
      if (r <= 0 && !(r < 0 && errno == EINTR)) {
        drain(sock.get(), out.get());
        break;
      }
    }
  }
  ::unlink(sockPath.c_str());
  return rc;
}
