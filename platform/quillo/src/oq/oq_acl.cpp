// oq_acl: access lists (OQACL, OQACLEntry) and the name calls of the session, over the C name and ACL calls.
#include <quillo/qnames.h>

#include <algorithm>

#include "oq/oq.h"

using quillo::oq::result;

// The in-memory list that an OQACL shares with the entries read from it. A change made through an
// entry is seen by the others but reaches the database only with OQACL::Save. db is the plain
// handle value and stays valid because keepDb holds its owner.
struct OQACLEntry::List {
  quillo::MemHandle h;
  QDBHANDLE db = 0;
  std::shared_ptr<void> keepDb;  // the database handle the list was read from stays open while it is used
};

namespace {
const char kDefault[] = "-Default-";

bool isDefault(const std::string& n) {
  return quillo::oq::compareFolded(n, kDefault) == 0;
}

// A name that cannot be canonicalized is returned as it came, so a lookup still has a text to
// compare.
std::string canonical(const std::string& name) {
  char out[QMAXPATH] = {};
  if (DNCanonicalize(0, nullptr, name.c_str(), out, sizeof out, nullptr) != 0) return name;
  return out;
}

// The default entry matches nothing but itself, and it is sorted out before the two names are
// canonicalized.
bool namesMatch(const std::string& a, const std::string& b) {
  if (isDefault(a) || isDefault(b)) return isDefault(a) && isDefault(b);
  return quillo::oq::compareFolded(canonical(a), canonical(b)) == 0;
}
}  // namespace

// ---- OQACLEntry

OQACLEntry::OQACLEntry() = default;
OQACLEntry::~OQACLEntry() = default;

OQSTATUS OQACLEntry::GetName(OQString& out) const {
  out = OQString(name_);
  return 0;
}

// The list is changed first and level_ only after that succeeded, so a refused update leaves this
// object as it was. Other copies of the entry keep the level they were read with.
OQSTATUS OQACLEntry::SetAccessLevel(OQACLLEVEL level) {
  if (!acl_) return result(OQ_ERR_NOT_BOUND);
  const QSTATUS st = qcAclEntryUpdate(acl_->h.get(), name_.c_str(), ACL_UPDATE_LEVEL, nullptr,
                                      uint16_t(level), nullptr, flags_);
  if (st) return result(st);
  level_ = level;
  return 0;
}

OQSTATUS OQACLEntry::SetUserType(OQACLUSERTYPE type) {
  if (!acl_) return result(OQ_ERR_NOT_BOUND);
  // The type is stored plus one in the masked bits while the other flags are kept: type 0 goes in
  // as 1, and entries() takes the one off again.
  const uint16_t flags =
      uint16_t((flags_ & ~ACL_FLAGS_USERTYPE_MASK) | ((uint16_t(type) + 1) & ACL_FLAGS_USERTYPE_MASK));
  const QSTATUS st = qcAclEntryUpdate(acl_->h.get(), name_.c_str(), ACL_UPDATE_FLAGS, nullptr,
                                      uint16_t(level_), nullptr, flags);
  if (st) return result(st);
  flags_ = flags;
  type_ = type;
  return 0;
}

BOOL OQACLEntry::IsGroup() const {
  return type_ == OQACL_MIXED_GROUP || type_ == OQACL_PERSON_GROUP || type_ == OQACL_SERVER_GROUP;
}

// ---- OQACL

OQACL::OQACL() = default;
OQACL::~OQACL() = default;

// Gives back the plain status, and the public callers pass it through result(). With throw-all on,
// the exception therefore starts outside the C enumeration. Each entry made here gets a share of
// the list, which its setters need.
OQSTATUS OQACL::entries(std::vector<OQACLEntry>& out) {
  if (!acl_) return OQ_ERR_NOT_BOUND;
  struct Ctx {
    std::vector<OQACLEntry>* out;
    std::shared_ptr<OQACLEntry::List> acl;
  } ctx{&out, acl_};
  auto routine = [](void* c, const char* name, uint16_t level, const uint8_t*, uint16_t flags) -> QSTATUS {
    auto* x = static_cast<Ctx*>(c);
    OQACLEntry e;
    e.acl_ = x->acl;
    e.name_ = name ? name : "";
    // A level above manager is read as no access, so an unknown value never grants anything.
    e.level_ = OQACLLEVEL(level <= ACL_LEVEL_MANAGER ? level : ACL_LEVEL_NOACCESS);
    // The C layer keeps the user type plus one in the low flag bits; 0 means "not stated".
    const uint16_t t = flags & ACL_FLAGS_USERTYPE_MASK;
    // Stored 1 becomes type 0. The test for at least 1 is needed because a stored 0 would become
    // -1 and pass the upper bound.
    e.type_ = t >= 1 && t - 1 <= uint16_t(OQACL_UNKNOWN) ? OQACLUSERTYPE(t - 1) : OQACL_UNKNOWN;
    e.flags_ = flags;
    x->out->push_back(std::move(e));
    return 0;
  };
  return qcAclEnumEntries(acl_->h.get(), routine, &ctx);
}

