/*
 * Tests reading and writing of INI files against real files whose full text is known. Reads are
 * checked for section and key matching, defaults and cut-off values; writes are checked by
 * comparing the whole file, so a disturbed comment or blank line shows. Writing with a null value
 * or key deletes, and input that would change the file's structure is refused before anything is
 * written.
 */
#include <gtest/gtest.h>

#include <thread>

#include "os/fs.h"
#include "os/ini.h"
#include "testing/fixture.h"
#include "testing/hive.h"

namespace ini = os::ini;

class Ini : public hvtest::RootTest {
 protected:
  std::string file() const { return rootPath() + "/HV64.INI"; }
  void write(const std::string& text) { ASSERT_EQ(os::fs::writeFileAtomic(file(), text), 0u); }
  // The marker keeps a missing file apart from an empty one when texts are compared.
  std::string read() const { return os::fs::readFile(file()).value_or("<missing>"); }
};

TEST_F(Ini, Lookup) {
  // The text packs the awkward cases together: a key before any section, blanks inside the header
  // and around the equals sign, a quoted value with a trailing blank, a repeated key and a second
  // section that differs only in case.
  write(
      "top=none\r\n[ Setup ]\r\n; comment=1\r\nPath = \"/opt/hv\" "
      "\r\nEmpty=\r\nPath=second\r\n[setup]\r\nLate=1\r\n");
  struct Case {
    const char* section;
    const char* key;
    std::optional<std::string> want;
  } cases[] = {
      {"SETUP", "path", "/opt/hv"},       {"Setup", "Empty", ""},
      {"Setup", "Missing", std::nullopt}, {"Setup", "; comment", std::nullopt},
      {"Setup", "Late", std::nullopt},  // only the first matching section
      {"Other", "Path", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ini::getString(file(), c.section, c.key), c.want) << c.key;

  char buf[8];
  // The result counts characters without the terminator: DEFAULT has 7 and fills the 8-byte buffer
  // exactly.
  EXPECT_EQ(ini::getString(file(), "Setup", "Missing", "DEFAULT", buf, sizeof buf), 7u);
  EXPECT_STREQ(buf, "DEFAULT");
  EXPECT_EQ(ini::getString(file(), "Setup", "Empty", "D", buf, sizeof buf), 0u);  // empty, not absent
  EXPECT_STREQ(buf, "");
  // A size of 4 holds three characters and the terminator, so "/opt/hv" is cut to "/op".
  EXPECT_EQ(ini::getString(file(), "Setup", "Path", "D", buf, 4), 3u);
  EXPECT_STREQ(buf, "/op");

  auto sec = ini::getSection(file(), "setup");
  // The section listing keeps both Path lines and the empty one, while Late stays out because it
  // belongs to the second section.
  ASSERT_EQ(sec.size(), 3u);
  EXPECT_EQ(sec[0], (std::pair<std::string, std::string>{"Path", "/opt/hv"}));
  EXPECT_EQ(sec[2].second, "second");
  // Names come without the blanks inside the brackets, and both spellings are listed.
  EXPECT_EQ(ini::sectionNames(file()), (std::vector<std::string>{"Setup", "setup"}));
}

TEST_F(Ini, LongValueFillsTheBuffer) {
  write("[Quillo]\nEXTMGR_ADDINS=" + std::string(2000, 'x') + "\n");
  char buf[1024];
  // Of the 2000 characters, 1023 fit beside the terminator; the cut is seen only in the returned
  // length.
  EXPECT_EQ(ini::getString(file(), "Quillo", "EXTMGR_ADDINS", "", buf, sizeof buf), 1023u);
  EXPECT_EQ(std::string(buf).size(), 1023u);
}

TEST_F(Ini, WritesKeepOtherLines) {
  write("; head\n[Quillo]\nA=1\n; note\nB=2\n\n[Other]\nX=y\n");
  ASSERT_EQ(ini::writeString(file(), "quillo", "b", "20"), 0u);  // in place
  ASSERT_EQ(ini::writeString(file(), "Quillo", "C", "3"), 0u);   // after the last key line
  ASSERT_EQ(ini::writeString(file(), "New", "K", "v"), 0u);      // new section at the end
  // The replaced line takes the caller's spelling, b for B, and C goes before the blank line that
  // ends the section.
  EXPECT_EQ(read(), "; head\n[Quillo]\nA=1\n; note\nb=20\nC=3\n\n[Other]\nX=y\n[New]\nK=v\n");
  // A null value removes the key's line, but the comment below it stays.
  ASSERT_EQ(ini::writeString(file(), "Quillo", "A", nullptr), 0u);
  // A null key removes the whole section, header included.
  ASSERT_EQ(ini::writeString(file(), "Other", nullptr, nullptr), 0u);
  EXPECT_EQ(read(), "; head\n[Quillo]\n; note\nb=20\nC=3\n\n[New]\nK=v\n");
  // Deleting from a section that does not exist succeeds and changes nothing.
  ASSERT_EQ(ini::writeString(file(), "Missing", "A", nullptr), 0u);
  EXPECT_EQ(read(), "; head\n[Quillo]\n; note\nb=20\nC=3\n\n[New]\nK=v\n");

  std::string fresh = rootPath() + "/fresh.ini";
  ASSERT_EQ(ini::writeString(fresh, "S", "k", "v"), 0u);
  EXPECT_EQ(os::fs::readFile(fresh).value_or(""), "[S]\nk=v\n");
}

TEST_F(Ini, QuilloIniHelperWritesTheSectionLine) {
  std::string f =
      hvtest::writeQuilloIni(rootPath() + "/srv", {{"Directory", "/data"}, {"ServerTasks", "Router"}});
  ASSERT_FALSE(f.empty());
  EXPECT_EQ(os::fs::readFile(f).value_or(""), "[Quillo]\nDirectory=/data\nServerTasks=Router\n");
  EXPECT_EQ(ini::getString(f, "Quillo", "servertasks").value_or(""), "Router");
}

TEST_F(Ini, ConcurrentWritersKeepEveryKey) {
  write("[Quillo]\nDirectory=/data\n");
  constexpr int kThreads = 4, kEach = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i) {
        // The thread number is part of the key, so no two writes share a name and each must add a
        // line.
        std::string k = "K" + std::to_string(t) + "_" + std::to_string(i);
        EXPECT_EQ(ini::writeString(file(), "Quillo", k.c_str(), "v"), 0u);
      }
    });
  for (auto& th : threads) th.join();
  auto keys = ini::getSection(file(), "Quillo");
  // One key from the start plus 4 times 100 makes 401. Two writers working from the same old text
  // would lose a key and lower the count.
  EXPECT_EQ(keys.size(), 1u + kThreads * kEach);
  EXPECT_EQ(ini::getString(file(), "Quillo", "Directory").value_or(""), "/data");
}

