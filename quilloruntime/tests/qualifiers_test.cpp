// Qualifiers: the base wildcard rule, each kind's rule matching and not matching, ownership of texts, and the
// container's lists and text form.
#include "hvnrt/qualifiers.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "hvnrt/DbQualifiers.h"
#include "hvnrt/ModuleQualifiers.h"
#include "hvnrt/UserQualifiers.h"
#include "hvnrt/ViewQualifiers.h"

namespace {

using Texts = std::vector<std::string>;

// match holds the exact return value expected, 1 or 0, since the tables compare it for equality
// and not just for being nonzero.
struct Case {
  const char* pattern;
  const char* value;
  int match;
};

// The base rule through a kind that adds nothing to it.
struct BaseRule : CQualifier {
  BaseRule() : CQualifier(nullptr) {}
  std::int32_t operator==(CQualifier&) override { return 0; }
  // Forwards to the inherited compare without building an object, so the table sees the plain rule
  // and no kind's additions to it.
  static int test(const std::string& p, const std::string& v) { return compare(p, v); }
};

// A star needs at least one character, so "a*" takes "ab" but not "a", and "*" refuses the empty
// text. The pattern after a star is not looked at: "a*x" takes "abc" although no x follows. Case
// counts here, and an empty pattern takes only an empty value.
TEST(Qualifiers, BaseWildcardRule) {
  const Case cases[] = {
      {"a?c", "abc", 1}, {"a?c", "abcd", 0}, {"a*", "ab", 1},   {"a*", "abc", 1},  {"a*", "a", 0},
      {"a*x", "abc", 1}, {"*", "z", 1},      {"*", "", 0},      {"", "", 1},       {"", "x", 0},
      {"ab", "AB", 0},   {"ab*", "ab", 0},   {"a*b", "a*b", 1}, {"x*", "xy*z", 1}, {"abc", "abd", 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(BaseRule::test(c.pattern, c.value), c.match) << c.pattern << " / " << c.value;
}

// Each kind's rule with the stored qualifier as pattern and a borrowed candidate as value.
template <class Kind>
int matches(const std::string& pattern, std::string value) {
  // The constructor taking a text stores the pattern, while the one taking only nullptr leaves the
  // candidate without a text until SetQualStr lends it one.
  Kind stored(pattern, nullptr);
  Kind candidate(nullptr);
  // The 1 marks the text as borrowed. value is a parameter, so it outlives both local qualifiers
  // and is still there when the candidate is destroyed.
  candidate.SetQualStr(&value, 1);
  // The rule is not symmetrical, so the pattern has to be the object and the value the argument.
  // Swapping them would test "TASKA.EXE" as a pattern, for example.
  return stored.operator==(candidate);
}

// Case is ignored here, but the two path separators stay distinct: "mail\*.qsf" takes
// "MAIL\ann.QSF" and refuses "mail/ann.qsf". "*.*" takes even an empty path, and the extension is
// compared too, so "*.qsf" refuses "mail/ann.box".
TEST(Qualifiers, DatabasePaths) {
  const Case cases[] = {
      {"*.*", "", 1},
      {"*", "x", 1},
      {"*/*", "mail/ann.qsf", 1},
      {"mail\\*.qsf", "MAIL\\ann.QSF", 1},
      {"mail\\*.qsf", "mail/ann.qsf", 0},
      {"x.y.z", "x.y.q", 0},
      {"x.y.z", "X.Y.Z", 1},
      {"names.qsf", "names", 0},
      {"names", "names", 0},
      {"*.qsf", "mail/ann.box", 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(matches<CDbQualifier>(c.pattern, c.value), c.match) << c.pattern << " / " << c.value;
}

// Directories on either side do not count, with backslashes or slashes: "task*" takes
// "D:\bin\taskb". Unlike the database and view kinds, a lone star refuses an empty name.
TEST(Qualifiers, ProgramNames) {
  const Case cases[] = {
      {"c:\\prog\\taska.exe", "TASKA.EXE", 1},
      {"task*", "D:\\bin\\taskb", 1},
      {"nhvagent", "/opt/halvern/bin/nhvagent", 1},
      {"*", "", 0},
      {"*", "qrouter", 1},
      {"taska", "taskb", 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(matches<CModuleQualifier>(c.pattern, c.value), c.match) << c.pattern << " / " << c.value;
}

// A pattern without a star has to cover the whole name, so "($All)" refuses "($All2)". A lone star
// takes the empty name as well.
TEST(Qualifiers, ViewNames) {
  const Case cases[] = {
      {"*", "", 1}, {"($All)", "($ALL)", 1}, {"($All)", "($All2)", 0}, {"Main*", "main view", 1}};
  for (const Case& c : cases)
    EXPECT_EQ(matches<CViewQualifier>(c.pattern, c.value), c.match) << c.pattern << " / " << c.value;
}

TEST(Qualifiers, UserNames) {
  const Case cases[] = {
      {"*/*", "", 1},
      {"CN=User One/O=Org", "cn=user one/o=org", 1},
      {"CN=User One/O=Org", "CN=User Two/O=Org", 0},
      {"*/O=Org", "CN=A/O=Org", 1},
      {"*/O=Org", "CN=A Much Longer User Name/O=Org", 1},
      {"*/O=Org", "O=Org", 0},
      {"*/O=Org", "CN=A/O=Other", 0},
      {"User*", "User Two/O=Org", 1},
      {"User*", "Admin/O=Org", 0},
      {"U*One", "Uwe Two/O=Org", 1},
      {"CN=*/OU=Sales/*", "CN=Ann/OU=Sales/O=Org", 1},
      {"CN=*/OU=Sales/*", "CN=Ann/OU=Support/O=Org", 0},
      {"*/OU=Sales*/O=Org", "CN=Ann/OU=Sales/OU=East/O=Org", 1},
      {"*/OU=Sales*/O=Org", "CN=Ann/OU=Sales/O=Other", 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(matches<CUserQualifier>(c.pattern, c.value), c.match) << c.pattern << " / " << c.value;
}

// This kind adds "#" for a digit, so "x#" takes "x7" and refuses "xy". Its lone star also takes
// the empty text, which the base rule does not.
TEST(Qualifiers, FreeText) {
  const Case cases[] = {{"*.doc", "report.DOC", 1},
                        {"x#", "x7", 1},
                        {"x#", "xy", 0},
                        {"*", "", 1},
                        {"acme.?om", "ACME.COM", 1}};
  for (const Case& c : cases)
    EXPECT_EQ(matches<CMiscStrQualifier>(c.pattern, c.value), c.match) << c.pattern << " / " << c.value;
}

TEST(Qualifiers, OnlyTextQualifiersWithTextsMatch) {
  CViewQualifier everything("*", nullptr);
  CViewQualifier noText(nullptr);
  CDbQualifier number(nullptr);
  // A qualifier built from a number instead of a text. GetQualStr still writes it as "42", but
  // that written form does not make it match.
  struct Number : CQualifier {
    Number() : CQualifier(42, nullptr) {}
    std::int32_t operator==(CQualifier&) override { return 0; }
  } fortyTwo;
  // Even a pattern that takes an empty view name refuses a qualifier with no text at all, so
  // having no text and having an empty text are different states.
  EXPECT_EQ(everything.operator==(noText), 0);
  EXPECT_EQ(everything.operator==(fortyTwo), 0);
  EXPECT_EQ(fortyTwo.GetQualStr(), "42");
  // Only the other's text is read, whatever its kind.
  CMiscStrQualifier misc("anything", nullptr);
  EXPECT_EQ(everything.operator==(misc), 1);
}

// The change of case happens when the text is stored: module, user and free texts go to lower case
// and views to upper. Database paths are kept as given, although their matching ignores case.
TEST(Qualifiers, TextsKeepTheirKindsCase) {
  EXPECT_EQ(CModuleQualifier("TaskA", nullptr).GetQualStr(), "taska");
  EXPECT_EQ(CViewQualifier("Main View", nullptr).GetQualStr(), "MAIN VIEW");
  EXPECT_EQ(CUserQualifier("CN=Ann/O=Org", nullptr).GetQualStr(), "cn=ann/o=org");
  EXPECT_EQ(CMiscStrQualifier("ACME.com", nullptr).GetQualStr(), "acme.com");
  EXPECT_EQ(CDbQualifier("Mail\\Ann.QSF", nullptr).GetQualStr(), "Mail\\Ann.QSF");
}

TEST(Qualifiers, OwnedAndBorrowedTexts) {
  std::string record = "names.qsf";
  {
    // The inner block ends the qualifier's life before record is checked. record is a local
    // string, so a qualifier that deleted a borrowed text would break here.
    CDbQualifier borrowing(nullptr);
    borrowing.SetQualStr(&record, 1);
    EXPECT_EQ(borrowing.GetQualStr(), "names.qsf");
  }
  EXPECT_EQ(record, "names.qsf");  // still the record's, still alive
  CDbQualifier owning(nullptr);
  // The 0 hands the heap string over to the qualifier, which must then release it when it is
  // replaced or when the qualifier dies.
  owning.SetQualStr(new std::string("first.qsf"), 0);
  owning.SetQualStr(new std::string("second.qsf"), 0);  // the first text is released, not leaked
  CDbQualifier copy(owning);
  // Replacing the source's text after the copy shows that the copy holds its own string. With a
  // shared pointer, copy would now read released memory.
  owning.SetQualStr(&record, 1);
  EXPECT_EQ(copy.GetQualStr(), "second.qsf");
  CDbQualifier assigned(nullptr);
  // Assignment has to duplicate the text as well, because copy and assigned are both destroyed at
  // the end of the test and each releases what it owns.
  assigned = copy;
  EXPECT_EQ(assigned.GetQualStr(), "second.qsf");
}

TEST(QualifierContainer, EmptyListsLetEverythingPass) {
  Texts db, module, user, view, misc;
  CQualifierContainer c(&db, &module, &user, &view, &misc, nullptr);
  EXPECT_EQ(c.Container2Str('|'), "*|*/*|*.*|*|*");
  // The defaults go into the container only; the caller's vectors must stay empty.
  for (const Texts* t : {&db, &module, &user, &view, &misc}) EXPECT_TRUE(t->empty());

  std::string value = "mail/ann.qsf", none;
  CDbQualifier path(nullptr);
  path.SetQualStr(&value, 1);
  EXPECT_EQ(c.TestQualifier(HVQUAL_DBPATH, &path), 1);
  CModuleQualifier program(nullptr);
  // none is an empty string, so the candidate does have a text, and the answer comes from the
  // kind's rule and not from a missing text.
  program.SetQualStr(&none, 1);
  // The program kind's "*" does not take an empty program name.
  EXPECT_EQ(c.TestQualifier(HVQUAL_MODULE, &program), 0);
  CUserQualifier user1(nullptr);
  user1.SetQualStr(&none, 1);
  EXPECT_EQ(c.TestQualifier(HVQUAL_USER, &user1), 1);
}

TEST(QualifierContainer, ListsOfTheDefinition) {
  Texts db = {"mail\\*.qsf", "", "names.qsf"}, module = {"nrouter"}, user = {"*/O=Acme"}, view = {"($All)"},
        misc = {"*.doc", "*.xls"};
  CQualifierContainer c(&db, &module, &user, &view, &misc, nullptr);
  // Each list reads newest first, so in reverse order of the definition; an empty text took the default.
  EXPECT_EQ(c.Qual2Str(HVQUAL_DBPATH), "names.qsf\x1a*.*\x1amail\\*.qsf");
  EXPECT_EQ(c.Container2Str('|'), "nrouter|*/o=acme|names.qsf\x1a*.*\x1amail\\*.qsf|($ALL)|*.xls\x1a*.doc");

  const struct {
    const char* list;
    std::string value;
    int pass;
  } cases[] = {
      {HVQUAL_MODULE, "/opt/bin/nrouter", 1},
      {HVQUAL_MODULE, "nserver", 0},
      {HVQUAL_USER, "CN=Ann/O=Acme", 1},
      {HVQUAL_USER, "CN=Ann/O=Other", 0},
      {HVQUAL_VIEW, "($all)", 1},
      {HVQUAL_VIEW, "($Inbox)", 0},
      {HVQUAL_MISC, "budget.XLS", 1},
      {HVQUAL_MISC, "budget.pdf", 0},
      {HVQUAL_DBPATH, "other.box", 1},
      {"Nothing", "x", 0},
  };
  // "other.box" passes only through the "*.*" that stands for the empty database entry, as neither
  // named path takes it. A list name the container does not know gives 0 and no error.
  for (const auto& k : cases) {
    // SetQualStr takes the address of a string it could change, so each round lends it a copy of
    // the constant table entry.
    std::string value = k.value;
    // One kind of candidate serves all lists, because the stored qualifier's rule decides and
    // reads only the candidate's text.
    CMiscStrQualifier candidate(nullptr);
    candidate.SetQualStr(&value, 1);
    // The same list asked twice: its cursor starts over each time.
    EXPECT_EQ(c.TestQualifier(k.list, &candidate), k.pass) << k.list << " " << k.value;
    EXPECT_EQ(c.TestQualifier(k.list, &candidate), k.pass) << k.list << " " << k.value;
  }
}

TEST(QualifierContainer, BuiltByHand) {
  CQualifierContainer c(nullptr);
  // Built without vectors, the container gets no defaults: five empty lists joined by four
  // separators.
  EXPECT_EQ(c.Container2Str('|'), "||||");
  c.AddQualifier(HVQUAL_VIEW, new CViewQualifier("A", nullptr));
  c.AddQualifier(HVQUAL_VIEW, new CViewQualifier("B", nullptr));
  // The literal is split after \x1a because "A" is a hexadecimal digit and would otherwise be read
  // as part of the escape.
  EXPECT_EQ(c.Qual2Str(HVQUAL_VIEW),
            "B\x1a"
            "A");
  EXPECT_EQ(c.Qual2Str(HVQUAL_MODULE), "");
  EXPECT_EQ(c.Container2Str(';'),
            ";;;B\x1a"
            "A;");
  std::string value = "x";
  CViewQualifier candidate(nullptr);
  candidate.SetQualStr(&value, 1);
  // An empty list lets nothing pass here, in contrast to an empty vector given to the other
  // constructor, which becomes a default entry.
  EXPECT_EQ(c.TestQualifier(HVQUAL_MODULE, &candidate), 0);
  EXPECT_EQ(c.TestQualifier(HVQUAL_VIEW, nullptr), 0);
}

}  // namespace
