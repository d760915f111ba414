// The paging server: the five request layouts, the queues and their limits, the accept loop and the start of
// the paging library's thread.
#include "pageserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <vector>

#include "gateway.h"
#include "gateway/hvsvpage.h"
#include "hvrt/hvfunc.h"
#include "hvrt/hvlogs.h"
#include "hvrt/hvmsgq.h"
#include "hvrt/hvparam.h"
#include "hvrt/hvserve.h"
#include "hvrt/hvstrings.h"
#include "hvrt/hvunit.h"
#include "os/clock.h"
#include "os/net.h"
#include "os/text.h"

namespace hvmcg {
namespace {
constexpr char kPagingSection[] = "Paging Server";
constexpr int kIdleLooks = 30;
constexpr std::uint32_t kIdlePauseMs = 100;
constexpr int kSenderJoinMs = 8000;
constexpr char kRuleLine[] = "================================================";

// A conversation of the serving loop: its reads end at the frame's deadline.
class SocketSource : public RequestSource {
 public:
  explicit SocketSource(hvserve::Conversation& c) : c_(c) {}
  long receive(char* buffer, std::uint32_t size) override {
    const long n = c_.readNow(buffer, size);
    if (n == -1) error_ = os::net::lastError();
    return n;
  }
  void pause(std::uint32_t ms) override { os::clock::sleepMs(ms); }
  int error() const override { return error_; }
  bool expired() const override { return c_.remainingMs() == 0; }

 private:
  hvserve::Conversation& c_;
  int error_ = 0;
};

// One request's reading: the fields in order, each complete, cut short by the sender's silence (-2) or lost
// (-1). Silence inside a request leaves it incomplete: only the field whose silence tells the layout
// (version 3's block C) is taken as received.
struct Reader {
  RequestSource& source;
  int debug;
  const std::function<void(const std::string&)>& log;
  std::uint64_t deadline;
  std::size_t total = 0;    // the request's bytes received so far
  bool incomplete = false;  // a field the layout needs did not come whole
  bool expired = false;     // the request's deadline passed before it was whole

  // A field the request cannot go without: silence marks the request incomplete.
  int needed(char* buffer, std::uint32_t size) {
    const int rc = field(buffer, size);
    if (rc == -2) incomplete = true;
    return rc;
  }

