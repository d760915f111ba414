// net: the network registry of the servers of a machine root and the framed request protocol. Shared by the
// client calls and qserver.
#pragma once
#include <quillo/qstatus.h>
#include <quillo/qtypes.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/private.h"
#include "net/verbs.h"
#include "os/text.h"

namespace quillo::net {

inline constexpr char kMagic[] = "QSRV1";
inline constexpr char kSep = '\x1f';
inline constexpr uint32_t kMaxFrame = 16u * 1024 * 1024;
// Until a connection has shown who sends on it (the registration token, or the handshake), its frames are
// small: the handshake's fit many times over, and a peer nobody knows makes a server hold no more than this.
inline constexpr uint32_t kMaxFrameBeforeAuth = 8u * 1024;
// Fields of one frame. Requests carry a handful and replies a list at most (one field per file of DBLIST);
// each field costs a string, so a frame of separators must not become millions of them.
inline constexpr size_t kMaxFields = 65536;

// The payload length a frame's first four bytes announce.
QUILLO_PRIVATE uint32_t frameLength(const char* head);
// The payload's fields into `out`, whose strings are reused; false (`out` unspecified) when there are more
// than kMaxFields. An empty payload is one empty field.
QUILLO_PRIVATE bool splitFields(std::string_view payload, std::vector<std::string>& out);

struct Registration {
  std::string name;  // canonical
  std::string abbreviated;
  std::string address = "127.0.0.1";
  uint16_t port = 0;
  std::string datadir;
  std::string ini;
  uint32_t pid = 0;
  std::string token;
  uint32_t build = 0;
  int64_t started = 0;
  std::string state = "running";
};

QUILLO_PRIVATE std::string networkDirectory();
// "<abbreviated lower case, '/' as '+', others outside [a-z0-9._-] as '_'>"
QUILLO_PRIVATE std::string registrationKey(std::string_view canonicalName);
QUILLO_PRIVATE std::string registrationPath(std::string_view canonicalName);
// Written to a temporary name and renamed, mode 0660.
QUILLO_PRIVATE bool writeRegistration(const Registration& r);
QUILLO_PRIVATE void removeRegistration(std::string_view canonicalName);
QUILLO_PRIVATE std::optional<Registration> readRegistration(const std::string& file);
// Finds the server by any name form ("" = the process's own server): 2051 unknown, 2055 when its process is
// gone (the stale file is removed).
QUILLO_PRIVATE QSTATUS resolveServer(std::string_view name, Registration& out);
// 32 hexadecimal digits from the system's random source.
QUILLO_PRIVATE std::string newToken();
QUILLO_PRIVATE bool tokensEqual(std::string_view a, std::string_view b);

// Who sent a request, as the server's connection established it: a program of this machine proved the
// registration token, a remote one its name by its key (then the identity is the one its handshake bound to
// the connection, never a field of a later request). Verb handlers decide on `identity` alone.
struct Caller {
  std::string identity;  // canonical
  bool local = false;
};

enum class FrameResult { Ok, Closed, TimedOut, Bad };
// The frame of `fields` (its length, then the fields and their separators) after what `out` holds; false,
// `out` as it was, when it would be longer than kMaxFrame.
QUILLO_PRIVATE bool appendFrame(std::string& out, const std::vector<std::string>& fields);
QUILLO_PRIVATE bool sendFrame(int fd, const std::vector<std::string>& fields, int timeoutMs);
// `spinUs`: for that long the frame is looked for without sleeping (a reply due in microseconds comes
// sooner than a sleeping thread wakes). A frame longer than `limit` or of more than kMaxFields fields is Bad,
// refused before its payload is read.
QUILLO_PRIVATE FrameResult recvFrame(int fd, std::vector<std::string>& fields, int timeoutMs, int spinUs = 0,
                                     uint32_t limit = kMaxFrame);

// One frame put together from bytes as they arrive, for a server that waits on many connections at once.
// Memory grows with the bytes received, never with the length a peer announces (unless reserve() is asked);
// a length over kMaxFrame is Bad at once. What a connection may send in its phase is its reader's to judge,
// from length() and the payload's start.
class QUILLO_API FrameAssembler {
 public:
  enum class State { Header, Payload, Done, Bad };
  // Takes bytes up to the end of the frame; returns how many it used.
  size_t feed(const char* data, size_t n);
  State state() const { return state_; }
  bool headerComplete() const { return state_ != State::Header; }
  // Nothing of a frame yet.
  bool empty() const { return state_ == State::Header && headGot_ == 0; }
  uint32_t length() const { return length_; }            // announced, once the header is complete
  std::string_view payload() const { return payload_; }  // what has come of it so far
  // The frame's fields (splitFields): false when there are too many.
  bool fields(std::vector<std::string>& out) const { return splitFields(payload_, out); }
  // Room for the whole payload at once, so that a long frame is not copied as it grows.
  void reserve() { payload_.reserve(length_); }
  // Ready for the next frame; a long frame's buffer is given back.
  void reset();

