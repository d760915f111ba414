// Full searches by document kind and the walk over changed documents.
#include "docsearch.h"
#include <quillo/qhandles.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "agent.h"
#include "hvnrt/hvcommand.h"
#include "hvnrt/hvlib.h"
#include "hvnrt/hvquillo.h"
#include "hvnrt/hvtext.h"
#include "hvnrt/hvtrigdoc.h"
#include "hvrt/hvunit.h"
#include "os/text.h"
#include "params.h"

namespace {
// Selected by the command search besides the forms of the command kinds; read as no kind.
const char* const kOtherCommandForms[] = {"Screen", "Sound"};

std::vector<std::string> triggerForms() {
  std::vector<std::string> forms;
  for (std::int32_t k = 0; k < HV_TRIGGER_KINDS; ++k)
    if (const char* f = TriggerFormName(k)) forms.push_back(f);
  return forms;
}

std::vector<std::string> commandForms() {
  std::vector<std::string> forms;
  for (std::int32_t k = 0; k <= ACL_COMMAND; ++k)
    if (const char* f = CommandFormName(k)) forms.push_back(f);
  for (const char* f : kOtherCommandForms) forms.push_back(f);
  return forms;
}

std::string selection(const std::vector<std::string>& forms) {
  std::string f = "SELECT ";
  for (std::size_t i = 0; i < forms.size(); ++i) {
    if (i) f += " | ";
    f += "Form = \"" + forms[i] + "\"";
  }
  return f;
}

const char* titleOf(std::int16_t kind) {
  if (kind == kTriggerDocuments) return "Triggers \\ All Triggers";
  if (kind == kCommandDocuments) return "Commands \\ All Commands";
  return nullptr;
}

void logCall(const char* label, QSTATUS status) {
  LogQsfMessage(3, label, "", status);
  LogQsfMessage(0, hvnrt_text::statusText(status).c_str(), "", 0);
}

struct Collect {
  quillo::MemHandle table;
};

QSTATUS UniqueIDADD(void* ctx, const QSEARCHMATCH* match, const void*) {
  auto* c = static_cast<Collect*>(ctx);
  if (!(match->flags & QMATCH_SELECTED)) return 0;
  QBOOL inserted = 0;
  QSTATUS st = IDInsert(c->table.get(), match->noteId, &inserted);
  if (st != 0) {
    logCall("IDInsert/UniqueIDADD.", st);
    return st;
  }
  return 0;
}

struct Walk {
  SearchContext* context;
  DocumentReader reader;
};

QSTATUS collectId(void* ctx, QNOTEID id) {
  static_cast<std::vector<QNOTEID>*>(ctx)->push_back(id);
  return 0;
}

// The command reader opens each document itself; the readers of the other kinds take the note opened for
// them.
bool takesOpenedNotes(std::int16_t kind) {
  return kind == kTriggerDocuments || kind == kParameterDocuments;
}

// Hands each document to the reader in id order, its note opened beforehand with the others of its batch
// in one snapshot when the reader takes it; a note whose open failed goes to the reader unopened, which
// opens it and logs the failure as it always does.
QSTATUS readFound(QDBHANDLE db, const std::vector<QNOTEID>& ids, const Walk& w) {
  if (!takesOpenedNotes(w.context->kind)) {
    for (QNOTEID id : ids) {
      if (agentShouldStop()) return 0;
      w.context->note = 0;
      if (QSTATUS st = w.reader(w.context, id)) return st;
    }
    return 0;
  }
  constexpr std::size_t kBatch = 128;  // each batch prepares its walk once
  QNOTEHANDLE handles[kBatch];
  QSTATUS statuses[kBatch];
  for (std::size_t at = 0; at < ids.size(); at += kBatch) {
    if (agentShouldStop()) return 0;
    const std::size_t n = std::min(kBatch, ids.size() - at);
    if (QSTATUS st = qcNotesOpen(db, ids.data() + at, static_cast<std::uint32_t>(n), 0, handles, statuses)) {
      std::fill_n(handles, n, QNOTEHANDLE{0});
      std::fill_n(statuses, n, st);
    }
    for (std::size_t i = 0; i < n; ++i) {
      quillo::NoteHandle opened(statuses[i] == 0 ? handles[i] : 0);
      if (agentShouldStop()) continue;  // the rest of the batch is closed unread
      w.context->note = opened.release();
      QSTATUS st = w.reader(w.context, ids[at + i]);
      // a reader that did not take the note over leaves it to be closed here
      quillo::NoteHandle(std::exchange(w.context->note, 0)).close();
      if (st != 0) {
        for (std::size_t j = i + 1; j < n; ++j)
          if (statuses[j] == 0) QSFnoteClose(handles[j]);
        return st;
      }
    }
  }
  return 0;
}

QSTATUS determine(void* ctx, QNOTEID id) {
  return DetermineNoteType(static_cast<SearchContext*>(ctx), id);
}
}  // namespace

