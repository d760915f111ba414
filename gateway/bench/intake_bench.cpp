// 1,000 event messages from 10 senders into the queues through the gateway's receiver (the runtime's serving
// loop), against a hand-written accept-and-read loop on the same framed socket in the same run. The figure is
// the median of five runs each and their ratio. Then 300 messages from the same senders, three runs, with
// what a sender waited for its sends (the longest and the median of one send), beside the same senders into
// the hand-written loop.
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

double seconds(const std::chrono::steady_clock::time_point& t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Each sender's `each` messages, one after the other; `waits` receives the time of every send.
void sendAll(std::uint16_t port, int each, std::vector<double>* waits = nullptr) {
  std::vector<std::thread> senders;
  std::mutex lock;
  for (int s = 0; s < kSenders; ++s)
    senders.emplace_back([&, s] {
      EventHandler sender;
      for (int i = 0; i < each; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        if (sender.SendEventMsg(event(s * each + i), "127.0.0.1", port) != EH_NO_ERROR) std::abort();
        if (!waits) continue;
        const double t = seconds(t0);
        std::lock_guard l(lock);
        waits->push_back(t);
      }
    });
  for (auto& t : senders) t.join();
}

// The gateway's receiver, drained by this thread as the event-console handler will drain it.
double throughGateway(int each = kEach, std::vector<double>* waits = nullptr) {
  gateway::ServiceFrame frame(hvmcg::kServiceName, nullptr);
  hvmcg::Settings settings;
  settings.port = 0;
  settings.logPath = std::filesystem::temp_directory_path() / "hvmcg_bench.log";
  settings.vrx = true;  // a kind whose handler is off has no queue
  hvmcg::Gateway gw(frame, {.idleSleepMs = 1000, .settings = settings, .vrxHandler = false});
  std::thread service([&] { gw.run(); });
  while (gw.receiver() == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto t0 = std::chrono::steady_clock::now();
  std::thread senders([&] { sendAll(gw.port(), each, waits); });
  const int total = kSenders * each;
  int taken = 0;
  MessageProperties p;
  auto lastTaken = std::chrono::steady_clock::now();
  while (taken < total) {
    if (std::chrono::steady_clock::now() - lastTaken > std::chrono::seconds(60)) {
      std::fprintf(stderr, "gateway_intake_bench: %d of %d events reached the queue, none for 60 s\n", taken,
                   total);
      std::exit(1);
    }
    const EH_STATUS got = gw.receiver()->GetNextFromQueue(hvmcg::kVrxQueue, p);
    if (got == EH_NO_ERROR) {
      ++taken;
      lastTaken = std::chrono::steady_clock::now();
    } else if (got == EH_NO_DATA_TO_RETURN) {
      std::this_thread::yield();
    } else {
      std::fprintf(stderr, "gateway_intake_bench: the receiver's VRX queue cannot be read (status %d)\n",
                   static_cast<int>(got));
      std::exit(1);
    }
  }
  const double t = seconds(t0);
  senders.join();
  frame.requestStop();
  service.join();
  return t;
}

// The same work written by hand: accept, read one framed message, unmarshal it, queue it.
double handWritten(int each = kEach, std::vector<double>* waits = nullptr) {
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
  std::thread senders([&] { sendAll(server.boundPort(), each, waits); });
  const int total = kSenders * each;
  int taken = 0;
  while (taken < total) {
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
  // what one send waits
  constexpr int kPausedEach = 30, kPausedRuns = 3;
  std::vector<double> paused, pausedHand, waits, handWaits;
  for (int i = 0; i < kPausedRuns; ++i) {
    pausedHand.push_back(handWritten(kPausedEach, &handWaits));
    paused.push_back(throughGateway(kPausedEach, &waits));
  }
  const double pg = median(paused), ph = median(pausedHand);
  std::printf(
      "gateway intake, the sends' waits: %d messages from %d senders: gateway %.3f s, hand-written "
      "%.3f s, intake %.2f of the hand-written loop's; one send waited %.3f s median, %.3f s at most (hand-"
      "written %.4f s, %.4f s)\n",
      kSenders * kPausedEach, kSenders, pg, ph, ph / pg, median(waits),
      *std::max_element(waits.begin(), waits.end()), median(handWaits),
      *std::max_element(handWaits.begin(), handWaits.end()));
  std::filesystem::remove_all(root);
  return 0;
}
