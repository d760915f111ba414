// A machine root with the ring's settings and a logs directory of its own, and the participants a test
// makes: table and ring objects attached to the partition's block, and apictrprog children.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "hvAPICtr/CHookCont.h"
#include "hvAPICtr/CSpool.h"
#include "hvAPICtr/hvAPICtr.h"
#include "os/env.h"
#include "os/root.h"
#include "os/shm.h"
#include "testing/fixture.h"
#include "testing/hive.h"

namespace apictrtest {
inline constexpr const char* kRingKey = "Software\\Tarnwell\\Halvern\\Brevant\\Memory Storage Buffer";
inline constexpr const char* kLogsKey = "Software\\Tarnwell\\Halvern\\Brevant\\Logs";

// One process taking part in the block: apictrprog with its standard input and output on pipes.
class Participant {
 public:
  Participant(std::vector<std::string> args, const std::vector<std::string>& extraEnv = {}) {
    args.insert(args.begin(), os::root::binDir() + "/apictrprog");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = os::env::Block::current().entries();
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    if (posix_spawn(&m_pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    m_in = in[1];
    m_out = out[0];
  }
  ~Participant() {
    if (m_pid > 0) kill();
    closeInput();
    if (m_out >= 0) ::close(m_out);
  }
  Participant(const Participant&) = delete;
  Participant& operator=(const Participant&) = delete;

  // One line of output within ms (generous: the machine may be loaded); empty at its end or on time-out.
  std::string line(int ms = 20000) {
    std::string s;
    for (;;) {
      pollfd p{m_out, POLLIN, 0};
      if (poll(&p, 1, ms) <= 0) return s;
      char c;
      if (::read(m_out, &c, 1) != 1 || c == '\n') return s;
      s.push_back(c);
    }
  }
  // Writes one line to its standard input; false when it could not.
  bool send(const std::string& line) {
    const std::string l = line + "\n";
    return m_in >= 0 && ::write(m_in, l.data(), l.size()) == static_cast<ssize_t>(l.size());
  }
  // Lets a holder go: it ends when its standard input closes.
  void closeInput() {
    if (m_in >= 0) ::close(m_in);
    m_in = -1;
  }
  // Exit code, or 128 + signal.
  int wait() {
    int status = 0;
    if (m_pid <= 0 || waitpid(m_pid, &status, 0) != m_pid) return -1;
    m_pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  int kill() {
    ::kill(m_pid, SIGKILL);
    return wait();
  }
  pid_t pid() const { return m_pid; }

 private:
  pid_t m_pid = -1;
  int m_in = -1, m_out = -1;
};

// The block as another process of the partition sees it, to look at or damage its indexes.
struct BlockView {
  os::shm::Block block;
  APICtrLayout layout;
  explicit BlockView(int partition = 0) {
    os::shm::Block::openExisting("API Collection" + std::to_string(partition), block);
    if (block.valid()) {
      const auto* h = reinterpret_cast<const APICtrHeader*>(block.data());
      layout.events = h->events;
      layout.storage = h->storage;
      layout.consumers = h->consumers;
    }
  }
  APICtrHeader& header() { return *reinterpret_cast<APICtrHeader*>(block.data()); }
  std::uint32_t* u32(std::uint64_t offset) { return reinterpret_cast<std::uint32_t*>(block.data() + offset); }
  std::uint32_t& start(std::uint32_t i) { return u32(layout.startOffset())[i]; }
  std::uint32_t& end(std::uint32_t i) { return u32(layout.endOffset())[i]; }
  std::uint32_t& write() { return u32(layout.controlOffset())[0]; }
  std::uint32_t& reader(std::uint32_t c) { return u32(layout.controlOffset())[c]; }
  std::uint32_t& oldest() { return u32(layout.controlOffset())[layout.consumers + 1]; }
  APICtrOwner& owner(std::uint32_t c) {
    return reinterpret_cast<APICtrOwner*>(block.data() + layout.ownerOffset())[c - 1];
  }
  std::string text(std::uint32_t from, std::uint32_t length) {
    return std::string(reinterpret_cast<const char*>(block.data() + layout.textOffset() + from), length);
  }
};

class ApiCtrTest : public hvtest::RootTest {
 protected:
  void SetUp() override {
    hvtest::RootTest::SetUp();
    logs_ = rootPath() + "/logs";
    std::filesystem::create_directories(logs_);
    ASSERT_TRUE(hvtest::writeHiveText(kLogsKey, "Logs Directory", logs_));
  }
  void TearDown() override {
    objects_.clear();
    hvtest::RootTest::TearDown();
  }
  void ring(std::uint32_t events, std::uint32_t storage, std::uint32_t consumers) {
    ASSERT_TRUE(hvtest::writeHiveText(kRingKey, "MaxEvents", std::to_string(events)));
    ASSERT_TRUE(hvtest::writeHiveText(kRingKey, "MaxStorage", std::to_string(storage)));
    ASSERT_TRUE(hvtest::writeHiveText(kRingKey, "MaxConsumers", std::to_string(consumers)));
  }
  void logLevel(const char* section, const char* level) {
    ASSERT_TRUE(hvtest::writeHiveText(std::string("Software\\Tarnwell\\Halvern\\Brevant\\") + section,
                                      "LogLevel", level));
  }
  struct Objects {
    CHookCont table;
    CSpool spool;
    int result = -1;
    ~Objects() { TermAPICtr(&table, &spool); }
  };
  // A process's pair of objects attached to the block of the partition (kept until the test ends).
  Objects& attach(int partition = 0) {
    objects_.push_back(std::make_unique<Objects>());
    Objects& o = *objects_.back();
    o.result = InitAPICtr(&o.table, &o.spool, partition);
    return o;
  }
  std::string logText(const std::string& name) const {
    std::ifstream in(logs_ + "/" + name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  std::string logs_;

 private:
  std::vector<std::unique_ptr<Objects>> objects_;
};
}  // namespace apictrtest
