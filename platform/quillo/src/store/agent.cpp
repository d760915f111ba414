// agent: agents run in the calling process over the documents of their database, the run data they leave
// on their design note, the stored layouts that describe it, and the object calls that read objects back.
#include <quillo/nquillo.h>

#include <cstring>

#include "runtime/runtime.h"
#include "store/db.h"
#include "store/formula_glue.h"
#include "store/itemkeys.h"
#include "store/remote_db.h"
#include "store/store.h"
#include "store/values.h"

using namespace quillo;
using namespace quillo::store;

namespace {

constexpr const char* kRunInfoItem = "$AssistRunInfo";
// Count of the part lengths that follow it in a run-data object: the run info, an empty part and
// the log.
constexpr uint32_t kRunParts = 3;
// Sizes of the packed stored forms, not of the C structs; the descriptor is 4 + 2 + 2 + 4 + 2 = 14
// bytes.
constexpr size_t kDescSize = 14, kHeaderSize = 4, kEntrySize = 4, kRunInfoSize = 16;

// A copy of what a run needs, taken from the design note by AgentOpen. Later edits of the note do
// not reach an agent that is already open.
class Agent : public rt::Object {
 public:
  QDBHANDLE db = 0;
  QNOTEID noteId = 0;
  std::string name, selection, formula;
};

class RunContext : public rt::Object {
 public:
  // The handle the context was made for; qcAgentRun compares it with the agent it is asked to run.
  QHANDLE agent = 0;
};

// Takes the first item whose name matches without regard to case, and of it the first value. A
// missing item and an item without values both give an empty string, so callers cannot tell them
// apart.
std::string itemText(const std::vector<Item>& items, std::string_view name) {
  for (const auto& it : items)
    if (equalFolded(it.name, name)) {
      auto v = renderValues(it);
      return v.empty() ? std::string() : v[0];
    }
  return {};
}

bool isAgentNote(const NoteRow& r) {
  // The private bit is masked off first, so private agents pass the class test as well.
  uint16_t cls = r.cls & QNOTE_CLASS_ALL & ~QNOTE_CLASS_PRIVATE;
  // subtype 0: an agent note written through the C calls, which set the class only
  return cls == QNOTE_CLASS_FILTER && !r.deleted && (r.subtype == 8 || r.subtype == 0);
}

// Compares position by position, so the same items in another order count as a change.
bool sameItems(const std::vector<Item>& a, const std::vector<Item>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].name != b[i].name || a[i].type != b[i].type || a[i].flags != b[i].flags ||
        a[i].value != b[i].value)
      return false;
  return true;
}

// A formula of the agent; an empty selection selects every document.
QSTATUS compileSource(const std::string& source, std::optional<CompiledFormula>& out) {
  out.reset();
  // A blank source is no error: out stays empty with status 0, and runOver reads that as "no
  // formula".
  if (source.find_first_not_of(" \t\r\n") == std::string::npos) return 0;
  CompileOutcome c = compileFormula(source);
  if (c.status) return c.status;
  out = loadFormula(c.bytes.data(), c.bytes.size());
  return out ? 0 : QERR_INTERNAL;
}

// The counts stay valid when status is an error: they tell how far the run came, and runAgent
// writes them to the log.
struct RunResult {
  QSTATUS status = 0;
  uint32_t processed = 0, modified = 0;
};