QNOTEHANDLE TakeContextNote(SearchContext* context, QNOTEID noteId, const char* label) {
  QNOTEHANDLE note = context->note;
  context->note = 0;
  if (note) return note;
  QSTATUS st = QSFNoteOpen(context->db, noteId, 0, &note);
  if (st == 0) return note;
  logPlatformError(1, label, st, "");
  return 0;
}

DocumentHandlers& documentHandlers() {
  static DocumentHandlers handlers;
  return handlers;
}

bool IsTriggerForm(const char* form) {
  return form && TriggerKindOfForm(form) >= 0;
}

bool IsCommandForm(const char* form) {
  if (!form) return false;
  if (CommandKindOfForm(form) >= 0) return true;
  for (const char* f : kOtherCommandForms)
    if (os::text::iequal(f, form)) return true;
  return false;
}

std::string DocumentFormula(std::int16_t kind) {
  if (kind == kTriggerDocuments) return "(" + selection(triggerForms()) + ") ";
  if (kind == kCommandDocuments) return selection(commandForms());
  return "SELECT Form = \"Parameters Form\"";
}

QSTATUS OpenMonitored(const std::string& name, QDBHANDLE* db) {
  HV_GUARD_BEGIN
  *db = 0;
  auto s = agentSettings();
  std::string path = monitorPath(*s, name, false);
  QSTATUS st = hvQSFDbOpen(path.c_str(), db);
  if (st == 0) return 0;
  if (s->debug) {
    std::string line(36, '=');
    logAgent(line);
    logAgent("FILE PATH/NAME - ", path);
    logAgent(line);
  }
  st = hvQSFDbOpen(name.c_str(), db);
  if (st != 0) {
    *db = 0;
    LogQsfMessage(3, "QSFDbOpen/GetDataNote.", "", st);
    logAgent(hvnrt_text::statusText(st) + ": " + name);
  }
  return st;
  HV_GUARD_END
}

QSTATUS GetDataNote(const std::string& name, std::int16_t kind, DocumentReader reader, std::int32_t value1,
                    std::int32_t value2, const char* text, TIMEDATE* until, std::int32_t slot) {
  HV_GUARD_BEGIN
  quillo::DbSessionHandle db;
  if (QSTATUS st = OpenMonitored(name, db.put())) return st;
  SearchContext context;
  context.db = db.get();
  context.slot = slot;
  context.kind = kind;
  context.value1 = value1;
  context.value2 = value2;
  os::text::copyTo(context.text, textOf(text));
  return FindDocuments(db.get(), &context, DocumentFormula(kind), titleOf(kind), reader, until);
  HV_GUARD_END
}

QSTATUS GetDataNoteOf(QDBHANDLE db, std::int16_t kind, DocumentReader reader, TIMEDATE* until,
                      std::int32_t slot) {
  HV_GUARD_BEGIN
  SearchContext context;
  context.db = db;
  context.slot = slot;
  context.kind = kind;
  return FindDocuments(db, &context, DocumentFormula(kind), titleOf(kind), reader, until);
  HV_GUARD_END
}

