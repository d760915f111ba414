// Condition records of trigger documents, one reader and one writer per kind. A condition's items are named
// prefix + base name + suffix, so that a Compound trigger keeps two conditions in one document.
#include <quillo/qnet.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/docitems.h"
#include "hvnrt/hvcommand.h"
#include "hvnrt/hvping.h"
#include "hvnrt/hvquillo.h"
#include "hvnrt/hvtrigdoc.h"
#include "hvrt/hvparam.h"
#include "hvrt/hvunit.h"
#include "os/text.h"
#include "triggers/trigdoc.h"

namespace {

using namespace hvdoc;

// Turns the items of a trigger document into condition structures and back. hvtrig::readCondition
// and saveCondition pick the function for a kind; it works through a Reader or Writer that holds
// the note, prefix and suffix, so both directions name their items alike. Keyword tables map
// stored texts to codes by position, with a fallback for unknown texts. Reader::number fills in a
// working default when evaluating and otherwise leaves a missing value at -1. A Compound condition
// goes back through the dispatcher for its two parts, each in a record of its own.
constexpr const char* kPrefixes[HV_TRIGGER_KINDS] = {"A",  "D",  "F",  "S", "U",  "WS", "DC",
                                                     "DT", "DA", "AH", "",  "AV", "RC", "RR"};
// Indexed by kind like kPrefixes, so both tables must keep the same order. The null entry belongs
// to the kind with the empty prefix: codeOf skips it and keywordOf returns null for it, so a
// Compound condition cannot name another Compound as one of its parts.
constexpr const char* kConditionKinds[HV_TRIGGER_KINDS] = {"Application",
                                                           "Database",
                                                           "File",
                                                           "Statistic",
                                                           "User",
                                                           "White Space",
                                                           "Document Count",
                                                           "Document Timeout",
                                                           "Database Activity",
                                                           "ACL History",
                                                           nullptr,
                                                           "Availability",
                                                           "Replication Integrity",
                                                           "Replication Readiness"};
// The position is the code held in the structures, 0 for "=" up to 7 for "increases by". New
// operators belong at the end, or existing codes change their meaning.
constexpr const char* kOperators[] = {"=",           "<>", ">", "<", "range", "contains", "does not contain",
                                      "increases by"};
constexpr const char* kUnits[] = {"KB", "MB", "GB", "Bytes", "Units do not apply", "%"};
// The unit fields take this many characters, so "Units do not apply" arrives as "Units " with its
// blank; Writer::units relies on that exact length.
constexpr std::size_t kUnitsRead = 6;
// The readers compare only the beginning of some of these sentences: 9 characters here, 8 of
// kAddInApplication and 14 of kChangeFieldValue. A rewording must keep those beginnings.
// kSelectiveRep is compared whole.
constexpr const char* kSubDirectories = "Search all sub-directories";
constexpr const char* kAddInApplication = "This application is a Quillo server add-in task.";
constexpr const char* kChangeFieldValue = "Update date/time or bytes field after triggering";
constexpr const char* kSelectiveRep = "Take selective replication formulas into account";
constexpr const char* kVariableSection = "User";

constexpr const char* kWatchTypes[] = {"Date/Time", "Size", "Exists", "Does not exist"};
// The third text has 33 characters but ReadDatabaseCondition reads at most 15, so it comes out as
// code 2 through the fallback and not through a match. It must therefore stay at position 2.
constexpr const char* kDatabaseScopes[] = {"All Documents", "New Documents",
                                           "Documents Between Specified Times"};
// "does not contain" has 16 characters and is read with a limit of 15, so it reaches code 5
// through the fallback, as an empty or unknown item does. "Does not exist" with 14 characters
// still matches.
constexpr const char* kFieldConditions[] = {
    "=", "<>", "Exists", "Does not exist", "contains", "does not contain"};
constexpr const char* kActivityScopes[] = {"Day", "Week", "Month"};
constexpr const char* kActivityTypes[] = {"Uses", "Reads", "Writes"};
// Read with a limit of 40 characters, exactly the length of the third text; a longer keyword would
// need a higher limit in ReadAclHistoryCondition.
constexpr const char* kAclScopes[] = {"Any changes", "Changes made by users/servers in list",
                                      "Changes made by users/servers not listed"};

// elementList writes the names in this order and leaves "All Above" out of its loop, because that
// entry stands for the whole mask and is handled before it.
const struct {
  const char* name;
  std::uint32_t bits;
} kElements[] = {{"Documents", HV_CHECK_DOCUMENTS},
                 {"Forms views etc.", HV_CHECK_DESIGN},
                 {"Access control list", HV_CHECK_ACL},
                 {"Agent", HV_CHECK_AGENTS},
                 {"Replication formula", HV_CHECK_REPL_FORMULA},
                 {"All Above", HV_CHECK_ALL}};

// The problems of a Replication Readiness check: the value a keyword adds and the bits that write it.
const struct {
  const char* name;
  // Reading sets all bits of an entry, while writing needs just one of them: a mask of 1024 alone
  // is written as "temporarily disabled" and read back as 256 | 1024, which is 1280.
  std::uint32_t bits;
} kProblems[] = {{"No connection document to replica server", 4},
                 {"Replica server does not respond", 16},
                 {"Database is not part of the set of files to be replicated", 64},
                 {"Database has no replica on destination", 128},
                 {"Replication of database is temporarily disabled", 256 | 1024},
                 {"Replication of database is permanently disabled", 512 | 2048},
                 {"Replication schedule disabled", 4096},
                 {"ACL conflicts", 8192 | 16384 | 32768 | 65536}};

// Null for a code outside the table as well as for an empty slot, so that callers need a single
// test.
template <std::size_t N>
const char* keywordOf(const char* const (&table)[N], std::int32_t code) {
  return code >= 0 && code < static_cast<std::int32_t>(N) ? table[code] : nullptr;
}

// Compares the whole text with the entries in turn and returns the first position that matches.
// The last argument is the answer for an empty or unknown text: -1 where the caller must notice
// it, a valid code where a default is wanted.
template <std::size_t N>
std::int32_t codeOf(const char* const (&table)[N], std::string_view text, std::int32_t otherwise) {
  for (std::size_t i = 0; i < N; ++i)
    if (table[i] && same(text, table[i])) return static_cast<std::int32_t>(i);
  return otherwise;
}

// The entries of a ";"-separated text (and "," when asked), leading white space skipped, empty ones left out.
std::vector<std::string> entriesOf(std::string_view text, bool commaToo) {
  // With the comma "a;b,c" gives three entries, without it two.
  return os::text::splitEntries(text, commaToo ? ";," : ";");
}

// The current date and time as text, in the platform's default form.
std::string nowText() {
  TIMEDATE now;
  qcTimeNow(&now);
  QTFMT format{0, 1, 0, 2};
  char text[81] = "";
  std::uint16_t len = 0;
  // A failed conversion gives an empty text, which the caller cannot tell from a missing value.
  if (hvConvertTIMEDATEToText(nullptr, &format, &now, text, 80, &len)) return "";
  return text;
}

// Whether the platform's converter accepts the text as a time. The converter takes the address of
// a pointer, so it gets a local cursor and the caller's pointer stays where it is.
bool parsesAsTime(const char* text) {
  char* cursor = const_cast<char*>(text);
  TIMEDATE t;
  return hvConvertTextToTIMEDATE(nullptr, nullptr, &cursor, static_cast<std::uint16_t>(std::strlen(text)),
                                 &t) == 0;
}

// Reads the items of one condition.
class Reader {
 public:
  // Keeps prefix and suffix as bare pointers and does not own the note, so all three must outlive
  // the Reader. The functions below use it only as a local.
  Reader(QNOTEHANDLE note, std::int32_t evaluating, const char* prefix, const char* suffix)
      : note_(note), evaluating_(evaluating), prefix_(prefix), suffix_(suffix) {}

