// Searches and formulas: selection, since queries with stubs, summaries, compile errors, compute.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "store/itemkeys.h"
#include "store/judge.h"
#include "store/values.h"
#include "store_fixture.h"

namespace {

class SearchTest : public qtest::StoreTest {};

struct Seen {
  std::vector<QNOTEID> ids;
  std::vector<uint16_t> flags;
  QSTATUS stopAt = 0;
};

QSTATUS collect(void* ctx, const QSEARCHMATCH* m, const void*) {
  auto* s = static_cast<Seen*>(ctx);
  s->ids.push_back(m->noteId);
  s->flags.push_back(m->flags);
  return s->stopAt && s->ids.size() == 2 ? s->stopAt : 0;
}

QMEMHANDLE compile(const char* f) {
  QMEMHANDLE h = 0;
  uint16_t len = 0;
  QSTATUS err = 0;
  EXPECT_EQ(QSFFormulaCompile(nullptr, 0, f, 0xFFFF, &h, &len, &err, nullptr, nullptr, nullptr, nullptr), 0)
      << f;
  return h;
}

TEST_F(SearchTest, SelectionMatchesAcrossCaseListsAndNarrowing) {
  QDBHANDLE db = createAndOpen("s.qsf");
  QNOTEID t1 = addDoc(db, {{"Form", "Task"}, {"Status", "Open"}});
  addDoc(db, {{"Form", "Task"}, {"Status", "Done"}});
  QNOTEID t3 = addDoc(db, {{"form", "TASK"}, {"STATUS", "open"}});
  addDoc(db, {{"Form", "Memo"}, {"Status", "Open"}});
  // a list holding the value matches too, though no single index key names it
  QNOTEHANDLE n;
  ASSERT_EQ(QSFNoteCreate(db, &n), 0);
  QSFItemSetText(n, "Form", "Task", 0xFFFF);
  QSFItemCreateTextList(n, "Status", "Closed", 0xFFFF);
  QSFItemAppendTextList(n, "Status", "Open", 0xFFFF, 0);
  ASSERT_EQ(QSFNoteUpdate(n, 0), 0);
  QNOTEID t5;
  qcNoteHeaderGet(n, QHDR_ID, &t5);
  QSFnoteClose(n);

  // a second Form item of another kind makes the joined value a number list: no match, though one item says
  // Task
  ASSERT_EQ(QSFNoteCreate(db, &n), 0);
  QSFItemSetText(n, "Status", "Open", 0xFFFF);
  double num = 1;
  QSFItemSetNumber(n, "Form", &num);
  QSFItemAppend(n, QITEM_SUMMARY, "Form", 0xFFFF, QTYPE_TEXT, "Task", 4);
  ASSERT_EQ(QSFNoteUpdate(n, 0), 0);
  QSFnoteClose(n);

  // with and without summaries (without, the index alone may decide) the matches are the same
  for (uint16_t flags : {uint16_t{0}, uint16_t{QSEARCH_SUMMARY}})
    for (const char* f :
         {"SELECT Form = \"Task\" & Status = \"Open\"", "Status = \"Open\" & (Form = \"Task\")"}) {
      QMEMHANDLE h = compile(f);
      Seen s;
      TIMEDATE until{};
      ASSERT_EQ(QSFSearch(db, h, "View \\ Title", flags, 0, nullptr, collect, &s, &until), 0);
      EXPECT_EQ(s.ids, (std::vector<QNOTEID>{t1, t3, t5})) << f << " flags " << flags;
      EXPECT_NE(until.hi & 0xFFFFFF, 0u);
      qcMemFree(h);
    }
  Seen stop;
  stop.stopAt = 777;
  EXPECT_EQ(QSFSearch(db, 0, nullptr, 0, 0, nullptr, collect, &stop, nullptr), 777);
  EXPECT_EQ(stop.ids.size(), 2u);
  qcDbClose(db);
}

TEST_F(SearchTest, SinceReportsChangesAndStubs) {
  QDBHANDLE db = createAndOpen("since.qsf");
  QNOTEID a = addDoc(db, {{"Form", "Task"}});
  TIMEDATE mark{};
  Seen first;
  ASSERT_EQ(QSFSearch(db, 0, nullptr, 0, 0, nullptr, collect, &first, &mark), 0);
  QNOTEID b = addDoc(db, {{"Form", "Memo"}});
  ASSERT_EQ(QSFNoteDelete(db, a, 0), 0);
  QMEMHANDLE h = compile("SELECT Form = \"Task\"");
  Seen s;
  TIMEDATE until{};
  ASSERT_EQ(QSFSearch(db, h, nullptr, 0, 0, &mark, collect, &s, &until), 0);
  // every change since the mark in modified order; the memo does not meet the formula, the stub is flagged
  ASSERT_EQ(s.ids, (std::vector<QNOTEID>{b, a | QNOTEID_STUB}));
  EXPECT_EQ(s.flags[0], 0);
  EXPECT_EQ(s.flags[1], QMATCH_STUB);
  Seen again;
  ASSERT_EQ(QSFSearch(db, h, nullptr, 0, 0, &until, collect, &again, nullptr), 0);
  EXPECT_TRUE(again.ids.empty());
  qcMemFree(h);
  qcDbClose(db);
}

TEST_F(SearchTest, CompileErrorGivesStatusAndPosition) {
  QMEMHANDLE h = 99;
  QSTATUS err = 0;
  uint16_t line = 0, col = 0, off = 0, len = 0;
  const char* bad = "SELECT Form = \"Task\" &\n  (Status = ";
  QSTATUS st = QSFFormulaCompile(nullptr, 0, bad, 0xFFFF, &h, nullptr, &err, &line, &col, &off, &len);
  EXPECT_EQ(st, QERR_FORMULA_SYNTAX);
  EXPECT_EQ(err, st);
  EXPECT_EQ(h, 0u);
  EXPECT_EQ(line, 2);
  EXPECT_GT(off, 20);
  EXPECT_EQ(QSFFormulaCompile(nullptr, 0, "@NoSuchThing(1)", 0xFFFF, &h, nullptr, &err, nullptr, nullptr,
                              nullptr, nullptr),
            QERR_FORMULA_FUNCTION);
  QDBHANDLE db = createAndOpen("bad.qsf");
  Seen s;
  EXPECT_EQ(QSFSearch(db, 12345, nullptr, 0, 0, nullptr, collect, &s, nullptr), QERR_BAD_HANDLE);
  qcDbClose(db);
}

TEST_F(SearchTest, ComputeAssignsFieldsOnTheOpenNote) {
  QDBHANDLE db = createAndOpen("c.qsf");
  QNOTEID id = addDoc(db, {{"Form", "Task"}});
  QMEMHANDLE h = compile("FIELD Done := \"yes\"; Form = \"Task\"");
  QNOTEHANDLE n;
  ASSERT_EQ(QSFNoteOpen(db, id, 0, &n), 0);
  QHANDLE c = 0;
  ASSERT_EQ(QSFComputeStart(0, qcMemLock(h), &c), 0);
  QBOOL sel = 0, del = 1, mod = 0;
  QMEMHANDLE res = 0;
  uint32_t rlen = 0;
  ASSERT_EQ(QSFComputeEvaluate(c, n, &res, &rlen, &sel, &del, &mod), 0);
  EXPECT_TRUE(sel);
  EXPECT_FALSE(del);
  EXPECT_TRUE(mod);
  EXPECT_EQ(text(n, "Done"), "yes");
  auto p = static_cast<const uint8_t*>(qcMemLock(res));
  uint16_t type;
  std::memcpy(&type, p, 2);
  EXPECT_EQ(type, QTYPE_NUMBER);
  qcMemFree(res);
  EXPECT_EQ(QSFComputeStop(c), 0);
  EXPECT_EQ(QSFComputeStop(c), QERR_BAD_HANDLE);
  qcMemUnlock(h);
  qcMemFree(h);
  QSFnoteClose(n);
  qcDbClose(db);
}

// An evaluation that runs past the bounds returns the evaluation error through the C interface, and the note
// keeps what it had.
TEST_F(SearchTest, ComputeReturnsTheEvaluationErrorForUnboundedGrowth) {
  QDBHANDLE db = createAndOpen("g.qsf");
  QNOTEID id = addDoc(db, {{"Form", "Task"}});
  std::string f = "x:=\"ab\";";
  for (int i = 0; i < 40; ++i) f += "x:=x+x;";
  QMEMHANDLE h = compile((f + "FIELD Big := x").c_str());
  QNOTEHANDLE n;
  ASSERT_EQ(QSFNoteOpen(db, id, 0, &n), 0);
  QHANDLE c = 0;
  ASSERT_EQ(QSFComputeStart(0, qcMemLock(h), &c), 0);
  QBOOL sel = 0, mod = 0;
  QMEMHANDLE res = 7;
  EXPECT_EQ(QSFComputeEvaluate(c, n, &res, nullptr, &sel, nullptr, &mod), QERR_FORMULA_EVAL);
  EXPECT_EQ(res, 0u);
  EXPECT_EQ(text(n, "Form"), "Task");
  EXPECT_EQ(text(n, "Big"), "");
  QSFComputeStop(c);
  qcMemUnlock(h);
  qcMemFree(h);
  QSFnoteClose(n);
  qcDbClose(db);
}

const char* kEarly = "01/01/2023 08:00:00 AM";
const char* kMid = "03/01/2024 12:00:00 PM";
const char* kLate = "12/31/2025 11:00:00 PM";

// Notes the item index judges in every way: case, lists, numbers, missing and empty items, two items of one
// name, a stub and a design note. Returns the ids in creation order.
std::vector<QNOTEID> indexCorners(QDBHANDLE db, QNOTEID& stub) {
  std::vector<QNOTEID> ids;
  auto note = [&](const std::function<void(QNOTEHANDLE)>& fill, uint16_t cls = QNOTE_CLASS_DOCUMENT) {
    QNOTEHANDLE n;
    EXPECT_EQ(QSFNoteCreate(db, &n), 0);
    if (cls != QNOTE_CLASS_DOCUMENT) qcNoteHeaderSet(n, QHDR_CLASS, &cls);
    fill(n);
    EXPECT_EQ(QSFNoteUpdate(n, 0), 0);
    QNOTEID id;
    qcNoteHeaderGet(n, QHDR_ID, &id);
    QSFnoteClose(n);
    ids.push_back(id);
  };
  auto txt = [](QNOTEHANDLE n, const char* k, const char* v) { QSFItemSetText(n, k, v, 0xFFFF); };
  note([&](QNOTEHANDLE n) { txt(n, "Form", "Task"), txt(n, "Status", "Open"); });  // 0
  note([&](QNOTEHANDLE n) { txt(n, "FORM", "task"), txt(n, "status", "OPEN"); });  // 1
  note([&](QNOTEHANDLE n) {                                                        // 2: a list holding Open
    txt(n, "Form", "Task");
    QSFItemCreateTextList(n, "Status", "Closed", 0xFFFF);
    QSFItemAppendTextList(n, "Status", "Open", 0xFFFF, 0);
  });
  note([&](QNOTEHANDLE n) {  // 3: a number Status
    txt(n, "Form", "Task");
    double d = 1;
    QSFItemSetNumber(n, "Status", &d);
  });
  note([&](QNOTEHANDLE n) { txt(n, "Form", "Task"); });                        // 4: no Status
  note([&](QNOTEHANDLE n) { txt(n, "Form", "Task"), txt(n, "Status", ""); });  // 5: empty Status
  note([&](QNOTEHANDLE n) {                                                    // 6: two Form items
    txt(n, "Status", "Open");
    QSFItemAppend(n, QITEM_SUMMARY, "Form", 0xFFFF, QTYPE_TEXT, "Memo", 4);
    QSFItemAppend(n, QITEM_SUMMARY, "Form", 0xFFFF, QTYPE_TEXT, "Task", 4);
  });
  note([&](QNOTEHANDLE n) { txt(n, "Form", "Task"), txt(n, "Status", "Open"); });  // 7: becomes a stub
  note([&](QNOTEHANDLE n) { txt(n, "Form", "Task"), txt(n, "Status", "Open"); }, QNOTE_CLASS_FORM);  // 8
  note([&](QNOTEHANDLE n) { txt(n, "Form", "Memo"), txt(n, "Status", "Open"); });                    // 9
  note([&](QNOTEHANDLE n) {  // 10: a value too long for a key
    txt(n, "Form", "Task");
    txt(n, "Status", (std::string("Open") + std::string(300, 'x')).c_str());
  });
  auto num = [](QNOTEHANDLE n, const char* k, double d) { QSFItemSetNumber(n, k, &d); };
  auto raw = [](QNOTEHANDLE n, const char* k, uint16_t type, const std::vector<uint8_t>& v) {
    QSFItemAppend(n, QITEM_SUMMARY, k, 0xFFFF, type, v.data(), static_cast<uint32_t>(v.size()));
  };
  auto when = [](const char* text) {
    TIMEDATE t{};
    char* p = const_cast<char*>(text);
    EXPECT_EQ(ConvertTextToTIMEDATE(nullptr, nullptr, &p, 0xFFFF, &t), 0) << text;
    return t;
  };
  auto tags = [](QNOTEHANDLE n, std::vector<const char*> v) {
    for (const char* t : v) QSFItemAppendTextList(n, "Tags", t, 0xFFFF, 0);
  };
  note([&](QNOTEHANDLE n) {  // 11: two Size items
    txt(n, "Form", "Task");
    num(n, "Prio", 5);
    raw(n, "Size", QTYPE_NUMBER, quillo::store::encodeNumbers({2}));
    raw(n, "Size", QTYPE_NUMBER, quillo::store::encodeNumbers({8}));
    TIMEDATE d = when(kMid);
    QSFItemSetTime(n, "Due", &d);
    tags(n, {"red", "blue"});
  });
  note([&](QNOTEHANDLE n) {  // 12: a number list, a date without time of day
    txt(n, "Form", "Task");
    raw(n, "Prio", QTYPE_NUMBER_RANGE, quillo::store::encodeNumbers({1, 9}));
    TIMEDATE d = when("03/01/2024");
    QSFItemSetTime(n, "Due", &d);
    tags(n, {"green"});
  });
  note([&](QNOTEHANDLE n) {  // 13: a text Prio, a time range, a number Tags item before a text one
    txt(n, "Form", "Task");
    txt(n, "Prio", "5");
    raw(n, "Due", QTYPE_TIME_RANGE, quillo::store::encodeTimes({}, {{when(kEarly), when(kLate)}}));
    raw(n, "Tags", QTYPE_NUMBER, quillo::store::encodeNumbers({7}));
    raw(n, "Tags", QTYPE_TEXT, {'r', 'e', 'd'});
  });
  note([&](QNOTEHANDLE n) {  // 14: minus zero, an empty tag
    txt(n, "Form", "Memo");
    num(n, "Prio", -0.0);
    num(n, "Size", 5);
    TIMEDATE d = when(kEarly);
    QSFItemSetTime(n, "Due", &d);
    txt(n, "Tags", "");
  });
  note([&](QNOTEHANDLE n) {  // 15: NaN, a tag in other case, two dated times
    txt(n, "Form", "Task");
    num(n, "Prio", std::nan(""));
    raw(n, "Due", QTYPE_TIME_RANGE, quillo::store::encodeTimes({when(kLate), when(kMid)}));
    tags(n, {"Red"});
  });
  note([&](QNOTEHANDLE n) {  // 16: an empty number list
    txt(n, "Form", "task");
    raw(n, "Prio", QTYPE_NUMBER_RANGE, quillo::store::encodeNumbers({}));
    txt(n, "Subject", "abc");
  });
  EXPECT_EQ(QSFNoteDelete(db, ids[7], 0), 0);
  stub = ids[7] | QNOTEID_STUB;
  return ids;
}

struct Reported {
  std::vector<QNOTEID> ids;
  std::vector<uint16_t> flags;
  std::vector<uint16_t> subtypes;
  bool operator==(const Reported&) const = default;
  friend std::ostream& operator<<(std::ostream& o, const Reported& r) {
    for (size_t i = 0; i < r.ids.size(); ++i)
      o << r.ids[i] << "/" << r.flags[i] << "/" << r.subtypes[i] << " ";
    return o;
  }
};

QSTATUS report(void* ctx, const QSEARCHMATCH* m, const void*) {
  auto* r = static_cast<Reported*>(ctx);
  r->ids.push_back(m->noteId);
  r->flags.push_back(m->flags);
  r->subtypes.push_back(m->subtype);
  return 0;
}

Reported searchWith(QDBHANDLE db, const char* formula, uint16_t flags, uint16_t mask) {
  QMEMHANDLE h = compile(formula);
  Reported r;
  EXPECT_EQ(QSFSearch(db, h, nullptr, flags, mask, nullptr, report, &r, nullptr), 0) << formula;
  qcMemFree(h);
  return r;
}

std::vector<QNOTEID> computedSelection(QDBHANDLE db, const char* formula, const std::vector<QNOTEID>& docs);

// What the item keys tell of a formula: everything (the formula is never evaluated), a part (the others are
// ruled out unread), or nothing.
enum class Told { All, Part, Nothing };

TEST_F(SearchTest, IndexDrivenSelectionAgreesWithTheFormula) {
  QDBHANDLE db = createAndOpen("corners.qsf");
  QNOTEID stub;
  std::vector<QNOTEID> n = indexCorners(db, stub);
  std::vector<QNOTEID> docs;
  for (size_t i = 0; i < n.size(); ++i)
    if (i != 7 && i != 8) docs.push_back(n[i]);
  struct Case {
    std::string formula;
    std::vector<size_t> want;
    Told told;
  } cases[] = {
      {"SELECT Form = \"Task\" & Status = \"Open\"", {0, 1, 2, 6}, Told::Part},
      {"SELECT form = \"TASK\"", {0, 1, 2, 3, 4, 5, 6, 10, 11, 12, 13, 15, 16}, Told::All},
      // a missing item is the empty text
      {"SELECT Status = \"\"", {4, 5, 11, 12, 13, 14, 15, 16}, Told::Part},
      {"SELECT Form = \"Task\" & Status = \"Open\" & Owner = \"Nobody\"", {}, Told::All},
      {"SELECT Form = \"Memo\" | Status = \"Open\"", {0, 1, 2, 6, 9, 14}, Told::Part},
      {"SELECT Form != \"Task\" & Status = \"Open\"", {9}, Told::All},
      {"SELECT Status != \"Open\"", {3, 4, 5, 10, 11, 12, 13, 14, 15, 16}, Told::Part},
      {"SELECT Status != \"\"", {0, 1, 2, 3, 6, 9, 10}, Told::Part},
      {"SELECT !(Form = \"Task\")", {9, 14}, Told::All},
      {"SELECT !(Status = \"Open\") & Form = \"Task\"", {3, 4, 5, 10, 11, 12, 13, 15, 16}, Told::Part},
      {"SELECT Status = \"Open\" : \"Closed\"", {0, 1, 2, 6, 9}, Told::Part},
      {"SELECT Status < \"P\"", {0, 1, 2, 4, 5, 6, 9, 10, 11, 12, 13, 14, 15, 16}, Told::Part},
      {"SELECT Status > \"Open\"", {10}, Told::Part},
      {"SELECT Status >= \"open\"", {0, 1, 2, 6, 9, 10}, Told::Part},
      {"SELECT Status <= \"\"", {4, 5, 11, 12, 13, 14, 15, 16}, Told::Part},
      {"SELECT \"Open\" = Status", {0, 1, 2, 6, 9}, Told::Part},
      {"SELECT \"B\" > Status", {4, 5, 11, 12, 13, 14, 15, 16}, Told::Part},
      // numbers: lists hold when one element does, -0 is 0, NaN and an empty list equal nothing
      {"SELECT Prio = 5", {11}, Told::All},
      {"SELECT Prio = 0", {14}, Told::All},
      {"SELECT Prio > 4", {11, 12}, Told::All},
      {"SELECT Prio < 2", {12, 14}, Told::All},
      {"SELECT Prio <= -1 | Prio >= 9", {12}, Told::All},
      {"SELECT Prio != 5", {0, 1, 2, 3, 4, 5, 6, 9, 10, 12, 13, 14, 15, 16}, Told::All},
      {"SELECT Prio = 1 : 5", {11, 12}, Told::All},
      {"SELECT Prio = -(-5)", {11}, Told::All},
      {"SELECT Prio = \"5\"", {13}, Told::All},
      {"SELECT Status = 1", {3}, Told::All},
      // a lower and an upper bound together: lists and two items of one name hold with elements apart
      {"SELECT Prio >= 6 & Prio < 8", {12}, Told::All},
      {"SELECT Prio > 1 & Prio <= 5", {11, 12}, Told::All},
      {"SELECT Prio < 5 & Prio > -1", {12, 14}, Told::All},
      {"SELECT Size >= 4 & Size < 6", {11, 14}, Told::All},
      {"SELECT Size >= 9 & Size < 10", {}, Told::All},
      {"SELECT Size < 6 & Form = \"Task\" & Size >= 4", {11}, Told::All},
      {"SELECT Size >= 4 & Prio < 6", {11, 14}, Told::All},
      {"SELECT Prio >= 1 : 6 & Prio < 2", {12}, Told::All},
      {"SELECT Due >= @TextToTime(\"06/01/2024 12:00:00 PM\") & Due < @TextToTime(\"06/01/2024 12:00:00 "
       "PM\")",
       {15},
       Told::Part},
      // times: dated ones from the keys, dates, times of day and ranges by the formula
      {std::string("SELECT Due = @TextToTime(\"") + kMid + "\")", {11, 15}, Told::Part},
      {std::string("SELECT Due < @TextToTime(\"") + kMid + "\")", {12, 13, 14}, Told::Part},
      {std::string("SELECT Due >= @TextToTime(\"") + kMid + "\")", {11, 15}, Told::Part},
      {std::string("SELECT Due != @TextToTime(\"") + kEarly + "\")",
       {0, 1, 2, 3, 4, 5, 6, 9, 10, 11, 12, 13, 15, 16},
       Told::Part},
      // the notes without the item ruled out by the formula on their keys
      {"SELECT Due = @TextToTime(\"03/01/2024\")", {12}, Told::Part},
      // text lists: any element; an item of another kind than the first of its name is not seen
      {"SELECT Tags = \"red\"", {11, 15}, Told::All},
      {"SELECT Tags = \"\"", {0, 1, 2, 3, 4, 5, 6, 9, 10, 14, 16}, Told::All},
      {"SELECT Tags = 7", {13}, Told::All},
      {"SELECT Tags != \"red\" & Tags != \"green\"", {0, 1, 2, 3, 4, 5, 6, 9, 10, 13, 14, 16}, Told::All},
      // what the keys cannot judge is evaluated; what may fail keeps even sure notes to the formula
      {"SELECT Form = \"Task\" & @Contains(Subject; \"b\")", {16}, Told::Part},
      {"SELECT Form = \"Memo\" | @TextToNumber(Prio) = 5", {13}, Told::Nothing},
      {"SELECT Form = \"Memo\" & Prio = Prio", {6, 9, 14}, Told::Part},
      {"SELECT @True & Form = \"Memo\"", {6, 9, 14}, Told::All},
      {"SELECT @False | Prio = 9", {12}, Told::All},
      {"SELECT 1", {0, 1, 2, 3, 4, 5, 6, 9, 10, 11, 12, 13, 14, 15, 16}, Told::All},
      {"SELECT \"x\"", {}, Told::All},
      {"Form = \"Memo\"", {6, 9, 14}, Told::All},
      // the last SELECT evaluated decides, not the value
      {"Form = \"Task\" & (SELECT Status = \"Open\")", {0, 1, 2, 6, 9}, Told::Nothing},
      // a constant list of two kinds fails on every note: on their keys, on the two Form items by the formula
      {"SELECT Form = \"Memo\" : 5", {}, Told::Part},
      // comparisons through number operations: ranges of keys, exactly; a note whose item is no number fails,
      // which matters beside an Or or under a Not
      {"SELECT Prio * 2 > 9", {11, 12}, Told::All},
      {"SELECT -Prio + 1 >= 1", {14}, Told::All},
      {"SELECT 10 - Size < 3", {11}, Told::All},
      {"SELECT Size / 2 = 4 : 1", {11}, Told::All},
      {"SELECT Form = \"Task\" & +Prio = 5", {11}, Told::All},
      {"SELECT Size * 1e308 > 1e308", {11, 14}, Told::All},
      {"SELECT Prio * 2 = 10 | Form = \"Memo\"", {11, 14}, Told::Part},
      {"SELECT !(Prio * 2 < 3)", {11, 15, 16}, Told::Part},
      // formulas that read their items only as sets of elements, evaluated once a distinct key: a list, two
      // items of a name and a value too long for a key left to the formula; a missing item evaluated once
      {"SELECT @Left(Status; 1) = \"O\"", {0, 1, 2, 6, 9, 10}, Told::Part},
      {"SELECT @Left(Status; 1) != \"O\"", {4, 5, 11, 12, 13, 14, 15, 16}, Told::Part},
      {"SELECT @Contains(Tags; \"E\")", {11, 12, 15}, Told::Part},
      // a key of a list or of one of two items says nothing of the others
      {"SELECT @Left(Status; 1) != \"O\" & @IsAvailable(Status)", {5}, Told::Part},
      {"SELECT @Left(Form; 1) != \"T\" & @IsAvailable(Form)", {9, 14}, Told::Part},
      {"SELECT @Length(Subject) = 3", {16}, Told::All},
      {"SELECT @UpperCase(Tags) = \"RED\" & @IsAvailable(Due)", {11, 15}, Told::Part},
      {"SELECT @LowerCase(Form) != \"task\"", {9, 14}, Told::Part},
      {"SELECT @Left(Status; 1) = \"O\" & @Contains(Form; \"as\")", {0, 1, 2, 6, 10}, Told::Part},
      {"SELECT @If(@Right(Form; 2) = \"mo\"; Prio; Size) * 2 = 0", {14}, Told::Part},
  };
  for (const auto& c : cases) {
    const char* f = c.formula.c_str();
    std::vector<QNOTEID> want;
    for (size_t i : c.want) want.push_back(n[i]);
    // the same selection behind a first statement that reads a note time, which nothing judges: the formula
    // on every note
    std::string plain = "x := @Modified; " + c.formula;
    // design notes too: what the keys select of the notes without the items is more than documents
    uint16_t both = QNOTE_CLASS_DOCUMENT | QNOTE_CLASS_FORM;
    for (uint16_t flags : {uint16_t{0}, uint16_t{QSEARCH_STUBS}})
      EXPECT_EQ(searchWith(db, f, flags, both), searchWith(db, plain.c_str(), flags, both)) << f;
    for (uint16_t flags : {uint16_t{0}, uint16_t{QSEARCH_SUMMARY}, uint16_t{QSEARCH_STUBS}}) {
      Reported got = searchWith(db, f, flags, 0);
      EXPECT_EQ(got, searchWith(db, plain.c_str(), flags, 0)) << f << " flags " << flags;
      std::vector<QNOTEID> selected;
      for (size_t i = 0; i < got.ids.size(); ++i)
        if (got.flags[i] & QMATCH_SELECTED) selected.push_back(got.ids[i]);
      EXPECT_EQ(selected, want) << f << " flags " << flags;
      // with stubs asked for, the stub is reported as such, in note-id order, and never as a match
      bool sawStub = std::find(got.ids.begin(), got.ids.end(), stub) != got.ids.end();
      EXPECT_EQ(sawStub, flags == QSEARCH_STUBS) << f;
    }
    // what the keys told: never a note wrongly sure or wrongly ruled out, and as much as the case says
    std::optional<quillo::store::Judged> judged;
    ASSERT_EQ(quillo::store::judgeFormula(db, f, judged), 0) << f;
    if (c.told == Told::Nothing) {
      EXPECT_TRUE(!judged ||
                  (judged->sure.ids.empty() && !judged->sure.complement && judged->maybe.everything()))
          << f;
      continue;
    }
    ASSERT_TRUE(judged) << f;
    quillo::store::IdSetCursor sure(judged->sure), maybe(judged->maybe);
    size_t unsure = 0, ruledOut = 0;
    for (QNOTEID id : docs) {
      bool sel = std::find(want.begin(), want.end(), id) != want.end();
      bool s = sure.has(id), m = maybe.has(id);
      EXPECT_TRUE(!s || sel) << f << ": " << id << " sure but not selected";
      EXPECT_TRUE(!sel || m) << f << ": " << id << " selected but ruled out";
      unsure += m && !s;
      ruledOut += !m;
    }
    if (c.told == Told::All)
      EXPECT_EQ(unsure, 0u) << f;
    else
      EXPECT_TRUE(unsure > 0 && (ruledOut > 0 || !judged->sure.ids.empty())) << f;
  }
  // the class mask applies to narrowed candidates too
  Reported forms = searchWith(db, "SELECT Form = \"Task\" & Status = \"Open\"", 0, QNOTE_CLASS_FORM);
  EXPECT_EQ(forms.ids, (std::vector<QNOTEID>{n[8]}));
  qcDbClose(db);
}

// A list of one element repeated has one key, but the formula does its work on every repetition: past the
// work a single element allows, the note is left to the formula, which fails on it where the single element
// would not.
TEST_F(SearchTest, ARepeatedElementIsNotTakenForOne) {
  QDBHANDLE db = createAndOpen("repeated.qsf");
  QNOTEHANDLE h;
  ASSERT_EQ(QSFNoteCreate(db, &h), 0);
  std::vector<std::string> many(65535, "x");
  auto bytes = quillo::store::encodeTextList(many);
  QSFItemAppend(h, QITEM_SUMMARY, "Big", 0xFFFF, QTYPE_TEXT_LIST, bytes.data(),
                static_cast<uint32_t>(bytes.size()));
  ASSERT_EQ(QSFNoteUpdate(h, 0), 0);
  QNOTEID repeated;
  qcNoteHeaderGet(h, QHDR_ID, &repeated);
  QSFnoteClose(h);
  QNOTEID single = addDoc(db, {{"Big", "x"}});
  std::string f = "SELECT !@Contains(Big; \"a0\"";
  for (int i = 1; i < 16; ++i) f += " : \"a" + std::to_string(i) + "\"";
  f += ")";
  EXPECT_EQ(computedSelection(db, f.c_str(), {repeated, single}), (std::vector<QNOTEID>{single}));
  EXPECT_EQ(searchWith(db, f.c_str(), 0, 0).ids, (std::vector<QNOTEID>{single}));
  qcDbClose(db);
}

// Past a bound on the keys of several-valued notes, a range is judged as its two bounds apart: the same
// notes, still without evaluating the formula.
TEST_F(SearchTest, ARangeOverManySeveralValuedNotesIsJudgedAsTwoBounds) {
  QDBHANDLE db = createAndOpen("many.qsf");
  auto note = [&](const std::vector<std::vector<double>>& items) {
    QNOTEHANDLE n;
    EXPECT_EQ(QSFNoteCreate(db, &n), 0);
    for (const auto& v : items) {
      auto bytes = quillo::store::encodeNumbers(v);
      QSFItemAppend(n, QITEM_SUMMARY, "Prio", 0xFFFF, v.size() == 1 ? QTYPE_NUMBER : QTYPE_NUMBER_RANGE,
                    bytes.data(), static_cast<uint32_t>(bytes.size()));
    }
    EXPECT_EQ(QSFNoteUpdate(n, 0), 0);
    QNOTEID id;
    qcNoteHeaderGet(n, QHDR_ID, &id);
    QSFnoteClose(n);
    return id;
  };
  std::vector<double> wide;
  for (int i = 0; i < 1500; ++i) wide.push_back(100 + i);
  note({wide});  // above the range, every element
  QNOTEID single = note({{5}}), two = note({{2}, {8}}), list = note({{1, 9}});
  note({{7}});
  const char* f = "SELECT Prio >= 4 & Prio < 6";
  Reported got = searchWith(db, f, 0, 0);
  EXPECT_EQ(got.ids, (std::vector<QNOTEID>{single, two, list}));
  EXPECT_EQ(got, searchWith(db, "x := @Modified; SELECT Prio >= 4 & Prio < 6", 0, 0));
  std::optional<quillo::store::Judged> judged;
  ASSERT_EQ(quillo::store::judgeFormula(db, f, judged), 0);
  ASSERT_TRUE(judged);
  EXPECT_EQ(judged->sure.ids, got.ids);
  EXPECT_EQ(judged->maybe.ids, got.ids);
  qcDbClose(db);
}

// Candidates close together are read in one walk over their span, candidates far apart one by one: both
// report the same notes, flags and stubs as the formula on every note, and stop where the routine says.
TEST_F(SearchTest, CandidatesCloseTogetherAndFarApartReportTheSame) {
  QDBHANDLE db = createAndOpen("spread.qsf");
  std::vector<QNOTEID> ids;
  for (int i = 0; i < 100; ++i) {
    QNOTEHANDLE h;
    ASSERT_EQ(QSFNoteCreate(db, &h), 0);
    QSFItemSetText(h, "Form", i % 10 == 9 ? "Memo" : "Task", 0xFFFF);
    double d = i;
    QSFItemSetNumber(h, "Number", &d);
    // reported with each match, whichever way its row was read
    auto subtype = static_cast<uint16_t>(i % 3);
    qcNoteHeaderSet(h, QHDR_SUBTYPE, &subtype);
    ASSERT_EQ(QSFNoteUpdate(h, 0), 0);
    QNOTEID id;
    qcNoteHeaderGet(h, QHDR_ID, &id);
    QSFnoteClose(h);
    ids.push_back(id);
  }
  ASSERT_EQ(QSFNoteDelete(db, ids[12], 0), 0);
  ASSERT_EQ(QSFNoteDelete(db, ids[60], 0), 0);
  struct Case {
    const char* formula;
    std::vector<size_t> want;
  } cases[] = {
      {"SELECT Number >= 10 & Number < 20", {10, 11, 13, 14, 15, 16, 17, 18, 19}},  // close together
      {"SELECT Number = 3 : 60 : 95", {3, 95}},                                     // far apart
      {"SELECT Number < 30 & Form = \"Memo\"", {9, 19, 29}},
      {"SELECT Number = 99 : 0", {0, 99}},
  };
  for (const auto& c : cases) {
    std::vector<QNOTEID> want;
    for (size_t i : c.want) want.push_back(ids[i]);
    std::string plain = std::string("x := @Modified; ") + c.formula;
    for (uint16_t flags : {uint16_t{0}, uint16_t{QSEARCH_STUBS}}) {
      Reported got = searchWith(db, c.formula, flags, 0);
      EXPECT_EQ(got, searchWith(db, plain.c_str(), flags, 0)) << c.formula << " flags " << flags;
      std::vector<QNOTEID> selected;
      for (size_t i = 0; i < got.ids.size(); ++i)
        if (got.flags[i] & QMATCH_SELECTED) selected.push_back(got.ids[i]);
      EXPECT_EQ(selected, want) << c.formula;
      size_t stubs =
          std::count_if(got.flags.begin(), got.flags.end(), [](uint16_t f) { return f & QMATCH_STUB; });
      EXPECT_EQ(stubs, flags == QSEARCH_STUBS ? 2u : 0u) << c.formula;
    }
    Seen seen;
    seen.stopAt = 1234;
    QMEMHANDLE h = compile(c.formula);
    QSTATUS st = QSFSearch(db, h, nullptr, 0, 0, nullptr, collect, &seen, nullptr);
    qcMemFree(h);
    EXPECT_EQ(seen.ids.size(), std::min<size_t>(2, want.size())) << c.formula;
    EXPECT_EQ(st, want.size() >= 2 ? 1234 : 0) << c.formula;
  }
  qcDbClose(db);
}

// The keys follow every change of a note: an update replacing a list, a copy into another file, a deletion.
TEST_F(SearchTest, KeysFollowUpdatesCopiesAndDeletions) {
  QDBHANDLE db = createAndOpen("follow.qsf");
  QNOTEHANDLE n;
  ASSERT_EQ(QSFNoteCreate(db, &n), 0);
  QSFItemCreateTextList(n, "Tags", "red", 0xFFFF);
  QSFItemAppendTextList(n, "Tags", "blue", 0xFFFF, 0);
  QSFItemAppendTextList(n, "Tags", "white", 0xFFFF, 0);
  ASSERT_EQ(QSFNoteUpdate(n, 0), 0);
  QNOTEID id;
  qcNoteHeaderGet(n, QHDR_ID, &id);
  const char* blue = "SELECT Tags = \"blue\" | Tags = \"white\"";
  const char* green = "SELECT Tags = \"green\"";
  EXPECT_EQ(searchWith(db, blue, 0, 0).ids, (std::vector<QNOTEID>{id}));
  QSFItemDelete(n, "Tags", 0xFFFF);
  QSFItemCreateTextList(n, "Tags", "red", 0xFFFF);
  QSFItemAppendTextList(n, "Tags", "green", 0xFFFF, 0);
  ASSERT_EQ(QSFNoteUpdate(n, 0), 0);
  QSFnoteClose(n);
  EXPECT_TRUE(searchWith(db, blue, 0, 0).ids.empty());
  EXPECT_EQ(searchWith(db, green, 0, 0).ids, (std::vector<QNOTEID>{id}));

  QDBHANDLE copy = createAndOpen("follow2.qsf");
  ASSERT_EQ(qcDbCopySince(db, copy, nullptr, 0), 0);
  EXPECT_EQ(searchWith(copy, green, 0, 0).ids.size(), 1u);
  EXPECT_TRUE(searchWith(copy, blue, 0, 0).ids.empty());
  qcDbClose(copy);

  ASSERT_EQ(QSFNoteDelete(db, id, 0), 0);
  EXPECT_TRUE(searchWith(db, green, 0, 0).ids.empty());
  EXPECT_TRUE(searchWith(db, "SELECT Tags != \"red\"", 0, 0).ids.empty());
  qcDbClose(db);
}

// The search reads one snapshot: changes made by its routine are not seen by it, but by the next search, also
// when they come through another handle.
TEST_F(SearchTest, EachSearchTakesAFreshSnapshot) {
  QDBHANDLE db = createAndOpen("snap.qsf");
  QNOTEID a = addDoc(db, {{"Form", "Task"}, {"Status", "Open"}});
  QNOTEID b = addDoc(db, {{"Form", "Task"}, {"Status", "Open"}});
  QNOTEID c = addDoc(db, {{"Form", "Task"}, {"Status", "Open"}});
  const char* f = "SELECT Form = \"Task\" & Status = \"Open\"";
  struct Ctx {
    QDBHANDLE db;
    QNOTEID close, drop;
    Reported seen;
  } ctx{db, b, c, {}};
  QMEMHANDLE h = compile(f);
  auto changing = [](void* p, const QSEARCHMATCH* m, const void*) -> QSTATUS {
    auto* x = static_cast<Ctx*>(p);
    x->seen.ids.push_back(m->noteId);
    if (x->seen.ids.size() > 1) return 0;
    QNOTEHANDLE n;
    QSTATUS st = QSFNoteOpen(x->db, x->close, 0, &n);
    if (st) return st;
    QSFItemSetText(n, "Status", "Closed", 0xFFFF);
    st = QSFNoteUpdate(n, 0);
    QSFnoteClose(n);
    return st ? st : QSFNoteDelete(x->db, x->drop, 0);
  };
  ASSERT_EQ(QSFSearch(db, h, nullptr, QSEARCH_SUMMARY, 0, nullptr, changing, &ctx, nullptr), 0);
  EXPECT_EQ(ctx.seen.ids, (std::vector<QNOTEID>{a, b, c}));
  EXPECT_EQ(searchWith(db, f, 0, 0).ids, (std::vector<QNOTEID>{a}));
  QDBHANDLE other;
  ASSERT_EQ(QSFDbOpen("snap.qsf", &other), 0);
  QNOTEID d = addDoc(other, {{"Form", "task"}, {"Status", "open"}});
  ASSERT_EQ(QSFNoteDelete(other, a, 0), 0);
  EXPECT_EQ(searchWith(db, f, 0, 0).ids, (std::vector<QNOTEID>{d}));
  qcDbClose(other);
  qcMemFree(h);
  qcDbClose(db);
}

// Files written by earlier builds. Bare values as item keys under an index on (name, vkey), a key column with
// the folded collation, and indexes on item names and note classes; or one text key per item (the folded
// name and single short text) under an index on (vkey, note_id). Neither has the keys of lists nor records
// the key layout. Or the keys of list elements only: a second item of a name has no extra key.
enum class Earlier { BareValues, OneKeyPerItem, ListKeysOnly };

void makeEarlierLayout(const std::string& path, Earlier layout) {
  sqlite3* c = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &c), SQLITE_OK);
  sqlite3_create_collation(c, "QCASE", SQLITE_UTF8, nullptr,
                           [](void*, int la, const void* a, int lb, const void* b) {
                             int r = strncasecmp(static_cast<const char*>(a), static_cast<const char*>(b),
                                                 static_cast<size_t>(std::min(la, lb)));
                             return r ? r : la - lb;
                           });
  const char* bare = R"(