RunResult runOver(Database& db, QDBHANDLE hDb, const Agent& a) {
  RunResult r;
  std::optional<CompiledFormula> sel, body;
  // Both formulas are compiled before any document is read, so a formula that does not compile
  // changes nothing.
  if ((r.status = compileSource(a.selection, sel)) || (r.status = compileSource(a.formula, body))) return r;
  // The ids are collected first, so the query is finished before any document is saved. Documents
  // created during the run are not visited.
  std::vector<QNOTEID> ids;
  {
    ReadTx rtx(db);
    Stmt q(db.prepare("SELECT note_id FROM note WHERE class & 32767 = 1 AND deleted = 0 ORDER BY note_id"));
    if (!q) {
      r.status = QERR_INTERNAL;
      return r;
    }
    int rc;
    while ((rc = q.step()) == SQLITE_ROW) ids.push_back(static_cast<QNOTEID>(q.i64(0)));
    if (rc != SQLITE_DONE) {
      r.status = statusOf(rc);
      return r;
    }
  }
  for (QNOTEID id : ids) {
    Note n;
    n.db = hDb;
    QSTATUS st;
    {
      // Covers the load only; evaluating and saving happen after this transaction has ended.
      ReadTx rtx(db);
      st = db.loadNote(id, true, false, n);
    }
    if (st == QERR_NOTE_INVALID || (st == 0 && n.row.deleted)) continue;  // deleted while the agent ran
    // Any other load error ends the run. Nothing here takes back documents that were saved earlier
    // in the loop.
    if (st) {
      r.status = st;
      return r;
    }
    // Counted for each loaded document, also when the selection then rejects it.
    db.reads++;
    if (sel) {
      EvalOutcome s = evaluateFormula(*sel, &n.items, &n.row, Mode::Search, db.path);
      if (s.status) {
        r.status = s.status;
        return r;
      }
      if (!s.selected) continue;
    }
    // Without a formula a selected document counts as processed but is never modified.
    if (!body) {
      ++r.processed;
      continue;
    }
    // The formula works directly on n.items, so the comparison below needs this copy from before.
    std::vector<Item> before = n.items;
    EvalOutcome e = evaluateFormula(*body, &n.items, &n.row, Mode::Compute, db.path);
    if (e.status) {
      r.status = e.status;
      return r;
    }
    ++r.processed;
    // A document whose items came out the same is not saved at all; it adds to processed but not
    // to modified.
    if (sameItems(before, n.items)) continue;
    n.changed();
    if ((r.status = saveNote(n, 0))) return r;
    ++r.modified;
  }
  return r;
}

// Builds the stored object: the part count and three lengths (16 bytes), the run info (16 bytes),
// then the log with its zero. A log of 100 bytes gives 16 + 16 + 101 = 133 bytes. The order of the
// puts is the format, and the run info must match the offsets qcStoredLayoutRead uses.
std::vector<uint8_t> runDataObject(const TIMEDATE& executed, const RunResult& r, const std::string& log) {
  std::vector<uint8_t> o;
  putU32(o, kRunParts);
  putU32(o, kRunInfoSize);
  putU32(o, 0);
  // The length includes the terminating zero appended at the end.
  putU32(o, static_cast<uint32_t>(log.size() + 1));
  putTime(o, executed);
  putU32(o, r.processed);
  putU32(o, r.status);
  o.insert(o.end(), log.begin(), log.end());
  o.push_back(0);
  return o;
}