  std::int32_t evaluating() const { return evaluating_; }
  // With prefix "DC" and suffix "1" the base "FieldValue" becomes "DCFieldValue1".
  std::string name(const char* base) const { return itemName(prefix_, base, suffix_); }

  // The size comes from the field itself, so the default limit leaves a byte for the terminating
  // zero. A caller that passes its own limit must keep it below N.
  template <std::size_t N>
  void text(const char* base, char (&field)[N], std::size_t max = N - 1) {
    readText(note_, name(base), field, max);
  }
  template <std::size_t N>
  void lines(const char* base, char (&field)[N], std::size_t max = N - 1) {
    readLines(note_, name(base), field, max);
  }
  std::string string(const char* base, std::size_t max) { return readString(note_, name(base), max); }
  // A text read with bracket variables; 1 when it has a value.
  template <std::size_t N>
  std::int32_t variable(const char* base, char (&field)[N], char* variableName = nullptr) {
    return ReadItemWithVariable(note_, name(base).c_str(), variableName, field,
                                static_cast<std::int32_t>(N - 1), evaluating_);
  }
  // A number; missing reads -1, or the working default when evaluating.
  std::int32_t number(const char* base, std::int32_t evaluatingDefault) {
    // -1 stands for missing, so a stored -1 is replaced too: with a default of 20 it reads as 20
    // when evaluating and as -1 otherwise.
    std::int32_t value = readLong(note_, name(base));
    return value == -1 && evaluating_ ? evaluatingDefault : value;
  }
  // Unlike number, this applies its default in both modes, so a missing item shows the default
  // outside an evaluation as well.
  std::int32_t numberOr(const char* base, std::int32_t missing) {
    return readLong(note_, name(base), missing);
  }
  TIMEDATE time(const char* base) { return readTime(note_, name(base)); }
  // An unknown operator gives -1, for which Writer::op later writes nothing.
  std::int32_t op() { return codeOf(kOperators, string("condition", 255), -1); }
  template <std::size_t N>
  void units(const char* base, char (&field)[N]) {
    text(base, field, kUnitsRead);
  }
  // The location prefix: directory, sub-directory search, name of the database or file, working path.
  template <std::size_t N>
  void location(char (&directory)[N], std::int16_t& subDirectories, char (&dbname)[N], char (&fullPath)[N],
                bool fileName = false) {
    // Directory, name and path share one N, so a structure must declare the three fields with the
    // same size or the call does not compile.
    variable("Directory", directory);
    // Ten characters are read and nine compared, "Search al", so the rest of the sentence does not
    // matter.
    subDirectories =
        startsWith(string("SubDirectorySearch", 10), std::string_view(kSubDirectories, 9)) ? 1 : 0;
    // A file name is taken as it stands, while a database name may come from a bracket variable.
    if (fileName)
      text("FileName", dbname);
    else
      variable("dbname", dbname);
    // The working path has no item of its own, so it starts empty on each read.
    fullPath[0] = 0;
  }

 private:
  QNOTEHANDLE note_;
  std::int32_t evaluating_;
  const char* prefix_;
  const char* suffix_;
};

// Writes the items of one condition.
class Writer {
 public:
  // Needs the same prefix and suffix as the matching Reader, or the saved items are not found
  // again. Like the Reader it only borrows its pointers and the note.
  Writer(QNOTEHANDLE note, const char* prefix, const char* suffix)
      : note_(note), prefix_(prefix), suffix_(suffix) {}

  std::string name(const char* base) const { return itemName(prefix_, base, suffix_); }
  void text(const char* base, const char* value) { writeText(note_, name(base), value); }
  void lines(const char* base, const char* value) { writeLines(note_, name(base), value); }
  void list(const char* base, const char* value) { writeTextList(note_, name(base), value); }
  void number(const char* base, std::int32_t value) { writeNumber(note_, name(base), value); }
  void numberAlways(const char* base, std::int32_t value) { writeNumberAlways(note_, name(base), value); }
  void time(const char* base, const TIMEDATE& value) { writeTime(note_, name(base), value); }
  // A keyword of the table, nothing for a code outside it.
  template <std::size_t N>
  void keyword(const char* base, const char* const (&table)[N], std::int32_t code) {
    // Without a keyword nothing is written, so an item already in the note keeps its old value.
    if (const char* k = keywordOf(table, code)) text(base, k);
  }
  void op(std::int32_t code) { keyword("condition", kOperators, code); }
  // A unit keyword as stored; any other text writes the empty text. The field keeps six characters, so the
  // one keyword longer than that is recognised by its beginning and written whole.
  void units(const char* base, const char* value) {
    std::string_view v = value;
    // "KB" equals a keyword and is written as it came. "Units " equals none, but it has six
    // characters and begins the 18-character keyword, which is then written whole.
    for (const char* unit : kUnits) {
      if (same(v, unit)) return text(base, value);
      if (std::strlen(unit) > kUnitsRead && v.size() == kUnitsRead && startsWith(unit, v))
        return text(base, unit);
    }
    text(base, "");
  }
  // Mirrors Reader::location without the working path. The flag must be the one used for reading,
  // as it decides whether the name goes to FileName or dbname.
  void location(const char* directory, std::int16_t subDirectories, const char* dbname,
                bool fileName = false) {
    text("Directory", directory);
    // No search is stored as an empty text, which fails the nine-character test on reading and so
    // gives 0.
    text("SubDirectorySearch", subDirectories ? kSubDirectories : "");
    text(fileName ? "FileName" : "dbname", dbname);
  }

