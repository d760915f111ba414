/*
 * Tests the exception guard macros and the log helpers by their traces: the text written under the
 * logs directory, the exceptions that leave a guard and the last error code. The fixture points
 * the "Logs Directory" parameter at a directory under the test root, sets a fake clock to kStamp
 * and fixes the zone to UTC, so stamps can be compared as exact text. Small guarded functions each
 * wrap a callable in one guard variant, and the tests pass them bodies that throw or return. The
 * locale test changes process-wide state, which the fixture's teardown partly restores.
 */
#include "hvrt/hvunit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "hvrt/hvparam.h"
#include "os/clock.h"
#include "os/err.h"
#include "os/fs.h"
#include "testing/fixture.h"
#include "testing/timezone.h"

namespace {
// Tue Feb 09 08:51:53 2010 UTC.
constexpr std::int64_t kStamp = 1265705513;
// kStamp written out in UTC with English names. The two constants have to change together, since
// one test compares whole log lines with this text.
constexpr const char* kEnglish = "Tue Feb 09 08:51:53 2010";

// A file that cannot be read gives the same "" as an empty one, so a check against "" also holds
// when no log was written at all.
std::string readAll(const std::string& path) {
  return os::fs::readFile(path).value_or("");
}

class Unit : public hvtest::RootTest {
 protected:
  void SetUp() override {
    hvtest::RootTest::SetUp();
    fake_ = std::make_unique<os::clock::Fake>(os::clock::WallTime{kStamp, 0});
    logs_ = rootPath() + "/logs";
    std::filesystem::create_directories(logs_);
    // The guards are given no path: the tests find hvexcept.log under logs_ because this parameter
    // names it. The directory is created first so that a record can be written there.
    ASSERT_EQ(SetParamStringEx("Logs Directory", logs_.c_str(), "Logs", 4), 1);
  }
  void TearDown() override {
    // The locale belongs to the whole process, so one set by a test would otherwise still hold for
    // the tests run after it.
    std::setlocale(LC_ALL, "C");
    fake_.reset();
    hvtest::RootTest::TearDown();
  }
  // As a member, the zone is set before SetUp runs and lasts until after TearDown, so it covers
  // the whole test.
  hvtest::ScopedTimeZone zone_{"UTC"};
  std::unique_ptr<os::clock::Fake> fake_;
  std::string logs_;
};

// Gives 0 only if body returns. If it throws, the guard records the exception and throws it on, so
// the caller sees the exception and no return value.
int guarded(const std::function<void()>& body) {
  HV_GUARD_BEGIN
  body();
  return 0;
  HV_GUARD_END
}
// The record names "hvfunc" as its file instead of this source file; the exception is still thrown
// on.
int guardedAs(const std::function<void()>& body) {
  HV_GUARD_BEGIN
  body();
  return 0;
  HV_GUARD_END_AS("hvfunc")
}
// A thrown int leaves without a record, while other exceptions, such as a runtime_error, are
// recorded first. Both reach the caller.
int guardedPassingInt(const std::function<void()>& body) {
  HV_GUARD_BEGIN
  body();
  return 0;
  HV_GUARD_END_PASS_INT
}

// A throw skips the assignment to reached, but control still arrives at the return after the
// block: 0 means that body threw, 1 that it finished.
int guardedNoThrow(const std::function<void()>& body) {
  int reached = 0;
  HV_GUARD_BEGIN
  body();
  reached = 1;
  HV_GUARD_END_NOTHROW
  return reached;
}

TEST_F(Unit, GuardsRecordWhatPassesAndThrowItOn) {
  const struct {
    const char* name;
    int (*guard)(const std::function<void()>&);
    std::function<void()> body;
    const char* recorded;  // the record's file, or null for none
  } cases[] = {
      {"plain", guarded, [] { throw std::runtime_error("x"); }, "hvunit_test.cpp"},
      {"plain with an int", guarded, [] { throw 7; }, "hvunit_test.cpp"},
      {"under another unit", guardedAs, [] { throw std::runtime_error("x"); }, "hvfunc"},
      {"messaging unit", guardedPassingInt, [] { throw std::runtime_error("x"); }, "hvunit_test.cpp"},
      {"messaging unit with an int", guardedPassingInt, [] { throw -1; }, nullptr},
  };
  for (const auto& c : cases) {
    // Removed before each case, so that what is read afterwards was written by this case and not
    // by the one before.
    std::filesystem::remove(logs_ + "/hvexcept.log");
    // Output to stdout during the call is captured and dropped, which keeps it out of the test
    // report.
    testing::internal::CaptureStdout();
    EXPECT_ANY_THROW(c.guard(c.body)) << c.name;
    testing::internal::GetCapturedStdout();
    std::string log = readAll(logs_ + "/hvexcept.log");
    if (c.recorded)
      EXPECT_NE(log.find(std::string("\tFile: ") + c.recorded + "\n"), std::string::npos) << c.name << log;
    else
      EXPECT_EQ(log, "") << c.name;
  }
  // What passes is the exception thrown, unchanged.
  testing::internal::CaptureStdout();
  EXPECT_THROW(guardedPassingInt([] { throw -1; }), int);
  EXPECT_THROW(guarded([] { throw std::runtime_error("x"); }), std::runtime_error);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(guarded([] {}), 0);
}

TEST_F(Unit, TheNoThrowGuardRecordsAndGoesOnAfterItsBlock) {
  for (const std::function<void()>& body : {std::function<void()>([] { throw std::runtime_error("x"); }),
                                            std::function<void()>([] { throw 7; })}) {
    std::filesystem::remove(logs_ + "/hvexcept.log");
    testing::internal::CaptureStdout();
    EXPECT_EQ(guardedNoThrow(body), 0);  // the block ended where it threw; the function went on
    testing::internal::GetCapturedStdout();
    EXPECT_NE(readAll(logs_ + "/hvexcept.log").find("\tFile: hvunit_test.cpp\n"), std::string::npos);
  }
  // The file must be gone before the quiet run, or its absence afterwards would prove nothing
  // about that run.
  std::filesystem::remove(logs_ + "/hvexcept.log");
  EXPECT_EQ(guardedNoThrow([] {}), 1);
  EXPECT_FALSE(std::filesystem::exists(logs_ + "/hvexcept.log"));
}

// A locale whose day names are not English, built into dir with the system's localedef; false when the
// machine cannot build one.
bool buildGermanTimeLocale(const std::string& dir) {
  std::filesystem::create_directories(dir);
  const std::string source = dir + "/de_TIME.src";
  // The stream is a temporary that closes at the end of this statement, so the source is complete
  // on disk before localedef reads it.
  std::ofstream(source)
      << "LC_TIME\n"
         "abday \"So\";\"Mo\";\"Di\";\"Mi\";\"Do\";\"Fr\";\"Sa\"\n"
         "day \"Sonntag\";\"Montag\";\"Dienstag\";\"Mittwoch\";\"Donnerstag\";\"Freitag\";"
         "\"Samstag\"\n"
         "abmon \"Jan\";\"Feb\";\"Mrz\";\"Apr\";\"Mai\";\"Jun\";\"Jul\";\"Aug\";\"Sep\";\"Okt\";"
         "\"Nov\";\"Dez\"\n"
         "mon \"Januar\";\"Februar\";\"Maerz\";\"April\";\"Mai\";\"Juni\";\"Juli\";\"August\";"
         "\"September\";\"Oktober\";\"November\";\"Dezember\"\n"
         "d_t_fmt \"%a %d %b %Y %T\"\nd_fmt \"%d.%m.%Y\"\nt_fmt \"%T\"\nam_pm \"\";\"\"\n"
         "t_fmt_ampm \"\"\nEND LC_TIME\n";
  // -c writes the locale although the other categories are left to their defaults.
  const std::string command = "localedef -c -i '" + source + "' '" + dir + "/de_TIME' >/dev/null 2>&1";
  // The exit status is ignored; whether the LC_TIME file exists afterwards decides the result.
  std::system(command.c_str());
  return std::filesystem::exists(dir + "/de_TIME/LC_TIME");
}

TEST_F(Unit, LogStampStaysEnglishUnderTheProcessLocale) {
  const std::string locales = rootPath() + "/locales";
  std::string dayName;
  if (buildGermanTimeLocale(locales)) {
    // What hvMainInit does: the process takes the locale its environment names.
    setenv("LOCPATH", locales.c_str(), 1);
    // With an empty name, setlocale consults LC_ALL before the other locale variables, so this one
    // setting picks de_TIME whatever the machine's environment holds.
    setenv("LC_ALL", "de_TIME", 1);
    ASSERT_NE(std::setlocale(LC_ALL, ""), nullptr);
    dayName = "Di";
  } else {
    ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);
    dayName = "Tue";
  }
  // The locale already set stays in force; only the variable goes, so that later lookups do not
  // pick up de_TIME.
  unsetenv("LC_ALL");
  // The locale is really in effect: strftime names the day in it.
  std::time_t t = kStamp;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char day[16] = "";
  std::strftime(day, sizeof day, "%a", &tm);
  EXPECT_EQ(std::string(day), dayName);

