// Every formula text the suite uses, compiled and evaluated against small in-memory documents.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "formula/formula.h"
#include "testing/pattern.h"
#include "testing/timezone.h"

namespace qf = quillo::formula;

namespace {

// A document as the engine sees it: items in note order, several items of one name joined into one list.
class MemNote : public qf::NoteContext {
 public:
  // The empty document: whatever item a formula asks for is missing.
  MemNote() = default;
  // Pairs are kept just as listed, so a repeated name stays as two separate items until getItem
  // joins them.
  MemNote(std::initializer_list<std::pair<std::string, qf::Value>> items) : items_(items) {}

  // Walks the whole list instead of stopping at the first hit, since a later item of the same
  // folded name may add to the result. A name that is not there gives nullopt, which differs from
  // an item holding an empty text: vector 16 expects @IsAvailable to be true for T("").
  std::optional<qf::Value> getItem(std::string_view name) const override {
    std::optional<qf::Value> out;
    for (const auto& [n, v] : items_) {
      if (!qf::equalsFolded(n, name)) continue;
      if (!out) {
        out = v;
      } else if (out->kind() == v.kind() && v.isText()) {
        // The first hit was copied, and later text entries go behind it: items A = "x" and A = "y"
        // read as the list x, y. A later item of another kind, or one that is not text, is passed
        // over and the value found so far stands.
        std::vector<std::string> joined = out->textList();
        joined.insert(joined.end(), v.textList().begin(), v.textList().end());
        out = qf::Value::texts(std::move(joined));
      }
    }
    return out;
  }
  // Removes all items of the name first and then adds the new one; the other way round would erase
  // the new item too. Afterwards the name has one item, so getItem has no old entries to join, and
  // that item stands at the end of the note.
  void setItem(std::string_view name, const qf::Value& value) override {
    std::erase_if(items_, [&](const auto& item) { return qf::equalsFolded(item.first, name); });
    items_.emplace_back(std::string(name), value);
  }

