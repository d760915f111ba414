// File triggers: sizes with units and exclusive ranges, invalid reference texts, presence, modification
// times, and the reference moved to the value found after a firing, kept in its registry variable.
#include "evaluators/filetrigger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>

#include "eval_fixture.h"
#include "evaluators/compound.h"
#include "hvrt/hvparam.h"

namespace {
// Runs the file trigger evaluator on real files created under the fixture's data directory. A test
// creates a file with writeFile, points a trigger at it with watch, evaluates it, and compares
// both the result and the text left in fieldWork. Watch type 0 compares the modification time, 1
// the size, 2 asks for presence and 3 for absence. The last test goes through the evaluator table
// with an EvalCall, since it also checks the moved reference and its registry variable.
class FileTrigger : public agenttest::EvaluatorTest {
 protected:
  // Directory and FileName have to be filled in before BuildConditionPath, which gets nothing but
  // the condition to work from. The range bounds are not set here; a range case fills them in
  // afterwards.
  trigger_info* watch(const std::string& description, const std::string& file, int watchType, int condition,
                      const std::string& value, const std::string& units = "") {
    trigger_info* t = make(FILE_TRIGGER, description);
    FILE_TRIGGER_INFO& f = t->condition.file;
    os::text::copyTo(f.Directory, "files");
    os::text::copyTo(f.FileName, file);
    BuildConditionPath(FILE_TRIGGER, &t->condition);
    f.WatchType = watchType;
    f.condition = condition;
    os::text::copyTo(f.FieldValue, value);
    os::text::copyTo(f.ValueUnits, units);
    return t;
  }
  void writeFile(const std::string& name, std::size_t size) {
    std::filesystem::create_directories(data_ + "/files");
    // The temporary stream creates or truncates the file, and the comma operator then yields the
    // path for resize_file. Growing an empty file gives the exact size without writing a megabyte
    // of data.
    std::filesystem::resize_file((std::ofstream(data_ + "/files/" + name), data_ + "/files/" + name), size);
  }
};

TEST_F(FileTrigger, SizesPresenceAndInvalidValues) {
  // One byte over a megabyte, next to a file of exactly one, so that the comparisons are tested
  // right at the boundary.
  writeFile("big.dat", 1048577);
  writeFile("mb.dat", 1048576);
  // The comparison uses the unrounded size and fieldWork shows one decimal: 1048577 / 1024 is
  // 1024.00098, which is greater than 1,024 KB although the text reads "1024.0". In the same way
  // 1.00000095 MB lies inside the range 1 to 2 while exactly 1 MB does not.
  const struct {
    const char* file;
    int watch, condition;
    const char* value;
    const char* units;
    const char* from;
    const char* to;
    int expected;
    const char* work;
  } cases[] = {
      {"big.dat", 1, HV_COND_GREATER, "1,024", "KB", "", "", 1, "1024.0"},
      {"big.dat", 1, HV_COND_EQUAL, "1048577", "", "", "", 1, "1048577.0"},
      {"big.dat", 1, HV_COND_LESS, "1", "mb", "", "", 0, "1.0"},
      {"mb.dat", 1, HV_COND_RANGE, "", "", "1", "2", 0, "1.0"},  // bounds excluded
      {"big.dat", 1, HV_COND_RANGE, "", "", "1", "2", 1, "1.0"},
      {"big.dat", 1, HV_COND_GREATER, "12a", "", "", "", 0, ""},
      {"none.dat", 1, HV_COND_LESS, "1", "", "", "", 1, "0.0"},  // a missing file is size 0
      {"big.dat", 1, HV_COND_CONTAINS, "1", "", "", "", 0, ""},
      {"big.dat", 2, 0, "", "", "", "", 1, ""},
      {"none.dat", 2, 0, "", "", "", "", 0, ""},
      {"none.dat", 3, 0, "", "", "", "", 1, ""},
      {"big.dat", 3, 0, "", "", "", "", 0, ""},
      {"big.dat", 0, HV_COND_GREATER, "01/01/2000 12:00:00 AM", "", "", "", 1, nullptr},
      {"big.dat", 0, HV_COND_LESS, "01/01/2000 12:00:00 AM", "", "", "", 0, ""},
      {"big.dat", 0, HV_COND_GREATER, "not a date", "", "", "", 0, ""},
      {"none.dat", 0, HV_COND_LESS, "01/01/2100 12:00:00 AM", "", "", "", 0, ""},
  };
  for (const auto& c : cases) {
    trigger_info* t = watch("file", c.file, c.watch, c.condition, c.value, c.units);
    FILE_TRIGGER_INFO& f = t->condition.file;
    os::text::copyTo(f.from, c.from);
    os::text::copyTo(f.to, c.to);
    os::text::copyTo(f.BetweenUnits, "MB");
    os::text::copyTo(f.AndUnits, "MB");
    EXPECT_EQ(EvaluateFileTrigger(t), c.expected)
        << c.file << " " << c.watch << " " << c.condition << " " << c.value;
    // A null work text skips the check: that row reports the modification time of a file written
    // during the run, which is not known beforehand.
    if (c.work) {
      EXPECT_STREQ(f.fieldWork, c.work) << c.file << " " << c.condition << " " << c.value;
    }
  }
  EXPECT_TRUE(logHas("Halvern Monitor : ERROR - Invalid size value \"12a\"in File Trigger file"));
  EXPECT_TRUE(
      logHas("Halvern Monitor : ERROR - Invalid Date and Time value\"not a date\" in File Trigger file."));
}

TEST_F(FileTrigger, AFileTimeKeepsTheDaylightSavingTimeOfItsMoment) {
  // Restores the time zone on each way out of the test, a failed ASSERT included. The member
  // initializers copy the old value before the constructor body replaces it.
  struct Zone {
    std::string before = std::getenv("TZ") ? std::getenv("TZ") : "";
    bool had = std::getenv("TZ") != nullptr;
    Zone() {
      ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
      ::tzset();
    }
    ~Zone() {
      if (had)
        ::setenv("TZ", before.c_str(), 1);
      else
        ::unsetenv("TZ");
      ::tzset();
    }
  } zone;
  // Noon UTC in winter and in summer: one of them lies across a change from today, whatever today is.
  const struct {
    const char* file;
    std::int64_t seconds;
    const char* local;
  } cases[] = {{"winter.log", 1610712000, "01/15/2021 01:00:00 PM"},
               {"summer.log", 1626350400, "07/15/2021 02:00:00 PM"}};
  for (const auto& c : cases) {
    writeFile(c.file, 1);
    const std::string path = data_ + "/files/" + c.file;
    // The first entry is the access time, the second the modification time. Noon UTC reads 1 PM at
    // the winter offset of one hour and 2 PM at the summer offset of two.
    const struct timespec times[2] = {{c.seconds, 0}, {c.seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    trigger_info* t = watch("moment", c.file, 0, HV_COND_EQUAL, c.local);
    EXPECT_EQ(EvaluateFileTrigger(t), 1) << c.file;
    EXPECT_STREQ(t->condition.file.fieldWork, c.local);
  }
}

TEST_F(FileTrigger, TheReferenceMovesToTheValueFoundAfterAFiring) {
  writeFile("watched.log", 10);
  trigger_info* t = watch("moved", "watched.log", 0, HV_COND_GREATER, "01/01/2000 12:00:00 AM");
  FILE_TRIGGER_INFO& f = t->condition.file;
  f.ChangeFieldValue = 1;
  os::text::copyTo(f.fieldValueVariable, "WATCHED_TIME");
  EvalCall call{t, 0, "hvserver.qsf", nullptr, 1, &session_};
  ASSERT_EQ(evaluatorTable().evaluate[FILE_TRIGGER](call), kEvalTrue);
  EXPECT_STREQ(f.FieldValue, f.fieldWork);
  char stored[256] = "";
  ASSERT_EQ(GetParamString("WATCHED_TIME", stored, "User"), 1);
  EXPECT_STREQ(stored, f.fieldWork);
  // The file is unchanged: not newer than its own time.
  EXPECT_EQ(evaluatorTable().evaluate[FILE_TRIGGER](call), kEvalFalse);

  os::text::copyTo(f.fieldValueVariable, "");
  // The first firing moved the reference to the file's own time, which is not newer than itself,
  // so an old date is needed to fire again. The result stays true even though storing the value
  // fails and is logged.
  os::text::copyTo(f.FieldValue, "01/01/2000 12:00:00 AM");
  EXPECT_EQ(evaluatorTable().evaluate[FILE_TRIGGER](call), kEvalTrue);
  EXPECT_TRUE(logHas("Halvern Monitor : ERROR - Could not update value for file trigger. #10000"));
}
}  // namespace
