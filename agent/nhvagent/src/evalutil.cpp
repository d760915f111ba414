// Shared helpers of the trigger evaluators.
#include "evalutil.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "agent.h"
#include "hvnrt/hvlib.h"
#include "hvnrt/hvquillo.h"
#include "hvnrt/hvtext.h"
#include "os/text.h"
#include "params.h"

// Helpers the evaluators share: reading numbers and times from text, comparing values, converting
// sizes, finding a condition's path fields, and reading databases through a per-thread store.
// While a CycleReadsScope lives on a thread, t_cycle points to its CycleReads, and the open,
// search, note and item helpers answer repeated questions from there; without a scope they read
// directly. A database is opened first, then its notes, then their items, as the later keys build
// on the earlier handles. Handles and records lent from the store belong to it, so a
// TriggerDatabase or TriggerNote holding one must not be used after the scope ends.
void logEvaluatorFailure(int kind, const char* label, QSTATUS status, const trigger_info* t, const char* what,
                         const char* path) {
  LogQsfMessage(kind, label, "", status);
  logAgent(formatText("%s: %s %s, %s %s", hvnrt_text::statusText(status).c_str(), "Trigger",
                      t->basic.Description, what, path));
}

// The failure is logged here and the status dropped, so a caller learns of it from the returned
// object alone. Within a cycle a failed open is remembered: the next trigger on the same path logs
// its own message without a second attempt.
TriggerDatabase openTriggerDatabase(const char* path, const char* label, const trigger_info* t,
                                    const char* what) {
  TriggerDatabase db;
  QSTATUS st = openCycleDatabase(path, db);
  if (st != 0) logEvaluatorFailure(1, label, st, t, what, path);
  return db;
}

// A result of 0 does not mean the note was inserted: a stop request, a null match and a match
// without flag bit 0x0001 return 0 as well.
QSTATUS insertSearchMatch(QHANDLE table, const QSEARCHMATCH* match, const char* label) {
  if (agentShouldStop() || !match || !(match->flags & 0x0001)) return 0;
  QBOOL inserted = 0;
  QSTATUS st = IDInsert(table, match->noteId, &inserted);
  if (st == 0) return 0;
  logPlatformError(1, label, st, "");
  // The two top bits of a 16-bit status are cut off after the full value was logged: 0x4203 is
  // returned as 0x0203.
  return static_cast<QSTATUS>(st & 0x3FFF);
}

// Ends at the first insert that fails and leaves the ids inserted before it in the table. A stop
// request returns 0 with the table partly filled, so a caller that needs the full set has to check
// for the stop itself.
QSTATUS insertNoteIds(QHANDLE table, const std::vector<QNOTEID>& ids, const char* label) {
  for (QNOTEID id : ids) {
    if (agentShouldStop()) return 0;
    QBOOL inserted = 0;
    const QSTATUS st = IDInsert(table, id, &inserted);
    if (st == 0) continue;
    logPlatformError(1, label, st, "");
    return static_cast<QSTATUS>(st & 0x3FFF);
  }
  return 0;
}

void logInvalidCondition(const trigger_info* t, const char* path) {
  logAgent(formatText("Invalid condition : Trigger %s, Database:%s", t->basic.Description, path));
}

// Gives an empty text when the conversion fails, which callers can't tell apart from a time
// rendered as nothing.
std::string timeText(const TIMEDATE& time) {
  char buf[81] = "";
  std::uint16_t len = 0;
  if (hvConvertTIMEDATEToText(nullptr, nullptr, &time, buf, sizeof buf, &len) != 0) return "";
  // The terminator is set from the reported length; the cap at 80 keeps it inside the 81 bytes.
  buf[std::min<std::uint16_t>(len, 80)] = 0;
  return buf;
}

// The converter takes a pointer to a char pointer, so it works on a copy and the caller's text and
// pointer stay as they are. The length is capped before the 16-bit cast, which would otherwise
// turn 65537 into 1.
QSTATUS textToTime(const std::string& text, TIMEDATE* time) {
  std::string copy = text;
  char* p = copy.data();
  return hvConvertTextToTIMEDATE(
      nullptr, nullptr, &p, static_cast<std::uint16_t>(std::min<std::size_t>(copy.size(), 0xFFFF)), time);
}

namespace {
// Measures the text of the present time as a sample of how wide this system renders times; 0 when
// the conversion fails.
std::size_t currentTimeTextLength() {
  TIMEDATE now{};
  qcTimeNow(&now);
  return timeText(now).size();
}
}  // namespace

