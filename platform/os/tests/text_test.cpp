#include <gtest/gtest.h>
#include <locale.h>

#include <cstring>

#include "os/env.h"
#include "os/text.h"

namespace text = os::text;

// The native set is fixed at first use; QUILLO_NATIVE_CHARSET pins it for this program.
class Text : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    os::env::set("QUILLO_NATIVE_CHARSET", "ISO-8859-1");
    setlocale(LC_ALL, "C.UTF-8");
  }
};

TEST_F(Text, NativeAndPlatformConversions) {
  EXPECT_EQ(text::nativeCharset(), "ISO-8859-1");
  EXPECT_EQ(text::nativeToPlatform("abc"), "abc");
  EXPECT_EQ(text::nativeToPlatform("caf\xe9"), "caf\xc3\xa9");
  EXPECT_EQ(text::platformToNative("caf\xc3\xa9"), "caf\xe9");
  EXPECT_EQ(text::platformToNative("\xe2\x82\xac!"), "?!");  // the euro sign has no Latin-1 byte
  EXPECT_EQ(text::convert("a\xff\xfe"
                          "b",
                          "UTF-8", "UTF-8"),
            "a??b");                                             // one '?' per invalid byte
  EXPECT_EQ(text::convert("\xc3", "UTF-8", "ISO-8859-1"), "?");  // cut sequence at the end
}

TEST_F(Text, AsciiPassesBetweenSetsThatKeepIt) {
  EXPECT_EQ(text::convert("plain ASCII 7", "UTF-8", "ISO-8859-1"), "plain ASCII 7");
  EXPECT_EQ(text::convert(std::string("a\0b", 3), "ISO-8859-1", "UTF-8"), std::string("a\0b", 3));
  // A set with other bytes for ASCII is still converted.
  EXPECT_EQ(text::convert("AB", "UTF-8", "UTF-16LE"), std::string("A\0B\0", 4));
  EXPECT_EQ(text::convert(std::string("A\0B\0", 4), "UTF-16LE", "UTF-8"), "AB");
}

TEST_F(Text, Utf16) {
  std::u16string u = text::nativeToUtf16("A\xe9");
  EXPECT_EQ(u, u"A\u00e9");
  EXPECT_EQ(text::utf16ToNative(u"A\u00e9"), "A\xe9");
  std::u16string astral = u"\U0001F600";  // a surrogate pair
  ASSERT_EQ(astral.size(), 2u);
  EXPECT_EQ(text::convert(text::utf16ToNative(astral), "ISO-8859-1", "UTF-8"), "?");
  EXPECT_EQ(text::utf16ToNative(u"x\xd800y"), "x?y");  // lone surrogate
}

TEST_F(Text, CaseAndComparison) {
  EXPECT_EQ(text::upper("stra\xdf"
                        "e \xe9t\xe9"),
            "STRA\xdf"
            "E \xc9T\xc9");  // ß has no single upper case
  EXPECT_EQ(text::lower("\xc9T\xc9 Ab"), "\xe9t\xe9 ab");
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"Halvern", "hALVERN", 0}, {"abc", "abd", -1}, {"b", "A", 1}, {"\xc9", "\xe9", 0}, {"a", "ab", -1}};
  for (const auto& c : cases) EXPECT_EQ(text::icompare(c.a, c.b), c.want) << c.a << " " << c.b;
  EXPECT_TRUE(text::iequal("QUILLO", "quillo"));
  struct Find {
    const char* text;
    const char* pattern;
    std::size_t want;
  } finds[] = {
      {"The Server Is DOWN", "server is", 4},
      {"abc", "x", std::string_view::npos},
      {"abc", "ABC", 0},
      {"xxABc", "abc", 2},
      {"ab", "abc", std::string_view::npos},
      {"abc", "", 0},
      {"", "", 0},
      {"", "a", std::string_view::npos},
      {"[x]=1", "]=", 2},
      {"\xc9t\xc9 Server", "SERVER", 4},  // beyond ASCII: mapped, offsets of the text as given
      {"\xc9T\xc9", "\xe9t", 0},
      {"\xc9T\xc9", "t\xe9", 1},
  };
  for (const auto& f : finds)
    EXPECT_EQ(text::ifind(f.text, f.pattern), f.want) << f.text << " / " << f.pattern;
  EXPECT_TRUE(text::asciiEqual("Key", "kEY"));
  EXPECT_FALSE(text::asciiEqual("\xc9", "\xe9"));  // hive names fold ASCII only
  // Bytes from 0x80 stay, so a UTF-8 text keeps its length and every offset.
  EXPECT_EQ(text::asciiUpper("a\xc3\xa9z"), "A\xc3\xa9Z");
  EXPECT_EQ(text::asciiLower("A\xc3\x89Z"), "a\xc3\x89z");
}

