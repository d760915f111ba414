// qserver: one groupware server run from its settings file: registration, the request port, tasks as child
// processes with a control pipe, the console, statistics, and the stop sequence.
#pragma once
#include <quillo/qstatus.h>
#include <quillo/qtypes.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/handshake.h"
#include "net/net.h"
#include "net/verbs.h"
#include "os/fd.h"
#include "server/hourly.h"
#include "server/transstats.h"

namespace quillo::server {

using os::Fd;

struct Task {
  uint32_t pid = 0;
  std::string name;     // as loaded
  std::string program;  // absolute path
  Fd control;           // write end of the control pipe
  int64_t started = 0;
};

struct Reply {
  QSTATUS status = 0;
  std::string text;
};

class Server {
 public:
  Server(std::string iniPath, std::vector<std::string> argv);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Runs until told to stop; returns the exit code of the program.
  int run();
  Reply console(const std::string& command, const std::string& identity);
  void requestStop();
  // A console command and its reply into the console transcript.
  void transcribe(const std::string& command, const std::string& reply);
  // A console command or reply as it may be recorded: the value given to a secret setting is replaced.
  static std::string withoutSecrets(const std::string& text);

 private:
  // start and stop
  int start();
  void stopSequence();
  void ensureDatabases();
  void serveLoop();
  void publishStatistics();
  void log(const std::string& text);
  void startTranscript();
  void stopTranscript();

  // the port
  void acceptLoop();
  void workerLoop();
  // A request whose caller the connection has established; the reply's fields (status first).
  std::vector<std::string> handleRequest(const net::Caller& caller, std::optional<net::Verb> verb,
                                         const std::vector<std::string>& args);
  // The server's own verbs (the rows of QUILLO_SERVER_VERBS).
  std::vector<std::string> ping(const net::Caller& caller, const std::vector<std::string>& args);
  std::vector<std::string> latency(const net::Caller& caller, const std::vector<std::string>& args);
  std::vector<std::string> info(const net::Caller& caller, const std::vector<std::string>& args);
  std::vector<std::string> stats(const net::Caller& caller, const std::vector<std::string>& args);
  std::vector<std::string> remoteConsole(const net::Caller& caller, const std::vector<std::string>& args);
  std::string statsText(const std::string& facility, const std::string& name);
  void writeSessionDocument(const std::string& identity, const std::string& command, const TIMEDATE& start);

  // tasks
  Reply loadTask(const std::string& line);
  std::string findProgram(const std::string& taskName) const;
  int tellTasks(const std::string& name, const std::string& line);
  bool taskRunning(const std::string& name);
  void reapTasks();
  void loadHourlyTasks();
  size_t taskCount();

  // console
  Reply show(const std::vector<std::string>& w);
  Reply set(const std::vector<std::string>& w, const std::string& line);
  std::string showTasks();
  std::string showServer();

  std::string ini_;
  std::vector<std::string> argv_;
  std::string dataDir_, name_, logDb_;
  uint32_t build_ = 190;
  std::string address_ = "127.0.0.1";
  uint16_t port_ = 0;
  int64_t started_ = 0;
  std::string token_;
  Fd lock_, listener_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> restart_{false};
  std::atomic<bool> busy_{false}, restricted_{false};
  std::atomic<uint32_t> loadIndex_{100};
  bool registered_ = false;
  Fd transcriptPipe_;  // write end of qlogasio's standard input; closing it ends the writer
  std::atomic<int> transcriptPid_{0};
  Fd transcriptSock_;  // the handlers' datagram socket to console.sock; open as long as the server object

  std::mutex tasksMu_;
  std::vector<Task> tasks_;

  // A client's connection, kept open between its requests. Owned by the reader while it waits for a request,
  // by one handler thread while that serves it.
  struct Connection {
    Fd fd;
    net::FrameAssembler frame;
    std::string carry;  // bytes after the last request, the start of the next
    bool served = false;
    bool partial = false;  // back from a handler with the start of a request in `frame`
    std::chrono::steady_clock::time_point headerBy, requestBy, idleBy;
    // The handshake of a caller of another machine: its proven name once authenticated.
    net::ServerHandshake handshake;
  };
  struct Request {
    std::unique_ptr<Connection> conn;
    std::vector<std::string> fields;
  };
  // The request frame on a connection; `keep` false when the connection must close after the reply. The
  // request's arguments are taken out of `req`.
  std::vector<std::string> serveFrame(Connection& c, std::vector<std::string>& req, bool& keep);
  // The handshake's verbs (QUILLO_HANDSHAKE_VERBS) on a connection of a caller of another machine; `keep`
  // false when the connection must end.
  std::vector<std::string> hello(Connection& c, const std::vector<std::string>& args, bool& keep);
  std::vector<std::string> authenticate(Connection& c, const std::string& claimed,
                                        const std::vector<std::string>& args, bool& keep);
  net::ServerHandshake::Context handshakeContext(const std::string& domainKey,
                                                 std::shared_ptr<const net::SigningKey>& key) const;
  // Serves a request and the ones that follow it at once on the same connection; false when the
  // connection is closed, true when it goes back to the reader.
  bool serveKept(Request& req);
  static constexpr size_t kMaxPendingConnections = 256;
  // Handler threads. Requests that wait on the log's group commit cost no processor time, and the more of
  // them wait, the more one commit carries.
  static constexpr int kHandlers = 16;
  std::mutex queueMu_;
  std::condition_variable queueCv_;
  std::deque<Request> queue_;
  std::atomic<size_t> queued_{0};                      // queue_.size(), read by handlers without the lock
  std::vector<std::unique_ptr<Connection>> returned_;  // served, back to the reader
  Fd wakeRead_, wakeWrite_;                            // tells the reader of returned connections
  std::vector<std::thread> threads_;

  TransactionStats trans_;
  HourlyTasks hourly_;
};

// The stop request of the signal handlers.
extern std::atomic<bool> g_signalStop;

}  // namespace quillo::server