// Collects the longest decimal prefix by hand and passes just that to strtod, which by itself
// would also take leading blanks, hexadecimal, "inf" and "nan". "12.5MB" gives 12.5, ".5" gives
// 0.5, and " 5" gives 0 because blanks are not skipped.
double leadingNumber(const char* text) {
  if (!text) return 0;
  const char* p = text;
  std::string n;
  if (*p == '+' || *p == '-') n += *p++;
  std::size_t digits = 0;
  while (std::isdigit(static_cast<unsigned char>(*p))) n += *p++, ++digits;
  if (*p == '.') {
    n += *p++;
    while (std::isdigit(static_cast<unsigned char>(*p))) n += *p++, ++digits;
  }
  // A sign or a point without a digit is no number: "-" and "." give 0.
  if (digits == 0) return 0;
  // The exponent is gathered apart and joined when at least one digit follows it: "3e2" is 300,
  // while "3e+x" stays 3.
  if (*p == 'e' || *p == 'E') {
    const char* q = p + 1;
    std::string e = "e";
    if (*q == '+' || *q == '-') e += *q++;
    if (std::isdigit(static_cast<unsigned char>(*q))) {
      while (std::isdigit(static_cast<unsigned char>(*q))) e += *q++;
      n += e;
    }
  }
  return std::strtod(n.c_str(), nullptr);
}

// Checks characters, not form: "1.2.3" passes, "-5" and "1e3" do not. Null and empty text count as
// numeric, so a caller that needs a value must test for them first.
bool IsNumericText(const char* text) {
  for (const char* p = text ? text : ""; *p; ++p)
    if (!std::isdigit(static_cast<unsigned char>(*p)) && *p != '.') return false;
  return true;
}

// The first four conditions use the threshold and ignore low and high; the range does the reverse.
// With a range of 10 to 20 the value 10 meets it, unless strictRange leaves the ends out. Equality
// is exact on doubles, and an unknown condition is false.
bool compareNumber(std::int32_t condition, double value, double threshold, double low, double high,
                   bool strictRange) {
  switch (condition) {
    case HV_COND_EQUAL:
      return value == threshold;
    case HV_COND_NOT_EQUAL:
      return value != threshold;
    case HV_COND_GREATER:
      return value > threshold;
    case HV_COND_LESS:
      return value < threshold;
    case HV_COND_RANGE:
      return strictRange ? (low < value && value < high) : (low <= value && value <= high);
    default:
      return false;
  }
}

// Two plain ASCII texts take the direct comparison; one byte of 0x80 or above in either sends the
// pair to iequal. The cast to unsigned matters where char is signed, since such bytes would be
// negative there and pass as ASCII.
bool sameFolded(std::string_view a, std::string_view b) {
  const auto ascii = [](std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
  };
  if (ascii(a) && ascii(b)) return os::text::asciiEqual(a, b);
  return os::text::iequal(a, b);
}

bool isLogDatabase(const char* dbname) {
  return sameFolded(textOf(dbname), agentSettings()->logDatabase);
}

// Strips the data directory as a whole path component: with "/data/", "/data/mail/a.db" becomes
// "mail/a.db", while "/database/a.db" comes back unchanged because no separator follows the
// prefix. The directory itself and paths outside it are returned as they are.
std::string pathBelowDataDirectory(const char* fullPath) {
  std::string path(textOf(fullPath));
  std::string_view data = agentSettings()->dataDirectory;
  auto separator = [](char c) { return c == '/' || c == '\\'; };
  while (!data.empty() && separator(data.back())) data.remove_suffix(1);
  // The size test has to come before the indexing, as path[data.size()] needs a character beyond
  // the prefix.
  if (data.empty() || path.size() <= data.size() || !separator(path[data.size()]) ||
      !os::text::iequal(std::string_view(path).substr(0, data.size()), data))
    return path;
  return path.substr(data.size() + 1);
}

namespace {
// The bytes of one unit of a size field; 1 for bytes and any other text.
double bytesPerUnit(const char* unit) {
  static const struct {
    const char* name;
    double bytes;
  } kUnits[] = {{"KB", 1024.0}, {"MB", 1048576.0}, {"GB", 1073741824.0}};
  for (const auto& u : kUnits)
    if (sameFolded(textOf(unit), u.name)) return u.bytes;
  return 1.0;
}
}  // namespace

