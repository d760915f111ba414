// A stand-in for the event console's server on a loopback address: it reads the client's packets
// (gateway/evcpacket.h) into event texts, one connection or many, and can refuse connections, close a
// connection in the middle of an event, and register its port with the portmapper.
//
//   hvtest::EventConsolePeer peer;                      // 127.0.0.1, a free port
//   config << "ServerLocation=127.0.0.1\nServerPort=" << peer.port() << "\n";
//   ... put two events ...
//   std::vector<std::string> got = peer.waitFor(2);    // their texts, in arrival order
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace hvtest {

class EventConsolePeer {
 public:
  // Listens on `address` (a loopback address such as 127.0.0.2 for a second server) and `port` (0: free).
  explicit EventConsolePeer(std::string address = "127.0.0.1", std::uint16_t port = 0);
  // Unregisters from the portmapper when it registered, stops serving.
  ~EventConsolePeer();
  EventConsolePeer(const EventConsolePeer&) = delete;
  EventConsolePeer& operator=(const EventConsolePeer&) = delete;

  const std::string& address() const { return address_; }
  std::uint16_t port() const { return port_; }
  // False when the address or port could not be taken.
  bool listening() const { return listener_ >= 0; }

  // Stops listening and closes the open connections (what they held unread is lost, so wait for the events
  // first): connections to the port are refused from now on.
  void refuse();
  // Listens again on the same port; false when it cannot.
  bool listen();
  // The `nth` event from now (1 for the next) is not taken: once its header is in, the peer closes that
  // connection, so the client's next send finds it broken.
  void closeDuringEvent(std::size_t nth);

  // Registers the port for the console's program (version 1, TCP) with the portmapper of this machine,
  // replacing an earlier registration of it; false when no portmapper takes it.
  bool registerWithPortmapper();
  void unregister();

  // The event texts read whole so far, in arrival order.
  std::vector<std::string> events() const;
  // Waits until at least `count` events arrived (at most `ms` real milliseconds); the events so far.
  std::vector<std::string> waitFor(std::size_t count, int ms = 30000) const;
  // Connections accepted so far; events cut by closeDuringEvent; packets whose header was wrong.
  std::size_t connections() const;
  std::size_t cutEvents() const;
  std::vector<std::string> errors() const;

 private:
  struct Connection {
    int fd;
    std::string pending;   // bytes of the packet being read
    bool counted = false;  // its header was seen
  };
  void serve();
  // Reads what `c` has; false when the connection is to be closed.
  bool take(Connection& c);
  void closeAll();

  std::string address_;
  std::uint32_t ipv4_ = 0;
  std::uint16_t port_ = 0;
  int listener_ = -1;
  bool registered_ = false;
  std::atomic<bool> stop_{false};
  mutable std::mutex lock_;
  std::vector<Connection> connections_;
  std::vector<std::string> events_, errors_;
  std::size_t accepted_ = 0, cut_ = 0, cutCountdown_ = 0;
  std::thread thread_;
};

}  // namespace hvtest
