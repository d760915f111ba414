// oq_db: OQQuilloSession, OQDatabase, OQNote and the search classes over the C database and note calls.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "oq/oq.h"
#include "os/text.h"

using quillo::oq::layoutStatus;
using quillo::oq::result;

namespace {
constexpr OQSTATUS kNotOpen = OQ_ERR_NOT_OPEN;
// Low word of a TIMEDATE without a time. Search and GetCreated treat a value as unset only when
// the low 24 bits of its high word are zero as well.
constexpr uint32_t kNoTime = 0xFFFFFFFFu;

// Brings a path to one separator, so that a\b and a/b are kept as the same text.
std::string slashes(std::string s) {
  for (char& c : s)
    if (c == '\\') c = '/';
  return s;
}
}  // namespace

OQSmartPtr::~OQSmartPtr() = default;

// ---- OQQuilloSession

OQQuilloSession::OQQuilloSession() = default;
OQQuilloSession::~OQQuilloSession() {
  // A destructor must not throw, whatever the throw-all switch says.
  try {
    if (initialized_) Term(0);
  } catch (OQSTATUS) {
  }
}

// Accepts interface version 801 only. A second call on an initialized object returns 0 and ignores
// its arguments.
OQSTATUS OQQuilloSession::Initialize(DWORD version, int argc, char** argv, BOOL startRuntime,
                                     const char* iniPath) {
  if (version != 801) return result(OQ_ERR_BAD_ARG);
  if (initialized_) return 0;
  std::string ini = iniPath ? iniPath : "";
  // Without iniPath, the first argument of the form =path names the settings file: "=/q/my.ini"
  // gives "/q/my.ini". A lone "=" is passed over.
  for (int i = 0; ini.empty() && argv && i < argc; ++i)
    if (argv[i] && argv[i][0] == '=' && argv[i][1]) ini = argv[i] + 1;
  if (!startRuntime) {
    // The runtime must already run: it always knows its data directory setting.
    char dir[8];
    // Only the return value counts here; the eight bytes are never read.
    if (!OSGetEnvironmentString("Directory", dir, sizeof dir)) return result(OQ_ERR_NOT_OPEN);
  }
  // Reached whether startRuntime is on or off, so the qcRuntimeTerm made by Term has an init to
  // match.
  const QSTATUS st = qcRuntimeInit(ini.empty() ? nullptr : ini.c_str());
  if (st) return result(st);
  initialized_ = true;
  return 0;
}

// The state is cleared before the runtime is ended, so a failing qcRuntimeTerm is not tried again
// by the destructor. An object opened by InitThread returns early, because it made no runtime init
// of its own.
OQSTATUS OQQuilloSession::Term(DWORD) {
  if (!initialized_) return 0;
  initialized_ = false;
  threads_ = 0;
  if (threadOnly_) {
    threadOnly_ = false;
    return 0;
  }
  return result(qcRuntimeTerm());
}

// A thread opens its session on an object of its own while the process session runs: such an object counts
// on the running runtime and never ends it.
OQSTATUS OQQuilloSession::InitThread() {
  // On an object already set up by Initialize this block is skipped and the call only counts.
  if (!initialized_) {
    char dir[8];
    if (!OSGetEnvironmentString("Directory", dir, sizeof dir)) return result(kNotOpen);
    initialized_ = true;
    threadOnly_ = true;
  }
  ++threads_;
  return 0;
}

// Calls pair with InitThread: after two of those, the second TermThread closes a thread-only
// session. An object set up by Initialize stays open when its count falls to 0, and the count
// never goes below that.
OQSTATUS OQQuilloSession::TermThread() {
  if (threads_ > 0) --threads_;
  if (threadOnly_ && threads_ == 0) {
    initialized_ = false;
    threadOnly_ = false;
  }
  return 0;
}

// Binds out to a path and server without opening the file; that is left to OQDatabase::Open.
OQSTATUS OQQuilloSession::GetDatabase(OQDatabase& out, const OQString& path, const OQString& server) {
  if (!initialized_) return result(kNotOpen);
  if (path.IsEmpty()) return result(OQ_ERR_BAD_ARG);
  char srv[QMAXPATH] = {}, file[QMAXPATH] = {};
  const QSTATUS st = OSPathNetParse(path.GetText(), nullptr, srv, file);
  if (st) return result(st);
  // The server may come from the path or from the argument. Both at once are refused, even when
  // they name the same one.
  if (srv[0] && !server.IsEmpty()) return result(OQ_ERR_BAD_ARG);
  // Closed only after the arguments have passed, so a refused call leaves out with its former
  // file.
  out.Close();
  out.path_ = slashes(file);
  out.server_ = srv[0] ? srv : server.str();
  out.null_ = false;
  return 0;
}

// Looks the file up by replica id first, so an id that is not found leaves out unchanged. On
// success out is bound but not opened.
OQSTATUS OQQuilloSession::GetDatabase(OQDatabase& out, const TIMEDATE& replicaId, const OQString& server) {
  if (!initialized_) return result(kNotOpen);
  char file[QMAXPATH_OUT] = {};
  if (const QSTATUS st = qcReplicaFind(server.GetText(), &replicaId, file)) return result(st);
  out.Close();
  out.path_ = file;
  out.server_ = server.str();
  out.null_ = false;
  return 0;
}