 private:
  QNOTEHANDLE note_;
  const char* prefix_;
  const char* suffix_;
};

// Hierarchical names abbreviated, joined by ";".
template <std::size_t N>
void AbbreviateNameList(char (&names)[N]) {
  // Input may separate names by ";" or ",", output uses only ";": "A, B;C" becomes "A;B;C" when
  // the names are already short.
  std::string joined;
  for (const std::string& name : entriesOf(names, true)) {
    char abbreviated[512] = "";
    // A name that cannot be abbreviated is kept as it was, so that one odd entry does not drop out
    // of the list.
    if (hvDNAbbreviate(0, nullptr, name.c_str(), abbreviated, sizeof abbreviated, nullptr) != 0)
      os::text::copyTo(abbreviated, name);
    if (!joined.empty()) joined += ';';
    joined += abbreviated;
  }
  os::text::copyTo(names, joined);
}

template <std::size_t N>
void abbreviateName(char (&name)[N]) {
  // Works in a second buffer and copies back only on success, so an empty name or one the platform
  // refuses stays unchanged.
  char abbreviated[N] = "";
  if (*name && hvDNAbbreviate(0, nullptr, name, abbreviated, N, nullptr) == 0)
    os::text::copyTo(name, abbreviated);
}

std::string elementList(std::uint32_t mask) {
  // The complete mask gets the single keyword; a mask that lacks even one of its bits is spelled
  // out entry by entry.
  if ((mask & HV_CHECK_ALL) == HV_CHECK_ALL) return "All Above";
  std::string list;
  for (const auto& e : kElements)
    if (e.bits != HV_CHECK_ALL && (mask & e.bits)) list += std::string(list.empty() ? "" : ";") + e.name;
  // A mask without a known bit has no keyword of its own, so 0 is stored as "Documents" and comes
  // back as HV_CHECK_DOCUMENTS.
  return list.empty() ? "Documents" : list;
}

// Combines the bits of the entries it knows and ignores the others, so "Documents;xyz" gives
// HV_CHECK_DOCUMENTS. Only when no entry is known, as with an empty text, does it fall back to
// HV_CHECK_ALL. An absent item therefore selects everything.
std::uint32_t elementMask(std::string_view text) {
  std::uint32_t mask = 0;
  bool recognised = false;
  for (const std::string& entry : entriesOf(text, false))
    for (const auto& e : kElements)
      if (same(entry, e.name)) {
        mask |= e.bits;
        recognised = true;
      }
  return recognised ? mask : HV_CHECK_ALL;
}

}  // namespace

// Returns static text that the caller must not free: empty for the kind whose items carry no
// prefix, null for a number outside the table.
HVNRT_C const char* TriggerItemPrefix(std::int32_t kind) {
  return keywordOf(kPrefixes, kind);
}

// On a stop request this returns with the record untouched, as the other readers do, so the caller
// must pass one that is already initialised.
HVNRT_C void ReadApplicationCondition(QNOTEHANDLE note, APPLICATION_TRIGGER_INFO* c, std::int32_t evaluating,
                                      const char* prefix, const char* suffix) {
  HV_GUARD_BEGIN
  if (qcTaskShouldStop()) return;
  Reader r(note, evaluating, prefix, suffix);
  // Compares the first eight characters, "This app"; the "0" that saving writes for other
  // applications fails the test.
  c->QuilloPrefix = startsWith(r.string("QuilloPrefix", 9), std::string_view(kAddInApplication, 8)) ? 1 : 0;
  r.text("AppName", c->AppName);
  // Cuts at the first dot, so "server.exe" becomes "server" and "a.b.c" becomes "a".
  if (char* dot = std::strchr(c->AppName, '.')) *dot = 0;
  // Done only for evaluation, where "server" becomes "nserver". Otherwise the plain name stays, so
  // that saving the record does not add the letter to the document.
  if (c->QuilloPrefix == 1 && evaluating) os::text::copyTo(c->AppName, "n" + std::string(c->AppName));
  std::string state = r.string("AppState", 15);
  // Accepts both the word and the sign that SaveApplicationCondition writes; anything else, "<"
  // and an empty item included, gives 0.
  c->AppState = same(state, "Running") || state == ">" ? 2 : 0;
  c->Instances = r.number("Instances", 1);
  c->appWork = 0;
  HV_GUARD_END
}

HVNRT_C void SaveApplicationCondition(QNOTEHANDLE note, APPLICATION_TRIGGER_INFO c, const char* prefix,
                                      const char* suffix) {
  HV_GUARD_BEGIN
  Writer w(note, prefix, suffix);
  w.text("AppName", c.AppName);
  w.text("QuilloPrefix", c.QuilloPrefix == 1 ? kAddInApplication : "0");
  // Only the states 0 and 2 have a sign; for another value neither statement writes and the item
  // stays as it is.
  if (c.AppState == 0) w.text("AppState", "<");
  if (c.AppState == 2) w.text("AppState", ">");
  w.number("Instances", c.Instances);
  HV_GUARD_END
}

