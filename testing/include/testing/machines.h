// Two machines in one test: the near machine root (the test's own, where this process works as the near
// server) and the far one (<root>/far), each with its own server, network directory and data directories.
// Each server knows the other only by the Server document in its own address book (address, port, public
// key) and proves its name with its key; both hold the domain key. The near server runs with the far root
// hidden from it (hvhidden), and so does the work handed to onNearMachine, where mount namespaces are
// allowed: whatever crosses goes through the far server's port. On the platform's public headers only.
//
//   class MyTest : public hvtest::MachinesTest {};
//   TEST_F(MyTest, Something) {
//     ASSERT_TRUE(startBoth());
//     EXPECT_EQ(onNearMachine([] { return NSPingServer("Far", nullptr, nullptr) == 0 ? 0 : 1; }), 0);
//     EXPECT_TRUE(std::filesystem::exists(far().dataDir() + "/names.qsf"));  // this process sees both
//   }
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "testing/servers.h"

namespace hvtest {

// What runHidden answers besides the work's own codes.
inline constexpr int kStillVisible = 101;  // the namespace was made, yet the directory was still seen
// Runs `work` in a forked child whose view of the file system has `dir` under an empty tmpfs (a private mount
// namespace, as another machine's files are out of view); its return value, -1 when the child did not report.
// `hidden` receives whether the namespace was allowed; where it is not, `work` runs all the same when
// `anyway`, else not at all (then 0).
int runHidden(const std::string& dir, const std::function<int()>& work, bool anyway, bool* hidden);

class MachinesTest : public ServersTest {
 protected:
  static constexpr const char* kNear = "CN=Near/O=Test";
  static constexpr const char* kFar = "CN=Far/O=Test";
  static constexpr const char* kDomainKey = "the domain of the two machines";
  // Settings of both servers, and the tasks of each, set before SetUp.
  explicit MachinesTest(Settings settings = {}, std::vector<std::string> nearTasks = {},
                        std::vector<std::string> farTasks = {})
      : settings_(std::move(settings)), nearTasks_(std::move(nearTasks)), farTasks_(std::move(farTasks)) {}
  // Makes both servers (not started), each with the other's Server document; this process works as Near.
  void SetUp() override;

  Server& near() { return *near_; }
  Server& far() { return *far_; }
  const std::string& farRoot() const { return farRoot_; }
  // Starts both servers, Near with the far root hidden from it; false (reported) when one did not start.
  bool startBoth();
  // A person of the far machine: a Person document in both address books (so that the near side routes to
  // it), a mail file on Far, and a key file below the far root.
  void farPerson(const std::string& name, const std::string& mailFile);
  // Runs `work` in a child process of the near machine alone, working as Near: the far root hidden where
  // mount namespaces are allowed (farVisible() tells when they are not). Its return value; -1 when the child
  // did not report.
  int onNearMachine(const std::function<int()>& work);
  bool farVisible() const { return farVisible_; }

 private:
  Settings settings_;
  std::vector<std::string> nearTasks_, farTasks_;
  std::string farRoot_;
  Server* near_ = nullptr;
  Server* far_ = nullptr;
  bool farVisible_ = false;
};

}  // namespace hvtest