// 1.5 with "MB" gives 1572864; an unknown or empty unit leaves the value as bytes. BytesToUnits is
// the inverse and must use the same table.
double SizeToBytes(double value, const char* unit) {
  return value * bytesPerUnit(unit);
}

double BytesToUnits(double value, const char* unit) {
  return value / bytesPerUnit(unit);
}

// Hands out pointers into the condition record itself, so what the wildcard walk writes through
// fullPath is what the evaluator then reads. White Space and document count share the whiteSpace
// member. A kind not listed, DATABASE_TRIGGER among them, gets four nulls, so callers test the
// pointer first.
ConditionPlace ConditionPlaceOf(std::int32_t kind, TRIGGER_CONDITION& c) {
  switch (kind) {
    case FILE_TRIGGER:
      return {c.file.Directory, &c.file.SubDirectorySearch, c.file.FileName, c.file.fullPath};
    case WHITESPACE_TRIGGER:
    case DOCCOUNT_TRIGGER:
      return {c.whiteSpace.Directory, &c.whiteSpace.SubDirectorySearch, c.whiteSpace.dbname,
              c.whiteSpace.fullPath};
    case DOCTIMEOUT_TRIGGER:
      return {c.docTimeout.Directory, &c.docTimeout.SubDirectorySearch, c.docTimeout.dbname,
              c.docTimeout.fullPath};
    case DBACTIVITY_TRIGGER:
      return {c.dbActivity.Directory, &c.dbActivity.SubDirectorySearch, c.dbActivity.dbname,
              c.dbActivity.fullPath};
    case ACLHISTORY_TRIGGER:
      return {c.aclHistory.Directory, &c.aclHistory.SubDirectorySearch, c.aclHistory.dbname,
              c.aclHistory.fullPath};
    case AVAILABILITY_TRIGGER:
      return {c.availability.Directory, &c.availability.SubDirectorySearch, c.availability.dbname,
              c.availability.fullPath};
    case REPINTEGRITY_TRIGGER:
      return {c.repIntegrity.Directory, &c.repIntegrity.SubDirectorySearch, c.repIntegrity.dbname,
              c.repIntegrity.fullPath};
    case REPREADINESS_TRIGGER:
      return {c.repReadiness.Directory, &c.repReadiness.SubDirectorySearch, c.repReadiness.dbname,
              c.repReadiness.fullPath};
    default:
      return {nullptr, nullptr, nullptr, nullptr};
  }
}

namespace detail {
// What the cycle read of one item of a note, by the item's name as asked.
struct ItemRead {
  std::string name;
  // Kept apart from the status so that a failed read also counts as done and is not repeated.
  bool infoRead = false;
  QSTATUS infoStatus = 0;
  std::uint16_t type = 0;
  bool presenceRead = false;
  QBOOL present = 0;
  // Texts by separator and size (hvQSFItemGetText is separator 0).
  struct Text {
    char separator;
    std::uint16_t size;
    std::string text;
    std::vector<std::string> folded;  // its lines folded, when a reader asked
  };
  std::vector<Text> texts;
};
// Lives as a value of an unordered_map, whose elements stay in place when it grows; this lets a
// TriggerNote keep a pointer to its record while further notes are added.
struct NoteReads {
  quillo::NoteHandle note;
  std::vector<ItemRead> items;  // few per note: looked up in order
  bool baseRead = false;
  TIMEDATE base{};
};

// Everything but the databases and the time width is keyed by database handle. Databases opened
// through the store stay open until the scope ends, so their handles remain valid keys for that
// long.
struct CycleReads {
  struct Open {
    QSTATUS status = 0;
    quillo::DbHandle db;
  };
  // The formula is keyed by its text, since the same formula compiled twice may have two handles.
  // hasSince tells a missing start time from one that is zero, and wantUntil keeps a search run
  // without an end time from answering a caller that asks for one.
  struct SearchKey {
    QDBHANDLE db;
    std::string formula;
    std::uint16_t flags, classMask;
    bool hasSince;
    std::uint32_t sinceLo, sinceHi;
    bool wantUntil;
    auto tie() const {
      return std::tie(db, formula, flags, classMask, hasSince, sinceLo, sinceHi, wantUntil);
    }
    bool operator<(const SearchKey& o) const { return tie() < o.tie(); }
  };
  struct Search {
    QSTATUS status = 0;
    std::vector<QNOTEID> ids;
    TIMEDATE until{};
  };
  // Declared before the notes: the notes close first.
  std::map<std::string, Open> databases;
  std::map<SearchKey, Search> searches;
  // The cycle's notes by database handle and note id.
  std::unordered_map<std::uint64_t, NoteReads> notes;
  // What the cycle read of a database besides its documents, by its handle.
  struct Space {
    QSTATUS status = 0;
    std::uint64_t allocated = 0, freeBytes = 0;
  };
  // The reader is part of the key, so figures obtained by one reading function are not passed off
  // as those of another.
  std::map<std::pair<QDBHANDLE, SpaceReader>, Space> spaces;
  struct Activity {
    QSTATUS status = 0;
    QUSERACTIVITY summary{};
  };
  std::map<QDBHANDLE, Activity> activities;
  struct AclHistory {
    QSTATUS aclStatus = 0, status = 0;
    std::string lines;
    std::uint16_t count = 0;
  };
  std::map<QDBHANDLE, AclHistory> aclHistories;
  std::size_t timeWidth = 0;  // 0: not read yet
};
}  // namespace detail

