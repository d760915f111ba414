// qserver: one groupware server run from its settings file: registration, the request port, tasks as child
// processes with a control pipe, the console, statistics, and the stop sequence.
#pragma once
#include <quillo/qstatus.h>
#include <quillo/qtypes.h>

#include <atomic>
#include <chrono>
#include <cstdint>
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
  // The address and port it listens on into its own Server document.
  void publishAddress();
  void serveLoop();
  void publishStatistics();
  void log(const std::string& text);
  void startTranscript();
  void stopTranscript();

  // the port (port.cpp)
  // The port's event sets, then its threads (once the token is known); closing wakes and joins them all.
  bool openPort();
  void startPort();
  void closePort();
  void acceptLoop();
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
  // Loads the task unless one of that name runs, after the start-up tasks are loaded.
  Reply loadUnlessRunning(const std::string& name);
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
  std::string dataDir_, name_;
  std::string logPath_;  // the log database's file (setting Log), as the server started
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

  // Held from the port's opening until the start-up tasks are loaded, and by a console verb that loads its
  // task when none runs: a request that comes in early, or two at once, never start a second router.
  std::mutex loadMu_;
  std::mutex tasksMu_;
  std::vector<Task> tasks_;
  std::atomic<size_t> tasksRunning_{0};  // tasks_.size(), for a ping without the lock

  // A client's connection, kept open between its requests. The reader has it until its first request is
  // whole; then one handler, which serves all its requests and closes it.
  struct Connection {
    Fd fd;
    net::FrameAssembler frame;  // the request being put together
    std::string ahead;          // bytes received after it, the start of the next ones
    size_t aheadAt = 0;         // how much of `ahead` has gone into frames
    bool begun = false;         // a request's first byte came: its deadlines run, not the idle one
    int64_t headerBy = 0, requestBy = 0;
    int64_t deadline = 0;      // the one that runs now
    size_t slot = 0;           // its place among its handler's
    size_t budget = 0;         // bytes of the port's budget for long frames that this frame holds
    bool parked = false;       // waits for the budget, unread
    bool tokenProven = false;  // a request on it carried the registration token
    // The handshake of a caller of another machine: its proven name once authenticated.
    net::ServerHandshake handshake;
    // Who sends on it is known (the phase after authentication): its frames may be up to kMaxFrame long.
    bool proven() const { return tokenProven || handshake.authenticated(); }
  };
  // A handler thread and the connections it owns, each in its epoll set.
  struct Handler {
    Fd epoll;
    Fd event;  // signalled for new connections in `inbox` and when the budget has room again
    std::mutex inboxMu;
    std::vector<std::unique_ptr<Connection>> inbox;
    std::atomic<size_t> count{0};                    // connections it owns, for the reader's choice
    std::atomic<size_t> parked{0};                   // of them waiting for the budget
    std::vector<std::unique_ptr<Connection>> conns;  // its thread's alone
    int64_t nextSweep = 0;
    std::thread thread;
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
  // A refusal of a caller of another machine into the log, one line a second at most.
  void logRefusal(const std::string& line);

  // What the bytes of a connection allow: a whole request, more bytes, a wait for the budget, or the end.
  enum class Step { Whole, More, Park, Bad };
  // At a request's first byte: its deadlines start.
  void begin(Connection& c);
  // Bytes of a request into its frame; what follows the frame stays ahead.
  void feed(Connection& c, const char* data, size_t n);
  // Whether the frame may be as long as it says in the connection's phase.
  Step admit(Connection& c);
  // admit, and a long frame's share of the budget.
  Step judge(Connection& c);
  // The bytes ahead into the frame, then judge.
  Step takeAhead(Connection& c);
  // To the handler with the fewest connections (ties go round from `turn`).
  void handOver(std::unique_ptr<Connection> c, size_t turn);
  void handlerLoop(Handler& h);
  // The connections the reader has given the handler, into its set and served. `watched`: as for
  // serveWhole.
  void adopt(Handler& h, bool watched);
  // Reads what a connection brought, then serves what is whole (serveWhole); false when it must close.
  // `replied` tells whether a reply went out.
  bool serveReady(Handler& h, Connection& c, char* buf, size_t size, bool& replied, bool watched);
  // `watched`: the handler's last wait told of the bytes of the first request that comes whole (the
  // settings watch is in the same set).
  bool serveWhole(Handler& h, Connection& c, bool& replied, bool watched);
  // The whole frame served and answered; false when the connection must close. `watched`: the request came
  // in before the handler's last wait found the settings watch unread.
  bool serveOne(Connection& c, bool watched);
  // Between requests, or within one: the deadline that runs, and the handler's next sweep.
  void waitNext(Handler& h, Connection& c);
  void park(Handler& h, Connection& c);
  void unpark(Handler& h);
  // The budget its frame held, back.
  void release(Connection& c);
  void close(Handler& h, Connection& c);
  // Closes the handler's connections past their deadline.
  void sweep(Handler& h, int64_t now);

  // At most this many connections wait for their first request, and this many belong to each handler; at
  // each limit the one that has waited longest gives way.
  static constexpr size_t kMaxPendingConnections = 256;
  static constexpr size_t kMaxHandlerConnections = 64;
  // Frames longer than this are read only within the budget that all connections' long frames share
  // (NetBufferMB): a flood of them waits, its senders held back by TCP, while short requests never do.
  static constexpr uint32_t kLongFrame = 64 * 1024;
  // Handler threads. Requests that wait on the log's group commit cost no processor time, and the more of
  // them wait, the more one commit carries.
  static constexpr int kHandlers = 16;
  // The port's waits, read from the settings at each turn of the reader.
  std::atomic<int> headerMs_{2000}, netMs_{10000}, idleMs_{60000}, lingerUs_{100};
  Fd stopEvent_;  // signalled when the port closes; in every handler's set
  std::vector<std::unique_ptr<Handler>> handlers_;
  std::atomic<size_t> budgetUsed_{0}, budgetLimit_{size_t{128} << 20};
  std::atomic<size_t> parkedCount_{0};
  std::thread reader_;

  std::atomic<int64_t> rateWindowMs_{60000}, usersWindowMs_{15 * 60000};
  TransactionStats trans_;
  HourlyTasks hourly_;
};

// Milliseconds of a clock that does not jump with the wall clock, for intervals and deadlines.
int64_t nowMs();

// The stop request of the signal handlers.
extern std::atomic<bool> g_signalStop;

}  // namespace quillo::server