 private:
  // Holds repeated names and their order, both of which a map keyed by name would lose.
  std::vector<std::pair<std::string, qf::Value>> items_;
};

// The makers T, Ts and N fix the kind of a value in the tables. The kind matters: T("5") and N(5)
// take different branches of the @If in vector 17.
qf::Value T(std::string s) {
  return qf::Value::text(std::move(s));
}
// Puts several entries into one item, unlike several items of one name, which getItem has to join
// first.
qf::Value Ts(std::vector<std::string> v) {
  return qf::Value::texts(std::move(v));
}
qf::Value N(double d) {
  return qf::Value::number(d);
}

struct Case {
  MemNote note;
  // The expected verdict, compared with the selected flag of the evaluation.
  bool selected;
};

struct Vector {
  // A label for failure messages that need not be unique: 6, 16 and 21, for example, stand for
  // more than one formula text.
  int number;
  std::string formula;
  std::vector<Case> cases;
};

// Runs one formula over its documents in the search context.
void checkVector(const Vector& v) {
  // Failures below are reported with this label and the formula text until the function returns.
  SCOPED_TRACE("vector " + std::to_string(v.number) + ": " + v.formula);
  const qf::CompileResult c = qf::compile(v.formula);
  // A fatal failure returns from checkVector alone, so a caller's loop still goes on to the next
  // vector. It also keeps *c.formula from being read after a failed compile.
  ASSERT_TRUE(c.ok()) << c.error.message << " at offset " << c.error.offset;
  for (std::size_t i = 0; i < v.cases.size(); ++i) {
    // evaluate takes a pointer to a changeable note while the vector is const, so it works on a
    // copy. The formula is compiled once for all its documents, so nothing from one evaluation may
    // carry over into the next.
    MemNote note = v.cases[i].note;
    const qf::EvalResult r = qf::evaluate(*c.formula, &note, qf::EvalContext::Search);
    // The verdict is compared only once the evaluation is known to have succeeded.
    ASSERT_EQ(r.status, 0) << "document " << i;
    EXPECT_EQ(r.selected, v.cases[i].selected) << "document " << i;
  }
}

MemNote form(std::string f) {
  return MemNote{{"Form", T(std::move(f))}};
}

std::vector<Case> formCases(const std::string& name) {
  // For "Person" the documents hold "Person", its folded spelling, "Persons" and no Form at all.
  // The first two must be selected; the third shows that the whole text is compared and not a
  // prefix, the fourth that a missing item does not equal the name.
  return {{form(name), true}, {form(qf::fold(name)), true}, {form(name + "s"), false}, {MemNote{}, false}};
}

TEST(FormulaVectors, SelectionsOverDocuments) {
  // hub, hubAny, anySpoke and anyAny cover the four pairings of a name or "-" in the two items.
  // The wanted server stands second in hub's list, so @Member has to look past the first entry.
  const MemNote hub{{"$TITLE", T("CN=Hub/O=Acme")},
                    {"$ReplSrcServers", Ts({"CN=Other/O=Acme", "CN=Spoke/O=Acme"})}};
  const MemNote hubAny{{"$TITLE", T("CN=Hub/O=Acme")}, {"$ReplSrcServers", T("-")}};
  const MemNote anySpoke{{"$TITLE", T("-")}, {"$ReplSrcServers", T("Spoke/Acme")}};
  const MemNote anyAny{{"$TITLE", T("-")}, {"$ReplSrcServers", T("-")}};
  // The server fits but the title does not, so a formula that judged by the server list alone
  // would be caught.
  const MemNote elsewhere{{"$TITLE", T("CN=Else/O=Acme")}, {"$ReplSrcServers", T("CN=Spoke/O=Acme")}};

  // Some expectations are easy to misread. Without a Count item @IsNumber is false, so vectors 17
  // and 19 both compare with the text "5": the = form rejects the empty document, the != form
  // selects it. Vectors 25 and 27 spell the item name FORM and form, so item names must be folded
  // as well as texts. Formulas without SELECT, such as 6 to 9, select by the value of their
  // expression.
  const std::vector<Vector> vectors = {
      {2, "SELECT Form = \"Person\"", formCases("Person")},
      {3,
       "SELECT Form = \"Trace Report\" & Subject = \"Disk full\" | Subject = \"Re: Disk full\"",
       {{MemNote{{"Form", T("Trace Report")}, {"Subject", T("Disk full")}}, true},
        {MemNote{{"Form", T("Trace Report")}, {"Subject", T("Other")}}, false},
        {MemNote{{"Form", T("Memo")}, {"Subject", T("Disk full")}}, false},
        // `&` binds tighter than `|`: any document with the reply subject is selected.
        {MemNote{{"Form", T("Memo")}, {"Subject", T("Re: Disk full")}}, true}}},
      {4,
       "SELECT @Matches(From; \"*ann@example.org*\") & Subject = \"Disk full\" | Subject = \"Re: Disk full\"",
       {{MemNote{{"From", T("Ann <ANN@Example.org>")}, {"Subject", T("Disk full")}}, true},
        {MemNote{{"From", T("bob@example.org")}, {"Subject", T("Disk full")}}, false},
        {MemNote{{"From", T("bob@example.org")}, {"Subject", T("Re: Disk full")}}, true},
        {MemNote{{"From", T("ann@example.org")}, {"Subject", T("Other")}}, false}}},
      {5, "SELECT Form = \"Replication\"", formCases("Replication")},
      {6,
       "@LowerCase(@Name([Abbreviate];$TITLE))=\"hub/acme\"&@Member(\"spoke/"
       "acme\";@LowerCase(@Name([Abbreviate];"
       "$ReplSrcServers)))",
       {{hub, true}, {hubAny, false}, {anySpoke, false}, {elsewhere, false}}},
      // The inserted names in another case still match: texts compare folded.
      {6,
       "@LowerCase(@Name([Abbreviate];$TITLE))=\"Hub/Acme\"&@Member(\"Spoke/"
       "ACME\";@LowerCase(@Name([Abbreviate];"
       "$ReplSrcServers)))",
       {{hub, true}, {elsewhere, false}}},
      {7,
       "@LowerCase(@Name([Abbreviate];$TITLE))=\"hub/acme\"&@Member(\"-\";$ReplSrcServers)",
       {{hubAny, true}, {hub, false}, {anyAny, false}}},
      {8,
       "$TITLE=\"-\"&@Member(\"spoke/acme\";@LowerCase(@Name([Abbreviate];$ReplSrcServers)))",
       {{anySpoke, true}, {anyAny, false}, {hub, false}}},
      {9, "$TITLE=\"-\"&$ReplSrcServers=\"-\"", {{anyAny, true}, {anySpoke, false}, {hubAny, false}}},
      {10, "SELECT Form = \"Server Status Log\"", formCases("Server Status Log")},
      {11, "SELECT Form = \"Statistics Report\"", formCases("Statistics Report")},
      {12, "SELECT Form = \"Parameters Form\"", formCases("Parameters Form")},
      {15, "SELECT Form = \"Monitoring Profile\"", formCases("Monitoring Profile")},
      {16, "SELECT @IsAvailable(Owner)", {{MemNote{{"owner", T("")}}, true}, {form("Memo"), false}}},
      {16, "SELECT !@IsAvailable(Owner)", {{MemNote{{"OWNER", T("x")}}, false}, {form("Memo"), true}}},
      {17,
       "SELECT @If(@IsNumber(Count);Count=5;Count = \"5\")",
       {{MemNote{{"Count", N(5)}}, true},
        {MemNote{{"Count", N(6)}}, false},
        {MemNote{{"Count", T("5")}}, true},
        {MemNote{{"Count", T("6")}}, false},
        {MemNote{}, false}}},
      {18,
       "SELECT (@contains(Subject; \"disk\"))",
       {{MemNote{{"Subject", T("Low DISK space")}}, true}, {MemNote{{"Subject", T("cpu")}}, false}}},
      {18,
       "SELECT (!@contains(Subject; \"disk\"))",
       {{MemNote{{"Subject", T("Low DISK space")}}, false}, {MemNote{{"Subject", T("cpu")}}, true}}},
      {19,
       "SELECT @If(@IsNumber(Count);Count!=5;Count != \"5\")",
       {{MemNote{{"Count", N(5)}}, false},
        {MemNote{{"Count", N(6)}}, true},
        {MemNote{{"Count", T("5")}}, false},
        {MemNote{}, true}}},
      {20, "SELECT Form = \"Statistic Trigger\"", formCases("Statistic Trigger")},
      {21, "(SELECT Form = \"Statistic\")", formCases("Statistic")},
      {21, "(SELECT Form = \"Chart\")", formCases("Chart")},
      {21, "(SELECT Form = \"Report\")", formCases("Report")},
      {22, "SELECT ((Form = \"Server\"))", formCases("Server")},
      {22, "SELECT ((Form = \"Monitoring Parameters\"))", formCases("Monitoring Parameters")},
      {22, "SELECT ((Form = \"Notification Profile\"))", formCases("Notification Profile")},
      {22, "SELECT ((Form = \"Maintenance Profile\"))", formCases("Maintenance Profile")},
      {22, "SELECT ((Form = \"input\"))", formCases("Input")},
      {23,
       "@IsAvailable(Administrator)",
       {{MemNote{{"Administrator", T("CN=Ann/O=Acme")}}, true}, {form("x"), false}}},
      {24, "@IsAvailable(LocalServer)", {{MemNote{{"LocalServer", T("1")}}, true}, {MemNote{}, false}}},
      {24,
       "AppName=\"hvagent\"",
       {{MemNote{{"AppName", T("HVAgent")}}, true}, {MemNote{{"AppName", T("hvstats")}}, false}}},
      {24, "@IsAvailable(Flag)", {{MemNote{{"flag", N(0)}}, true}, {MemNote{}, false}}},
      {25, "SELECT (FORM = \"Publisher Configuration\")", formCases("Publisher Configuration")},
      {26, "@IsAvailable(Members)", {{MemNote{{"Members", Ts({"a", "b"})}}, true}, {MemNote{}, false}}},
      {27, "form = \"Statistic\"", formCases("Statistic")},
      {27, "form = \"Chart\"", formCases("Chart")},
      {27, "form = \"Report\"", formCases("Report")},
      {28, "SELECT Form = \"Parameters\" ", formCases("Parameters")},
      {29,
       "SELECT Form = \"Parameters Form\" & @UpperCase(Category) = @UpperCase(\"Mail\") & "
       "@UpperCase(Parameter) = @UpperCase(\"Send \\\"To\\\"\")",
       {{MemNote{{"Form", T("Parameters Form")}, {"Category", T("mail")}, {"Parameter", T("Send \"To\"")}},
         true},
        {MemNote{{"Form", T("Parameters Form")}, {"Category", T("mail")}, {"Parameter", T("Send To")}},
         false},
        {MemNote{{"Form", T("Parameters Form")}, {"Category", T("Disk")}, {"Parameter", T("Send \"To\"")}},
         false}}},
  };
  for (const Vector& v : vectors) checkVector(v);
}

TEST(FormulaVectors, TriggerFormsInParenthesesWithTrailingBlank) {
  const std::vector<std::string> forms = {"Database Trigger",
                                          "Statistic Trigger",
                                          "Application Trigger",
                                          "File Trigger",
                                          "User Trigger",
                                          "White Space Trigger",
                                          "Document Count Trigger",
                                          "Document Timeout Trigger",
                                          "Database Activity Trigger",
                                          "ACL History Trigger",
                                          "Compound Trigger",
                                          "Availability Trigger",
                                          "Replication Integrity Trigger",
                                          "Replication Readiness Trigger"};
  std::string text = "(SELECT ";
  // The first term goes without the bar, giving (SELECT Form = "Database Trigger" | Form =
  // "Statistic Trigger" and so on.
  for (std::size_t i = 0; i < forms.size(); ++i) text += (i ? " | Form = \"" : "Form = \"") + forms[i] + "\"";
  // The blank after the closing parenthesis is part of the test: the compiler has to accept it.
  text += ") ";
  Vector v{13, text, {}};
  for (const std::string& f : forms) v.cases.push_back({form(f), true});
  // "Trigger" ends all the listed names but is none of them, so a comparison by suffix would fail
  // here.
  v.cases.push_back({form("Trigger"), false});
  v.cases.push_back({form("Mail"), false});
  checkVector(v);
}

TEST(FormulaVectors, CommandFormsSeparatedByTabsAndBlanks) {
  const std::vector<std::string> forms = {"ACL",         "Mail",    "Server",    "Pager",
                                          "Screen",      "Sound",   "Program",   "Move",
                                          "Reboot",      "Agent",   "SNMP Trap", "Recycle",
                                          "New Replica", "NT Log",  "HVConsole", "Move/Remove Document",
                                          "Sleep",       "Restart", "Kill",      "VRX"};
  for (const char* sep : {"\t", " "}) {
    std::string text = "SELECT ";
    for (std::size_t i = 0; i < forms.size(); ++i) {
      // The varied separator stands before terms 4 and 5, "Screen" and "Sound"; the others keep
      // plain blanks. In the first round the text therefore has a tab between "Pager" and the bar,
      // in the second it is blanks throughout, and both must select the same documents.
      if (i) text += (i == 4 || i == 5) ? std::string(sep) + "| " : std::string(" | ");
      text += "Form = \"" + forms[i] + "\"";
    }
    Vector v{14, text, {}};
    for (const std::string& f : forms) v.cases.push_back({form(f), true});
    v.cases.push_back({form("Trigger"), false});
    // Lies between two listed names: longer than "Move", shorter than "Move/Remove Document". It
    // must match neither.
    v.cases.push_back({form("Move/Remove"), false});
    checkVector(v);
  }
}

class FormulaComputeVectors : public ::testing::Test {
 protected:
  // As a member it is built before the test body and destroyed after it, so the zone holds while
  // @Text turns the clock into local date and time.
  hvtest::ScopedTimeZone zone_{"UTC0"};
};

TEST_F(FormulaComputeVectors, UniqueIdIsAssignedAFreshTextEveryTime) {
  // SELECT @All accepts the note, and the FIELD statement then writes the joined text back through
  // MemNote::setItem.
  const qf::CompileResult c = qf::compile("SELECT @All;FIELD UniqueID := @Unique + @Text(@Now)");
  ASSERT_TRUE(c.ok());
  qf::Environment env;
  // 15 December 2026, 13:05:03 UTC.
  env.now = [] { return qf::Time{(13 * 3600 + 5 * 60 + 3) * 100, 739965}; };
  // Twelve digits or capitals, then the date at once, because + joins texts without a blank.
  // 13:05:03 appears as 01:05:03 PM.
  const hvtest::Pattern shape("[0-9A-Z]{12}12/15/2026 01:05:03 PM");
  std::vector<std::string> seen;
  for (int i = 0; i < 3; ++i) {
    // A new note for each round, so an id left by an earlier round cannot pass for a fresh one.
    MemNote note{{"Form", T("Trigger")}};
    const qf::EvalResult r = qf::evaluate(*c.formula, &note, qf::EvalContext::Compute, &env);
    ASSERT_EQ(r.status, 0);
    EXPECT_TRUE(r.selected);
    EXPECT_TRUE(r.modified);
    const std::optional<qf::Value> id = note.getItem("UniqueID");
    // The checks run left to right, so the value is looked into only if the item exists. A failure
    // ends the test, which is why seen surely has three entries after the loop.
    ASSERT_TRUE(id && id->isText() && id->size() == 1);
    EXPECT_TRUE(shape.matches(id->firstText())) << id->firstText();
    seen.push_back(id->firstText());
  }
  // All three pairs are compared, since two unequal neighbours would still allow the first and
  // last to be the same.
  EXPECT_NE(seen[0], seen[1]);
  EXPECT_NE(seen[1], seen[2]);
  EXPECT_NE(seen[0], seen[2]);
}

TEST_F(FormulaComputeVectors, WindowTitleAndVersionFormulas) {
  MemNote doc{{"Subject", T("Disk report")}, {"From", T("CN=Ann Smith/OU=Ops/O=Acme")}};
  // The title joins the subject with the common name alone: the OU and O parts of From must not
  // appear.
  const qf::CompileResult title = qf::compile("Subject + \" (\" + @Name([CN]; From) + \")\"");
  ASSERT_TRUE(title.ok());
  const qf::EvalResult r = qf::evaluate(*title.formula, &doc, qf::EvalContext::Compute);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.value.firstText(), "Disk report (Ann Smith)");

  const qf::CompileResult version = qf::compile("28.01");
  ASSERT_TRUE(version.ok());
  // A bare constant reads no item, so it can be evaluated without a note, in the None context.
  const qf::EvalResult v = qf::evaluate(*version.formula, nullptr, qf::EvalContext::None);
  ASSERT_EQ(v.status, 0);
  // Must hold before the number list is read, as front() needs an entry.
  ASSERT_TRUE(v.value.isNumber());
  EXPECT_DOUBLE_EQ(v.value.numberList().front(), 28.01);
}

}  // namespace
