// The formula engine: precedence, list semantics, @functions, statements and contexts, errors, compiled form.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "formula/formula.h"
#include "os/text.h"
#include "testing/pattern.h"
#include "testing/timezone.h"

namespace qf = quillo::formula;

namespace {

// An in-memory document for the evaluator. Names are matched through equalsFolded, so "Count" and
// "count" reach the same item, and the writes counter lets a test tell a changed note from one
// that was only read.
class MemNote : public qf::NoteContext {
 public:
  MemNote() = default;
  // Items given here go straight into items_ without setItem, so writes stays 0. Tests that expect
  // zero writes must fill their note this way.
  MemNote(std::initializer_list<std::pair<std::string, qf::Value>> items) : items_(items) {}

  std::optional<qf::Value> getItem(std::string_view name) const override {
    for (const auto& [n, v] : items_)
      if (qf::equalsFolded(n, name)) return v;
    return std::nullopt;
  }
  // Matching items are erased before the new one is appended, so a name has one item at most
  // afterwards. The item moves to the end and takes the spelling of the latest write.
  void setItem(std::string_view name, const qf::Value& value) override {
    std::erase_if(items_, [&](const auto& item) { return qf::equalsFolded(item.first, name); });
    items_.emplace_back(std::string(name), value);
    // Calls made by a test count as well as those made by the evaluator.
    ++writes;
  }
  qf::Time created() const override { return created_; }
  qf::Time modified() const override { return modified_; }
  std::string dbServer() const override { return "CN=Hub/O=Acme"; }
  std::string dbPath() const override { return "halvern/stats.qsf"; }

  // Lends its items to the evaluator (as a search's context of the items it read does) when set.
  const qf::Value* itemValue(std::string_view name) const override {
    // The returned pointer refers into items_, so it holds only until the next setItem. With lend
    // off the null result leaves the evaluator with getItem, which returns a copy; tests run both
    // ways to compare them.
    if (lend)
      for (const auto& [n, v] : items_)
        if (qf::equalsFolded(n, name)) return &v;
    return nullptr;
  }

  qf::Time created_{};
  qf::Time modified_{};
  int writes = 0;
  bool lend = false;

 private:
  std::vector<std::pair<std::string, qf::Value>> items_;
};

// T, Ts, N and Ns are plain functions, not overloads of one name, because the list comparison test
// passes Ns and Ts as arguments to build values from raw vectors.
qf::Value T(std::string s) {
  return qf::Value::text(std::move(s));
}
qf::Value Ts(std::vector<std::string> v) {
  return qf::Value::texts(std::move(v));
}
qf::Value N(double d) {
  return qf::Value::number(d);
}
qf::Value Ns(std::vector<double> v) {
  return qf::Value::numbers(std::move(v));
}

// Compiles and evaluates in one step. The default is the Search context, where FIELD leaves the
// note as it was, so formulas can share a note without affecting each other.
qf::EvalResult run(const std::string& text, qf::NoteContext* note = nullptr,
                   qf::EvalContext ctx = qf::EvalContext::Search, const qf::Environment* env = nullptr) {
  const qf::CompileResult c = qf::compile(text);
  EXPECT_TRUE(c.ok()) << text << ": " << c.error.message << " at " << c.error.offset;
  // A formula that fails to compile is recorded as a test failure, then reported as a syntax
  // status, so the caller goes on without dereferencing an absent formula.
  if (!c.ok()) return qf::EvalResult{qf::kErrSyntax, {}, false, false, {}};
  return qf::evaluate(*c.formula, note, ctx, env);
}

// The formula is a std::string rather than a char pointer because some cases are built at run time
// by repeat().
struct ValueCase {
  std::string formula;
  qf::Value expected;
};

// Runs each case against the same note and environment. The trace names the formula, since a
// failure line inside this helper would not show which table entry was at fault.
void checkValues(const std::vector<ValueCase>& cases, qf::NoteContext* note = nullptr,
                 const qf::Environment* env = nullptr) {
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.formula);
    const qf::EvalResult r = run(c.formula, note, qf::EvalContext::Search, env);
    // A failed ASSERT returns from this helper only: the remaining cases of the table are skipped,
    // but the calling test carries on.
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.value, c.expected) << "got " << ::testing::PrintToString(r.value.asTexts());
  }
}

// Runs with TZ=UTC so that time texts are the same on every machine.
class FormulaTime : public ::testing::Test {
 protected:
  // Held as a fixture member, so the zone is in force before the test body starts and lasts until
  // the fixture is destroyed.
  hvtest::ScopedTimeZone zone_{"UTC0"};
};

// The operands are chosen so that a wrong grouping changes the answer. 12 / 3 / 2 is 2 from the
// left but 8 from the right; -2:3 * 2 negates the whole list, giving -4:-6, where a tighter minus
// would give -4:6; !1 = 2 is !(1 = 2), which is 1, while (!1) = 2 would be 0.
TEST(FormulaPrecedence, OperatorsBindAsDocumented) {
  checkValues({
      {"1 + 2 * 3", N(7)},
      {"2 * (3 + 4)", N(14)},
      {"10 - 4 - 3", N(3)},
      {"12 / 3 / 2", N(2)},
      // `:` binds tighter than unary minus and the arithmetic operators.
      {"-2:3 * 2", Ns({-4, -6})},
      {"1:2 + 10", Ns({11, 12})},
      // `&` binds tighter than `|`.
      {"@True | @False & @False", N(1)},
      {"@False & @False | @True", N(1)},
      // `!` is looser than the comparisons and tighter than `&`.
      {"!1 = 2", N(1)},
      {"!0 & 0", N(0)},
      {"1 + 1 = 2 & 3 > 2", N(1)},
      {"--3", N(3)},
  });
}

// In 1:2:3 + 10:20 the pairs are 1+10, 2+20 and 3+20, the last 20 being used again for the third
// element. A missing item reads as one empty text, so Missing : "x" has two elements.
TEST(FormulaLists, ArithmeticPairsByPositionRepeatingTheShorterLast) {
  checkValues({
      {"1:2:3 + 10:20", Ns({11, 22, 23})},
      {"10:20 - 1", Ns({9, 19})},
      {"2 * 1:2:3", Ns({2, 4, 6})},
      {"\"a\":\"b\" + \"x\"", Ts({"ax", "bx"})},
      {"\"a\" : \"b\" : \"c\"", Ts({"a", "b", "c"})},
      {"Missing : \"x\"", Ts({"", "x"})},
  });
}

// The exception to the any-pair rule is !=, which is the negation of = over the whole lists. 1:2
// != 2:9 gives 0 although 1 differs from 2, because the pair 2 and 2 is equal; 1:2 != 3:4 gives 1
// because no pair is.
TEST(FormulaLists, ComparisonsHoldWhenAnyPairHolds) {
  checkValues({
      {"1:2:3 = 3:4", N(1)},
      {"1:2 = 3:4", N(0)},
      {"1:2 != 3:4", N(1)},
      {"1:2 != 2:9", N(0)},
      {"1:5 < 2", N(1)},
      {"5:6 < 2", N(0)},
      {"5:6 >= 6", N(1)},
      {"3 <= 2:1", N(0)},
      {"\"b\":\"c\" > \"A\"", N(1)},
      // Elements of different kinds are never equal, less or greater.
      {"1 = \"1\"", N(0)},
      {"1 != \"1\"", N(1)},
      {"1 < \"2\"", N(0)},
  });
}