HVNRT_C void ReadDatabaseCondition(QNOTEHANDLE note, DATABASE_TRIGGER_INFO* c, std::int32_t evaluating,
                                   const char* prefix, const char* suffix) {
  HV_GUARD_BEGIN
  if (qcTaskShouldStop()) return;
  Reader r(note, evaluating, prefix, suffix);
  r.text("dbname", c->dbname);
  // currentDatabase here and foundValue below have no item in the document; clearing them keeps
  // leftovers of an earlier use out of the record.
  c->currentDatabase[0] = 0;
  r.text("FormName", c->FormName);
  c->Scope = codeOf(kDatabaseScopes, r.string("Scope", 15), 2);
  c->DocBeginTime = r.time("DocBeginTime");
  c->DocEndTime = r.time("DocEndTime");
  r.text("fieldname", c->fieldname);
  c->condition = r.op();
  r.lines("FieldValue", c->FieldValue);
  // Counts leading line breaks only: two of them before "abc" leave "abc", while breaks between
  // later lines stay.
  std::size_t skip = std::strspn(c->FieldValue, "\n");
  // Source and target overlap, so this must be memmove; the added 1 carries the terminating zero
  // along, which also makes a text of nothing but line breaks empty.
  std::memmove(c->FieldValue, c->FieldValue + skip, std::strlen(c->FieldValue + skip) + 1);
  c->foundValue[0] = 0;
  r.text("Between", c->Between);
  r.text("And", c->And);
  // Narrowed to 16 bits. A missing value survives that as -1 when not evaluating and is 0 when
  // evaluating.
  c->occurrences = static_cast<std::int16_t>(r.number("occurrences", 0));
  r.units("ValueUnits", c->ValueUnits);
  r.units("BetweenUnits", c->BetweenUnits);
  r.units("AndUnits", c->AndUnits);
  HV_GUARD_END
}

// Stores the fields that ReadDatabaseCondition takes from items; the two working texts,
// currentDatabase and foundValue, are left out.
HVNRT_C void SaveDatabaseCondition(QNOTEHANDLE note, DATABASE_TRIGGER_INFO c, const char* prefix,
                                   const char* suffix) {
  HV_GUARD_BEGIN
  Writer w(note, prefix, suffix);
  w.text("dbname", c.dbname);
  w.text("FormName", c.FormName);
  w.keyword("Scope", kDatabaseScopes, c.Scope);
  w.time("DocBeginTime", c.DocBeginTime);
  w.time("DocEndTime", c.DocEndTime);
  w.text("fieldname", c.fieldname);
  w.op(c.condition);
  w.lines("FieldValue", c.FieldValue);
  w.text("Between", c.Between);
  w.text("And", c.And);
  w.number("occurrences", c.occurrences);
  w.units("ValueUnits", c.ValueUnits);
  w.units("BetweenUnits", c.BetweenUnits);
  w.units("AndUnits", c.AndUnits);
  HV_GUARD_END
}

// When evaluating, this reader can also act outside the record, by setting the variable behind
// FieldValue. WatchType has to be read before FieldValue is checked, since only type 0 takes the
// value as a date.
HVNRT_C void ReadFileCondition(QNOTEHANDLE note, FILE_TRIGGER_INFO* c, std::int32_t evaluating,
                               const char* prefix, const char* suffix) {
  HV_GUARD_BEGIN
  if (qcTaskShouldStop()) return;
  Reader r(note, evaluating, prefix, suffix);
  r.location(c->Directory, c->SubDirectorySearch, c->FileName, c->fullPath, true);
  c->filePath[0] = 0;
  c->WatchType = codeOf(kWatchTypes, r.string("WatchType", 15), 0);
  c->condition = r.op();
  c->fieldValueVariable[0] = 0;
  // Keeps the name of the variable beside its value, so that a new stamp can be written back to
  // it.
  std::int32_t present = r.variable("FieldValue", c->FieldValue, c->fieldValueVariable);
  if (evaluating) {
    // A date stamp without a usable value starts from now; a variable keeps the stamp between evaluations.
    bool missing = !present || !*c->FieldValue;
    // For type 0 a text that the time converter refuses is as bad as a missing one. For a type
    // such as "Size" the value is not tested as a time, so only a missing value counts.
    if (missing || (c->WatchType == 0 && !parsesAsTime(c->FieldValue))) {
      // Only a date watch gets a replacement; the other types go on with the value they read.
      if (c->WatchType == 0) os::text::copyTo(c->FieldValue, nowText());
      // Without this the next evaluation would again find no usable value and start from a new
      // current time, so the starting point would move with every read.
      if (*c->fieldValueVariable) SetParamString(c->fieldValueVariable, c->FieldValue, kVariableSection);
    }
  }
  c->fieldWork[0] = 0;
  r.text("from", c->from);
  r.text("to", c->to);
  c->ChangeFieldValue =
      startsWith(r.string("ChangeFieldValue", 15), std::string_view(kChangeFieldValue, 14)) ? 1 : 0;
  r.units("ValueUnits", c->ValueUnits);
  r.units("BetweenUnits", c->BetweenUnits);
  r.units("AndUnits", c->AndUnits);
  HV_GUARD_END
}

HVNRT_C void SaveFileCondition(QNOTEHANDLE note, FILE_TRIGGER_INFO c, const char* prefix,
                               const char* suffix) {
  HV_GUARD_BEGIN
  Writer w(note, prefix, suffix);
  // The flag matches the one in ReadFileCondition; without it the name would go to the dbname
  // item, which that reader does not look at.
  w.location(c.Directory, c.SubDirectorySearch, c.FileName, true);
  w.keyword("WatchType", kWatchTypes, c.WatchType);
  w.op(c.condition);
  w.text("FieldValue", c.FieldValue);
  w.text("from", c.from);
  w.text("to", c.to);
  w.text("ChangeFieldValue", c.ChangeFieldValue ? kChangeFieldValue : "");
  w.units("ValueUnits", c.ValueUnits);
  w.units("BetweenUnits", c.BetweenUnits);
  w.units("AndUnits", c.AndUnits);
  HV_GUARD_END
}

// The compared value and both limits stay texts beside their units. Nothing is converted or
// checked here, so whoever evaluates the record has to deal with empty or non-numeric input.
HVNRT_C void ReadStatisticCondition(QNOTEHANDLE note, STATISTIC_TRIGGER_INFO* c, std::int32_t evaluating,
                                    const char* prefix, const char* suffix) {
  HV_GUARD_BEGIN
  if (qcTaskShouldStop()) return;
  Reader r(note, evaluating, prefix, suffix);
  r.text("StatName", c->StatName);
  c->currentName[0] = 0;
  c->condition = r.op();
  r.text("StatValue", c->StatValue);
  c->foundValue[0] = 0;
  r.text("from", c->from);
  r.text("to", c->to);
  r.units("ValueUnits", c->ValueUnits);
  r.units("BetweenUnits", c->BetweenUnits);
  r.units("AndUnits", c->AndUnits);
  r.text("Percent", c->Percent);
  r.text("ComStats", c->ComStats);
  HV_GUARD_END
}

