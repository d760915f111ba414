// The two message catalogues: numbered English texts shared by the suite (GetStringPtr, 0 to 499) and the
// numbered log messages of the performance side (pmtrGetStringPtr). Texts with placeholders are formats the
// caller fills. A returned pointer stays valid until the catalogue is released.
#pragma once
#include <cstdint>

#include "hvrt/export.h"

HVRT_C const char* GetStringPtr(std::int32_t number);
// 1 when the catalogue was built and is now released, 0 when it was not built.
HVRT_C std::int32_t FreeStringPtrs();

HVRT_C const char* pmtrGetStringPtr(std::int32_t number);
HVRT_C void pmtrTermStrings();