OQSTATUS OQQuilloSession::GetCurrentDatetime(OQDatetime& out) {
  return out.SetNow();
}

// The result of the lookup is not examined, so a missing setting is no error to the caller. The
// buffer starts zeroed and limits a value to its 1024 bytes.
OQSTATUS OQQuilloSession::GetEnvironmentString(const OQString& name, OQString& out) {
  char buf[1024] = {};
  OSGetEnvironmentString(name.GetText(), buf, sizeof buf);
  out = buf;
  return 0;
}

OQSTATUS OQQuilloSession::SetEnvironmentString(const OQString& name, const OQString& value) {
  if (name.IsEmpty()) return result(OQ_ERR_BAD_ARG);
  // Asked beforehand because nothing is learned here from the set call itself.
  if (!qcEnvironmentVariableWritable(name.GetText(), value.GetText())) return result(OQ_ERR_BAD_ARG);
  OSSetEnvironmentVariable(name.GetText(), value.GetText());
  return 0;
}

OQSTATUS OQQuilloSession::GetInternational(OQInternational& out) {
  QINTL b;
  const QSTATUS st = qcIntlSettingsGet(&b);
  if (st) return result(st);
  return out.SetBlock(b);
}

// ---- OQDatabase

OQDatabase::OQDatabase() = default;
OQDatabase::OQDatabase(const OQDatabase& other) : OQSmartPtr(other) {
  path_ = other.path_;
  server_ = other.server_;
  options_ = other.options_;
  if (other.IsOpen()) Open(options_);  // a copy of an open object opens its own handle
}
// The old handle is dropped before Open, which returns at once on an object that is still open and
// would leave the former file in place.
OQDatabase& OQDatabase::operator=(const OQDatabase& other) {
  if (this == &other) return *this;
  handle_.reset();
  null_ = other.null_;
  path_ = other.path_;
  server_ = other.server_;
  options_ = other.options_;
  if (other.IsOpen()) Open(options_);
  return *this;
}
OQDatabase::~OQDatabase() = default;

// Gives 0 when closed. The caller gets the bare value and no share in the handle, so it must not
// outlive the last object holding one.
QDBHANDLE OQDatabase::GetHandle() const {
  return handle_ ? handle_->h.get() : 0;
}

OQSTATUS OQDatabase::Open(DWORD options, const OQString&) {
  if (!IsBound()) return result(OQ_ERR_NOT_BOUND);
  if (IsOpen()) return 0;
  char path[QMAXPATH];
  QSTATUS st = OSPathNetConstruct(nullptr, server_.empty() ? nullptr : server_.c_str(), path_.c_str(), path);
  if (st) return result(st);
  uint16_t c = 0;
  // Two option bits have an effect: 0x0204 opens read-only and without activity, and other bits
  // change nothing. The whole value is still kept in options_, so that a copy opens in the same
  // way.
  if (options & 0x0004) c |= QDBOPEN_READONLY;
  if (options & 0x0200) c |= QDBOPEN_NOACTIVITY;
  QDBHANDLE h = 0;
  st = QSFDbOpenExtended(path, c, 0, nullptr, &h, nullptr, nullptr);
  if (st) return result(st);
  handle_ = std::make_shared<Handle>(h);
  options_ = options;
  return 0;
}

// Gives up this object's share only. Notes and access lists taken from the database hold shares
// too, and the file is closed when the last one goes.
OQSTATUS OQDatabase::Close() {
  handle_.reset();
  return 0;
}

OQSTATUS OQDatabase::GetFilepath(OQString& out) const {
  if (!IsBound()) return result(OQ_ERR_NOT_BOUND);
  out = OQString(path_);
  return 0;
}

OQSTATUS OQDatabase::GetServer(OQString& out) const {
  if (!IsBound()) return result(OQ_ERR_NOT_BOUND);
  out = OQString(server_);
  return 0;
}

// buffer must have room for QDBINFO_SIZE bytes. The status is handed back plain, for the caller to
// pass through result().
OQSTATUS OQDatabase::info(char* buffer) {
  if (!IsOpen()) return kNotOpen;
  return QSFDbInfoGet(handle_->h.get(), buffer);
}

// The whole block is read, changed in one field and written back, so the other fields keep their
// values.
OQSTATUS OQDatabase::setInfoField(WORD field, const OQString& value) {
  char buf[QDBINFO_SIZE] = {};
  OQSTATUS st = info(buf);
  if (st) return result(st);
  QSFDbInfoModify(buf, field, value.GetText());
  return result(QSFDbInfoSet(handle_->h.get(), buf));
}

// Takes the read as a function because it stands outside the class: the lambdas passed in are
// written inside member functions and may call info().
static OQSTATUS infoField(OQDatabase& db, WORD field, OQString& out, OQSTATUS (*get)(OQDatabase&, char*)) {
  char buf[QDBINFO_SIZE] = {}, part[QDBINFO_SIZE] = {};
  const OQSTATUS st = get(db, buf);
  if (st) return result(st);
  QSFDbInfoParse(buf, field, part, sizeof part);
  out = part;
  return 0;
}