// Replaces the agent's run data: its run-data objects and the item naming them, in one transaction.
QSTATUS writeRunData(Database& db, QNOTEID agentId, const std::vector<uint8_t>& object) {
  // Every error below returns before tx.commit(), so the object and the item naming it are
  // committed together or not at all.
  WriteTx tx(db);
  if (tx.status()) return tx.status();
  QSTATUS st;
  {
    // Checked again inside the transaction, since the agent's note can have been deleted while its
    // formula ran.
    Stmt q(db.prepare("SELECT deleted FROM note WHERE note_id = ?"));
    q.bind(1, agentId);
    int rc = q.step();
    if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? QERR_NOTE_INVALID : statusOf(rc);
    if (q.i64(0)) return QERR_NOTE_DELETED;
  }
  Stmt old(db.prepare("DELETE FROM object WHERE note_id = ? AND type = ?"));
  old.bind(1, agentId).bind(2, QOBJ_RUNDATA);
  if ((st = statusOf(old.step()))) return st;
  Stmt ins(db.prepare("INSERT INTO object(note_id, type, name, data) VALUES(?, ?, NULL, ?)"));
  ins.bind(1, agentId).bind(2, QOBJ_RUNDATA).blob(3, object.data(), object.size());
  if ((st = statusOf(ins.step()))) return st;
  // Must be read right after the insert, before another insert on this connection can replace the
  // last row id.
  auto objectId = static_cast<uint32_t>(sqlite3_last_insert_rowid(db.conn));

  Item it{kRunInfoItem, QTYPE_OBJECT, 0, {}};
  // The 14 bytes of a stored descriptor, in the order qcStoredLayoutRead takes them apart: id at
  // 0, type at 4, zero at 6, size at 8, zero at 12.
  putU32(it.value, objectId);
  putU16(it.value, QOBJ_RUNDATA);
  putU16(it.value, 0);
  putU32(it.value, static_cast<uint32_t>(object.size()));
  putU16(it.value, 0);
  // The item of the previous run goes first, so a repeated run leaves one such item and not a
  // growing list.
  Stmt del(db.prepare("DELETE FROM item WHERE note_id = ? AND name = ?"));
  del.bind(1, agentId).bind(2, std::string_view(kRunInfoItem));
  if ((st = statusOf(del.step()))) return st;
  int64_t ord = 0;
  {
    // Appends after the highest position: with items at 0 to 6 the new one gets 7. A note without
    // items gives -1 + 1 = 0.
    Stmt m(db.prepare("SELECT COALESCE(MAX(ord), -1) + 1 FROM item WHERE note_id = ?"));
    m.bind(1, agentId);
    if (m.step() == SQLITE_ROW) ord = m.i64(0);
  }
  Stmt add(db.prepare(
      "INSERT INTO item(note_id, ord, name, type, flags, value, vkey) VALUES(?, ?, ?, ?, ?, ?, ?)"));
  add.bind(1, agentId).bind(2, ord).bind(3, it.name).bind(4, it.type).bind(5, it.flags);
  add.blob(6, it.value.data(), it.value.size()).blob(7, "", 0);
  if ((st = statusOf(add.step()))) return st;
  // The item rows were changed here by hand, without saveNote, so the keys are brought up to date
  // only after both the delete and the insert.
  if ((st = rekeyNote(db, agentId))) return st;

  // One key serves the note's times, its modkey and the database's last change, so the three
  // agree.
  int64_t mk = db.nextModKey();
  TIMEDATE t = timeOfModKey(mk);
  Stmt u(
      db.prepare("UPDATE note SET seq = seq + 1, seq_time = ?, modified = ?, modkey = ? WHERE note_id = ?"));
  u.blob(1, &t, 8).blob(2, &t, 8).bind(3, mk).bind(4, agentId);
  if ((st = statusOf(u.step()))) return st;
  if ((st = db.bumpLastChange(mk, true))) return st;
  return tx.commit();
}

QSTATUS runAgent(const Agent& a) {
  QSTATUS st;
  // a run reads and writes the file (documents, then the run data and its object): on a database of another
  // server it would need that file
  if (findRemoteDb(a.db, st)) return QSTS_REMOTE | QERR_NOT_SUPPORTED;
  auto db = findDb(a.db, st);
  if (!db) return st;
  TIMEDATE started = nowTime();
  // A failed run does not return here: its status and counts still have to be recorded on the
  // agent's note.
  RunResult r = runOver(*db, a.db, a);
  TIMEDATE done = nowTime();
  std::string log = "Started running agent '" + a.name + "' on " + timeText(started) + "\n" +
                    "Ran formula for " + std::to_string(r.processed) + " document(s)\n" +
                    std::to_string(r.modified) + " document(s) were modified by formula\n" +
                    "Done running agent '" + a.name + "' on " + timeText(done);
  // Stores the start time in the run info; the end time appears only in the log text.
  QSTATUS wst = writeRunData(*db, a.noteId, runDataObject(started, r, log));
  // The error of the run wins over an error from writing its data, which is reported only when the
  // run itself succeeded.
  return r.status ? r.status : wst;
}

struct ObjectRow {
  uint16_t type = 0;
  std::vector<uint8_t> data;
};

// Fetches an object from the file or through its server. A missing object is status 0 with out
// empty, and each caller decides what that means.
QSTATUS readObject(QDBHANDLE hDb, uint32_t objectId, std::optional<ObjectRow>& out) {
  out.reset();
  QSTATUS st;
  if (auto r = findRemoteDb(hDb, st)) {
    std::optional<remote::ObjectData> o;
    if ((st = remote::readObject(*r, objectId, o))) return st;
    if (o) out = ObjectRow{o->type, std::move(o->data)};
    return 0;
  }
  auto db = findDbFile(hDb, st);
  if (!db) return st;
  Stmt q(db->prepare("SELECT type, data FROM object WHERE object_id = ?"));
  if (!q) return QERR_INTERNAL;
  q.bind(1, objectId);
  int rc = q.step();
  if (rc == SQLITE_ROW) out = ObjectRow{static_cast<uint16_t>(q.i64(0)), q.bytes(1)};
  // SQLITE_DONE means that no row has this id, which is not an error here.
  return rc == SQLITE_ROW || rc == SQLITE_DONE ? 0 : statusOf(rc);
}

}  // namespace

