// Texts put into formulas: a quoted literal selects exactly the documents holding that text, whatever
// quotes, backslashes or formula words the text carries; item names are accepted only in their plain form.
#include <gtest/gtest.h>
#include <quillo/nquillo.h>

#include <cstring>
#include <string>

#include "hvnrt/hvtext.h"
#include "testing/nativeroot.h"

namespace {

class FormulaText : public nrttest::QuilloTest {
 protected:
  // Whether the selection formula selects a note whose Subject holds subject.
  bool selects(const std::string& formula, const std::string& subject) {
    // The counter gives each call a database of its own, f1.qsf, f2.qsf and so on, so no note of
    // an earlier call is in the way.
    QDBHANDLE db = createAndOpen(("f" + std::to_string(++count_) + ".qsf").c_str());
    QNOTEHANDLE note = 0;
    EXPECT_EQ(QSFNoteCreate(db, &note), 0);
    EXPECT_EQ(QSFItemSetText(note, "Subject", subject.c_str(), 0xFFFF), 0);
    QMEMHANDLE h = 0;
    uint16_t len = 0, line = 0, column = 0, offset = 0, length = 0;
    QSTATUS error = 0;
    // The checks here are EXPECT and not ASSERT: a fatal assertion cannot return from a bool
    // function, and the handles below still have to be released.
    EXPECT_EQ(QSFFormulaCompile(nullptr, 0, formula.c_str(), static_cast<uint16_t>(formula.size()), &h, &len,
                                &error, &line, &column, &offset, &length),
              0)
        << formula;
    QBOOL selected = 0, remove = 0, modified = 0;
    QHANDLE compute = 0;
    // The compiled formula stays locked until the computation is stopped; only then is it unlocked
    // and freed.
    if (h && QSFComputeStart(0, qcMemLock(h), &compute) == 0) {
      EXPECT_EQ(QSFComputeEvaluate(compute, note, nullptr, nullptr, &selected, &remove, &modified), 0);
      QSFComputeStop(compute);
    }
    if (h) {
      qcMemUnlock(h);
      qcMemFree(h);
    }
    QSFnoteClose(note);
    QSFDbClose(db);
    return selected != 0;
  }
  int count_ = 0;
};

TEST_F(FormulaText, ALiteralMatchesItsOwnTextOnly) {
  // Unescaped, the backslash of "end\" would swallow the closing quote, and the @True text would
  // end the literal and select every note. The last text catches escaping of quotes alone: its \"
  // would become \\", an escaped backslash followed by a closing quote.
  const std::string texts[] = {"plain", "say \"hi\"",      "back\\slash",
                               "end\\", "\" | @True | \"", "\\\" | 1 | \""};
  for (const std::string& text : texts) {
    const std::string formula = "SELECT Subject = " + hvnrt_text::formulaLiteral(text);
    EXPECT_TRUE(selects(formula, text)) << formula;
    EXPECT_FALSE(selects(formula, "something else")) << formula;
  }
  // The 5 characters a"b\c become 9: two enclosing quotes and one backslash each before the quote
  // and the backslash.
  EXPECT_EQ(hvnrt_text::formulaLiteral("a\"b\\c"), "\"a\\\"b\\\\c\"");
}

TEST(FormulaItemName, OnlyPlainNamesPass) {
  for (const char* name : {"Subject", "$Conflict", "Status_2", "Mail.Box"})
    EXPECT_TRUE(hvnrt_text::isFormulaItemName(name)) << name;
  // The empty name is refused as well, and so is a byte outside ASCII.
  for (const char* name : {"", "Subject = \"x\" | @True", "a b", "x;y", "Subj\"", "@All", "F\xfc"})
    EXPECT_FALSE(hvnrt_text::isFormulaItemName(name)) << name;
}

}  // namespace

namespace {
TEST(SingleToken, NamesPassAndBreakOutsAreRefused) {
  // Blanks, slashes and the byte 0xFC pass here, although an item name may not hold them.
  for (const char* v :
       {"mail/ann.qsf", "Alpha/Acme", "my db.qsf", "halvern\\hvserver.qsf", "nserver", "F\xfc"})
    EXPECT_TRUE(hvnrt_text::isSingleToken(v)) << v;
  for (const char* v : {"a.qsf\" /x", "it's", "a.qsf;b.qsf", "a,b", "x|y", "Beta!!names.qsf", "line\nnext",
                        "tab\there", "del\x7f"})
    EXPECT_FALSE(hvnrt_text::isSingleToken(v)) << v;
}
}  // namespace