  EXPECT_EQ(hvLogStamp(), kEnglish);
  testing::internal::CaptureStdout();
  EXPECT_EQ(LogMessage("line", (logs_ + "/line.log").c_str()), 1);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(readAll(logs_ + "/line.log"), std::string("[") + kEnglish + "] line\n");
}

TEST_F(Unit, AppendLogLineAddsWholeLinesAndTellsWhyItFailed) {
  const std::string path = logs_ + "/append.log";
  ASSERT_TRUE(hvAppendLogLine(path, "one\n"));
  ASSERT_TRUE(hvAppendLogLine(path, "two\n"));
  EXPECT_EQ(readAll(path), "one\ntwo\n");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The exact mode shows that the umask does not decide it: under a umask of 022 a plain open with
  // 0660 would leave 0640.
  EXPECT_EQ(st.st_mode & 0777, 0660u);

  // Cleared first, so that the code read after the failure must come from that call. The missing
  // parent directory is not created on the way.
  os::err::setLast(os::err::kOk);
  EXPECT_FALSE(hvAppendLogLine(logs_ + "/missing/dir.log", "x\n"));
  EXPECT_EQ(os::err::last(), os::err::kNotFound);
  if (geteuid() != 0) {  // root writes whatever the mode
    const std::string locked = logs_ + "/locked.log";
    std::ofstream(locked) << "old\n";
    // Without a write bit even the owner cannot open the file for writing, so the append fails and
    // the old line must remain untouched.
    ASSERT_EQ(chmod(locked.c_str(), 0444), 0);
    os::err::setLast(os::err::kOk);
    EXPECT_FALSE(hvAppendLogLine(locked, "x\n"));
    EXPECT_EQ(os::err::last(), os::err::kAccessDenied);
    EXPECT_EQ(readAll(locked), "old\n");
  }
}
}  // namespace
