/*
 * Plays a server on loopback that handles one client at a time. Its thread reads a request of up
 * to 1536 bytes, cuts it into eleven text slots, stores them and answers with a fixed 512-byte
 * reply. The constructor starts the thread once the port is known, and the destructor stops and
 * joins it before closing the listener. Tests get copies of the stored requests through seen or
 * waitFor, with lock_ guarding the list.
 */
#include "testing/pagingpeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <cstring>

#include "os/net.h"

namespace net = os::net;

namespace hvtest {
namespace {
// Slot widths in wire order. They add up to kWire, and the slots start at 0, 64, 128, 192, 256,
// 512, 768, 832, 1344, 1408 and 1472.
constexpr std::uint32_t kSlots[] = {64, 64, 64, 64, 256, 256, 64, 512, 64, 64, 64};
constexpr std::uint32_t kWire = 1536;
constexpr std::uint32_t kReply = 512;

std::string slotText(const std::string& wire, std::uint32_t offset, std::uint32_t size) {
  // A short request loses only the slots it does not fully cover: 300 bytes give the first four,
  // and the fifth, which needs 512, is missing.
  if (wire.size() < offset + size) return "<missing>";
  // strnlen keeps a slot that is full to its last byte, and so has no terminator, from running
  // into the next.
  return std::string(wire.c_str() + offset, strnlen(wire.c_str() + offset, size));
}
}  // namespace

PagingPeer::PagingPeer(std::string reply) : reply_(std::move(reply)) {
  listener_ = net::tcp();
  net::setReuseAddress(listener_);
  net::bind(listener_, htonl(INADDR_LOOPBACK), 0);
  net::listen(listener_, 8);
  port_ = net::localPort(listener_);
  thread_ = std::thread([this] { serve(); });
}

PagingPeer::~PagingPeer() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  net::close(listener_);
}

void PagingPeer::serve() {
  while (!stop_) {
    // The short wait lets an idle thread notice stop_ within about 50 ms.
    if (net::waitReadable(listener_, 50) != 1) continue;
    int c = net::accept(listener_);
    if (c < 0) continue;
    std::string wire(kWire, '\0');
    std::uint32_t got = 0;
    while (got < kWire && net::waitReadable(c, 5000) == 1) {
      long r = net::recv(c, wire.data() + got, kWire - got);
      if (r <= 0) break;
      got += static_cast<std::uint32_t>(r);
    }
    wire.resize(got);
    std::string fields[11];
    std::uint32_t off = 0;
    for (int i = 0; i < 11; ++i) {
      fields[i] = slotText(wire, off, kSlots[i]);
      off += kSlots[i];
    }
    {
      std::lock_guard<std::mutex> hold(lock_);
      // Stored before the answer goes out, so a client that has its reply can already find the
      // request in seen.
      seen_.push_back({fields[0], fields[1], fields[2], fields[3], fields[4], fields[5], fields[6], fields[7],
                       fields[8], fields[9], fields[10]});
    }
    std::string answer(kReply, '\0');
    // Longer replies are cut at 511 bytes, which leaves at least one terminating zero.
    std::memcpy(answer.data(), reply_.data(), std::min<std::size_t>(reply_.size(), kReply - 1));
    net::send(c, answer.data(), answer.size());
    net::waitReadable(c, 2000);  // until the client closes
    net::close(c);
  }
}

std::vector<PageSeen> PagingPeer::waitFor(std::size_t count, int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      // At the deadline the list may hold fewer than count entries, so the caller must check its
      // size.
      if (seen_.size() >= count || std::chrono::steady_clock::now() >= end) return seen_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::vector<PageSeen> PagingPeer::seen() {
  std::lock_guard<std::mutex> hold(lock_);
  return seen_;
}

}  // namespace hvtest
