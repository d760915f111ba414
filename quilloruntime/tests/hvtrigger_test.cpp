// The trigger record's life cycle: release of what it owns, copies for expanded instances with their own
// texts, conditions and state node, and the promotion of the expanded object into the copy's condition.
#include "hvnrt/hvtrigger.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "hvnrt/hvtrigstate.h"
#include "stop_request.h"

namespace {

// Returns a malloc'ed copy, so a test can hand each text over to a record that will release it. A
// string literal could not be stored there, because FreeTriggerInfo gives up whatever the record
// points at. The extra byte holds the terminator: "ID1" takes four bytes.
char* owned(const char* text) {
  char* p = static_cast<char*>(std::malloc(std::strlen(text) + 1));
  std::strcpy(p, text);
  return p;
}

// A zeroed record as the agent allocates it, cleared with InitTriggerInfo.
trigger_info* freshRecord() {
  // The zeroing matters beyond InitTriggerInfo, which clears the owned texts and leaves other
  // fields such as Description as they were. Without calloc the state pointers and the condition
  // would start as garbage that the copy and free functions then read.
  auto* r = static_cast<trigger_info*>(std::calloc(1, sizeof(trigger_info)));
  InitTriggerInfo(r);
  return r;
}

// Condition records are allocated below with sizeof(TRIGGER_CONDITION), whatever kind they carry,
// so the union must be big enough for its largest member. The second and third checks pin
// REPINTEGRITY_TRIGGER_INFO as at least the size of two other large candidates.
TEST(TriggerRecord, ConditionUnionHoldsTheLargestRecord) {
  EXPECT_GE(sizeof(TRIGGER_CONDITION), sizeof(REPINTEGRITY_TRIGGER_INFO));
  EXPECT_GE(sizeof(REPINTEGRITY_TRIGGER_INFO), sizeof(DOCTIMEOUT_TRIGGER_INFO));
  EXPECT_GE(sizeof(REPINTEGRITY_TRIGGER_INFO), sizeof(STATISTIC_TRIGGER_INFO));
}

TEST(TriggerRecord, InitClearsTheOwnedTextsOnly) {
  trigger_info r;
  // A nonzero fill proves that Init itself writes the nulls; on a zeroed record the checks would
  // pass even if Init did nothing. The record lives on the stack and owns nothing, so it is not
  // freed.
  std::memset(&r, 0x5A, sizeof r);
  InitTriggerInfo(&r);
  EXPECT_EQ(r.monitor.serverList, nullptr);
  for (int level = 0; level < 3; ++level) {
    EXPECT_EQ(r.action.SelectedIDs[level], nullptr);
    EXPECT_EQ(r.action.Message[level], nullptr);
    EXPECT_EQ(r.action.MessageSuccess[level], nullptr);
    EXPECT_EQ(r.action.MessageFailure[level], nullptr);
  }
  EXPECT_EQ(r.basic.Description[0], 0x5A);  // filled by the readers, not by Init
}

TEST(TriggerRecord, FreeOfAnEmptyRecordIsHarmlessAndRepeatable) {
  trigger_info* r = freshRecord();
  // With 0 as the first flag the record itself survives, so it can be freed again and inspected.
  // The final call passes 1 and gives up the record too; r must not be read after it.
  FreeTriggerInfo(r, 0, 0, 0);
  FreeTriggerInfo(r, 0, 0, 0);
  EXPECT_EQ(r->monitor.statisticName, nullptr);
  FreeTriggerInfo(r, 1, 1, 1);
}

TEST(TriggerRecord, FreeReleasesTextsConditionsAndStates) {
  // The leak checker of the test build fails this test when anything owned is left behind.
  trigger_info* r = freshRecord();
  r->basic.kind = COMPOUND_TRIGGER;
  r->compoundFlag = 1;
  // Only the first condition is allocated. The second stays null from calloc, so the release also
  // has to cope with a half-filled compound.
  r->condition.compound.condition1 =
      static_cast<TRIGGER_CONDITION*>(std::calloc(1, sizeof(TRIGGER_CONDITION)));
  r->monitor.serverList = owned("Alpha/Acme");
  r->monitor.statisticName = owned("<MA>.Compound.NT00000001");
  // The texts sit at levels 0 and 2, the two ends of the three-level arrays, with null entries
  // between them that the release must pass over.
  r->action.SelectedIDs[0] = owned("ID1");
  r->action.MessageFailure[2] = owned("still failing");
  InsertTriggerStateInfo("b", &r->stateList);
  InsertTriggerStateInfo("a", &r->stateList);
  InitializeIDList(&r->stateList->idMaps[0]);
  AddIDToIDList(r->stateList->idMaps[0], 7);
  // currentState is an alias into stateList, not a second owner. The release must free that node
  // once and still clear both pointers, which the checks below verify.
  r->currentState = r->stateList;

  FreeTriggerInfo(r, 0, 1, 1);
  EXPECT_EQ(r->action.SelectedIDs[0], nullptr);
  EXPECT_EQ(r->action.MessageFailure[2], nullptr);
  EXPECT_EQ(r->monitor.serverList, nullptr);
  EXPECT_EQ(r->monitor.statisticName, nullptr);
  EXPECT_EQ(r->condition.compound.condition1, nullptr);
  EXPECT_EQ(r->stateList, nullptr);
  EXPECT_EQ(r->currentState, nullptr);
  // Everything owned is gone and nulled by now, so this call has just the record left to release.
  FreeTriggerInfo(r, 1, 0, 0);
}

TEST(TriggerRecord, FreeLeavesTheStateListUnlessAsked) {
  trigger_info* r = freshRecord();
  trigState* list = nullptr;
  InsertTriggerStateInfo("x", &list);
  r->stateList = list;
  r->currentState = list;
  // With the last two flags at 0 the state list stays with the caller. The test therefore frees
  // the list itself and then the bare record, which holds no other allocations.
  FreeTriggerInfo(r, 0, 0, 0);
  EXPECT_EQ(r->stateList, list);
  FreeTriggerStateInfo(list, 1);
  std::free(r);
}

TEST(TriggerRecord, CopyOwnsItsTextsAndOneStateNode) {
  trigger_info* src = freshRecord();
  src->basic.kind = APPLICATION_TRIGGER;
  std::strcpy(src->basic.Description, "Router down");
  src->monitor.statisticName = owned("<MA>.Application.<APPLICATION>.NT00000010");
  src->monitor.serverList = owned("Alpha/Acme");
  src->action.SelectedIDs[1] = owned("ID2");
  src->action.Message[0] = owned("line 1\nline 2");
  InsertTriggerStateInfo("router", &src->stateList);
  InsertTriggerStateInfo("second", &src->stateList);
  // The current node is deliberately not the head of the list. The copy must take "second" with
  // level 2; copying the head would yield "router" and fail the uniqueId check.
  src->currentState = src->stateList->next;
  src->currentState->level = 2;
  src->currentState->fires = 1;

  trigger_info* copy = CopyTriggerInfo(src);
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy->basic.Description, "Router down");
  ASSERT_NE(copy->action.SelectedIDs[1], nullptr);
  EXPECT_NE(copy->action.SelectedIDs[1], src->action.SelectedIDs[1]);
  EXPECT_STREQ(copy->action.SelectedIDs[1], "ID2");
  EXPECT_STREQ(copy->action.Message[0], "line 1\nline 2");
  EXPECT_EQ(copy->action.Message[1], nullptr);
  EXPECT_STREQ(copy->monitor.statisticName, src->monitor.statisticName);
  EXPECT_NE(copy->monitor.statisticName, src->monitor.statisticName);
  EXPECT_STREQ(copy->monitor.serverList, "Alpha/Acme");