extern "C" {

// Loads the agent's design note and copies its name, selection and formula into a new object. A
// missing, deleted or non-agent note gives QERR_DESIGN_NOT_FOUND, with the remote flag added when
// a server answered.
QUILLO_API QSTATUS AgentOpen(QDBHANDLE hDb, QNOTEID agentId, QHANDLE* hAgent) {
  if (!hAgent) return QERR_BAD_ARG;
  *hAgent = 0;
  QSTATUS st;
  Note n;
  if (auto r = findRemoteDb(hDb, st)) {
    // the agent's note through its server, as that server lets the caller read it
    QNOTEHANDLE hn = 0;
    st = remote::openNote(hDb, *r, agentId & QNOTEID_MASK, 0, &hn);
    // A server's status carries the remote flag, which has to come off before it can be compared
    // with the plain codes.
    QSTATUS local = st & ~QSTS_REMOTE;
    if (local == QERR_NOTE_INVALID || local == QERR_NOTE_DELETED) return QSTS_REMOTE | QERR_DESIGN_NOT_FOUND;
    if (st) return st;
    // The note handle was needed only for the transfer. It leaves the handle table at once, also
    // when the cast fails, while got keeps the note alive until its items are moved out.
    auto got = rt::removeObject(hn);
    auto note = std::dynamic_pointer_cast<Note>(got);
    if (!note) return QERR_INTERNAL;
    n.row = note->row;
    n.items = std::move(note->items);
    if (!isAgentNote(n.row)) return QSTS_REMOTE | QERR_DESIGN_NOT_FOUND;
  } else {
    auto db = findDbFile(hDb, st);
    if (!db) return st;
    {
      ReadTx rtx(*db);
      st = db->loadNote(agentId & QNOTEID_MASK, true, false, n);
    }
    if (st == QERR_NOTE_INVALID || (st == 0 && !isAgentNote(n.row))) return QERR_DESIGN_NOT_FOUND;
    if (st) return st;
  }
  auto a = std::make_shared<Agent>();
  a->db = hDb;
  a->noteId = n.row.id;
  std::string title = itemText(n.items, "$TITLE");
  // Keeps the part before the first bar: "Cleanup|clean" becomes "Cleanup". Without a bar find
  // gives npos, and substr keeps the whole title.
  a->name = title.substr(0, title.find('|'));
  a->selection = itemText(n.items, "$AgentSelection");
  a->formula = itemText(n.items, "$AgentFormula");
  *hAgent = rt::addObject(std::move(a));
  return 0;
}

// The agent has to be open already, because the context stores its handle and belongs to that
// agent alone.
QUILLO_API QSTATUS AgentCreateRunContext(QHANDLE hAgent, void*, uint32_t, QHANDLE* hCtx) {
  if (!hCtx) return QERR_BAD_ARG;
  *hCtx = 0;
  if (!rt::find<Agent>(hAgent)) return QERR_BAD_HANDLE;
  auto c = std::make_shared<RunContext>();
  c->agent = hAgent;
  *hCtx = rt::addObject(std::move(c));
  return 0;
}

// The context is optional. If one is given, it must be a run context created for this very agent
// handle.
QUILLO_API QSTATUS qcAgentRun(QHANDLE hAgent, QHANDLE hCtx, QHANDLE, uint32_t) {
  auto a = rt::find<Agent>(hAgent);
  if (!a) return QERR_BAD_HANDLE;
  if (hCtx) {
    auto c = rt::find<RunContext>(hCtx);
    if (!c) return QERR_BAD_HANDLE;
    if (c->agent != hAgent) return QERR_BAD_ARG;
  }
  return runAgent(*a);
}

QUILLO_API QSTATUS qcAgentClose(QHANDLE hAgent) {
  // The typed lookup keeps a handle of another kind from being removed. Run contexts made for the
  // agent are not freed here and need their own qcAgentRunContextFree.
  if (!rt::find<Agent>(hAgent)) return QERR_BAD_HANDLE;
  rt::removeObject(hAgent);
  return 0;
}

QUILLO_API QSTATUS qcAgentRunContextFree(QHANDLE hCtx) {
  if (!rt::find<RunContext>(hCtx)) return QERR_BAD_HANDLE;
  rt::removeObject(hCtx);
  return 0;
}

// Tells how many stored bytes qcStoredLayoutRead consumes for a code. Code 0 is treated as the
// object descriptor, and an unknown code gives 0.
QUILLO_API uint16_t qcStoredLayoutSize(uint16_t code) {
  switch (code) {
    case 0:
    case QLAYOUT_OBJDESC:
      return kDescSize;
    case QLAYOUT_RUNHEADER:
      return kHeaderSize;
    case QLAYOUT_RUNENTRY:
      return kEntrySize;
    case QLAYOUT_RUNINFO:
      return kRunInfoSize;
    default:
      return 0;
  }
}

// No lengths are passed, so the caller must provide at least qcStoredLayoutSize(code) stored bytes
// and room for the matching struct. An unknown code leaves out untouched.
QUILLO_API void qcStoredLayoutRead(uint16_t code, const void* stored, void* out) {
  if (!stored || !out) return;
  auto p = static_cast<const uint8_t*>(stored);
  switch (code) {
    case 0:
    case QLAYOUT_OBJDESC: {
      // Decoded field by field, since the stored form is packed into 14 bytes and the struct in
      // memory may have padding.
      QOBJDESC d{getU32(p), getU16(p + 4), getU16(p + 6), getU32(p + 8), getU16(p + 12)};
      std::memcpy(out, &d, sizeof d);
      break;
    }
    case QLAYOUT_RUNHEADER:
    case QLAYOUT_RUNENTRY: {
      uint32_t v = getU32(p);
      std::memcpy(out, &v, sizeof v);
      break;
    }
    case QLAYOUT_RUNINFO: {
      QRUNINFO i{TIMEDATE{getU32(p), getU32(p + 4)}, getU32(p + 8), getU32(p + 12)};
      std::memcpy(out, &i, sizeof i);
      break;
    }
    default:
      break;
  }
}

// Status 0 does not prove that the object exists: a missing object, or one of another type,
// returns size 0. The class and privileges come back as 0.
QUILLO_API QSTATUS qcDbObjectInfo(QDBHANDLE hDb, uint32_t objectId, uint16_t objectType, uint32_t* size,
                                  uint16_t* objectClass, uint16_t* privileges) {
  if (!size) return QERR_BAD_ARG;
  *size = 0;
  if (objectClass) *objectClass = 0;
  if (privileges) *privileges = 0;
  QSTATUS st;
  if (auto r = findRemoteDb(hDb, st)) {  // the size alone, not the bytes
    bool found = false;
    uint16_t type = 0;
    uint32_t n = 0;
    if ((st = remote::objectSize(*r, objectId, found, type, n))) return st;
    if (found && type == objectType) *size = n;
    return 0;
  }
  std::optional<ObjectRow> o;
  if (QSTATUS st = readObject(hDb, objectId, o)) return st;
  // an object of another type is not the one the caller's descriptor names
  if (o && o->type == objectType) *size = static_cast<uint32_t>(o->data.size());
  return 0;
}

QUILLO_API QSTATUS qcDbObjectRead(QDBHANDLE hDb, uint32_t objectId, uint32_t offset, uint32_t length,
                                  QMEMHANDLE* h) {
  if (!h) return QERR_BAD_ARG;
  *h = 0;
  std::optional<ObjectRow> o;
  if (QSTATUS st = readObject(hDb, objectId, o)) return st;
  // The sum is made in 64 bits, as offset 0xFFFFFFF0 plus length 0x20 would wrap to 0x10 in 32.
  // For an object of 133 bytes, offset 32 with length 101 just fits, while length 102 is refused
  // rather than shortened.
  if (!o || static_cast<uint64_t>(offset) + length > o->data.size()) return QERR_BAD_ARG;
  auto from = o->data.begin() + static_cast<std::ptrdiff_t>(offset);
  *h = rt::newBlock(std::vector<uint8_t>(from, from + static_cast<std::ptrdiff_t>(length)));
  return *h ? 0 : QERR_MEMORY;
}
}