// Of the arithmetic operators tried here on two texts, + joins them while - is refused. Numbers
// are not turned into texts to make a mixed operation work.
TEST(FormulaLists, MixedKindsAreATypeError) {
  for (const char* f : {"\"a\" : 1", "1 + \"a\"", "\"a\" - \"b\"", "\"a\" * 2", "-\"a\"", "@Now * 2"}) {
    SCOPED_TRACE(f);
    EXPECT_EQ(run(f).status, qf::kErrDataType);
  }
  // Division by zero has its own status, apart from the type error. One bad pair fails the whole
  // list: in 1:2 / 1:0 the first quotient is fine, but 2 / 0 ends the evaluation.
  EXPECT_EQ(run("1 / 0").status, qf::kErrEval);
  EXPECT_EQ(run("1:2 / 1:0").status, qf::kErrEval);
}

// Order is folded as well as equality: "a" < "B" holds although the byte for a is larger than the
// byte for B. Some literals are split in two because a C++ hex escape takes in all hex digits that
// follow, so \x89 directly before COLE would swallow the C.
TEST(FormulaText, ComparisonsFoldCase) {
  checkValues({
      {"\"Person\" = \"PERSON\"", N(1)},
      {"\"\xC3\x89"
       "COLE\" = \"\xC3\xA9"
       "cole\"",
       N(1)},                                 // É / é (Latin-1 Supplement)
      {"\"\xC5\x81\" = \"\xC5\x82\"", N(1)},  // Ł / ł (Latin Extended-A)
      {"\"\xC5\xB8\" = \"\xC3\xBF\"", N(1)},  // Ÿ / ÿ
      {"\"\xCE\xA9\" = \"\xCF\x89\"", N(0)},  // Ω / ω: outside the table, compared as they are
      {"\"a\" < \"B\"", N(1)},
      {"\"apple\" != \"APPLE\"", N(0)},
  });
}

// Lengths and cuts count characters, not bytes, so "héllo" has length 5 and its first two
// characters take three bytes. @Trim drops elements that end up empty, but a value with nothing
// left stays one empty text. With a text as second argument, @Left stops at the first separator
// and @Right starts after the last. The count 1E308 * 10 - 1E308 * 10 is infinity minus infinity,
// a NaN, and cuts nothing out.
TEST(FormulaFunctions, TextFamily) {
  MemNote note{{"Names", Ts({"  Ann  ", "", "Bob   Smith"})}};
  checkValues(
      {
          {"@LowerCase(\"\xC3\x84"
           "bC\":\"X\")",
           Ts({"\xC3\xA4"
               "bc",
               "x"})},
          {"@UpperCase(\"stra\xC3\x9F"
           "e \xC3\xA9\xC5\x82\")",
           T("STRA\xC3\x9F"
             "E \xC3\x89\xC5\x81")},
          {"@Trim(Names)", Ts({"Ann", "Bob Smith"})},
          {"@Trim(\"   \")", T("")},
          {"@Length(\"h\xC3\xA9llo\":\"\")", Ns({5, 0})},
          {"@Elements(\"\")", N(0)},
          {"@Elements(Missing)", N(0)},
          {"@Elements(\"a\":\"b\":\"c\")", N(3)},
          {"@Elements(1:2)", N(2)},
          {"@Left(\"Hello\"; 2)", T("He")},
          {"@Right(\"Hello\"; 3)", T("llo")},
          {"@Left(\"h\xC3\xA9llo\"; 2)", T("h\xC3\xA9")},
          {"@Left(\"Hi\"; 10)", T("Hi")},
          {"@Left(\"Hi\"; -1)", T("")},
          {"@Right(\"Hi\"; 1E308 * 10 - 1E308 * 10)", T("")},
          {"@Left(\"a=b=c\"; \"=\")", T("a")},
          {"@Right(\"a=b=c\"; \"=\")", T("c")},
          {"@Left(\"abc\"; \"x\")", T("")},
          {"@Right(\"ab\":\"xyz\"; 1)", Ts({"b", "z"})},
          {"@Text(1.5:150:1.5E20:0.001:(-2))", Ts({"1.5", "150", "1.5E+20", "0.001", "-2"})},
          {"@Text(\"same\")", T("same")},
          {"@TextToNumber(\"12\":\" 3.5 \":\"-1E3\")", Ns({12, 3.5, -1000})},
      },
      &note);
  // The texts "nan" and "inf" are refused although C's strtod would read them as numbers. A number
  // passed to @TextToNumber is refused too, not passed through, unlike a text passed to @Text.
  for (const char* f :
       {"@TextToNumber(\"12x\")", "@TextToNumber(\"\")", "@TextToNumber(\"nan\")", "@TextToNumber(\"inf\")",
        "@TextToNumber(5)", "@LowerCase(1)", "@Trim(2)", "@Length(1:2)", "@Left(\"a\"; @Now)"}) {
    SCOPED_TRACE(f);
    EXPECT_EQ(run(f, &note).status, qf::kErrDataType);
  }
}

// Literal operands are read in place: each formula gives what it gives with its literals taken from items
// instead (value, selection, status and the work charged), for single values, lists, empty texts and
// counts past the ends.
TEST(FormulaFunctions, LiteralOperandsGiveWhatTheirValuesGive) {
  // Each pair is the same formula twice, first with literals and then with the same values read
  // from items. Counts, separators and compared texts all take their turn, with the literal on
  // either side of the comparison.
  const std::pair<const char*, const char*> pairs[] = {
      {"@Right(@Text(X); 1) = \"7\"", "@Right(@Text(X); One) = Seven"},
      {"\"7\" = @Right(@Text(X); 1)", "Seven = @Right(@Text(X); One)"},
      {"@Left(@Text(X); 10)", "@Left(@Text(X); Ten)"},
      {"@Right(@Text(X); -2)", "@Right(@Text(X); -Two)"},
      {"@Left(@Text(X); 0)", "@Left(@Text(X); Zero)"},
      {"@Right(@Text(X); \".\")", "@Right(@Text(X); Dot)"},
      {"@Right(X; 1) = \"7\"", "@Right(X; One) = Seven"},
      {"@Left(X; 2)", "@Left(X; Two)"},
      {"X != \"7\"", "X != Seven"},
      {"X < \"b\"", "X < Bee"},
      {"\"b\" >= X", "Bee >= X"},
      {"X = \"\"", "X = Empty"},
      {"\"\" != \"\"", "Empty != Empty"},
  };
  // The values cover both kinds, lists, a two-byte character and an empty text. The nullopt entry
  // leaves X out of the note, so it reads as a missing item.
  const std::optional<qf::Value> xs[] = {N(17),
                                         N(1.5),
                                         N(-3),
                                         Ns({7, 27, 3}),
                                         T("A7"),
                                         T("B"),
                                         T(""),
                                         Ts({"b", "7"}),
                                         T("h\xC3\xA9"
                                           "7"),
                                         std::nullopt};
  for (const auto& [literal, items] : pairs) {
    for (std::size_t i = 0; i < std::size(xs); ++i) {
      SCOPED_TRACE(std::string(literal) + ", x " + std::to_string(i));
      // A new note for each round keeps an X from the round before out of the nullopt case.
      MemNote note{{"One", N(1)},     {"Two", N(2)},   {"Ten", N(10)},   {"Zero", N(0)},
                   {"Seven", T("7")}, {"Bee", T("b")}, {"Empty", T("")}, {"Dot", T(".")}};
      if (xs[i]) note.setItem("X", *xs[i]);
      const qf::EvalResult a = run(literal, &note), b = run(items, &note);
      // The two statuses are compared with each other, not with 0, since some combinations must
      // fail. @Left(X; 2) with X = 17 cuts a number, and both forms have to refuse it alike.
      EXPECT_EQ(a.status, b.status);
      EXPECT_EQ(a.value, b.value);
      EXPECT_EQ(a.selected, b.selected);
      // Work has to match as well because evaluation is cut off at a work bound: a cheaper literal
      // form could succeed where the item form runs out.
      EXPECT_EQ(a.work, b.work);
    }
  }
  // and the values themselves, where the short ways are taken
  MemNote note{{"X", N(17)}, {"Y", T("a")}};
  // The loop above would also pass if both forms were wrong in the same way, so these cases state
  // the results outright. With X = 17, @Text gives "17" and its last character is "7".
  checkValues({{"@Right(@Text(X); 1) = \"7\"", N(1)},
               {"@Right(@Text(X); 5)", T("17")},
               {"@Left(@Text(X); -1)", T("")},
               {"Y = \"A\"", N(1)},
               {"Y != \"A\"", N(0)},
               {"\"B\" > Y", N(1)}},
              &note);
}

