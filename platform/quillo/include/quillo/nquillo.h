/* nquillo: the C interface of the groupware platform. Valid C and C++. */
#ifndef QUILLO_NQUILLO_H
#define QUILLO_NQUILLO_H

#include <quillo/qextmgr.h>
#include <quillo/qstatus.h>
#include <quillo/qtypes.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Runtime, settings, paths. */
QUILLO_API QSTATUS qcRuntimeInit(const char* iniPath);
QUILLO_API QSTATUS qcRuntimeTerm(void);
QUILLO_API QBOOL OSGetEnvironmentString(const char* name, char* out, uint16_t size);
QUILLO_API void OSSetEnvironmentVariable(const char* name, const char* value);
/* False for a name or value that OSSetEnvironmentVariable refuses (it would add lines of its own). */
QUILLO_API QBOOL qcEnvironmentVariableWritable(const char* name, const char* value);
QUILLO_API uint16_t OSGetDataDirectory(char* out);
QUILLO_API QSTATUS OSPathNetConstruct(const char* port, const char* server, const char* file, char* out);
QUILLO_API QSTATUS OSPathNetParse(const char* path, char* port, char* server, char* file);
QUILLO_API uint32_t OSGetThreadID(void);
QUILLO_API QSTATUS qcIntlSettingsGet(QINTL* block);

/* Databases. */
QUILLO_API QSTATUS QSFDbOpen(const char* path, QDBHANDLE* hDb);
QUILLO_API QSTATUS QSFDbOpenExtended(const char* path, uint16_t options, QHANDLE hNames,
                                     const TIMEDATE* since, QDBHANDLE* hDb, TIMEDATE* dataModified,
                                     TIMEDATE* nonDataModified);
QUILLO_API QSTATUS qcNamesListCreate(const char* name, QHANDLE* hNames);
QUILLO_API QSTATUS QSFDbClose(QDBHANDLE hDb);
QUILLO_API QSTATUS qcDbClose(QDBHANDLE hDb);
QUILLO_API QSTATUS QSFDbCreate(const char* path, uint16_t dbClass, uint32_t flags);
QUILLO_API QSTATUS QSFDbDelete(const char* path);
QUILLO_API QSTATUS QSFDbCompact(const char* path, uint16_t options, uint32_t* stats);
QUILLO_API QSTATUS QSFDbInfoGet(QDBHANDLE hDb, char* buffer);
QUILLO_API QSTATUS QSFDbInfoSet(QDBHANDLE hDb, const char* buffer);
QUILLO_API void QSFDbInfoModify(char* buffer, uint16_t field, const char* value);
QUILLO_API uint16_t QSFDbInfoParse(const char* buffer, uint16_t field, char* out, uint16_t size);
QUILLO_API QSTATUS QSFDbPathGet(QDBHANDLE hDb, char* canonical, char* expanded);
QUILLO_API QSTATUS QSFDbUserNameGet(QDBHANDLE hDb, char* out, uint16_t size);
QUILLO_API QSTATUS qcDbBuildNumber(QDBHANDLE hDb, uint16_t* build);
QUILLO_API QSTATUS QSFDbSpaceUsage(QDBHANDLE hDb, uint32_t* allocated, uint32_t* freeBytes);
/* The same figures whole: databases over 4 GiB are not cut. */
QUILLO_API QSTATUS qcDbSpaceUsage64(QDBHANDLE hDb, uint64_t* allocated, uint64_t* freeBytes);
QUILLO_API QSTATUS qcDbIdRead(QDBHANDLE hDb, QDBID* dbId, TIMEDATE* replicaId);
QUILLO_API QSTATUS qcDbSpecialNoteId(QDBHANDLE hDb, uint16_t noteClass, QNOTEID* id);
QUILLO_API QSTATUS qcDbNewOriginatorId(QDBHANDLE hDb, QOID* oid);
QUILLO_API QSTATUS qcDbChangedIdTable(QDBHANDLE hDb, uint16_t classMask, const TIMEDATE* since,
                                      QHANDLE* idTable, TIMEDATE* endTime);
QUILLO_API QSTATUS QSFDbCopyNote(QDBHANDLE src, const QDBID* srcDbId, const QREPLINFO* srcRepl, QNOTEID id,
                                 QDBHANDLE dst, const QDBID* dstDbId, const QREPLINFO* dstRepl,
                                 QNOTEID* newId, uint16_t* noteClass);
