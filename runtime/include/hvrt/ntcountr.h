// Performance counters for the console and the statistics framework: one process-wide table of objects,
// their counters and instances, read on first use; single values through one query per counter.
#pragma once
#include <cstdint>

#include "hvrt/export.h"

inline constexpr int NT_MAX_ERRORS = 10;
inline constexpr int NT_MAX_COUNTERS = 100;

struct NTCounterErrors {
  std::int32_t count;  // set to 0 by the caller before the first call
  char messages[NT_MAX_ERRORS][512];
};
static_assert(sizeof(NTCounterErrors) == 4 + 10 * 512);

struct NTObjectCounters {
  char name[512];
  std::int32_t count;
  char counters[NT_MAX_COUNTERS][512];
};
static_assert(sizeof(NTObjectCounters) == 51716);

// Results: 0; 505 not filled; 506 empty; 508 a name missing; 509 no data yet; 511 no object / read failed;
// 517 no instance; 234 the caller's array was too small (filled up to its capacity, count = entries written).
HVRT_C int InitializeNTCounter(std::uint32_t trace, void* unused, NTCounterErrors* errors,
                               const char* machine);
HVRT_C int CleanupNTCounter(void);
HVRT_C int GetObjectCount(std::int32_t* count, NTCounterErrors* errors);
HVRT_C int GetObjectNames(std::int32_t* count, NTObjectCounters* records, std::int32_t capacity,
                          NTCounterErrors* errors);
// -1 when the object is not in the table (count unchanged).
HVRT_C int GetObjectCounters(std::int32_t* count, const char* object, char (*names)[512],
                             std::int32_t capacity);
HVRT_C int GetObjectInstances(const char* object, std::uint32_t* count, char (*names)[64],
                              std::uint32_t capacity, NTCounterErrors* errors);
HVRT_C int GetObjectInstanceCount(const char* object, std::uint32_t* count, NTCounterErrors* errors);
HVRT_C int GetCounterValue(const char* object, const char* instance, const char* counter, double* value,
                           NTCounterErrors* errors);

// The monitor list keeps nothing: every value is read on demand through GetCounterValue.
HVRT_C int AddObjectToMonitorList(const char* object, const char* instance, const char* counter, int enabled,
                                  int interval, NTCounterErrors* errors);
HVRT_C int RemoveObjectFromMonitorList(const char* object, const char* instance, const char* counter,
                                       NTCounterErrors* errors);
HVRT_C int EnableObjectOnMonitorList(const char* object, const char* instance, const char* counter);
HVRT_C int DisableObjectOnMonitorList(const char* object, const char* instance, const char* counter);
HVRT_C int UpdateGlobalInterval(int interval);
HVRT_C int UpdateObjectInterval(const char* object, const char* instance, const char* counter, int interval);
