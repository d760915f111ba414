// upgrade: what setup corrects when it upgrades an installation: the release number in database titles, the
// template a database inherits its design from, and the old single parameter document, converted into one
// parameter document per setting.
//
// Each export starts the platform runtime of the process on `iniPath`, works through the C interface and ends
// the runtime before it returns. Results: 0 on success, else the platform's error number (status & 0x3FFF),
// or 1 where said. Directory and file name make the path "<directory>/<file>".
#pragma once

#define UPGRADE_C extern "C" __attribute__((visibility("default")))

// The character after the first "6." of the title becomes "0" (a title ending in "6." gains one); 1 when the
// title holds no "6.".
UPGRADE_C int UpdateDBTitle(const char* iniPath, const char* directory, const char* dbFile);
// The database inherits from "Halvern Parameters Template" when the file is hvparam.qsf (any case), else from
// "Halvern MA Template".
UPGRADE_C int UpdateTemplateTitle(const char* iniPath, const char* directory, const char* dbFile);
// Every old "Parameters" document of `oldDbPath` becomes one "Parameters Form" document per known setting in
// `newDbPath`; the old document is deleted once all of them are saved (else it stays, for another run).
UPGRADE_C int UpdateParametersDB(const char* iniPath, const char* oldDbPath, const char* newDbPath);
