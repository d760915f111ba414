// Wrappers over the platform's C calls that carry texts: inputs are translated from the native character set
// into the platform's, outputs back, through buffers of the wrapper; statuses pass unchanged.
#pragma once
#include <quillo/nquillo.h>
#include <quillo/qnames.h>

#include <cstddef>
#include <cstdint>

#include "hvnrt/export.h"

// Result of the wrappers that could not get a buffer and return a length or a 16-bit status of their own.
inline constexpr std::uint16_t HV_NO_BUFFER = 0xFFFF;

// Databases.
HVNRT_C QSTATUS hvQSFDbOpen(const char* path, QDBHANDLE* hDb);
// The returned status covers the open itself, so the handle and both times are usable after status
// 0 and not before.
HVNRT_C QSTATUS hvQSFDbOpenExtended(const char* path, std::uint16_t options, QHANDLE hNames,
                                    const TIMEDATE* since, QDBHANDLE* hDb, TIMEDATE* dataModified,
                                    TIMEDATE* nonDataModified);
HVNRT_C QSTATUS hvQSFDbCreate(const char* path, std::uint16_t dbClass, std::uint32_t flags);
// No size is passed, so neither the wrapper nor the platform can check the buffer: the caller must
// provide room for the longest info text a database may hold.
HVNRT_C QSTATUS hvQSFDbInfoGet(QDBHANDLE hDb, char* info);
HVNRT_C QSTATUS hvQSFDbInfoSet(QDBHANDLE hDb, const char* info);
// Works on the text buffer alone, as it takes no database handle. To change one field of a
// database, read the buffer with hvQSFDbInfoGet, modify it here and write it back with
// hvQSFDbInfoSet. The buffer grows with the new value and has no size argument, so it needs the
// full info size, not the current text's length.
HVNRT_C void hvQSFDbInfoModify(char* info, std::uint16_t field, const char* value);
HVNRT_C std::uint16_t hvQSFDbInfoParse(const char* info, std::uint16_t field, char* out, std::uint16_t size);
// Two output buffers without sizes: each must hold a full path.
HVNRT_C QSTATUS hvQSFDbPathGet(QDBHANDLE hDb, char* canonical, char* expanded);
HVNRT_C QSTATUS hvQSFDbUserNameGet(QDBHANDLE hDb, char* out, std::uint16_t size);
HVNRT_C QSTATUS hvQSFDbCompact(const char* path, std::uint16_t options, std::uint32_t* stats);

// Documents and items.
HVNRT_C QBOOL hvQSFItemGetNumber(QNOTEHANDLE hNote, const char* name, double* out);
HVNRT_C QSTATUS hvQSFItemSetNumber(QNOTEHANDLE hNote, const char* name, const double* value);
// A truth value, not a status: nonzero is the good result here, while 0 is the good one for the
// QSTATUS wrappers. Testing both kinds alike inverts the meaning.
HVNRT_C QBOOL hvQSFItemGetTime(QNOTEHANDLE hNote, const char* name, TIMEDATE* out);
HVNRT_C QSTATUS hvQSFItemSetTime(QNOTEHANDLE hNote, const char* name, const TIMEDATE* value);
// The value is the whole result, so a caller cannot tell a missing item from one that stores the
// default: with defaultValue 0 both read as 0. Ask hvQSFItemIsPresent when the difference matters.
HVNRT_C std::int32_t hvQSFItemGetLong(QNOTEHANDLE hNote, const char* name, std::int32_t defaultValue);
// len counts the native text passed in and has 16 bits. A longer size is cut silently by the
// conversion: 70000 arrives as 4464 (70000 - 65536), so check the length before the call.
HVNRT_C QSTATUS hvQSFItemSetText(QNOTEHANDLE hNote, const char* name, const char* text, std::uint16_t len);
// Compare the result with HV_NO_BUFFER before using it as a length; otherwise 65535 would index
// far outside most buffers.
HVNRT_C std::uint16_t hvQSFItemGetText(QNOTEHANDLE hNote, const char* name, char* out, std::uint16_t size);
HVNRT_C QSTATUS hvQSFItemCreateTextList(QNOTEHANDLE hNote, const char* name, const char* entry,
                                        std::uint16_t len);
