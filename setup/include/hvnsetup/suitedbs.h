// The suite's databases as setup makes them: each template, installed in the platform's data directory, and
// the database made from it in the suite's database directory, with the keys of their HV64.INI sections and
// their titles. The creation run walks this table; the uninstaller removes by these names what setup made,
// so that a file of the same directory that setup did not make is never taken for one of them.
// Header only: a reader links nothing of setup.
#pragma once
#include <cstddef>

struct SuiteDatabase {
  const char* templateFile;
  const char* templateKey;
  const char* templateTitle;
  const char* databaseFile;
  const char* databaseKey;
  const char* databaseTitle;
};

inline constexpr SuiteDatabase kSuiteDatabases[] = {
    {"hvparam.qtf", "QTFHvparam", "Halvern Parameters Template", "hvparam.qsf", "QSFHvparam",
     "HV Parameters"},
    {"hvcmd.qtf", "QTFHvcmd", "Halvern Command Template", "hvcmd.qsf", "QSFHvcmd",
     "Brevant Command Database"},
    {"console.qtf", "QTFConsole", "Brevant Console Template", "console.qsf", "QSFConsole",
     "HV Brevant Enterprise Console"},
    {"hvstats.qtf", "QTFHvstats", "Halvern Statistics Template", "hvstats.qsf", "QSFHvstats",
     "HV Statistics"},
    {"hvstatus.qtf", "QTFHvstatus", "Brevant Server Status Template", "hvstatus.qsf", "QSFHvstatus",
     "Brevant Server Status Database"},
    {"hvazl.qtf", "QTFHvazl", "Halvern Advanced Lookout Template", "hvazl.qsf", "QSFHvazl",
     "HV Advanced Lookout"},
    {"hvazl.qtf", "QTFHvazl", "Halvern Advanced Lookout Template", "hvazlbk.qsf", "QSFHvazlbk",
     "HV Advanced Lookout Archive"},
    {"brvWizrd.qtf", "QTFBrvwizrd", "Brevant Enterprise Wizard Template", "brvWizrd.qsf", "QSFBrvwizrd",
     "Brevant Enterprise Configuration Wizard"},
    {"hvpmstat.qtf", "QTFHvpmstat", "Halvern Performance Manager Statistics Template", "hvpmstat.qsf",
     "QSFHvpmstat", "HV Statistic Definitions"},
    {"hvmon.qtf", "QTFHvmon", "Halvern MA Template", "hvadvsrv.qsf", "QSFHvadvsrv", "Advanced Server MA"},
    {"hvmon.qtf", "QTFHvmon", "Halvern MA Template", "hvcorrpt.qsf", "QSFHvcorrpt", "Database Corruption MA"},
    {"hvmon.qtf", "QTFHvmon", "Halvern MA Template", "hvmscc.qsf", "QSFHvmscc", "Mail, C & S MA"},
    {"hvmon.qtf", "QTFHvmon", "Halvern MA Template", "hvmbl.qsf", "QSFHvmbl", "Halvern Blackberry MA"},
    {"hvmon.qtf", "QTFHvmon", "Halvern MA Template", "hvnet.qsf", "QSFHvnet", "Internet MA"},
    {"hvmon.qtf", "QTFHvmon", "Halvern MA Template", "hvreplca.qsf", "QSFHvreplca", "Replication MA"},
    {"hvmon.qtf", "QTFHvmon", "Halvern MA Template", "hvserver.qsf", "QSFHvserver", "Core Server MA"},
    {"hvmon.qtf", "QTFHvmon", "Halvern MA Template", "hvsmtp.qsf", "QSFHvsmtp", "SMTPMTA MA"},
};
// The name a database takes when the silent run backs it up before replicating it anew.
inline constexpr const char* kSuiteBackupSuffix = ".bak";
