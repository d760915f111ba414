// The Document Timeout trigger.
#include "evaluators/doctimeout.h"
#include <quillo/qhandles.h>

#include <cstring>

#include "agent.h"
#include "evalutil.h"
#include "hvnrt/hvidlist.h"
#include "hvnrt/hvlib.h"
#include "hvnrt/hvquillo.h"
#include "hvnrt/hvtext.h"
#include "hvnrt/hvtrigstate.h"
#include "hvrt/hvunit.h"
#include "os/text.h"

namespace {
// Decides whether a Document Timeout trigger holds, by searching one database and following the
// documents it finds from one evaluation to the next. CheckDocumentTimeouts builds the item
// formula, runs the search, collects the found ids in a table and has CheckTimeoutNote walk it.
// That callback marks documents in the id list kept in the trigger's state and writes their ids
// into the texts of levels 1 to 3. The order matters: the list is initialised before the walk, and
// what the walk left unmarked is deleted after it. The trigger is true when a level text holds an
// id.
constexpr std::size_t kLevelTextSize = 1024;

// Reaches CheckTimeoutNote as an untyped pointer. It lives on the stack of CheckDocumentTimeouts,
// which is enough because the enumeration ends before that function returns.
struct TimeoutContext {
  TriggerDatabase db;
  trigger_info* trigger = nullptr;
  int thread = 0;
  // Set and read for HV_COND_GREATER alone; the other conditions leave it zero and bound the
  // search by time instead.
  TIMEDATE cutoff{};
  int mayShare = 0;
  quillo::MemHandle table;
};

// Returns 0 for a document it passes over, so one unreadable or too recent document does not end
// the walk; 1 is kept for the agent's stop request.
QSTATUS CheckTimeoutNote(void* ctx, QNOTEID noteId) {
  if (agentShouldStop()) return 1;
  TimeoutContext& c = *static_cast<TimeoutContext*>(ctx);
  trigger_info* t = c.trigger;
  DOCTIMEOUT_TRIGGER_INFO& d = t->condition.docTimeout;
  trigState* st = t->currentState;
  if (!st) return 0;
  const int ci = conditionSlot(t);
  // This search had no time bound, so the age is tested here. A document skipped at this point is
  // not matched, hence not marked, and the deletion after the walk drops it from the list.
  if (d.condition == HV_COND_GREATER) {
    quillo::NoteHandle note;
    if (qcNoteOpenWithFlags(c.db.get(), noteId, 0x3000000, note.put()) != 0) return 0;
    TIMEDATE modified{};
    qcNoteHeaderGet(note.get(), QHDR_MODIFIED, &modified);
    note.close();
    // With a limit of 2 hours at 14:00 the cutoff is 12:00: a document modified at 11:59 goes on,
    // one modified at exactly 12:00 does not.
    if (qcTimeCompare(&modified, &c.cutoff) >= 0) return 0;
  }
  std::int32_t level = 0;
  // Fired only in the monitor cycle: a firing thread's evaluation marks the documents and leaves their
  // counts, so it never turns them to "not to be reported again".
  if (MatchInIDList(noteId, st->idMaps[ci], &level, c.mayShare ? 1 : 0, t->action.MaxFires, 0) == 0)
    AddIDToIDList(st->idMaps[ci], noteId);
  // The level indexes three-element arrays as level - 1, so anything outside 1 to 3 must stop
  // here. That includes the initial 0, which means nothing is reported for this document now.
  if (level < 1 || level > 3) return 0;
  // Counted before the space test below, so the count stays right even when the text has no room
  // left for the id.
  ++d.levelCounts[level - 1];
  char* text = d.levelTexts[level - 1];
  const std::string id = formatText("%X", static_cast<unsigned>(noteId));
  const std::size_t used = std::strlen(text);
  const std::size_t separator = used ? 1 : 0;
  // Ids are appended whole or not at all. With 1016 characters used and a 4-digit id the sum is
  // 1016+1+1+4+1 = 1023, which still fits; with 1017 used the id is left out.
  if (used + 1 + separator + id.size() + 1 < kLevelTextSize) {
    if (separator) std::strcat(text, ",");
    std::strcat(text, id.c_str());
  }
  return 0;
}

quillo::MemHandle CreateFormula(const std::string& text) {
  quillo::MemHandle formula;
  // An empty text yields an empty handle, which the search takes as no item test.
  if (text.empty()) return formula;
  std::uint16_t length = 0, line = 0, column = 0, offset = 0, size = 0;
  QSTATUS error = 0;
  QSTATUS st = hvQSFFormulaCompile(nullptr, 0, text.c_str(), static_cast<std::uint16_t>(text.size()),
                                   formula.put(), &length, &error, &line, &column, &offset, &size);
  // A formula that does not compile does not stop the trigger: the caller gets an empty handle and
  // the search goes on, with the failure logged.
  if (st != 0) {
    formula.release();
    logAgent("QSFCompileFormula/CreateFormula.", text);
    logAgent(hvnrt_text::statusText(st), "Halvern Monitor continues search without using formula");
  }
  return formula;
}
}  // namespace

