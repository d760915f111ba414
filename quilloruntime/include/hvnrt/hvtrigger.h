// The trigger record: identity, basic, monitoring and action parts, the condition record of the trigger's
// kind, and the working fields of the monitor agent. One declaration for every deliverable: field order and
// widths are binding. Owned texts and records live on the C heap (malloc/free), so that any deliverable may
// fill, copy or release them.
#pragma once
#include <quillo/nquillo.h>

#include <cstdint>

#include "hvnrt/export.h"

struct trigState;

// The kind of a trigger, from the document's Form (Form names in hvtrigdoc.h).
enum TRIGGER_KIND : std::int16_t {
  APPLICATION_TRIGGER = 0,
  DATABASE_TRIGGER = 1,
  FILE_TRIGGER = 2,
  STATISTIC_TRIGGER = 3,
  USER_TRIGGER = 4,
  WHITESPACE_TRIGGER = 5,
  DOCCOUNT_TRIGGER = 6,
  DOCTIMEOUT_TRIGGER = 7,
  DBACTIVITY_TRIGGER = 8,
  ACLHISTORY_TRIGGER = 9,
  COMPOUND_TRIGGER = 10,
  AVAILABILITY_TRIGGER = 11,
  REPINTEGRITY_TRIGGER = 12,
  REPREADINESS_TRIGGER = 13,
};
inline constexpr int HV_TRIGGER_KINDS = 14;

// Comparison operators of the condition item "condition".
enum {
  HV_COND_EQUAL = 0,
  HV_COND_NOT_EQUAL = 1,
  HV_COND_GREATER = 2,
  HV_COND_LESS = 3,
  HV_COND_RANGE = 4,
  HV_COND_CONTAINS = 5,
  HV_COND_NOT_CONTAINS = 6,
  HV_COND_INCREASES_BY = 7,
};

// Elements of a Replication Integrity check (CheckedDoc).
enum : std::uint32_t {
  HV_CHECK_DOCUMENTS = 1,
  HV_CHECK_DESIGN = 2,
  HV_CHECK_ACL = 4,
  HV_CHECK_AGENTS = 8,
  HV_CHECK_REPL_FORMULA = 16,
  HV_CHECK_ALL = 31,
};

// Version mask bits of MON_INFO::versionMask.
enum : std::uint16_t { HV_VERSION_R4 = 1, HV_VERSION_R5 = 2, HV_VERSION_R6 = 4, HV_VERSION_ALL = 0xFFFF };

struct APPLICATION_TRIGGER_INFO {
  char AppName[50];
  std::int16_t QuilloPrefix;
  std::int32_t AppState;  // 0 not running ("<"), 2 running (">")
  std::int32_t Instances;
  std::int32_t appWork;
};

struct DATABASE_TRIGGER_INFO {
  char dbname[256];
  char currentDatabase[256];
  char FormName[256];
  std::int32_t Scope;  // 0 all, 1 new, 2 between the times
  TIMEDATE DocBeginTime;
  TIMEDATE DocEndTime;
  char fieldname[50];
  std::int32_t condition;
  char FieldValue[500];
  char foundValue[500];
  char Between[50];
  char And[50];
  std::int16_t occurrences;
  std::int32_t matchCount;
  char ValueUnits[7];
  char BetweenUnits[7];
  char AndUnits[7];
};

struct FILE_TRIGGER_INFO {
  char Directory[256];
  std::int16_t SubDirectorySearch;
  char FileName[256];
  char fullPath[256];
  char filePath[256];
  std::int32_t WatchType;  // 0 date/time, 1 size, 2 exists, 3 does not exist
  std::int32_t condition;
  char FieldValue[50];
  char fieldWork[50];
  char from[50];
  char to[50];
  std::int16_t ChangeFieldValue;
  char fileWork[256];
  char fieldValueVariable[256];
  char ValueUnits[7];
  char BetweenUnits[7];
  char AndUnits[7];
};

