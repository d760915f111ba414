// hvnsetup: the groupware side of an installation, as plain exports that the setup engine and the database
// creation program call by name: the library session, databases from templates, copies and replicas, design
// refresh and template replacement, access lists, setup documents, names, servers and versions, and the
// conversion of an old analyzer database.
//
//   os::dl::Library lib;                                  // as the setup programs load it
//   os::dl::Library::load("hvnsetup.dll", lib);           // libhvnsetup.so
//   auto init = reinterpret_cast<int (*)(const char*, char*)>(lib.symbol("InitQuilloIni"));
//   char error[522];
//   if (init(iniPath, error) != 0) puts(error);
//
// Conventions of every export: texts are NUL-terminated; an "error text" is the caller's buffer of at least
// kSetupErrorTextSize bytes and receives one line on failure; results are the platform's error number (its
// status & 0x3FFF) unless a declaration says otherwise; no export lets an exception out (a status thrown by
// the object interface is returned, anything else gives -1, or 0xFFFF for 16-bit results). The functions are
// called one at a time from one thread.
#pragma once
#include <cstddef>
#include <cstdint>

#define HVNSETUP_API __attribute__((visibility("default")))
#define HVNSETUP_C extern "C" HVNSETUP_API

// The callers' error-text buffers hold at least this many bytes; nothing longer is ever written.
inline constexpr std::size_t kSetupErrorTextSize = 522;

// Session. InitQuilloIni starts the library session (and with it the platform runtime of the process) on the
// settings file: 0; the platform's status, with "Could not initialize quillo: %d" in the error text; -10 for
// any other failure. TermQuilloIni ends it; calling it again, or without a session, does nothing.
HVNSETUP_C int InitQuilloIni(const char* iniPath, char* errorText);
HVNSETUP_C void TermQuilloIni(void);

