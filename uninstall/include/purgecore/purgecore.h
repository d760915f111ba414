// Purgecore: which products of the suite are installed, per partition, and their removal with progress
// reports and questions. Calls never overlap: InitInstalledApps once, EnumInstalledApps, then
// UninstallProduct any number of times. Texts handed to the callbacks belong to the library and are valid
// during the call only.
#pragma once
#include <cstdint>

#define PURGECORE_C extern "C" __attribute__((visibility("default")))

// name, version, partition (null for an unpartitioned installation), the installed components joined by ",";
// false stops the enumeration.
typedef bool (*EnumCallback)(const char* name, const char* version, const char* partition,
                             const char* components);
// text, running percentage (not capped at 100), stage (0 removed, 1 programs, services and files, 2
// databases, 3 folder items, 4 registry and settings file), kind (1 report, 2 a yes/no question or an error
// notice, 3 the server must be shut down first); for a question true is yes. A report whose text begins with
// "Keeping " names what a removal leaves in place because the user asked to keep it ("Keeping the remaining
// files in /srv/db."); one that begins with "Skipping " names what it refused to touch and why.
typedef bool (*ProgressCallback)(const char* text, std::int32_t percent, std::int32_t stage,
                                 std::uint32_t kind);

// Builds the product list from the setup records of every partition (repairing "Number of Partitions" to the
// partition keys found); true when at least one component is installed. False without the settings root, and
// on a system whose version gives no usable operating-system code.
PURGECORE_C bool InitInstalledApps(void);
// Reports every installed product in list order; false when the list is empty or the callback said stop.
PURGECORE_C bool EnumInstalledApps(EnumCallback callback);
// Removes the product (component null) or one component of the product named by name and version (exactly)
// in `partition` (null or "" the unpartitioned one). False when there is no such installed product or
// component (then without a report), else the removal's result. `reserved` is not read.
PURGECORE_C bool UninstallProduct(const char* name, const char* version, const char* partition,
                                  const char* component, ProgressCallback progress, std::uint32_t reserved);

// The runtime's partition functions, with its behaviour.
PURGECORE_C int hvGetPartition(void);
PURGECORE_C int hvSetPartition(int partition);
PURGECORE_C int hvSetPartitionExt(int partition);
PURGECORE_C int hvShouldCreateEnv(void);