// Adds to the list that hvQSFItemCreateTextList began with its first entry. With allowDuplicates
// zero an equal entry is not wanted twice, so the entry count may be lower than the number of
// calls.
HVNRT_C QSTATUS hvQSFItemAppendTextList(QNOTEHANDLE hNote, const char* name, const char* entry,
                                        std::uint16_t len, QBOOL allowDuplicates);
// HV_NO_BUFFER looks like a count: a loop that takes it as its bound would ask for 65535 entries.
HVNRT_C std::uint16_t hvQSFItemGetTextListEntries(QNOTEHANDLE hNote, const char* name);
HVNRT_C std::uint16_t hvQSFItemGetTextListEntry(QNOTEHANDLE hNote, const char* name, std::uint16_t index,
                                                char* out, std::uint16_t size);
// Entries that contain the separator cannot be told apart afterwards: "a;b" and "c" joined with
// ';' give "a;b;c", the same as three entries. Read such lists with hvQSFItemGetTextListEntry.
HVNRT_C std::uint16_t hvQSFItemConvertToText(QNOTEHANDLE hNote, const char* name, char* out,
                                             std::uint16_t size, char separator);
// Hands out block ids instead of copying into a buffer, so text reached through the value block is
// still in the platform's character set.
HVNRT_C QSTATUS hvQSFItemInfo(QNOTEHANDLE hNote, const char* name, std::uint16_t nameLen, QBLOCKID* item,
                              std::uint16_t* type, QBLOCKID* value, std::uint32_t* valueLen);
// Continues from the item that hvQSFItemInfo or the previous call gave, so several items of one
// name can be walked; keep passing the same name.
HVNRT_C QSTATUS hvQSFItemInfoNext(QNOTEHANDLE hNote, QBLOCKID prevItem, const char* name,
                                  std::uint16_t nameLen, QBLOCKID* item, std::uint16_t* type, QBLOCKID* value,
                                  std::uint32_t* valueLen);
HVNRT_C QBOOL hvQSFItemIsPresent(QNOTEHANDLE hNote, const char* name, std::uint16_t nameLen);
HVNRT_C QSTATUS hvQSFItemDelete(QNOTEHANDLE hNote, const char* name, std::uint16_t nameLen);
// The value is untyped: type and valueLen must describe the bytes exactly. The length has 32 bits
// here, unlike the text calls above.
HVNRT_C QSTATUS hvQSFItemAppend(QNOTEHANDLE hNote, std::uint16_t flags, const char* name,
                                std::uint16_t nameLen, std::uint16_t type, const void* value,
                                std::uint32_t valueLen);
// nameLen belongs to itemName, not to the path that follows it. path is the file to read,
// storedName the name it gets in the document.
HVNRT_C QSTATUS hvQSFNoteAttachFile(QNOTEHANDLE hNote, const char* itemName, std::uint16_t nameLen,
                                    const char* path, const char* storedName, std::uint16_t encoding);
// Reads from a summary, not from a note handle, so a search routine can take values without
// opening each document.
HVNRT_C QBOOL hvQSFGetSummaryValue(const void* summary, const char* name, char* out, std::uint16_t size);
// The delimiter is not used.
HVNRT_C std::uint32_t GetNativeTextFromQuillo(QNOTEHANDLE hNote, const char* name, std::uint32_t maximum,
                                              char* out, std::uint16_t outSize, char delimiter);

// Searches and formulas.
HVNRT_C QSTATUS hvQSFSearch(QDBHANDLE hDb, QMEMHANDLE hFormula, const char* viewTitle, std::uint16_t flags,
                            std::uint16_t classMask, const TIMEDATE* since, QSEARCHROUTINE routine, void* ctx,
                            TIMEDATE* until);