// Leaves out currentName and foundValue, for which the reader has no items either.
HVNRT_C void SaveStatisticCondition(QNOTEHANDLE note, STATISTIC_TRIGGER_INFO c, const char* prefix,
                                    const char* suffix) {
  HV_GUARD_BEGIN
  Writer w(note, prefix, suffix);
  w.text("StatName", c.StatName);
  w.op(c.condition);
  w.text("StatValue", c.StatValue);
  w.text("from", c.from);
  w.text("to", c.to);
  w.units("ValueUnits", c.ValueUnits);
  w.units("BetweenUnits", c.BetweenUnits);
  w.units("AndUnits", c.AndUnits);
  w.text("Percent", c.Percent);
  w.text("ComStats", c.ComStats);
  HV_GUARD_END
}

HVNRT_C void ReadUserCondition(QNOTEHANDLE note, USER_TRIGGER_INFO* c, std::int32_t evaluating,
                               const char* prefix, const char* suffix) {
  HV_GUARD_BEGIN
  if (qcTaskShouldStop()) return;
  Reader r(note, evaluating, prefix, suffix);
  // The explicit limit of 1024 applies whatever the size of the field, so the field must hold at
  // least that many characters and a terminating zero.
  r.text("AppName", c->AppName, 1024);
  // A missing return state counts as 1 when evaluating and stays -1 otherwise.
  c->AppReturnState = static_cast<std::int16_t>(r.number("AppReturnState", 1));
  HV_GUARD_END
}

HVNRT_C void SaveUserCondition(QNOTEHANDLE note, USER_TRIGGER_INFO c, const char* prefix,
                               const char* suffix) {
  HV_GUARD_BEGIN
  Writer w(note, prefix, suffix);
  w.text("AppName", c.AppName);
  w.number("AppReturnState", c.AppReturnState);
  HV_GUARD_END
}

namespace {
// Shared by the white space and document count readers, whose structures both pass as
// WHITESPACE_TRIGGER_INFO, so a change to the items here affects both kinds. Only the default of
// FieldValue differs. The stop test sits here, so the two callers need none of their own.
void readSpaceOrCount(QNOTEHANDLE note, WHITESPACE_TRIGGER_INFO* c, std::int32_t evaluating,
                      const char* prefix, const char* suffix, std::int32_t valueDefault) {
  if (qcTaskShouldStop()) return;
  Reader r(note, evaluating, prefix, suffix);
  r.location(c->Directory, c->SubDirectorySearch, c->dbname, c->fullPath);
  c->condition = r.op();
  c->FieldValue = r.number("FieldValue", valueDefault);
  c->result = 0;
  c->from = r.number("from", 0);
  c->to = r.number("to", 0);
}

// The writing half for both kinds; it must name the same items as readSpaceOrCount. The result
// field is not stored, as it is reset on each read.
void saveSpaceOrCount(QNOTEHANDLE note, const WHITESPACE_TRIGGER_INFO& c, const char* prefix,
                      const char* suffix) {
  Writer w(note, prefix, suffix);
  w.location(c.Directory, c.SubDirectorySearch, c.dbname);
  w.op(c.condition);
  w.number("FieldValue", c.FieldValue);
  w.number("from", c.from);
  w.number("to", c.to);
}
}  // namespace

// A missing FieldValue counts as 20 when evaluating, against 0 for the document count.
HVNRT_C void ReadWhiteSpaceCondition(QNOTEHANDLE note, WHITESPACE_TRIGGER_INFO* c, std::int32_t evaluating,
                                     const char* prefix, const char* suffix) {
  HV_GUARD_BEGIN
  readSpaceOrCount(note, c, evaluating, prefix, suffix, 20);
  HV_GUARD_END
}

HVNRT_C void SaveWhiteSpaceCondition(QNOTEHANDLE note, WHITESPACE_TRIGGER_INFO c, const char* prefix,
                                     const char* suffix) {
  HV_GUARD_BEGIN
  saveSpaceOrCount(note, c, prefix, suffix);
  HV_GUARD_END
}

// Uses the same base names as the white space condition, so only the prefix keeps the two apart:
// in one Compound document "WSFieldValue1" can stand beside "DCFieldValue2".
HVNRT_C void ReadDocCountCondition(QNOTEHANDLE note, DOCCOUNT_TRIGGER_INFO* c, std::int32_t evaluating,
                                   const char* prefix, const char* suffix) {
  HV_GUARD_BEGIN
  readSpaceOrCount(note, c, evaluating, prefix, suffix, 0);
  HV_GUARD_END
}

HVNRT_C void SaveDocCountCondition(QNOTEHANDLE note, DOCCOUNT_TRIGGER_INFO c, const char* prefix,
                                   const char* suffix) {
  HV_GUARD_BEGIN
  saveSpaceOrCount(note, c, prefix, suffix);
  HV_GUARD_END
}

HVNRT_C void ReadDocTimeoutCondition(QNOTEHANDLE note, DOCTIMEOUT_TRIGGER_INFO* c, std::int32_t evaluating,
                                     const char* prefix, const char* suffix) {
  HV_GUARD_BEGIN
  if (qcTaskShouldStop()) return;
  Reader r(note, evaluating, prefix, suffix);
  r.location(c->Directory, c->SubDirectorySearch, c->dbname, c->fullPath);
  c->condition = r.op();
  c->DocValue = r.number("DocValue", 0);
  c->from = r.number("from", 0);
  c->to = r.number("to", 0);
  // Read with text and not with units, and saved the same way, so words longer than six characters
  // survive and are not checked against kUnits.
  r.text("ValueUnits", c->ValueUnits);
  r.text("BetweenUnits", c->BetweenUnits);
  r.text("AndUnits", c->AndUnits);
  r.text("fieldname", c->fieldname);
  c->FieldCondition = codeOf(kFieldConditions, r.string("FieldCondition", 15), 5);
  r.text("FieldValue", c->FieldValue);
  HV_GUARD_END
}

