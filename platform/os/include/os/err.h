// Result codes of the operating-system layer: 0 is success; the numbers callers compare are fixed here.
#pragma once
#include <cstdint>
#include <string>

#define OS_API __attribute__((visibility("default")))

namespace os {
using Result = std::uint32_t;
namespace err {
inline constexpr Result kOk = 0;
inline constexpr Result kNotFound = 2;
inline constexpr Result kAccessDenied = 5;
inline constexpr Result kInvalidHandle = 6;
inline constexpr Result kInvalidParameter = 87;
inline constexpr Result kWaitAlerted = 192;
inline constexpr Result kMoreData = 234;
inline constexpr Result kNoMoreItems = 259;
inline constexpr Result kBadKey = 1010;
inline constexpr Result kServiceSpecific = 1066;
inline constexpr Result kServiceDoesNotExist = 1501, kServiceAlreadyRunning = 1502, kServiceNotActive = 1503,
                        kServiceCannotAcceptControl = 1504, kServiceRequestTimeout = 1505,
                        kServiceExists = 1506, kServiceMarkedForDelete = 1507, kServiceStartFailed = 1508,
                        kInvalidServiceControl = 1509, kNotAServiceProcess = 1510, kServiceDisabled = 1511,
                        kServiceEndedUnexpectedly = 1512;
inline constexpr Result kKeyDeleted = 1520, kHiveCorrupt = 1521, kSymbolNotFound = 1522,
                        kRestartNotConfigured = 1523, kTooManyPosts = 1524, kNotOwner = 1525,
                        kObjectTableFull = 1526, kBlockTooSmall = 1527, kTimeout = 1528,
                        kUnknownMachine = 1529, kNotSupported = 1530;
inline constexpr Result kErrnoBase = 100000;

// ENOENT/ENOTDIR→2, EACCES/EPERM/EROFS→5, EBADF→6, EINVAL→87, ENOMEM throws bad_alloc, else 100000+errno.
OS_API Result fromErrno(int e);
// One short English sentence for a code; errno-based codes give strerror.
OS_API std::string text(Result);
// The calling thread's last failure; every failing os call sets it.
OS_API Result last();
OS_API void setLast(Result);
// Sets last() from errno and returns the code.
OS_API Result fail(int e);
}  // namespace err
}  // namespace os
