// Page-request client.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "hvrt/hvpage.h"
#include "hvrt/hvsocket.h"
#include "hvrt/hvunit.h"
#include "os/clock.h"
#include "os/net.h"

namespace net = os::net;

namespace {

void setError(char* out, std::uint32_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
void setError(char* out, std::uint32_t size, const char* format, ...) {
  // Callers may pass no error buffer at all. Longer messages are cut to fit, and vsnprintf still
  // terminates them.
  if (out == nullptr || size == 0) return;
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(out, size, format, ap);
  va_end(ap);
}

// A socket closed on every exit, with the library released with it.
struct Connection {
  // The retry loop in CallPagerEx replaces this handle, and the destructor closes whichever one is
  // current.
  int s = net::kInvalid;
  Connection() { net::startup(); }
  ~Connection() {
    if (s != net::kInvalid) net::close(s);
    net::cleanup();
  }
};

// Each field travels in a slot of fixed width, zero-filled after the text, so the receiver can
// split the stream without length prefixes. The slot must not exceed the 512 bytes of buf.
bool sendSlot(int s, const char* text, std::uint32_t slot) {
  char buf[512];
  std::memset(buf, 0, sizeof buf);
  // Reading stops at slot - 1 characters: a 64-byte slot takes at most 63, even if the text has no
  // terminator.
  ConvHostToSocket(text, static_cast<std::uint32_t>(strnlen(text, slot - 1)), buf, slot);
  std::uint32_t sent = 0;
  while (sent < slot) {
    // A send may take just part of the data, so the loop continues from where it stopped.
    long r = net::send(s, buf + sent, slot - sent);
    if (r <= 0) return false;
    sent += static_cast<std::uint32_t>(r);
  }
  return true;
}
}  // namespace

// Returns 0 once the server answers PAGE ROUTED. Otherwise 7 means the host was not resolved, 8 no
// socket, 9 no connection, 2 a connection lost while waiting, 10 a reply time-out, and 1 a null
// request, a failed send or any other answer.
std::int32_t CallPagerEx(PageRequest* rq, char* errorText, std::uint32_t errorSize) {
  HV_GUARD_BEGIN
  if (rq == nullptr) return 1;
  const bool trace = rq->trace != 0;
  const auto port = static_cast<std::uint16_t>(rq->port);
  char host[256];
  // Copies 256 bytes whatever the name's length, so hostName must be at least that large; the next
  // line guarantees the terminator.
  std::memcpy(host, rq->hostName, sizeof host);
  host[255] = '\0';
  if (trace) std::printf("Sending page to %s on port %d\n", host, port);
  Connection c;
  auto addr = net::resolveIPv4(host);
  if (!addr) {
    setError(errorText, errorSize, "Cannot resolve host name.  Error: %d\n", net::lastError());
    return 7;
  }
  c.s = net::tcp();
  if (c.s == net::kInvalid) {
    setError(errorText, errorSize, "Cannot create a socket: %d\n", net::lastError());
    return 8;
  }
  if (trace) std::printf("Connecting to server...\n");
  const std::int64_t start = os::clock::now().seconds;
  while (!net::connect(c.s, *addr, port)) {
    // Read before the clock call, which could overwrite the last error.
    const int e = net::lastError();
    // Whole seconds are compared with a strict greater-than: with a limit of 5, a failure at 5
    // seconds is still retried and one at 6 gives up.
    if (os::clock::now().seconds - start > rq->connectTimeout) {
      setError(errorText, errorSize, "Cannot establish connection: %d\n", e);
      return 9;
    }
    // A socket whose connect failed is not reliably reusable, so each attempt gets a fresh one.
    net::close(c.s);
    c.s = net::tcp();
    if (c.s == net::kInvalid) {
      setError(errorText, errorSize, "Cannot create a socket: %d\n", net::lastError());
      return 8;
    }
    os::clock::sleepMs(1000);
  }

  // The stored termination string becomes its wire form: the marker goes, an unset one is "~".
  if (rq->termination[0] == '~')
    std::memmove(rq->termination, rq->termination + 1, sizeof rq->termination - 1);
  else
    std::strcpy(rq->termination, "~");
  rq->termination[sizeof rq->termination - 1] = '\0';

  // The order of the entries is the wire order and the slot widths are part of the protocol;
  // together they make 1536 bytes. Entries marked secret have a trace text without %s, so their
  // value is never printed.
  struct Field {
    const char* trace;
    const char* text;
    std::uint32_t slot;
    const char* error;
    bool secret;
  } fields[] = {
      {"Sending version number (%s)...\n", "~05", 64, "Error sending internal version number: %d\n", false},
      {"Sending comm port (%s)...\n", rq->commPort, 64, "Error sending communications port: %d\n", false},
      {"Sending phone number (%s)...\n", rq->pagingNumber, 64, "Error sending phone number: %d\n", false},
      {"Sending port speed (%s)...\n", rq->portSpeedText, 64, "Error sending port speed: %d\n", false},
      {"Sending pager id (%s)...\n", rq->pagerId, 256, "Error sending pager id: %d\n", false},
      {"Sending init string (%s)...\n", rq->initString, 256, "Error sending init string: %d\n", false},
      {"Sending dial prefix (%s)...\n", rq->dialType, 64, "Error sending dial prefix: %d\n", false},
      {"Sending message (%s)...\n", rq->message, 512, "Error sending message: %d\n", false},
      {"Sending password...\n", rq->password, 64, "Error sending password: %d\n", true},
      {"Sending dial attempts (%s)...\n", rq->dialAttempts, 64, "Error sending dial attempts: %d\n", false},
      {"Sending termination string...\n", rq->termination, 64, "Error sending termination string: %d\n",
       true},
  };
  for (const Field& f : fields) {
    if (trace) {
      std::string t(f.text, strnlen(f.text, f.slot - 1));
      if (f.secret)
        std::fputs(f.trace, stdout);
      else
        std::printf(f.trace, t.c_str());
    }
    if (!sendSlot(c.s, f.text, f.slot)) {
      setError(errorText, errorSize, f.error, net::lastError());
      return 1;
    }
  }

  if (trace) std::printf("Waiting for reply...\n");
  char reply[kPageReplySize];
  std::memset(reply, 0, sizeof reply);
  std::uint32_t got = 0;
  // Widened to 64 bits before the multiplication, so a long time-out in seconds does not overflow
  // as milliseconds.
  const std::uint64_t deadline = os::clock::steadyMs() + static_cast<std::uint64_t>(rq->replyTimeout) * 1000;
  while (got < kPageReplySize) {
    const std::uint64_t now = os::clock::steadyMs();
    if (now >= deadline) {
      setError(errorText, errorSize, "Timeout threshhold reached.");
      return 10;
    }
    // Waits at most 100 ms at a time, then rechecks the deadline. The subtraction cannot wrap,
    // because now is below deadline here.
    const int w = net::waitReadable(c.s, static_cast<int>(deadline - now > 100 ? 100 : deadline - now));
    if (w < 0) {
      setError(errorText, errorSize, "Connection to Paging Server lost: %d\n", net::lastError());
      return 2;
    }
    if (w == 0) continue;
    // The reply has a fixed size and may arrive in pieces; the loop ends only when all
    // kPageReplySize bytes are in.
    long r = net::recv(c.s, reply + got, kPageReplySize - got);
    if (r < 0) {
      setError(errorText, errorSize, "Connection to Paging Server lost: %d\n", net::lastError());
      return 2;
    }
    if (r == 0) {
      // A closed peer delivers nothing more; the wait ends in the time-out.
      os::clock::sleepMs(100);
      continue;
    }
    got += static_cast<std::uint32_t>(r);
  }
  reply[kPageReplySize - 1] = '\0';
  char text[kPageReplySize];
  ConvSocketToHost(reply, static_cast<std::uint32_t>(std::strlen(reply)), text, sizeof text);
  // The reply replaces the caller's message text. The copy takes the full size of message, so
  // kPageReplySize must not be smaller than that.
  std::memcpy(rq->message, text, sizeof rq->message);
  if (std::strcmp(text, "PAGE ROUTED") == 0) return 0;
  // The server's text goes in as an argument, not as the format, so percent signs in it stay
  // literal.
  setError(errorText, errorSize, "%s", text);
  return 1;
  HV_GUARD_END_PASS_INT
}

std::int32_t CallPager(PageRequest* request, char* errorText) {
  // No size is passed in, so a non-null errorText must have room for kCallPagerErrorSize bytes.
  return CallPagerEx(request, errorText, kCallPagerErrorSize);
}
