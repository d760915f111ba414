/*
 * Keeps the records of the statistic, chart and report definitions in memory and follows the
 * changes a document search finds. Refresh either patches the rows of the changed documents or
 * reloads the three views; Join and Record then hand out the finished texts. Charts refer to
 * statistics by title and reports to charts by name, so keys_ maps a title or name to its
 * definitions and users_ maps it to those that refer to it. Rows and both indexes must be up to
 * date before a record is written, because writing looks up other definitions.
 */
#include "records/deflisting.h"

#include <quillo/nquillo.h>

#include <algorithm>

#include "fields.h"
#include "hvnrt/hvquillo.h"
#include "hvnrt/hvtext.h"
#include "hvrt/hvfunc.h"
#include "records/rptconfig.h"

namespace hvinfo {

// The index is the kind used throughout: 0 statistic, 1 chart, 2 report. Spacing and parentheses
// matter, as patchable compares these texts with a view's own selection put in parentheses.
const char* const kAnalyzerFormulas[3] = {"(SELECT Form = \"Statistic\")", "(SELECT Form = \"Chart\")",
                                          "(SELECT Form = \"Report\")"};

namespace {

// What the three kinds select together; each changed document is then put to each kind's own formula.
constexpr const char* kAnyDefinition = "SELECT Form = \"Statistic\" | Form = \"Chart\" | Form = \"Report\"";
// The statistics view's column the readers find a title by when no title column holds it.
constexpr WORD kStatisticKeyColumn = 5;
// What the log names for a failure of reading a kind's definitions.
const char* const kReaders[] = {"CIReportsDb::GetStatistic(NOTEID)", "CIReportsDb::GetChart()",
                                "CIReportsDb::GetReport()"};

// Whether the compiled selection formula selects the open note.
bool selects(QMEMHANDLE formula, QNOTEHANDLE note) {
  const quillo::MemLock compiled(formula);
  QHANDLE compute = 0;
  hvnrt_text::throwOnStatus(QSFComputeStart(0, compiled.get(), &compute));
  QBOOL selected = 0, remove = 0, modified = 0;
  // The status is kept and thrown only after QSFComputeStop, since a throw at this point would
  // leave the computation open.
  const QSTATUS st = QSFComputeEvaluate(compute, note, nullptr, nullptr, &selected, &remove, &modified);
  QSFComputeStop(compute);
  hvnrt_text::throwOnStatus(st);
  return selected != 0;
}

// Starts a record with its kind number and a list separator, so records of the three kinds can be
// told apart once joined.
std::string tagged(int kind) {
  std::string record = formatText("%d", kind);
  record += kListSep;
  return record;
}

// False when either column is missing or shows no item. Called with the same column twice, it
// tests just that the column exists and names an item.
bool sameItem(const DefinitionView& d, std::size_t a, std::size_t b) {
  return a < d.items.size() && b < d.items.size() && !d.items[a].empty() &&
         OQStringCompare(OQString(d.items[a]), OQString(d.items[b]), 0) == 0;
}
}  // namespace

// Views are searched along with documents so that a changed view design is noticed too: patch
// looks for the views' ids and then leaves the work to reload.
DefinitionListing::DefinitionListing(OQQuilloSession& session, const std::string& path)
    : session_(session),
      search_(session, std::string(), path, kAnyDefinition, QNOTE_CLASS_DOCUMENT | QNOTE_CLASS_VIEW) {
  today_.Clear();
}

// On success, changed holds per kind the modified documents that have a record afterwards. Records
// rewritten because of a reference or a new day are not reported there, nor are removed documents.
// Each error return restores the search time first, so the changes just found are not passed over
// next time.
OQSTATUS DefinitionListing::Refresh(std::array<std::vector<QNOTEID>, 3>& changed) {
  for (auto& ids : changed) ids.clear();
  SearchChanges found;
  if (OQSTATUS st = search_.getModifiedDocList(found)) {
    search_.RestoreSearchTime();
    return st;
  }
  // Each formula is compiled once and kept for later calls; after a failure the next call compiles
  // only those still lacking.
  for (int kind = 0; kind < 3; ++kind)
    if (!formulas_[kind]) {
      const std::string text = kAnalyzerFormulas[kind];
      if (OQSTATUS st = hvCompileFormulaText(text.c_str(), text.size(), formulas_[kind].put())) {
        search_.RestoreSearchTime();
        return st;
      }
    }
  // The windows of the charts' and reports' periods are the day's: a new day writes their records again.
  const OQDatetime today = LocalToday();
  const bool newDay = !(today == today_);
  // Set before patching or reloading, because writeRecord computes the chart and report windows
  // from today_.
  today_ = today;
  bool whole = !loaded_ || found.whole;
  try {
    // A patch that gives up or throws may have altered some rows already; reload replaces them
    // all. It fills changed only at its end, so the loop after the reload adds no id twice.
    if (!whole) whole = !patch(found, changed);
  } catch (OQSTATUS st) {
    LogDefinitionError("DefinitionListing::Refresh()", st);
    whole = true;
  }
  if (whole) {
    try {
      reload();
    } catch (OQSTATUS st) {
      LogDefinitionError("DefinitionListing::Refresh()", st);
      loaded_ = false;
      search_.RestoreSearchTime();
      return st;
    }
    for (QNOTEID id : found.modified)
      for (int kind = 0; kind < 3; ++kind)
        if (kinds_[kind].records.has(id)) changed[kind].push_back(id);
  } else if (newDay) {
    // Starts at 1 because a statistic's record does not depend on the day. A reload has written
    // all records with the new day already, hence the else.
    for (int kind = 1; kind < 3; ++kind)
      for (const auto& [id, row] : kinds_[kind].rows) writeRecord(kind, id);
  }
  return 0;
}

void DefinitionListing::Join(std::string& out) const {
  // Reserves one byte per kind for a separator, at most one more than needed. Empty kinds are
  // skipped below so that no two separators meet.
  std::size_t size = out.size();
  for (const Kind& k : kinds_) size += k.records.text().size() + 1;
  out.reserve(size);
  for (const Kind& k : kinds_) {
    if (k.records.text().empty()) continue;
    if (!out.empty()) out += kFieldSep;
    out += k.records.text();
  }
}

bool DefinitionListing::Record(int kind, QNOTEID id, std::string& out) const {
  return kind >= 0 && kind <= 2 && kinds_[kind].records.find(id, out);
}

// The ids are sorted, so this gives the position of id or the place where it belongs. Callers must
// check that the entry there is really id.
std::size_t DefinitionListing::Records::index(QNOTEID id) const {
  return static_cast<std::size_t>(std::lower_bound(ids_.begin(), ids_.end(), id) - ids_.begin());
}

// A record ends one before the next start, where the separator stands; the last one ends with the
// text. For "ab" and "cde" the starts are 0 and 3, and the ends 2 and 6.
std::size_t DefinitionListing::Records::end(std::size_t i) const {
  return i + 1 < starts_.size() ? starts_[i + 1] - 1 : text_.size();
}

bool DefinitionListing::Records::has(QNOTEID id) const {
  const std::size_t i = index(id);
  return i < ids_.size() && ids_[i] == id;
}

bool DefinitionListing::Records::find(QNOTEID id, std::string& out) const {
  const std::size_t i = index(id);
  if (i == ids_.size() || ids_[i] != id) return false;
  out.append(text_, starts_[i], end(i) - starts_[i]);
  return true;
}

// Keeps three things in step: the ids in ascending order, the start of each record, and the text
// with one separator between records. Replacing "ab" by "abcd" before "cde" moves the second start
// from 3 to 5.
void DefinitionListing::Records::set(QNOTEID id, const std::string& record) {
  const std::size_t i = index(id);
  auto shift = [&](std::size_t from, std::ptrdiff_t by) {
    for (std::size_t j = from; j < starts_.size(); ++j)
      starts_[j] = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(starts_[j]) + by);
  };
  if (i < ids_.size() && ids_[i] == id) {
    const std::size_t start = starts_[i], length = end(i) - start;
    text_.replace(start, length, record);
    shift(i + 1, static_cast<std::ptrdiff_t>(record.size()) - static_cast<std::ptrdiff_t>(length));
    return;
  }
  if (i == ids_.size()) {
    if (!ids_.empty()) text_ += kFieldSep;
    starts_.push_back(text_.size());
    text_ += record;
  } else {
    const std::size_t start = starts_[i];
    text_.insert(start, record + kFieldSep);
    // Shifts the old entry at i and those after it by the record and its separator. The new start
    // goes in afterwards, or it would be shifted too.
    shift(i, static_cast<std::ptrdiff_t>(record.size() + 1));
    starts_.insert(starts_.begin() + static_cast<std::ptrdiff_t>(i), start);
  }
  ids_.insert(ids_.begin() + static_cast<std::ptrdiff_t>(i), id);
}

