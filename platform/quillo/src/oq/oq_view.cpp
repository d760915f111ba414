// oq_view: views and folders (OQViewFolder, OQVFEntry, OQVFNavigator) over the C collection calls.
#include <quillo/qnames.h>

#include <algorithm>
#include <cstring>

#include "oq/oq.h"
#include "store/view.h"

using quillo::oq::result;

namespace {
// Reads a view's collection into a list of entries and serves navigation, search and deletion from
// that list. GetViewFolder or GetViews fills in a folder's name, column flags and database; Open
// then runs load(), and Refresh runs it again. The list is flat, and the indent of its entries
// expresses the category tree. The folder keeps a cursor index, -1 before the first entry, while a
// navigator holds copies of entries with a position of its own, so it does not follow later
// refreshes.
uint16_t get16(const uint8_t* p) {
  return uint16_t(p[0] | (p[1] << 8));
}
// The top byte is widened first, because shifting it as an int could reach the sign bit.
uint32_t get32(const uint8_t* p) {
  return uint32_t(p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24));
}

// A categorized column counts as sorted too.
bool sortedColumn(const std::string& f) {
  return f.find_first_of("SDC") != std::string::npos;
}
bool categorized(const std::string& f) {
  return f.find('C') != std::string::npos;
}

std::string canonical(const std::string& name) {
  char out[QMAXPATH] = {};
  // A name that cannot be converted is compared as it stands.
  if (DNCanonicalize(0, nullptr, name.c_str(), out, sizeof out, nullptr) != 0) return name;
  return out;
}

// The texts of a column value (only text values take part in a find).
std::vector<std::string> textsOf(const OQItem& item) {
  OQText t;
  std::vector<std::string> r;
  if (item.GetValue(t) != 0) return r;
  for (DWORD i = 0; i < t.GetCount(); ++i) {
    OQString s;
    t.GetEntry(i, s);
    r.push_back(s.str());
  }
  return r;
}

bool keyMatches(const std::string& value, const std::string& key, WORD options) {
  const bool partial = options & QFIND_PARTIAL, exact = options & QFIND_CASE;
  auto eq = [&](const std::string& v, const std::string& k) {
    // Compares the head of the value, so "Jo" finds "John", and an empty key matches any text.
    if (partial && v.size() >= k.size()) {
      const std::string head = v.substr(0, k.size());
      return exact ? head == k : quillo::oq::compareFolded(head, k) == 0;
    }
    return exact ? v == k : quillo::oq::compareFolded(v, k) == 0;
  };
  if (eq(value, key)) return true;
  // Names that differ as written may still agree in canonical form. They are compared whole here,
  // also in a partial find.
  if (key.find('/') != std::string::npos && value.find('/') != std::string::npos)
    return quillo::oq::compareFolded(canonical(value), canonical(key)) == 0;
  return false;
}

// Each of the three outputs may be null and is then not read.
QSTATUS readTitleAndColumns(QDBHANDLE db, QNOTEID id, std::string* name, std::vector<std::string>* flags,
                            bool* folder) {
  QNOTEHANDLE h = 0;
  QSTATUS st = QSFNoteOpen(db, id, 0, &h);
  if (st) return st;
  char buf[1024];
  if (name) {
    QSFItemGetText(h, "$TITLE", buf, sizeof buf);
    // The name is the part before the first bar: "By Date|dates" gives "By Date". Without a bar
    // the whole title is taken.
    std::string t = buf;
    *name = t.substr(0, t.find('|'));
  }
  if (folder) {
    // buf may still hold the title, whose letters must not be taken for flags.
    buf[0] = 0;
    QSFItemGetText(h, "$ViewFlags", buf, sizeof buf);
    *folder = std::strchr(buf, 'C') != nullptr;
  }
  if (flags) {
    flags->clear();
    const uint16_t n = QSFItemGetTextListEntries(h, "$ViewColumns");
    for (uint16_t i = 0; i < n; ++i) {
      QSFItemGetTextListEntry(h, "$ViewColumns", i, buf, sizeof buf);
      std::string c = buf;
      flags->push_back(c.substr(0, c.find('\t')));
    }
  }
  QSFnoteClose(h);
  return 0;
}
}  // namespace

