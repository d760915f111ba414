// acl: access lists of a database as in-memory copies (DbReadACL), stored back in one transaction with one
// history line per changed entry (DbStoreACL), and the level of a name through its nested groups.
#include <quillo/nquillo.h>
#include <quillo/qnames.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "names/names.h"
#include "runtime/runtime.h"
#include "store/db.h"
#include "store/remote_db.h"
#include "store/wire.h"

using namespace quillo;

namespace {

constexpr const char* kDefault = "-Default-";
constexpr size_t kHistoryKept = 500;

struct Entry {
  std::string name;
  uint16_t level = 0;
  // The same value that userTypeOf() gives for flags without a user type.
  uint16_t userType = 5;
  uint16_t flags = 0;
  std::array<uint8_t, ACL_PRIVILEGES_SIZE> privileges{};
};

// Freed with qcMemFree like the other handles a caller receives.
class Acl : public rt::MemBlock {
 public:
  std::vector<Entry> entries;
  // The pointer leads into entries, so adding or erasing an entry makes it invalid.
  Entry* find(std::string_view name) {
    for (auto& e : entries)
      if (equalFolded(e.name, name)) return &e;
    return nullptr;
  }
};

// The position in the table is the level: 0 is "No Access" and 6 is "Manager".
const char* levelName(uint16_t level) {
  static const char* const kNames[] = {"No Access", "Depositor", "Reader", "Author",
                                       "Editor",    "Designer",  "Manager"};
  return level < 7 ? kNames[level] : "Unknown";
}

bool isDefault(std::string_view name) {
  return equalFolded(name, kDefault);
}

// Template entries "[name]" stay as they are until a copy from the template resolves them.
std::string storedName(std::string_view name) {
  // Whatever case the caller used, the default entry is kept under one spelling.
  if (isDefault(name)) return kDefault;
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') return std::string(name);
  return names::canonicalize(name);
}

// The flags hold the type plus one, with 0 for none given: 1 becomes 0 and 6 becomes 5. Both 0 and
// values above 6 give 5.
uint16_t userTypeOf(uint16_t flags) {
  uint16_t t = flags & ACL_FLAGS_USERTYPE_MASK;
  return t == 0 || t > 6 ? 5 : static_cast<uint16_t>(t - 1);
}

// A set bit of value 2 in the options marks a database without an access list; callers answer
// QERR_NOT_RECORDED for it.
bool hasAcl(store::Database& db) {
  return !(db.infoInt("options", 1) & 2);
}

QSTATUS readEntries(store::Database& db, std::vector<Entry>& out) {
  out.clear();
  auto* p = db.prepare("SELECT name, level, usertype, flags, privileges FROM acl");
  if (!p) return QERR_DAMAGED;
  store::Stmt s(p);
  int rc;
  while ((rc = s.step()) == SQLITE_ROW) {
    Entry e;
    e.name = s.text(0);
    e.level = static_cast<uint16_t>(s.i64(1));
    e.userType = static_cast<uint16_t>(s.i64(2));
    e.flags = static_cast<uint16_t>(s.i64(3));
    auto priv = s.bytes(4);
    // A stored value shorter than the array leaves the rest at zero, and a longer one is cut.
    std::copy_n(priv.begin(), std::min(priv.size(), e.privileges.size()), e.privileges.begin());
    out.push_back(std::move(e));
  }
  return rc == SQLITE_DONE ? 0 : sql::statusOf(rc);
}

// Sorts pointers, not entries, with the default entry first and the others by folded name. The
// vector passed in must outlive the result and stay unchanged.
std::vector<const Entry*> ordered(const std::vector<Entry>& entries) {
  std::vector<const Entry*> v;
  for (const auto& e : entries) v.push_back(&e);
  std::sort(v.begin(), v.end(), [](const Entry* a, const Entry* b) {
    if (isDefault(a->name) != isDefault(b->name)) return isDefault(a->name);
    return compareFolded(a->name, b->name) < 0;
  });
  return v;
}

std::string nowText() {
  TIMEDATE now;
  qcTimeNow(&now);
  char buf[80] = {};
  uint16_t len = 0;
  ConvertTIMEDATEToText(nullptr, nullptr, &now, buf, sizeof buf, &len);
  return std::string(buf, len);
}

std::shared_ptr<Acl> findAcl(QHANDLE h) {
  return rt::find<Acl>(h);
}

}  // namespace