// Two results to check: the returned status and compileError, with line, column, offset and length
// locating a formula error. hvCompileFormulaText below reduces this to one status.
HVNRT_C QSTATUS hvQSFFormulaCompile(const char* name, std::uint16_t nameLen, const char* text,
                                    std::uint16_t textLen, QMEMHANDLE* hFormula, std::uint16_t* formulaLen,
                                    QSTATUS* compileError, std::uint16_t* line, std::uint16_t* column,
                                    std::uint16_t* offset, std::uint16_t* length);
// A formula text compiled into a new handle that the caller frees (qcMemFree); the compile's status.
HVNRT_C QSTATUS hvCompileFormulaText(const char* text, std::size_t textLen, QMEMHANDLE* hFormula);

// Directory, names and security.
HVNRT_C QSTATUS hvQIFFindView(QDBHANDLE hDb, const char* name, QNOTEID* id);
HVNRT_C QSTATUS hvQIFFindDesignNote(QDBHANDLE hDb, const char* name, std::uint16_t noteClass, QNOTEID* id);
HVNRT_C QSTATUS hvQIFFindPrivateDesignNote(QDBHANDLE hDb, const char* name, std::uint16_t noteClass,
                                           QNOTEID* id);
// Each list is one pointer with a count, so its strings lie one after another, each with its
// terminator: two names are "A\0B\0" with nNames 2. A count too high reads past the end.
HVNRT_C QSTATUS hvNAMELookup(const char* server, std::uint16_t flags, std::uint16_t nNameSpaces,
                             const char* nameSpaces, std::uint16_t nNames, const char* names,
                             std::uint16_t nItems, const char* items, QMEMHANDLE* hResult);
// itemIndex follows the order of the items given to hvNAMELookup; reordering that list changes
// what callers read here.
HVNRT_C QSTATUS hvNAMEGetTextItem(const void* match, std::uint16_t itemIndex, std::uint16_t valueIndex,
                                  char* out, std::uint16_t size);
HVNRT_C QSTATUS hvDNAbbreviate(std::uint32_t flags, const char* templateName, const char* name, char* out,
                               std::uint16_t size, std::uint16_t* len);
// The canonical form is the longer one: "Ann/Org" has 7 characters, "CN=Ann/O=Org" has 12 and
// needs 13 bytes. Do not size out by the input.
HVNRT_C QSTATUS hvDNCanonicalize(std::uint32_t flags, const char* templateName, const char* name, char* out,
                                 std::uint16_t size, std::uint16_t* len);
// The name out holds 256 bytes.
HVNRT_C QSTATUS hvSECKFMUserInfo(std::uint16_t selector, char* name, std::uint32_t* extra);
HVNRT_C QSTATUS hvSECKFMGetUserName(char* out);
// The array bound is not enforced, since the parameter is a pointer: a shorter array compiles and
// is overrun. The digest is bytes, not text, and has no terminator.
HVNRT_C QSTATUS hvSECKFMCreatePassword(const char* password, std::uint8_t digest[SECKFM_DIGEST_SIZE]);
// The first address book of the local server, "names.qsf" when none is listed; always 1.
HVNRT_C int hvGetFirstNab(char* out, std::uint32_t size);

// Time, environment and paths.
HVNRT_C QSTATUS hvConvertTIMEDATEToText(const QINTL* intl, const QTFMT* format, const TIMEDATE* td, char* out,
                                        std::uint16_t size, std::uint16_t* len);
// text is passed by address, so the call can move the caller's pointer; keep a copy if the start
// is needed later.
HVNRT_C QSTATUS hvConvertTextToTIMEDATE(const QINTL* intl, const QTFMT* format, char** text,
                                        std::uint16_t maxLen, TIMEDATE* td);