OQVFFindOptions::~OQVFFindOptions() = default;

// ---- OQVFEntry

OQVFEntry::OQVFEntry() = default;
OQVFEntry::~OQVFEntry() = default;

OQSTATUS OQVFEntry::GetColumnItem(WORD column, OQItem& out) const {
  if (column >= values_.size()) return result(OQ_ERR_RANGE);
  OQItem it;
  it.type_ = values_[column].type;
  it.value_ = values_[column].bytes;
  it.valid_ = true;
  out = it;
  return 0;
}

OQSTATUS OQVFEntry::GetDocument(OQDocument& out) const {
  if (!db_) return result(OQ_ERR_NOT_BOUND);
  if (type_ != QENTRY_DOCUMENT) return result(OQ_ERR_BAD_ARG);
  QNOTEHANDLE h = 0;
  const QSTATUS st = qcNoteOpenWithFlags(db_->h.get(), id_, QOPEN_HEADER_ONLY | QOPEN_STUB, &h);
  if (st) return result(st);
  // Must come before the close, after which h can no longer be used.
  out.bindHeader(db_, dbPath_, dbServer_, h);
  QSFnoteClose(h);
  return 0;
}

// ---- OQVFNavigator

OQVFNavigator::OQVFNavigator() = default;
OQVFNavigator::~OQVFNavigator() = default;

OQSTATUS OQVFNavigator::GetEntry(DWORD index, OQVFEntry& out) const {
  if (index >= entries_.size()) return result(OQ_ERR_RANGE);
  out = entries_[index];
  return 0;
}

OQSTATUS OQVFNavigator::GotoFirst(OQVFEntry& out) {
  // Rewinds and then reads, so an empty result gives the same warning as GotoNext.
  next_ = 0;
  return GotoNext(out);
}

OQSTATUS OQVFNavigator::GotoNext(OQVFEntry& out) {
  if (next_ >= entries_.size()) return OQ_WARN_NO_MORE_ENTRIES;
  // next_ is the index of the entry to hand out next; at the end neither it nor out changes.
  out = entries_[next_++];
  return 0;
}

// ---- OQViewFolder

OQViewFolder::OQViewFolder() = default;
OQViewFolder::~OQViewFolder() = default;