namespace {

// Replaces the stored access list of `db` by `entries`, with one history line per changed entry.
QSTATUS storeEntries(store::Database& db, const std::vector<Entry>& entries) {
  QSTATUS st = 0;
  // Opened before the old list is read, so the comparison and the replacement belong to one
  // transaction. Each early return below leaves it uncommitted.
  store::WriteTx tx(db);
  if (tx.status()) return tx.status();
  std::vector<Entry> before;
  if ((st = readEntries(db, before))) return st;

  std::string prefix = nowText() + " " + names::abbreviate(db.user) + " ";
  auto shown = [](const std::string& n) { return isDefault(n) ? n : names::abbreviate(n); };
  std::vector<std::string> lines;
  // Old and new lists are matched by name alone, so a renamed entry appears in the history as one
  // deleted and one added.
  for (const auto& old : before) {
    bool kept = std::any_of(entries.begin(), entries.end(),
                            [&](const Entry& e) { return equalFolded(e.name, old.name); });
    if (!kept) lines.push_back(prefix + "deleted " + shown(old.name));
  }
  for (const auto& e : entries) {
    auto old = std::find_if(before.begin(), before.end(),
                            [&](const Entry& o) { return equalFolded(e.name, o.name); });
    // An entry whose flags, user type or privileges changed is recorded too, with the same level
    // on both sides, as in "from Reader to Reader". An unchanged entry gets no line.
    if (old == before.end())
      lines.push_back(prefix + "added " + shown(e.name) + " as " + levelName(e.level));
    else if (old->level != e.level || old->userType != e.userType || old->flags != e.flags ||
             old->privileges != e.privileges)
      lines.push_back(prefix + "updated " + shown(e.name) + " from " + levelName(old->level) + " to " +
                      levelName(e.level));
  }

  // The list is rewritten whole, which is why the history lines had to be worked out first.
  if ((st = db.exec("DELETE FROM acl"))) return st;
  for (const auto& e : entries) {
    auto* p = db.prepare("INSERT INTO acl(name, level, usertype, flags, privileges) VALUES(?, ?, ?, ?, ?)");
    if (!p) return QERR_DAMAGED;
    store::Stmt s(p);
    s.bind(1, e.name).bind(2, e.level).bind(3, e.userType).bind(4, e.flags);
    s.blob(5, e.privileges.data(), e.privileges.size());
    int rc = s.step();
    if (rc != SQLITE_DONE) return sql::statusOf(rc);
  }
  for (const auto& l : lines) {
    auto* p = db.prepare("INSERT INTO acl_history(line) VALUES(?)");
    if (!p) return QERR_DAMAGED;
    store::Stmt s(p);
    s.bind(1, l);
    int rc = s.step();
    if (rc != SQLITE_DONE) return sql::statusOf(rc);
  }
  // Keeps the newest kHistoryKept lines: with a highest seq of 620, those up to 120 go and 121 to
  // 620 stay.
  if (auto* p = db.prepare("DELETE FROM acl_history WHERE seq <= (SELECT MAX(seq) FROM acl_history) - ?")) {
    store::Stmt s(p);
    s.bind(1, static_cast<int64_t>(kHistoryKept));
    int rc = s.step();
    if (rc != SQLITE_DONE) return sql::statusOf(rc);
  }
  return tx.commit();
}

// The wire form of entries: a count, then each entry's name, level, user type, flags and privileges.
std::string entriesToWire(const std::vector<Entry>& entries) {
  store::wire::Writer w;
  // The order of the writes here is the format, and entriesFromWire() must read in the same order.
  // An empty list still produces a count of 0.
  w.u32(static_cast<uint32_t>(entries.size()));
  for (const auto& e : entries) {
    w.bytes(e.name);
    w.u16(e.level);
    w.u16(e.userType);
    w.u16(e.flags);
    w.raw(e.privileges.data(), e.privileges.size());
  }
  return store::wire::escape(w.str());
}

// Rebuilds a list from text that came from another server. When it returns false, out may hold
// part of the list and must not be used.
bool entriesFromWire(std::string_view field, std::vector<Entry>& out) {
  auto raw = store::wire::unescape(field);
  if (!raw) return false;
  store::wire::Reader r(*raw);
  uint32_t n = r.u32();
  // An entry takes at least 20 bytes, 16 of them for three 16-bit fields and ten privilege bytes.
  // A field of 100 bytes can thus claim at most 5 entries, and a larger count is refused before
  // the loop starts.
  if (n > raw->size() / 20) return false;
  out.clear();
  for (uint32_t i = 0; i < n && r.ok(); ++i) {
    Entry e;
    e.name = r.bytes();
    // Limits the level to 6, the highest that levelName() and the ACL calls know.
    e.level = std::min<uint16_t>(r.u16(), 6);
    e.userType = r.u16();
    e.flags = r.u16();
    r.raw(e.privileges.data(), e.privileges.size());
    out.push_back(std::move(e));
  }
  // Bytes left over after the last entry make the whole field invalid, as does running out of them
  // early.
  return r.atEnd();
}

// The entries of a database of another server, as its server reads them for the caller.
QSTATUS remoteEntries(const store::Database& db, std::vector<Entry>& out) {
  std::vector<std::string> res;
  if (QSTATUS st = store::remote::call(db, net::Verb::DbAcl, {}, res)) return st;
  // A missing reply and an unreadable one are both answered as a bad reply, marked as coming from
  // the remote side.
  return !res.empty() && entriesFromWire(res[0], out) ? 0 : QSTS_REMOTE | QERR_BAD_REPLY;
}

// Copies the entries of `src` over those of `dst`; template entries "[name]" become "name" when asked. Either
// may be a database of another server, which reads or stores them itself.
QSTATUS copyAcl(QDBHANDLE src, QDBHANDLE dst, bool fromTemplate) {
  QSTATUS st = 0;
  // A null result with st at 0 means the database is not a remote one, so st has to be checked
  // before the local lookup is tried.
  auto rs = store::findRemoteDb(src, st);
  if (st) return st;
  auto rd = store::findRemoteDb(dst, st);
  if (st) return st;
  std::shared_ptr<store::Database> s = rs, d = rd;
  if (!s && !(s = store::findDb(src, st))) return st;
  if (!d && !(d = store::findDb(dst, st))) return st;
  // The tests for a connection and an access list apply to local databases; for a remote one that
  // is left to its own server.
  if ((!rs && !s->conn) || (!rd && !d->conn)) return QERR_NOT_A_DB;
  if ((!rs && !hasAcl(*s)) || (!rd && !hasAcl(*d))) return QERR_NOT_RECORDED;
  if (d->readOnly()) return QERR_NOT_AUTHORIZED;
  std::vector<Entry> entries;
  if (rs) {
    if ((st = remoteEntries(*rs, entries))) return st;
  } else {
    // The read transaction ends with this block, before storeEntries() opens its write
    // transaction, which matters when source and destination share a database.
    store::ReadTx tx(*s);
    if ((st = readEntries(*s, entries))) return st;
  }
  // Turns "[Sales/Org]" into the stored form of "Sales/Org". A plain copy leaves the brackets, so
  // that a template copied to a template still works as one.
  if (fromTemplate)
    for (auto& e : entries)
      if (e.name.size() > 2 && e.name.front() == '[' && e.name.back() == ']')
        e.name = storedName(e.name.substr(1, e.name.size() - 2));
  // The stored list must have a default entry. A source without one gets it at level 0, which
  // gives names that are not listed no access.
  if (std::none_of(entries.begin(), entries.end(), [](const Entry& e) { return isDefault(e.name); }))
    entries.push_back(Entry{kDefault, 0, 5, 0, {}});
  if (!rd) return storeEntries(*d, entries);
  std::vector<std::string> res;
  return store::remote::call(*rd, net::Verb::DbAclStore, {entriesToWire(entries)}, res);
}

}  // namespace