OQSTATUS OQDatabase::GetTitle(OQString& out) {
  return infoField(*this, QDBINFO_TITLE, out, [](OQDatabase& d, char* b) { return d.info(b); });
}
OQSTATUS OQDatabase::SetTitle(const OQString& title) {
  return setInfoField(QDBINFO_TITLE, title);
}
OQSTATUS OQDatabase::GetTemplateName(OQString& out) {
  return infoField(*this, QDBINFO_TEMPLATE, out, [](OQDatabase& d, char* b) { return d.info(b); });
}
OQSTATUS OQDatabase::GetInheritsFromTemplateName(OQString& out) {
  return infoField(*this, QDBINFO_INHERIT, out, [](OQDatabase& d, char* b) { return d.info(b); });
}
OQSTATUS OQDatabase::SetInheritsFromTemplateName(const OQString& name) {
  return setInfoField(QDBINFO_INHERIT, name);
}

OQSTATUS OQDatabase::GetReplicaID(TIMEDATE& out) {
  if (!IsOpen()) return result(kNotOpen);
  QDBID id;
  return result(qcDbIdRead(handle_->h.get(), &id, &out));
}

OQSTATUS OQDatabase::GetNeverReplicate(BOOL& out) {
  if (!IsOpen()) return result(kNotOpen);
  QREPLINFO r{};
  const QSTATUS st = qcDbReplSettingsGet(handle_->h.get(), &r);
  if (st) return result(st);
  out = (r.flags & QREPL_NEVER) ? 1 : 0;
  return 0;
}

OQSTATUS OQDatabase::GetDisableReplication(BOOL& out) {
  if (!IsOpen()) return result(kNotOpen);
  QREPLINFO r{};
  const QSTATUS st = qcDbReplSettingsGet(handle_->h.get(), &r);
  if (st) return result(st);
  out = (r.flags & QREPL_DISABLED) ? 1 : 0;
  return 0;
}

// Reads the header alone and closes the note again, so out is bound but not open and needs Open
// before its items can be used. Stubs are allowed, so a deleted note can be bound too.
OQSTATUS OQDatabase::bindNote(QNOTEID id, OQNote& out) {
  if (!IsOpen()) return kNotOpen;
  QNOTEHANDLE h = 0;
  const QSTATUS st = qcNoteOpenWithFlags(handle_->h.get(), id, QOPEN_HEADER_ONLY | QOPEN_STUB, &h);
  if (st) return st;
  out.bindHeader(handle_, path_, server_, h);
  QSFnoteClose(h);
  return 0;
}

OQSTATUS OQDatabase::GetNote(QNOTEID id, OQNote& out) {
  return result(bindNote(id, out));
}
OQSTATUS OQDatabase::GetDocument(QNOTEID id, OQDocument& out) {
  return result(bindNote(id, out));
}

// Like bindNote this leaves out bound but closed, though a stub is not asked for here.
OQSTATUS OQDatabase::GetDocument(const QUNID& unid, OQDocument& out) {
  if (!IsOpen()) return result(kNotOpen);
  QNOTEHANDLE h = 0;
  const QSTATUS st = qcNoteOpenByUnid(handle_->h.get(), &unid, 0, &h);
  if (st) return result(st);
  out.bindHeader(handle_, path_, server_, h);
  QSFnoteClose(h);
  return 0;
}

OQSTATUS OQDatabase::CreateDocument(OQDocument& out, const OQString& form) {
  if (!IsOpen()) return result(kNotOpen);
  QNOTEHANDLE h = 0;
  QSTATUS st = QSFNoteCreate(handle_->h.get(), &h);
  if (st) return result(st);
  if (!form.IsEmpty()) {
    st = QSFItemCreateTextList(h, "Form", form.GetText(), uint16_t(form.GetLength()));
    if (st) {
      QSFnoteClose(h);
      return result(st);
    }
  }
  out.bindHeader(handle_, path_, server_, h);
  // Set after bindHeader, whose Close would otherwise close the new handle at once. Unlike the Get
  // methods, this one leaves the document open and the handle with it.
  out.note_ = h;
  return 0;
}

OQSTATUS OQDatabase::DeleteDocument(QNOTEID id) {
  if (!IsOpen()) return result(kNotOpen);
  return result(QSFNoteDelete(handle_->h.get(), id, 0));
}

OQSTATUS OQDatabase::DeleteDocument(OQDocument& document) {
  // The id is taken first and the document's own handle closed, so it is not open through this
  // object when the note is deleted.
  const QNOTEID id = document.GetNoteID();
  document.Close();
  return DeleteDocument(id);
}