struct STATISTIC_TRIGGER_INFO {
  char StatName[256];
  char currentName[256];
  std::int32_t condition;
  char StatValue[500];
  char foundValue[500];
  char from[500];
  char to[500];
  char ValueUnits[7];
  char BetweenUnits[7];
  char AndUnits[7];
  char Percent[80];
  char ComStats[256];
};

struct USER_TRIGGER_INFO {
  char AppName[1026];
  std::int16_t AppReturnState;
};

// White Space and Document Count share one layout.
struct WHITESPACE_TRIGGER_INFO {
  char Directory[256];
  std::int16_t SubDirectorySearch;
  char dbname[256];
  char fullPath[256];
  std::int32_t condition;
  std::int32_t FieldValue;
  std::int32_t result;
  std::int32_t from;
  std::int32_t to;
};
using DOCCOUNT_TRIGGER_INFO = WHITESPACE_TRIGGER_INFO;

struct DOCTIMEOUT_TRIGGER_INFO {
  char Directory[256];
  std::int16_t SubDirectorySearch;
  char dbname[256];
  char fullPath[256];
  char levelTexts[3][1024];
  std::int32_t condition;
  std::int32_t DocValue;
  std::int32_t levelCounts[3];
  std::int32_t from;
  std::int32_t to;
  char ValueUnits[9];
  char BetweenUnits[9];
  char AndUnits[9];
  char fieldname[256];
  std::int32_t FieldCondition;  // 0 "=", 1 "<>", 2 exists, 3 does not exist, 4 contains, 5 does not contain
  char FieldValue[256];
};

struct DBACTIVITY_TRIGGER_INFO {
  char Directory[256];
  std::int16_t SubDirectorySearch;
  char dbname[256];
  char fullPath[256];
  std::int32_t ActivityScope;  // 0 day, 1 week, 2 month
  std::int32_t ActivityType;   // 0 uses, 1 reads, 2 writes
  std::int32_t condition;
  std::int32_t Value;
  std::int32_t result;
  std::int32_t from;
  std::int32_t to;
};

struct ACLHISTORY_TRIGGER_INFO {
  char Directory[256];
  std::int16_t SubDirectorySearch;
  char dbname[256];
  char fullPath[256];
  std::int32_t Scope;  // 0 any, 1 by the listed names, 2 by names not listed
  char Users[1025];
  char usersWork[1025];
};

struct AVAILABILITY_TRIGGER_INFO {
  std::int32_t Type;  // 0 TCP application, 1 database
  std::int32_t Port;
  char Directory[256];
  std::int16_t SubDirectorySearch;
  char dbname[256];
  char fullPath[256];
  std::int32_t Timeout;
  std::int32_t availWork1;
  std::int16_t mailCheck;
  char SMTPServer[256];
  char MailFile[256];
  char Address[256];
  char availText1[256];
  std::int32_t availWork2;
  std::int32_t availWork3;
  char availText2[256];
};

struct REPINTEGRITY_TRIGGER_INFO {
  char Directory[256];
  std::int16_t SubDirectorySearch;
  char dbname[256];
  char fullPath[256];
  char ReplicaServer[256];
  std::int16_t SelectiveRep;  // 0: selective replication formulas are taken into account
  std::int32_t repWork;
  std::int32_t results[3][4];
  char resultTexts[3][4][512];
  std::int32_t ReplicaThreshold;
  std::uint32_t CheckedDoc;
};

struct REPREADINESS_TRIGGER_INFO {
  char Directory[256];
  std::int16_t SubDirectorySearch;
  char dbname[256];
  char fullPath[256];
  char ReplicaServer[256];
  std::int32_t ReplTime;
  std::uint32_t ReplConditions;
  std::int32_t readyWork1;
  std::int32_t readyWork2;
};

union TRIGGER_CONDITION;

