// oq_form: forms and their fields, read from the form design notes.
#include "oq/oq.h"

using quillo::oq::result;

namespace {
// Turns the type word of a field description into an item type code. An empty or unlisted word
// gives QTYPE_INVALID_OR_UNKNOWN, not an error, so GetField still succeeds for a field without a
// usable type.
WORD typeCode(const std::string& name) {
  static const struct {
    const char* name;
    WORD code;
  } kTypes[] = {{"text", QTYPE_TEXT},
                {"textlist", QTYPE_TEXT_LIST},
                {"number", QTYPE_NUMBER},
                {"numberlist", QTYPE_NUMBER_RANGE},
                {"time", QTYPE_TIME},
                {"timelist", QTYPE_TIME_RANGE},
                {"timeranges", QTYPE_TIME_RANGE},
                {"richtext", QTYPE_COMPOSITE},
                {"attachment", QTYPE_OBJECT}};
  for (const auto& t : kTypes)
    if (quillo::oq::compareFolded(name, t.name) == 0) return t.code;
  return QTYPE_INVALID_OR_UNKNOWN;
}
}  // namespace

OQSTATUS OQDatabase::GetForm(const OQString& name, OQForm& out) {
  if (!IsOpen()) return result(OQ_ERR_NOT_OPEN);
  QNOTEID id = 0;
  const QSTATUS st = QIFFindDesignNote(handle_->h.get(), name.GetText(), QNOTE_CLASS_FORM, &id);
  if (st) return result(st);
  return result(bindNote(id, out));
}

OQSTATUS OQDocument::GetFormNote(OQForm& out) {
  if (!db_) return result(OQ_ERR_NOT_BOUND);
  OQString form;
  const OQSTATUS st = GetForm(form);
  // A missing form item and an empty form name end in the same status, so a caller has one case
  // for a document without a form.
  if (st == OQ_ERR_ITEM_NOT_FOUND || (st == 0 && form.IsEmpty())) return result(QERR_DESIGN_NOT_FOUND);
  if (st) return st;
  QNOTEID id = 0;
  QSTATUS s = QIFFindDesignNote(db_->h.get(), form.GetText(), QNOTE_CLASS_FORM, &id);
  if (s) return result(s);
  QNOTEHANDLE h = 0;
  s = qcNoteOpenWithFlags(db_->h.get(), id, QOPEN_HEADER_ONLY, &h);
  if (s) return result(s);
  out.bindHeader(db_, dbPath_, dbServer_, h);
  // The handle is closed as soon as bindHeader returns, so bindHeader has to take what it needs
  // from the note during the call.
  QSFnoteClose(h);
  return 0;
}

// The texts of a design item; the note is opened for the read when it is not open.
OQSTATUS OQForm::designText(const char* item, std::vector<std::string>& out) {
  out.clear();
  // Statuses leave here unwrapped; GetField and GetWindowTitleFormula pass them through result().
  if (!db_) return OQ_ERR_NOT_BOUND;
  QNOTEHANDLE h = note_;
  if (!h) {
    const QSTATUS st = qcNoteOpenWithFlags(db_->h.get(), id_ & QNOTEID_MASK, 0, &h);
    if (st) return st;
  }
  char buf[4096];
  const uint16_t n = QSFItemGetTextListEntries(h, item);
  for (uint16_t i = 0; i < n; ++i) {
    const uint16_t len = QSFItemGetTextListEntry(h, item, i, buf, sizeof buf);
    out.emplace_back(buf, len);
  }
  // Only a handle opened above is closed. One that came from note_ stays open for later reads.
  if (h != note_) QSFnoteClose(h);
  return 0;
}

OQSTATUS OQForm::GetField(const OQString& name, OQField& out) {
  std::vector<std::string> fields;
  const OQSTATUS st = designText("$Fields", fields);
  if (st) return result(st);
  for (const std::string& f : fields) {
    // An entry is name, tab, type, tab, formula. For "Subject\ttext\t@All" t1 is 7 and t2 is 12,
    // so the type is the 4 characters from 8 and the formula starts at 13. Later tabs stay in the
    // formula, and a missing part is read as empty.
    const size_t t1 = f.find('\t');
    const std::string fname = f.substr(0, t1);
    if (quillo::oq::compareFolded(fname, name.str()) != 0) continue;
    const size_t t2 = t1 == std::string::npos ? std::string::npos : f.find('\t', t1 + 1);
    OQField r;
    r.name_ = fname;
    r.type_ =
        typeCode(t1 == std::string::npos ? "" : f.substr(t1 + 1, t2 == std::string::npos ? t2 : t2 - t1 - 1));
    r.formula_ = t2 == std::string::npos ? "" : f.substr(t2 + 1);
    // The first matching name wins, and out is written only here, so a failed lookup leaves the
    // caller's field as it was.
    out = r;
    return 0;
  }
  return result(QERR_DESIGN_NOT_FOUND);
}

OQSTATUS OQForm::GetWindowTitleFormula(OQFormula& out) {
  std::vector<std::string> title;
  const OQSTATUS st = designText("$WindowTitle", title);
  if (st) return result(st);
  // Only the first entry is used as the formula; an absent item and an empty title are reported
  // alike.
  if (title.empty() || title.front().empty()) return result(QERR_DESIGN_NOT_FOUND);
  return out.SetFormula(OQString(title.front()));
}

OQField::OQField() = default;
OQField::~OQField() = default;

OQSTATUS OQField::GetName(OQString& out) const {
  out = OQString(name_);
  return 0;
}

OQSTATUS OQField::GetValueFormula(OQFormula& out) const {
  if (formula_.empty()) return result(QERR_DESIGN_NOT_FOUND);
  return out.SetFormula(OQString(formula_));
}
