// dbserve_verbs: what the handlers of the database verbs share. A verb on a file is served by a handler that
// gets the caller's connection to the file (`Served`, already checked against the verb's level); the verbs of
// each area live in their own file and are listed in its table below.
#pragma once
#include <quillo/qtypes.h>

#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/db.h"

namespace quillo::server::dbserve {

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

using Handler = std::vector<std::string> (*)(Served& s, const std::vector<std::string>& args);
struct FileVerb {
  std::string_view name;
  int level;  // needed in the file's access list: 1 depositor, 2 reader, 3 author, 6 manager
  Handler serve;
};
// Each area's verbs, from its own file.
std::span<const FileVerb> viewVerbs();    // dbserve_view.cpp: design lookup, collections, folders
std::span<const FileVerb> objectVerbs();  // dbserve_object.cpp: objects, attachments, copies
std::span<const FileVerb> replVerbs();    // dbserve_repl.cpp: the replicator's transfers
std::span<const FileVerb> adminVerbs();   // dbserve_admin.cpp: settings, activity, full text, agents
// dbserve_repl.cpp: DBTEMPLATE, the template of this server that offers a name (no file is named).
std::vector<std::string> serveTemplate(const std::string& identity, const std::vector<std::string>& args);

}  // namespace quillo::server::dbserve
