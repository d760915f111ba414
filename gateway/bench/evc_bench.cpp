// The event-console client's hot paths against hand-written baselines in the same run:
// - 10,000 puts of 600-byte events through three send filters to a loopback sink on one connection
//   (connection-oriented), against a loop that sends the same packets on one socket by hand; the time runs
//   until the sink has read every byte.
// - 10,000 cache writes of 600-byte events at the 64 KB bound (a cut every fourteen writes or so), against
//   an append and cut of the same file by hand.
// Fifteen rounds, the client and its baseline taking turns to go first; the times are medians, the ratio the
// median of the rounds' ratios (the client's over the baseline's).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "gateway/evccache.h"
#include "gateway/evcclient.h"
#include "gateway/evcconfig.h"
#include "gateway/evcpacket.h"
#include "gateway/evctext.h"
#include "os/net.h"

namespace {
constexpr int kEvents = 10000, kRuns = 15;
constexpr std::size_t kEventBytes = 600;

std::string eventText(int n) {
  evc::EventFields f;
  f.eventClass = "HV_FILE_EVENT";
  f.subSource = "Monitor";
  f.hostName = "mail1";
  f.severity = "CRITICAL";
  f.status = "OPEN";
  f.message = "event " + std::to_string(n) + " ";
  f.slots = "file='/data/mail.qsf';\n";
  std::string text = evc::eventText(f);
  f.message += std::string(kEventBytes - text.size(), '.');
  return evc::eventText(f);
}

double seconds(const std::chrono::steady_clock::time_point& t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A loopback listener that reads and drops every byte of its connections, counting them. It never sleeps
// while a connection is open, so neither side pays for waking the other and the figure is the sender's.
class Sink {
 public:
  Sink() {
    listener_ = os::net::tcp();
    os::net::bind(listener_, htonl(INADDR_LOOPBACK), 0);
    os::net::listen(listener_, 8);
    os::net::setNonBlocking(listener_, true);
    port_ = os::net::localPort(listener_);
    thread_ = std::thread([this] { serve(); });
  }
  ~Sink() {
    stop_ = true;
    thread_.join();
    os::net::close(listener_);
  }
  std::uint16_t port() const { return port_; }
  void waitFor(std::uint64_t bytes) const {
    while (received_.load() < bytes) std::this_thread::yield();
  }
  void reset() { received_ = 0; }

 private:
  void serve() {
    std::vector<int> open;
    std::vector<char> buffer(1 << 16);
    while (!stop_) {
      if (const int c = os::net::accept(listener_); c >= 0) {
        os::net::setNonBlocking(c, true);
        open.push_back(c);
      }
      if (open.empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      for (std::size_t i = open.size(); i-- > 0;) {
        const long n = os::net::recv(open[i], buffer.data(), buffer.size());
        if (n > 0) {
          received_ += static_cast<std::uint64_t>(n);
        } else if (n == 0 || os::net::lastError() != os::net::kWouldBlock) {
          os::net::close(open[i]);
          open.erase(open.begin() + static_cast<long>(i));
        }
      }
    }
    for (int c : open) os::net::close(c);
  }
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> received_{0};
  std::thread thread_;
};

std::uint64_t packetBytes(const std::vector<std::string>& events) {
  std::uint64_t n = 0;
  for (const std::string& e : events) n += evc::packet::kHeaderSize + e.size();
  return n;
}

double throughClient(Sink& sink, const std::vector<std::string>& events, const std::string& dir) {
  evc::configuration().readText("ServerLocation=127.0.0.1\nServerPort=" + std::to_string(sink.port()) +
                                    "\nConnectionMode=co\nFilter:Class=HV_DATABASE_EVENT\n"
                                    "Filter:Class=HV_FILE_EVENT;severity=FATAL\nFilter:hostname=mail2\n"
                                    "BufEvtPath=" +
                                    dir + "/cache.dat\n",
                                nullptr);
  sink.reset();
  auto h = evc::Handle::create(nullptr, 0, 0, evc::Mode::FromConfiguration);
  if (!h || !h->connected()) std::abort();
  const auto t0 = std::chrono::steady_clock::now();
  for (const std::string& e : events)
    if (h->put(e) != static_cast<long>(e.size())) std::abort();
  sink.waitFor(packetBytes(events));
  return seconds(t0);
}

// The same packets written by hand on one connection.
double byHand(Sink& sink, const std::vector<std::string>& events) {
  sink.reset();
  const int s = os::net::tcp();
  if (!os::net::connect(s, htonl(INADDR_LOOPBACK), sink.port())) std::abort();
  os::net::setNoDelay(s);
  std::vector<unsigned char> packet;
  const auto t0 = std::chrono::steady_clock::now();
  for (const std::string& e : events) {
    packet.resize(evc::packet::kHeaderSize + e.size());
    evc::packet::writeHeader(static_cast<std::uint32_t>(e.size()), packet.data());
    std::memcpy(packet.data() + evc::packet::kHeaderSize, e.data(), e.size());
    for (std::size_t done = 0; done < packet.size();) {
      const long n = os::net::send(s, packet.data() + done, packet.size() - done);
      if (n < 0) std::abort();
      done += static_cast<std::size_t>(n);
    }
  }
  sink.waitFor(packetBytes(events));
  const double t = seconds(t0);
  os::net::close(s);
  return t;
}

double cacheWrites(const std::vector<std::string>& events, const std::string& dir) {
  const std::string path = dir + "/client/cache.dat";
  evc::configuration().readText("BufEvtPath=" + path + "\n", nullptr);
  std::filesystem::remove(path);
  const auto t0 = std::chrono::steady_clock::now();
  for (const std::string& e : events)
    if (evc::cacheWrite(e) != static_cast<long>(e.size())) std::abort();
  return seconds(t0);
}

// The bounded append written by hand: open, size, cut the oldest 8 KB and the event at the mark when the
// event would pass 64 KB, append, close.
double cacheByHand(const std::vector<std::string>& events, const std::string& dir) {
  const std::string path = dir + "/hand.dat";
  std::filesystem::remove(path);
  constexpr off_t kMax = 64 << 10, kShrink = 8 << 10;
  std::vector<char> block(kShrink);
  const auto t0 = std::chrono::steady_clock::now();
  for (const std::string& e : events) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0660);
    struct stat st {};
    ::fstat(fd, &st);
    off_t size = st.st_size;
    if (size + static_cast<off_t>(e.size()) > kMax) {
      off_t keep = size;
      for (off_t at = kShrink; at < size;) {
        const ssize_t n = ::pread(fd, block.data(), block.size(), at);
        if (n <= 0) break;
        const void* t = std::memchr(block.data(), '\x01', static_cast<std::size_t>(n));
        if (t) {
          keep = at + (static_cast<const char*>(t) - block.data()) + 1;
          break;
        }
        at += n;
      }
      off_t to = 0;
      for (off_t from = keep; from < size;) {
        const ssize_t n = ::pread(fd, block.data(), block.size(), from);
        if (n <= 0) break;
        ::pwrite(fd, block.data(), static_cast<std::size_t>(n), to);
        from += n;
        to += n;
      }
      ::ftruncate(fd, to);
      size = to;
    }
    if (::pwrite(fd, e.data(), e.size(), size) != static_cast<ssize_t>(e.size())) std::abort();
    ::close(fd);
  }
  return seconds(t0);
}
}  // namespace