namespace {
// What a search callback needs. Matches are only gathered during the search, and walk() makes
// notes of them after it has ended.
struct WalkCtx {
  OQDatabase* db;
  std::shared_ptr<OQDatabase::Handle> handle;
  std::string path, server;
  bool selectedOnly, stubsOnly;
  DWORD max;
  std::vector<QSEARCHMATCH> matches;
};

// With stubsOnly, live notes are dropped; with selectedOnly, stubs and unselected notes are; with
// neither, everything passes.
QSTATUS onMatch(void* ctx, const QSEARCHMATCH* m, const void*) {
  auto* w = static_cast<WalkCtx*>(ctx);
  const bool stub = (m->flags & QMATCH_STUB) != 0;
  if (w->stubsOnly && !stub) return 0;
  if (w->selectedOnly && (stub || !(m->flags & QMATCH_SELECTED))) return 0;
  // Returning 0 lets the search run on, so with max 2 and five matches the first two are kept and
  // the rest passed over. A max of 0 sets no limit.
  if (w->max && w->matches.size() >= w->max) return 0;
  w->matches.push_back(*m);
  return 0;
}
}  // namespace

// The one search behind Search and the note lists. The database must be open, since handle_ is
// used unchecked. notes, ids and until may each be null, and the status is returned plain so that
// callers can clean up before it is thrown.
OQSTATUS OQDatabase::walk(QMEMHANDLE formula, WORD flags, WORD classMask, const TIMEDATE* since, DWORD max,
                          bool selectedOnly, bool stubsOnly, OQNoteArray* notes, std::vector<QNOTEID>* ids,
                          TIMEDATE* until) {
  WalkCtx w{this, handle_, path_, server_, selectedOnly, stubsOnly, max, {}};
  TIMEDATE end;
  const QSTATUS st =
      QSFSearch(handle_->h.get(), formula, nullptr, flags, classMask, since, onMatch, &w, &end);
  if (st) return st;
  if (until) *until = end;
  for (const QSEARCHMATCH& m : w.matches) {
    // Ids given out are masked here, while a note keeps the id as matched and masks it when it is
    // opened.
    if (ids) ids->push_back(m.noteId & QNOTEID_MASK);
    if (!notes) continue;
    OQNote n;
    // The match supplies all the header fields but the creation time, which GetCreated fetches
    // when it is asked for.
    n.bindKey(handle_, path_, server_);
    n.id_ = m.noteId;
    n.oid_ = m.oid;
    n.class_ = m.noteClass;
    n.subtype_ = m.subtype;
    n.deleted_ = (m.flags & QMATCH_STUB) != 0;
    n.modified_ = m.modified;
    notes->Add(n);
  }
  return 0;
}

OQSTATUS OQDatabase::Search(const OQFormula& formula, OQNoteArray& out, const OQSearchOptions* options) {
  if (!IsOpen()) return result(kNotOpen);
  const std::vector<uint8_t>& code = formula.Compiled();
  if (code.empty()) return result(OQ_ERR_BAD_ARG);
  // The search takes its formula by memory handle, so the compiled bytes are copied into one and
  // freed below.
  QMEMHANDLE hf = 0;
  QSTATUS st = qcMemAlloc(uint32_t(code.size()), &hf);
  if (st) return result(st);
  void* p = qcMemLock(hf);
  if (!p) {
    qcMemFree(hf);
    return result(QERR_MEMORY);
  }
  std::memcpy(p, code.data(), code.size());
  qcMemUnlock(hf);
  const OQSearchOptions defaults;
  const OQSearchOptions& o = options ? *options : defaults;
  const TIMEDATE since = o.GetBeginDate();
  // The start date counts as set if either its time or its date part is; otherwise the search gets
  // no lower bound.
  const bool useSince = since.lo != kNoTime || (since.hi & 0x00FFFFFFu) != 0;
  out.Clear();
  st = QSTATUS(walk(hf, 0, o.GetNoteType(), useSince ? &since : nullptr, o.GetMaxResults(), true, false, &out,
                    nullptr, nullptr));
  // Freed before the status is looked at, as result() may throw.
  qcMemFree(hf);
  if (st) return result(st);
  // Finding nothing is a warning and is returned directly, so throw-all does not turn it into an
  // exception.
  return out.GetCount() ? 0 : OQ_WARN_NO_MATCH;
}

OQSTATUS OQDatabase::Search(const OQString& formula, OQNoteArray& out, const OQSearchOptions* options) {
  OQFormula f;
  const OQSTATUS st = f.SetFormula(formula);
  // SetFormula has already passed its status through result(), so it goes back as it is.
  if (st) return st;
  return Search(f, out, options);
}

OQSTATUS OQDatabase::Search(const OQString& formula, OQNoteArray& out, const OQDatetime& beginDate) {
  OQSearchOptions o;
  o.SetBeginDate(beginDate);
  return Search(formula, out, &o);
}

OQSTATUS OQDatabase::GetDocuments(OQNoteArray& out) {
  if (!IsOpen()) return result(kNotOpen);
  out.Clear();
  return result(walk(0, 0, QNOTE_CLASS_DOCUMENT, nullptr, 0, true, false, &out, nullptr, nullptr));
}

OQSTATUS OQDatabase::GetAllNotes(OQNoteArray& out) {
  if (!IsOpen()) return result(kNotOpen);
  out.Clear();
  return result(walk(0, 0, QNOTE_CLASS_ALL, nullptr, 0, true, false, &out, nullptr, nullptr));
}