 private:
  unsigned char head_[4] = {};
  size_t headGot_ = 0;
  uint32_t length_ = 0;
  std::string payload_;
  State state_ = State::Header;
};

// Where the requests to a server go: a server of this machine by its registration (local: the token), any
// other by its Server document in the address books (remote: proven by keys, handshake.h).
struct Endpoint {
  std::string name;  // canonical
  std::string address;
  uint16_t port = 0;
  std::string token;    // local only
  std::string datadir;  // local only
  std::string
      publicKey;  // remote only: the key that proves the server's name ("" when the document has none)
  bool local = false;
};
// The one locator of every path to another server: its registration on this machine first (2055 for a stale
// one), then its Server document in the address books; 2051 when neither knows the server.
QUILLO_PRIVATE QSTATUS resolveEndpoint(std::string_view server, Endpoint& out);
// The Server document of `server` in the process's address books: the value of "NetAddresses" and of
// "NetPorts" at the position of the first "Ports" value that begins with "TCPIP", and its "PublicKey". Cached
// per server until an address book changes. 2051 when no document gives both.
QUILLO_PRIVATE QSTATUS lookupServerDocument(std::string_view server, Endpoint& out);
// The public key the process's address books give a canonical name: the "PublicKey" of the Person documents
// whose "FullName" and the Server documents whose "ServerName" is that name; "" when none has one, or when
// they give different keys (a name that two keys could prove is proven by neither). Cached like the above.
QUILLO_PRIVATE std::string publicKeyOf(std::string_view identity);

// The process's kept-open connections (protocol.cpp).
struct PoolStats {
  uint64_t opened = 0;    // connections made
  uint64_t reused = 0;    // requests sent on a kept connection
  uint64_t reopened = 0;  // kept connections found dead and made again for the same request
  size_t idle = 0;        // connections kept now
};
QUILLO_PRIVATE PoolStats poolStats();
// Closes every kept connection.
QUILLO_PRIVATE void closePool();

// One request to a server, on a kept-open connection of this process to it when there is one (at most
// NetPoolSize kept per server, each closed after NetPoolIdleTimeout ms unused; one found dead is made again
// once). `results` are the reply's fields after the status. Returns the reply's status or the failure to
// reach the server (2051, 2055, 2351, 2572; 2573 when the handshake fails).
QUILLO_PRIVATE QSTATUS request(std::string_view server, Verb verb, const std::vector<std::string>& args,
                               int timeoutMs, std::vector<std::string>& results);

// Whether another server serves databases: it resolves, does not refuse the caller by DenyAccess (checked by
// the server) and answers PING; busy and restricted servers still serve them.
QUILLO_PRIVATE QSTATUS serverServes(std::string_view server);

// Names for the server's checks.
QUILLO_PRIVATE bool namesMatch(std::string_view a, std::string_view b);
// May this identity use the remote console of the process's server: is it named in the Administrator item of
// the server's Server document or in the Administrators setting (groups expanded through "$VIMGroups")? No
// name is an administrator only because it is a server's, not even the server's own.
QUILLO_PRIVATE bool isConsoleAdministrator(std::string_view identity);
// A comma- or semicolon-separated list of names holds a name matching `identity`.
QUILLO_PRIVATE bool nameListed(std::string_view list, std::string_view identity);

}  // namespace quillo::net
