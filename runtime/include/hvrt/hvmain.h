// Program start-up and termination, and the partition a process works for.
#pragma once
#include <cstdint>

#include "hvrt/export.h"

// Thrown by the allocation-failure handler that hvMainInit installs; the programs' main functions catch it.
class HVRT_API HV_BAD_ALLOC {};

// 0 partition settled; 1 no quillo.ini; 2 no "Directory" in it; 3 settings root unreadable; 4 anything else.
HVRT_C int hvMainInit(void);
HVRT_C const char* getHVMainErrorMessage(void);
HVRT_C int hvMainTerm(void);

// The partition from QUILLOPARTITION or HVQUILLOPARTITION, remembered once found; -1 while neither is set.
HVRT_C int hvGetPartition(void);
HVRT_C int hvSetPartition(int partition);
HVRT_C int hvSetPartitionExt(int partition);
// Forgets the partition found so far, so that the next call reads the environment again: for a caller that
// works for one partition after another (the uninstaller).
HVRT_C void hvResetPartition(void);
// 1 when the platform's own installation key is missing.
HVRT_C int hvShouldCreateEnv(void);
// The platform settings file (malloc'd, release with free), or null.
HVRT_C char* hvGetIniFile(void);
HVRT_C int hvGetQuilloDatDir(const char* iniFile, char* out, int size);
// Partition whose key names the directory (trailing '/' removed in place); 0 none; -1 registry error.
HVRT_C int hvGetPartitionForDataDir(char* dataDir);
// 0 settled, 1 no settings file, 2 no data directory, 3 registry error; both outputs hold 512 bytes.
HVRT_C int SetPartitionInformation(char* dataDirOut, char* iniFileOut);
HVRT_C int GetPartition(void);
HVRT_C int IsPartitioned(int* defaultPartition);
HVRT_C int IsPartitionedString(char* out);
HVRT_C std::uint32_t GetNumberOfPartitions(void);
HVRT_C int SetNumberOfPartitions(std::uint32_t count);
HVRT_C int SetDefaultPartition(std::uint32_t partition);
// Removes one trailing '/'; 0.
HVRT_C int removeSlash(char* text);
