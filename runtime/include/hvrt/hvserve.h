// Serving TCP connections so that no client holds the others: the one accept loop of the suite's request
// servers. The calling thread accepts and watches every open conversation in one poll set; a conversation
// whose client has sent something is handed to one of a bounded set of worker threads for one turn, and
// returns to the poll set after it, so one conversation's requests are served in turn while a silent client
// costs nothing but its slot. Every read of a turn ends at the frame deadline, counted from the turn's start
// (its first byte).
//
//   hvserve::Server server(hvserve::Limits::fromSettings());
//   if (!server.listen(port, nicOrNull)) log(server.error());
//   hvserve::Handlers h;
//   h.turn = [&](hvserve::Conversation& c) {        // one request: read it, answer it; false ends it
//     MsgHeader header; std::string body;            // message-socket servers read through c.messages()
//     if (hvserve::readRequest(c.messages(), header, body, kMax, 2) != hvserve::MsgRead::Message) ...;
//     { std::lock_guard<std::mutex> l(handlerLock); answer = handle(header, body); }  // lock the handler
//     only return c.messages().setMessage(header, answer) != 0;
//   };                                               // raw servers use c.read / c.readSome / c.write
//   h.keepRunning = [&] { return !stopAsked; };      // on the calling thread, at least every 100 ms
//   server.run(h);
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "hvrt/export.h"
#include "hvrt/hvsocket.h"

namespace hvserve {

// Times are layer milliseconds: divided by the time factor (os/clock.h), as the message socket's waits are.
struct HVRT_API Limits {
  // Open conversations at most. A client beyond it takes the slot of the conversation silent longest when
  // that one has been silent for idleMs; otherwise it is closed at once, never left waiting in the backlog.
  int maxConnections = 256;
  // Turns served at once (worker threads).
  int workers = 4;
  // Every read and write of one turn ends this long after the turn began.
  int frameDeadlineMs = 5000;
  // A conversation silent this long gives its slot to a newcomer that finds none free.
  int idleMs = 30000;
  // Above 0: Handlers::quiet is called for a conversation silent this long, and again every quietMs.
  int quietMs = 0;

  // The defaults, with the settings Brevant / Network "Max Connections", "Frame Deadline Ms" and
  // "Idle Bound Ms" where they hold a positive number.
  static Limits fromSettings();
};

// One client's connection. Turns of one conversation never overlap, so a turn may keep state here.
class HVRT_API Conversation {
 public:
  Conversation(int socket, std::string peer, const Limits& limits);
  ~Conversation();
  Conversation(const Conversation&) = delete;
  Conversation& operator=(const Conversation&) = delete;

  const std::string& peer() const { return peer_; }
  // The connection as a message socket (made on first use), its waits bounded by the frame deadline.
  MessageSocket& messages();
  // Exactly n bytes, or fewer when the peer closed, an error came or the deadline passed.
  std::size_t read(void* buffer, std::size_t n);
  // What has come, waiting until the deadline for a first byte: the count, 0 when the peer closed, -1 after
  // the deadline or an error.
  long readSome(void* buffer, std::size_t n);
  // What has come, without waiting: as readSome, and -2 when nothing has come yet (before the deadline), for
  // readers that time a sender's pauses themselves.
  long readNow(void* buffer, std::size_t n);
  // Every byte before the deadline: false otherwise.
  bool write(const void* data, std::size_t n);
  // Tells the client that nothing more comes (its reads see the end of the stream) while what it still
  // sends can be read: an answer then reaches a client that reads until the server closes.
  void shutdownSending();
  // Starts the deadline anew (a turn that serves several exchanges).
  void restartDeadline();
  // Milliseconds left before the deadline (0 when it has passed).
  int remainingMs() const;
  // The conversation ends after this turn.
  void end() { ending_ = true; }
  bool ending() const;
  // Any state a server keeps per conversation.
  std::shared_ptr<void> state;

 private:
  friend class Server;
  int socket_;
  std::string peer_;
  int deadlineMs_;
  std::uint64_t deadline_ = 0;
  bool ending_ = false;
  std::unique_ptr<MessageSocket> messages_;
  // Bookkeeping of the accept thread.
  std::atomic<bool> busy_{false};
  bool opened_ = false;  // Handlers::opened was called
  std::uint64_t lastHeard_ = 0, nextQuiet_ = 0;
};

struct HVRT_API Handlers {
  // One turn, on a worker thread, once the client has sent something (or closed): false ends the
  // conversation.
  std::function<bool(Conversation&)> turn;
  // Optional, on a worker thread: the conversation has been silent for Limits::quietMs; false ends it.
  std::function<bool(Conversation&)> quiet;
  // Optional, on a worker thread: before a conversation's first turn or quiet call, and after the last call
  // of one that had any (a client that connects and leaves without a byte costs no bookkeeping).
  std::function<void(Conversation&)> opened, closed;
  // Optional, on the calling thread at least every 100 ms: false stops the server.
  std::function<bool()> keepRunning;
};

class HVRT_API Server {
 public:
  explicit Server(Limits limits = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens on port (networkInterface: null for every address, else a dotted address or a name that
  // must resolve). False with error() telling why.
  bool listen(std::uint16_t port, const char* networkInterface = nullptr);
  std::uint16_t port() const;
  const std::string& error() const { return error_; }
  // Serves until keepRunning says no (or the listener fails: false, error() tells why); then every
  // conversation is closed and the running turns are waited for.
  bool run(const Handlers& handlers);

  // Clients closed at once for want of a slot, and conversations that gave their slot to a newcomer.
  std::uint64_t refused() const { return refused_; }
  std::uint64_t evicted() const { return evicted_; }
  std::size_t open() const { return open_; }

 private:
  struct Impl;
  Limits limits_;
  int listener_ = -1;
  std::string error_;
  std::atomic<std::uint64_t> refused_{0}, evicted_{0};
  std::atomic<std::size_t> open_{0};
  std::uint64_t idleRealMs_ = 0, quietRealMs_ = 0;
};

// What readRequest read.
enum class MsgRead {
  Message,         // a whole request: header and body
  End,             // the end message; the connection is closed
  RefusedVersion,  // a version-1 frame, passed over whole: answer it, the conversation goes on
  UnknownVersion,  // a version neither 1 nor 2: its length cannot be trusted, answer and end
  TooLong,         // a header announcing more than maxBody, refused before its body: the connection is closed
  Quiet,           // nothing came within the wait; the connection is fine
  Gone,            // the client closed, the frame was cut or malformed: the connection is closed
};
// Reads one whole request of a server's conversation: the one reader of the console server and the hub.
HVRT_API MsgRead readRequest(MessageSocket& socket, MsgHeader& header, std::string& body,
                             std::uint32_t maxBody, std::int32_t timeoutSeconds);

}  // namespace hvserve
