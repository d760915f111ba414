// The title of a database.
#pragma once
#include <quillo/nquillo.h>

#include "hvnrt/export.h"

// The title of a database into title (at least 128 bytes); the open's status or the error number.
HVNRT_C QSTATUS GetDatabaseTitle(const char* path, char* title);
