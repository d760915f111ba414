// Hostile clients for the tests of request servers: connections that never send, a sender that drips its
// bytes, and the time a good client takes beside them. Loopback only; every client ends with its object.
//
//   hvtest::SilentClients silent("127.0.0.1", port, 4);        // four connections that never send
//   hvtest::Dripper drip("127.0.0.1", port, request, 1000);    // one byte a second from its own thread
//   const std::uint64_t ms = hvtest::elapsedMs([&] { EXPECT_EQ(ask(port, "key"), "2"); });
//   EXPECT_LE(ms, usual + bound);
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace hvtest {

// Connections opened all at once that send nothing until the object goes. Opening waits at most
// `connectMs` in all: a server whose backlog is full leaves some unconnected.
class SilentClients {
 public:
  SilentClients(const std::string& host, std::uint16_t port, int count, int connectMs = 5000);
  ~SilentClients();
  SilentClients(const SilentClients&) = delete;
  SilentClients& operator=(const SilentClients&) = delete;
  // How many connected.
  int connected() const;
  // How many of the connected ones the server has closed (end of stream or reset) by now; looks without
  // waiting.
  int closedByServer() const;

 private:
  std::vector<int> fds_;
};

// One connection that sends `bytes` `step` at a time, every `intervalMs`, from its own thread, until all are
// sent, the server closes, or the object goes (which closes the connection). The first `atOnce` bytes go
// together (a frame's header, so that a server waits on its body).
class Dripper {
 public:
  Dripper(const std::string& host, std::uint16_t port, std::string bytes, int intervalMs,
          std::size_t atOnce = 0, std::size_t step = 1);
  ~Dripper();
  Dripper(const Dripper&) = delete;
  Dripper& operator=(const Dripper&) = delete;
  bool connected() const { return fd_ >= 0; }
  // Bytes sent so far.
  std::size_t sent() const { return sent_.load(); }
  // True once a send failed or the server closed the connection.
  bool closedByServer() const { return closed_.load(); }

 private:
  void run(std::string bytes, int intervalMs, std::size_t atOnce, std::size_t step);

  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<bool> closed_{false};
  std::atomic<std::size_t> sent_{0};
  std::thread thread_;
};

// Real milliseconds that `work` took.
std::uint64_t elapsedMs(const std::function<void()>& work);

}  // namespace hvtest