// Two conditions of other kinds; each record is a separate allocation of sizeof(TRIGGER_CONDITION), owned by
// the trigger record whose compoundFlag is nonzero.
struct COMPOUND_TRIGGER_INFO {
  std::int32_t conditionType1;  // a TRIGGER_KIND other than Compound, or -1
  std::int32_t conditionType2;
  TRIGGER_CONDITION* condition1;
  TRIGGER_CONDITION* condition2;
};

union TRIGGER_CONDITION {
  APPLICATION_TRIGGER_INFO application;
  DATABASE_TRIGGER_INFO database;
  FILE_TRIGGER_INFO file;
  STATISTIC_TRIGGER_INFO statistic;
  USER_TRIGGER_INFO user;
  WHITESPACE_TRIGGER_INFO whiteSpace;
  DOCCOUNT_TRIGGER_INFO docCount;
  DOCTIMEOUT_TRIGGER_INFO docTimeout;
  DBACTIVITY_TRIGGER_INFO dbActivity;
  ACLHISTORY_TRIGGER_INFO aclHistory;
  COMPOUND_TRIGGER_INFO compound;
  AVAILABILITY_TRIGGER_INFO availability;
  REPINTEGRITY_TRIGGER_INFO repIntegrity;
  REPREADINESS_TRIGGER_INFO repReadiness;
};

struct BASIC_INFO {
  std::int16_t enabled;
  TRIGGER_KIND kind;
  char Description[500];
  char Explanation[1024];  // lines separated by line feeds
  char comments[1024];
  char Categories[256];
  std::int16_t conflict;
};

struct MON_INFO {
  std::int16_t MonitorFrequency;
  char DaysOfWeek[60];
  TIMEDATE BeginTime;
  TIMEDATE EndTime;
  std::int16_t appliesToServer;
  char* serverList;  // owned; records read for editing only
  std::uint16_t excludeLength;
  char* statisticName;  // owned
  std::int16_t GenerateStatistic;
  char StatisticID[26];
  std::uint16_t versionMask;
};

struct ACTION_INFO {
  std::int16_t MaxFires;
  std::int16_t NextExecution1;
  std::int16_t NextExecution2;
  std::int16_t spare;
  // Per escalation level 1 to 3, owned; an empty text is a null pointer.
  char* SelectedIDs[3];
  char* Message[3];
  char* MessageSuccess[3];
  char* MessageFailure[3];
};

struct trigger_info {
  char UniqueID[52];
  QUNID UNID;
  BASIC_INFO basic;
  MON_INFO monitor;
  ACTION_INFO action;
  TRIGGER_CONDITION condition;
  // The monitor agent's working fields.
  std::int16_t firingThreads;
  std::int16_t countdown;
  std::uint32_t noteId;
  trigState* stateList;  // owned
  trigState* currentState;
  trigger_info* sharedNext;
  std::int32_t scanCounter;
  std::int16_t armed;
  std::int16_t occurrencesLeft;
  char slotDatabase[256];
  std::int32_t conditionIndex;
  std::int16_t compoundFlag;  // nonzero: the condition is a Compound whose two records this record owns
  std::int16_t otherResult;
};

// Clears serverList and the twelve action texts; call it on a fresh record before filling it.
HVNRT_C void InitTriggerInfo(trigger_info* record);
// A new record (malloc) for one expanded instance of source: own copies of its texts and Compound conditions,
// one state node copied from source's current one (reevaluate set) with note-id maps of its own (free the
// copy with freeIdMaps set), and the expanded object promoted to the condition's name. Null when memory runs
// out or the task must stop.
HVNRT_C trigger_info* CopyTriggerInfo(const trigger_info* source);
// Releases what the record owns; its state list when freeStateList is nonzero (with the note-id maps of
// each node when freeIdMaps is nonzero), and the record itself (it must come from malloc) when freeRecord is
// nonzero.
HVNRT_C void FreeTriggerInfo(trigger_info* record, std::int16_t freeRecord, std::int16_t freeStateList,
                             std::int32_t freeIdMaps);
