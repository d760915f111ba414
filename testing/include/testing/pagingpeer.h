// A paging server on a loopback port for tests: it takes page requests in the paging protocol (eleven
// fixed-size text slots), keeps each decoded, and answers every one with the reply text it was given.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace hvtest {

struct PageSeen {
  std::string version, commPort, pagingNumber, portSpeed, pagerId, initString, dialType, message, password,
      dialAttempts, termination;
};

class PagingPeer {
 public:
  explicit PagingPeer(std::string reply = "PAGE ROUTED");
  ~PagingPeer();
  PagingPeer(const PagingPeer&) = delete;
  PagingPeer& operator=(const PagingPeer&) = delete;

  std::uint16_t port() const { return port_; }
  // Waits until at least `count` requests arrived (at most ms); the requests so far.
  std::vector<PageSeen> waitFor(std::size_t count, int ms = 8000);
  std::vector<PageSeen> seen();

 private:
  void serve();
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::string reply_;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::vector<PageSeen> seen_;
  std::thread thread_;
};

}  // namespace hvtest
