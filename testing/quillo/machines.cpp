/*
 * Sets up two servers under separate roots so that a test on one host can treat them as two
 * machines. SetUp gives each its own port, writes into each address book a Server document for the
 * other, and runs the test process as the near one. farPerson adds a user whose mail is on the far
 * side, and onNearMachine runs work in a child process that, where the system allows it, sees an
 * empty directory in place of the far root.
 */
#include "testing/machines.h"

#include <gtest/gtest.h>
#include <quillo/qadmin.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <thread>

#include "testing/ports.h"

namespace hvtest {

namespace {

namespace qa = quillo::admin;

// `whom`'s Server document in `book`: where it listens and the key that proves its name.
void addServerDocument(const std::string& book, const Server& whom, uint16_t port) {
  ASSERT_EQ(
      qa::AddServer(book, whom.name(),
                    {{"Ports", qa::ItemValue::textList({"TCPIP"})},
                     {"NetAddresses", qa::ItemValue::textList({"127.0.0.1"})},
                     {"NetPorts", qa::ItemValue::textList({std::to_string(port)})},
                     {"PublicKey", qa::ItemValue::text(qa::PublicKeyOf(whom.dataDir() + "/server.key"))}}),
      0)
      << whom.name();
}

}  // namespace

void MachinesTest::SetUp() {
  ServersTest::SetUp();
  farRoot_ = rootPath() + "/far";
  std::filesystem::create_directories(farRoot_ + "/network");
  const uint16_t nearPort = freeTcpPort(), farPort = freeTcpPort();
  ASSERT_TRUE(nearPort && farPort && nearPort != farPort);
  auto settingsOf = [&](uint16_t port, const std::vector<std::string>& tasks) {
    Settings s = settings_;
    s.push_back({"ServerTCPPort", std::to_string(port)});
    s.push_back({"ServerDomainKey", kDomainKey});
    std::string list;
    for (const auto& t : tasks) list += (list.empty() ? "" : ",") + t;
    s.push_back({"ServerTasks", list});
    return s;
  };
  near_ = &addServer(kNear, settingsOf(nearPort, nearTasks_));
  servers_.push_back(
      std::make_unique<Server>(farRoot_, kFar, makeServer(farRoot_, kFar, settingsOf(farPort, farTasks_))));
  far_ = servers_.back().get();
  near_->hideOnStart(farRoot_);
  addServerDocument(near_->dataDir() + "/names.qsf", *far_, farPort);
  addServerDocument(far_->dataDir() + "/names.qsf", *near_, nearPort);
  runAs(*near_);
}

// start() returns once the server has registered or the wait has run out, so the far one starts on
// its own thread and the two waits overlap.
bool MachinesTest::startBoth() {
  std::thread second([this] { far_->start(); });
  near_->start();
  second.join();
  return near_->running() && far_->running();
}

void MachinesTest::farPerson(const std::string& name, const std::string& mailFile) {
  std::string file = canonical(name);
  // Slashes and other punctuation become underscores, so that the result is a single file name:
  // a/b gives a_b.
  for (char& c : file)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  const std::string key = farRoot_ + "/" + file + ".key";
  // This must come before the near side's copy, which takes its public key from the file at key.
  ASSERT_EQ(qa::AddPerson(far_->dataDir() + "/names.qsf", name, "", "", kFar, mailFile, "", key), 0);
  // the near side's copy of the document names the far server as the person's
  ASSERT_EQ(qa::WriteDocument(near_->dataDir() + "/names.qsf", "Person",
                              {{"Type", qa::ItemValue::text("Person")},
                               {"FullName", qa::ItemValue::textList({canonical(name)})},
                               {"MailServer", qa::ItemValue::text(kFar)},
                               {"MailFile", qa::ItemValue::text(mailFile)},
                               {"PublicKey", qa::ItemValue::text(qa::PublicKeyOf(key))}}),
            0);
  ASSERT_EQ(qa::CreateMailFile(far_->dataDir() + "/" + mailFile + ".qsf", name), 0);
}

int runHidden(const std::string& dir, const std::function<int()>& work, bool anyway, bool* hidden) {
  int pipeFd[2];
  if (::pipe(pipeFd) != 0) return -1;
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::close(pipeFd[0]);
    // The mounts are made private first, so that the tmpfs covers dir in the child's namespace
    // alone and does not spread to the parent's.
    const bool made = ::unshare(CLONE_NEWNS) == 0 &&
                      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                      ::mount("tmpfs", dir.c_str(), "tmpfs", 0, nullptr) == 0;
    std::error_code ec;
    const bool empty = std::filesystem::directory_iterator(dir, ec) == std::filesystem::directory_iterator();
    // If the cover is in place but dir still shows entries, work is not run and kStillVisible
    // comes back. Without the cover, work runs if anyway is set; otherwise the result is 0 with
    // hidden false.
    const int rc = made && !empty ? kStillVisible : made || anyway ? work() : 0;
    const char out[2] = {static_cast<char>(rc), static_cast<char>(made ? 1 : 0)};
    [[maybe_unused]] auto w = ::write(pipeFd[1], out, 2);
    ::_exit(0);
  }
  ::close(pipeFd[1]);
  char in[2] = {};
  const ssize_t got = ::read(pipeFd[0], in, 2);
  ::close(pipeFd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (got != 2) return -1;
  if (hidden) *hidden = in[1] != 0;
  // The result crosses the pipe as one byte, so work should return 0 to 255: a -1 from it would
  // arrive as 255. The -1 above stands for a child that reported nothing.
  return static_cast<unsigned char>(in[0]);
}

int MachinesTest::onNearMachine(const std::function<int()>& work) {
  bool hidden = false;
  // where namespaces are not allowed the separate machine roots alone keep the sides apart
  const int rc = runHidden(farRoot_, work, true, &hidden);
  farVisible_ = !hidden;
  return rc;
}

}  // namespace hvtest