// A list argument holds when one combination of elements does, as "b" and "B" do in the second
// case. @Matches must cover the whole text, so "a?" does not match "abc". Escapes pass through two
// levels: four backslashes in C++ are two in the formula and one in the pattern, where that one
// makes the star an ordinary character.
TEST(FormulaFunctions, SearchFamilyIsFolded) {
  checkValues({
      {"@Contains(\"Hello World\"; \"WORLD\")", N(1)},
      {"@Contains(\"a\":\"b\"; \"x\":\"B\")", N(1)},
      {"@Contains(\"abc\"; \"abcd\")", N(0)},
      {"@Begins(\"Hello\"; \"he\")", N(1)},
      {"@Begins(\"Hello\"; \"lo\")", N(0)},
      {"@Ends(\"Hello\"; \"LO\")", N(1)},
      {"@Ends(\"Hello\"; \"he\")", N(0)},
      {"@Matches(\"user@Example.org\"; \"*@example.org*\")", N(1)},
      {"@Matches(\"abc\"; \"a?c\")", N(1)},
      {"@Matches(\"abc\"; \"a?\")", N(0)},
      {"@Matches(\"abc\"; \"*\")", N(1)},
      {"@Matches(\"\"; \"?\")", N(0)},
      {"@Matches(\"a*c\"; \"a\\\\*c\")", N(1)},
      {"@Matches(\"abc\"; \"a\\\\*c\")", N(0)},
      {"@Matches(\"mississippi\"; \"*iss*ppi\")", N(1)},
      {"@Matches(\"x\":\"abc\"; \"A*\")", N(1)},
  });
  EXPECT_EQ(run("@Contains(1; \"1\")").status, qf::kErrDataType);
  EXPECT_EQ(run("@Matches(\"1\"; 1)").status, qf::kErrDataType);
}

// @Member gives a position counted from 1, with 0 for absent; for "c":"a" in "a":"b":"c" it gives
// 3, the place of "c", not 1. @IsMember asks for all elements of the first list, so "a":"d" fails
// on "d", where = would hold on "a" alone. Elements of different kinds do not match: "2" is not in
// 1:2.
TEST(FormulaFunctions, MembershipFamily) {
  checkValues({
      {"@Member(\"b\"; \"a\":\"B\":\"c\")", N(2)},
      {"@Member(\"z\"; \"a\")", N(0)},
      {"@Member(\"c\":\"a\"; \"a\":\"b\":\"c\")", N(3)},
      {"@Member(2; 1:2)", N(2)},
      {"@Member(\"2\"; 1:2)", N(0)},
      {"@IsMember(\"a\":\"c\"; \"A\":\"b\":\"C\")", N(1)},
      {"@IsMember(\"a\":\"d\"; \"a\":\"b\")", N(0)},
  });
}

// [Canonicalize] labels the parts by position: the first is CN, the last O and those between OU,
// except that the US ending a four-part name becomes C. A name without a slash is left as it is.
// [OU1] is the unit nearest the common name, Sales in Sales/East. Keywords are matched without
// regard to case, and lists are handled element by element.
TEST(FormulaFunctions, NameFamily) {
  checkValues({
      {"@Name([CN]; \"CN=Ann Smith/OU=Sales/O=Acme/C=US\")", T("Ann Smith")},
      {"@Name([O]; \"CN=Ann Smith/OU=Sales/O=Acme/C=US\")", T("Acme")},
      {"@Name([OU1]; \"CN=Ann Smith/OU=Sales/OU=East/O=Acme\")", T("Sales")},
      {"@Name([C]; \"CN=Ann Smith/OU=Sales/O=Acme/C=US\")", T("US")},
      {"@name([abbreviate]; \"CN=Ann Smith/OU=Sales/O=Acme/C=US\")", T("Ann Smith/Sales/Acme/US")},
      {"@Name([Canonicalize]; \"Ann Smith/Sales/Acme/US\")", T("CN=Ann Smith/OU=Sales/O=Acme/C=US")},
      {"@Name([Canonicalize]; \"Hub/Acme\")", T("CN=Hub/O=Acme")},
      {"@Name([Canonicalize]; \"Ann/Sales/Acme\")", T("CN=Ann/OU=Sales/O=Acme")},
      {"@Name([Canonicalize]; \"Ann\")", T("Ann")},
      {"@Name([Canonicalize]; \"ann@example.org\")", T("ann@example.org")},
      {"@Name([CN]; \"Ann\")", T("Ann")},
      {"@Name([O]; \"Ann\")", T("")},
      {"@Name([O]; \"Hub/Acme\")", T("Acme")},
      {"@Name([Abbreviate]; \"CN=A/O=X\":\"-\":\"\")", Ts({"A/X", "-", ""})},
  });
  EXPECT_EQ(run("@Name([CN]; 5)").status, qf::kErrDataType);
}

// A missing item reads as an empty text, so @IsText(Missing) is 1 and @IsNumber(Missing) is 0;
// only @IsAvailable and @IsUnavailable tell it from an item that is really empty. @If takes
// condition and value in turn, and a final value for when no condition holds.
TEST(FormulaFunctions, KindsConditionsAndConstants) {
  MemNote note{{"Count", N(3)}, {"Subject", T("x")}};
  checkValues(
      {
          {"@IsNumber(Count)", N(1)},
          {"@IsText(Count)", N(0)},
          {"@IsText(Missing)", N(1)},
          {"@IsNumber(Missing)", N(0)},
          {"@IsTime(@Now)", N(1)},
          {"@IsTime(Subject)", N(0)},
          {"@IsAvailable(count)", N(1)},
          {"@IsUnavailable(Count)", N(0)},
          {"@IsUnavailable(Missing)", N(1)},
          {"@If(0; \"a\"; 1; \"b\"; \"c\")", T("b")},
          {"@If(0; \"a\"; 0; \"b\"; \"c\")", T("c")},
          {"@If(Count = 3; Count * 2; \"no\")", N(6)},
          // Only the chosen branch is evaluated: the other would be an error.
          {"@If(1; \"ok\"; 1 / 0)", T("ok")},
          {"@All", N(1)},
          {"@True", N(1)},
          {"@False()", N(0)},
      },
      &note);
}

// @UserName is answered by the environment and @DbName by the note, as a list of server and path.
TEST(FormulaFunctions, IdentityAndDatabaseComeFromTheirSources) {
  MemNote note;
  qf::Environment env;
  env.userName = "CN=Ann/O=Acme";
  checkValues({{"@UserName", T("CN=Ann/O=Acme")}, {"@DbName", Ts({"CN=Hub/O=Acme", "halvern/stats.qsf"})}},
              &note, &env);
  // With neither a note nor an environment, @DbName still has two elements, so formulas that pick
  // the path by position keep their shape.
  checkValues({{"@DbName", Ts({"", ""})}});
}