// Whatever would add lines or sections of the caller's own is refused with 87, and the file is untouched.
TEST_F(Ini, RefusesTextsThatAddLines) {
  write("[Quillo]\nA=1\n");
  // The first case, if written as it stands, would open a section of its own. The last shows that
  // a bad section name is refused for a deletion too.
  struct Case {
    const char* section;
    const char* key;
    const char* value;
  } cases[] = {
      {"Quillo", "B", "1\n[Evil]\nX=1"},
      {"Quillo", "B", "1\r"},
      {"Quillo", "B\nC", "1"},
      {"Quillo", "[Evil]", "1"},
      {"Quillo", "A=2", "1"},
      {"Quillo", ";B", "1"},
      {"Quillo", " ", "1"},
      {"Qu]illo", "B", "1"},
      {"Q\nX", "B", "1"},
      {"", "B", "1"},
      {"Qu[illo", nullptr, nullptr},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ini::writeString(file(), c.section, c.key, c.value), os::err::kInvalidParameter) << c.key;
  EXPECT_EQ(read(), "[Quillo]\nA=1\n");
  // Brackets and an equals sign are harmless inside a value, since they start no line there.
  ASSERT_EQ(ini::writeString(file(), "Quillo", "B", "x=[y]"), 0u);
  EXPECT_EQ(ini::getString(file(), "Quillo", "B").value_or(""), "x=[y]");
}
