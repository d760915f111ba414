// What the extension library exports: its entry, the item-scan callback and the hook class.
#pragma once
#define HVAPIMN_API __attribute__((visibility("default")))
#define HVAPIMN_C extern "C" HVAPIMN_API