// The values are made in a tight loop, so an id drawn from a clock in seconds alone would repeat.
// The set drops duplicates, and its final size must equal the number of calls.
TEST(FormulaFunctions, UniqueTextsDifferAndHaveTheirShape) {
  std::set<std::string> seen;
  const hvtest::Pattern shape("[0-9A-Z]{12}");
  for (int i = 0; i < 3000; ++i) {
    const qf::EvalResult r = run("@Unique");
    ASSERT_EQ(r.status, 0);
    ASSERT_TRUE(shape.matches(r.value.firstText())) << r.value.firstText();
    seen.insert(r.value.firstText());
  }
  EXPECT_EQ(seen.size(), 3000u);
}

// Time arithmetic is in seconds. Adding 86400 to a date-only value moves it one day and leaves it
// date-only, while a value with a time keeps its time part even at midnight. Crossing midnight
// carries into the date: 11:59:59 PM plus 2 seconds is 12:00:01 AM the next day. The two-digit
// year 99 is read as 1999.
TEST_F(FormulaTime, TextsOfTimesAndBack) {
  checkValues({
      {"@Text(@TextToTime(\"12/15/2026 01:05:03 PM\"))", T("12/15/2026 01:05:03 PM")},
      {"@Text(@TextToTime(\"9/9/99\"))", T("09/09/1999")},
      {"@Text(@TextToTime(\"11:45 PM\"))", T("11:45:00 PM")},
      {"@Text(@TextToTime(\"1/1/2000\") + 86400)", T("01/02/2000")},
      {"@Text(@TextToTime(\"1/1/2000 11:59:59 PM\") + 2)", T("01/02/2000 12:00:01 AM")},
      {"@Text(@TextToTime(\"1/1/2000 12:00:10 AM\") - 10)", T("01/01/2000 12:00:00 AM")},
      // A date-only value counts as local midnight.
      {"@TextToTime(\"1/1/2000 12:00:10 AM\") - @TextToTime(\"1/1/2000\")", N(10)},
      {"@TextToTime(\"1/2/2000\") > @TextToTime(\"1/1/2000 11:00 PM\")", N(1)},
      {"@TextToTime(\"1/1/2000\") = @TextToTime(\"1/1/2000 12:00 AM\")", N(1)},
      {"@TextToTime(\"1/1/2000\":\"1/1/2001\") < @TextToTime(\"6/1/2000\")", N(1)},
  });
  // A text that only starts with a valid date is refused as a whole, as is a month of 13.
  EXPECT_EQ(run("@TextToTime(\"not a time\")").status, qf::kErrDataType);
  EXPECT_EQ(run("@TextToTime(\"12/15/2026 x\")").status, qf::kErrDataType);
  EXPECT_EQ(run("@TextToTime(\"13/1/2000\")").status, qf::kErrDataType);
}

TEST_F(FormulaTime, NowTodayCreatedModified) {
  qf::Environment env;
  // The first field counts hundredths of a second since midnight and the second is a day number.
  // 13:05:03 is 47103 seconds, hence 4710300.
  env.now = [] { return qf::Time{(13 * 3600 + 5 * 60 + 3) * 100, 739965}; };  // 15 Dec 2026 13:05:03 UTC
  MemNote note;
  // 100 hundredths make one second past midnight, which is why @Created prints 12:00:01 AM.
  // @Modified lies four days and one second later, giving 4 * 86400 + 1.
  note.created_ = qf::Time{100, 739960};
  note.modified_ = qf::Time{200, 739964};
  checkValues(
      {
          {"@Text(@Now)", T("12/15/2026 01:05:03 PM")},
          {"@Text(@Today)", T("12/15/2026")},
          {"@Created < @Modified", N(1)},
          {"@Text(@Created)", T("12/10/2026 12:00:01 AM")},
          {"@Modified - @Created", N(4 * 86400 + 1)},
          {"@Now - @Modified > 86400", N(1)},
      },
      &note, &env);
  // Without a document there are no times: the value is "no time" and its text is empty.
  checkValues({{"@Text(@Created)", T("")}}, nullptr, &env);
  // The platform clock is used when no seam is given.
  const qf::EvalResult r = run("@Now");
  ASSERT_EQ(r.status, 0);
  ASSERT_TRUE(r.value.isTime());
  // Only the low 24 bits of hi are compared as a day number. The bound lies 965 days before the
  // day 739965 used above, so a machine with a roughly right clock passes.
  EXPECT_GT(r.value.timeList().front().start.hi & 0x00FFFFFF, 739000u);
}

// The second case reads x as 1 again, so a temporary ends with its own evaluation. Assigning to x
// inside a formula does not touch the item either, as the zero write count shows.
TEST(FormulaStatements, TemporariesShadowItemsAndFoldNames) {
  MemNote note{{"x", N(1)}};
  checkValues(
      {{"x := 5; x * 2", N(10)}, {"x", N(1)}, {"Abc := 1; ABC + 1", N(2)}, {"a := 1; a := a + 1; a", N(2)}},
      &note);
  EXPECT_EQ(note.writes, 0);
}

// Once a SELECT has run, the value of the last statement no longer decides, and a later SELECT
// replaces an earlier one. Without a SELECT, only the first element of the last value counts: 1:0
// selects and 0:1 does not, unlike the any-pair rule of comparisons. A SELECT inside a taken @If
// branch counts too.
TEST(FormulaStatements, SelectionIsTheLastSelectOrTheTruthOfTheValue) {
  struct SelCase {
    const char* formula;
    bool selected;
  };
  const SelCase cases[] = {
      {"SELECT 0; SELECT 1; 0", true},
      {"SELECT 1; SELECT 0; 1", false},
      {"0; 1", true},
      {"1; 0", false},
      {"\"1\"", false},  // only numbers are true
      {"1:0", true},
      {"0:1", false},
      {"@If(1; (SELECT 1); 0)", true},
      {"SELECT 1;", true},
  };
  for (const SelCase& c : cases) {
    SCOPED_TRACE(c.formula);
    const qf::EvalResult r = run(c.formula);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.selected, c.selected);
  }
  // Selection and value are separate results: a note that is not selected still gets the value 7.
  const qf::EvalResult r = run("SELECT 0; 7");
  EXPECT_EQ(r.value, N(7));
}

TEST(FormulaStatements, FieldChangesTheNoteOnlyInTheComputeContext) {
  // The closing SELECT reads Subject after FIELD has assigned it, so it is true only if the rest
  // of the formula sees the new value and not "old".
  const char* text = "FIELD Subject := \"new\" : \"list\"; FIELD Count := 2; SELECT Subject = \"new\"";
  {
    MemNote note{{"Subject", T("old")}};
    const qf::EvalResult r = run(text, &note, qf::EvalContext::Compute);
    ASSERT_EQ(r.status, 0);
    EXPECT_TRUE(r.selected);
    EXPECT_TRUE(r.modified);
    EXPECT_EQ(note.getItem("Subject"), Ts({"new", "list"}));
    EXPECT_EQ(note.getItem("count"), N(2));
    // Assignments are reported in the order in which they ran, under the name as the formula
    // spells it.
    ASSERT_EQ(r.fields.size(), 2u);
    EXPECT_EQ(r.fields[0].first, "Subject");
    EXPECT_EQ(r.fields[1].second, N(2));
  }
  // A new note for each context, so that a write made in one could not pass unseen into the next.
  for (qf::EvalContext ctx : {qf::EvalContext::Search, qf::EvalContext::Column}) {
    MemNote note{{"Subject", T("old")}};
    const qf::EvalResult r = run(text, &note, ctx);
    ASSERT_EQ(r.status, 0);
    EXPECT_TRUE(r.selected);  // the private copy is seen by the rest of the formula
    EXPECT_EQ(note.writes, 0);
    EXPECT_EQ(note.getItem("Subject"), T("old"));
    // The assignments are still handed back in fields although the note is untouched, so the
    // caller can learn what the formula would have set.
    EXPECT_EQ(r.fields.size(), 2u);
  }
  {
    MemNote note{{"Subject", T("old")}};
    const qf::EvalResult r = run("FIELD Subject := \"new\"; Subject", &note, qf::EvalContext::None);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.value, T(""));  // no document: items read as the empty text, FIELD is ignored
    EXPECT_FALSE(r.modified);
    EXPECT_TRUE(r.fields.empty());
    EXPECT_EQ(note.writes, 0);
  }
  {
    MemNote note;
    // The right side is evaluated before the assignment, so Flag is first set to 0, the answer
    // while it was absent. The second @IsAvailable then finds the private copy and gives 1: it
    // asks for presence, not truth.
    const qf::EvalResult r = run("FIELD Flag := @IsAvailable(Flag); @IsAvailable(Flag)", &note);
    EXPECT_EQ(r.value, N(1));
  }
}