HVNRT_C void SaveDocTimeoutCondition(QNOTEHANDLE note, DOCTIMEOUT_TRIGGER_INFO c, const char* prefix,
                                     const char* suffix) {
  HV_GUARD_BEGIN
  Writer w(note, prefix, suffix);
  w.location(c.Directory, c.SubDirectorySearch, c.dbname);
  w.op(c.condition);
  w.number("DocValue", c.DocValue);
  w.number("from", c.from);
  w.number("to", c.to);
  w.text("ValueUnits", c.ValueUnits);
  w.text("BetweenUnits", c.BetweenUnits);
  w.text("AndUnits", c.AndUnits);
  w.text("fieldname", c.fieldname);
  w.keyword("FieldCondition", kFieldConditions, c.FieldCondition);
  w.text("FieldValue", c.FieldValue);
  HV_GUARD_END
}

HVNRT_C void ReadDbActivityCondition(QNOTEHANDLE note, DBACTIVITY_TRIGGER_INFO* c, std::int32_t evaluating,
                                     const char* prefix, const char* suffix) {
  HV_GUARD_BEGIN
  if (qcTaskShouldStop()) return;
  Reader r(note, evaluating, prefix, suffix);
  r.location(c->Directory, c->SubDirectorySearch, c->dbname, c->fullPath);
  std::string scope = r.string("ActivityScope", 15);
  // An empty or unknown scope counts as 1, "Week". The numbers must agree with the positions in
  // kActivityScopes, which the writer uses.
  c->ActivityScope = same(scope, "Day") ? 0 : same(scope, "Month") ? 2 : 1;
  std::string type = r.string("ActivityType", 15);
  // Anything but "Uses" and "Reads" becomes 2, "Writes", an empty item included; the numbers
  // follow kActivityTypes.
  c->ActivityType = same(type, "Uses") ? 0 : same(type, "Reads") ? 1 : 2;
  c->condition = r.op();
  c->Value = r.number("Value", 0);
  c->result = 0;
  c->from = r.number("from", 0);
  c->to = r.number("to", 0);
  HV_GUARD_END
}

HVNRT_C void SaveDbActivityCondition(QNOTEHANDLE note, DBACTIVITY_TRIGGER_INFO c, const char* prefix,
                                     const char* suffix) {
  HV_GUARD_BEGIN
  Writer w(note, prefix, suffix);
  w.location(c.Directory, c.SubDirectorySearch, c.dbname);
  // A code outside 0 to 2 writes no keyword, so the old item stays and is read again next time.
  w.keyword("ActivityScope", kActivityScopes, c.ActivityScope);
  w.keyword("ActivityType", kActivityTypes, c.ActivityType);
  w.op(c.condition);
  w.number("Value", c.Value);
  w.number("from", c.from);
  w.number("to", c.to);
  HV_GUARD_END
}

HVNRT_C void ReadAclHistoryCondition(QNOTEHANDLE note, ACLHISTORY_TRIGGER_INFO* c, std::int32_t evaluating,
                                     const char* prefix, const char* suffix) {
  HV_GUARD_BEGIN
  if (qcTaskShouldStop()) return;
  Reader r(note, evaluating, prefix, suffix);
  r.location(c->Directory, c->SubDirectorySearch, c->dbname, c->fullPath);
  // An empty or unknown text reads as 2, the scope of changes by users not listed.
  c->Scope = codeOf(kAclScopes, r.string("Scope", 40), 2);
  r.variable("Users", c->Users);
  // Works in place on the list just read, so it has to follow the read of Users.
  AbbreviateNameList(c->Users);
  c->usersWork[0] = 0;
  HV_GUARD_END
}

HVNRT_C void SaveAclHistoryCondition(QNOTEHANDLE note, ACLHISTORY_TRIGGER_INFO c, const char* prefix,
                                     const char* suffix) {
  HV_GUARD_BEGIN
  Writer w(note, prefix, suffix);
  w.location(c.Directory, c.SubDirectorySearch, c.dbname);
  w.keyword("Scope", kAclScopes, c.Scope);
  // A record that came from the reader holds abbreviated names joined by ";", so saving it also
  // brings a list typed with commas into that form.
  w.text("Users", c.Users);
  HV_GUARD_END
}

HVNRT_C void ReadAvailabilityCondition(QNOTEHANDLE note, AVAILABILITY_TRIGGER_INFO* c,
                                       std::int32_t evaluating, const char* prefix, const char* suffix) {
  HV_GUARD_BEGIN
  if (qcTaskShouldStop()) return;
  Reader r(note, evaluating, prefix, suffix);
  // Only this keyword gives 0; an empty or other text counts as a database check.
  c->Type = same(r.string("Type", 49), "TCP Application") ? 0 : 1;
  // Kept as text besides being converted, since the mail check below looks at the service name and
  // not at the number.
  std::string port = r.string("Port", 255);
  // "SMTP" gives 25 and "8080" gives 8080, while an empty item gives 0.
  c->Port = ConvertPortStringToNum(port.c_str());
  r.location(c->Directory, c->SubDirectorySearch, c->dbname, c->fullPath);
  // The 30 applies outside an evaluation too, unlike the defaults handed to number.
  c->Timeout = r.numberOr("Timeout", 30);
  c->availWork1 = 0;
  r.variable("SMTPServer", c->SMTPServer);
  r.variable("MailFile", c->MailFile);
  r.variable("Address", c->Address);
  // Needs the TCP type, a port text that begins with SMTP and all three mail items, so it must
  // come after their reads. "SMTP (SSL)" qualifies; a port stored as "25" does not until a save
  // has turned it into "SMTP".
  c->mailCheck =
      c->Type == 0 && startsWith(port, "SMTP") && *c->SMTPServer && *c->MailFile && *c->Address ? 1 : 0;
  c->availText1[0] = 0;
  c->availWork2 = 0;
  c->availWork3 = 0;
  c->availText2[0] = 0;
  HV_GUARD_END
}

HVNRT_C void SaveAvailabilityCondition(QNOTEHANDLE note, AVAILABILITY_TRIGGER_INFO c, const char* prefix,
                                       const char* suffix) {
  HV_GUARD_BEGIN
  Writer w(note, prefix, suffix);
  w.text("Type", c.Type == 0 ? "TCP Application" : "Quillo Database");
  // Sixteen bytes are enough, because the converter writes at most 11 with the terminating zero.
  char port[16] = "";
  // The number goes back to its service name where the table has one: 25 is stored as "SMTP", 8080
  // as digits.
  ConvertPortNumToString(static_cast<std::uint16_t>(c.Port), port);
  w.text("Port", port);
  w.location(c.Directory, c.SubDirectorySearch, c.dbname);
  w.numberAlways("Timeout", c.Timeout);
  w.text("SMTPServer", c.SMTPServer);
  w.text("MailFile", c.MailFile);
  w.text("Address", c.Address);
  HV_GUARD_END
}