namespace quillo::names {

std::string aclToWire(QHANDLE hAcl) {
  // A handle that is not an access list gives an empty string, which differs from the text of an
  // empty list.
  auto acl = findAcl(hAcl);
  return acl ? entriesToWire(acl->entries) : std::string();
}

QHANDLE aclFromWire(std::string_view field) {
  auto acl = std::make_shared<Acl>();
  // The object is registered only after the text was read in full; malformed text gives handle 0
  // and leaves nothing behind.
  return entriesFromWire(field, acl->entries) ? rt::addObject(acl) : 0;
}

}  // namespace quillo::names

extern "C" {

// Hands out a copy in memory. The entry calls below change that copy alone, and the database sees
// nothing of it until DbStoreACL.
QUILLO_API QSTATUS DbReadACL(QDBHANDLE hDb, QHANDLE* hAcl) {
  if (!hAcl) return QERR_BAD_ARG;
  *hAcl = 0;
  QSTATUS st = 0;
  if (auto r = store::findRemoteDb(hDb, st)) {
    std::vector<std::string> res;
    if ((st = store::remote::call(*r, net::Verb::DbAcl, {}, res))) return st;
    *hAcl = res.empty() ? 0 : names::aclFromWire(res[0]);
    return *hAcl ? 0 : QSTS_REMOTE | QERR_BAD_REPLY;
  }
  auto db = store::findDb(hDb, st);
  if (!db) return st;
  if (!db->conn) return QERR_NOT_A_DB;
  if (!hasAcl(*db)) return QERR_NOT_RECORDED;
  auto acl = std::make_shared<Acl>();
  {
    store::ReadTx tx(*db);
    if ((st = readEntries(*db, acl->entries))) return st;
  }
  // Added to the copy, not to the database, so the other calls can count on a default entry. It is
  // stored when the caller stores the list.
  if (!acl->find(kDefault)) acl->entries.push_back(Entry{kDefault, 0, 5, 0, {}});
  *hAcl = rt::addObject(acl);
  return *hAcl ? 0 : QERR_MEMORY;
}

// Replaces the whole stored list. Changes that someone else stored after this copy was read are
// therefore overwritten, and the history shows them as deleted or updated. The two unnamed
// arguments have no effect.
QUILLO_API QSTATUS DbStoreACL(QDBHANDLE hDb, QHANDLE hAcl, uint32_t, uint32_t) {
  QSTATUS st = 0;
  if (auto r = store::findRemoteDb(hDb, st)) {
    // Tested here because aclToWire() would turn a bad handle into an empty field and send that to
    // the other server.
    if (!findAcl(hAcl)) return QERR_BAD_HANDLE;
    if (r->readOnly()) return QERR_NOT_AUTHORIZED;
    std::vector<std::string> res;
    return store::remote::call(*r, net::Verb::DbAclStore, {names::aclToWire(hAcl)}, res);
  }
  auto db = store::findDb(hDb, st);
  if (!db) return st;
  auto acl = findAcl(hAcl);
  if (!acl) return QERR_BAD_HANDLE;
  if (!db->conn) return QERR_NOT_A_DB;
  if (!hasAcl(*db)) return QERR_NOT_RECORDED;
  return storeEntries(*db, acl->entries);
}

QUILLO_API QSTATUS qcDbAclCopy(QDBHANDLE src, QDBHANDLE dst) {
  return copyAcl(src, dst, false);
}

QUILLO_API QSTATUS qcDbTemplateAclCopy(QDBHANDLE templ, QDBHANDLE dst, uint16_t) {
  return copyAcl(templ, dst, true);
}

// Returns the lines as NUL-terminated texts one after another, newest first, and their number in
// count, which may be null. The caller owns the block.
QUILLO_API QSTATUS qcAclHistoryGet(QDBHANDLE hDb, QMEMHANDLE* hLines, uint16_t* count) {
  if (!hLines) return QERR_BAD_ARG;
  *hLines = 0;
  if (count) *count = 0;
  QSTATUS st = 0;
  if (auto r = store::findRemoteDb(hDb, st)) {
    std::string lines;
    uint16_t n = 0;
    if ((st = store::remote::aclHistory(*r, lines, n))) return st;
    // An empty history still gets a block of one zero byte, so that a handle of 0 can mean a
    // failure to allocate; the count stays 0.
    if (lines.empty()) lines.push_back(0);
    *hLines = rt::newBlock(std::vector<uint8_t>(lines.begin(), lines.end()));
    if (!*hLines) return QERR_MEMORY;
    if (count) *count = n;
    return 0;
  }
  auto db = store::findDb(hDb, st);
  if (!db) return st;
  if (!db->conn) return QERR_NOT_A_DB;
  if (!hasAcl(*db)) return QERR_NOT_RECORDED;
  std::vector<uint8_t> bytes;
  uint16_t n = 0;
  {
    store::ReadTx tx(*db);
    // A higher seq is a later line, which is also what the trimming in storeEntries() relies on.
    auto* p = db->prepare("SELECT line FROM acl_history ORDER BY seq DESC");
    if (!p) return QERR_DAMAGED;
    store::Stmt s(p);
    while (s.step() == SQLITE_ROW) {
      std::string l = s.text(0);
      bytes.insert(bytes.end(), l.begin(), l.end());
      bytes.push_back(0);
      ++n;
    }
  }
  if (bytes.empty()) bytes.push_back(0);
  *hLines = rt::newBlock(std::move(bytes));
  if (!*hLines) return QERR_MEMORY;
  if (count) *count = n;
  return 0;
}

QUILLO_API QSTATUS ACLAddEntry(QHANDLE hAcl, const char* name, uint16_t level, const uint8_t privileges[10],
                               uint16_t flags) {
  auto acl = findAcl(hAcl);
  if (!acl) return QERR_BAD_HANDLE;
  if (!name || level > ACL_LEVEL_MANAGER) return QERR_BAD_ARG;
  // Brought to its stored form before the search, so another way of writing a listed name is
  // recognised as the same entry.
  std::string n = storedName(name);
  if (n.empty()) return QERR_BAD_NAME;
  Entry* e = acl->find(n);
  // The default entry is normally there already, so adding it means setting it anew; for other
  // names an existing entry is an error.
  if (e && !isDefault(n)) return QERR_ACL_EXISTS;
  if (!e) {
    acl->entries.push_back(Entry{n, 0, 5, 0, {}});
    // Taken after the push, which may have moved the entries.
    e = &acl->entries.back();
  }
  e->level = level;
  e->flags = flags;
  e->userType = userTypeOf(flags);
  // Cleared first, so a null privileges argument means none, also when the default entry had some.
  e->privileges = {};
  if (privileges) std::copy_n(privileges, ACL_PRIVILEGES_SIZE, e->privileges.begin());
  return 0;
}

// Changes the parts selected by the bits in what and ignores the arguments for the rest. Each
// check comes before the first assignment, so a call that returns an error leaves the entry as it
// was.
QUILLO_API QSTATUS qcAclEntryUpdate(QHANDLE hAcl, const char* name, uint16_t what, const char* newName,
                                    uint16_t level, const uint8_t privileges[10], uint16_t flags) {
  auto acl = findAcl(hAcl);
  if (!acl) return QERR_BAD_HANDLE;
  if (!name) return QERR_BAD_ARG;
  Entry* e = acl->find(name);
  // The name is tried as given first, since entries read from a database may not be in the form
  // storedName() would produce.
  if (!e) e = acl->find(storedName(name));
  if (!e) return QERR_ACL_NOT_FOUND;
  if ((what & ACL_UPDATE_LEVEL) && level > ACL_LEVEL_MANAGER) return QERR_BAD_ARG;
  if (what & ACL_UPDATE_NAME) {
    if (!newName || isDefault(e->name)) return QERR_BAD_ARG;
    std::string nn = storedName(newName);
    if (nn.empty()) return QERR_BAD_NAME;
    Entry* other = acl->find(nn);
    // Finding the entry itself is allowed, so a name can be changed in case alone.
    if (other && other != e) return QERR_ACL_EXISTS;
    e->name = nn;
  }
  if (what & ACL_UPDATE_LEVEL) e->level = level;
  if (what & ACL_UPDATE_PRIVILEGES) {
    e->privileges = {};
    if (privileges) std::copy_n(privileges, ACL_PRIVILEGES_SIZE, e->privileges.begin());
  }
  if (what & ACL_UPDATE_FLAGS) {
    e->flags = flags;
    // userType follows from flags and has to change with them, or the stored row would contradict
    // itself.
    e->userType = userTypeOf(flags);
  }
  return 0;
}

QUILLO_API QSTATUS qcAclEntryRemove(QHANDLE hAcl, const char* name) {
  auto acl = findAcl(hAcl);
  if (!acl) return QERR_BAD_HANDLE;
  if (!name) return QERR_BAD_ARG;
  // The default entry always exists.
  if (isDefault(name)) return QERR_BAD_ARG;
  auto it = std::find_if(acl->entries.begin(), acl->entries.end(),
                         [&](const Entry& e) { return equalFolded(e.name, name); });
  if (it == acl->entries.end()) return QERR_ACL_NOT_FOUND;
  acl->entries.erase(it);
  return 0;
}

QUILLO_API QSTATUS qcAclEnumEntries(QHANDLE hAcl, QACLROUTINE routine, void* ctx) {
  auto acl = findAcl(hAcl);
  if (!acl) return QERR_BAD_HANDLE;
  if (!routine) return QERR_BAD_ARG;
  // A copy, so that a routine that changes the list does not pull entries from under the walk.
  std::vector<Entry> snapshot = acl->entries;
  // The default entry comes first, then the others by name. A nonzero status from the routine ends
  // the walk and becomes the result of the call.
  for (const Entry* e : ordered(snapshot)) {
    QSTATUS st = routine(ctx, e->name.c_str(), e->level, e->privileges.data(), e->flags);
    if (st) return st;
  }
  return 0;
}

// Looks in three steps, where the first that matches decides: an entry for the name itself, then
// entries for its groups, then the default entry.
QUILLO_API QSTATUS qcAclNameLevel(QHANDLE hAcl, const char* name, uint16_t* level) {
  auto acl = findAcl(hAcl);
  if (!acl) return QERR_BAD_HANDLE;
  if (!name || !level) return QERR_BAD_ARG;
  // An entry for the name itself wins even when a group would give more: Reader for the person and
  // Editor for the group gives 2, not 4.
  for (const auto& e : acl->entries)
    if (!isDefault(e.name) && names::namesMatch(e.name, name)) {
      *level = e.level;
      return 0;
    }
  // Kept apart from best because 0 is a real level: a group with No Access must give 0 and not
  // fall through to a default of, say, 3.
  bool viaGroup = false;
  uint16_t best = 0;
  for (const auto& g : names::groupsOf(name))
    for (const auto& e : acl->entries)
      if (!isDefault(e.name) && (equalFolded(e.name, g) || names::namesMatch(e.name, g))) {
        // Among several groups the highest level counts, so Author through one and Editor through
        // another gives 4.
        best = viaGroup ? std::max(best, e.level) : e.level;
        viaGroup = true;
      }
  if (viaGroup) {
    *level = best;
    return 0;
  }
  // A list without a default entry gives level 0, No Access.
  Entry* d = acl->find(kDefault);
  *level = d ? d->level : 0;
  return 0;
}

}  // extern "C"
