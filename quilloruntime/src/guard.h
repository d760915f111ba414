// The catch-all of every exported function and member: record where the exception passed, then throw it on.
// The record names the unit that uses the guard, since the macro expands where it is written.
#pragma once
#include "hvrt/hvlogs.h"

#define HV_GUARD_BEGIN try {
#define HV_GUARD_END    \
  }                     \
  catch (...) {         \
    HV_LOG_EXCEPTION(); \
    throw;              \
  }