// Writes are not undone on an error: A was stored before B failed and stays in the note, while C
// is not reached. A caller in the Compute context has to expect a partly changed note.
TEST(FormulaStatements, EvaluationErrorsEndTheEvaluation) {
  MemNote note;
  const qf::EvalResult r =
      run("FIELD A := 1; FIELD B := 1 / 0; FIELD C := 3", &note, qf::EvalContext::Compute);
  EXPECT_EQ(r.status, qf::kErrEval);
  EXPECT_TRUE(note.getItem("A").has_value());
  EXPECT_FALSE(note.getItem("C").has_value());
  EXPECT_FALSE(r.selected);
}

// The head comes first, then the copies: repeat("+1", 2, "1") is "1+1+1". In nested calls the
// inner result is the head, so the inner statements run before the outer ones.
std::string repeat(const std::string& piece, int times, std::string head) {
  for (int i = 0; i < times; ++i) head += piece;
  return head;
}

TEST(FormulaErrors, LongChainsWithinTheLimitEvaluate) {
  // These chains stay under the nesting limit, which the compile error table meets at the 512th
  // plus sign of a longer sum. 400 additions to 1 give 401.
  checkValues({{repeat("+1", 400, "1"), N(401)}, {repeat(":2", 300, "1") + " = 2", N(1)}});
}

// Formulas that keep doubling a text or a list, or make a list of long texts, end with the evaluation error
// instead of exhausting memory.
TEST(FormulaErrors, GrowthPastTheItemLimitsIsAnEvaluationError) {
  // Forty doublings would reach 2 to the 40th elements, so each growing case has to be stopped on
  // the way. Fifteen doublings give 32768 elements, which is allowed. The l+t case builds both
  // operands within the limits and would only then produce about 2 to the 30th bytes.
  struct Case {
    std::string formula;
    uint16_t status;
  } cases[] = {
      {repeat("x:=x+x;", 40, "x:=\"ab\";"), qf::kErrEval},
      {repeat("x:=x:x;", 40, "x:=1;"), qf::kErrEval},
      {repeat("x:=x:x;", 40, "x:=\"a\";"), qf::kErrEval},
      // 32768 texts of 32768 bytes: each within the limits, together far beyond the work of one evaluation
      {repeat("l:=l:l;", 15, repeat("t:=t+t;", 15, "t:=\"a\";l:=\"b\";")) + "l+t", qf::kErrEval},
      // within the limits
      {repeat("x:=x:x;", 15, "x:=1;") + "@Elements(x)", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.formula);
    EXPECT_EQ(run(c.formula).status, c.status);
  }
  const std::string half = repeat("x:=x+x;", 15, "x:=\"a\";");  // 32768 bytes
  // Pins the edge of the text limit: 32768 plus 32767 bytes is 65535 and passes, while x + x on
  // the next line is one byte more and fails.
  EXPECT_EQ(run(half + "@Length(x + @Left(x; 32767))").value, N(65535));
  EXPECT_EQ(run(half + "x + x").status, qf::kErrEval);
}

// Repeated work on values that are each within the limits is bounded too: every pair of two long lists, or a
// long value copied over and over.
TEST(FormulaErrors, TheWorkOfOneEvaluationIsBounded) {
  const std::string longList = repeat("l:=l:l;", 15, "l:=\"abc\";");  // 32768 texts
  // In the two list searches the needle is longer than the text searched ("abcx" against "abc"),
  // so no early hit can end the work: there are 32768 times 32768 pairs to try. In the time
  // comparison one side is a second later throughout, so no pair is equal.
  for (const std::string& f : {
           longList + "@Contains(l; l+\"x\")",
           longList + "@Matches(l; l+\"x*\")",
           repeat("t:=t:t;", 15, "t:=@Now;") + "t = t + 1",
           repeat("y:=x;", 3000, repeat("x:=x+x;", 15, "x:=\"ab\";")),
       }) {
    // Only the tail is traced, since the formulas differ there and the repeated doublings would
    // fill the log.
    SCOPED_TRACE(f.substr(f.size() - 30));
    EXPECT_EQ(run(f).status, qf::kErrEval);
  }
}