void DefinitionListing::Records::erase(QNOTEID id) {
  const std::size_t i = index(id);
  if (i == ids_.size() || ids_[i] != id) return;
  // Both ends are taken before the text changes, since end depends on the starts and the text
  // size. Erasing "ab" from "ab", "cde" removes 3 bytes and moves the start of "cde" from 3 to 0.
  const std::size_t start = starts_[i], stop = end(i);
  if (ids_.size() == 1) {
    text_.clear();
  } else if (i + 1 == ids_.size()) {
    text_.erase(start - 1);  // with the separator before it
  } else {
    text_.erase(start, stop - start + 1);  // with the separator after it
    for (std::size_t j = i + 1; j < starts_.size(); ++j) starts_[j] -= stop - start + 1;
  }
  ids_.erase(ids_.begin() + static_cast<std::ptrdiff_t>(i));
  starts_.erase(starts_.begin() + static_cast<std::ptrdiff_t>(i));
}

// Reads the three views into locals and swaps them in together, then rebuilds the indexes from the
// rows. A failing view is logged and left empty without stopping the other two.
void DefinitionListing::reload() {
  std::array<Kind, 3> read;
  std::unordered_map<std::string, QNOTEID> byKeyColumn;
  for (int kind = 0; kind < 3; ++kind) {
    try {
      read[kind].design = ReadDefinitionView(search_.database(), kind);
      std::vector<DefinitionRow> rows = ReadDefinitionRows(search_.database(), kind, read[kind].design);
      // A title that no statistic's title column holds is found by the view's key column, first in view
      // order; the same item in both leaves nothing to find that way.
      if (kind == 0 && !sameItem(read[0].design, 0, kStatisticKeyColumn))
        for (const DefinitionRow& row : rows) byKeyColumn.emplace(RowText(row, kStatisticKeyColumn), row.id);
      for (DefinitionRow& row : rows) read[kind].rows.emplace(row.id, std::move(row));
    } catch (OQSTATUS st) {
      // A view that cannot be read lists nothing, as each of its documents reads as none.
      LogDefinitionError(kReaders[kind], st);
      read[kind] = Kind();
    }
  }
  kinds_ = std::move(read);
  titleColumn_ = std::move(byKeyColumn);
  for (int i = 0; i < 2; ++i) {
    keys_[i].clear();
    users_[i].clear();
  }
  for (int kind = 0; kind < 3; ++kind)
    for (const auto& [id, row] : kinds_[kind].rows) index(kind, row);
  // The titles and names collected while indexing are dropped, as the loop below writes each
  // record anyway.
  for (int i = 0; i < 2; ++i) touchedKeys_[i].clear();
  loaded_ = true;
  // A second pass, because a chart looks up statistics and a report looks up charts through
  // indexes that must be complete by then.
  for (int kind = 0; kind < 3; ++kind)
    for (const auto& [id, row] : kinds_[kind].rows) writeRecord(kind, id);
}