int main() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "evcbenchXXXXXX").string();
  const char* dir = mkdtemp(tmpl.data());
  if (dir == nullptr) return 1;
  std::vector<std::string> events;
  for (int i = 0; i < kEvents; ++i) events.push_back(eventText(i));

  Sink sink;
  std::vector<double> client, hand, cache, cacheHand;
  for (int r = 0; r < kRuns; ++r) {
    // Each goes first in every other round: the run after another one finds the machine in another state.
    if (r % 2 == 0) hand.push_back(byHand(sink, events));
    client.push_back(throughClient(sink, events, dir));
    if (r % 2 == 1) hand.push_back(byHand(sink, events));
    if (r % 2 == 0) cacheHand.push_back(cacheByHand(events, dir));
    cache.push_back(cacheWrites(events, dir));
    if (r % 2 == 1) cacheHand.push_back(cacheByHand(events, dir));
  }
  // The ratio of each round's pair, which ran side by side, then their median: the load of a shared machine
  // changes from round to round more than within one.
  std::vector<double> putRatios, cacheRatios;
  for (int r = 0; r < kRuns; ++r) {
    putRatios.push_back(client[r] / hand[r]);
    cacheRatios.push_back(cache[r] / cacheHand[r]);
  }
  std::printf(
      "event console puts: %d events of %zu bytes, three filters: client %.3f s, hand-written %.3f s, "
      "ratio %.2f (aim <= 1.3)\n",
      kEvents, kEventBytes, median(client), median(hand), median(putRatios));
  std::printf(
      "event cache writes: %d events at the 64 KB bound: cache %.3f s, hand-written %.3f s, ratio %.2f "
      "(aim <= 1.5)\n",
      kEvents, median(cache), median(cacheHand), median(cacheRatios));
  return 0;
}
