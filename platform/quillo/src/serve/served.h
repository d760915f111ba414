// served: what the handlers of the database verbs share. A verb on a file is served by a handler that gets
// the caller's connection to the file (`Served`, already checked against the verb's least level); each row of
// net/verbs.h names its handler, declared here from the table and defined in its area's file.
#pragma once
#include <quillo/qtypes.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/verbs.h"
#include "store/db.h"

namespace quillo::serve {

// The server's own failures carry the remote flag.
QSTATUS flag(QSTATUS st);
// A reply of the status alone.
std::vector<std::string> fail(QSTATUS st);

// The caller's connection to the file for one request, behind a handle of this process whose user is the
// caller (so the extension manager's hooks see the caller); given back to the cache when the request ends.
class Served {
 public:
  // `fileId`: the identity of the file the connection was leased for (0: looked up when needed); `serial`:
  // the connection's number (0: a connection new to the levels).
  Served(std::string identity, std::shared_ptr<store::Database> db, uint64_t fileId = 0, uint64_t serial = 0);
  ~Served();
  Served(const Served&) = delete;
  Served& operator=(const Served&) = delete;
  QDBHANDLE handle() const { return h_; }
  store::Database& db() { return *db_; }
  const std::string& identity() const { return identity_; }
  // Own entry, else groups, else "-Default-"; a file without an access list admits everyone.
  uint16_t level();
  // After a verb that may have changed access through this connection.
  void forgetLevel();

 private:
  std::string identity_;
  std::shared_ptr<store::Database> db_;
  QDBHANDLE h_ = 0;
  uint64_t fileId_ = 0;
  uint64_t serial_ = 0;
};

// Argument `i` as a decimal number; false when missing or malformed.
bool number(const std::vector<std::string>& args, size_t i, uint64_t& out);
// Argument `i` as an escaped TIMEDATE; nullopt when empty ("none"), `bad` when malformed.
std::optional<TIMEDATE> timeArg(const std::vector<std::string>& args, size_t i, bool& bad);
std::string timeField(const TIMEDATE& t);
// {"0", the note encoded}; the handle is gone afterwards.
std::vector<std::string> noteReply(QNOTEHANDLE hn);
// Keeps the batches a reply could not carry for DBMORE under a new token bound to `identity`; "" when there
// are none.
std::string keepBatches(std::deque<std::string> rest, const std::string& identity);

// A design note's class: form, view, folder, agent, replication formula, access list, icon, help...
// everything but a document.
bool designClass(uint16_t cls);
// Whether the caller may write the note `id` (0 for a new one) of class `cls` through a remote verb: a design
// note, as sent or as the file holds it, takes a designer; a change to a document an author; a new document
// a depositor or an author. 0 or QERR_NOT_AUTHORIZED.
QSTATUS writeAllowed(Served& s, QNOTEID id, uint16_t cls);

using Reply = std::vector<std::string>;
using Args = std::vector<std::string>;

// The handlers the table names: a file verb's gets the caller's connection to the file, a verb that names no
// file the caller's identity.
#define QUILLO_SERVE_FILE_HANDLER(id, name, handler, change, repeat, least) \
  Reply handler(Served& s, const Args& a);
#define QUILLO_SERVE_DATABASE_HANDLER(id, name, handler, change, repeat, least) \
  Reply handler(const std::string& identity, const Args& a);
QUILLO_FILE_VERBS(QUILLO_SERVE_FILE_HANDLER)
QUILLO_DATABASE_VERBS(QUILLO_SERVE_DATABASE_HANDLER)
#undef QUILLO_SERVE_FILE_HANDLER
#undef QUILLO_SERVE_DATABASE_HANDLER

}  // namespace quillo::serve