namespace {
// Null outside a scope. Being per thread, the store needs no lock.
thread_local detail::CycleReads* t_cycle = nullptr;
std::atomic<std::uint64_t> g_cycleSearches{0};

// Returns 0 for every match, so the search is not cut short and the stored list can serve later
// triggers.
QSTATUS collectMatch(void* ctx, const QSEARCHMATCH* match, const void*) {
  if (match && (match->flags & 0x0001)) static_cast<std::vector<QNOTEID>*>(ctx)->push_back(match->noteId);
  return 0;
}

QSTATUS runSearch(QDBHANDLE db, QHANDLE formula, std::uint16_t flags, std::uint16_t classMask,
                  const TIMEDATE* since, TIMEDATE* until, std::vector<QNOTEID>& ids) {
  ++g_cycleSearches;
  return hvQSFSearch(db, formula, nullptr, flags, classMask, since, collectMatch, &ids, until);
}
}  // namespace

// Scopes nest: an inner one starts empty and does not see what the outer one has read.
CycleReadsScope::CycleReadsScope() : previous_(t_cycle), own_(new detail::CycleReads) {
  t_cycle = own_;
}

// The pointer is put back before the store is deleted, so t_cycle does not point to a dying store.
// The scope must end on the thread that began it, as both the pointer and the store belong to that
// thread.
CycleReadsScope::~CycleReadsScope() {
  t_cycle = previous_;
  delete own_;
}

// With a scope the caller borrows the store's handle; without one it owns its own. Both members
// are cleared first, so an object can be used again for another path.
QSTATUS openCycleDatabase(const char* path, TriggerDatabase& db) {
  db.own_.reset();
  db.shared_ = 0;
  const char* p = path ? path : "";
  if (!t_cycle) {
    const QSTATUS st = hvQSFDbOpen(p, db.own_.put());
    // After a failed open the wrapper lets go of the handle instead of closing it.
    if (st != 0) db.own_.release();
    return st;
  }
  // The key is the path exactly as given, so two spellings of one path are opened separately. The
  // entry is kept on failure too, and later callers get the same status.
  auto [at, added] = t_cycle->databases.try_emplace(p);
  detail::CycleReads::Open& open = at->second;
  if (added) {
    open.status = hvQSFDbOpen(p, open.db.put());
    if (open.status != 0) open.db.release();
  }
  db.shared_ = open.db.get();
  return open.status;
}

// Unlike a database, a note that fails to open is not recorded, so the next request tries again.
QSTATUS openCycleNote(QDBHANDLE db, QNOTEID id, TriggerNote& note) {
  note.own_.reset();
  note.shared_ = 0;
  note.reads_ = nullptr;
  if (!t_cycle) return QSFNoteOpen(db, id, 0, note.own_.put());
  auto& notes = t_cycle->notes;
  // The handle takes the upper 32 bits and the note id the lower: handle 5 with id 0x8FA gives
  // 0x00000005000008FA. The cast before the shift keeps the handle's bits from being lost.
  const std::uint64_t key = static_cast<std::uint64_t>(db) << 32 | id;
  if (auto found = notes.find(key); found != notes.end()) {
    note.shared_ = found->second.note.get();
    note.reads_ = &found->second;
    return 0;
  }
  // Once kCycleNotes are held, further notes are opened for the caller alone and their items are
  // read directly. No held note is dropped to make room, because a TriggerNote may still point to
  // it.
  if (notes.size() >= kCycleNotes) return QSFNoteOpen(db, id, 0, note.own_.put());
  quillo::NoteHandle opened;
  const QSTATUS st = QSFNoteOpen(db, id, 0, opened.put());
  if (st != 0) return st;
  detail::NoteReads& reads = notes[key];
  reads.note = std::move(opened);
  note.shared_ = reads.note.get();
  note.reads_ = &reads;
  return 0;
}