// Patching decides by formula which kind lists a document, which agrees with the views only while
// each selects by exactly that formula. The title and key columns of the statistics must also show
// one item, since patch does not maintain titleColumn_.
bool DefinitionListing::patchable() const {
  for (int kind = 0; kind < 3; ++kind) {
    const DefinitionView& d = kinds_[kind].design;
    if (!d.plain || "(" + d.selection + ")" != kAnalyzerFormulas[kind]) return false;
  }
  return sameItem(kinds_[0].design, 0, kStatisticKeyColumn) && sameItem(kinds_[1].design, 0, 0);
}

// Applies the search result to the rows and returns false when only a reload can do so. Removals
// and modifications all come before the single rewrite, so each record is written against the
// final rows.
bool DefinitionListing::patch(const SearchChanges& found, std::array<std::vector<QNOTEID>, 3>& changed) {
  if (found.modified.empty() && found.removed.empty() && !found.listed) return true;
  if (!patchable()) return false;
  // A view's design changed: its entries may be others now.
  for (QNOTEID id : found.removed)
    for (const Kind& k : kinds_)
      if (id == k.design.viewId) return false;
  std::set<std::pair<int, QNOTEID>> touched;
  auto remove = [&](int kind, QNOTEID id) {
    if (!kinds_[kind].rows.count(id)) return;
    removeRow(kind, id);
    touched.emplace(kind, id);
  };
  for (QNOTEID id : found.removed)
    for (int kind = 0; kind < 3; ++kind) remove(kind, id);
  // The search delivered the full list of ids, so a row missing from it is gone. Those ids are
  // collected first because remove erases from the map being walked.
  if (found.listed) {
    std::vector<QNOTEID> all = found.all;
    std::sort(all.begin(), all.end());
    for (int kind = 0; kind < 3; ++kind) {
      std::vector<QNOTEID> gone;
      for (const auto& [id, row] : kinds_[kind].rows)
        if (!std::binary_search(all.begin(), all.end(), id)) gone.push_back(id);
      for (QNOTEID id : gone) remove(kind, id);
    }
  }
  for (QNOTEID id : found.modified) readDocument(id, touched);
  rewrite(touched);
  for (QNOTEID id : found.modified)
    for (int kind = 0; kind < 3; ++kind)
      if (kinds_[kind].records.has(id)) changed[kind].push_back(id);
  return true;
}