QUILLO_API QSTATUS qcDbCopySince(QDBHANDLE src, QDBHANDLE dst, const TIMEDATE* since, uint16_t classMask);
QUILLO_API QSTATUS QSFDbDeleteNotes(QDBHANDLE hDb, QHANDLE idTable);
QUILLO_API QSTATUS qcDbReplSettingsGet(QDBHANDLE hDb, QREPLINFO* info);
QUILLO_API QSTATUS qcDbReplSettingsSet(QDBHANDLE hDb, const QREPLINFO* info);
/* The database's design again from the template named in field 3 of its information buffer, one of the .qtf
   files of the server's data directory (server null or "" = local); 521 when no template offers that name.
   Flags and the reserved arguments are not used. */
QUILLO_API QSTATUS DesignRefresh(const char* server, QDBHANDLE hDb, uint32_t flags, void* reserved1,
                                 void* reserved2);

/* Notes. */
QUILLO_API QSTATUS QSFNoteOpen(QDBHANDLE hDb, QNOTEID id, uint16_t flags, QNOTEHANDLE* hNote);
QUILLO_API QSTATUS qcNoteOpenWithFlags(QDBHANDLE hDb, QNOTEID id, uint32_t flags, QNOTEHANDLE* hNote);
/* Opens count notes of one database, each as qcNoteOpenWithFlags(hDb, ids[i], flags, &handles[i]) would
   (statuses[i] its status, handles[i] 0 when it failed; each counts one read, raises event 5 and is the
   caller's to close), all read in one snapshot of the file; ascending ids read fastest. 0 when the notes
   were opened (their own failures in statuses), else the status that none could be (267 unknown handle,
   266 a null array with count above 0). */
QUILLO_API QSTATUS qcNotesOpen(QDBHANDLE hDb, const QNOTEID* ids, uint32_t count, uint32_t flags,
                               QNOTEHANDLE* handles, QSTATUS* statuses);
QUILLO_API QSTATUS qcNoteOpenByUnid(QDBHANDLE hDb, const QUNID* unid, uint16_t flags, QNOTEHANDLE* hNote);
QUILLO_API QSTATUS QSFNoteCreate(QDBHANDLE hDb, QNOTEHANDLE* hNote);
QUILLO_API QSTATUS QSFNoteUpdate(QNOTEHANDLE hNote, uint16_t flags);
QUILLO_API QSTATUS QSFnoteClose(QNOTEHANDLE hNote);
QUILLO_API QSTATUS QSFNoteDelete(QDBHANDLE hDb, QNOTEID id, uint16_t flags);
/* The copy carries its attachments' (and other objects') bytes, so that it can be saved as another note, in
   this database or another. */
QUILLO_API QSTATUS qcNoteDuplicate(QNOTEHANDLE src, QNOTEHANDLE* copy);
QUILLO_API QSTATUS qcNoteHeaderGet(QNOTEHANDLE hNote, uint16_t member, void* out);
QUILLO_API QSTATUS qcNoteHeaderSet(QNOTEHANDLE hNote, uint16_t member, const void* in);
QUILLO_API QSTATUS QSFNoteAttachFile(QNOTEHANDLE hNote, const char* itemName, uint16_t nameLen,
                                     const char* path, const char* storedName, uint16_t encoding);
/* Writes the bytes of the first attachment stored under that name (note order); 515 when none. */
QUILLO_API QSTATUS qcNoteExtractFile(QNOTEHANDLE hNote, const char* storedName, const char* destPath);
/* Writes the bytes of the attachment whose item block is given (qcMailAttachmentInfo, QSFItemInfo): the one
   to use when several attachments share a name. Not an attachment item of this note: 266. */
QUILLO_API QSTATUS qcNoteExtractAttachment(QNOTEHANDLE hNote, QBLOCKID item, const char* destPath);

