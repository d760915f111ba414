// Trigger documents of a monitoring database read into trigger_info and written back. Every reader takes an
// evaluating flag: nonzero for the monitor agent (working defaults, bracket variables resolved from the
// settings section "User", server selection decided), 0 for editing (values as stored, so that a record read
// and saved unchanged leaves the document's items as they were).
#pragma once
#include <quillo/nquillo.h>

#include <cstdint>

#include "hvnrt/export.h"
#include "hvnrt/hvtrigger.h"

// The Form name of a trigger kind (0 to 13), else null.
HVNRT_C const char* TriggerFormName(std::int32_t kind);
// The kind of a Form name (without regard to case), else -1.
HVNRT_C std::int32_t TriggerKindOfForm(const char* form);

// The ExcludeList text that turns ServerList into the servers a trigger is not evaluated on.
inline constexpr const char* HV_EXCLUDE_LIST_TEXT = "Do not evaluate this trigger on servers listed above.";

// The parts of a document, for the agent, which reads part by part (kind before the condition part).
HVNRT_C void ReadTriggerIDs(QNOTEHANDLE note, trigger_info* record);
HVNRT_C void ReadBasicTriggerFields(QNOTEHANDLE note, BASIC_INFO* basic, std::int32_t evaluating);
HVNRT_C void ReadMonitorTriggerFields(QNOTEHANDLE note, MON_INFO* monitor, std::int32_t evaluating);
HVNRT_C void ReadActionTriggerFields(QNOTEHANDLE note, ACTION_INFO* action, std::int32_t evaluating);
// The condition of record->basic.kind; a kind outside 0 to 13 reads nothing.
HVNRT_C void ReadTriggerTypeFields(QNOTEHANDLE note, trigger_info* record, std::int32_t evaluating);
// The whole document; the database title into title (at least 128 bytes). The status of the note open.
HVNRT_C QSTATUS ReadTriggerFields(trigger_info* record, QDBHANDLE db, QNOTEID noteId, std::int32_t evaluating,
                                  char* title);

// Each saver opens the document by *unid, or creates it (giving it its UniqueID) and stores the new
// document's universal id, UniqueID (at least 50 bytes) and note id through the in/out arguments.
HVNRT_C QSTATUS SaveBasicTriggerFields(QDBHANDLE db, BASIC_INFO basic, QUNID* unid, char* uniqueId,
                                       QNOTEID* noteId);
HVNRT_C QSTATUS SaveMonitorTriggerFields(QDBHANDLE db, MON_INFO monitor, QUNID* unid, char* uniqueId,
                                         QNOTEID* noteId);
HVNRT_C QSTATUS SaveActionTriggerFields(QDBHANDLE db, ACTION_INFO action, QUNID* unid, char* uniqueId,
                                        QNOTEID* noteId);
HVNRT_C QSTATUS SaveTriggerTypeFields(QDBHANDLE db, trigger_info record, QUNID* unid, char* uniqueId,
                                      QNOTEID* noteId);
// The whole record into the database at path on server (empty: this server): the four parts' items as their
// savers write them, into one document saved once; the title as in ReadTriggerFields. 0 or the failing
// status.
HVNRT_C QSTATUS SaveTriggerFields(const char* server, const char* path, trigger_info* record, char* title);

// Condition readers and writers by kind. Items are named prefix + base name + suffix: empty for a simple
// trigger, the kind's prefix (TriggerItemPrefix) and "1" or "2" for the conditions of a Compound trigger.
HVNRT_C const char* TriggerItemPrefix(std::int32_t kind);
HVNRT_C void ReadApplicationCondition(QNOTEHANDLE note, APPLICATION_TRIGGER_INFO* condition,
                                      std::int32_t evaluating, const char* prefix, const char* suffix);
HVNRT_C void SaveApplicationCondition(QNOTEHANDLE note, APPLICATION_TRIGGER_INFO condition,
                                      const char* prefix, const char* suffix);
HVNRT_C void ReadDatabaseCondition(QNOTEHANDLE note, DATABASE_TRIGGER_INFO* condition,
                                   std::int32_t evaluating, const char* prefix, const char* suffix);
HVNRT_C void SaveDatabaseCondition(QNOTEHANDLE note, DATABASE_TRIGGER_INFO condition, const char* prefix,
                                   const char* suffix);
HVNRT_C void ReadFileCondition(QNOTEHANDLE note, FILE_TRIGGER_INFO* condition, std::int32_t evaluating,
                               const char* prefix, const char* suffix);
