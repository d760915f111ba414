/* qnames: names, address books, identity and passwords, access lists, server statistics, status lines and
   the server log of the groupware platform's C interface. Valid C and C++. */
#ifndef QUILLO_QNAMES_H
#define QUILLO_QNAMES_H

#include <quillo/qstatus.h>
#include <quillo/qtypes.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Name forms. */
QUILLO_API QSTATUS DNAbbreviate(uint32_t flags, const char* templateName, const char* name, char* out,
                                uint16_t size, uint16_t* len);
QUILLO_API QSTATUS DNCanonicalize(uint32_t flags, const char* templateName, const char* name, char* out,
                                  uint16_t size, uint16_t* len);

/* Address books and lookups. */
#define QNAB_FIRST_ONLY 0x0004
#define QNAMELOOKUP_STOP_FIRST_BOOK 0x0001
QUILLO_API QSTATUS qcAddressBookList(const char* server, uint16_t flags, QMEMHANDLE* h, uint16_t* count,
                                     uint32_t* length);
QUILLO_API QSTATUS NAMELookup(const char* server, uint16_t flags, uint16_t nNameSpaces,
                              const char* nameSpaces, uint16_t nNames, const char* names, uint16_t nItems,
                              const char* items, QMEMHANDLE* hResult);
QUILLO_API const void* qcLookupNextName(const void* buffer, const void* previous, uint16_t* matches);
QUILLO_API const void* qcLookupNextMatch(const void* nameEntry, const void* previous);
QUILLO_API const void* qcLookupMatchItem(const void* match, uint16_t itemIndex, uint16_t* type,
                                         uint32_t* valueLen);
QUILLO_API QSTATUS NAMEGetTextItem(const void* match, uint16_t itemIndex, uint16_t valueIndex, char* out,
                                   uint16_t size);
QUILLO_API QSTATUS qcNameResolveFull(const char* name, char* fullName, uint16_t size);

/* Identity and passwords. */
#define SECKFM_USERINFO_NAME 1
#define SECKFM_DIGEST_SIZE 49
QUILLO_API QSTATUS SECKFMGetUserName(char* out);
QUILLO_API QSTATUS SECKFMUserInfo(uint16_t selector, char* name, uint32_t* extra);
QUILLO_API QSTATUS SECKFMCreatePassword(const char* password, uint8_t digest[49]);
/* 1 when the password gives the stored "(hex)" digest of an address book; compared in constant time. */
QUILLO_API QBOOL qcPasswordMatches(const char* password, const char* storedDigest);

/* Access lists. */
#define ACL_LEVEL_NOACCESS 0
#define ACL_LEVEL_DEPOSITOR 1
#define ACL_LEVEL_READER 2
#define ACL_LEVEL_AUTHOR 3
#define ACL_LEVEL_EDITOR 4
#define ACL_LEVEL_DESIGNER 5
#define ACL_LEVEL_MANAGER 6
#define ACL_PRIVILEGES_SIZE 10
#define ACL_UPDATE_NAME 0x0001
#define ACL_UPDATE_LEVEL 0x0002
#define ACL_UPDATE_PRIVILEGES 0x0004
#define ACL_UPDATE_FLAGS 0x0008
#define ACL_FLAGS_USERTYPE_MASK 0x0007
typedef QSTATUS (*QACLROUTINE)(void* ctx, const char* name, uint16_t level, const uint8_t privileges[10],
                               uint16_t flags);
QUILLO_API QSTATUS DbReadACL(QDBHANDLE hDb, QHANDLE* hAcl);
QUILLO_API QSTATUS DbStoreACL(QDBHANDLE hDb, QHANDLE hAcl, uint32_t reserved1, uint32_t reserved2);
/* Replaces the destination's access list by the source's; a template's "[name]" entries become "name". */
QUILLO_API QSTATUS qcDbAclCopy(QDBHANDLE src, QDBHANDLE dst);
QUILLO_API QSTATUS qcDbTemplateAclCopy(QDBHANDLE templ, QDBHANDLE dst, uint16_t options);
QUILLO_API QSTATUS qcAclHistoryGet(QDBHANDLE hDb, QMEMHANDLE* hLines, uint16_t* count);
QUILLO_API QSTATUS ACLAddEntry(QHANDLE hAcl, const char* name, uint16_t level, const uint8_t privileges[10],
                               uint16_t flags);
QUILLO_API QSTATUS qcAclEntryUpdate(QHANDLE hAcl, const char* name, uint16_t what, const char* newName,
                                    uint16_t level, const uint8_t privileges[10], uint16_t flags);
QUILLO_API QSTATUS qcAclEntryRemove(QHANDLE hAcl, const char* name);
QUILLO_API QSTATUS qcAclEnumEntries(QHANDLE hAcl, QACLROUTINE routine, void* ctx);
/* The level of a name: its own entry, else the highest of the groups of the local address books that hold it
   (nested), else "-Default-". */
QUILLO_API QSTATUS qcAclNameLevel(QHANDLE hAcl, const char* name, uint16_t* level);

/* Server statistics (the state file of the data directory). */
#define STAT_TYPE_NUMBER 0
#define STAT_TYPE_TEXT 1
#define STAT_TYPE_TIME 2
#define STAT_TYPE_DOUBLE 3
#define STAT_CREATE 0x0001
typedef QSTATUS (*QSTATROUTINE)(void* ctx, const char* facility, const char* name, uint16_t type,
                                const void* value);
QUILLO_API QSTATUS StatUpdate(const char* facility, const char* name, uint16_t flags, uint16_t type,
                              const void* value);
QUILLO_API void StatDelete(const char* facility, const char* name);
QUILLO_API void StatToText(const char* facility, const char* name, uint16_t type, const void* value,
                           char* nameOut, uint16_t nameSize, char* valueOut, uint16_t valueSize);
QUILLO_API void StatTraverse(const char* facility, const char* name, QSTATROUTINE routine, void* ctx);
QUILLO_API QSTATUS qcStatsDumpText(const char* header, const char* namePrefix, const char* valuePrefix,
                                   const char* lineSuffix, QMEMHANDLE* h);

/* Status lines and the server log. */
QUILLO_API void AddInSetStatusText(const char* text);
QUILLO_API QHANDLE AddInCreateStatusLine(const char* taskName);
QUILLO_API void AddInSetStatusLine(QHANDLE line, const char* text);
QUILLO_API void qcStatusLineDelete(QHANDLE line);
QUILLO_API void AddInSetDefaultStatusLine(QHANDLE line);
/* The text is written as it stands: it is never used as a format, further arguments are ignored. */
QUILLO_API void AddInLogMessageText(const char* text, QSTATUS status, ...);
QUILLO_API QSTATUS AddInLogMsg(uint16_t code, uint16_t status, const char* text);
/* While on, this process keeps the log databases it writes open, as the server does: a line costs its commit,
   not an open and a checkpoint of the file; each call still returns once its line is committed. Off (before
   the process ends) checkpoints and closes them. */
QUILLO_API void qcLogKeepOpen(QBOOL on);

#ifdef __cplusplus
}
#endif

#endif