  ASSERT_NE(copy->stateList, nullptr);
  EXPECT_EQ(copy->currentState, copy->stateList);
  EXPECT_NE(copy->stateList, src->currentState);
  EXPECT_STREQ(copy->stateList->uniqueId, "second");
  EXPECT_EQ(copy->stateList->level, 2);
  EXPECT_EQ(copy->stateList->fires, 1);
  // The copy's node is marked for reevaluation while the source's node stays at 0, so the mark has
  // to be set after duplication and on the copy alone.
  EXPECT_EQ(copy->stateList->reevaluate, 1);
  EXPECT_EQ(copy->stateList->next, nullptr);
  EXPECT_EQ(src->currentState->reevaluate, 0);

  FreeTriggerInfo(copy, 1, 1, 0);
  EXPECT_STREQ(src->action.SelectedIDs[1], "ID2");  // the source keeps its own
  FreeTriggerInfo(src, 1, 1, 1);
}

TEST(TriggerRecord, ACopyReadsNoteIdMapsOfItsOwnAfterTheSourceIsFreed) {
  trigger_info* src = freshRecord();
  src->basic.kind = DOCTIMEOUT_TRIGGER;
  // One node serves as both list and current state, and only its second map is filled. The copy
  // must duplicate that map and keep the first one null.
  src->stateList = src->currentState = AllocateTriggerStateInfo();
  InitializeIDList(&src->currentState->idMaps[1]);
  AddIDToIDList(src->currentState->idMaps[1], 0x20);
  std::int32_t level = 0;
  // This match raises the entry's level to 2 before the copy is made. The later match on the copy
  // returns 1 and reaches 3, which shows that the counted level travelled with the entry instead
  // of starting over.
  MatchInIDList(0x20, src->currentState->idMaps[1], &level, 1, -1, 0);
  ASSERT_EQ(level, 2);

  trigger_info* copy = CopyTriggerInfo(src);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->stateList->idMaps[0], nullptr);
  ASSERT_NE(copy->stateList->idMaps[1], nullptr);
  EXPECT_NE(copy->stateList->idMaps[1], src->currentState->idMaps[1]);
  // The live trigger is replaced while its firing thread still works: the copy's entries stay readable (the
  // address sanitizer tells a freed map) and its changes stay its own.
  FreeTriggerInfo(src, 1, 1, 1);
  EXPECT_EQ(MatchInIDList(0x20, copy->stateList->idMaps[1], &level, 1, -1, 0), 1);
  EXPECT_EQ(level, 3);
  FreeTriggerInfo(copy, 1, 1, 1);
}