HVNRT_C QBOOL hvOSGetEnvironmentString(const char* name, char* out, std::uint16_t size);
HVNRT_C void hvOSSetEnvironmentVariable(const char* name, const char* value);
HVNRT_C std::uint16_t hvOSGetDataDirectory(char* out);
HVNRT_C QSTATUS hvOSPathNetConstruct(const char* port, const char* server, const char* file, char* out);
HVNRT_C QSTATUS hvOSPathNetParse(const char* path, char* port, char* server, char* file);
HVNRT_C std::uint16_t hvOSLoadString(QHANDLE module, QSTATUS code, char* out, std::uint16_t size);
// Input length and output size are separate because translation can change the number of bytes.
HVNRT_C std::uint16_t hvOSTranslate(std::uint16_t mode, const char* in, std::uint16_t inLen, char* out,
                                    std::uint16_t size);

// Access lists.
HVNRT_C QSTATUS hvACLAddEntry(QHANDLE hAcl, const char* name, std::uint16_t level,
                              const std::uint8_t privileges[ACL_PRIVILEGES_SIZE], std::uint16_t flags);
// Server statistics, console and add-in services.
HVNRT_C QSTATUS hvStatUpdate(const char* facility, const char* name, std::uint16_t flags, std::uint16_t type,
                             const void* value);
HVNRT_C void hvStatDelete(const char* facility, const char* name);
// type decides how value is read, so it must match what the pointer refers to.
HVNRT_C void hvStatToText(const char* facility, const char* name, std::uint16_t type, const void* value,
                          char* nameOut, std::uint16_t nameSize, char* valueOut, std::uint16_t valueSize);
HVNRT_C void hvStatTraverse(const char* facility, const char* name, QSTATROUTINE routine, void* ctx);
HVNRT_C void hvAddInSetStatusText(const char* text);
// line comes from hvAddInCreateStatusLine, which must be called first; hvAddInSetStatusText needs
// no handle.
HVNRT_C void hvAddInSetStatusLine(QHANDLE line, const char* text);
HVNRT_C QHANDLE hvAddInCreateStatusLine(const char* taskName);
// The text is written as it stands, '%' included.
HVNRT_C void hvAddInLogMessageText(const char* text, QSTATUS status);
HVNRT_C QSTATUS hvAddInLogMsg(std::uint16_t code, const char* text);
// Rich text.
HVNRT_C QSTATUS hvCompoundTextCreate(QNOTEHANDLE hNote, const char* itemName, QHANDLE* ctx);
HVNRT_C QSTATUS hvCompoundTextDefineStyle(QHANDLE ctx, const char* styleName, const QCOMPOUNDSTYLE* style,
                                          std::uint32_t* styleId);
// Last step of the sequence: hvCompoundTextCreate gives ctx, hvCompoundTextDefineStyle gives
// styleId, and both are needed here.
HVNRT_C QSTATUS hvCompoundTextAddTextExt(QHANDLE ctx, std::uint32_t styleId, std::uint32_t fontId,
                                         const char* text, std::uint32_t len, const char* lineDelimiter,
                                         std::uint32_t flags, void* table);
// Items to rich text. The eighth argument (unused) is not passed on.
HVNRT_C QSTATUS hvConvertItemToComposite(QBLOCKID textValue, std::uint32_t valueLen, std::uint32_t fontId,
                                         const char* lineDelimiter, std::uint16_t flags,
                                         QMEMHANDLE* hComposite, std::uint32_t* compositeLen,
                                         std::uint32_t unused, void* reserved1, std::uint32_t reserved2,
                                         std::uint32_t reserved3);

// Other servers: console, latency, statistics and ping. A null server is passed as null.
HVNRT_C QSTATUS hvQSFRemoteConsole(const char* server, const char* command, QMEMHANDLE* hReply);
// The time-out is in milliseconds, while PingPort takes seconds: five seconds are 5000 here.
HVNRT_C QSTATUS hvQSFGetServerLatency(const char* server, std::uint32_t timeoutMs,
                                      std::uint32_t* clientToServer, std::uint32_t* serverToClient,
                                      std::uint16_t* version);
HVNRT_C QSTATUS hvQSFGetServerStats(const char* server, const char* facility, const char* name,
                                    QMEMHANDLE* hText, std::uint32_t* len);
HVNRT_C QSTATUS hvNSPingServer(const char* server, std::uint32_t* loadIndex, std::uint32_t* tasks);