// Reads the collection in one call and parses the returned block into a local list, which replaces
// entries_ only when complete, so a failure leaves the old list. The status is raw; Open and
// Refresh pass it to result().
OQSTATUS OQViewFolder::load() {
  QHANDLE hc = 0;
  QSTATUS st = qcCollectionOpen(db_->h.get(), viewId_, 0, &hc);
  if (st) return st;
  uint32_t pos = 0, count = 0;
  QBOOL more = 0;
  QMEMHANDLE hb = 0;
  st = qcCollectionRead(hc, &pos, 0, QCOLL_NOTEID | QCOLL_SUMMARY | quillo::store::kCollectionAllValues, &hb,
                        &count, &more);
  // Closed before the status check so that both outcomes release it; the block in hb is parsed
  // afterwards.
  qcCollectionClose(hc);
  if (st) return st;
  std::vector<OQVFEntry> entries;
  const uint8_t* p = static_cast<const uint8_t*>(qcMemLock(hb));
  const size_t size = qcMemSize(hb);
  size_t off = 0;
  bool bad = !p && size;
  size_t ncat = 0;
  for (const std::string& f : columnFlags_) ncat += categorized(f);
  // Each entry is built in its place (an entry has no move): every one takes 8 bytes at least.
  entries.reserve(std::min<size_t>(count, size / 8));
  for (uint32_t i = 0; !bad && i < count; ++i) {
    if (off + 8 > size) {
      bad = true;
      break;
    }
    OQVFEntry& e = entries.emplace_back();
    // An entry starts with 8 bytes: note id, type and number of values. Each value then has a
    // 2-byte type, a 4-byte length and its bytes.
    e.id_ = get32(p + off);
    e.type_ = get16(p + off + 4);
    const uint16_t nv = get16(p + off + 6);
    off += 8;
    // nv comes from the data, so the reservation is bounded by what the remaining bytes can hold
    // at 6 per value.
    e.values_.reserve(std::min<size_t>(nv, (size - off) / 6));
    for (uint16_t v = 0; v < nv; ++v) {
      if (off + 6 > size) {
        // Leaves the value loop only; the outer loop ends through its !bad test.
        bad = true;
        break;
      }
      const uint16_t type = get16(p + off);
      const uint32_t len = get32(p + off + 2);
      off += 6;
      // Written as a subtraction because off + len could overflow where size_t has 32 bits.
      if (len > size - off) {
        bad = true;
        break;
      }
      e.values_.push_back(OQVFEntry::Value{type, std::vector<uint8_t>(p + off, p + off + len)});
      off += len;
    }
    // A category holds its value in its own column only; its depth is that column's place among the
    // categorized ones. Documents sit below every categorized column.
    if (e.type_ == QENTRY_CATEGORY) {
      // With two categorized columns, a category whose first column is empty and whose second is
      // filled gets depth 1, and documents get 2.
      WORD depth = 0;
      for (size_t c = 0; c < columnFlags_.size() && c < e.values_.size(); ++c) {
        if (!categorized(columnFlags_[c])) continue;
        if (e.values_[c].bytes.size() > 2) break;  // an empty text list has a 2-byte count only
        ++depth;
      }
      e.indent_ = depth;
    } else {
      e.indent_ = WORD(ncat);
    }
    e.position_ = i;
    // Carried in each entry so that a copy handed to a caller can open its document without the
    // folder.
    e.db_ = db_;
    e.dbPath_ = dbPath_;
    e.dbServer_ = dbServer_;
  }
  if (p) qcMemUnlock(hb);
  qcMemFree(hb);
  if (bad) return QERR_INTERNAL;
  entries_ = std::move(entries);
  return 0;
}

OQSTATUS OQViewFolder::Open(DWORD) {
  if (!db_) return result(OQ_ERR_NOT_BOUND);
  // A second Open does not read again; Refresh does.
  if (open_) return 0;
  const QSTATUS st = QSTATUS(load());
  if (st) return result(st);
  open_ = true;
  cursor_ = -1;
  return 0;
}

OQSTATUS OQViewFolder::Close() {
  open_ = false;
  entries_.clear();
  cursor_ = -1;
  return 0;
}

OQSTATUS OQViewFolder::GetName(OQString& out) const {
  if (!db_) return result(OQ_ERR_NOT_BOUND);
  out = OQString(name_);
  return 0;
}

DWORD OQViewFolder::GetEntryCount() {
  return open_ ? DWORD(entries_.size()) : 0;
}

OQSTATUS OQViewFolder::Goto(WORD navigation, OQVFEntry* entry) {
  if (!open_) return result(OQ_ERR_NOT_OPEN);
  const long long n = static_cast<long long>(entries_.size());
  // -2 means that there is no target.
  long long to = -2;
  const long long cur = cursor_;
  const WORD curIndent = cur >= 0 ? entries_[size_t(cur)].indent_ : 0;
  switch (navigation) {
    case QNAV_FIRST:
      to = n ? 0 : -2;
      break;
    case QNAV_LAST:
      to = n ? n - 1 : -2;
      break;
    case QNAV_PREV:
      to = cur > 0 ? cur - 1 : -2;
      break;
    case QNAV_PARENT:
      // The parent is the nearest earlier category with a smaller indent, because a category comes
      // before what it contains.
      for (long long i = cur - 1; cur >= 0 && i >= 0; --i)
        if (entries_[size_t(i)].type_ == QENTRY_CATEGORY && entries_[size_t(i)].indent_ < curIndent) {
          to = i;
          break;
        }
      break;
    case QNAV_CHILD:
      // The first child can only be the following entry, and it is one when its indent is greater.
      if (cur >= 0 && cur + 1 < n && entries_[size_t(cur)].type_ == QENTRY_CATEGORY &&
          entries_[size_t(cur + 1)].indent_ > curIndent)
        to = cur + 1;
      break;
    case QNAV_NEXT:
    case QNAV_NEXT_ALT:
      // From -1 this moves to the first entry.
      to = cur + 1 < n ? cur + 1 : -2;
      break;
    case QNAV_NEXT_PEER:
      // Deeper entries are passed over and a shallower one ends the search. With indents 0, 1, 1,
      // 0 the peer of the first entry is the fourth, and the third has none.
      for (long long i = cur + 1; cur >= 0 && i < n; ++i) {
        if (entries_[size_t(i)].indent_ < curIndent) break;
        if (entries_[size_t(i)].indent_ == curIndent) {
          to = i;
          break;
        }
      }
      break;
    default:
      return result(OQ_ERR_BAD_ARG);
  }
  if (to < 0) {
    // Past the end the cursor stays on the last entry.
    if ((navigation == QNAV_NEXT || navigation == QNAV_NEXT_ALT) && n) cursor_ = n - 1;
    return OQ_WARN_NO_MORE_ENTRIES;
  }
  cursor_ = to;
  if (entry) *entry = entries_[size_t(to)];
  return 0;
}