namespace {
// The cycle's record of an item of a shared note; null for a note of the evaluator's own.
detail::ItemRead* itemRead(const TriggerNote& note, const char* item) {
  detail::NoteReads* reads = note.reads();
  if (!reads) return nullptr;
  const char* name = item ? item : "";
  // The comparison is case-sensitive; another spelling of the same item gets a record of its own,
  // which costs a second read but no wrong answer.
  for (auto& read : reads->items)
    if (std::strcmp(read.name.c_str(), name) == 0) return &read;
  // Adding an item may move the vector, so a returned pointer is good until the next new item of
  // this note.
  reads->items.emplace_back().name = name;
  return &reads->items.back();
}

// A rendering of the item, made once per separator and size.
template <typename Render>
std::uint16_t cachedText(const TriggerNote& note, const char* item, char* out, std::uint16_t size,
                         char separator, Render render) {
  detail::ItemRead* read = itemRead(note, item);
  if (!read) return render(out, size);
  const std::string* text = nullptr;
  // The size is part of the match because a smaller buffer can hold a shortened text, which must
  // not be given to a caller with more room.
  for (const auto& t : read->texts)
    if (t.separator == separator && t.size == size) text = &t.text;
  if (!text) {
    const std::uint16_t n = render(out, size);
    const std::size_t length = std::min<std::size_t>(n, size);
    read->texts.push_back({separator, size, std::string(out, length), {}});
    return static_cast<std::uint16_t>(length);
  }
  std::memcpy(out, text->data(), text->size());
  return static_cast<std::uint16_t>(text->size());
}
}  // namespace

// The formula handle must be compiled from formulaText, as the text alone decides whether a stored
// result fits. A failed search is stored with its status and whatever ids it gathered, and is not
// run again in this cycle.
QSTATUS searchCycleDatabase(QDBHANDLE db, const std::string& formulaText, QHANDLE formula,
                            std::uint16_t flags, std::uint16_t classMask, const TIMEDATE* since,
                            TIMEDATE* until, std::vector<QNOTEID>& ids, bool* ran) {
  ids.clear();
  if (ran) *ran = true;
  if (!t_cycle) return runSearch(db, formula, flags, classMask, since, until, ids);
  const detail::CycleReads::SearchKey key{db,
                                          formulaText,
                                          flags,
                                          classMask,
                                          since != nullptr,
                                          since ? since->lo : 0,
                                          since ? since->hi : 0,
                                          until != nullptr};
  auto [at, added] = t_cycle->searches.try_emplace(key);
  detail::CycleReads::Search& search = at->second;
  if (added)
    search.status =
        runSearch(db, formula, flags, classMask, since, until ? &search.until : nullptr, search.ids);
  // False means the answer came from an earlier search of this cycle.
  if (ran) *ran = added;
  if (until) *until = search.until;
  // The caller gets a copy and may change it without touching the stored list.
  ids = search.ids;
  return search.status;
}

// Counts searches really run, failed ones included, over all threads; answers from a store are not
// counted.
std::uint64_t CycleSearchCount() {
  return g_cycleSearches.load();
}

// A width of 0, from a failed conversion, reads as not measured yet, so the next call measures
// again.
std::size_t timeTextLength() {
  if (!t_cycle) return currentTimeTextLength();
  if (!t_cycle->timeWidth) t_cycle->timeWidth = currentTimeTextLength();
  return t_cycle->timeWidth;
}

std::uint16_t cycleItemText(const TriggerNote& note, const char* item, char* out, std::uint16_t size,
                            char separator) {
  return cachedText(note, item, out, size, separator, [&](char* into, std::uint16_t room) {
    return hvQSFItemConvertToText(note.get(), item, into, room, separator);
  });
}

// Stored under separator 0, so a call of cycleItemText with separator 0 and the same size would
// share its entry.
std::uint16_t cycleItemGetText(const TriggerNote& note, const char* item, char* out, std::uint16_t size) {
  return cachedText(note, item, out, size, 0, [&](char* into, std::uint16_t room) {
    return hvQSFItemGetText(note.get(), item, into, room);
  });
}