// The source has a null currentState, so there is nothing to duplicate. The -1 in previousValue
// and the 1 in firstSearch show that the new node gets real starting values, since merely zeroed
// memory would give 0 for both.
TEST(TriggerRecord, CopyWithoutStateGetsAFreshNode) {
  trigger_info* src = freshRecord();
  src->basic.kind = USER_TRIGGER;
  trigger_info* copy = CopyTriggerInfo(src);
  ASSERT_NE(copy, nullptr);
  ASSERT_NE(copy->stateList, nullptr);
  EXPECT_EQ(copy->stateList->reevaluate, 1);
  EXPECT_EQ(copy->stateList->previousValue[0], -1);
  EXPECT_EQ(copy->stateList->firstSearch[1], 1);
  FreeTriggerInfo(copy, 1, 1, 0);
  FreeTriggerInfo(src, 1, 1, 1);
}

TEST(TriggerRecord, CopyOfACompoundOwnsSeparateConditionRecords) {
  trigger_info* src = freshRecord();
  src->basic.kind = COMPOUND_TRIGGER;
  src->compoundFlag = 1;
  auto& compound = src->condition.compound;
  // conditionType1 tells the copy which union member condition1 holds, and so which field to
  // promote. Type -1 goes with a null condition2, which must stay null in the copy.
  compound.conditionType1 = DATABASE_TRIGGER;
  compound.conditionType2 = -1;
  compound.condition1 = static_cast<TRIGGER_CONDITION*>(std::calloc(1, sizeof(TRIGGER_CONDITION)));
  std::strcpy(compound.condition1->database.dbname, "mail*.box");
  std::strcpy(compound.condition1->database.currentDatabase, "mail2.box");

  trigger_info* copy = CopyTriggerInfo(src);
  ASSERT_NE(copy, nullptr);
  ASSERT_NE(copy->condition.compound.condition1, nullptr);
  EXPECT_NE(copy->condition.compound.condition1, compound.condition1);
  EXPECT_EQ(copy->condition.compound.condition2, nullptr);
  // The expanded database became the copy's condition; the source still names the pattern.
  EXPECT_STREQ(copy->condition.compound.condition1->database.dbname, "mail2.box");
  EXPECT_STREQ(compound.condition1->database.dbname, "mail*.box");
  FreeTriggerInfo(copy, 1, 1, 0);
  FreeTriggerInfo(src, 1, 1, 1);
}

