// What hvrt exports; everything else in the library stays hidden.
#pragma once
#define HVRT_API __attribute__((visibility("default")))
#ifdef __cplusplus
#define HVRT_C extern "C" HVRT_API
#else
#define HVRT_C HVRT_API
#endif