OQSTATUS OQViewFolder::GetCurrent(OQVFEntry& entry) {
  if (!open_) return result(OQ_ERR_NOT_OPEN);
  if (cursor_ < 0) return OQ_WARN_NO_MORE_ENTRIES;
  entry = entries_[size_t(cursor_)];
  return 0;
}

OQSTATUS OQViewFolder::GetEntry(DWORD position, OQVFEntry& entry) {
  if (!open_) return result(OQ_ERR_NOT_OPEN);
  if (position >= entries_.size()) return result(OQ_ERR_RANGE);
  entry = entries_[position];
  return 0;
}

// Tests the first sorted column of the entries, collects the matches in view order and moves the
// cursor to the first of them. Without a match the cursor stays and found is empty.
OQSTATUS OQViewFolder::Find(const OQString& key, OQVFNavigator& found, const OQVFFindOptions* options) {
  if (!open_) return result(OQ_ERR_NOT_OPEN);
  const WORD opts = options ? options->GetFlags() : WORD(11);
  found.entries_.clear();
  found.next_ = 0;
  size_t column = columnFlags_.size();
  for (size_t c = 0; c < columnFlags_.size(); ++c)
    if (sortedColumn(columnFlags_[c])) {
      column = c;
      break;
    }
  if (column == columnFlags_.size()) return OQ_WARN_ENTRY_NOT_FOUND;
  // A category search looks at top-level categories and needs a categorized column; otherwise
  // documents are searched.
  const bool byCategory = (opts & QFIND_CATEGORY) && categorized(columnFlags_[column]);
  long long first = -1;
  for (size_t i = 0; i < entries_.size(); ++i) {
    const OQVFEntry& e = entries_[i];
    if (byCategory ? (e.type_ != QENTRY_CATEGORY || e.indent_ != 0) : e.type_ != QENTRY_DOCUMENT) continue;
    OQItem v;
    if (e.GetColumnItem(WORD(column), v) != 0) continue;
    for (const std::string& t : textsOf(v)) {
      if (keyMatches(t, key.str(), opts)) {
        found.entries_.push_back(e);
        if (first < 0) first = static_cast<long long>(i);
        // One matching text is enough, so an entry with several values is added once.
        break;
      }
    }
  }
  if (first < 0) return OQ_WARN_ENTRY_NOT_FOUND;
  cursor_ = first;
  return 0;
}

OQSTATUS OQViewFolder::Find(const OQString& key, OQVFEntry& first, DWORD& count, OQVFNavigator& found,
                            const OQVFFindOptions* options) {
  count = 0;
  const OQSTATUS st = Find(key, found, options);
  // The not-found warning is nonzero too, so front() below is reached with at least one entry.
  if (st) return st;
  count = found.GetEntryCount();
  first = found.entries_.front();
  return 0;
}