// One row of the promotion table. Since the condition is a union, kind must name the same member
// that prepare fills and check reads; a mismatch would reinterpret the bytes of another record.
// prepare works on the source, check sees only the copy.
struct Promotion {
  const char* name;
  TRIGGER_KIND kind;
  std::function<void(TRIGGER_CONDITION&)> prepare;
  std::function<void(const TRIGGER_CONDITION&)> check;
};

class PromotedNames : public ::testing::TestWithParam<Promotion> {};

// The location records are handled through their shared field names, so a template covers them
// without a common base type. The pattern, the expanded path and a set subdirectory flag all go
// in, so that a promotion changes both dbname and the flag.
template <class Location>
void prepareLocation(Location& l) {
  std::strcpy(l.dbname, "mail*.box");
  std::strcpy(l.fullPath, "mail/mail3.box");
  l.SubDirectorySearch = 1;
}
// After promotion the full path "mail/mail3.box" has replaced "mail*.box", and the subdirectory
// flag has dropped from 1 to 0 because the name no longer is a pattern to search for.
template <class Location>
void expectPromoted(const Location& l) {
  EXPECT_STREQ(l.dbname, "mail/mail3.box");
  EXPECT_EQ(l.SubDirectorySearch, 0);
}

const Promotion kPromotions[] = {
    {"Database", DATABASE_TRIGGER,
     [](TRIGGER_CONDITION& c) {
       std::strcpy(c.database.dbname, "*.qsf");
       std::strcpy(c.database.currentDatabase, "names.qsf");
     },
     [](const TRIGGER_CONDITION& c) { EXPECT_STREQ(c.database.dbname, "names.qsf"); }},
    {"Statistic", STATISTIC_TRIGGER,
     [](TRIGGER_CONDITION& c) {
       std::strcpy(c.statistic.StatName, "Disk.*.Free");
       std::strcpy(c.statistic.currentName, "Disk.C.Free");
     },
     [](const TRIGGER_CONDITION& c) { EXPECT_STREQ(c.statistic.StatName, "Disk.C.Free"); }},
    {"File", FILE_TRIGGER,
     [](TRIGGER_CONDITION& c) {
       // The name field here is FileName, not dbname, so the location helpers do not fit and the
       // row spells out the same steps.
       std::strcpy(c.file.FileName, "*.log");
       std::strcpy(c.file.fullPath, "/var/log/a.log");
       c.file.SubDirectorySearch = 1;
     },
     [](const TRIGGER_CONDITION& c) {
       EXPECT_STREQ(c.file.FileName, "/var/log/a.log");
       EXPECT_EQ(c.file.SubDirectorySearch, 0);
     }},
    {"WhiteSpace", WHITESPACE_TRIGGER, [](TRIGGER_CONDITION& c) { prepareLocation(c.whiteSpace); },
     [](const TRIGGER_CONDITION& c) { expectPromoted(c.whiteSpace); }},
    {"DocCount", DOCCOUNT_TRIGGER, [](TRIGGER_CONDITION& c) { prepareLocation(c.docCount); },
     [](const TRIGGER_CONDITION& c) { expectPromoted(c.docCount); }},
    {"DocTimeout", DOCTIMEOUT_TRIGGER, [](TRIGGER_CONDITION& c) { prepareLocation(c.docTimeout); },
     [](const TRIGGER_CONDITION& c) { expectPromoted(c.docTimeout); }},
    {"DbActivity", DBACTIVITY_TRIGGER, [](TRIGGER_CONDITION& c) { prepareLocation(c.dbActivity); },
     [](const TRIGGER_CONDITION& c) { expectPromoted(c.dbActivity); }},
    {"AclHistory", ACLHISTORY_TRIGGER, [](TRIGGER_CONDITION& c) { prepareLocation(c.aclHistory); },
     [](const TRIGGER_CONDITION& c) { expectPromoted(c.aclHistory); }},
    {"RepIntegrity", REPINTEGRITY_TRIGGER, [](TRIGGER_CONDITION& c) { prepareLocation(c.repIntegrity); },
     [](const TRIGGER_CONDITION& c) { expectPromoted(c.repIntegrity); }},
    {"RepReadiness", REPREADINESS_TRIGGER, [](TRIGGER_CONDITION& c) { prepareLocation(c.repReadiness); },
     [](const TRIGGER_CONDITION& c) { expectPromoted(c.repReadiness); }},
    {"AvailabilityOfADatabase", AVAILABILITY_TRIGGER,
     [](TRIGGER_CONDITION& c) {
       // Type decides whether an availability condition is promoted. This row and the next prepare
       // identical locations and differ only in Type: 1 takes the full path, 0 keeps "mail*.box"
       // and its flag of 1.
       c.availability.Type = 1;
       prepareLocation(c.availability);
     },
     [](const TRIGGER_CONDITION& c) { expectPromoted(c.availability); }},
    {"AvailabilityOfAPortKeepsItsName", AVAILABILITY_TRIGGER,
     [](TRIGGER_CONDITION& c) {
       c.availability.Type = 0;
       prepareLocation(c.availability);
     },
     [](const TRIGGER_CONDITION& c) {
       EXPECT_STREQ(c.availability.dbname, "mail*.box");
       EXPECT_EQ(c.availability.SubDirectorySearch, 1);
     }},
    {"ApplicationUnchanged", APPLICATION_TRIGGER,
     [](TRIGGER_CONDITION& c) { std::strcpy(c.application.AppName, "nrouter"); },
     [](const TRIGGER_CONDITION& c) { EXPECT_STREQ(c.application.AppName, "nrouter"); }},
    {"UserUnchanged", USER_TRIGGER, [](TRIGGER_CONDITION& c) { std::strcpy(c.user.AppName, "check.sh"); },
     [](const TRIGGER_CONDITION& c) { EXPECT_STREQ(c.user.AppName, "check.sh"); }},
};

