// Name helpers over the platform's name forms.
#pragma once
#include <quillo/ocppq801.h>

#include "hvnrt/export.h"

// The abbreviated name, with "/" + suffix appended unless it holds it already (in any letter case); a failing
// abbreviation throws its status.
HVNRT_API void AbbreviateNameWithSuffix(OQString& out, const OQString& name, const OQString& suffix);