PRAGMA foreign_keys=OFF; BEGIN;
CREATE TABLE item_old (
  note_id INTEGER NOT NULL REFERENCES note(note_id) ON DELETE CASCADE, ord INTEGER NOT NULL,
  name TEXT NOT NULL COLLATE QCASE, type INTEGER NOT NULL, flags INTEGER NOT NULL, value BLOB NOT NULL,
  vkey TEXT NOT NULL DEFAULT (char(1)) COLLATE QCASE,
  PRIMARY KEY (note_id, ord)) WITHOUT ROWID;
INSERT INTO item_old SELECT note_id, ord, name, type, flags, value,
  CASE WHEN type = 1280 THEN CAST(value AS TEXT) ELSE char(1) END FROM item;
DROP TABLE item; ALTER TABLE item_old RENAME TO item;
CREATE INDEX item_name ON item(name, note_id);
CREATE INDEX item_vkey ON item(name, vkey);
CREATE INDEX note_class ON note(class, deleted);
DROP TABLE ikey; DELETE FROM dbinfo WHERE key = 'itemkeys';
COMMIT;)";
  const char* oneKey = R"(
BEGIN;
UPDATE item SET vkey = CASE WHEN type = 1280 THEN lower(name) || char(31) || lower(CAST(value AS TEXT))
  ELSE lower(name) || char(31) || char(1) END;