// Runs once per table row. The check has to come before the copy is freed, because it reads the
// copy's condition in place.
TEST_P(PromotedNames, CopyTakesTheExpandedObjectAsItsCondition) {
  trigger_info* src = freshRecord();
  src->basic.kind = GetParam().kind;
  GetParam().prepare(src->condition);
  trigger_info* copy = CopyTriggerInfo(src);
  ASSERT_NE(copy, nullptr);
  GetParam().check(copy->condition);
  FreeTriggerInfo(copy, 1, 1, 0);
  FreeTriggerInfo(src, 1, 1, 1);
}

// The row's name becomes the test's suffix, so names in the table must be unique and use only
// characters that GoogleTest accepts there, which excludes spaces and dashes.
INSTANTIATE_TEST_SUITE_P(Kinds, PromotedNames, ::testing::ValuesIn(kPromotions),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TriggerRecordDeathTest, CopyIsRefusedWhenTheTaskMustStop) {
  // The threadsafe style starts the test binary anew for the child instead of continuing from a
  // bare fork. The stop request is made in that child, so it cannot reach the other tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The exit codes keep the outcomes apart: 0 for a refused copy, 1 for a copy that was made
  // anyway, 2 when the stop could not be requested. Only 0 passes, so a failed setup is not
  // mistaken for a refusal.
  EXPECT_EXIT(
      {
        if (!stoptest::requestStop()) std::exit(2);
        trigger_info* src = freshRecord();
        std::exit(CopyTriggerInfo(src) == nullptr ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
