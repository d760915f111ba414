// What hvnrt exports; everything else in the library stays hidden.
#pragma once
#define HVNRT_API __attribute__((visibility("default")))
#ifdef __cplusplus
#define HVNRT_C extern "C" HVNRT_API
#else
#define HVNRT_C HVNRT_API
#endif
