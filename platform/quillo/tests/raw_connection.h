// A test's own connection to a server's port, written and read byte for byte as the test says: requests
// split or sent ahead of their replies, replies read one after another however they arrive. Waits are for
// what must come, with a margin for loaded machines.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "net/net.h"
#include "os/net.h"

namespace qtest {

class RawConnection {
 public:
  static constexpr int kWaitMs = 30000;

  explicit RawConnection(uint16_t port) : s_(os::net::tcp()) {
    ok_ = os::net::connect(s_, htonl(INADDR_LOOPBACK), port, kWaitMs);
    os::net::setNoDelay(s_);
  }
  ~RawConnection() { os::net::close(s_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  bool ok() const { return ok_; }
  // This end's port on loopback.
  uint16_t localPort() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    return ::getsockname(s_, reinterpret_cast<sockaddr*>(&a), &len) == 0 ? ntohs(a.sin_port) : 0;
  }

  // The bytes, all of them, waiting for room as long as it takes; false when the server has closed.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      long n = ::send(s_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // The next reply's fields ({"no reply"} when none comes whole); replies to requests sent ahead may come in
  // the same read and wait for the next call.
  std::vector<std::string> reply() {
    quillo::net::FrameAssembler a;
    for (;;) {
      received_.erase(0, a.feed(received_.data(), received_.size()));
      std::vector<std::string> fields;
      if (a.state() == quillo::net::FrameAssembler::State::Done && a.fields(fields)) return fields;
      char chunk[16384];
      long n = os::net::waitReadable(s_, kWaitMs) == 1 ? ::recv(s_, chunk, sizeof chunk, 0) : -1;
      if (n <= 0 || a.state() == quillo::net::FrameAssembler::State::Bad) return {"no reply"};
      received_.append(chunk, static_cast<size_t>(n));
    }
  }
  // The server closed it: the end of its bytes, or a reset.
  bool closedByServer() {
    char c;
    return os::net::waitReadable(s_, kWaitMs) == 1 && ::recv(s_, &c, 1, 0) <= 0;
  }

 private:
  os::net::Socket s_;
  bool ok_ = false;
  std::string received_;
};

}  // namespace qtest