HVNRT_C void SaveFileCondition(QNOTEHANDLE note, FILE_TRIGGER_INFO condition, const char* prefix,
                               const char* suffix);
HVNRT_C void ReadStatisticCondition(QNOTEHANDLE note, STATISTIC_TRIGGER_INFO* condition,
                                    std::int32_t evaluating, const char* prefix, const char* suffix);
HVNRT_C void SaveStatisticCondition(QNOTEHANDLE note, STATISTIC_TRIGGER_INFO condition, const char* prefix,
                                    const char* suffix);
HVNRT_C void ReadUserCondition(QNOTEHANDLE note, USER_TRIGGER_INFO* condition, std::int32_t evaluating,
                               const char* prefix, const char* suffix);
HVNRT_C void SaveUserCondition(QNOTEHANDLE note, USER_TRIGGER_INFO condition, const char* prefix,
                               const char* suffix);
HVNRT_C void ReadWhiteSpaceCondition(QNOTEHANDLE note, WHITESPACE_TRIGGER_INFO* condition,
                                     std::int32_t evaluating, const char* prefix, const char* suffix);
HVNRT_C void SaveWhiteSpaceCondition(QNOTEHANDLE note, WHITESPACE_TRIGGER_INFO condition, const char* prefix,
                                     const char* suffix);
HVNRT_C void ReadDocCountCondition(QNOTEHANDLE note, DOCCOUNT_TRIGGER_INFO* condition,
                                   std::int32_t evaluating, const char* prefix, const char* suffix);
HVNRT_C void SaveDocCountCondition(QNOTEHANDLE note, DOCCOUNT_TRIGGER_INFO condition, const char* prefix,
                                   const char* suffix);
HVNRT_C void ReadDocTimeoutCondition(QNOTEHANDLE note, DOCTIMEOUT_TRIGGER_INFO* condition,
                                     std::int32_t evaluating, const char* prefix, const char* suffix);
HVNRT_C void SaveDocTimeoutCondition(QNOTEHANDLE note, DOCTIMEOUT_TRIGGER_INFO condition, const char* prefix,
                                     const char* suffix);
HVNRT_C void ReadDbActivityCondition(QNOTEHANDLE note, DBACTIVITY_TRIGGER_INFO* condition,
                                     std::int32_t evaluating, const char* prefix, const char* suffix);
HVNRT_C void SaveDbActivityCondition(QNOTEHANDLE note, DBACTIVITY_TRIGGER_INFO condition, const char* prefix,
                                     const char* suffix);
HVNRT_C void ReadAclHistoryCondition(QNOTEHANDLE note, ACLHISTORY_TRIGGER_INFO* condition,
                                     std::int32_t evaluating, const char* prefix, const char* suffix);
HVNRT_C void SaveAclHistoryCondition(QNOTEHANDLE note, ACLHISTORY_TRIGGER_INFO condition, const char* prefix,
                                     const char* suffix);
// Allocates (malloc, sizeof(TRIGGER_CONDITION)) and reads the condition records that are named; a kind of -1
// leaves its pointer null.
HVNRT_C void ReadCompoundCondition(QNOTEHANDLE note, COMPOUND_TRIGGER_INFO* condition,
                                   std::int32_t evaluating, const char* prefix, const char* suffix);
HVNRT_C void SaveCompoundCondition(QNOTEHANDLE note, COMPOUND_TRIGGER_INFO condition, const char* prefix,
                                   const char* suffix);
HVNRT_C void ReadAvailabilityCondition(QNOTEHANDLE note, AVAILABILITY_TRIGGER_INFO* condition,
                                       std::int32_t evaluating, const char* prefix, const char* suffix);
HVNRT_C void SaveAvailabilityCondition(QNOTEHANDLE note, AVAILABILITY_TRIGGER_INFO condition,
                                       const char* prefix, const char* suffix);
HVNRT_C void ReadRepIntegrityCondition(QNOTEHANDLE note, REPINTEGRITY_TRIGGER_INFO* condition,
                                       std::int32_t evaluating, const char* prefix, const char* suffix);
HVNRT_C void SaveRepIntegrityCondition(QNOTEHANDLE note, REPINTEGRITY_TRIGGER_INFO condition,
                                       const char* prefix, const char* suffix);
HVNRT_C void ReadRepReadinessCondition(QNOTEHANDLE note, REPREADINESS_TRIGGER_INFO* condition,
                                       std::int32_t evaluating, const char* prefix, const char* suffix);
HVNRT_C void SaveRepReadinessCondition(QNOTEHANDLE note, REPREADINESS_TRIGGER_INFO condition,
                                       const char* prefix, const char* suffix);
