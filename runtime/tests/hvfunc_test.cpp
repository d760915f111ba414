/*
 * Checks free helper functions: wildcard matching, replacing and formatting text, small
 * predicates, paths through link files, and questions to the system. Many of them write into the
 * caller's buffer, so the tests look at the buffer as well as the result. The sense of the result
 * differs: 0 means done for HVSubstituteSubstring and hv_format, 1 for DetermineLinkPath. Only the
 * link path tests need files.
 */
#include "hvrt/hvfunc.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "os/clock.h"
#include "testing/fixture.h"

namespace {
class HvFunc : public hvtest::RootTest {};

// exact 0 ignores letter case and 1 respects it; expected is 1 for a match and 0 for none.
struct WildCase {
  const char* text;
  const char* pattern;
  int exact;
  int expected;
};

TEST(WildCardMatch, PatternLanguage) {
  // '*' takes a run of characters, even an empty one, '?' exactly one and '#' one digit, and the
  // pattern must cover the whole text. For *abd on abcabd the star has to take "abc": a matcher
  // that stuck to the first "ab" would fail at c.
  const WildCase cases[] = {
      {"", "*", 0, 1},       {"anything", "*", 0, 1}, {"abc", "a*c", 0, 1},     {"ac", "a*c", 0, 1},
      {"ab", "a*c", 0, 0},   {"12abc", "##*", 0, 1},  {"1abc", "##*", 0, 0},    {"x", "*?", 0, 1},
      {"", "*?", 0, 0},      {"abc", "ABC", 0, 1},    {"abc", "ABC", 1, 0},     {"aXYb", "a**b", 0, 1},
      {"ab3x", "*#x", 0, 1}, {"abx", "*#x", 0, 0},    {"ab", "*??", 0, 1},      {"a", "*??", 0, 0},
      {"abc", "a?c", 0, 1},  {"ac", "a?c", 0, 0},     {"abcabd", "*abd", 0, 1}, {"abc", "abc*", 0, 1},
      {"abcd", "abc", 0, 0}, {"abc", "abcd", 0, 0},   {"", "", 0, 1},           {"x", "", 0, 0},
      {"a1", "a#", 0, 1},    {"ab", "a#", 0, 0},      {"AbC", "a*c", 1, 0},     {"abc", "a*C", 1, 0},
  };
  for (const WildCase& c : cases)
    EXPECT_EQ(WildCardMatch(c.text, c.pattern, c.exact), c.expected)
        << "text '" << c.text << "' pattern '" << c.pattern << "' exact " << c.exact;
  // A null text is not an empty one, which "*" does match.
  EXPECT_EQ(WildCardMatch(nullptr, "*", 0), 0);
}

TEST(HVSubstituteSubstring, ReplacesWithoutRescan) {
  char out[64];
  EXPECT_EQ(HVSubstituteSubstring("a %S b %S", "%S", "SRV1", out), 0);
  EXPECT_STREQ(out, "a SRV1 b SRV1");
  // The search goes on behind the inserted text. "aaaa" becomes "aa", one a for each pair;
  // scanning the result again would shrink it to "a".
  EXPECT_EQ(HVSubstituteSubstring("aaaa", "aa", "a", out), 0);
  EXPECT_STREQ(out, "aa");
  EXPECT_EQ(HVSubstituteSubstring("no match", "zz", "y", out), 1);
  EXPECT_STREQ(out, "no match");
  // With nothing replaced the result is 1, but the text is still copied to out. An empty search
  // text counts as not found.
  EXPECT_EQ(HVSubstituteSubstring("text", "", "y", out), 1);
  EXPECT_STREQ(out, "text");
  EXPECT_EQ(HVSubstituteSubstring("xax", "x", "", out), 0);
  EXPECT_STREQ(out, "a");
}

TEST(Stristr, PointsIntoCallersText) {
  const char* text = "/srv/data/mail";
  EXPECT_EQ(stristr(text, "DATA"), text + 5);
  EXPECT_EQ(stristr(text, "nothing"), nullptr);
  EXPECT_EQ(stristr(text, ""), text);
  EXPECT_EQ(stristr(nullptr, "a"), nullptr);
}

TEST(ReplaceNewLines, CountsPastNul) {
  char buf[] = {'a', '\r', '\n', 'b', '\0', '\n'};
  // The length decides, not the NUL: 4 stops before it, 6 also reaches the newline at index 5. The
  // result is the length handled, not the number of replacements, and 0 for a negative length.
  EXPECT_EQ(ReplaceNewLines(buf, 4, ' '), 4);
  EXPECT_EQ(std::string(buf, 4), "a  b");
  EXPECT_EQ(buf[5], '\n');
  EXPECT_EQ(ReplaceNewLines(buf, 6, '_'), 6);
  EXPECT_EQ(buf[5], '_');
  EXPECT_EQ(ReplaceNewLines(buf, 0, ' '), 0);
  EXPECT_EQ(ReplaceNewLines(buf, -3, ' '), 0);
}

int callVsn(char* buf, int size, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int n = hv_vsnprintf(buf, size, fmt, args);
  va_end(args);
  return n;
}

TEST(HvVsnprintf, CutsAndTells) {
  char buf[8];
  // The fill shows a write past the size given. "12345" needs six bytes with its terminator, so at
  // size 5 it is cut to "1234" and gives -1, where the standard vsnprintf would return 5. 1234
  // just fits and gives 4.
  std::memset(buf, 'Z', sizeof buf);
  EXPECT_EQ(callVsn(buf, 5, "%s", "12345"), -1);
  EXPECT_STREQ(buf, "1234");
  EXPECT_EQ(buf[5], 'Z');
  EXPECT_EQ(callVsn(buf, 5, "%d", 1234), 4);
  EXPECT_STREQ(buf, "1234");
  EXPECT_EQ(callVsn(buf, 0, "%d", 1), -1);
}

TEST(HvFormat, AssignsWholeResult) {
  std::string s = "old";
  std::string longText(10000, 'x');
  EXPECT_EQ(hv_format(s, "%s-%d", longText.c_str(), 7), 0);
  EXPECT_EQ(s, longText + "-7");
}

std::string viaList(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string first = formatTextV(format, args);
  std::string again = formatTextV(format, args);  // the caller's list is left unread
  va_end(args);
  return first == again ? first : "differs: " + first + " / " + again;
}

TEST(FormatText, GivesTheWholeTextOfAnyLength) {
  const std::string longText(10000, 'x');
  EXPECT_EQ(formatText("%s-%d", longText.c_str(), 7), longText + "-7");
  EXPECT_EQ(formatText("%s", ""), "");
  EXPECT_EQ(viaList(nullptr), "");
  EXPECT_EQ(viaList("%d %s", 42, longText.c_str()), "42 " + longText);
}

TEST(HvCleanBuffer, ReleasesAndNulls) {
  char* p = new char[10];
  // Takes the address of the pointer so that it can null it, which makes a second call harmless.
  hv_cleanbuffer(&p);
  EXPECT_EQ(p, nullptr);
  hv_cleanbuffer(&p);  // a null buffer stays null
  EXPECT_EQ(p, nullptr);
}

TEST(SmallPredicates, Table) {
  // Only the characters count: digits and dots pass, even "" and "10..1", so 1 does not prove a
  // well-formed address.
  EXPECT_EQ(isIPAddress(""), 1);
  EXPECT_EQ(isIPAddress(nullptr), 0);
  EXPECT_EQ(isIPAddress("10.0.0.1"), 1);
  EXPECT_EQ(isIPAddress("10..1"), 1);
  EXPECT_EQ(isIPAddress("10.a.0.1"), 0);
  EXPECT_EQ(FileNameHasWildCard("*.qsf"), 1);
  EXPECT_EQ(FileNameHasWildCard("a?.qsf"), 0);
  EXPECT_EQ(FileNameHasWildCard(nullptr), 0);
}

TEST(LeadingCharacter, AddAndStrip) {
  char name[512] = "hvagent";
  addLeadingCharacter(name);
  EXPECT_STREQ(name, GetOSPlatform() == 2 ? "ahvagent" : "nhvagent");
  EXPECT_STREQ(stripLeadingCharacter(name), "hvagent");
  char empty[4] = "";
  EXPECT_STREQ(stripLeadingCharacter(empty), "");
  // 511 characters and the NUL fill the buffer. The new letter pushes the last x out, so the
  // length stays 511.
  char full[512];
  std::memset(full, 'x', 511);
  full[511] = '\0';
  addLeadingCharacter(full);
  EXPECT_EQ(std::strlen(full), 511u);
  EXPECT_EQ(full[0], GetOSPlatform() == 2 ? 'a' : 'n');
}

void writeFile(const std::string& path, const std::string& content) {
  // The stream is a temporary and closes at the end of the statement, so the content can be read
  // right after.
  std::ofstream(path) << content;
}

TEST_F(HvFunc, DetermineLinkPathFollowsLinkFiles) {
  namespace fs = std::filesystem;
  std::string data = rootPath() + "/data";
  std::string mail2 = rootPath() + "/mail2";
  fs::create_directories(data + "/real");
  fs::create_directories(mail2);
  writeFile(mail2 + "/x.qsf", "");
  writeFile(data + "/real/y.qsf", "");
  // There is no directory "mail" under data, only mail.dir. Its first word names the directory to
  // go on from, and the words after it are ignored. The result ends in a slash even after a file
  // name.
  writeFile(data + "/mail.dir", mail2 + "  trailing words\n");

  char path[HV_LINKPATH_MAX] = "mail/x.qsf";
  ASSERT_EQ(DetermineLinkPath(path, data.c_str()), 1);
  EXPECT_EQ(std::string(path), mail2 + "/x.qsf/");

  // A backslash parts names just as a slash does.
  char direct[HV_LINKPATH_MAX] = "real\\y.qsf";
  ASSERT_EQ(DetermineLinkPath(direct, data.c_str()), 1);
  EXPECT_EQ(std::string(direct), data + "/real/y.qsf/");

  // A link whose word is relative is resolved against the directory that holds the link file.
  writeFile(data + "/rel.dir", "real\n");
  char relative[HV_LINKPATH_MAX] = "rel/y.qsf";
  ASSERT_EQ(DetermineLinkPath(relative, data.c_str()), 1);
  EXPECT_EQ(std::string(relative), data + "/real/y.qsf/");
}

TEST_F(HvFunc, DetermineLinkPathFailsLeavingPathAlone) {
  std::string data = rootPath() + "/data";
  std::filesystem::create_directories(data);
  char path[HV_LINKPATH_MAX] = "missing/x.qsf";
  EXPECT_EQ(DetermineLinkPath(path, data.c_str()), 0);
  EXPECT_STREQ(path, "missing/x.qsf");
  char last[HV_LINKPATH_MAX] = "nofile.qsf";
  EXPECT_EQ(DetermineLinkPath(last, data.c_str()), 0);
  EXPECT_STREQ(last, "nofile.qsf");
  // A link file that points at itself does not loop.
  writeFile(data + "/loop.dir", "loop\n");
  char loop[HV_LINKPATH_MAX] = "loop/x";
  EXPECT_EQ(DetermineLinkPath(loop, data.c_str()), 0);
}

TEST(SystemQuestions, VersionNameAndTime) {
  hvver v{};
  EXPECT_EQ(GetOsVersion(&v), 1);
  EXPECT_EQ(GetOsVersion(nullptr), 0);
  char name[64];
  std::uint32_t size = sizeof name;
  EXPECT_NE(hv_GetComputerName(name, &size), 0);
  EXPECT_EQ(size, std::strlen(name));
  EXPECT_GT(size, 0u);
  // One byte cannot hold a name and its NUL: the call fails and raises the size above 1. On
  // success the size leaves the NUL out.
  char tiny[1];
  std::uint32_t tinySize = 1;
  EXPECT_EQ(hv_GetComputerName(tiny, &tinySize), 0);
  EXPECT_GT(tinySize, 1u);

  os::clock::Fake fake({1265705513, 250});
  hvcurtime now{};
  EXPECT_EQ(HVGetCurrentTime(&now), 1);
  EXPECT_EQ(now.seconds, 1265705513);
  EXPECT_EQ(now.millis, 250u);
}
}  // namespace