// Console lines on standard output: written when the level's low four bits are at most 3 and the category
// mask shares a bit with the library's (all bits). Always true.
namespace hvnsetup::log {
HVNSETUP_API bool LogMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));
HVNSETUP_API bool LogMessage(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
HVNSETUP_API bool LogMessage(int level, std::uint32_t categories, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
}  // namespace hvnsetup::log

// Databases, replicas and designs. "unused" arguments are passed by the callers and ignored.
//
// A replica of `sourceFile` on `sourceServer` (empty: local) at `destPath`, titled `title`; with documents
// when `includeDocuments` is not 0, else the design alone. The error text reads "NO ERROR" on success.
HVNSETUP_C std::uint16_t CreateNewReplica(const char* sourceFile, const char* title, const char* sourceServer,
                                          const char* destPath, char* errorText, int includeDocuments);
// Gives the database a new replica id (the present time) and then waits one second, so that two calls never
// give one id.
HVNSETUP_C int CreateNewReplicaID(const char* unused, const char* dbPath, char* errorText);
// A copy of every note and the access list of `sourcePath` in a new database at `destPath`.
HVNSETUP_C int CreateDBCopy(const char* unused, const char* sourcePath, const char* destPath,
                            char* errorText);
// A new database (replacing any file there) with the template's design, documents and access list, inheriting
// its design from the template's name, titled `title`; priority replication when `replicationFlag` is not 0.
HVNSETUP_C int CreateDBFromTemplate(const char* unused, const char* templatePath, const char* newPath,
                                    const char* title, int replicationFlag);
// The database inherits its design from no template any more.
HVNSETUP_C int ClearDBDesignTemplate(const char* unused, const char* dbPath, char* errorText);
// The database inherits its design from the template name of `templatePath`: 0; -1 when that is no template;
// else the status thrown, with a line of at most 511 characters in the error text.
HVNSETUP_C int ChangeInheritsFromTemplateName(const char* dbPath, const char* templatePath, char* errorText);

// Option bits of RefreshDatabaseDesign and ReplaceDesignTemplate.
inline constexpr int kRefreshCopyWhenMissing = 0x1;  // a missing database becomes a copy of the template file
inline constexpr int kRefreshIcon = 0x2;             // the template's icon, with the title
inline constexpr int kRefreshAbout = 0x4;            // the template's About document
inline constexpr int kRefreshUsing = 0x8;            // the template's Using document
inline constexpr int kRefreshClearCutoff = 0x100;  // replication settings rewritten without their cutoff time

// Refreshes the database's design from its template, then copies what the option bits name; `title` (or null)
// goes to the icon. 0, or the full status of the failed step (logged); a missing database with bit 0 becomes
// a copy of the template: 0 when copied, else the copy's error (errno).
HVNSETUP_C std::uint16_t RefreshDatabaseDesign(const char* dbPath, const char* templatePath, int options,
                                               const char* title);
// RefreshDatabaseDesign(dbPath, templatePath, About | Using, null), zero-extended.
HVNSETUP_C int UpdateAboutAndUsingPages(const char* templatePath, const char* dbPath);
// Puts `newTemplate` in the place of `oldTemplate`, keeping the old file's replica id and access list. The
// old file stays until the new one is in place beside it; no work file is left. 0, the status of the failed
// step, or 0xFFFF for a failed file copy.
HVNSETUP_C std::uint16_t ReplaceDesignTemplate(const char* oldTemplate, const char* newTemplate, int options);

// Access lists.
//
// Grants each of the comma-separated `names` (at most 1,023 characters are read; "-Default-" is the default
// entry, other names are canonicalised) `level`, privileges 0x21: 0, an error number of the database, or the
// full status of the last entry that could be neither added nor updated (the others are stored).
HVNSETUP_C int AddAdminToACLEx(const char* unused, const char* dbPath, const char* names, int level,
                               char* errorText);
// AddAdminToACLEx with manager access (6).
HVNSETUP_C int AddAdminToACL(const char* unused, const char* dbPath, const char* names, char* errorText);
// Removes one entry (as written, else its canonical form); a name on no entry is no failure.
HVNSETUP_C int RemoveAdminFromACL(const char* unused, const char* dbPath, const char* name, char* errorText);
// Adds the server to the "Administrator" item of its own Server document in the local address books, once.
HVNSETUP_C int MakeServerAdminItself(const char* unused1, const char* unused2);
// The destination's access list becomes the source's; 0 whatever the copy gave.
HVNSETUP_C int CopyACL(const char* sourcePath, const char* destPath);

// Setup documents.
//
// In the database `dbFile` of the first directory of `directories` ("~"-separated: first directory, second
// directory, -, server common name, organisation, -, -), writes "LocalServer" as name/organisation, then with
// `flagMode` 1 disables the triggers of tasks the server does not run, with 0 every trigger.
HVNSETUP_C int ModifyTriggers(const char* unused1, const char* directories, const char* unused2,
                              const char* unused3, const char* dbFile, int flagMode, char* errorText);
// The eighteen "API Counter Definition" documents, written again at each call.
HVNSETUP_C int AddServerEventDescDocs(const char* dbPath);
// One "Publisher Configuration" document for the publication server (names compared abbreviated).
HVNSETUP_C int AddPublicationServerDoc(const char* dbPath, const char* statisticsDb, const char* server,
                                       const char* dataSource);

// Names, servers, versions and settings. Outputs are the callers' buffers of 256 bytes.
HVNSETUP_C int GetServerName(const char* unused, char* out);  // 0, or 101 when no id name is readable
HVNSETUP_C int GetQuilloUserName(const char* unused, char* out);
HVNSETUP_C int AbbrevQuilloName(const char* unused, const char* name, char* out);
HVNSETUP_C int ExpandQuilloName(const char* unused, const char* name, char* out);
// The version code of the platform's build number (10, 20, 30, 40, 45, 46, 50, 60, or 0).
HVNSETUP_C int GetQuilloVersion(const char* unused);
// The code of one build number, as GetQuilloVersion maps it.
HVNSETUP_C int QuilloVersionOfBuild(std::uint16_t build);
// 1 when the server's build is below 144, 0 when not; 101 no id name; 102 the server does not answer.
HVNSETUP_C int IsQuillo41(void);
HVNSETUP_C int IsServerRunning(void);
// Writes the abbreviated members of "LocalDomainServers" in the address book, once each in byte order, one a
// line: 0; 100 without an address book; an error number (the full status of a failed table walk); the error
// number of the file when it cannot be written.
HVNSETUP_C int CallGetServerList(const char* unused, const char* outputPath);
// Removes a value of Software\Tarnwell\Halvern\<component>\<section> after showing the key in a box (logged;
// answered Ok when nobody is there): 0 when the value is gone (or was not there), else the registry's result.
HVNSETUP_C int DelParam(const char* valueName, const char* section, const char* component);

// Converts the statistics, charts and reports of an old analyzer database into the new one; 0.
HVNSETUP_C std::uint16_t ConvertAnalyzerDb(const char* oldPath, const char* newPath);
