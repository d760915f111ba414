// 1,000 event messages from 10 senders into the queues through the gateway's receive loop (its sleep between
// passes at 0), against a hand-written accept-and-read loop on the same framed socket in the same run. The
// figure is the median of five runs each and their ratio.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gateway.h"
#include "hvrt/hvevent.h"
#include "hvrt/hveventhandler.h"
#include "hvrt/hvsocket.h"

namespace {
constexpr int kSenders = 10, kEach = 100, kTotal = kSenders * kEach, kRuns = 5;

MessageProperties event(int i) {
  VRXEvent e;
  e.SetMessage("bench event " + std::to_string(i));
  e.SetFrom("bench/Tarnwell");
  e.SetSeverity("WARNING");
  MessageProperties p;
  e.GetProperties(p);
  return p;
}

void sendAll(std::uint16_t port) {
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s)
    senders.emplace_back([port, s] {
      EventHandler sender;
      for (int i = 0; i < kEach; ++i)
        if (sender.SendEventMsg(event(s * kEach + i), "127.0.0.1", port) != EH_NO_ERROR) std::abort();
    });
  for (auto& t : senders) t.join();
}

double seconds(const std::chrono::steady_clock::time_point& t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The gateway's receive loop, drained by this thread as the event-console handler will drain it.
double throughGateway() {
  gateway::ServiceFrame frame(hvmcg::kServiceName, nullptr);
  hvmcg::Settings settings;
  settings.port = 0;
  settings.logPath = std::filesystem::temp_directory_path() / "hvmcg_bench.log";
  hvmcg::Gateway gw(frame, {.passSleepMs = 0, .idleSleepMs = 1000, .settings = settings});
  std::thread service([&] { gw.run(); });
  while (gw.receiver() == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto t0 = std::chrono::steady_clock::now();
  std::thread senders([&] { sendAll(gw.port()); });
  int taken = 0;
  MessageProperties p;
  while (taken < kTotal) {
    if (gw.receiver()->GetNextFromQueue(hvmcg::kVrxQueue, p) == EH_NO_ERROR)
      ++taken;
    else
      std::this_thread::yield();
  }
  const double t = seconds(t0);
  senders.join();
  frame.requestStop();
  service.join();
  return t;
}

// The same work written by hand: accept, read one framed message, unmarshal it, queue it.
double handWritten() {
  MessageSocket server(static_cast<std::int16_t>(0));
  server.initSession("127.0.0.1");
  std::mutex lock;
  std::deque<MessageProperties> queue;
  std::atomic<bool> done{false};
  std::thread loop([&] {
    MsgHeader header(2, 0, 0, 0);
    char chunk[1024];
    while (!done) {
      if (server.serverAccept() != 0 || !server.isClientValid()) continue;
      std::string body;
      std::int32_t r;
      try {
        do {
          std::uint32_t n = 0;
          r = server.getMessage(header, chunk, sizeof chunk, n, 2);
          body.append(chunk, strnlen(chunk, n));
        } while (r == HVSOCK_MORE_DATA);
      } catch (int) {
        continue;
      }
      server.serverAcceptTerm();
      MessageProperties p;
      p.UnMarshall(body);
      std::lock_guard l(lock);
      queue.push_back(std::move(p));
    }
  });
  const auto t0 = std::chrono::steady_clock::now();
  std::thread senders([&] { sendAll(server.boundPort()); });
  int taken = 0;
  while (taken < kTotal) {
    std::unique_lock l(lock);
    if (!queue.empty()) {
      queue.pop_front();
      ++taken;
    } else {
      l.unlock();
      std::this_thread::yield();
    }
  }
  const double t = seconds(t0);
  senders.join();
  done = true;
  loop.join();
  return t;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
}  // namespace

int main() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "hvmcgbenchXXXXXX").string();
  const char* root = mkdtemp(tmpl.data());
  if (root == nullptr) return 1;
  setenv("HALVERN_ROOT", root, 1);
  std::vector<double> gw, hand;
  for (int i = 0; i < kRuns; ++i) {
    hand.push_back(handWritten());
    gw.push_back(throughGateway());
  }
  const double g = median(gw), h = median(hand);
  std::printf(
      "gateway intake: %d messages from %d senders: gateway %.3f s, hand-written %.3f s, ratio %.2f\n",
      kTotal, kSenders, g, h, g / h);
  std::filesystem::remove_all(root);
  return 0;
}