/* Items. A name length of 0xFFFF means up to the NUL. */
QUILLO_API QBOOL QSFItemGetNumber(QNOTEHANDLE hNote, const char* name, double* out);
QUILLO_API QSTATUS QSFItemSetNumber(QNOTEHANDLE hNote, const char* name, const double* value);
QUILLO_API int32_t QSFItemGetLong(QNOTEHANDLE hNote, const char* name, int32_t defaultValue);
QUILLO_API QBOOL QSFItemGetTime(QNOTEHANDLE hNote, const char* name, TIMEDATE* out);
QUILLO_API QSTATUS QSFItemSetTime(QNOTEHANDLE hNote, const char* name, const TIMEDATE* value);
QUILLO_API QSTATUS QSFItemSetText(QNOTEHANDLE hNote, const char* name, const char* text, uint16_t len);
QUILLO_API uint16_t QSFItemGetText(QNOTEHANDLE hNote, const char* name, char* out, uint16_t size);
QUILLO_API QSTATUS QSFItemCreateTextList(QNOTEHANDLE hNote, const char* name, const char* entry,
                                         uint16_t len);
QUILLO_API QSTATUS QSFItemAppendTextList(QNOTEHANDLE hNote, const char* name, const char* entry, uint16_t len,
                                         QBOOL allowDuplicates);
QUILLO_API uint16_t QSFItemGetTextListEntries(QNOTEHANDLE hNote, const char* name);
QUILLO_API uint16_t QSFItemGetTextListEntry(QNOTEHANDLE hNote, const char* name, uint16_t index, char* out,
                                            uint16_t size);
QUILLO_API uint16_t QSFItemConvertToText(QNOTEHANDLE hNote, const char* name, char* out, uint16_t size,
                                         char separator);
QUILLO_API QSTATUS QSFItemInfo(QNOTEHANDLE hNote, const char* name, uint16_t nameLen, QBLOCKID* item,
                               uint16_t* type, QBLOCKID* value, uint32_t* valueLen);
QUILLO_API QSTATUS QSFItemInfoNext(QNOTEHANDLE hNote, QBLOCKID prevItem, const char* name, uint16_t nameLen,
                                   QBLOCKID* item, uint16_t* type, QBLOCKID* value, uint32_t* valueLen);
QUILLO_API QSTATUS QSFItemDelete(QNOTEHANDLE hNote, const char* name, uint16_t nameLen);
QUILLO_API QSTATUS QSFItemAppend(QNOTEHANDLE hNote, uint16_t flags, const char* name, uint16_t nameLen,
                                 uint16_t type, const void* value, uint32_t valueLen);
QUILLO_API QSTATUS QSFItemScan(QNOTEHANDLE hNote, QITEMSCANROUTINE routine, void* ctx);
QUILLO_API QBOOL QSFGetSummaryValue(const void* summary, const char* name, char* out, uint16_t size);

/* Rich text. */
QUILLO_API QSTATUS ConvertItemToComposite(QBLOCKID textValue, uint32_t valueLen, uint32_t fontId,
                                          const char* lineDelimiter, uint16_t flags, QMEMHANDLE* hComposite,
                                          uint32_t* compositeLen, void* reserved1, uint32_t reserved2,
                                          uint32_t reserved3);
QUILLO_API QSTATUS CompoundTextCreate(QNOTEHANDLE hNote, const char* itemName, QHANDLE* ctx);
QUILLO_API void qcCompoundStyleInit(QCOMPOUNDSTYLE* style);
QUILLO_API QSTATUS CompoundTextDefineStyle(QHANDLE ctx, const char* styleName, const QCOMPOUNDSTYLE* style,
                                           uint32_t* styleId);
QUILLO_API QSTATUS CompoundTextAddTextExt(QHANDLE ctx, uint32_t styleId, uint32_t fontId, const char* text,
                                          uint32_t len, const char* lineDelimiter, uint32_t flags,
                                          void* table);
QUILLO_API QSTATUS qcCompoundTextFinish(QHANDLE ctx);
QUILLO_API void qcCompoundTextDiscard(QHANDLE ctx);

/* Formulas, computation, search. */
QUILLO_API QSTATUS QSFFormulaCompile(const char* columnName, uint16_t nameLen, const char* text,
                                     uint16_t textLen, QMEMHANDLE* hFormula, uint16_t* formulaLen,
                                     QSTATUS* compileError, uint16_t* line, uint16_t* column,
                                     uint16_t* offset, uint16_t* length);