// since is both input and output: it comes back as the end time of this search, ready for the next
// call. Stubs are included, so deletions show up. If the search fails, since stays put and the
// next call covers the same span.
OQSTATUS OQDatabase::GetModifiedNotes(OQDatetime& since, WORD classMask, OQNoteArray& out) {
  if (!IsOpen()) return result(kNotOpen);
  out.Clear();
  const TIMEDATE s = since.GetTimeDate();
  TIMEDATE until;
  const OQSTATUS st =
      walk(0, QSEARCH_STUBS, classMask, since.IsSet() ? &s : nullptr, 0, false, false, &out, nullptr, &until);
  if (st) return result(st);
  since.SetTimeDate(until);
  return 0;
}

// Unlike GetModifiedNotes, this leaves since alone; the caller must keep track of time itself. An
// unset since asks for every stub.
OQSTATUS OQDatabase::GetDeletedNoteIDs(const OQDatetime& since, std::vector<QNOTEID>& out) {
  if (!IsOpen()) return result(kNotOpen);
  out.clear();
  const TIMEDATE s = since.GetTimeDate();
  return result(walk(0, QSEARCH_STUBS, QNOTE_CLASS_ALL, since.IsSet() ? &s : nullptr, 0, false, true, nullptr,
                     &out, nullptr));
}

// ---- OQNote

OQNote::OQNote() = default;
OQNote::OQNote(const OQNote& other) {
  *this = other;
}
// The note handle is never shared: each object closes its own note_, so a shared one would be
// closed twice. The database handle is shared through db_.
OQNote& OQNote::operator=(const OQNote& other) {
  if (this == &other) return *this;
  bindKey(other.db_, other.dbPath_, other.dbServer_);
  id_ = other.id_;
  oid_ = other.oid_;
  class_ = other.class_;
  subtype_ = other.subtype_;
  deleted_ = other.deleted_;
  modified_ = other.modified_;
  created_ = other.created_;
  if (other.IsOpen()) Open();  // the copy opens its own handle
  return *this;
}
OQNote::~OQNote() {
  Close();
}

// Any open note is closed before the binding changes. The share in db keeps the database open
// while the note is bound. The header fields are not reset here; the caller fills them.
void OQNote::bindKey(const std::shared_ptr<OQDatabase::Handle>& db, const std::string& path,
                     const std::string& server) {
  Close();
  db_ = db;
  dbPath_ = path;
  dbServer_ = server;
}

// h is only read and stays the caller's to close or keep.
void OQNote::bindHeader(const std::shared_ptr<OQDatabase::Handle>& db, const std::string& path,
                        const std::string& server, QNOTEHANDLE h) {
  bindKey(db, path, server);
  readHeader(h);
}

void OQNote::readHeader(QNOTEHANDLE h) {
  qcNoteHeaderGet(h, QHDR_ID, &id_);
  qcNoteHeaderGet(h, QHDR_OID, &oid_);
  qcNoteHeaderGet(h, QHDR_CLASS, &class_);
  // The header call writes 16 bits, so it gets a variable of that size, and the wider subtype_ is
  // assigned from it.
  uint16_t subtype = 0;
  qcNoteHeaderGet(h, QHDR_SUBTYPE, &subtype);
  subtype_ = subtype;
  qcNoteHeaderGet(h, QHDR_MODIFIED, &modified_);
  qcNoteHeaderGet(h, QHDR_CREATED, &created_);
  uint16_t flags = 0;
  qcNoteHeaderGet(h, QHDR_FLAGS, &flags);
  deleted_ = (flags & QHDRFLAG_STUB) != 0;
}

OQSTATUS OQNote::Open(DWORD flags) {
  if (!db_) return result(OQ_ERR_NOT_BOUND);
  // An open note stays as it is, even if flags differ from those it was opened with.
  if (note_) return 0;
  QNOTEHANDLE h = 0;
  const QSTATUS st = qcNoteOpenWithFlags(db_->h.get(), id_ & QNOTEID_MASK, flags, &h);
  if (st) return result(st);
  note_ = h;
  readHeader(h);
  return 0;
}

// Zeroing note_ keeps a second Close, or the destructor, from closing the handle again. The note
// stays bound and may be opened anew.
OQSTATUS OQNote::Close() {
  if (note_) QSFnoteClose(note_);
  note_ = 0;
  return 0;
}

OQSTATUS OQNote::Save(DWORD flags) {
  if (!note_) return result(kNotOpen);
  // Only bit 0x100 of flags matters; it forces the update.
  const QSTATUS st = QSFNoteUpdate(note_, (flags & 0x100) ? QUPDATE_FORCE : 0);
  if (st) return result(st);
  // Saving can change the header, such as the id of a new note and the modified time, so the
  // cached fields are read again.
  readHeader(note_);
  return 0;
}

// Packs the subtype above the 16-bit class: subtype 2 with class 1 gives 0x00020001.
DWORD OQNote::GetNoteType() const {
  return (subtype_ << 16) | class_;
}

OQSTATUS OQNote::GetUNID(QUNID& out) const {
  if (!db_) return result(OQ_ERR_NOT_BOUND);
  out = oid_.unid;
  return 0;
}

OQSTATUS OQNote::GetOriginatorID(QOID& out) const {
  if (!db_) return result(OQ_ERR_NOT_BOUND);
  out = oid_;
  return 0;
}