  void trace(const std::string& line) const {
    if (debug == 3) log(line);
  }
  int field(char* buffer, std::uint32_t size) {
    std::uint32_t got = 0;
    int idle = 0;
    long last = 0;
    std::memset(buffer, 0, size);
    while (got < size) {
      if (os::clock::steadyMs() > deadline || source.expired()) {
        expired = true;
        return -1;
      }
      const long n = source.receive(buffer + got, size - got);
      if (n == -2) {
        if (++idle == kIdleLooks) break;
        source.pause(kIdlePauseMs);
        continue;
      }
      if (n == 0) return -1;
      if (n < 0 && source.expired()) {
        expired = true;
        return -1;
      }
      if (n < 0) {
        log(formatText("======> Socket Error occurred while receiving data: %d", source.error()));
        return -1;
      }
      idle = 0;
      got += static_cast<std::uint32_t>(n);
      total += static_cast<std::size_t>(n);
      last = n;
      trace(formatText("Received %ld bytes of %u", n, got));
    }
    // A field without its NUL ends inside its size.
    buffer[size - 1] = '\0';
    return got < size ? -2 : static_cast<int>(last);
  }
  // The fields of a table; false when one was lost or did not come whole.
  struct Field {
    const char* line;
    char* buffer;
    std::uint32_t size;
  };
  bool fields(std::initializer_list<Field> list) {
    for (const Field& f : list) {
      if (f.line) trace(f.line);
      if (needed(f.buffer, f.size) < 0) return false;
    }
    return true;
  }
  bool termination(PageRequest& r) {
    trace("======> Get Termination String");
    if (needed(r.termination, sizeof r.termination) < 0) return false;
    // A modem command is marked, so that the library takes it as given.
    if (r.termination[0] != '\0' &&
        os::text::asciiEqual(std::string_view(r.termination).substr(0, 2), "at")) {
      const std::string marked = "~" + std::string(r.termination);
      os::text::copyTo(r.termination, marked);
    }
    return true;
  }
};

void setOpen(char* field) {
  field[0] = '~';
  field[1] = '\0';
}

bool readV1(Reader& in, PageRequest& r) {
  return in.fields({{"======> Get Number V1", r.pagingNumber, 64},
                    {"======> Get Port Speed V1", r.portSpeedText, 64},
                    {"======> Get Pager ID V1", r.pagerId, 64},
                    {"======> Get Initialization String V1", r.initString, 64},
                    {"======> Get Dial Type V1", r.dialType, 64},
                    {"======> Get Message V1", r.message, 512}});
}

bool readV2(Reader& in, PageRequest& r) {
  in.trace("======> Get Ver 1 Params V2");
  return readV1(in, r) && in.fields({{"======> Get Password V2", r.password, 64},
                                     {"======> Get Dial Attempts V2", r.dialAttempts, 64}});
}

bool readV3(Reader& in, PageRequest& r, const std::function<void(const std::string&)>& log) {
  char a[704], b[64];
  if (!in.fields({{"======> Get Number V3", r.pagingNumber, 64},
                  {"======> Get Port Speed V3", r.portSpeedText, 64},
                  {"======> Get Big Buff V3", a, sizeof a},
                  {nullptr, b, sizeof b}}))
    return false;
  in.trace("======> Get Poss Password V3");
  // Block C lands where the message's last 320 bytes belong; whether it comes whole tells the layout.
  char c[320];
  const int rc = in.field(c, sizeof c);
  if (rc == -1) return false;
  a[sizeof a - 1] = '\0';
  b[sizeof b - 1] = '\0';
  if (rc == -2) {
    in.trace("======> Oops, Version 3a (Pre-4.61)");
    if (in.debug) log(std::string("======> 4.6b client detected: ") + r.hostName);
    std::memcpy(r.pagerId, a, 64);
    std::memcpy(r.initString, a + 64, 64);
    std::memcpy(r.dialType, a + 128, 64);
    std::memcpy(r.message, a + 192, 512);
  } else {
    if (in.debug) log(std::string("======> 4.61 client detected: ") + r.hostName);
    std::memcpy(r.pagerId, a, 256);
    std::memcpy(r.initString, a + 256, 256);
    std::memcpy(r.dialType, a + 512, 64);
    std::memcpy(r.message, a + 576, 128);
    std::memcpy(r.message + 128, b, 64);
    std::memcpy(r.message + 192, c, 320);
    in.trace("======> Get Password V3b");
    if (in.needed(r.password, sizeof r.password) < 0) return false;
  }
  // Each text ends inside the part of its block it came from.
  const std::size_t idSize = rc == -2 ? 64 : 256;
  r.pagerId[idSize - 1] = r.initString[idSize - 1] = r.dialType[63] = r.message[511] = '\0';
  // Layout 3a's dial attempts and termination string came inside block C, which is dropped: waiting for
  // them again would only spend the frame's time on a sender that has sent all it has.
  if (rc == -2) return true;
  in.trace("======> Get Dial Attempts V3");
  if (in.needed(r.dialAttempts, sizeof r.dialAttempts) < 0) return false;
  in.trace("======> Get Term String V3b");
  return in.termination(r);
}

bool readV45(Reader& in, PageRequest& r, int version, const std::function<void(const std::string&)>& log) {
  const std::string v = std::to_string(version);
  // Version 4 traces each text after its field, version 5 the values after all fields.
  struct Row {
    const char* trace;
    bool numbered;
    char* buffer;
    std::uint32_t size;
    const char* label;  // null: never traced (the password)
    bool inVersion4;
  } const rows[] = {{"======> Get Number V", true, r.pagingNumber, 64, "Paging number: ", true},
                    {"======> Get Port Speed V", true, r.portSpeedText, 64, "Port speed: ", true},
                    {"======> Get Pager ID", false, r.pagerId, 256, "Pager id: ", true},
                    {"======> Get Init String V", true, r.initString, 256, "Init string: ", true},
                    {"======> Get Dial Type V", true, r.dialType, 64, "Dial type: ", true},
                    {"======> Get Message V", true, r.message, 512, "Message: ", true},
                    {"======> Get Password V", true, r.password, 64, nullptr, false},
                    {"======> Get Dial Attempts V", true, r.dialAttempts, 64, "Dial attempts: ", false}};
  for (const Row& row : rows) {
    in.trace(row.trace + (row.numbered ? v : std::string()));
    if (in.needed(row.buffer, row.size) < 0) return false;
    if (in.debug == 3 && version == 4 && row.inVersion4) log(row.buffer);
  }
  if (in.debug == 3 && version == 5)
    for (const Row& row : rows)
      if (row.label) log(row.label + std::string(row.buffer));
  in.trace("======> Get Term String V" + v);
  return in.termination(r);
}
}  // namespace

PageServerSettings readPageServerSettings() {
  PageServerSettings s;
  s.logPath = hvLogsDirectory() + "/" + hvsvpage::kLogName;
  int n = 0;
  if (GetParamIntEx("TCP/IP Port Number", &n, kPagingSection, HV_COMPONENT_BREVANT) == 1 && n > 0 &&
      n < 65536)
    s.port = static_cast<std::uint16_t>(n);
  if (GetParamIntEx("Debug", &n, kPagingSection, HV_COMPONENT_BREVANT) == 1) s.debug = n;
  return s;
}

ReadOutcome readPageRequest(RequestSource& source, PageRequest& r, int debug,
                            const std::function<void(const std::string&)>& log, std::uint64_t deadlineMs) {
  Reader in{source, debug, log, deadlineMs};
  char first[64];
  const int rc = in.field(first, sizeof first);
  // A sender that sends nothing has sent no request; one that falls silent inside it has sent part of one.
  if ((rc == -2 || in.expired) && in.total > 0) return {ReadOutcome::Incomplete, 0, in.total};
  if (rc < 0) return {ReadOutcome::Lost, 0};
  int version = 1;
  if (first[0] == '~') {
    version = 0;
    for (int i = 1; i <= 2 && first[i] >= '0' && first[i] <= '9'; ++i)
      version = version * 10 + (first[i] - '0');
    const int port = in.needed(r.commPort, sizeof r.commPort);
    if (port == -2 || in.expired) return {ReadOutcome::Incomplete, version, in.total};
    if (port == -1) return {ReadOutcome::Lost, version};
  } else {
    std::memcpy(r.commPort, first, sizeof r.commPort);
  }
  r.protocolVersion = version;
  if (version < 1 || version > 5) return {ReadOutcome::BadVersion, version};
  in.trace("======> Version " + std::to_string(version));
  bool ok = false;
  switch (version) {
    case 1:
      ok = readV1(in, r);
      setOpen(r.password);
      setOpen(r.dialAttempts);
      setOpen(r.termination);
      break;
    case 2:
      ok = readV2(in, r);
      setOpen(r.termination);
      break;
    case 3:
      ok = readV3(in, r, log);
      break;
    default:
      ok = readV45(in, r, version, log);
  }
  if (!ok)
    return {in.incomplete || in.expired ? ReadOutcome::Incomplete : ReadOutcome::ReaderFailed, version,
            in.total};
  // The queue never carries the sender's password: the library's own is used.
  setOpen(r.password);
  return {ReadOutcome::Read, version};
}

std::string pageReply(int queueResult) {
  std::string reply(kPageReplySize, '\0');
  const std::string text = queueResult == 0 ? "PAGE ROUTED" : formatText("PAGING ERROR: %d\n", queueResult);
  std::memcpy(reply.data(), text.data(), text.size());
  return reply;
}

PageServer::PageServer(std::function<bool()> stop, Options options)
    : stop_(std::move(stop)), options_(std::move(options)) {
  settings_.logPath = hvLogsDirectory() + "/" + hvsvpage::kLogName;
}

void PageServer::log(const std::string& line) const {
  hvsvpage::logLine(settings_.logPath, line);
}

std::uint32_t PageServer::run() {
  settings_ = options_.settings ? *options_.settings : readPageServerSettings();
  log(kRuleLine);
  log(formatText(GetStringPtr(10), hvLogStamp().c_str()));
  log(formatText("Server Version: %d", kPagingServerVersion));
  log(formatText(GetStringPtr(11), settings_.port));

  // Without "Server NIC" only this machine's programs may page.
  std::uint32_t address = htonl(INADDR_LOOPBACK);
  if (options_.nic && os::text::asciiEqual(*options_.nic, "Default")) {
    address = 0;
    log("Server NIC is Default, listening on every interface");
  } else if (options_.nic) {
    const std::optional<std::uint32_t> a = os::net::resolveIPv4(*options_.nic);
    if (!a) {
      log("Can not get IP address of " + *options_.nic + ", not listening");
      return 3;
    }
    address = *a;
    log("Using specified Quillo Server NIC " + *options_.nic);
  } else {
    log("No Server NIC key is set, listening on loopback");
  }
  if (os::net::startup() != 0) {
    log(GetStringPtr(9));
    return 1;
  }
  hvserve::Limits limits = options_.limits.value_or(hvserve::Limits::fromSettings());
  // A sender that sends nothing for a field's wait has sent no request: it is closed, not left in a slot.
  limits.quietMs = static_cast<int>(kIdleLooks * kIdlePauseMs);
  hvserve::Server server(limits);
  const std::string dotted = os::net::dotted(address);
  if (!server.listen(settings_.port, address == 0 ? nullptr : dotted.c_str())) {
    log(formatText(GetStringPtr(297), os::net::lastError()) + " (" + server.error() + ")");
    os::net::cleanup();
    return 3;
  }
  std::uint32_t code = 0;
  const std::int32_t q = initMSGQLIST();
  if (q != 0 && q != 4000) {  // 4000: the ring was set up already in this process
    log("ERROR: Initializing Message Queue");
    code = 5;
  } else if (options_.startSender) {
    sender_.SetTitle("SendPage");
    sender_.SetFunction(&SendPage);
    sender_.SetParams(nullptr);
    sender_.SetAutoCleanup(false);
    if (HVCreateThread(&sender_) != 1) {
      log("ERROR: HVCreateThread() Could Not Spawn Thread");
      code = 6;
    }
  }
  if (code != 0) {
    os::net::cleanup();
    return code;
  }
  port_ = server.port();
  if (options_.listening) options_.listening(port_);

  // Each sender is served in a turn of its own: one request, its answer, the close; no sender waits for
  // another.
  hvserve::Handlers handlers;
  handlers.turn = [this](hvserve::Conversation& c) {
    serve(c);
    return false;
  };
  handlers.quiet = [this](hvserve::Conversation& c) {
    log("======> Communication Lost while receiving data from " + hostOf(c));
    return false;
  };
  handlers.keepRunning = [this] { return !stop_(); };
  if (!server.run(handlers)) log("ERROR: Paging Service stops receiving requests: " + server.error());
  os::net::cleanup();
  if (options_.startSender) {
    // The paging thread ends its call at the stop; only one that does not is left behind.
    sender_.ShouldTerm();
    if (sender_.Join(kSenderJoinMs) == 0) sender_.Destroy();
  }
  log("PagingHandler thread end");
  return 0;
}

void PageServer::serve(hvserve::Conversation& c) {
  trace("======> Accepted Socket");
  std::vector<char> storage(sizeof(PageRequest), 0);
  PageRequest& r = *reinterpret_cast<PageRequest*>(storage.data());
  os::text::copyTo(r.hostName, hostOf(c));
  SocketSource source(c);
  trace("======> Get Version and Com Port");
  ReadOutcome got;
  try {
    // The serving loop's frame deadline, counted from the request's first byte, bounds the reading.
    got = readPageRequest(
        source, r, settings_.debug, [this](const std::string& l) { log(l); }, ~std::uint64_t{0});
  } catch (...) {
    log(settings_.debug ? "======> EXCEPTION caught reading version and com port" : "Error: 12402");
    return;
  }
  if (got.kind == ReadOutcome::Lost) {
    log(std::string("======> Communication Lost while receiving data from ") + r.hostName);
    return;
  }
  if (got.kind == ReadOutcome::BadVersion) {
    log(formatText("ERROR: Paging Service encountered invalid protocol '%d' on %s.", got.version,
                   r.hostName));
    return;
  }
  if (got.kind == ReadOutcome::ReaderFailed) return;
  if (got.kind == ReadOutcome::Incomplete) {
    // The sender waits for an answer: it gets its error instead of a page routed with empty fields.
    log(
        formatText("ERROR: Page request from %s is not whole (%zu bytes, then the sender fell silent or its "
                   "time ran out); refused, RC = %d",
                   r.hostName, got.received, kRequestIncomplete));
    reply(c, kRequestIncomplete);
    return;
  }
  StripDashesFromNumber(r.pagingNumber);
  trace(std::string("======> Pushing message from ") + r.hostName + " into queue");
  int q;
  {
    // The limits are checked and the request filed as one step, whichever sender's turn runs beside.
    std::lock_guard<std::mutex> hold(filing_);
    q = file(r);
  }
  if (q == 0) {
    trace(std::string("======> Received message from ") + r.hostName);
  } else {
    log(formatText("ERROR: Error inserting into Message Queue, RC = %d", q));
    if (q == 6) log(formatText("ERROR: Mutex Handle: %s\n", r.pagingNumber));
  }
  reply(c, q);
}

std::string PageServer::hostOf(const hvserve::Conversation& c) {
  const std::optional<std::uint32_t> peer = os::net::resolveIPv4(c.peer());
  const std::optional<std::string> name = peer ? os::net::reverseName(*peer) : std::nullopt;
  return name.value_or(c.peer());
}

void PageServer::reply(hvserve::Conversation& c, int result) {
  const std::string text = pageReply(result);
  if (!c.write(text.data(), text.size())) log(formatText("Error sending message: %d", os::net::lastError()));
}

int PageServer::file(PageRequest& r) {
  // A queue is found by the whole paging number, as insertMSGQ finds it.
  const std::string key(r.pagingNumber, strnlen(r.pagingNumber, sizeof r.pagingNumber));
  if (!queues_.count(key) && queues_.size() >= static_cast<std::size_t>(kMaxQueues)) {
    log(formatText("ERROR: %d paging numbers have queues already; request for %s refused", kMaxQueues,
                   key.c_str()));
    return kQueueFull;
  }
  // The waiting requests of this number's queue: the queues that hold requests, walked once round the ring.
  MSGQ* cursor = nullptr;
  MSGQ* first = nullptr;
  while (GetNextMSGQ(&cursor) == 1 && cursor != first) {
    if (!first) first = cursor;
    if (key == cursor->number && SizeOfMSGQ(*cursor) >= kMaxQueued) {
      log(formatText("ERROR: %d requests wait for %s already; request refused", kMaxQueued, key.c_str()));
      return kQueueFull;
    }
  }
  const int q = insertMSGQ(&r);
  if (q == 0) queues_.insert(key);
  return q;
}

}  // namespace hvmcg