// A search's evaluation for the truth alone, with the items lent or copied, gives the status, the selection
// and the work of the whole evaluation: the short ways of the usual selections included, errors and the work
// bound too.
TEST(FormulaStatements, ASelectionAloneAgreesWithTheWholeEvaluation) {
  const std::string longList = repeat("l:=l:l;", 15, "l:=\"abc\";");  // 32768 texts
  // Alongside plain cuts and comparisons, the table has cuts that must fail, such as cutting the
  // number 5 or using @Now as a count, and formulas where X is read through a temporary or
  // replaced by FIELD, so that a lent item must not hide the newer value.
  const std::string formulas[] = {
      "SELECT @Right(@Text(X); 1) = \"7\"",
      "@Right(@Text(X); 1) = \"7\"",
      "SELECT \"7\" != @Left(@Text(X); 1)",
      "SELECT @Right(@Text(X); -2) < \"b\"",
      "SELECT @Right(X; \"7\") = \"\"",
      "SELECT @Left(X; One) >= @Right(X; One)",
      "SELECT @Left(@Text(X); X) = \"1\"",
      "SELECT @Right(X; @Now) = \"a\"",
      "SELECT @Right(5; 1) = \"5\"",
      "SELECT @Right(@Text(X); 1) = Seven : Bee",
      "SELECT X = 17; SELECT @Right(@Text(X); 1) = \"7\"",
      "SELECT @Text(X) = \"17\" & @Left(@Text(X); 1) = \"1\"",
      "y := X; SELECT @Right(@Text(y); 1) = \"7\"",
      "FIELD X := 27; SELECT @Right(@Text(X); 1) = \"7\"",
      "SELECT X",
      "X",
      longList + "SELECT @Right(l; 1) = \"c\"",
  };
  const std::optional<qf::Value> xs[] = {N(17),
                                         N(1.5),
                                         Ns({7, 27, 3}),
                                         T("A7"),
                                         Ts({"b", "7"}),
                                         T("h\xC3\xA9"
                                           "7"),
                                         std::nullopt};
  for (const std::string& f : formulas) {
    const qf::CompileResult c = qf::compile(f);
    ASSERT_TRUE(c.ok()) << f;
    for (std::size_t i = 0; i < std::size(xs); ++i) {
      SCOPED_TRACE(f.substr(f.size() > 60 ? f.size() - 60 : 0) + ", x " + std::to_string(i));
      MemNote note{{"One", N(1)}, {"Seven", T("7")}, {"Bee", T("b")}};
      if (xs[i]) note.setItem("X", *xs[i]);
      // The whole evaluation runs while lend is still false, so one result from copied items
      // serves as the yardstick for both rounds below.
      const qf::EvalResult whole = qf::evaluate(*c.formula, &note, qf::EvalContext::Search);
      for (bool lend : {false, true}) {
        note.lend = lend;
        const qf::SelectResult alone = qf::evaluateSelection(*c.formula, &note, qf::EvalContext::Search);
        EXPECT_EQ(alone.status, whole.status) << "lent " << lend;
        // A failed evaluation selects nothing, whatever its selected flag holds, so the
        // expectation takes the status into account.
        EXPECT_EQ(alone.selected, whole.status == 0 && whole.selected) << "lent " << lend;
        EXPECT_EQ(alone.work, whole.work) << "lent " << lend;
      }
    }
  }
  // A cut compared in place costs what its value costs: the comparison adds to it what it adds to any
  // operand of one character.
  auto work = [](const std::string& f, MemNote& note) -> std::optional<std::size_t> {
    const qf::CompileResult c = qf::compile(f);
    EXPECT_TRUE(c.ok()) << f;
    if (!c.ok()) return std::nullopt;
    const qf::SelectResult r = qf::evaluateSelection(*c.formula, &note, qf::EvalContext::Search);
    // An error gives no work figure at all, so the caller can tell a formula that failed from one
    // that was cheap.
    return r.status ? std::nullopt : std::optional(r.work);
  };
  // In each of these values the last character is "7", so all three cuts yield one character and
  // can be compared with Bee, which also holds one.
  for (const qf::Value& x : {N(17), T("A7"),
                             T("h\xC3\xA9"
                               "7")})
    for (const char* cut : {"@Right(@Text(X); 1)", "@Right(X; 1)", "@Left(@Right(@Text(X); 1); 5)"}) {
      SCOPED_TRACE(std::string(cut) + ", x " + x.firstText());
      MemNote note{{"Seven", T("7")}, {"Bee", T("b")}};
      note.setItem("X", x);
      note.lend = true;
      const auto alone = work(cut, note);
      if (!alone) continue;  // a number is no text to cut
      for (const char* other : {"Seven", "\"7\""}) {
        const auto compared = work(std::string(cut) + " = " + other, note),
                   bee = work(std::string("Bee = ") + other, note), beeAlone = work("Bee", note);
        ASSERT_TRUE(compared && bee && beeAlone) << other;
        // Both differences are the cost of one comparison with the same operand. If a cut were
        // charged less when compared in place than when evaluated alone, the left side would fall
        // short of the right.
        EXPECT_EQ(*compared - *alone, *bee - *beeAlone) << other;
      }
    }
}

// Comparisons of long text and number lists take n log n, and agree with the rule "some pair holds" element
// for element, NaN, negative zero and folded case included.
TEST(FormulaLists, LongListComparisonsAgreeWithEveryPair) {
  // The formula that took 42 s when every pair was compared: 2 x 32768 elements.
  const std::string two = repeat("a:=a:a;", 15, "a:=1;") + repeat("b:=b:b;", 15, "b:=2;");
  EXPECT_EQ(run(two + "a = b").value, N(0));
  EXPECT_EQ(run(two + "a != b").value, N(1));
  EXPECT_EQ(run(two + "a < b").value, N(1));
  EXPECT_EQ(run(two + "@IsMember(a; b)").value, N(0));
  // Adding a single 1 to b is enough, since each element of a is the same 1; without it the line
  // above gives 0.
  EXPECT_EQ(run(two + "@IsMember(a; b:1)").value, N(1));

  const double nan = std::nan("");
  // NaN stands alone, first and last, because it has no place in a sorted order and could upset a
  // sort or a search that does not set it aside. -0.0 and 0 are separate entries that must compare
  // as equal.
  const std::vector<std::vector<double>> numbers = {{1, 2, 3}, {3, 4},   {-0.0},   {0},
                                                    {nan},     {nan, 5}, {5, nan}, {7}};
  const std::vector<std::vector<std::string>> texts = {{"b", "C"}, {"a"},        {"B"},
                                                       {"c", "A"}, {"\xC3\x89"}, {"\xC3\xA9", "z"}};
  const char* ops[] = {"=", "!=", "<", ">", "<=", ">="};
  // Turns a three-way result into the answer of one operator. The last branch stands for >=, so !=
  // must be replaced before the call, as anyPair does.
  auto holds = [](const std::string& op, int c) {
    return op == "=" ? c == 0 : op == "<" ? c < 0 : op == ">" ? c > 0 : op == "<=" ? c <= 0 : c >= 0;
  };
  // The slow reference: it tries all pairs and treats != as "no pair is equal". A pair that cannot
  // be ordered counts for no operator, so NaN = NaN gives 0, NaN <= NaN gives 0 and NaN != NaN
  // gives 1.
  auto anyPair = [&](const std::string& op, auto& l, auto& r, auto cmp) {
    const std::string base = op == "!=" ? "=" : op;
    bool any = false;
    for (const auto& x : l)
      for (const auto& y : r)
        if (auto c = cmp(x, y)) any = any || holds(base, *c);
    return op == "!=" ? !any : any;
  };
  auto numCmp = [](double x, double y) -> std::optional<int> {
    if (x < y) return -1;
    if (x > y) return 1;
    if (x == y) return 0;
    // Reached only when one side is NaN, as all three tests above are then false.
    return std::nullopt;
  };
  auto textCmp = [](const std::string& x, const std::string& y) -> std::optional<int> {
    // Both sides are folded first and then compared byte by byte, so "b" and "B" are equal and the
    // order is that of the folded bytes.
    const std::string a = qf::fold(x), b = qf::fold(y);
    return a < b ? -1 : a > b ? 1 : 0;
  };
  // Compares each list with each list, itself included, under all six operators, taking the
  // engine's answer from items and the expected one from anyPair. With 8 number lists that makes
  // 384 comparisons, and with 6 text lists 216.
  auto agree = [&](const auto& lists, auto make, auto cmp) {
    for (const auto& l : lists)
      for (const auto& r : lists)
        for (const std::string op : ops) {
          MemNote note{{"L", make(l)}, {"R", make(r)}};
          SCOPED_TRACE(::testing::PrintToString(l) + " " + op + " " + ::testing::PrintToString(r));
          EXPECT_EQ(run("L " + op + " R", &note).value, N(anyPair(op, l, r, cmp)));
        }
  };
  agree(numbers, Ns, numCmp);
  agree(texts, Ts, textCmp);
  MemNote members{{"L", Ns({nan})}, {"R", Ns({nan, 1})}, {"Z", Ns({-0.0, 2})}};
  EXPECT_EQ(run("@IsMember(L; R)", &members).value, N(0));  // NaN is in no list
  // 0 must be found as -0.0, so membership goes by numeric equality and not by the bits of the
  // number.
  EXPECT_EQ(run("@IsMember(0:2; Z)", &members).value, N(1));
}

// The element set of a value, as an index of element keys keeps it: texts folded, numbers without NaN and
// with -0 as 0, each element once, ordered.
qf::Value elementSet(const qf::Value& v) {
  // The std::set does the sorting and drops repeats: "Open", "OPEN" and "Closed" become "closed"
  // and "open".
  if (v.isText()) {
    std::set<std::string> s;
    for (const auto& t : v.textList()) s.insert(qf::fold(t));
    return Ts({s.begin(), s.end()});
  }
  if (v.isNumber()) {
    std::set<double> s;
    for (double d : v.numberList())
      if (!std::isnan(d)) s.insert(d == 0 ? 0.0 : d);
    return Ns({s.begin(), s.end()});
  }
  // Values that are neither text nor number pass through unchanged.
  return v;
}