OQSTATUS OQViewFolder::GetDescendants(WORD, OQVFNavigator& out) {
  if (!open_) return result(OQ_ERR_NOT_OPEN);
  out.entries_.clear();
  out.next_ = 0;
  if (cursor_ < 0) return OQ_WARN_NO_MORE_ENTRIES;
  const OQVFEntry& cur = entries_[size_t(cursor_)];
  // A document has no descendants, which is success with an empty result.
  if (cur.type_ != QENTRY_CATEGORY) return 0;
  // What belongs to a category follows it without a gap, up to the next entry that is no deeper.
  // Subcategories are left out, but their documents are included.
  for (size_t i = size_t(cursor_) + 1; i < entries_.size() && entries_[i].indent_ > cur.indent_; ++i)
    if (entries_[i].type_ == QENTRY_DOCUMENT) out.entries_.push_back(entries_[i]);
  return 0;
}

// Deletes notes from the database and leaves the list as it is until Refresh, so positions stay
// valid meanwhile. Categories in the range are skipped.
OQSTATUS OQViewFolder::DeleteEntries(DWORD position, DWORD count) {
  if (!open_) return result(OQ_ERR_NOT_OPEN);
  // position is checked first, so the subtraction cannot wrap, whereas position + count could.
  if (position >= entries_.size() || count > entries_.size() - position) return result(OQ_ERR_RANGE);
  for (DWORD i = position; i < position + count; ++i) {
    const OQVFEntry& e = entries_[i];
    if (e.type_ != QENTRY_DOCUMENT) continue;
    const QSTATUS st = QSFNoteDelete(db_->h.get(), e.id_, 0);
    // A note already gone counts as deleted, as when a document is listed under several
    // categories. On another error the notes before it stay deleted.
    if (st && st != QERR_NOTE_DELETED && st != QERR_NOTE_INVALID) return result(st);
  }
  return 0;
}

OQSTATUS OQViewFolder::Refresh() {
  if (!open_) return result(OQ_ERR_NOT_OPEN);
  const QSTATUS st = QSTATUS(load());
  if (st) return result(st);
  // The cursor keeps its index, not its document, and is pulled back when the list has shrunk: 9
  // with five entries left becomes 4, and an empty list gives -1.
  if (cursor_ >= static_cast<long long>(entries_.size()))
    cursor_ = static_cast<long long>(entries_.size()) - 1;
  return 0;
}

// ---- the database's views

OQSTATUS OQDatabase::GetViewFolder(const OQString& name, OQViewFolder& out) {
  if (!IsOpen()) return result(OQ_ERR_NOT_OPEN);
  QNOTEID id = 0;
  QSTATUS st = QIFFindView(handle_->h.get(), name.GetText(), &id);
  if (st) return result(st);
  OQViewFolder v;
  st = readTitleAndColumns(handle_->h.get(), id, &v.name_, &v.columnFlags_, nullptr);
  if (st) return result(st);
  v.db_ = handle_;
  v.dbPath_ = path_;
  v.dbServer_ = server_;
  v.viewId_ = id;
  out = std::move(v);
  return 0;
}

OQSTATUS OQDatabase::GetViews(WORD flags, OQArray<OQViewFolder>& out) {
  if (!IsOpen()) return result(OQ_ERR_NOT_OPEN);
  // Cleared first, so after a later failure out holds the views read up to then.
  out.Clear();
  std::vector<QNOTEID> ids;
  OQSTATUS st = walk(0, 0, QNOTE_CLASS_VIEW, nullptr, 0, true, false, nullptr, &ids, nullptr);
  if (st) return result(st);
  for (QNOTEID id : ids) {
    OQViewFolder v;
    bool folder = false;
    st = readTitleAndColumns(handle_->h.get(), id, &v.name_, &v.columnFlags_, &folder);
    if (st) return result(st);
    // Bit 0 of flags leaves folders out.
    if ((flags & 1) && folder) continue;
    v.db_ = handle_;
    v.dbPath_ = path_;
    v.dbServer_ = server_;
    v.viewId_ = id;
    out.Add(v);
  }
  return 0;
}
