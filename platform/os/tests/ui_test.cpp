/*
 * Checks how os::ui answers questions when nobody sits at the screen and when a terminal is
 * attached. Without a terminal, answers come from the ui/answers file under the test root, or else
 * from a default; message boxes leave a line in ui/messages.log, which the tests read back.
 * FakeTerminal replaces the terminal with temporary files, so typed input is prepared beforehand
 * and prompts are inspected afterwards. The StatusSink tests compare the status file byte for
 * byte, since its layout is what readers depend on.
 */
#include "os/ui.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "os/env.h"
#include "testing/fixture.h"

namespace {
using os::ui::Answer;
using os::ui::Buttons;
using os::ui::Icon;

class UiTest : public hvtest::RootTest {
 protected:
  // The terminal tests run under this setting too and still get prompts, so a terminal set for
  // testing takes precedence over batch mode.
  void SetUp() override {
    hvtest::RootTest::SetUp();
    // Never ask the person who runs the tests in a terminal.
    os::env::set("HALVERN_UI", "batch");
  }
  void TearDown() override {
    os::ui::setTerminalForTesting(nullptr, nullptr);
    hvtest::RootTest::TearDown();
  }
  // A line holds a caption, a tab and the answer. Opening the stream truncates the file, so a
  // second call replaces the earlier script.
  void writeAnswers(const std::string& content) {
    std::filesystem::create_directories(rootPath() + "/ui");
    std::ofstream(rootPath() + "/ui/answers", std::ios::binary) << content;
  }
  // A file that does not exist reads as an empty string, so a missing log shows up as a failed
  // comparison.
  std::string read(const std::string& rel) const {
    std::ifstream in(rootPath() + "/" + rel, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
  }
};

// A terminal stand-in: what the person types, and what the program showed.
struct FakeTerminal {
  std::FILE* in = std::tmpfile();
  std::FILE* out = std::tmpfile();
  // After the rewind, reading starts at the first typed character and meets end of file after the
  // last one, which stands for a closed input.
  explicit FakeTerminal(const std::string& typed) {
    std::fputs(typed.c_str(), in);
    std::rewind(in);
    os::ui::setTerminalForTesting(in, out);
  }
  // The streams are withdrawn from os::ui before they are closed, so it is not left holding a dead
  // FILE pointer.
  ~FakeTerminal() {
    os::ui::setTerminalForTesting(nullptr, nullptr);
    std::fclose(in);
    std::fclose(out);
  }
  // The stream was last written to, and C requires a reposition before reading it. Call this after
  // the prompts are done, because it moves the position that os::ui writes at.
  std::string shown() {
    std::fflush(out);
    std::rewind(out);
    std::string s;
    // c is an int so that EOF stays distinct from a byte of value 255.
    for (int c; (c = std::fgetc(out)) != EOF;) s += static_cast<char>(c);
    return s;
  }
};

TEST_F(UiTest, ScriptedAnswerIsTakenAndLogged) {
  // The line for another caption is skipped, and of the two Recycle lines the first one counts.
  // Yes also differs from the default No, so it must come from the file.
  writeAnswers("Other\tYes\nRecycle\tYes\nRecycle\tNo\n");
  EXPECT_EQ(
      os::ui::messageBox("Recycle the server now?", "Recycle", Buttons::YesNo, Icon::Question, Answer::No),
      Answer::Yes);
  std::string log = read("ui/messages.log");
  EXPECT_NE(log.find(": Recycle: Recycle the server now? -> Yes\n"), std::string::npos) << log;
  EXPECT_EQ(log.front(), '[');
}

TEST_F(UiTest, DefaultWithoutMatchOrWithAnAnswerTheButtonsDoNotOffer) {
  writeAnswers("Recycle\tOk\nrecycle\tYes\n");
  const struct {
    const char* caption;
    Buttons buttons;
    Answer fallback;
  } cases[] = {
      {"Recycle", Buttons::YesNo, Answer::No},  // "Ok" is no answer to a yes/no question
      {"Error", Buttons::Ok, Answer::Ok},       // no line for this caption
      {"RECYCLE", Buttons::YesNo, Answer::No},  // captions match exactly
  };
  // Each case expects its own fallback, so one comparison covers the unoffered answer, the absent
  // caption and the different case.
  for (const auto& c : cases)
    EXPECT_EQ(os::ui::messageBox("text", c.caption, c.buttons, Icon::Warning, c.fallback), c.fallback)
        << c.caption;
  std::string log = read("ui/messages.log");
  EXPECT_NE(log.find(": Recycle: text -> No\n"), std::string::npos) << log;
  EXPECT_NE(log.find(": Error: text -> Ok\n"), std::string::npos) << log;
}

TEST_F(UiTest, LineBreaksOfATextStayOnOneLogLine) {
  os::ui::messageBox("first line\nsecond line", "Error", Buttons::Ok, Icon::Error, Answer::Ok);
  std::string log = read("ui/messages.log");
  EXPECT_NE(log.find(": Error: first line\\nsecond line -> Ok\n"), std::string::npos) << log;
  // The break inside the text is logged as a backslash and an n, so the first real line break is
  // also the last character of the log.
  EXPECT_EQ(log.find('\n'), log.size() - 1);
}

TEST_F(UiTest, TerminalAsksUntilAnOfferedAnswerAndEndOfInputGivesTheDefault) {
  {
    // The blanks around n are ignored. No differs from the default Yes, which proves that the
    // typed line was used.
    FakeTerminal term("maybe\nok\n n \n");
    EXPECT_EQ(os::ui::messageBox("Recycle now?", "Recycle", Buttons::YesNo, Icon::Question, Answer::Yes),
              Answer::No);
    std::string shown = term.shown();
    EXPECT_NE(shown.find("Recycle: Recycle now? [y/n]"), std::string::npos) << shown;
    int asked = 0;
    // Searching on from p + 1 counts each prompt once: three typed lines give three prompts.
    for (auto p = shown.find("[y/n]"); p != std::string::npos; p = shown.find("[y/n]", p + 1)) ++asked;
    EXPECT_EQ(asked, 3);  // "maybe" and "ok" are no answers to a yes/no question
  }
  {
    // Input ends at once, so the default is returned instead of asking forever.
    FakeTerminal term("");
    EXPECT_EQ(os::ui::messageBox("Go on?", "Question", Buttons::OkCancel, Icon::Question, Answer::Cancel),
              Answer::Cancel);
    EXPECT_NE(term.shown().find("Question: Go on? [ok/cancel]"), std::string::npos);
  }
  {
    // An empty line is enough to confirm a box that has only an Ok button.
    FakeTerminal term("\n");
    EXPECT_EQ(os::ui::messageBox("Done.", "Info", Buttons::Ok, Icon::Information, Answer::Ok), Answer::Ok);
  }
}

TEST_F(UiTest, ChooseOnePicksTheFirstSortedItemOrTheScriptedOne) {
  // Alpha is second in the list as given and first only after sorting.
  EXPECT_EQ(os::ui::chooseOne("Servers", "Pick one", {"Gamma", "Alpha", "Beta"}), "Alpha");
  EXPECT_EQ(os::ui::chooseOne("Servers", "Pick one", {}), std::nullopt);
  writeAnswers("Servers\tBeta\nServices\tMissing\n");
  EXPECT_EQ(os::ui::chooseOne("Servers", "Pick one", {"Gamma", "Alpha", "Beta"}), "Beta");
  // The scripted Missing is not among the items, so the choice falls back to the first sorted one,
  // a.
  EXPECT_EQ(os::ui::chooseOne("Services", "Pick one", {"b", "a"}), "a");
}

TEST_F(UiTest, ChooseOneOnTheTerminalNumbersTheSortedList) {
  {
    // 7 is beyond the three items and x is no number, so both are passed over. 2 means Beta in the
    // sorted list; in the order given it would have been Alpha.
    FakeTerminal term("7\nx\n2\n");
    EXPECT_EQ(os::ui::chooseOne("Servers", "Pick one", {"Gamma", "Alpha", "Beta"}), "Beta");
    std::string shown = term.shown();
    EXPECT_NE(shown.find("  1. Alpha\n  2. Beta\n  3. Gamma\n"), std::string::npos) << shown;
  }
  {
    // On a terminal an empty line means no choice, whereas batch mode picks the first item.
    FakeTerminal term("\n");
    EXPECT_EQ(os::ui::chooseOne("Servers", "Pick one", {"Gamma", "Alpha"}), std::nullopt);
  }
}

TEST_F(UiTest, StatusSinkRewritesItsFileOnEveryChange) {
  os::ui::StatusSink sink("hvcrdmon");
  const std::string rel = "ui/hvcrdmon.status";
  EXPECT_EQ(sink.path(), rootPath() + "/" + rel);
  // The constructor already writes the file, with every field present and empty or off.
  EXPECT_EQ(read(rel), "status=\nalert=0\ndetail=\ntray=\nwindow=hidden\n");
  sink.setStatus("Port Error", true);
  sink.setDetail("COM2 could not be opened\nretrying");
  sink.setTrayTip("Halvern");
  sink.showWindow(true);
  EXPECT_EQ(read(rel),
            "status=Port Error\nalert=1\ndetail=COM2 could not be opened\\nretrying\ntray=Halvern\n"
            "window=shown\n");
  // A single change is visible in the file right away, with no flush or close of the sink.
  sink.setStatus("Running", false);
  EXPECT_NE(read(rel).find("status=Running\nalert=0\n"), std::string::npos);
  sink.remove();
  EXPECT_FALSE(std::filesystem::exists(rootPath() + "/" + rel));
}

TEST_F(UiTest, StatusSinkNameCannotLeaveTheUiDirectory) {
  // The slash becomes an underscore, so the dots before it no longer name a parent directory.
  os::ui::StatusSink up("../escape");
  EXPECT_EQ(up.path(), rootPath() + "/ui/.._escape.status");
  // A name of only dots has no slash to replace; it gets a leading underscore, giving _.. and then
  // .status.
  os::ui::StatusSink dots("..");
  EXPECT_EQ(dots.path(), rootPath() + "/ui/_...status");
  EXPECT_TRUE(std::filesystem::exists(dots.path()));
}

TEST_F(UiTest, DdeExecuteFailsAndSaysWhy) {
  EXPECT_FALSE(os::ui::ddeExecute("PROGMAN", "PROGMAN", "[CreateGroup(Halvern)]", 1000));
  EXPECT_NE(read("ui/messages.log").find("DDE PROGMAN|PROGMAN: [CreateGroup(Halvern)] -> no program manager"),
            std::string::npos);
}
}  // namespace