QUILLO_API QSTATUS QSFComputeStart(uint16_t flags, const void* compiled, QHANDLE* hCompute);
QUILLO_API QSTATUS QSFComputeEvaluate(QHANDLE hCompute, QNOTEHANDLE hNote, QMEMHANDLE* hResult,
                                      uint32_t* resultLen, QBOOL* selected, QBOOL* deleteNote,
                                      QBOOL* modified);
QUILLO_API QSTATUS QSFComputeStop(QHANDLE hCompute);
QUILLO_API QSTATUS QSFSearch(QDBHANDLE hDb, QMEMHANDLE hFormula, const char* viewTitle, uint16_t flags,
                             uint16_t classMask, const TIMEDATE* since, QSEARCHROUTINE routine, void* ctx,
                             TIMEDATE* until);
/* Full text: nothing is indexed; a search puts into idTable the documents whose texts hold the query. */
QUILLO_API QSTATUS QSFFTIndex(QDBHANDLE hDb, uint16_t options, const char* stopFile, uint32_t* stats);
QUILLO_API QSTATUS QSFFTSearch(QDBHANDLE hDb, QHANDLE* hSearch, QHANDLE hColl, const char* query,
                               uint32_t options, uint16_t limit, QHANDLE idTable, uint32_t* numDocs);

/* ID tables. */
QUILLO_API QSTATUS IDCreateTable(uint16_t entrySize, QHANDLE* hTable);
QUILLO_API QSTATUS IDInsert(QHANDLE hTable, QNOTEID id, QBOOL* inserted);
QUILLO_API QSTATUS IDDelete(QHANDLE hTable, QNOTEID id, QBOOL* deleted);
QUILLO_API QSTATUS IDDeleteAll(QHANDLE hTable);
QUILLO_API uint32_t qcIdTableCount(QHANDLE hTable);
QUILLO_API QBOOL qcIdTableNext(QHANDLE hTable, QBOOL first, QNOTEID* id);
QUILLO_API QSTATUS IDEnumerate(QHANDLE hTable, QIDROUTINE routine, void* ctx);

/* Design lookup, collections, folders. */
QUILLO_API QSTATUS QIFFindView(QDBHANDLE hDb, const char* name, QNOTEID* id);
QUILLO_API QSTATUS QIFFindDesignNote(QDBHANDLE hDb, const char* name, uint16_t noteClass, QNOTEID* id);
QUILLO_API QSTATUS QIFFindPrivateDesignNote(QDBHANDLE hDb, const char* name, uint16_t noteClass, QNOTEID* id);
QUILLO_API QSTATUS QIFFindDesignNoteByFlags(QDBHANDLE hDb, const char* name, uint16_t noteClass,
                                            const char* flagPattern, QNOTEID* id);
QUILLO_API QSTATUS qcCollectionOpen(QDBHANDLE hDb, QNOTEID viewId, uint16_t flags, QHANDLE* hColl);
QUILLO_API QSTATUS qcCollectionRead(QHANDLE hColl, uint32_t* position, uint32_t maxEntries, uint32_t flags,
                                    QMEMHANDLE* hBuffer, uint32_t* count, QBOOL* more);
QUILLO_API QSTATUS qcCollectionClose(QHANDLE hColl);
QUILLO_API QSTATUS qcFolderAdd(QDBHANDLE hDb, QNOTEID folderId, QHANDLE idTable);
QUILLO_API QSTATUS qcFolderRemove(QDBHANDLE hDb, QNOTEID folderId, QHANDLE idTable);

/* Time and text conversion (src/time). */
QUILLO_API void qcTimeNow(TIMEDATE* td);
QUILLO_API int qcTimeCompare(const TIMEDATE* a, const TIMEDATE* b);
QUILLO_API int32_t qcTimeDiff(const TIMEDATE* a, const TIMEDATE* b);
QUILLO_API double qcTimeDiffFloat(const TIMEDATE* a, const TIMEDATE* b);
QUILLO_API QSTATUS qcTimeShift(TIMEDATE* td, int32_t seconds, int32_t minutes, int32_t hours, int32_t days,
                               int32_t months, int32_t years);
