// hvsetup: the setup functions of the system side, as plain exports that the setup engine and the database
// creation program call by name: services, the groupware server's service, the host name and environment,
// memory and string helpers, the selection list, the migration of an earlier release and the reporting
// database.
//
//   os::dl::Library lib;
//   os::dl::Library::load("hvsetup.dll", lib);                       // libhvsetup.so
//   auto running = reinterpret_cast<int (*)(const char*)>(lib.symbol("IsServiceRunning"));
//   if (running("Halvern Messaging Center")) ...
//
// Conventions: texts are NUL-terminated; results as declared; nothing is logged; no export lets an exception
// out. Every export sets the thread's last error code (os::err::last) to its result code or 0.
#pragma once
#include <cstdint>

#define HVSETUP_API __attribute__((visibility("default")))
#define HVSETUP_C extern "C" HVSETUP_API

// Services. Results: 0, or the service layer's code of the failed step.
//
// Writes the active services, one a line: the display name, and " {name}" when the name differs; each line
// cut at 255 characters. 0; -1 when the services cannot be listed or the file cannot be written.
HVSETUP_C int GetServiceList(const char* outputPath);
HVSETUP_C int IsService(const char* name);         // 1 exists, else 0
HVSETUP_C int IsServiceRunning(const char* name);  // 1 in any state but stopped; 0 stopped or unknown
HVSETUP_C int ServiceStart(const char* name);
HVSETUP_C int ServiceStop(const char* name);  // does not wait for the stop
HVSETUP_C int RemoveService(const char* name);
// Start types as the setup engine writes them: 2 automatic, 3 on demand, 4 disabled (others 87); service
// types 16 (own process) and 32 (shared process).
HVSETUP_C int InstallNTService(const char* name, const char* displayName, const char* programPath,
                               int startType, int serviceType);
// The service whose "ImagePath" runs qservice from `quilloDir` (lower-cased in place; case and doubled
// separators do not count): 1 with its name in `out`; -1 `*size` too small (set to the length needed with
// the NUL); -2 none; 0 for a null `out` or a registry error (its text in `out`, at most `*size` bytes).
HVSETUP_C int GetNameOfQuilloService(char* quilloDir, char* out, std::uint32_t* size);

// Host and environment.
HVSETUP_C int GetHostName(char* out256, char* errorText256);  // 0 with the name; -1 with the error's text
HVSETUP_C int SetEnvironmentString(const char* name, const char* value);  // 0 set, -1 not

// Memory and strings. AllocMem gives a block cleared to zero (null when none); FreeMem takes it back.
HVSETUP_C void* AllocMem(int size);
HVSETUP_C void FreeMem(void* block);
// Appends `text` to `target`, which must have room: 1; 0 when either is null.
HVSETUP_C int StringCat(const char* text, char* target);
// The user picks one of the comma-separated `items` (each piece followed by a comma; the commas are
// overwritten, text after the last comma is not offered): 1 with the item in `out`; 0 cancelled, no item, a
// null argument or `outSize` not above the longest item's length.
HVSETUP_C int SelectSingleStringItem(const char* title, const char* prompt, char* items, char* out,
                                     int outSize);

// An earlier release. Version codes: 500 the present release, 461, 460, 450, 413, 0 none.
HVSETUP_C int CheckPriorVersion(void);
// Carries a 4.61 installation's settings over and removes the trees of 4.60 and 4.61: 0 when the present
// release is installed (nothing done), else 1. Partition 0: not partitioned.
HVSETUP_C int SynchronizeRegistry(int partition);
// Takes the old program directories of 4.60/4.61 out of the search path: 1 rewritten or nothing to do, 0 not.
HVSETUP_C int UpdatePath(int versionCode);

// The reporting database on the data source "halvern": 0 created; 1 to 4 the connection's set-up (3 no
// connection, with its diagnostic records); 30 the database exists, 10 it could not be made otherwise; 11 the
// switch to it; 12 to 20 a table; 21 to 24 a starting row or the report definitions table. The error text
// receives the failing step's diagnostic records, never the user name or password.
HVSETUP_C int CreateDatabase(const char* user, const char* password, char* errorText, int errorSize);
