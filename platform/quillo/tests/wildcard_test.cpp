// The shared pattern test of statistic selections and the console: '*', '?' and the store's folding.
#include <gtest/gtest.h>

#include <string>

#include "base/wildcard.h"

namespace {

TEST(WildcardTest, PatternsAgainstTexts) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"", "", true},
      {"", "Name", false},
      {"*", "", true},
      {"*", "Trans.PerMinute.Peak", true},
      {"**", "", true},
      {"Mail.*", "mail.Waiting", true},
      {"Mail.*", "Mailbox", false},
      {"*.Peak", "Server.Trans.PerMinute.Peak", true},
      {"*.Peak", "Server.Trans.PerMinute", false},
      {"*Trans*", "Server.Trans.Total", true},
      {"?ame", "Name", true},
      {"?ame", "ame", false},
      {"?ame", "NName", false},
      {"?", "", false},
      {"S*.T*.P*", "Server.Trans.PerMinute", true},
      {"S*.T*.P*", "Server.Tasks", false},
      {"a*b*c", "aXbYc", true},
      {"a*b*c", "aXcYb", false},
      {"*ab", "aab", true},  // the first 'a' is not the pattern's: the match restarts after it
      {"SERVER.NAME", "Server.Name", true},
      {"Server.Name", "Server.Names", false},
      // Latin-1 Supplement and Latin Extended-A letters fold like ASCII ones.
      {"ÄRGER.*", "ärger.Total", true},
      {"*ÅNGSTRÖM", "Unit.ångström", true},
      {"Œ*", "œuvre", true},
      {"Mail.Größe", "MAIL.GRÖSSE", false},  // no multi-character folding
      // '?' is one character however many bytes it takes.
      {"?rger", "Ärger", true},
      {"??rger", "Ärger", false},
      {"a?c", "a€c", true},
      {"*?", "ä", true},
      {"€*", "€uro", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(quillo::wildcardMatch(c.pattern, c.text), c.match)
        << "pattern \"" << c.pattern << "\" text \"" << c.text << "\"";
}

// A literal byte never matches inside a character: after a '*' the text is skipped a character at a time.
TEST(WildcardTest, LiteralsStayOnCharacterBoundaries) {
  const std::string umlaut = "\xC3\xA4";  // ä
  EXPECT_FALSE(quillo::wildcardMatch(std::string("*\xA4"), umlaut));
  EXPECT_TRUE(quillo::wildcardMatch(std::string("*\xC3\xA4"), "x" + umlaut));
}

}  // namespace
