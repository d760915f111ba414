// The server this process runs as: its name, the platform's build number and data directory.
#pragma once
#include <quillo/nquillo.h>

#include <cstdint>

#include "hvnrt/export.h"

// The abbreviated name of this process's identity into out (256 bytes); 0 or the error number.
HVNRT_C int GetServerName(char* out);
// The platform's build number, read once per process; 147 when it cannot be read.
HVNRT_C std::uint16_t HVGetQuilloVersion(void);
// flag nonzero: the build number through the database of an empty path; 0: through path. 0 on failure.
HVNRT_C std::uint16_t hvlibGetQuilloVersion(int flag, const char* path);
// The platform's data directory ("Directory") into out (256 bytes); 1 when set.
HVNRT_C int hvlibGetQuilloDataDir(char* out);