DROP TABLE ikey; DELETE FROM dbinfo WHERE key = 'itemkeys';
COMMIT;)";
  const char* listKeys = R"(
BEGIN;
DELETE FROM ikey WHERE EXISTS (SELECT 1 FROM item WHERE item.note_id = ikey.note_id AND item.vkey = ikey.vkey);
UPDATE dbinfo SET value = 2 WHERE key = 'itemkeys';
COMMIT;)";
  const char* sql = layout == Earlier::BareValues      ? bare
                    : layout == Earlier::OneKeyPerItem ? oneKey
                                                       : listKeys;
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(c, sql, nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(c);
}

std::string schemaOf(const std::string& path, const char* name) {
  sqlite3* c = nullptr;
  sqlite3_open_v2(path.c_str(), &c, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* q = nullptr;
  sqlite3_prepare_v2(c, "SELECT sql FROM sqlite_master WHERE name = ?", -1, &q, nullptr);
  sqlite3_bind_text(q, 1, name, -1, SQLITE_STATIC);
  std::string s =
      sqlite3_step(q) == SQLITE_ROW ? reinterpret_cast<const char*>(sqlite3_column_text(q, 0)) : "";
  sqlite3_finalize(q);
  sqlite3_close(c);
  return s;
}

int64_t keyLayout(const std::string& path) {
  sqlite3* c = nullptr;
  sqlite3_open_v2(path.c_str(), &c, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* q = nullptr;
  sqlite3_prepare_v2(c, "SELECT value FROM dbinfo WHERE key = 'itemkeys'", -1, &q, nullptr);
  int64_t v = sqlite3_step(q) == SQLITE_ROW ? sqlite3_column_int64(q, 0) : 0;
  sqlite3_finalize(q);
  sqlite3_close(c);
  return v;
}

TEST_F(SearchTest, FilesOfTheEarlierLayoutSearchAsBeforeAndAreUpgraded) {
  const char* formulas[] = {"SELECT Form = \"Task\" & Status = \"Open\"", "SELECT Status = \"\"",
                            "Form = \"memo\"", "SELECT Status != \"Open\" & Form = \"Task\"",
                            "SELECT Size >= 4 & Size < 6"};
  for (Earlier layout : {Earlier::BareValues, Earlier::OneKeyPerItem, Earlier::ListKeysOnly}) {
    std::string name = "old" + std::to_string(static_cast<int>(layout)) + ".qsf";
    int64_t oldLayout = layout == Earlier::ListKeysOnly ? 2 : 0;
    QDBHANDLE db = createAndOpen(name.c_str());
    QNOTEID stub;
    std::vector<QNOTEID> n = indexCorners(db, stub);
    std::vector<std::pair<const char*, Reported>> want;
    for (const char* f : formulas) want.emplace_back(f, searchWith(db, f, 0, 0));
    qcDbClose(db);
    std::string path = data_ + "/" + name;
    makeEarlierLayout(path, layout);
    std::string before = schemaOf(path, "item_vkey");
    ASSERT_EQ(keyLayout(path), oldLayout);

    // read only: left as it is, searched without the index
    ASSERT_EQ(QSFDbOpenExtended(name.c_str(), QDBOPEN_READONLY, 0, nullptr, &db, nullptr, nullptr), 0);
    for (const auto& [f, r] : want) EXPECT_EQ(searchWith(db, f, 0, 0), r) << f << " " << name;
    qcDbClose(db);
    EXPECT_EQ(schemaOf(path, "item_vkey"), before);
    EXPECT_EQ(keyLayout(path), oldLayout);

    // writable: keys rebuilt, the index replaced, the name index gone; notes written after fit in
    ASSERT_EQ(QSFDbOpen(name.c_str(), &db), 0);
    EXPECT_NE(schemaOf(path, "item_vkey").find("(vkey, note_id)"), std::string::npos);
    EXPECT_NE(schemaOf(path, "ikey"), "");
    EXPECT_EQ(keyLayout(path), quillo::store::kItemKeysVersion);
    EXPECT_EQ(schemaOf(path, "item_name"), "");
    EXPECT_EQ(schemaOf(path, "note_class"), "");
    for (const auto& [f, r] : want) EXPECT_EQ(searchWith(db, f, 0, 0), r) << f << " " << name;
    // the second Size item's key is there again: the keys alone tell the range
    std::optional<quillo::store::Judged> judged;
    ASSERT_EQ(quillo::store::judgeFormula(db, formulas[4], judged), 0);
    ASSERT_TRUE(judged);
    EXPECT_EQ(judged->sure.ids, (std::vector<QNOTEID>{n[11], n[14]})) << name;
    EXPECT_FALSE(judged->sure.complement);
    QNOTEID late = addDoc(db, {{"Form", "Task"}, {"Status", "Open"}});
    EXPECT_EQ(searchWith(db, want[0].first, 0, 0).ids, (std::vector<QNOTEID>{n[0], n[1], n[2], n[6], late}));
    qcDbClose(db);
  }
}

// What a formula selects by the note's items alone: the formula computed on the note opened whole.
std::vector<QNOTEID> computedSelection(QDBHANDLE db, const char* formula, const std::vector<QNOTEID>& docs) {
  QMEMHANDLE f = compile(formula);
  QHANDLE c = 0;
  EXPECT_EQ(QSFComputeStart(0, qcMemLock(f), &c), 0) << formula;
  std::vector<QNOTEID> out;
  for (QNOTEID id : docs) {
    QNOTEHANDLE n = 0;
    EXPECT_EQ(QSFNoteOpen(db, id, 0, &n), 0);
    QBOOL selected = 0;
    if (QSFComputeEvaluate(c, n, nullptr, nullptr, &selected, nullptr, nullptr) == 0 && selected)
      out.push_back(id);
    QSFnoteClose(n);
  }
  QSFComputeStop(c);
  qcMemUnlock(f);
  qcMemFree(f);
  return out;
}

// Formulas the keys cannot judge read only the items they name, narrowed by what the keys can judge: the same
// notes as the formula on each whole note, in files whose items are read in each way: few items a note (the
// rows walked), many (the named ones found by their keys), and a file of an earlier layout opened read only
// (every row walked, told apart by its name). Notes alike in their items but not in their times are told
// apart by a formula that reads the times.
TEST_F(SearchTest, FormulasTheKeysCannotJudgeReadOnlyTheItemsTheyName) {
  enum class Shape { FewItems, ManyItems, EarlierLayout };
  for (Shape shape : {Shape::FewItems, Shape::ManyItems, Shape::EarlierLayout}) {
    std::string name = "named" + std::to_string(static_cast<int>(shape)) + ".qsf";
    SCOPED_TRACE(name);
    QDBHANDLE db = createAndOpen(name.c_str());
    QNOTEID stub;
    std::vector<QNOTEID> n = indexCorners(db, stub);
    // two notes of the same items, ten seconds apart
    n.push_back(addDoc(db, {{"Form", "Twin"}, {"Status", "Open"}}));
    ::setenv("QUILLO_CLOCK_OFFSET", "10", 1);
    n.push_back(addDoc(db, {{"Form", "Twin"}, {"Status", "Open"}}));
    ::unsetenv("QUILLO_CLOCK_OFFSET");
    QNOTEHANDLE h = 0;
    ASSERT_EQ(QSFNoteOpen(db, n.back(), 0, &h), 0);
    TIMEDATE created{};
    qcNoteHeaderGet(h, QHDR_CREATED, &created);
    QSFnoteClose(h);
    qcTimeShift(&created, -5, 0, 0, 0, 0, 0);
    char between[80] = {};
    uint16_t len = 0;
    ASSERT_EQ(ConvertTIMEDATEToText(nullptr, nullptr, &created, between, sizeof between, &len), 0);
    std::vector<QNOTEID> docs;
    for (size_t i = 0; i < n.size(); ++i)
      if (i != 7 && i != 8) docs.push_back(n[i]);
    if (shape == Shape::ManyItems)
      for (QNOTEID id : docs) {
        ASSERT_EQ(QSFNoteOpen(db, id, 0, &h), 0);
        for (int k = 0; k < 30; ++k)
          QSFItemSetText(h, ("Filler" + std::to_string(k)).c_str(), "filler text", 0xFFFF);
        ASSERT_EQ(QSFNoteUpdate(h, 0), 0);
        QSFnoteClose(h);
      }
    qcDbClose(db);
    uint16_t options = 0;
    if (shape == Shape::EarlierLayout) {
      makeEarlierLayout(data_ + "/" + name, Earlier::BareValues);
      options = QDBOPEN_READONLY;
    }
    ASSERT_EQ(QSFDbOpenExtended(name.c_str(), options, 0, nullptr, &db, nullptr, nullptr), 0);
    struct Case {
      std::string formula;
      std::vector<size_t> want;
    } cases[] = {
        {"SELECT @Left(Status; 1) = \"O\"", {0, 1, 2, 6, 9, 10, 17, 18}},
        {"SELECT @Left(sTaTuS; 2) = \"op\" & Form = \"Memo\"", {6, 9}},
        {"SELECT @Contains(Status; \"PE\")", {0, 1, 2, 6, 9, 10, 17, 18}},
        {"SELECT @Length(Status) > 4", {2, 10}},
        {"SELECT @IsAvailable(Prio) & !@IsAvailable(Size)", {12, 13, 15, 16}},
        {"SELECT @Elements(Tags) = 2", {11}},
        {"SELECT Size * 2 > 10", {11}},
        {"SELECT @Text(Prio) = \"5\"", {11, 13}},
        {"x := Status; SELECT @Left(x; 1) = \"c\"", {2}},
        {"SELECT Form = \"Twin\" & @Created > @TextToTime(\"" + std::string(between, len) + "\")", {18}},
    };
    for (const auto& c : cases) {
      const char* f = c.formula.c_str();
      std::vector<QNOTEID> want;
      for (size_t i : c.want) want.push_back(n[i]);
      EXPECT_EQ(computedSelection(db, f, docs), want) << f;
      for (uint16_t flags : {uint16_t{0}, uint16_t{QSEARCH_SUMMARY}}) {
        Reported got = searchWith(db, f, flags, 0);
        std::vector<QNOTEID> selected;
        for (size_t i = 0; i < got.ids.size(); ++i)
          if (got.flags[i] & QMATCH_SELECTED) selected.push_back(got.ids[i]);
        EXPECT_EQ(selected, want) << f << " flags " << flags;
      }
    }
    qcDbClose(db);
  }
}

// Formulas that read nothing of a note but its items, which neither the key ranges nor the keys as element
// sets judge, are evaluated note by note on the items they name alone, numbers taken from their keys: the
// same notes as the formula on each whole note, with every kind of note whose key does not spell its item out
// (0 and -0, NaN, a list, two items of the name, a text, an empty list, none at all), a design note and a
// stub.
TEST_F(SearchTest, FormulasOnNumbersReadFromTheirKeysSelectAsOnWholeNotes) {
  QDBHANDLE db = createAndOpen("numbers.qsf");
  std::vector<QNOTEID> docs;
  auto note = [&](const std::function<void(QNOTEHANDLE)>& fill, uint16_t cls = QNOTE_CLASS_DOCUMENT) {
    QNOTEHANDLE n;
    EXPECT_EQ(QSFNoteCreate(db, &n), 0);
    if (cls != QNOTE_CLASS_DOCUMENT) qcNoteHeaderSet(n, QHDR_CLASS, &cls);
    QSFItemSetText(n, "Form", "Task", 0xFFFF);
    fill(n);
    EXPECT_EQ(QSFNoteUpdate(n, 0), 0);
    QNOTEID id;
    qcNoteHeaderGet(n, QHDR_ID, &id);
    QSFnoteClose(n);
    if (cls == QNOTE_CLASS_DOCUMENT) docs.push_back(id);
    return id;
  };
  auto num = [](QNOTEHANDLE n, const char* k, double d) { QSFItemSetNumber(n, k, &d); };
  auto raw = [](QNOTEHANDLE n, const char* k, uint16_t type, const std::vector<uint8_t>& v) {
    QSFItemAppend(n, QITEM_SUMMARY, k, 0xFFFF, type, v.data(), static_cast<uint32_t>(v.size()));
  };
  for (int i = 0; i < 80; ++i)
    note([&](QNOTEHANDLE n) {
      num(n, "Number", i - 20);
      if (i % 10 == 0) num(n, "Other", 2);
    });
  note([&](QNOTEHANDLE n) { num(n, "Number", -0.0); });
  note([&](QNOTEHANDLE n) { num(n, "Number", std::nan("")); });
  note([&](QNOTEHANDLE n) { raw(n, "Number", QTYPE_NUMBER_RANGE, quillo::store::encodeNumbers({1, 9})); });
  note([&](QNOTEHANDLE n) {
    raw(n, "Number", QTYPE_NUMBER, quillo::store::encodeNumbers({2}));
    raw(n, "Number", QTYPE_NUMBER, quillo::store::encodeNumbers({8}));
  });
  note([&](QNOTEHANDLE n) { QSFItemSetText(n, "Number", "5", 0xFFFF); });
  note([&](QNOTEHANDLE n) { raw(n, "Number", QTYPE_NUMBER_RANGE, quillo::store::encodeNumbers({})); });
  note([](QNOTEHANDLE n) { QSFItemSetText(n, "Subject", "no number", 0xFFFF); });
  note([&](QNOTEHANDLE n) { num(n, "Number", 7), num(n, "Other", 2); }, QNOTE_CLASS_FORM);
  QNOTEID gone = note([&](QNOTEHANDLE n) { num(n, "Number", 7); });
  docs.pop_back();
  ASSERT_EQ(QSFNoteDelete(db, gone, 0), 0);
  const char* cases[] = {
      "SELECT @Text(Number) = \"5\"",
      "SELECT @Right(@Text(Number); 1) = \"7\"",
      "SELECT @Text(Number) = \"0\"",
      "SELECT @Text(Number) = \"9\" | @Text(Number) = \"8\"",
      "SELECT @Text(Number) = \"NaN\"",
      "SELECT @Left(@Text(Number); 1) = \"-\"",
      // the notes without the item are selected: every note but those the evaluation rejects
      "SELECT @Text(Number) = \"\"",
      "SELECT !(@Text(Number) = \"3\")",
      // two names, the second on some notes only
      "SELECT @Text(Number * Other) = \"20\"",
      "SELECT @Text(Number) = \"10\" & @Text(Other) = \"2\"",
  };
  for (const char* f : cases) {
    SCOPED_TRACE(f);
    std::string whole = std::string("x := @Modified; ") + f;
    std::vector<QNOTEID> want = computedSelection(db, f, docs);
    EXPECT_FALSE(want.empty());
    for (uint16_t mask : {uint16_t{0}, uint16_t{QNOTE_CLASS_DOCUMENT | QNOTE_CLASS_FORM}})
      for (uint16_t flags : {uint16_t{0}, uint16_t{QSEARCH_SUMMARY}, uint16_t{QSEARCH_STUBS}}) {
        Reported got = searchWith(db, f, flags, mask);
        EXPECT_EQ(got, searchWith(db, whole.c_str(), flags, mask)) << "flags " << flags << " mask " << mask;
        if (mask) continue;
        std::vector<QNOTEID> selected;
        for (size_t i = 0; i < got.ids.size(); ++i)
          if (got.flags[i] & QMATCH_SELECTED) selected.push_back(got.ids[i]);
        EXPECT_EQ(selected, want) << "flags " << flags;
      }
    // judged whole: the formula was evaluated on the named items, no note left to a later evaluation
    std::optional<quillo::store::Judged> judged;
    ASSERT_EQ(quillo::store::judgeFormula(db, f, judged), 0);
    ASSERT_TRUE(judged);
    quillo::store::IdSetCursor sure(judged->sure), maybe(judged->maybe);
    for (QNOTEID id : docs) {
      bool s = sure.has(id), m = maybe.has(id);
      EXPECT_EQ(s, m) << id;
      EXPECT_EQ(s, std::find(want.begin(), want.end(), id) != want.end()) << id;
    }
  }
  qcDbClose(db);
}

}  // namespace
