// A burst of event messages from many senders through the receiver, at the real pace of the socket's waits
// (no time factor): every sender's event arrives once.
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gateway.h"
#include "hvrt/hvevent.h"
#include "hvrt/hveventhandler.h"
#include "os/evlog.h"
#include "testing/fixture.h"

namespace {
// Runs a gateway in a thread of the test and has twenty threads send ten numbered events each over
// loopback. The same event log is read twice over: its entry count shows losses and extra copies,
// and the set of distinct texts shows whether one event took another's place. The gateway is
// stopped and joined last, once the entries have been compared.
std::size_t entryCount(std::set<std::string>* texts = nullptr) {
  std::vector<os::evlog::Entry> out;
  os::evlog::read("", "Application", out);
  if (texts)
    for (const auto& e : out) texts->insert(e.strings.at(0));
  return out.size();
}
}  // namespace

TEST(GatewayBurst, EveryEventOfTwentySendersIsDelivered) {
  os::testing::TempRoot root;
  gateway::ServiceFrame frame(hvmcg::kServiceName, nullptr);
  hvmcg::Settings settings;
  settings.port = 0;
  settings.logPath = root.path() + "/hvmsgsv.log";
  hvmcg::Gateway gw(frame, {.idleSleepMs = 100, .settings = settings});
  std::thread service([&] { gw.run(); });
  // The port was set to 0, so the test polls for the real one, for up to 10 seconds.
  for (int i = 0; i < 1000 && gw.port() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_NE(gw.port(), 0);

  constexpr int kSenders = 20, kEach = 10;
  std::atomic<int> failed{0};
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s)
    senders.emplace_back([&, s] {
      EventHandler sender;
      for (int i = 0; i < kEach; ++i) {
        NTLogEvent e;
        e.SetNTEventType("4");
        e.SetCategory("1");
        e.SetFrom("sender" + std::to_string(s));
        // Numbers stay distinct while kEach is at most 100: sender 19's last event is 19 * 100 + 9
        // = 1909.
        e.SetMessage(std::to_string(s * 100 + i));
        MessageProperties p;
        e.GetProperties(p);
        if (sender.SendEventMsg(p, "127.0.0.1", gw.port()) != EH_NO_ERROR) ++failed;
      }
    });
  for (auto& t : senders) t.join();
  EXPECT_EQ(failed.load(), 0);
  // Sending ends before filing does, so this allows up to 60 seconds for 200 entries.
  for (int i = 0; i < 3000 && entryCount() < kSenders * kEach; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::set<std::string> texts;
  EXPECT_EQ(entryCount(&texts), static_cast<std::size_t>(kSenders * kEach));
  EXPECT_EQ(texts.size(), static_cast<std::size_t>(kSenders * kEach)) << "each event once";
  EXPECT_TRUE(texts.count("This message is from sender19:  1909"));
  frame.requestStop();
  service.join();
}