QUILLO_API void qcTimeAddTicks(TIMEDATE* td, int32_t hundredths);
QUILLO_API void qcTimeSetSpecial(TIMEDATE* td, uint16_t code);
QUILLO_API uint32_t qcTimeDatePart(const TIMEDATE* td);
QUILLO_API uint32_t qcTimeDayNumber(const TIMEDATE* td);
QUILLO_API uint32_t qcTimeTicksPart(const TIMEDATE* td);
QUILLO_API void qcTimeFromParts(uint32_t day, uint32_t ticks, TIMEDATE* td);
QUILLO_API QSTATUS qcTimeDateConvert(TIMEDATE* td, uint16_t mode);
QUILLO_API int32_t qcTimeZoneGet(QBOOL* dstNow);
QUILLO_API QSTATUS qcTimeDateToFields(QTIME* fields);
QUILLO_API QSTATUS qcTimeFieldsToTimeDate(QTIME* fields);
QUILLO_API QSTATUS ConvertTIMEDATEToText(const QINTL* intl, const QTFMT* format, const TIMEDATE* td,
                                         char* out, uint16_t size, uint16_t* len);
QUILLO_API QSTATUS ConvertTextToTIMEDATE(const QINTL* intl, const QTFMT* format, char** text, uint16_t maxLen,
                                         TIMEDATE* td);

/* Text, messages and memory. */
QUILLO_API uint16_t OSTranslate(uint16_t mode, const char* in, uint16_t inLen, char* out, uint16_t outSize);
QUILLO_API uint16_t OSLoadString(QHANDLE module, QSTATUS code, char* out, uint16_t size);
QUILLO_API void* qcMemLock(QMEMHANDLE h);
QUILLO_API void qcMemUnlock(QMEMHANDLE h);
QUILLO_API void qcMemFree(QMEMHANDLE h);
QUILLO_API QSTATUS qcMemAlloc(uint32_t size, QMEMHANDLE* h);
QUILLO_API uint32_t qcMemSize(QMEMHANDLE h);

/* Mail: header items of a memo, the hand-over to the local router, the attachments of a message. */
#define QMAIL_SENDTO 1
#define QMAIL_COPYTO 2
#define QMAIL_FROM 3
#define QMAIL_SUBJECT 4
#define QMAIL_POSTEDDATE 5
#define QMAIL_DELIVEREDDATE 6
#define QMAIL_COMPOSEDDATE 7
QUILLO_API QSTATUS qcMailHeaderItemAdd(QNOTEHANDLE hNote, uint16_t code, const void* value, uint16_t len);
QUILLO_API QSTATUS qcMailRouteLocal(QNOTEHANDLE hNote);
QUILLO_API QSTATUS qcMailDbPostDelete(QDBHANDLE hDb);
/* The index-th attachment ("$FILE" items in note order): its item, file name (256 bytes), size; 0 after the
   last. */
QUILLO_API QBOOL qcMailAttachmentInfo(QNOTEHANDLE hNote, uint16_t index, QBLOCKID* item, char* fileName,
                                      uint32_t* size);

#define OS_TRANSLATE_NATIVE_TO_QUILLO 0
#define OS_TRANSLATE_QUILLO_TO_NATIVE 1

/* Agents, stored layouts and objects of a database. Stored layouts are packed and little-endian. */
#define QLAYOUT_OBJDESC 27
#define QLAYOUT_RUNHEADER 374
#define QLAYOUT_RUNENTRY 375
#define QLAYOUT_RUNINFO 326
#define QOBJ_ATTACHMENT 1
#define QOBJ_RUNDATA 2
#pragma pack(push, 1)
typedef struct QOBJDESC {
  uint32_t objectId;
  uint16_t objectType;
  uint16_t flags;
  uint32_t size;
  uint16_t nameLength;
} QOBJDESC;
typedef struct QRUNHEADER {
  uint32_t entryCount;
} QRUNHEADER;
typedef struct QRUNENTRY {
  uint32_t length;
} QRUNENTRY;
typedef struct QRUNINFO {
  TIMEDATE executed;
  uint32_t documentsProcessed;
  uint32_t exitCode;
} QRUNINFO;
#pragma pack(pop)
QUILLO_API QSTATUS AgentOpen(QDBHANDLE hDb, QNOTEID agentId, QHANDLE* hAgent);
QUILLO_API QSTATUS AgentCreateRunContext(QHANDLE hAgent, void* reserved, uint32_t flags, QHANDLE* hCtx);
QUILLO_API QSTATUS qcAgentRun(QHANDLE hAgent, QHANDLE hCtx, QHANDLE reserved, uint32_t flags);
QUILLO_API QSTATUS qcAgentClose(QHANDLE hAgent);
QUILLO_API QSTATUS qcAgentRunContextFree(QHANDLE hCtx);
QUILLO_API uint16_t qcStoredLayoutSize(uint16_t code);
QUILLO_API void qcStoredLayoutRead(uint16_t code, const void* stored, void* out);
QUILLO_API QSTATUS qcDbObjectInfo(QDBHANDLE hDb, uint32_t objectId, uint16_t objectType, uint32_t* size,
                                  uint16_t* objectClass, uint16_t* privileges);