OQSTATUS OQNote::GetLastModified(OQDatetime& out) const {
  if (!db_) return result(OQ_ERR_NOT_BOUND);
  out = OQDatetime(modified_);
  return 0;
}

OQSTATUS OQNote::GetCreated(OQDatetime& out) const {
  if (!db_) return result(OQ_ERR_NOT_BOUND);
  TIMEDATE c = created_;
  // An id of 0 means that there is no stored note to ask. If the header cannot be opened, the
  // unset time is returned with status 0. The time found is not kept, so the next call reads it
  // again.
  if (c.lo == kNoTime && (c.hi & 0x00FFFFFFu) == 0 && id_) {
    // Bound from a list: the header has not been read yet.
    QNOTEHANDLE h = 0;
    if (qcNoteOpenWithFlags(db_->h.get(), id_ & QNOTEID_MASK, QOPEN_HEADER_ONLY | QOPEN_STUB, &h) == 0) {
      qcNoteHeaderGet(h, QHDR_CREATED, &c);
      QSFnoteClose(h);
    }
  }
  out = OQDatetime(c);
  return 0;
}

namespace {
struct ScanCtx {
  QNOTEHANDLE note;
  const std::string* name;
  DWORD typeMask;
  std::vector<OQItem>* out;
};
}  // namespace

// A null name takes any item and a type of 0xFFFFFFFF any type; any other typeMask must equal the
// type exactly, it is no bit test. The note must be open, and the status is returned plain.
OQSTATUS OQNote::itemsOf(const std::string* name, DWORD typeMask, std::vector<OQItem>& out) {
  if (!note_) return kNotOpen;
  // Each item wanted is made where it is kept, straight from the bytes the scan hands over.
  struct Scan {
    const std::string* name;
    DWORD typeMask;
    QNOTEHANDLE note;
    std::vector<OQItem>* out;
  } scan{name, typeMask, note_, &out};
  auto routine = [](uint16_t, uint16_t flags, const char* nm, uint16_t nameLen, const void* value,
                    uint32_t valueLen, void* ctx) -> QSTATUS {
    auto* s = static_cast<Scan*>(ctx);
    const auto* p = static_cast<const uint8_t*>(value);
    // Without the two type bytes there is nothing to make an item of, so such an entry is skipped.
    if (valueLen < 2) return 0;
    const std::string_view itemName(nm, nameLen);
    if (s->name && quillo::oq::compareFolded(itemName, *s->name) != 0) return 0;
    // The type comes first, low byte leading: bytes 00 05 give 0x0500. The value kept starts after
    // it.
    const WORD type = WORD(p[0] | (p[1] << 8));
    if (s->typeMask != 0xFFFFFFFFu && type != s->typeMask) return 0;
    OQItem& it = s->out->emplace_back();
    it.name_ = itemName;
    it.type_ = type;
    it.flags_ = flags;
    it.value_.assign(p + 2, p + valueLen);
    it.note_ = s->note;
    it.valid_ = true;
    return 0;
  };
  return QSFItemScan(note_, routine, &scan);
}

// A document has no name, and neither has a note without $TITLE; both give an empty text and
// status 0. A closed note of another class does as well, since HasItem finds nothing in it.
OQSTATUS OQNote::GetName(OQString& out) {
  out = "";
  if (class_ & QNOTE_CLASS_DOCUMENT) return 0;
  OQString title;
  if (!HasItem("$TITLE")) return 0;
  const OQSTATUS st = GetItemText("$TITLE", title, ";");
  if (st) return st;
  const std::string& t = title.str();
  // The name ends at the first alias or list separator: "By Date|ByDate" gives "By Date". With
  // neither present, the whole title is taken.
  out = OQString(t.substr(0, t.find_first_of("|;")));
  return 0;
}

// Answers no for a closed note or a failed scan too, and never throws the status.
BOOL OQNote::HasItem(const OQString& name) {
  std::vector<OQItem> v;
  return itemsOf(&name.str(), 0xFFFFFFFFu, v) == 0 && !v.empty();
}

OQSTATUS OQNote::GetItem(const OQString& name, OQItem& out) {
  std::vector<OQItem> v;
  const OQSTATUS st = itemsOf(&name.str(), 0xFFFFFFFFu, v);
  if (st) return result(st);
  if (v.empty()) return result(OQ_ERR_ITEM_NOT_FOUND);
  // When several items share the name, the first one scanned is returned.
  out = v.front();
  return 0;
}

OQSTATUS OQNote::GetItems(DWORD typeMask, OQItemArray& out) {
  out.Clear();
  std::vector<OQItem> v;
  const OQSTATUS st = itemsOf(nullptr, typeMask, v);
  if (st) return result(st);
  for (OQItem& i : v) out.Add(std::move(i));
  return 0;
}

