// transcript: the console transcript writer qlogasio, a child of the server fed through console.sock.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "admin/serverlog.h"
#include "server/server.h"

extern char** environ;

namespace quillo::server {

void Server::startTranscript() {
  std::string program = findProgram("qlogasio");
  if (program.empty()) {
    std::fprintf(stderr, "qserver: qlogasio not found; no console transcript\n");
    return;
  }
  std::string stateDir = dataDir_ + "/.qserver";
  std::string sock = stateDir + "/console.sock", transcript = stateDir + "/console.log";
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return;
  Fd readEnd(p[0]), writeEnd(p[1]);
  ::unlink(sock.c_str());
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, readEnd.get(), 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t def, none;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  sigaddset(&def, SIGTERM);
  sigaddset(&def, SIGINT);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  std::vector<std::string> args{program, sock, transcript};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "qserver: cannot start qlogasio\n");
    return;
  }
  if (!transcriptSock_)
    transcriptSock_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  transcriptPid_ = pid;
  transcriptPipe_ = std::move(writeEnd);
  // Lines logged before the socket exists would be lost: wait for the writer to bind it, or to end. A writer
  // that starts slowly on a busy machine is waited for; the bound is only for one that hangs.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  struct stat st {};
  while (::stat(sock.c_str(), &st) != 0 && std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      transcriptPid_ = 0;
      transcriptPipe_.reset();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Sent to by its name, each line would look the socket up by its path again: connected once, none does.
  sockaddr_un addr{};
  if (sock.size() < sizeof addr.sun_path) {
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
    transcriptConnected_ =
        ::connect(transcriptSock_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  }
}

void Server::transcribe(const std::string& command, const std::string& reply) {
  if (!transcriptPid_ || !transcriptSock_) return;
  std::string path = dataDir_ + "/.qserver/console.sock";
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const bool connected = transcriptConnected_.load(std::memory_order_relaxed);
  std::vector<std::string> lines{"> " + withoutSecrets(command)};
  const std::string shown = withoutSecrets(reply);
  size_t b = 0;
  while (b < shown.size()) {
    size_t e = shown.find('\n', b);
    if (e == std::string::npos) e = shown.size();
    lines.push_back(shown.substr(b, e - b));
    b = e + 1;
  }
  // The exchange in one datagram (a long one in a few, all in one call); one the socket refuses (the writer
  // behind) is dropped alone.
  std::vector<std::string> datagrams = admin::transcriptDatagrams(lines);
  std::vector<iovec> iov(datagrams.size());
  std::vector<mmsghdr> msgs(datagrams.size());
  for (size_t i = 0; i < datagrams.size(); ++i) {
    iov[i] = {datagrams[i].data(), datagrams[i].size()};
    msgs[i] = {};
    if (!connected) {
      msgs[i].msg_hdr.msg_name = &addr;
      msgs[i].msg_hdr.msg_namelen = sizeof addr;
    }
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  for (size_t i = 0; i < msgs.size();) {
    int n = ::sendmmsg(transcriptSock_.get(), msgs.data() + i, static_cast<unsigned>(msgs.size() - i),
                       MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    i += n > 0 ? static_cast<size_t>(n) : 1;
  }
}

void Server::stopTranscript() {
  if (!transcriptPid_) return;
  transcriptPipe_.reset();
  pid_t pid = transcriptPid_;
  transcriptPid_ = 0;
  // The writer ends once it has written what was sent; only one that hangs is killed.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace quillo::server