// A formula that selects on element sets selects alike on notes whose items have the same element sets:
// repeated, reordered and NaN elements, case, -0, missing items and items of other kinds than the formula
// expects; formulas that read positions, counts, renderings or case-sensitive separators do not qualify.
TEST(FormulaSets, SelectionsOnElementSetsSelectAlikeOnItemsAlike) {
  const double nan = std::nan("");
  using Items = std::vector<std::pair<std::string, qf::Value>>;
  // The notes differ in the ways a set forgets: repeats, case, order, NaN and the sign of zero.
  // Two leave items out, one gives Status, Tags and Size the other kind of value, and the last has
  // no items at all.
  const std::vector<Items> notes = {
      {{"Status", Ts({"Open", "OPEN", "Closed"})},
       {"Tags", Ts({"Red", "blue", "red"})},
       {"Prio", Ns({5, 5, nan})},
       {"Size", N(2)}},
      {{"Status", T("\xC5\xBFtra\xC3\x9F"
                    "e")},
       {"Tags", T("")},
       {"Prio", N(-0.0)},
       {"Size", N(0)}},
      {{"Status", Ts({"\xC3\x80"
                      "B",
                      "\xC3\xA0"
                      "b"})},
       {"Prio", Ns({1, 9, 1})},
       {"Tags", T("GREEN")}},
      {{"Status", T("")}, {"Prio", Ns({nan, 3})}},
      {{"Status", N(1)}, {"Tags", Ns({7, 7})}, {"Size", Ts({"2", "2"})}},
      {},
  };
  // onSets is the expected verdict on the formula itself, whatever the note. @Elements(Tags) = 2
  // shows why some must be refused: the first note has three tags but only two distinct ones, so
  // the item gives false and its set true.
  struct Case {
    const char* formula;
    bool onSets;
  } cases[] = {
      {"@Left(Status; 1) = \"O\"", true},
      {"SELECT @Right(Status; 2) != \"EN\"", true},
      {"@Contains(Status; \"PE\" : \"tr\")", true},
      {"@Begins(Tags; \"r\") | @Ends(Tags; \"UE\")", true},
      {"@Matches(Status; \"*b\")", true},
      {"@Length(Status) > 4 & @Length(Tags) = 0", true},
      {"@UpperCase(Status) = \"STRASSE\" : \"OPEN\"", true},
      {"@LowerCase(Tags) < \"c\"", true},
      {"Prio * 2 > 9", true},
      {"-Prio < 0 | Prio + 1 = 1", true},
      {"Prio / 0 = 1", true},
      {"1 / Prio > 0", true},
      {"Prio - 1 = Size", true},
      {"Prio = Size & Status != Tags", true},
      {"@IsAvailable(Prio) & @IsText(Status) & !@IsNumber(Tags)", true},
      {"@If(Status = \"open\"; Prio; Size) > 4", true},
      {"@Contains(Status; Tags)", false},  // every pair of two lists: the work of both
      {"@Elements(Tags) = 2", false},
      {"@Text(Prio) = \"5\"", false},
      {"@Member(\"red\"; Tags) = 1", false},
      {"@IsMember(Tags; \"red\" : \"blue\")", false},
      {"@Left(Status; \"p\") = \"O\"", false},
      {"Prio * Size > 1", false},
      {"Prio * (1 : 2) > 1", false},
      {"Status + \"x\" = \"openx\"", false},
      {"(Tags : \"x\") = \"red\"", false},
      {"@Trim(Tags) = \"red\"", false},
      {"!Prio", false},
      {"Tags", false},
      {"@Created > @Now", false},
      {"x := 1; Status = \"Open\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.formula);
    auto compiled = qf::compile(c.formula);
    ASSERT_TRUE(compiled.ok());
    EXPECT_EQ(qf::selectsOnElementSets(*compiled.formula), c.onSets);
    // For formulas that do not qualify, the two forms of a note may well select differently, so
    // only the verdict is tested.
    if (!c.onSets) continue;
    for (size_t i = 0; i < notes.size(); ++i) {
      MemNote whole, sets;
      for (const auto& [name, v] : notes[i]) {
        whole.setItem(name, v);
        sets.setItem(name, elementSet(v));
      }
      auto a = qf::evaluate(*compiled.formula, &whole, qf::EvalContext::Search);
      auto b = qf::evaluate(*compiled.formula, &sets, qf::EvalContext::Search);
      // Only the selection has to agree. An error on either side counts as not selected, which is
      // how Prio / 0 = 1 can qualify.
      EXPECT_EQ(a.status == 0 && a.selected, b.status == 0 && b.selected) << "note " << i;
      // The bound is on the work over the element sets, not over the full items, whose repeats can
      // cost more.
      EXPECT_LE(b.work, qf::kSetWorkBound) << "note " << i;
    }
  }
}

// What the element sets rest on: every code point folds to one code point, so counting, cutting and
// changing the case of a text commute with folding it.
TEST(FormulaSets, FoldingKeepsCountsCutsAndCase) {
  // Takes the bytes of the char32_t as they lie in memory and reads them as UTF-32LE, which fits a
  // little-endian machine.
  auto utf8 = [](char32_t cp) {
    return os::text::convert(std::string_view(reinterpret_cast<const char*>(&cp), sizeof cp), "UTF-32LE",
                             "UTF-8");
  };
  // Starts after the control characters and ends where UTF-8 would need a third byte, so both
  // one-byte and two-byte characters are covered.
  for (char32_t cp = 0x20; cp < 0x800; ++cp) {
    // The character stands at both ends so that @Left(A; 2) and @Right(A; 1) each take it in. If
    // folding turned it into two characters, the length and both cuts would shift between A and B.
    const std::string text = utf8(cp) + "xY" + utf8(cp);
    MemNote note{{"A", T(text)}, {"B", T(qf::fold(text))}};
    for (const char* f : {"@UpperCase(A) = @UpperCase(B)", "@Length(A) = @Length(B)",
                          "@Left(A; 2) = @Left(B; 2)", "@Right(A; 1) = @Right(B; 1)", "@LowerCase(A) = B"})
      EXPECT_EQ(run(f, &note).value, N(1)) << f << " U+" << std::hex << static_cast<uint32_t>(cp);
  }
}

TEST(FormulaErrors, CompileErrorsCarryTheOffendingToken) {
  struct ErrCase {
    std::string formula;
    uint16_t status, line, column, offset, length;
  };
  const std::vector<ErrCase> cases = {
      {"SELECT Form = ", qf::kErrSyntax, 1, 15, 14, 0},
      {"@Foo(1)", qf::kErrUnknownFunc, 1, 1, 0, 4},
      {"x & @NoSuch", qf::kErrUnknownFunc, 1, 5, 4, 7},
      {"@If(1;2;3;4)", qf::kErrArgCount, 1, 1, 0, 3},
      {"@If(1;2)", qf::kErrArgCount, 1, 1, 0, 3},
      {"@LowerCase()", qf::kErrArgCount, 1, 1, 0, 10},
      {"@LowerCase", qf::kErrArgCount, 1, 1, 0, 10},
      {"@Now(1)", qf::kErrArgCount, 1, 1, 0, 4},
      {"SELECT \"abc", qf::kErrSyntax, 1, 8, 7, 4},
      {"a := 1;\n  b # 2", qf::kErrSyntax, 2, 5, 12, 1},
      {"(1 + 2", qf::kErrSyntax, 1, 7, 6, 0},
      {"1 2", qf::kErrSyntax, 1, 3, 2, 1},
      {"1 = 2 = 3", qf::kErrSyntax, 1, 7, 6, 1},
      {"1E+", qf::kErrSyntax, 1, 1, 0, 3},
      {"12abc", qf::kErrSyntax, 1, 1, 0, 5},
      {"@Name([XY]; \"a\")", qf::kErrSyntax, 1, 7, 6, 4},
      {"@Name(\"a\"; \"b\")", qf::kErrSyntax, 1, 7, 6, 3},
      {"@LowerCase([CN])", qf::kErrSyntax, 1, 12, 11, 4},
      {"@IsAvailable(\"x\")", qf::kErrSyntax, 1, 14, 13, 3},
      {"FIELD := 1", qf::kErrSyntax, 1, 7, 6, 2},
      {"FIELD a = 1", qf::kErrSyntax, 1, 9, 8, 1},
      {"", qf::kErrSyntax, 1, 1, 0, 0},
      {"a & SELECT b", qf::kErrSyntax, 1, 5, 4, 6},
      {"@", qf::kErrSyntax, 1, 1, 0, 1},
      {"[CN]", qf::kErrSyntax, 1, 1, 0, 4},
      {std::string(500, '(') + "1" + std::string(500, ')'), qf::kErrSyntax, 1, 201, 200, 1},
      {repeat("+1", 600, "1"), qf::kErrSyntax, 1, 1024, 1023, 1},
  };
  for (const ErrCase& c : cases) {
    SCOPED_TRACE(c.formula.substr(0, 40));
    const qf::CompileResult r = qf::compile(c.formula);
    // Stops at the first formula that compiles, since the error fields would then say nothing.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error.status, c.status) << r.error.message;
    EXPECT_EQ(r.error.line, c.line);
    EXPECT_EQ(r.error.column, c.column);
    EXPECT_EQ(r.error.offset, c.offset);
    EXPECT_EQ(r.error.length, c.length);
  }
}

// Within a text, a backslash escapes a quote or another backslash; before an n it stays in place,
// so \n is two characters and not a line break. Line breaks outside texts count as blanks, <>
// means the same as !=, and keywords and function names fold case.
TEST(FormulaLexer, TokensAndLiterals) {
  checkValues({
      {"\"say \\\"hi\\\" \\\\ \\n\"", T("say \"hi\" \\ \\n")},
      {"1E3 + 2.5 + 5e-1", N(1003)},
      {"\t1\r\n+\n2 ", N(3)},
      {"4!=5", N(1)},
      {"4<>4", N(0)},
      {"@CONTAINS(\"ab\";\"B\")", N(1)},
      {"select 1; 0", N(0)},
  });
  // Item names may contain a dollar sign, an underscore, digits and a dot, and are still matched
  // without regard to case.
  MemNote note{{"$Ref_1.x", T("v")}};
  checkValues({{"$ref_1.X", T("v")}}, &note);
}

TEST(FormulaCompiledForm, BytesCarryTheSourceAndReload) {
  const std::string src = "SELECT Form = \"Person\"";
  const std::vector<uint8_t> bytes = qf::toBytes(src);
  // The layout is a four-byte mark, a four-byte length, the source and a closing zero. For this
  // source of 22 bytes that makes 31.
  ASSERT_EQ(bytes.size(), 4 + 4 + src.size() + 1);
  EXPECT_EQ(std::memcmp(bytes.data(), "QFC1", 4), 0);
  // The length is stored low byte first and does not count the closing zero.
  EXPECT_EQ(bytes[4] | (bytes[5] << 8) | (bytes[6] << 16) | (bytes[7] << 24), static_cast<int>(src.size()));
  EXPECT_EQ(std::string(bytes.begin() + 8, bytes.end() - 1), src);
  EXPECT_EQ(bytes.back(), 0);

  const qf::CompileResult again = qf::fromBytes(bytes.data(), bytes.size());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.formula->source(), src);
  EXPECT_EQ(qf::toBytes(*again.formula), bytes);
  // Compiled once, then served from the cache.
  EXPECT_EQ(qf::compile(src).formula.get(), again.formula.get());

  // Seven bytes are one short of the mark and length, so there is no complete header to read.
  EXPECT_FALSE(qf::sourceFromBytes(bytes.data(), 7).has_value());
  std::vector<uint8_t> wrongMagic = bytes;
  wrongMagic[3] = '2';
  EXPECT_FALSE(qf::sourceFromBytes(wrongMagic.data(), wrongMagic.size()).has_value());
  std::vector<uint8_t> tooLong = bytes;
  // The stored length becomes 24 for a source of 22, which runs past the buffer even if the
  // closing zero were taken as text. The cast fits because the source is far shorter than 256
  // bytes.
  tooLong[4] = static_cast<uint8_t>(src.size() + 2);
  EXPECT_FALSE(qf::sourceFromBytes(tooLong.data(), tooLong.size()).has_value());
  // Bytes that cannot be read give the same status as a formula that does not parse, so callers
  // have one failure to handle. A null pointer with size 0 is covered on the next line.
  EXPECT_EQ(qf::fromBytes(tooLong.data(), tooLong.size()).error.status, qf::kErrSyntax);
  EXPECT_EQ(qf::fromBytes(nullptr, 0).error.status, qf::kErrSyntax);
}