// The folded comparisons agree with comparing the lower() forms, whatever mix of ASCII, letters beyond it,
// empty texts and NUL bytes they get (their lengths count, not their terminators).
TEST_F(Text, FoldedComparisonsAgreeWithTheLowerForms) {
  using namespace std::string_literals;
  struct Case {
    std::string a, b;
    int compare;
    std::size_t find;
  } cases[] = {
      {"MessageSuccess1", "messagesuccess1", 0, 0},
      {"Message1", "MessageSuccess1", -1, std::string::npos},
      {"MessageSuccess1", "SUCCESS", -1, 7},
      {"", "", 0, 0},
      {"", "a", -1, std::string::npos},
      {"abc", "", 1, 0},
      {"a\0b"s, "A\0B"s, 0, 0},
      {"a\0b"s, "a"s, 1, 0},
      {"a\0c"s, "a\0b"s, 1, std::string::npos},
      {"x\0Y"s, "\0y"s, 1, 1},
      {"\xc9t\xc9", "\xe9T\xe9", 0, 0},       // letters beyond ASCII fold too
      {"Caf\xc9 ouvert", "\xe9 OUV", -1, 3},  // found at the character beyond ASCII
      {"\xe9"
       "a",
       "\xc9"
       "b",
       -1, std::string::npos},
      {"stra\xdf"
       "e",
       "STRA\xdf"
       "E",
       0, 0},                               // a letter without a single upper case
      {"\xff", "a", 1, std::string::npos},  // bytes compare unsigned
      {"z", "\xe0", -1, std::string::npos},
      {"ab", "abc", -1, std::string::npos},
  };
  for (const auto& c : cases) {
    const std::string la = text::lower(c.a), lb = text::lower(c.b);
    const int reference = la.compare(lb) < 0 ? -1 : (la.compare(lb) > 0 ? 1 : 0);
    EXPECT_EQ(reference, c.compare) << c.a << " | " << c.b;
    EXPECT_EQ(text::icompare(c.a, c.b), c.compare) << c.a << " | " << c.b;
    EXPECT_EQ(text::icompare(c.b, c.a), -c.compare) << c.a << " | " << c.b;
    EXPECT_EQ(text::iequal(c.a, c.b), c.compare == 0) << c.a << " | " << c.b;
    EXPECT_EQ(la.find(lb), c.find) << c.a << " | " << c.b;
    EXPECT_EQ(text::ifind(c.a, c.b), c.find) << c.a << " | " << c.b;
  }
}

