// What HVSTATG exports; everything else in the library stays hidden.
#pragma once
#define HVSTATG_API __attribute__((visibility("default")))
#ifdef __cplusplus
#define HVSTATG_C extern "C" HVSTATG_API
#else
#define HVSTATG_C HVSTATG_API
#endif