// Reads one document anew and puts it into, or takes it out of, each kind. A deleted note or one
// of another class is selected by none, so it drops out wherever it was listed.
void DefinitionListing::readDocument(QNOTEID id, std::set<std::pair<int, QNOTEID>>& touched) {
  OQDocument doc;
  hvnrt_text::throwOnFailure(search_.database().GetDocument(id, doc));
  std::array<bool, 3> selected{};
  OQItemArray items;
  if (!doc.IsDeleted() && doc.GetNoteClass() == QNOTE_CLASS_DOCUMENT) {
    hvnrt_text::throwOnFailure(doc.Open());
    hvnrt_text::throwOnFailure(doc.GetItems(0xFFFFFFFFu, items));
    // One Form text equals at most one of the three forms: once a kind selects the document, the others
    // cannot. The kind that listed it is asked first, the likeliest to list it still.
    int forms = 0;
    bool oneText = false;
    for (DWORD i = 0; i < items.GetCount(); ++i) {
      OQString name;
      items[i].GetName(name);
      if (OQStringCompare(name, OQString("Form"), 0) != 0) continue;
      ++forms;
      const WORD type = items[i].GetType();
      oneText = (type == QTYPE_TEXT || type == QTYPE_TEXT_LIST) && items[i].GetValueCount() == 1;
    }
    oneText = oneText && forms == 1;
    std::array<int, 3> order = {0, 1, 2};
    // Puts the kind that lists the document first: for a report the order becomes 2, 1, 0.
    for (int kind = 0; kind < 3; ++kind)
      if (kinds_[kind].rows.count(id)) std::swap(order[0], order[static_cast<std::size_t>(kind)]);
    bool any = false;
    for (int kind : order) {
      if (any && oneText) break;
      selected[kind] = selects(formulas_[kind].get(), doc.GetHandle());
      any = any || selected[kind];
    }
    doc.Close();
  }
  int taking = static_cast<int>(std::count(selected.begin(), selected.end(), true));
  for (int kind = 0; kind < 3; ++kind) {
    if (selected[kind]) {
      // Each kind but the last that lists the document takes a copy of its items.
      OQItemArray copy;
      // With two kinds selected, taking falls from 2 to 1 and a copy is made, then from 1 to 0 and
      // the items themselves are used.
      if (--taking > 0) copy = items;
      insertRow(kind, DefinitionRowOf(id, taking > 0 ? copy : items, kinds_[kind].design));
      touched.emplace(kind, id);
    } else if (kinds_[kind].rows.count(id)) {
      removeRow(kind, id);
      touched.emplace(kind, id);
    }
  }
}

// Statistics refer to nothing and reports are referred to by nothing, so users_[0] holds the
// charts by statistic title and users_[1] the reports by chart name.
void DefinitionListing::index(int kind, const DefinitionRow& row, bool touch) {
  if (kind < 2) {
    const std::string key = keyOf(kind, row);
    keys_[kind][key].insert(row.id);
    if (touch) touchedKeys_[kind].insert(key);
  }
  if (kind > 0)
    for (const std::string& ref : referencesOf(kind, row)) users_[kind - 1][ref].insert(row.id);
}

// Finds the index entries by computing the keys from the stored row again, so the row must go
// last. A title that a chart names twice was entered once; the second drop then does nothing.
void DefinitionListing::removeRow(int kind, QNOTEID id, bool touch, bool keepRecord) {
  Kind& k = kinds_[kind];
  auto it = k.rows.find(id);
  if (it == k.rows.end()) return;
  auto drop = [id](std::unordered_map<std::string, Ids>& map, const std::string& key) {
    auto found = map.find(key);
    if (found == map.end()) return;
    found->second.erase(id);
    if (found->second.empty()) map.erase(found);
  };
  if (kind < 2) {
    const std::string key = keyOf(kind, it->second);
    drop(keys_[kind], key);
    if (touch) touchedKeys_[kind].insert(key);
  }
  if (kind > 0)
    for (const std::string& ref : referencesOf(kind, it->second)) drop(users_[kind - 1], ref);
  k.rows.erase(it);
  if (!keepRecord) k.records.erase(id);
}