TEST(FormulaItems, ValuesRoundTripThroughItemLayouts) {
  // The closing true marks the entry as a range from the first time to the second; the single time
  // in the table below has false and an empty end.
  const qf::TimeEntry range{qf::Time{100, 739965}, qf::Time{200, 739966}, true};
  struct ItemCase {
    qf::Value value;
    uint16_t type;
  };
  // The type depends on the shape of the value: one element has the plain type and several the
  // list type. A range is the exception, as even a single one takes the time list type 0x0401.
  const ItemCase cases[] = {
      {T("text"), 0x0500},
      {Ts({"a", "", "ccc"}), 0x0501},
      {N(2.5), 0x0300},
      {Ns({1, -2, 3.25}), 0x0301},
      {qf::Value::time(qf::Time{100, 739965}), 0x0400},
      {qf::Value::times({{qf::Time{1, 2}, {}, false}, range}), 0x0401},
      {qf::Value::times({range}), 0x0401},
  };
  for (const ItemCase& c : cases) {
    SCOPED_TRACE(c.type);
    uint16_t type = 0;
    const std::vector<uint8_t> bytes = qf::encodeItem(c.value, &type);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(qf::itemTypeFor(c.value), c.type);
    const std::optional<qf::Value> back = qf::decodeItem(type, bytes.data(), bytes.size());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.value);
    // Cutting off the last byte must make the layout invalid, so stored lengths and counts are
    // checked against the real size. Plain text is left out of this check, and empty bytes too,
    // for which size() - 1 would wrap around.
    if (type != 0x0500 && !bytes.empty()) {
      EXPECT_FALSE(qf::decodeItem(type, bytes.data(), bytes.size() - 1).has_value());
    }
  }
  // Two low-byte-first 16-bit numbers follow the 16-bit count of 2: the lengths 1 and 2. The
  // characters come after them without separators and split into "a" and "bc".
  const uint8_t textList[] = {2, 0, 1, 0, 2, 0, 'a', 'b', 'c'};
  EXPECT_EQ(qf::decodeItem(0x0501, textList, sizeof textList), Ts({"a", "bc"}));
  // The second length claims 9 bytes where only one is left after "a", so decoding must refuse it
  // and not read past the end.
  const uint8_t lying[] = {2, 0, 1, 0, 9, 0, 'a', 'b'};
  EXPECT_FALSE(qf::decodeItem(0x0501, lying, sizeof lying).has_value());
  // The bytes are a valid text list, so it is the unsupported type alone that makes this fail.
  EXPECT_FALSE(qf::decodeItem(0x0001, textList, sizeof textList).has_value());
}

}  // namespace
