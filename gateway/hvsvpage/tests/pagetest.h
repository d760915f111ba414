// What the paging library's tests share: a machine root with COM7 on a pty, a scripted modem on its master,
// the library's settings with the page log in the root, and the log's text.
#pragma once
#include <memory>
#include <string>

#include "gateway/hvsvpage.h"
#include "os/text.h"
#include "servicetest.h"
#include "testing/modempeer.h"
#include "testing/pty.h"

namespace pagetest {

class PagingTest : public hvtest::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    ASSERT_TRUE(pty.mapAs("COM7"));
    settings.logPath = rootPath() + "/hvpage.log";
    settings.commPort = "COM7";
  }
  void TearDown() override {
    peer.reset();
    RootTest::TearDown();
  }
  void startPeer(const hvtest::ModemScript& script) {
    peer = std::make_unique<hvtest::ModemPeer>(pty, script);
  }
  std::string log() const { return gwtest::slurp(settings.logPath); }

  hvtest::PtyPair pty;
  hvsvpage::Settings settings;
  std::unique_ptr<hvtest::ModemPeer> peer;
};

// A request as the paging server queues it: every field open ("~") but those given.
inline PageRequest openRequest(const std::string& number, const std::string& pagerId,
                               const std::string& message) {
  PageRequest r{};
  for (char* f :
       {r.commPort, r.portSpeedText, r.initString, r.dialType, r.password, r.dialAttempts, r.termination})
    f[0] = '~';
  os::text::copyTo(r.pagingNumber, number);
  os::text::copyTo(r.pagerId, pagerId);
  os::text::copyTo(r.message, message);
  os::text::copyTo(r.hostName, "sender.example");
  return r;
}

}  // namespace pagetest