HVNRT_C void ReadRepIntegrityCondition(QNOTEHANDLE note, REPINTEGRITY_TRIGGER_INFO* c,
                                       std::int32_t evaluating, const char* prefix, const char* suffix) {
  HV_GUARD_BEGIN
  if (qcTaskShouldStop()) return;
  Reader r(note, evaluating, prefix, suffix);
  r.location(c->Directory, c->SubDirectorySearch, c->dbname, c->fullPath);
  r.variable("ReplicaServer", c->ReplicaServer);
  abbreviateName(c->ReplicaServer);
  // The sense is reversed: 0 means that the keyword is present and the formulas count, 1 that it
  // is absent. SaveRepIntegrityCondition tests for 0 accordingly.
  c->SelectiveRep = same(r.string("SelectiveRep", 255), kSelectiveRep) ? 0 : 1;
  // No item fills these two arrays, so each read starts them from zero.
  std::memset(c->results, 0, sizeof c->results);
  std::memset(c->resultTexts, 0, sizeof c->resultTexts);
  c->ReplicaThreshold = r.numberOr("ReplicaThreshold", 10);
  // A missing item selects all elements, through the fallback of elementMask.
  c->CheckedDoc = elementMask(r.string("CheckedDoc", 1023));
  HV_GUARD_END
}

HVNRT_C void SaveRepIntegrityCondition(QNOTEHANDLE note, REPINTEGRITY_TRIGGER_INFO c, const char* prefix,
                                       const char* suffix) {
  HV_GUARD_BEGIN
  Writer w(note, prefix, suffix);
  w.location(c.Directory, c.SubDirectorySearch, c.dbname);
  w.text("ReplicaServer", c.ReplicaServer);
  w.text("SelectiveRep", c.SelectiveRep == 0 ? kSelectiveRep : "");
  w.numberAlways("ReplicaThreshold", c.ReplicaThreshold);
  // Documents and access control list together are written as "Documents;Access control list", in
  // the order of kElements and not in the order once typed.
  w.list("CheckedDoc", elementList(c.CheckedDoc).c_str());
  HV_GUARD_END
}

HVNRT_C void ReadRepReadinessCondition(QNOTEHANDLE note, REPREADINESS_TRIGGER_INFO* c,
                                       std::int32_t evaluating, const char* prefix, const char* suffix) {
  HV_GUARD_BEGIN
  if (qcTaskShouldStop()) return;
  Reader r(note, evaluating, prefix, suffix);
  r.location(c->Directory, c->SubDirectorySearch, c->dbname, c->fullPath);
  r.variable("ReplicaServer", c->ReplicaServer);
  abbreviateName(c->ReplicaServer);
  c->ReplTime = r.number("ReplTime", 0);
  // Cleared first, since the loop only adds bits. Unknown entries add none, so a list without a
  // known problem leaves 0.
  c->ReplConditions = 0;
  for (const std::string& entry : entriesOf(r.string("ReplConditions", 1999), false))
    for (const auto& p : kProblems)
      if (same(entry, p.name)) c->ReplConditions |= p.bits;
  c->readyWork1 = 0;
  c->readyWork2 = 0;
  HV_GUARD_END
}

HVNRT_C void SaveRepReadinessCondition(QNOTEHANDLE note, REPREADINESS_TRIGGER_INFO c, const char* prefix,
                                       const char* suffix) {
  HV_GUARD_BEGIN
  Writer w(note, prefix, suffix);
  w.location(c.Directory, c.SubDirectorySearch, c.dbname);
  w.text("ReplicaServer", c.ReplicaServer);
  w.number("ReplTime", c.ReplTime);
  std::string list;
  // One bit of an entry is enough to write it: 8192 alone gives "ACL conflicts", which reads back
  // as all four of its bits, 122880.
  for (const auto& p : kProblems)
    if (c.ReplConditions & p.bits) list += std::string(list.empty() ? "" : ";") + p.name;
  // A mask of 0 gives an empty list here, unlike elementList, which then names "Documents".
  w.list("ReplConditions", list.c_str());
  HV_GUARD_END
}

namespace {
// A condition of a Compound trigger: a separate record of the full union size, read with the prefix of its
// kind.
TRIGGER_CONDITION* ReadCompoundSubCondition(QNOTEHANDLE note, std::int32_t kind, std::int32_t evaluating,
                                            const char* suffix) {
  // A negative kind is the answer of codeOf for a missing or unknown keyword; stopping here also
  // keeps it from indexing kPrefixes.
  if (kind < 0) return nullptr;
  // Zeroed, so that a reader returning early on a stop request still leaves a defined record. The
  // full union size lets any kind be read into it. Ownership passes to the caller, and memory from
  // calloc must be released with std::free.
  auto* c = static_cast<TRIGGER_CONDITION*>(std::calloc(1, sizeof(TRIGGER_CONDITION)));
  if (!c) return nullptr;
  // Takes the prefix of the part's own kind, not that of the Compound trigger. Two File parts are
  // then kept apart by suffix alone, as "FFileName1" and "FFileName2".
  hvtrig::readCondition(kind, note, c, evaluating, kPrefixes[kind], suffix);
  return c;
}

void SaveCompoundSubCondition(QNOTEHANDLE note, std::int32_t kind, const TRIGGER_CONDITION* c,
                              const char* suffix) {
  // The null test covers a part that has no known kind or got no memory. The last test keeps the
  // dispatcher from calling back into SaveCompoundCondition.
  if (c && kind >= 0 && kind != COMPOUND_TRIGGER)
    hvtrig::saveCondition(kind, note, *c, kPrefixes[kind], suffix);
}
}  // namespace