OQSTATUS OQNote::CreateItem(const OQString& name, const OQItemValue& value, WORD flags, DWORD options,
                            OQItem* out) {
  if (!note_) return result(kNotOpen);
  if (name.IsEmpty()) return result(OQ_ERR_BAD_ARG);
  // Checked before anything is deleted, so a value that does not fit leaves the existing item
  // alone.
  if (const OQSTATUS st = layoutStatus(value)) return result(st);
  // Without option bit 0x10000 the new value replaces the item of that name, and having none to
  // delete is fine. With the bit set it is added beside what is there.
  if (!(options & 0x10000)) {
    const QSTATUS d = QSFItemDelete(note_, name.GetText(), 0xFFFF);
    if (d != 0 && d != QERR_ITEM_NOT_FOUND) return result(d);
  }
  const std::vector<uint8_t> bytes = value.Encode();
  const QSTATUS st = QSFItemAppend(note_, flags, name.GetText(), 0xFFFF, value.GetItemType(), bytes.data(),
                                   uint32_t(bytes.size()));
  if (st) return result(st);
  if (out) {
    OQItem it;
    it.name_ = name.str();
    it.type_ = value.GetItemType();
    it.flags_ = flags;
    it.value_ = bytes;
    it.note_ = note_;
    it.valid_ = true;
    *out = it;
  }
  return 0;
}

// Makes the item with an empty text value, so that out is bound to a real item of the note.
OQSTATUS OQNote::CreateItem(const OQString& name, OQItem& out, WORD flags, DWORD options) {
  return CreateItem(name, OQText(), flags, options, &out);
}

OQSTATUS OQNote::DeleteItem(const OQString& name) {
  if (!note_) return result(kNotOpen);
  const QSTATUS st = QSFItemDelete(note_, name.GetText(), 0xFFFF);
  // The C call's code for a missing item is turned into the one GetItem uses, so callers test for
  // a single status.
  return result(st == QERR_ITEM_NOT_FOUND ? OQ_ERR_ITEM_NOT_FOUND : st);
}

OQSTATUS OQNote::GetItemText(const OQString& name, OQString& out, const char* separator) {
  OQItem it;
  const OQSTATUS st = GetItem(name, it);
  if (st) return st;
  return it.GetText(out, separator);
}

OQSTATUS OQNote::GetItemNumber(const OQString& name, double& out) {
  OQItem it;
  const OQSTATUS st = GetItem(name, it);
  if (st) return st;
  return it.GetNumber(out, 0);
}

OQSTATUS OQNote::GetItemDatetime(const OQString& name, OQDatetime& out) {
  OQItem it;
  const OQSTATUS st = GetItem(name, it);
  if (st) return st;
  return it.GetDatetime(out, 0);
}

OQSTATUS OQNote::ReplaceItemValue(const OQString& name, const OQItemValue& value) {
  // 0x20000 does not contain the append bit 0x10000, so CreateItem deletes the former item first.
  return CreateItem(name, value, QITEM_SUMMARY, 0x20000, nullptr);
}

// Gives the place of the database and not the note's handle: out is bound but closed, and opens a
// handle of its own.
OQSTATUS OQNote::GetDatabase(OQDatabase& out) const {
  if (!db_) return result(OQ_ERR_NOT_BOUND);
  out.Close();
  out.path_ = dbPath_;
  out.server_ = dbServer_;
  out.null_ = false;
  return 0;
}

OQSTATUS OQDocument::GetForm(OQString& out) {
  OQItem it;
  const OQSTATUS st = GetItem("Form", it);
  if (st) return st;
  return it.GetFirstText(out);
}

// ---- OQFormula, OQSearchOptions

OQFormula::OQFormula() = default;
// A constructor has no status to return. If compiling fails without a throw, the compiled form
// stays empty, which Search and Evaluate refuse with OQ_ERR_BAD_ARG.
OQFormula::OQFormula(const OQString& text) {
  SetFormula(text);
}
// Copies the bytes, so the caller's buffer may go. The source text is unknown, and GetText gives
// an empty one.
OQFormula::OQFormula(const void* compiled, DWORD length, DWORD) {
  if (compiled && length) {
    const auto* p = static_cast<const uint8_t*>(compiled);
    compiled_.assign(p, p + length);
  }
}
OQFormula::~OQFormula() = default;

// The length must fit the 16 bits the compiler call takes. The former formula and text are
// replaced only once compiling has succeeded.
OQSTATUS OQFormula::SetFormula(const OQString& text) {
  if (text.GetLength() > 0xFFFE) return result(QERR_TOO_LARGE);
  QMEMHANDLE h = 0;
  uint16_t len = 0;
  QSTATUS err = 0;
  const QSTATUS st = QSFFormulaCompile(nullptr, 0, text.GetText(), uint16_t(text.GetLength()), &h, &len, &err,
                                       nullptr, nullptr, nullptr, nullptr);
  if (st) return result(st);
  const void* p = qcMemLock(h);
  if (!p) {
    qcMemFree(h);
    return result(QERR_MEMORY);
  }
  const auto* b = static_cast<const uint8_t*>(p);
  compiled_.assign(b, b + len);
  qcMemUnlock(h);
  qcMemFree(h);
  text_ = text.str();
  return 0;
}

OQSTATUS OQFormula::GetText(OQString& out) const {
  out = OQString(text_);
  return 0;
}

// Starts with no date, so a search is not limited in time until SetBeginDate is called.
OQSearchOptions::OQSearchOptions() {
  qcTimeSetSpecial(&since_, QTIME_SPECIAL_NONE);
}
OQSearchOptions::~OQSearchOptions() = default;
void OQSearchOptions::SetBeginDate(const OQDatetime& since) {
  since_ = since.GetTimeDate();
}