// Finds the entry written for this name and looks no further: neither the default entry nor a
// group stands in for a missing one. When nothing matches, level is left untouched.
OQSTATUS OQACL::GetAccessLevel(const OQString& name, OQACLLEVEL& level) {
  std::vector<OQACLEntry> v;
  const OQSTATUS st = entries(v);
  if (st) return result(st);
  for (const OQACLEntry& e : v) {
    if (namesMatch(e.name_, name.str())) {
      level = e.level_;
      return 0;
    }
  }
  return result(QERR_ACL_NOT_FOUND);
}

// The array is emptied before the list is read, so a failure leaves no old entries in it.
OQSTATUS OQACL::GetEntries(OQACLLEVEL minimum, OQACLEntryArray& out) {
  out.Clear();
  std::vector<OQACLEntry> v;
  const OQSTATUS st = entries(v);
  if (st) return result(st);
  std::stable_sort(v.begin(), v.end(), [](const OQACLEntry& a, const OQACLEntry& b) {
    // The default entry goes ahead of the rest whatever its spelling sorts like; the others follow
    // in folded name order.
    const bool da = isDefault(a.name_), db = isDefault(b.name_);
    if (da != db) return da;
    return quillo::oq::compareFolded(a.name_, b.name_) < 0;
  });
  for (const OQACLEntry& e : v)
    if (e.level_ >= minimum) out.Add(e);
  return 0;
}

OQSTATUS OQACL::GetEntry(const OQString& name, OQACLEntry& out) {
  std::vector<OQACLEntry> v;
  const OQSTATUS st = entries(v);
  if (st) return result(st);
  for (const OQACLEntry& e : v) {
    if (namesMatch(e.name_, name.str())) {
      out = e;
      return 0;
    }
  }
  return result(QERR_ACL_NOT_FOUND);
}

// The entry starts with no flags, so its user type is not stated. When out is given, the entry is
// read back from the list, which binds it for later updates.
OQSTATUS OQACL::CreateEntry(const OQString& name, OQACLLEVEL level, OQACLEntry* out) {
  if (!acl_) return result(OQ_ERR_NOT_BOUND);
  const QSTATUS st = ACLAddEntry(acl_->h.get(), name.GetText(), uint16_t(level), nullptr, 0);
  if (st) return result(st);
  if (out) return GetEntry(name, *out);
  return 0;
}

OQSTATUS OQACL::DeleteEntry(const OQString& name) {
  if (!acl_) return result(OQ_ERR_NOT_BOUND);
  // Any form of the name finds its entry, as in GetEntry.
  std::vector<OQACLEntry> v;
  const OQSTATUS st = entries(v);
  if (st) return result(st);
  // Removal uses the spelling held in the list, not the caller's, which may be another form of the
  // same name.
  for (const OQACLEntry& x : v)
    if (namesMatch(x.name_, name.str())) return result(qcAclEntryRemove(acl_->h.get(), x.name_.c_str()));
  return result(QERR_ACL_NOT_FOUND);
}

// Writes to the database the list was read from, even if the OQDatabase object was closed or bound
// elsewhere since.
OQSTATUS OQACL::Save() {
  if (!acl_) return result(OQ_ERR_NOT_BOUND);
  return result(DbStoreACL(acl_->db, acl_->h.get(), 0, 0));
}

// out changes only after the read succeeded. Entries taken from out earlier keep the former list,
// so editing them no longer affects what out saves.
OQSTATUS OQDatabase::GetACL(OQACL& out) {
  if (!IsOpen()) return result(OQ_ERR_NOT_OPEN);
  QHANDLE h = 0;
  const QSTATUS st = DbReadACL(handle_->h.get(), &h);
  if (st) return result(st);
  auto list = std::make_shared<OQACLEntry::List>();
  list->h.reset(h);
  list->db = handle_->h.get();
  list->keepDb = handle_;
  out.acl_ = std::move(list);
  return 0;
}

// ---- names of the session

OQSTATUS OQQuilloSession::GetUserName(OQString& out) {
  if (!initialized_) return result(OQ_ERR_NOT_OPEN);
  char buf[QMAXPATH] = {};
  const QSTATUS st = SECKFMGetUserName(buf);
  if (st) return result(st);
  out = buf;
  return 0;
}

OQSTATUS OQQuilloSession::AbbreviateName(const OQString& name, OQString& out) {
  char buf[QMAXPATH] = {};
  const QSTATUS st = DNAbbreviate(0, nullptr, name.GetText(), buf, sizeof buf, nullptr);
  if (st) return result(st);
  out = buf;
  return 0;
}

OQSTATUS OQQuilloSession::CanonicalizeName(const OQString& name, OQString& out) {
  char buf[QMAXPATH] = {};
  const QSTATUS st = DNCanonicalize(0, nullptr, name.GetText(), buf, sizeof buf, nullptr);
  if (st) return result(st);
  out = buf;
  return 0;
}