// The caller's prefix and suffix name only the two conditionType items; the parts use the suffixes
// "1" and "2". On a stop request both pointers keep what they held. Otherwise they are overwritten
// without being freed, so records from an earlier read must be released before.
HVNRT_C void ReadCompoundCondition(QNOTEHANDLE note, COMPOUND_TRIGGER_INFO* c, std::int32_t evaluating,
                                   const char* prefix, const char* suffix) {
  HV_GUARD_BEGIN
  if (qcTaskShouldStop()) return;
  Reader r(note, evaluating, prefix, suffix);
  // The kinds come first, because they decide which structure and prefix the parts are read with:
  // "File" gives 2 and an unknown text gives -1.
  c->conditionType1 = codeOf(kConditionKinds, r.string("conditionType1", 99), -1);
  c->conditionType2 = codeOf(kConditionKinds, r.string("conditionType2", 99), -1);
  // Null can mean an unknown kind or a failed allocation, so code using the part must test the
  // pointer and not only the kind.
  c->condition1 = ReadCompoundSubCondition(note, c->conditionType1, evaluating, "1");
  c->condition2 = ReadCompoundSubCondition(note, c->conditionType2, evaluating, "2");
  HV_GUARD_END
}

// The structure arrives as a copy, but its pointers lead to the caller's own records. They are
// only read here and stay in the caller's ownership.
HVNRT_C void SaveCompoundCondition(QNOTEHANDLE note, COMPOUND_TRIGGER_INFO c, const char* prefix,
                                   const char* suffix) {
  HV_GUARD_BEGIN
  Writer w(note, prefix, suffix);
  // A kind of -1 writes no keyword here and no part below, so items stored earlier for it stay in
  // the note.
  w.keyword("conditionType1", kConditionKinds, c.conditionType1);
  w.keyword("conditionType2", kConditionKinds, c.conditionType2);
  SaveCompoundSubCondition(note, c.conditionType1, c.condition1, "1");
  SaveCompoundSubCondition(note, c.conditionType2, c.condition2, "2");
  HV_GUARD_END
}

namespace hvtrig {

// Picks the union member by kind, so the record is afterwards valid only as that kind. A new kind
// needs a case here and in saveCondition, and an entry at the same position in kPrefixes and
// kConditionKinds.
void readCondition(std::int32_t kind, QNOTEHANDLE note, TRIGGER_CONDITION* c, std::int32_t evaluating,
                   const char* prefix, const char* suffix) {
  switch (kind) {
    case APPLICATION_TRIGGER:
      return ReadApplicationCondition(note, &c->application, evaluating, prefix, suffix);
    case DATABASE_TRIGGER:
      return ReadDatabaseCondition(note, &c->database, evaluating, prefix, suffix);
    case FILE_TRIGGER:
      return ReadFileCondition(note, &c->file, evaluating, prefix, suffix);
    case STATISTIC_TRIGGER:
      return ReadStatisticCondition(note, &c->statistic, evaluating, prefix, suffix);
    case USER_TRIGGER:
      return ReadUserCondition(note, &c->user, evaluating, prefix, suffix);
    case WHITESPACE_TRIGGER:
      return ReadWhiteSpaceCondition(note, &c->whiteSpace, evaluating, prefix, suffix);
    case DOCCOUNT_TRIGGER:
      return ReadDocCountCondition(note, &c->docCount, evaluating, prefix, suffix);
    case DOCTIMEOUT_TRIGGER:
      return ReadDocTimeoutCondition(note, &c->docTimeout, evaluating, prefix, suffix);
    case DBACTIVITY_TRIGGER:
      return ReadDbActivityCondition(note, &c->dbActivity, evaluating, prefix, suffix);
    case ACLHISTORY_TRIGGER:
      return ReadAclHistoryCondition(note, &c->aclHistory, evaluating, prefix, suffix);
    // This leads back into this function for the two parts, but only one level deep, because
    // kConditionKinds has no text that would make a part Compound.
    case COMPOUND_TRIGGER:
      return ReadCompoundCondition(note, &c->compound, evaluating, prefix, suffix);
    case AVAILABILITY_TRIGGER:
      return ReadAvailabilityCondition(note, &c->availability, evaluating, prefix, suffix);
    case REPINTEGRITY_TRIGGER:
      return ReadRepIntegrityCondition(note, &c->repIntegrity, evaluating, prefix, suffix);
    case REPREADINESS_TRIGGER:
      return ReadRepReadinessCondition(note, &c->repReadiness, evaluating, prefix, suffix);
    // An unknown kind leaves the record as it was and the caller gets no sign of it.
    default:
      return;
  }
}

// The kind must be the one the record was filled as, or the bytes of one structure would be stored
// as items of another. The writers get copies of their structure, so the record itself does not
// change.
void saveCondition(std::int32_t kind, QNOTEHANDLE note, const TRIGGER_CONDITION& c, const char* prefix,
                   const char* suffix) {
  switch (kind) {
    case APPLICATION_TRIGGER:
      return SaveApplicationCondition(note, c.application, prefix, suffix);
    case DATABASE_TRIGGER:
      return SaveDatabaseCondition(note, c.database, prefix, suffix);
    case FILE_TRIGGER:
      return SaveFileCondition(note, c.file, prefix, suffix);
    case STATISTIC_TRIGGER:
      return SaveStatisticCondition(note, c.statistic, prefix, suffix);
    case USER_TRIGGER:
      return SaveUserCondition(note, c.user, prefix, suffix);
    case WHITESPACE_TRIGGER:
      return SaveWhiteSpaceCondition(note, c.whiteSpace, prefix, suffix);
    case DOCCOUNT_TRIGGER:
      return SaveDocCountCondition(note, c.docCount, prefix, suffix);
    case DOCTIMEOUT_TRIGGER:
      return SaveDocTimeoutCondition(note, c.docTimeout, prefix, suffix);
    case DBACTIVITY_TRIGGER:
      return SaveDbActivityCondition(note, c.dbActivity, prefix, suffix);
    case ACLHISTORY_TRIGGER:
      return SaveAclHistoryCondition(note, c.aclHistory, prefix, suffix);
    case COMPOUND_TRIGGER:
      return SaveCompoundCondition(note, c.compound, prefix, suffix);
    case AVAILABILITY_TRIGGER:
      return SaveAvailabilityCondition(note, c.availability, prefix, suffix);
    case REPINTEGRITY_TRIGGER:
      return SaveRepIntegrityCondition(note, c.repIntegrity, prefix, suffix);
    case REPREADINESS_TRIGGER:
      return SaveRepReadinessCondition(note, c.repReadiness, prefix, suffix);
    // Nothing is written for an unknown kind, and items already in the note stay.
    default:
      return;
  }
}

}  // namespace hvtrig
