// The statistic definition record: defaults, copies, the sub-statistic list and count, validation and the
// texts of data types and units.
#include "hvnrt/hvBPMStatDef.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "statdef_compare.h"

namespace {

using Names = std::vector<std::string>;

// Every field that has a default.
void expectDefaults(const hvBPMStatDef& d) {
  // Type, ordering, view type, status, cycle mark and note id are not checked here, so a test that
  // depends on one of them should set it first.
  EXPECT_EQ(d.getDesc(), "");
  EXPECT_TRUE(d.getServerList().empty());
  EXPECT_TRUE(d.getHVSubStats().empty());
  EXPECT_TRUE(d.getQuilloSubStats().empty());
  EXPECT_EQ(d.getAPISubStatStr(), "");
  EXPECT_EQ(d.getAPISubStat(), 0);
  EXPECT_EQ(d.getReportType(), 0);
  EXPECT_EQ(d.getWriteDb(), 1);
  EXPECT_EQ(d.getWriteLS(), 1);
  EXPECT_EQ(d.getMailDeliveryRpt(), 0);
  for (const Names* l :
       {&d.getDbQuals(), &d.getUserQuals(), &d.getViewQuals(), &d.getAddinQuals(), &d.getMiscQuals()})
    EXPECT_TRUE(l->empty());
  EXPECT_EQ(d.getCtrObjName(), "");
  EXPECT_EQ(d.getCtrInstName(), "");
  EXPECT_EQ(d.getCtrCtrName(), "");
  EXPECT_EQ(d.getReplDelayDatabase(), "");
  // The size threshold reads 0 here because it follows the threshold while it has no value of its
  // own.
  EXPECT_EQ(d.getThreshold(), 0);
  EXPECT_EQ(d.getSizeThreshold(), 0);
  EXPECT_EQ(d.getCntThreshold(), 0);
  EXPECT_EQ(d.getPublishInterval(), 0);
  EXPECT_EQ(d.getStatDataType(), STATDATA_NUMBER);
  EXPECT_EQ(d.getStatUnitType(), STATUNIT_ONES);
  EXPECT_EQ(d.getStatUnitReportType(), STATUNIT_ONES);
  // All 16 bits are set, so a new definition is not limited to particular versions.
  EXPECT_EQ(d.getKessraVersionMask(), 0xFFFF);
}

TEST(StatDef, Defaults) {
  hvBPMStatDef plain;
  EXPECT_EQ(plain.getName(), "");
  expectDefaults(plain);
  hvBPMStatDef named("Mail Volume Today");
  EXPECT_EQ(named.getName(), "Mail Volume Today");
  expectDefaults(named);
}

// A record with every field away from its default.
hvBPMStatDef everyField() {
  // A field added to the record needs a line here with a value that differs from its default;
  // otherwise the copy test cannot notice that a copy loses it.
  hvBPMStatDef d("Full");
  d.setDesc("all of it");
  d.setType(HVBPM_DIFFERENCE);
  d.setOrdering(FIRST_IN_HVSUBSTATS);
  d.setServerList({"CN=Alpha/O=Acme"});
  d.setHVSubStats({"D"});
  d.setQuilloSubStats({"Server.Users"});
  d.setAPISubStatStr("Database Open");
  d.setAPISubStat(17);
  d.setReportType(3);
  d.setWriteDb(0);
  d.setWriteLS(0);
  d.setMailDeliveryRpt(1);
  d.setViewType(HVBPM_VP_2);
  d.setDbQuals({"mail\\*.qsf"});
  d.setUserQuals({"*/O=Acme"});
  d.setViewQuals({"($All)"});
  d.setAddinQuals({"<router>"});
  d.setMiscQuals({"*.doc"});
  d.setCtrObjName("Processor");
  d.setCtrInstName("_Total");
  d.setCtrCtrName("% Processor Time");
  d.setReplDelayDatabase("names.qsf");
  d.setStatus(HVBPM_CYCLE);
  // With an argument this call sets the cycle mark instead of reading it.
  d.wasInCycle(1);
  d.setNoteID(0x1234);
  // The three thresholds differ so that mixed-up fields show. As 70 is not 50, a copy that lost
  // the size threshold and fell back to the threshold would show too.
  d.setThreshold(50);
  d.setSizeThreshold(70);
  d.setCntThreshold(9);
  d.setPublishInterval(15);
  d.setStatDataType(STATDATA_BYTES);
  // The unit and the report unit differ for the same reason: a copy that takes one for the other
  // fails.
  d.setStatUnitType(STATUNIT_KILOBYTES);
  d.setStatUnitReportType(STATUNIT_MEGABYTES);
  d.setKessraVersionMask(HVBPM_VERSION_6);
  return d;
}

TEST(StatDef, CopiesCarryEveryField) {
  const hvBPMStatDef full = everyField();
  hvBPMStatDef copy(full);
  statdeftest::expectSameDefinition(copy, full, false);
  hvBPMStatDef assigned;
  // The target starts with defaults, so each field that the assignment forgets keeps a value that
  // differs from the source.
  assigned = full;
  statdeftest::expectSameDefinition(assigned, full, false);
  // Assigning a record to itself must keep its contents. An assignment that cleared the lists
  // before copying them would lose them here.
  hvBPMStatDef& self = assigned;
  assigned = self;
  statdeftest::expectSameDefinition(assigned, full, false);
}

TEST(StatDef, SizeThresholdFollowsTheThresholdUntilSet) {
  hvBPMStatDef d;
  d.setThreshold(50);
  EXPECT_EQ(d.getSizeThreshold(), 50);
  // Any value other than 0 counts as set, negative ones included.
  for (int size : {7, -3}) {
    d.setSizeThreshold(size);
    EXPECT_EQ(d.getSizeThreshold(), size);
  }
  // Setting 0 does not store a threshold of 0 but makes the size threshold follow the threshold
  // again, so d reads 50 once more.
  d.setSizeThreshold(0);
  // The copy takes the effective value, so it stops following its own threshold.
  hvBPMStatDef copy(d);
  copy.setThreshold(10);
  EXPECT_EQ(copy.getSizeThreshold(), 50);
  EXPECT_EQ(d.getSizeThreshold(), 50);
}

TEST(StatDef, NullTextsLeaveFieldsAlone) {
  hvBPMStatDef d("Kept");
  d.setDesc("description");
  // The cast selects the overload for C strings. A null pointer keeps the earlier text and does
  // not clear it; to empty a field, an empty string has to be given.
  d.setDesc(static_cast<const char*>(nullptr));
  d.setName(static_cast<const char*>(nullptr));
  EXPECT_EQ(d.getDesc(), "description");
  EXPECT_EQ(d.getName(), "Kept");
  d.setDesc("other");
  EXPECT_EQ(d.getDesc(), "other");
}

TEST(StatDef, AllSubStatsInOperandOrder) {
  // The suite's sub-statistics come before the server's, except in a Difference whose first
  // operand is the server's. The API counter comes last in each case.
  const struct {
    HVBPM_STAT_TYPE type;
    HVBPM_DIFFERENCE_ORDERING ordering;
    Names expected;
  } cases[] = {
      {HVBPM_DIFFERENCE, BOTH_IN_HVSUBSTATS, {"front", "D", "S", "A"}},
      {HVBPM_DIFFERENCE, BOTH_IN_QUILLOUBSTATS, {"front", "D", "S", "A"}},
      {HVBPM_DIFFERENCE, FIRST_IN_HVSUBSTATS, {"front", "D", "S", "A"}},
      {HVBPM_DIFFERENCE, FIRST_IN_QUILLOSUBSTATS, {"front", "S", "D", "A"}},
      {HVBPM_DIFFERENCE, NO_ORDERING, {"front", "D", "S", "A"}},
      // The ordering counts only for a Difference.
      {HVBPM_SUMMATION, FIRST_IN_QUILLOSUBSTATS, {"front", "D", "S", "A"}},
  };
  for (const auto& c : cases) {
    hvBPMStatDef d;
    d.setType(c.type);
    d.setOrdering(c.ordering);
    d.setHVSubStats({"D"});
    d.setQuilloSubStats({"S"});
    d.setAPISubStatStr("A");
    // The name already in the list must stay in front: getAllSubStats() appends and does not
    // clear, so a caller can collect from several records.
    Names names = {"front"};
    d.getAllSubStats(names);
    EXPECT_EQ(names, c.expected) << c.type << "/" << c.ordering;
  }
  // Without an API counter nothing is added for it, not even an empty name.
  hvBPMStatDef noCounter;
  noCounter.setHVSubStats({"D1", "D2"});
  Names names;
  noCounter.getAllSubStats(names);
  EXPECT_EQ(names, (Names{"D1", "D2"}));
}

TEST(StatDef, SubStatisticCountsByType) {
  // Allowed counts of suite plus server sub-statistics, checked at 0, 1, 2 and 3; the API counter never
  // counts.
  const struct {
    // The type is a plain int because the table also covers 0 and 24, on either side of the types
    // 1 to 23. Types 0, 14, 23 and 24 accept no count at all.
    int type;
    bool fits[4];
  } cases[] = {
      {1, {true, true, true, true}},      {2, {false, true, false, false}},
      {3, {false, true, false, false}},   {4, {true, false, false, false}},
      {5, {false, false, true, false}},   {6, {false, false, true, false}},
      {7, {false, true, true, true}},     {8, {false, false, true, true}},
      {9, {true, false, false, false}},   {10, {true, false, false, false}},
      {11, {true, false, false, false}},  {12, {true, false, false, false}},
      {13, {true, false, false, false}},  {14, {false, false, false, false}},
      {15, {true, false, false, false}},  {16, {true, false, false, false}},
      {17, {true, false, false, false}},  {18, {true, false, false, false}},
      {19, {true, false, false, false}},  {20, {true, false, false, false}},
      {21, {true, false, false, false}},  {22, {true, false, false, false}},
      {23, {false, false, false, false}}, {0, {false, false, false, false}},
      {24, {false, false, false, false}},
  };
  for (const auto& c : cases) {
    for (int count = 0; count < 4; ++count) {
      hvBPMStatDef d;
      d.setType(static_cast<HVBPM_STAT_TYPE>(c.type));
      // The counter is set in every case so that counting it by mistake would shift the results:
      // type 4, which allows only 0, would then fail at 0.
      d.setAPISubStatStr("Database Open");
      Names suite, server;
      // The names go to the two lists in turn. A count of 3 gives s0 and s2 to the suite and s1 to
      // the server, so only the sum of both lists gives the right answer.
      for (int i = 0; i < count; ++i) (i % 2 ? server : suite).push_back("s" + std::to_string(i));
      d.setHVSubStats(suite);
      d.setQuilloSubStats(server);
      // The entry shows that the check neither adds a message nor clears the caller's list.
      Names errors = {"untouched"};
      EXPECT_EQ(d.areValidNumberOfSubTypes(errors), c.fits[count] ? 1 : 0)
          << "type " << c.type << " count " << count;
      EXPECT_EQ(errors, Names{"untouched"});
    }
  }
}

TEST(StatDef, Validation) {
  // The checks run in the order type, sub-statistic count, interval, unit, and the first one that
  // fails sets the status. The cases with several faults hold that order fast.
  const struct {
    const char* what;
    HVBPM_STAT_TYPE type;
    int subStats;
    int writeLS;
    // A published interval must be a positive multiple of the update interval and at most 525600
    // minutes, which is 365 * 24 * 60. So 45 passes with 15, while 20 leaves a remainder of 5. An
    // unpublished one may be 0, but a negative or too large value is still refused: 35791395 * 60
    // is 2147483700, above the largest 32-bit int, 2147483647.
    int publish;
    // Zero must be caught before the division. The smallest int divided by -1 overflows, remainder
    // included, so a negative publish interval has to be refused before the remainder is taken.
    int update;
    STATDATA_TYPE data;
    STATUNIT_TYPE unit;
    int valid;
    HVBPM_STAT_STATUS status;
  } cases[] = {
      {"valid", HVBPM_DELTA, 1, 1, 45, 15, STATDATA_NUMBER, STATUNIT_ONES, 1, HVBPM_NEW},
      {"publish 0", HVBPM_DELTA, 1, 1, 0, 15, STATDATA_NUMBER, STATUNIT_ONES, 0, HVBPM_BAD_PUBLISH_INTERVAL},
      {"publish 20 of 15", HVBPM_DELTA, 1, 1, 20, 15, STATDATA_NUMBER, STATUNIT_ONES, 0,
       HVBPM_BAD_PUBLISH_INTERVAL},
      {"update 0", HVBPM_DELTA, 1, 1, 45, 0, STATDATA_NUMBER, STATUNIT_ONES, 0, HVBPM_BAD_PUBLISH_INTERVAL},
      {"not published", HVBPM_DELTA, 1, 0, 0, 15, STATDATA_NUMBER, STATUNIT_ONES, 1, HVBPM_NEW},
      {"update -1", HVBPM_DELTA, 1, 1, 45, -1, STATDATA_NUMBER, STATUNIT_ONES, 1, HVBPM_NEW},
      {"publish -5", HVBPM_DELTA, 1, 1, -5, 1, STATDATA_NUMBER, STATUNIT_ONES, 0, HVBPM_BAD_PUBLISH_INTERVAL},
      {"smallest of -1", HVBPM_DELTA, 1, 1, -2147483647 - 1, -1, STATDATA_NUMBER, STATUNIT_ONES, 0,
       HVBPM_BAD_PUBLISH_INTERVAL},
      {"not published, -5", HVBPM_DELTA, 1, 0, -5, 1, STATDATA_NUMBER, STATUNIT_ONES, 0,
       HVBPM_BAD_PUBLISH_INTERVAL},
      {"a year", HVBPM_DELTA, 1, 1, 525600, 1, STATDATA_NUMBER, STATUNIT_ONES, 1, HVBPM_NEW},
      {"a year and a minute", HVBPM_DELTA, 1, 1, 525601, 1, STATDATA_NUMBER, STATUNIT_ONES, 0,
       HVBPM_BAD_PUBLISH_INTERVAL},
      {"overflows as seconds", HVBPM_DELTA, 1, 0, 35791395, 1, STATDATA_NUMBER, STATUNIT_ONES, 0,
       HVBPM_BAD_PUBLISH_INTERVAL},
      {"average of 1", HVBPM_AVERAGE, 1, 1, 45, 15, STATDATA_NUMBER, STATUNIT_ONES, 0,
       HVBPM_BAD_SUBSTAT_COUNT},
      {"type 14", HVBPM_TYPE_14, 0, 1, 45, 15, STATDATA_NUMBER, STATUNIT_ONES, 0, HVBPM_BAD_SUBSTAT_COUNT},
      {"type 23 first", HVBPM_INVALID_TYPE, 3, 1, 7, 15, STATDATA_PERCENT, STATUNIT_ONES, 0,
       HVBPM_INVALID_DEFINITION},
      {"percent in ones", HVBPM_DELTA, 1, 1, 45, 15, STATDATA_PERCENT, STATUNIT_ONES, 0, HVBPM_BAD_UNIT},
      {"percent in 0..100", HVBPM_DELTA, 1, 1, 45, 15, STATDATA_PERCENT, STATUNIT_RANGE_0_100, 1, HVBPM_NEW},
      {"unknown data type", HVBPM_DELTA, 1, 1, 45, 15, STATDATA_UNKNOWN, STATUNIT_UNKNOWN, 0, HVBPM_BAD_UNIT},
      {"count before interval", HVBPM_AVERAGE, 0, 1, 7, 15, STATDATA_PERCENT, STATUNIT_ONES, 0,
       HVBPM_BAD_SUBSTAT_COUNT},
      {"interval before unit", HVBPM_DELTA, 1, 1, 7, 15, STATDATA_PERCENT, STATUNIT_ONES, 0,
       HVBPM_BAD_PUBLISH_INTERVAL},
  };
  for (const auto& c : cases) {
    hvBPMStatDef d;
    d.setType(c.type);
    // The cast selects the constructor that makes this many copies of the name; 0 gives an empty
    // list.
    d.setHVSubStats(Names(static_cast<std::size_t>(c.subStats), "sub"));
    d.setWriteLS(c.writeLS);
    d.setPublishInterval(c.publish);
    d.setStatDataType(c.data);
    d.setStatUnitType(c.unit);
    d.setStatUnitReportType(STATUNIT_DAYS);  // the report unit is never checked
    // A valid record must leave the status as it came in, so it starts with the value that the
    // valid cases expect.
    HVBPM_STAT_STATUS status = HVBPM_NEW;
    Names errors;
    EXPECT_EQ(d.isValid(status, c.update, errors), c.valid) << c.what;
    EXPECT_EQ(status, c.status) << c.what;
    // The list of errors stays empty for invalid records too; the reason is told by the status
    // alone.
    EXPECT_TRUE(errors.empty()) << c.what;
  }
}

TEST(StatDef, UnitsFitTheirDataType) {
  // Both loops start below the first value and run past the unknown one, 4 for data types and 15
  // for units, so values outside the enums are covered as well.
  for (int data = -1; data <= 5; ++data) {
    for (int unit = -1; unit <= 16; ++unit) {
      // Each data type owns one unbroken run of units: 0 to 4, 5 to 8, 9 to 12, and 13 with 14.
      // Unknown data with an unknown unit, 4/15, does not fit either.
      const bool fits = (data == 0 && unit >= 0 && unit <= 4) || (data == 1 && unit >= 5 && unit <= 8) ||
                        (data == 2 && unit >= 9 && unit <= 12) || (data == 3 && (unit == 13 || unit == 14));
      hvBPMStatDef d;
      d.setStatDataType(static_cast<STATDATA_TYPE>(data));
      d.setStatUnitType(static_cast<STATUNIT_TYPE>(unit));
      EXPECT_EQ(d.verifyDataUnitType(), fits) << data << "/" << unit;
    }
  }
}

TEST(StatDef, TextsOfDataTypesAndUnits) {
  // The position of a text is its enum value, so inserting a value in the middle of the enum
  // breaks this table. The loop checks both directions, and UNKNOWN also converts back to its own
  // value.
  const char* data[] = {"Time", "Bytes", "Number", "Percent", "UNKNOWN"};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(hvBPMStatDef::getDataTypeString(static_cast<STATDATA_TYPE>(i)), data[i]);
    EXPECT_EQ(hvBPMStatDef::getDataTypeEnum(data[i]), i);
  }
  const char* units[] = {"Milliseconds", "Seconds",       "Minutes",         "Hours",
                         "Days",         "Bytes",         "Kilobytes",       "Megabytes",
                         "Gigabytes",    "Ones",          "Hundreds",        "Thousands",
                         "Millions",     "Range: 0 to 1", "Range: 0 to 100", "UNKNOWN"};
  // "Bytes" is both a data type and a unit, with value 1 there and 5 here, so the two pairs of
  // functions cannot stand in for each other.
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(hvBPMStatDef::getUnitTypeString(static_cast<STATUNIT_TYPE>(i)), units[i]);
    EXPECT_EQ(hvBPMStatDef::getUnitTypeEnum(units[i]), i);
  }
  // Texts are matched without regard to case. An unlisted text or a null pointer gives the unknown
  // value, and numbers outside the enum, above or below, give the text UNKNOWN.
  EXPECT_EQ(hvBPMStatDef::getDataTypeEnum("percent"), STATDATA_PERCENT);
  EXPECT_EQ(hvBPMStatDef::getUnitTypeEnum("RANGE: 0 TO 100"), STATUNIT_RANGE_0_100);
  EXPECT_EQ(hvBPMStatDef::getUnitTypeEnum("Furlongs"), STATUNIT_UNKNOWN);
  EXPECT_EQ(hvBPMStatDef::getDataTypeEnum(nullptr), STATDATA_UNKNOWN);
  EXPECT_EQ(hvBPMStatDef::getDataTypeString(static_cast<STATDATA_TYPE>(7)), "UNKNOWN");
  EXPECT_EQ(hvBPMStatDef::getUnitTypeString(static_cast<STATUNIT_TYPE>(-1)), "UNKNOWN");
}

}  // namespace