TEST_F(Text, AsciiAndTheSetsThatKeepIt) {
  EXPECT_TRUE(text::isAscii(""));
  EXPECT_TRUE(text::isAscii(std::string("a\0\x7f", 3)));
  EXPECT_FALSE(text::isAscii("caf\xe9"));
  // read eight bytes at a time with the tail read where it ends: a byte from 0x80 is seen at every place of
  // every length
  for (std::size_t len = 1; len <= 80; ++len) {
    std::string s(len, 'a');
    EXPECT_TRUE(text::isAscii(s)) << len;
    for (std::size_t at = 0; at < len; ++at) {
      s[at] = '\x80';
      EXPECT_FALSE(text::isAscii(s)) << len << " " << at;
      EXPECT_TRUE(text::isAscii(std::string_view(s).substr(at + 1))) << len << " " << at;
      s[at] = '\x7f';
    }
  }
  EXPECT_TRUE(text::keepsAscii("UTF-8"));
  EXPECT_TRUE(text::keepsAscii(text::nativeCharset().c_str()));
  EXPECT_TRUE(text::keepsAscii("ISO-8859-15"));
  EXPECT_FALSE(text::keepsAscii("UTF-16LE"));
  EXPECT_FALSE(text::keepsAscii(nullptr));
}

TEST_F(Text, TrimAndSplit) {
  EXPECT_EQ(text::trim(" \t a b \r\n"), "a b");
  EXPECT_EQ(text::trim(" \t\r\n"), "");
  EXPECT_EQ(text::trimLeading(" \t a b \r\n"), "a b \r\n");
  EXPECT_EQ(text::trimTrailing(" \t a b \r\n"), " \t a b");
  struct Case {
    const char* in;
    bool trim;
    std::vector<std::string> want;
  } cases[] = {
      {"", false, {""}},
      {"a;b", false, {"a", "b"}},
      {";a;;", false, {"", "a", "", ""}},
      {" a ; b", false, {" a ", " b"}},
      {" a ; b", true, {"a", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(text::split(c.in, ';', c.trim), c.want) << c.in;
  // A set of separators: each one ends a field, and two in a row give an empty one.
  EXPECT_EQ(text::split("a,b;;c", ";,"), (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_EQ(text::split(" a , b;c ", ";,", true), (std::vector<std::string>{"a", "b", "c"}));
  // Entries: leading blanks skipped, trailing ones kept, blank and empty fields dropped.
  EXPECT_EQ(text::splitEntries(" a ;\tb,, ;c", ";,"), (std::vector<std::string>{"a ", "b", "c"}));
  EXPECT_TRUE(text::splitEntries("", ";").empty());
}

TEST_F(Text, LinesEndAtLineFeedsWithTheirCarriageReturnDropped) {
  struct Case {
    std::string_view in;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"\n", {""}},
      {"a", {"a"}},
      {"a\nb", {"a", "b"}},
      {"a\nb\n", {"a", "b"}},  // a final line feed starts no empty line
      {"a\n\n", {"a", ""}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\r\r\nb\rc\r", {"a\r", "b\rc"}},  // only the one CR before each line's end goes
      {"\r\n\r", {"", ""}},
      {std::string_view("a\0b\nc", 5), {std::string("a\0b", 3), "c"}},
  };
  for (const auto& c : cases) EXPECT_EQ(text::lines(c.in), c.want) << c.in;
}

TEST_F(Text, SplitListLeavesEmptyEntriesOut) {
  struct Case {
    const char* in;
    const char* separators;
    bool trim;
    std::vector<std::string> want;
  } cases[] = {
      {"", ",", true, {}},
      {" , ,", ",", true, {}},
      {"replica, router,,  clrepl ", ",", true, {"replica", "router", "clrepl"}},
      {"a.test; b.test,c.test", ",;", true, {"a.test", "b.test", "c.test"}},
      {"/opt/bin::/usr/bin:", ":", false, {"/opt/bin", "/usr/bin"}},
      {" /a : b", ":", false, {" /a ", " b"}},  // untrimmed entries keep their blanks
  };
  for (const auto& c : cases) EXPECT_EQ(text::splitList(c.in, c.separators, c.trim), c.want) << c.in;
}

TEST_F(Text, CopyIntoAFixedFieldCutsAndTerminates) {
  struct Case {
    const char* in;
    std::size_t size;
    const char* want;
  } cases[] = {
      {"abc", 8, "abc"}, {"abcdefgh", 8, "abcdefg"}, {"abcdefg", 8, "abcdefg"}, {"", 8, ""}, {"abc", 1, ""},
  };
  for (const auto& c : cases) {
    char field[8];
    std::memset(field, 'x', sizeof field);
    EXPECT_EQ(text::copyTo(field, c.size, std::string_view(c.in)), std::strlen(c.want)) << c.in;
    EXPECT_STREQ(field, c.want) << c.in;
    std::memset(field, 'x', sizeof field);
    EXPECT_EQ(text::copyTo(field, c.size, c.in), std::strlen(c.want)) << c.in;
    EXPECT_STREQ(field, c.want) << c.in;
  }
  char field[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(text::copyTo(field, 0, "abc"), 0u);  // nothing written, not even a terminator
  EXPECT_EQ(field[0], 'x');
  EXPECT_EQ(text::copyTo(nullptr, 0, "abc"), 0u);
  EXPECT_EQ(text::copyTo(field, static_cast<const char*>(nullptr)), 0u);
  EXPECT_STREQ(field, "");
  // A C text is read no further than the field holds: an unterminated source is safe.
  const char unterminated[6] = {'a', 'b', 'c', 'd', 'e', 'f'};
  EXPECT_EQ(text::copyTo(field, unterminated), 3u);
  EXPECT_STREQ(field, "abc");
  // The bytes after the terminator stay, unless the field is padded.
  char record[8];
  std::memset(record, 'x', sizeof record);
  text::copyTo(record, "ab");
  EXPECT_EQ(std::string(record, sizeof record), std::string("ab\0xxxxx", 8));
  EXPECT_EQ(text::copyPadded(record, "a"), 1u);
  EXPECT_EQ(std::string(record, sizeof record), std::string("a\0\0\0\0\0\0\0", 8));
  // A text that overlaps its field (a field cut down to its own tail).
  char overlap[8] = "abcdef";
  text::copyTo(overlap, std::string_view(overlap + 2));
  EXPECT_STREQ(overlap, "cdef");
}

TEST_F(Text, WordsOfACommandLine) {
  struct Case {
    const char* in;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {" \t ", {}},
      {"show  tasks\tnow", {"show", "tasks", "now"}},
      {"replicate \"CN=Beta/O=Test\" names.qsf", {"replicate", "CN=Beta/O=Test", "names.qsf"}},
      {"set \"a b\"c d", {"set", "a bc", "d"}},  // the quoted part belongs to its word
      {"say \"\" x", {"say", "", "x"}},
      {"open \"left open", {"open", "left open"}},
  };
  for (const auto& c : cases) EXPECT_EQ(text::words(c.in), c.want) << c.in;
}

TEST_F(Text, ControlBytesBecomeBlanksUnlessKept) {
  using namespace std::string_literals;
  struct Case {
    std::string in, keep, want;
  } cases[] = {
      {"plain text", "", "plain text"},
      {"a\nb\r\tc\x01\x1f\x7f"s + '\0' + "d", "", "a b  c    d"},
      {"line one\nline two\x1b[2J\x7f", "\n", "line one\nline two [2J "},
      {"\xc3\xa9\x80\xff", "", "\xc3\xa9\x80\xff"},  // bytes from 0x80 are no control bytes
  };
  for (auto& c : cases) {
    std::string t = c.in;
    text::blankControls(t, c.keep);
    EXPECT_EQ(t, c.want) << c.in;
  }
}

TEST_F(Text, HexadecimalDigitsRoundTripAndRefuseWhatIsNotHex) {
  const std::string bytes("\x00\x0f\xa5\xff", 4);
  EXPECT_EQ(text::hex(bytes), "000fa5ff");
  std::string back;
  ASSERT_TRUE(text::unhex("000FA5ff", back));
  EXPECT_EQ(back, bytes);
  EXPECT_TRUE(text::unhex("", back));
  EXPECT_EQ(back, "");
  for (const char* bad : {"abc", "0g", " 00", "0x00"}) EXPECT_FALSE(text::unhex(bad, back)) << bad;
}
