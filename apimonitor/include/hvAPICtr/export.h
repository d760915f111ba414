// What hvAPICtr exports; everything else in the library stays hidden.
#pragma once
#define HVAPICTR_API __attribute__((visibility("default")))
#ifdef __cplusplus
#define HVAPICTR_C extern "C" HVAPICTR_API
#else
#define HVAPICTR_C HVAPICTR_API
#endif