// context may be null for a formula evaluated without a note, but a note that is given must be
// open.
OQSTATUS OQFormula::Evaluate(OQNote* context, OQItem& out) {
  if (compiled_.empty()) return result(OQ_ERR_BAD_ARG);
  if (context && !context->IsOpen()) return result(kNotOpen);
  QHANDLE hc = 0;
  QSTATUS st = QSFComputeStart(0, compiled_.data(), &hc);
  if (st) return result(st);
  QMEMHANDLE hr = 0;
  uint32_t len = 0;
  st = QSFComputeEvaluate(hc, context ? context->GetHandle() : 0, &hr, &len, nullptr, nullptr, nullptr);
  // Stopped before the status is checked, so a failed evaluation does not leave the computation
  // behind.
  QSFComputeStop(hc);
  if (st) return result(st);
  // The result block: u16 type, u32 value length, the value.
  const auto* p = static_cast<const uint8_t*>(qcMemLock(hr));
  OQSTATUS r = 0;
  if (!p || len < 6) {
    r = QERR_INTERNAL;
  } else {
    const uint32_t vlen = uint32_t(p[2] | (p[3] << 8) | (p[4] << 16) | (uint32_t(p[5]) << 24));
    // len is at least 6 here, so the subtraction cannot wrap. A value length of 10 needs a block
    // of 16 bytes or more; anything shorter is refused before it is read.
    if (vlen > len - 6) {
      r = QERR_INTERNAL;
    } else {
      // The result carries a type and value only; it has no name and belongs to no note.
      OQItem it;
      it.type_ = WORD(p[0] | (p[1] << 8));
      it.value_.assign(p + 6, p + 6 + vlen);
      it.valid_ = true;
      out = it;
    }
  }
  // Both failure branches come through here too, so the block is released before result() can
  // throw. The unlock is skipped when the lock gave nothing.
  if (p) qcMemUnlock(hr);
  qcMemFree(hr);
  return result(r);
}

OQSTATUS OQQuilloSession::GetDatabases(OQDatabaseArray& out, const OQString& server,
                                       const OQString& directory, WORD kinds) {
  if (!initialized_) return result(kNotOpen);
  out.Clear();
  const std::string sub = slashes(directory.str());
  // Refuses two dots anywhere in the directory, so a name such as "a..b" is turned down as well as
  // a step upwards.
  if (sub.find("..") != std::string::npos) return result(OQ_ERR_BAD_ARG);
  // Each server lists its own data directory; a name of the own server lists the local files.
  char canonical[QMAXPATH_OUT] = {}, remoteDir[QMAXPATH_OUT] = {};
  if (!server.IsEmpty())
    if (const QSTATUS st = qcServerDataDirectory(server.str().c_str(), canonical, remoteDir))
      return result(st);
  QMEMHANDLE list = 0;
  uint32_t count = 0;
  if (const QSTATUS st =
          qcServerDatabaseFiles(*canonical ? canonical : nullptr, sub.c_str(), kinds, &list, &count))
    return result(st == QERR_BAD_ARG ? OQ_ERR_BAD_ARG : st);
  std::vector<std::string> found;
  const char* p = static_cast<const char*>(qcMemLock(list));
  // The block holds count texts one after another, each ended by a zero byte: after "a.q" the next
  // starts 4 bytes on. They are copied out before the block is freed.
  for (uint32_t i = 0; i < count; ++i) {
    found.emplace_back(p);
    p += found.back().size() + 1;
  }
  qcMemUnlock(list);
  qcMemFree(list);
  for (const std::string& rel : found) {
    OQDatabase d;
    d.path_ = rel;
    // canonical stays empty when the name is the own server's, so those files are bound as local
    // ones.
    if (*canonical) d.server_ = server.str();
    d.null_ = false;
    out.Add(d);
  }
  return 0;
}

// An unreachable server is an answer and not an error: the status is always 0 and the outcome is
// in available.
OQSTATUS OQQuilloSession::IsServerAvailable(const OQString& server, BOOL& available) {
  available = NSPingServer(server.GetText(), nullptr, nullptr) == 0 ? 1 : 0;
  return 0;
}

OQSTATUS OQQuilloSession::GetQuilloVersion(const OQString& server, WORD& build) {
  if (server.IsEmpty()) {
    // The own server's build is its setting; no round trip is needed.
    char buf[16] = {};
    // Used when the setting is missing or empty. A setting must fit 16 bits, as build does; text
    // that is no number reads as 0.
    long v = 190;
    if (OSGetEnvironmentString("ServerBuild", buf, sizeof buf) && buf[0]) v = std::strtol(buf, nullptr, 10);
    if (v < 0 || v > 0xFFFF) return result(QERR_TOO_LARGE);
    build = WORD(v);
    return 0;
  }
  uint16_t version = 0;
  // For another server the build comes with the reply to the latency request, so the server must
  // be reachable.
  const QSTATUS st = QSFGetServerLatency(server.GetText(), 0, nullptr, nullptr, &version);
  if (st) return result(st);
  build = version;
  return 0;
}
