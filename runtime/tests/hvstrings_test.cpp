/*
 * Checks two catalogues that turn numbers into texts, one behind GetStringPtr and one behind
 * pmtrGetStringPtr. Both answer an unknown number with a fallback text and print a diagnostic
 * line, so the tests capture standard output as well as the returned pointer. The tables are
 * shared by the whole process and can be dropped and rebuilt, so tests about first use free them
 * beforehand.
 */
#include "hvrt/hvstrings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {
// Runs f with standard output captured and returns what it printed.
template <class F>
std::string captured(F f) {
  ::testing::internal::CaptureStdout();
  // GoogleTest allows one capture of standard output at a time, so f must not call captured
  // itself.
  f();
  return ::testing::internal::GetCapturedStdout();
}
}  // namespace

TEST(MessageCatalogue, QuotedTexts) {
  struct Case {
    int number;
    const char* text;
  } cases[] = {
      {6, "The paging client is a newer version than this server."},
      {44, "Halvern Monitor shutdown."},
      {104, "Halvern SNMPTrap : ERROR - Unable to open datafile - %s"},
      {108, "Halvern Formula : ERROR - Invalid number of parameters given.\n"},
      {156, "Initializing"},
      {194, "Triggers \\ All Triggers"},
      {257, "<>"},
      {464,
       "Warning: The maximum number of simultaneous firing triggers has been reached. Some notifications "
       "and/or "
       "corrective actions will not be performed."},
  };
  for (const Case& c : cases) EXPECT_STREQ(GetStringPtr(c.number), c.text) << c.number;
}

TEST(MessageCatalogue, EveryListedNumberHoldsATextAndOthersFallBack) {
  const char* fallback = "Entry not found in language table";
  int filled = 0;
  // The capture spans the whole loop because each gap prints a line of its own, and those lines
  // show which numbers are empty.
  std::string out = captured([&] {
    for (int n = 0; n < 500; ++n)
      if (std::strcmp(GetStringPtr(n), fallback) != 0) ++filled;
  });
  // 446 numbers hold a text; slot 499 is the fallback itself.
  EXPECT_EQ(filled, 445);
  EXPECT_NE(out.find("id string: 2\n"), std::string::npos);
  EXPECT_NE(out.find("id string: 45\n"), std::string::npos);
  // Slot 499 returns the same text as a gap; the absent diagnostic is what tells the two apart.
  EXPECT_EQ(out.find("id string: 499\n"), std::string::npos);
}

TEST(MessageCatalogue, UnknownNumbersPrintTheirDiagnostic) {
  // These are a gap inside the table, a number below it and the first one past slot 499.
  for (int n : {2, -1, 500}) {
    const char* t = nullptr;
    std::string out = captured([&] { t = GetStringPtr(n); });
    EXPECT_STREQ(t, "Entry not found in language table");
    EXPECT_EQ(out, "id string: " + std::to_string(n) + "\n");
  }
  std::string out = captured([] { EXPECT_STREQ(GetStringPtr(499), "Entry not found in language table"); });
  EXPECT_EQ(out, "");
}

TEST(MessageCatalogue, FreeAndRebuild) {
  // The result is ignored because it depends on whether an earlier test built the table; after
  // this call the next free must return 0.
  FreeStringPtrs();
  EXPECT_EQ(FreeStringPtrs(), 0);
  const char* a = GetStringPtr(44);
  // The same address again shows that a second lookup does not rebuild the table. The pointer is
  // not used after the free below.
  EXPECT_EQ(GetStringPtr(44), a);
  EXPECT_EQ(FreeStringPtrs(), 1);
  EXPECT_EQ(FreeStringPtrs(), 0);
  EXPECT_STREQ(GetStringPtr(44), "Halvern Monitor shutdown.");
}

TEST(MessageCatalogue, ConcurrentFirstUseSeesACompleteTable) {
  FreeStringPtrs();
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread writes its own element and nothing is
  // reallocated; no lock is needed.
  std::vector<std::string> got(8);
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { got[i] = GetStringPtr(156); });
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, "Initializing");
}

TEST(LogCatalogue, QuotedTextsAndFallback) {
  struct Case {
    int number;
    const char* text;
  } cases[] = {
      {1, "Entry not found."},
      {20000, "Misc. Base message"},
      {20019, "Starting thread %s."},
      {25032, "Attempting to set reusable socket option"},
      {31002, "hvctrace.log"},
      {31112, "Logs"},
      {30037, "hvStats"},
      {32007, ".To"},
  };
  for (const Case& c : cases) EXPECT_STREQ(pmtrGetStringPtr(c.number), c.text) << c.number;
  // Here the fallback equals the text of number 1, so the printed line is again what marks a
  // number as unknown.
  for (int n : {0, 20098, 99999}) {
    const char* t = nullptr;
    std::string out = captured([&] { t = pmtrGetStringPtr(n); });
    EXPECT_STREQ(t, "Entry not found.");
    EXPECT_EQ(out, "id string: " + std::to_string(n) + "\n");
  }
}

TEST(LogCatalogue, TermAndRebuild) {
  pmtrTermStrings();
  // A second call with no table left must do no harm, and the lookup after it has to build the
  // table again.
  pmtrTermStrings();
  EXPECT_STREQ(pmtrGetStringPtr(31112), "Logs");
  pmtrTermStrings();
  EXPECT_STREQ(pmtrGetStringPtr(31112), "Logs");
}

// Texts the suite's programs compare or log by number, beyond the ones above.
TEST(Catalogues, TextsUsedAcrossTheSuite) {
  struct Case {
    int number;
    const char* text;
  };
  const Case messageTexts[] = {
      {8, "Couldn't accept socket: %d"},
      {40, "WARNING : No reponse received to message transmission."},
      {309, "ERROR: unable to open target database '%s'"},
      {333, "Re:"},
      {335, "Graceful"},
      {375, "Corruption"},
  };
  for (const Case& c : messageTexts) EXPECT_STREQ(GetStringPtr(c.number), c.text) << c.number;
  const Case logTexts[] = {
      {22113, "Free"},
      {22115, "Size"},
      {22119, "Type"},
      {27019, "Error: Unable to create security descriptor ofr shared memory segment %s."},
  };
  for (const Case& c : logTexts) EXPECT_STREQ(pmtrGetStringPtr(c.number), c.text) << c.number;
}