// The item must not be null: its length is taken here, although itemRead would accept null as an
// empty name.
QBOOL cycleItemIsPresent(const TriggerNote& note, const char* item) {
  const auto length = [&] { return static_cast<std::uint16_t>(std::strlen(item)); };
  detail::ItemRead* read = itemRead(note, item);
  if (!read) return hvQSFItemIsPresent(note.get(), item, length());
  if (!read->presenceRead) {
    read->present = hvQSFItemIsPresent(note.get(), item, length());
    read->presenceRead = true;
  }
  return read->present;
}

QSTATUS cycleItemType(const TriggerNote& note, const char* item, std::uint16_t* type) {
  const auto info = [&](std::uint16_t* into) {
    QBLOCKID block{}, valueBlock{};
    std::uint32_t length = 0;
    return hvQSFItemInfo(note.get(), item, static_cast<std::uint16_t>(std::strlen(item)), &block, into,
                         &valueBlock, &length);
  };
  detail::ItemRead* read = itemRead(note, item);
  if (!read) return info(type);
  if (!read->infoRead) {
    read->infoStatus = info(&read->type);
    read->infoRead = true;
  }
  *type = read->type;
  return read->infoStatus;
}

void cycleNoteBaseTime(const TriggerNote& note, TIMEDATE* out) {
  detail::NoteReads* reads = note.reads();
  if (!reads) {
    qcNoteHeaderGet(note.get(), QHDR_BASETIME, out);
    return;
  }
  if (!reads->baseRead) {
    qcNoteHeaderGet(note.get(), QHDR_BASETIME, &reads->base);
    reads->baseRead = true;
  }
  *out = reads->base;
}

// Returns the place for the folded lines, not the lines: it is empty until a reader fills it. The
// text must have been read before with the same size and separator, else the result is null, as it
// is for a note outside the store. The pointer holds until another rendering of the same item is
// stored.
std::vector<std::string>* cycleItemFoldedLines(const TriggerNote& note, const char* item, std::uint16_t size,
                                               char separator) {
  detail::ItemRead* read = itemRead(note, item);
  if (!read) return nullptr;
  for (auto& t : read->texts)
    if (t.separator == separator && t.size == size) return &t.folded;
  return nullptr;
}

QSTATUS cycleSpaceUsage(QDBHANDLE db, SpaceReader read, std::uint64_t* allocated, std::uint64_t* freeBytes) {
  if (!t_cycle) return read(db, allocated, freeBytes);
  auto [at, added] = t_cycle->spaces.try_emplace({db, read});
  if (added) at->second.status = read(db, &at->second.allocated, &at->second.freeBytes);
  *allocated = at->second.allocated;
  *freeBytes = at->second.freeBytes;
  return at->second.status;
}

// Just the summary is kept; the memory of the entries is freed when the inner read returns.
QSTATUS cycleUserActivity(QDBHANDLE db, QUSERACTIVITY* summary) {
  const auto read = [db](QUSERACTIVITY* into) {
    quillo::MemHandle entries;
    std::uint16_t count = 0;
    return QSFDbGetUserActivity(db, 0, into, entries.put(), &count);
  };
  if (!t_cycle) return read(summary);
  auto [at, added] = t_cycle->activities.try_emplace(db);
  if (added) at->second.status = read(&at->second.summary);
  *summary = at->second.summary;
  return at->second.status;
}

QSTATUS cycleAclHistory(QDBHANDLE db, QSTATUS* aclStatus, std::string& lines, std::uint16_t* count) {
  detail::CycleReads::AclHistory own;
  // Points to the local record or to the store's, so the reading below serves both cases.
  detail::CycleReads::AclHistory* h = &own;
  bool read = true;
  if (t_cycle) {
    auto [at, added] = t_cycle->aclHistories.try_emplace(db);
    h = &at->second;
    read = added;
  }
  if (read) {
    quillo::MemHandle acl;
    h->aclStatus = DbReadACL(db, acl.put());
    if (h->aclStatus == 0) {
      // The list itself is not used, just whether it could be read, so its memory is released
      // before the history is fetched.
      acl.close();
      quillo::MemHandle block;
      h->status = qcAclHistoryGet(db, block.put(), &h->count);
      if (!block) h->count = 0;  // no lines, as none are counted
      if (h->status == 0 && block) {
        // Declared after the block, the lock is released before the block is freed.
        const quillo::MemLock lock(block.get());
        if (const char* p = lock.as<char>()) h->lines.assign(p, qcMemSize(block.get()));
      }
    }
  }
  *aclStatus = h->aclStatus;
  lines = h->lines;
  *count = h->count;
  return h->status;
}
