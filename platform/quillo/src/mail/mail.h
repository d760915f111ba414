// mail: the items of messages as the router reads them, recipient resolution through the address books, and
// one pass of the router over the mailboxes of the data directory.
#pragma once
#include <quillo/nquillo.h>
#include <quillo/qhandles.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/private.h"

namespace quillo::mail {

// The items of a note, read once. Copies of a message are duplicates of its note (qcNoteDuplicate), which
// carry the attachments' bytes along.
class NoteContent {
 public:
  QSTATUS read(QNOTEHANDLE hNote);

  std::vector<std::string> texts(std::string_view name) const;
  std::string text(std::string_view name) const;
  // The time ranges of a time-range item (none when absent).
  std::vector<std::pair<TIMEDATE, TIMEDATE>> ranges(std::string_view name) const;

 private:
  struct RawItem {
    std::string name;
    uint16_t flags = 0;
    uint16_t type = 0;
    std::vector<uint8_t> value;  // without the type word
  };
  const RawItem* find(std::string_view name) const;
  std::vector<RawItem> items_;
};

// A duplicate of the note (items and attachments) that will be saved as a new note of `db`, with its own
// universal id; save it with QUPDATE_NEW.
QSTATUS duplicateInto(QNOTEHANDLE hNote, QDBHANDLE db, QNOTEHANDLE* copy);

// Value layout of a time-range list holding only ranges.
std::vector<uint8_t> encodeRanges(const std::vector<std::pair<TIMEDATE, TIMEDATE>>& ranges);

// What the router does with one recipient.
enum class Step { Deliver, Transfer, Outbound, Echo, Fail };

struct Target {
  Step step = Step::Fail;
  std::string recipient;  // the name as it was reached (an entry of Recipients or a group member)
  std::string address;    // the name handed on: a person's canonical name, or the internet address
  std::string server;     // Transfer: the next server (canonical)
  std::string mailFile;   // Deliver: the mail file, relative to the data directory
  std::string reason;     // Fail: the failure reason
};

struct RoutingRules {
  std::string server;                    // this server, canonical
  std::string relay;                     // SMTPRelay, canonical; empty: this server
  std::vector<std::string> echoDomains;  // EchoDomains
  bool isRelay() const;
  static RoutingRules fromSettings();
};

// Resolves the recipients, expanding groups (each name once); one target per distinct final recipient.
std::vector<Target> resolveRecipients(const std::vector<std::string>& recipients, const RoutingRules& rules);

struct PassOptions {
  const TIMEDATE* now = nullptr;  // the time of the pass; null: the clock
};

struct PassResult {
  uint32_t messages = 0;     // messages handled
  uint32_t delivered = 0;    // recipients delivered (local, outbound, echo)
  uint32_t transferred = 0;  // copies handed to other servers
  uint32_t failed = 0;       // recipients that failed
  uint32_t held = 0;         // messages left in a mailbox, held for a server that did not answer
  uint32_t dead = 0;         // messages whose hold ran out
  uint32_t waiting = 0;      // messages in the mailboxes after the pass
};

// One pass over every mailbox of the data directory (the router task runs it every RouterInterval ms).
QUILLO_PRIVATE QSTATUS routerPass(const PassOptions& options, PassResult* result);

}  // namespace quillo::mail