bool DocumentTimeoutFormula(const trigger_info* t, std::string& text) {
  const DOCTIMEOUT_TRIGGER_INFO& d = t->condition.docTimeout;
  text.clear();
  if (!d.fieldname[0]) return true;
  if (!hvnrt_text::isFormulaItemName(d.fieldname)) {
    logAgent(formatText("Halvern Monitor : ERROR - Document Timeout Trigger %s, invalid field name %s",
                        t->basic.Description, d.fieldname));
    return false;
  }
  // The item name is checked above; the value enters only as a literal, or as a number when it is one.
  const std::string f = d.fieldname;
  const std::string literal = hvnrt_text::formulaLiteral(d.FieldValue);
  // The item may hold a number or a text, so two forms are kept. For "007" the number form is 7
  // and the literal keeps the text 007; a value that is not numeric uses the literal for both.
  const std::string value = d.FieldValue[0] && IsNumericText(d.FieldValue)
                                ? formatText("%.15g", leadingNumber(d.FieldValue))
                                : literal;
  switch (d.FieldCondition) {
    case 2:
      text = "SELECT @IsAvailable(" + f + ")";
      break;
    case 3:
      text = "SELECT !@IsAvailable(" + f + ")";
      break;
    case 0:
      // The item's type is tested when the formula runs, document by document, so a numeric item
      // is compared with the number form and a text item with the literal.
      text = "SELECT @If(@IsNumber(" + f + ");" + f + "=" + value + ";" + f + " = " + literal + ")";
      break;
    case 4:
      text = "SELECT (@contains(" + f + "; " + literal + "))";
      break;
    case 5:
      text = "SELECT (!@contains(" + f + "; " + literal + "))";
      break;
    // Every code not listed above is taken as "not equal".
    default:
      text = "SELECT @If(@IsNumber(" + f + ");" + f + "!=" + value + ";" + f + " != " + literal + ")";
      break;
  }
  return true;
}

void GetTimeoutCutoff(TIMEDATE* out, std::int32_t count, const char* units) {
  // The count is subtracted from the present time, so a positive count gives a past time. The unit
  // names are compared without regard to case.
  qcTimeNow(out);
  if (os::text::iequal(textOf(units), "Minutes"))
    qcTimeShift(out, 0, -count, 0, 0, 0, 0);
  else if (os::text::iequal(textOf(units), "Hours"))
    qcTimeShift(out, 0, 0, -count, 0, 0, 0);
  else
    qcTimeShift(out, 0, 0, 0, -count, 0, 0);
}

int CheckDocumentTimeouts(trigger_info* t, int thread, int mayShare) {
  HV_GUARD_BEGIN
  DOCTIMEOUT_TRIGGER_INFO& d = t->condition.docTimeout;
  trigState* st = t->currentState;
  if (!st) return 0;
  const int ci = conditionSlot(t);
  // A field name that is not a plain item name leaves the trigger unevaluated (it is logged).
  std::string formulaText;
  if (!DocumentTimeoutFormula(t, formulaText)) return 0;
  // Starts the list afresh: nothing has been matched yet when the deletion runs, so no earlier
  // document keeps its level.
  if (st->firstSearch[ci]) {
    InitializeIDList(&st->idMaps[ci]);
    DeleteUnmarkedIDsFromIDList(st->idMaps[ci]);
  }
  TimeoutContext c;
  c.db = openTriggerDatabase(d.fullPath, "QSFDbOpen/CheckDocumentTimeouts.", t, "Document Timeout");
  if (!c.db) return 0;
  QSTATUS status = IDCreateTable(4, c.table.put());
  if (status != 0) {
    logEvaluatorFailure(1, "IDCreateTable/CheckDocumentTimeouts.", status, t, "Document Timeout", d.fullPath);
    return 0;
  }
  quillo::MemHandle formula = CreateFormula(formulaText);
  c.trigger = t;
  c.thread = thread;
  c.mayShare = mayShare;
  t->scanCounter = 0;
  for (int level = 0; level < 3; ++level) {
    d.levelTexts[level][0] = 0;
    d.levelCounts[level] = 0;
  }
  st->pendingResult[ci] = 0;
  InitializeIDList(&st->idMaps[ci]);
  TIMEDATE since{};
  std::vector<QNOTEID> found;
  // "Not changed within" cannot be asked as a lower time bound, so that search takes all matching
  // documents and the callback compares their ages. The other conditions pass the bound to the
  // search, and no note has to be opened.
  if (d.condition == HV_COND_GREATER) {
    GetTimeoutCutoff(&c.cutoff, d.DocValue, d.ValueUnits);
    status = searchCycleDatabase(c.db.get(), formulaText, formula.get(), 2, 1, nullptr, nullptr, found);
  } else {
    GetTimeoutCutoff(&since, d.DocValue, d.ValueUnits);
    status = searchCycleDatabase(c.db.get(), formulaText, formula.get(), 2, 1, &since, nullptr, found);
  }
  // The insertion runs only after a good search, and its own failure takes the same exit. Leaving
  // there skips the deletion below, so a failed search does not drop the documents followed so
  // far.
  if (status == 0) status = insertNoteIds(c.table.get(), found, "IDInsert/TimeoutAddIDUnique");
  if (status != 0) {
    logEvaluatorFailure(1,
                        d.condition == HV_COND_GREATER ? "QSFSearch1/CheckDocumentTimeouts"
                                                       : "QSFSearch2/CheckDocumentTimeouts",
                        status, t, "Document Timeout", d.fullPath);
    return 0;
  }
  formula.close();
  IDEnumerate(c.table.get(), CheckTimeoutNote, &c);
  // Documents that this walk did not mark no longer match and leave the list here; the result
  // tells whether any are still followed.
  st->pendingResult[ci] = DeleteUnmarkedIDsFromIDList(st->idMaps[ci]) ? 1 : 0;
  st->firstSearch[ci] = 0;
  if (!d.levelTexts[0][0] && !d.levelTexts[1][0] && !d.levelTexts[2][0]) {
    // Documents that fired as often as the trigger allows stay listed, unreported, until they change or stop
    // matching: emptying the list would report them again from level 1.
    if (!st->pendingResult[ci]) st->firstSearch[ci] = 1;
    return 0;
  }
  return 1;
  HV_GUARD_END
}
