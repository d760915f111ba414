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
  // Connected once, the lines of a moment sent together by a thread of their own.
  if (!admin::keepTranscript(true, sock))
    std::fprintf(stderr, "qserver: cannot reach qlogasio's socket %s; transcript lines go one by one\n",
                 sock.c_str());
}

void Server::transcribe(const std::string& command, const std::string& reply) {
  if (!transcriptPid_) return;
  std::vector<std::string> lines{"> " + withoutSecrets(command)};
  const std::string shown = withoutSecrets(reply);
  size_t b = 0;
  while (b < shown.size()) {
    size_t e = shown.find('\n', b);
    if (e == std::string::npos) e = shown.size();
    lines.push_back(shown.substr(b, e - b));
    b = e + 1;
  }
  admin::transcribe(std::move(lines));
}

void Server::stopTranscript() {
  if (!transcriptPid_) return;
  admin::keepTranscript(false);  // what is pending reaches the writer before it is told to end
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