void DefinitionListing::insertRow(int kind, DefinitionRow row) {
  // What refers to a definition sees its note id and whether it has a name: a row that keeps both and its
  // title or name finds every reference to it as before.
  auto old = kinds_[kind].rows.find(row.id);
  const bool same = old != kinds_[kind].rows.end() &&
                    (kind == 2 || keyOf(kind, old->second) == keyOf(kind, row)) &&
                    (kind != 0 || RowText(old->second, 1).empty() == RowText(row, 1).empty());
  // Its record stays until it is written again, in its place.
  removeRow(kind, row.id, !same, true);
  index(kind, row, !same);
  // Copied first, because the row is moved from in the same call.
  const QNOTEID id = row.id;
  kinds_[kind].rows.emplace(id, std::move(row));
}

// Sets gather the charts and reports, so one reached in several ways is written once. Retitling a
// statistic from "A" to "B" touches both titles and rewrites the charts that name either. Ids
// whose row has gone are skipped.
void DefinitionListing::rewrite(const std::set<std::pair<int, QNOTEID>>& touched) {
  Ids charts, reports;
  for (const auto& [kind, id] : touched) {
    if (kind == 0 && kinds_[0].rows.count(id)) writeRecord(0, id);
    if (kind == 1) charts.insert(id);
    if (kind == 2) reports.insert(id);
  }
  // A title or name that came, went or now finds another definition changes what refers to it.
  for (const std::string& title : touchedKeys_[0])
    if (auto it = users_[0].find(title); it != users_[0].end())
      charts.insert(it->second.begin(), it->second.end());
  for (const std::string& name : touchedKeys_[1])
    if (auto it = users_[1].find(name); it != users_[1].end())
      reports.insert(it->second.begin(), it->second.end());
  for (int i = 0; i < 2; ++i) touchedKeys_[i].clear();
  for (QNOTEID id : charts)
    if (kinds_[1].rows.count(id)) writeRecord(1, id);
  for (QNOTEID id : reports)
    if (kinds_[2].rows.count(id)) writeRecord(2, id);
}

// The id must have a row, otherwise at throws. The text is built in a local, so a failure halfway
// leaves no partial record behind.
void DefinitionListing::writeRecord(int kind, QNOTEID id) {
  const DefinitionRow& row = kinds_[kind].rows.at(id);
  std::string record = tagged(kind);
  try {
    if (kind == 0) {
      WriteStatistic(record, StatisticOfRow(row));
    } else if (kind == 1) {
      WriteChart(record, ChartOfRow(row, today_, [&](const std::string& t) { return statisticTitled(t); }));
    } else {
      WriteReport(record, ReportOfRow(
                              row, today_, [&](const std::string& n) { return chartNamed(n); }, &session_));
    }
  } catch (OQSTATUS st) {
    // A row the readers cannot read has no record, as with a reading of every definition.
    LogDefinitionError(kReaders[kind], st);
    kinds_[kind].records.erase(id);
    return;
  }
  kinds_[kind].records.set(id, record);
}

// Looks in the titles first and then in the key column. When several statistics share the title,
// the first id of the set is used; an id without a row gives a default RptStatistic.
RptStatistic DefinitionListing::statisticTitled(const std::string& title) const {
  QNOTEID id = 0;
  if (auto it = keys_[0].find(title); it != keys_[0].end() && !it->second.empty())
    id = *it->second.begin();
  else if (auto t = titleColumn_.find(title); t != titleColumn_.end())
    id = t->second;
  auto row = kinds_[0].rows.find(id);
  return row == kinds_[0].rows.end() ? RptStatistic() : StatisticOfRow(row->second);
}

RptChart DefinitionListing::chartNamed(const std::string& name) const {
  RptChart c;
  auto it = keys_[1].find(name);
  if (it == keys_[1].end() || it->second.empty()) return c;
  // A report's record shows its charts' note ids alone.
  c.noteId = *it->second.begin();
  c.name = name;
  return c;
}

// Column 4 names a report's charts; columns 3 and 4 name a chart's statistics. Indexing and
// removal both rely on this giving the same result for the same row.
std::vector<std::string> DefinitionListing::referencesOf(int kind, const DefinitionRow& row) {
  if (kind == 2) return RowTexts(row, 4);
  std::vector<std::string> refs = RowTexts(row, 3);
  for (std::string& t : RowTexts(row, 4)) refs.push_back(std::move(t));
  return refs;
}

std::string DefinitionListing::keyOf(int, const DefinitionRow& row) {
  return RowText(row, 0);
}

}  // namespace hvinfo