QSTATUS FindDocuments(QDBHANDLE db, SearchContext* context, const std::string& formula, const char* title,
                      DocumentReader reader, TIMEDATE* until) {
  HV_GUARD_BEGIN
  quillo::MemHandle hFormula;
  std::uint16_t formulaLen = 0, line = 0, column = 0, offset = 0, length = 0;
  QSTATUS compileError = 0;
  QSTATUS st =
      hvQSFFormulaCompile(nullptr, 0, formula.c_str(), static_cast<std::uint16_t>(formula.size()),
                          hFormula.put(), &formulaLen, &compileError, &line, &column, &offset, &length);
  if (st != 0) {
    logCall("QSFFormulaCompile/FindDocuments.", st);
    return st;
  }
  Collect collect;
  st = IDCreateTable(4, collect.table.put());
  if (st != 0) {
    logCall("IDCreateTable/FindDocuments.", st);
    return st;
  }
  st = hvQSFSearch(db, hFormula.get(), title, 0, QNOTE_CLASS_DOCUMENT, nullptr, UniqueIDADD, &collect, until);
  hFormula.close();
  if (st != 0) {
    logCall("QSFSearch/FindDocuments.", st);
  } else if (!agentShouldStop() && reader) {
    std::vector<QNOTEID> ids;
    st = IDEnumerate(collect.table.get(), collectId, &ids);
    // a reader's failure ends the walk as it ends the enumeration
    if (st == 0) st = readFound(db, ids, Walk{context, reader});
    if (st != 0) logCall("IDEnumerate/FindDocuments.", st);
  }
  return st;
  HV_GUARD_END
}

void GetModifiedDataNote(QHANDLE table, QDBHANDLE db, std::int32_t slot, std::int16_t kind) {
  const quillo::MemHandle owned(table);  // taken over: freed on every way out
  HV_GUARD_BEGIN
  SearchContext context;
  context.db = db;
  context.slot = slot;
  context.kind = kind;
  QSTATUS st = IDEnumerate(table, determine, &context);
  if (st != 0) logCall("IDEnumerate/GetModifiedDataNote.", st);
  HV_GUARD_END
}

QSTATUS DetermineNoteType(SearchContext* context, QNOTEID noteId) {
  HV_GUARD_BEGIN
  if (agentShouldStop()) return 0;
  DocumentHandlers& h = documentHandlers();
  if (noteId & 0x80000000u) {
    QNOTEID id = noteId & 0x7FFFFFFFu;
    if (context->kind == kTriggerDocuments && h.removeTrigger) h.removeTrigger(id, context->slot);
    if (context->kind == kCommandDocuments && h.removeCommand) h.removeCommand(id);
    return 0;
  }
  quillo::NoteHandle note;
  QSTATUS st = QSFNoteOpen(context->db, noteId, 0, note.put());
  if (st != 0) {
    logCall("QSFNoteOpen/DetermineNoteType", st);
    return 0;
  }
  char form[32] = "";
  hvQSFItemGetText(note.get(), "Form", form, 31);
  // A document counts only in the database of its kind: commands in hvcmd.qsf, triggers in the monitored
  // databases, parameters in hvparam.qsf.
  DocumentReader reader = nullptr;
  if (context->kind == kParameterDocuments && os::text::iequal(form, "Parameters Form"))
    reader = h.readParameters;
  else if (context->kind == kTriggerDocuments && IsTriggerForm(form))
    reader = h.readTrigger;
  else if (context->kind == kCommandDocuments && IsCommandForm(form))
    reader = h.readCommand;
  if (!reader) {
    note.close();
    // A document that is no longer of its kind no longer counts as one.
    if (context->kind == kTriggerDocuments && h.removeTrigger) h.removeTrigger(noteId, context->slot);
    if (context->kind == kCommandDocuments && h.removeCommand) h.removeCommand(noteId);
    return 0;
  }
  context->note = note.release();
  st = reader(context, noteId);
  // A reader that did not take the note over leaves it to be closed here.
  quillo::NoteHandle(std::exchange(context->note, 0)).close();
  return st;
  HV_GUARD_END
}
