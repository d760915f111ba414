// The Statistic trigger: numbers with units and separators, texts, ranges, the percentage of a base
// statistic, several statistics of one name, "does not contain" over all of them, and the number forms.
#include "evaluators/statcheck.h"

#include <gtest/gtest.h>

#include "eval_fixture.h"
#include "hvnrt/hvquillo.h"

namespace {
// Each test publishes statistics under the Probe facility, builds a trigger record with watch(),
// runs CheckStatistic on it once and then reads back the firings and the record's foundValue.
class StatisticTrigger : public agenttest::EvaluatorTest {
 protected:
  // The fourth argument goes with the kind of value: 0 here with the address of a number, 1 in
  // setText with the characters themselves. A failed ASSERT_EQ leaves only this helper, so the
  // calling test would carry on without the statistic.
  void setNumber(const char* name, std::uint32_t value) {
    ASSERT_EQ(hvStatUpdate("Probe", name, 1, 0, &value), 0);
  }
  void setText(const char* name, const char* value) {
    ASSERT_EQ(hvStatUpdate("Probe", name, 1, 1, value), 0);
  }
  // The name goes into both StatName and currentName, and may end in a wildcard such as
  // "Probe.Queue.*". Range ends, their units and a base statistic are not set here; the tests
  // write them into the record afterwards.
  trigger_info* watch(const std::string& description, const std::string& name, int condition,
                      const std::string& value, const std::string& units = "") {
    trigger_info* t = make(STATISTIC_TRIGGER, description);
    STATISTIC_TRIGGER_INFO& s = t->condition.statistic;
    os::text::copyTo(s.StatName, name);
    os::text::copyTo(s.currentName, name);
    os::text::copyTo(s.StatValue, value);
    os::text::copyTo(s.ValueUnits, units);
    s.condition = condition;
    return t;
  }
};

TEST_F(StatisticTrigger, NumbersTextsAndRanges) {
  // 1048576 is 1024 * 1024, so the same value is found as "1.0" in MB and as "1024.0" in KB.
  setNumber("Memory", 1048576);
  setNumber("Low", 0);
  // Compared as text, "12,345" would sort before "12000", since a comma precedes the digits;
  // firing on "greater" shows that the separator is dropped and numbers are compared.
  setText("Grouped", "12,345");
  setText("Exponent", "1.5E+03");
  setText("Negative", "-5");
  // The State rows cover text: "running" and "UNN" match "Running" whatever the case, and a
  // condition on growth does not fire for a text.
  setText("State", "Running");
  const struct {
    const char* name;
    int condition;
    const char* value;
    const char* units;
    const char* from;
    const char* to;
    const char* rangeUnits;
    bool fires;
    const char* found;
  } cases[] = {
      {"Memory", HV_COND_EQUAL, "1", "MB", "", "", "", true, "1.0"},
      {"Memory", HV_COND_GREATER, "1", "MB", "", "", "", false, ""},
      {"Memory", HV_COND_RANGE, "", "", "1000", "1024", "KB", true, "1024.0"},  // both ends included
      {"Memory", HV_COND_RANGE, "", "", "10", "20", "KB", false, ""},
      {"Grouped", HV_COND_GREATER, "12000", "", "", "", "", true, "12345.0"},
      {"Grouped", HV_COND_GREATER, "12,000", "", "", "", "", true, "12345.0"},
      {"Exponent", HV_COND_EQUAL, "1500", "", "", "", "", true, "1500.0"},
      {"Negative", HV_COND_LESS, "0", "", "", "", "", true, "-5.0"},
      {"Low", HV_COND_NOT_EQUAL, "0", "", "", "", "", false, ""},
      {"State", HV_COND_EQUAL, "running", "", "", "", "", true, "Running"},
      {"State", HV_COND_GREATER, "Q", "", "", "", "", true, "Running"},
      {"State", HV_COND_LESS, "Q", "", "", "", "", false, ""},
      {"State", HV_COND_RANGE, "", "", "running", "zzz", "", true, "Running"},
      {"State", HV_COND_CONTAINS, "UNN", "", "", "", "", true, "Running"},
      {"State", HV_COND_INCREASES_BY, "1", "", "", "", "", false, ""},
  };
  // Firings are counted by description and several rows share a statistic, so the running number
  // keeps one row's count out of the next.
  int n = 0;
  for (const auto& c : cases) {
    const std::string description = "stat " + std::to_string(n++) + " " + c.name;
    trigger_info* t = watch(description, std::string("Probe.") + c.name, c.condition, c.value, c.units);
    STATISTIC_TRIGGER_INFO& s = t->condition.statistic;
    os::text::copyTo(s.from, c.from);
    os::text::copyTo(s.to, c.to);
    os::text::copyTo(s.BetweenUnits, c.rangeUnits);
    os::text::copyTo(s.AndUnits, c.rangeUnits);
    CheckStatistic(t, 0, "hvserver.qsf");
    EXPECT_EQ(fires(description), c.fires ? 1 : 0) << description;
    // The found value is compared only for rows that fire; the empty text in the others is a
    // filler.
    if (c.fires) {
      EXPECT_STREQ(s.foundValue, c.found) << description;
    }
    // watch() left ValueUnits empty for the range rows, so finding "KB" there shows that the check
    // copied the range's units into it.
    if (c.condition == HV_COND_RANGE && c.fires && c.rangeUnits[0]) {
      EXPECT_STREQ(s.ValueUnits, c.rangeUnits);
    }
  }
}

TEST_F(StatisticTrigger, EveryMatchingStatisticFiresAndDoesNotContainJudgesThemAll) {
  setNumber("Queue.A", 5);
  setNumber("Queue.B", 50);
  setNumber("Queue.C", 500);
  // Of 5, 50 and 500 two exceed 10, and each fires by itself.
  trigger_info* over = watch("over", "Probe.Queue.*", HV_COND_GREATER, "10");
  CheckStatistic(over, 0, "hvserver.qsf");
  EXPECT_EQ(fires("over"), 2);

  // No value contains a 7, which gives one firing for the three statistics together, not three.
  trigger_info* none = watch("none has it", "Probe.Queue.*", HV_COND_NOT_CONTAINS, "7");
  CheckStatistic(none, 0, "hvserver.qsf");
  EXPECT_EQ(fires("none has it"), 1);
  // 50 and 500 contain "50"; that 5 does not is not enough to fire.
  trigger_info* one = watch("one has it", "Probe.Queue.*", HV_COND_NOT_CONTAINS, "50");
  CheckStatistic(one, 0, "hvserver.qsf");
  EXPECT_EQ(fires("one has it"), 0);
  // With no statistic of that name, nothing contains the text, so the condition holds.
  trigger_info* missing = watch("nothing reported", "Probe.Nothing", HV_COND_NOT_CONTAINS, "x");
  CheckStatistic(missing, 0, "hvserver.qsf");
  EXPECT_EQ(fires("nothing reported"), 1);

  // A Compound condition is marked, not fired.
  trigger_info* part = watch("part", "Probe.Queue.C", HV_COND_GREATER, "10");
  part->compoundFlag = 1;
  CheckStatistic(part, 0, "hvserver.qsf");
  EXPECT_EQ(fires("part"), 0);
  EXPECT_EQ(part->currentState->trueThisCycle, 1);
  part->compoundFlag = 0;  // a record of its own kind owns no Compound records
}

TEST_F(StatisticTrigger, PercentageOfABaseStatistic) {
  // 50 of 200 is 25 percent: above 20, equal to 25, not below 20. A missing base gives no
  // percentage, so even "greater than 0" stays quiet.
  setNumber("Total", 200);
  setNumber("Used", 50);
  setNumber("Zero", 0);
  const struct {
    const char* base;
    int condition;
    const char* value;
    bool fires;
  } cases[] = {
      {"Probe.Total", HV_COND_GREATER, "20", true}, {"Probe.Total", HV_COND_EQUAL, "25", true},
      {"Probe.Total", HV_COND_LESS, "20", false},   {"Probe.Missing", HV_COND_GREATER, "0", false},
      {"Probe.Zero", HV_COND_GREATER, "0", false},  // no percentage of nothing
  };
  for (const auto& c : cases) {
    // Base and condition together differ in every row, so these descriptions need no counter.
    const std::string description = std::string("percent ") + c.base + std::to_string(c.condition);
    trigger_info* t = watch(description, "Probe.Used", c.condition, c.value, "%");
    os::text::copyTo(t->condition.statistic.ComStats, c.base);
    CheckStatistic(t, 0, "hvserver.qsf");
    EXPECT_EQ(fires(description), c.fires ? 1 : 0) << description;
    if (c.fires) {
      EXPECT_STREQ(t->condition.statistic.foundValue, "25.0");
    }
  }
}

TEST_F(StatisticTrigger, ANameWithoutFacilityIsReported) {
  // "Uptime" has no dot, hence no facility part before the name; the trigger is reported in the
  // log instead of firing.
  trigger_info* t = watch("no facility", "Uptime", HV_COND_GREATER, "1");
  CheckStatistic(t, 0, "hvserver.qsf");
  EXPECT_EQ(fires("no facility"), 0);
  EXPECT_TRUE(logHas("Halvern Monitor : Trigger no facility, stat facility not found!"));
}

TEST_F(StatisticTrigger, NumberFormsAndTheirReading) {
  // Refused are an empty text, a negative exponent, a second exponent and a blank between digits.
  const struct {
    const char* text;
    bool number;
    double value;
  } cases[] = {
      {"12,345", true, 12345}, {"1.5E+03", true, 1500}, {"1.2345E+02", true, 123.45},
      {"-5", true, -5},        {"5", true, 5},          {"", false, 0},
      {"abc", false, 0},       {"1E-3", false, 0},      {"1.5E+03E+01", false, 0},
      {"12 345", false, 0},
  };
  for (const auto& c : cases) {
    // NormalizeStatNumber rewrites its argument, so it gets a copy; "1.2345E+02" must then read as
    // 123.45.
    std::string text = c.text;
    EXPECT_EQ(IsStatNumber(text), c.number) << c.text;
    if (!c.number) continue;
    NormalizeStatNumber(text);
    EXPECT_DOUBLE_EQ(leadingNumber(text.c_str()), c.value) << c.text;
  }
}
}  // namespace