QUILLO_API QSTATUS qcDbObjectRead(QDBHANDLE hDb, uint32_t objectId, uint32_t offset, uint32_t length,
                                  QMEMHANDLE* h);

/* User activity, replication history, copies between databases. */
QUILLO_API QSTATUS QSFDbGetUserActivity(QDBHANDLE hDb, uint32_t flags, QUSERACTIVITY* summary,
                                        QMEMHANDLE* hEntries, uint16_t* count);
#define QREPLHIST_SENT 1
#define QREPLHIST_RECEIVED 2
#define QREPLHIST_ENTRY_SIZE 32
#define QREPLHIST_BYNAME 0x0002
QUILLO_API QSTATUS qcDbReplHistory(QDBHANDLE hDb, uint16_t flags, QMEMHANDLE* h, uint32_t* count);
#define QCOPY_REPLACE_DESIGN 0x0001
#define QCOPY_NEW_UNID 0x0002
QUILLO_API QSTATUS qcDbCopyWithOptions(QDBHANDLE src, QDBHANDLE dst, const TIMEDATE* since,
                                       uint16_t classMask, uint16_t options);

/* Replication of one local database with its replica on another server; index 0 pulled, 1 pushed. */
#define QREPLICATE_PULL 0x0001
#define QREPLICATE_PUSH 0x0002
#define QREPLICATE_NOLOG 0x0004
typedef struct QREPLSTATS {
  uint32_t added[2];
  uint32_t updated[2];
  uint32_t deleted[2];
  double kbReceived;
  double kbSent;
} QREPLSTATS;
QUILLO_API QSTATUS qcDbReplicate(const char* server, const char* localPath, uint16_t flags,
                                 QREPLSTATS* stats);
/* The path (relative, 256 bytes) of the database with that replica id on the server (null or "" = this
   one). */
QUILLO_API QSTATUS qcReplicaFind(const char* server, const TIMEDATE* replicaId, char* pathOut);
/* The canonical name and data directory (QMAXPATH_OUT bytes each) of a server of the machine root, both ""
   when it names this process's own server: 2051 unknown, 2055 down, 2562 denied. */
QUILLO_API QSTATUS qcServerDataDirectory(const char* server, char* nameOut, char* dirOut);
/* The database files below `directory` (relative to the data directory; "" its top) of a server (null or ""
   = this one), listed by that server: `kinds` 1 .qsf, 2 .qtf, 8 .box, 4 subdirectories too. A block of
   NUL-terminated relative paths ("/" separated, sorted) and their count; 0x4103 (QERR_NOEXIST) no such
   directory, QERR_BAD_ARG a directory that leaves the data directory. */
QUILLO_API QSTATUS qcServerDatabaseFiles(const char* server, const char* directory, uint16_t kinds,
                                         QMEMHANDLE* hList, uint32_t* count);

#ifdef __cplusplus
}

#include <string>

namespace quillo {
/* The platform's text for a status (OSLoadString, in the platform's set), for its own programs and tools;
   a status it has no text for reads "Error 0x....". */
inline std::string statusText(QSTATUS status) {
  char text[256] = "";
  const uint16_t n = OSLoadString(0, status, text, sizeof text);
  return std::string(text, n < sizeof text ? n : sizeof text - 1);
}
}  // namespace quillo
#endif

#endif
#include <quillo/qnames.h>
#include <quillo/qnet.h>
