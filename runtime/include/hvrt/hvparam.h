// The settings store below Software\Tarnwell\Halvern: global values and values per component and partition.
#pragma once
#include <optional>
#include <string>

#include "hvrt/export.h"

// Component indexes of the settings tree.
enum {
  HV_COMPONENT_MONITOR = 0,
  HV_COMPONENT_PERFMGR = 1,
  HV_COMPONENT_TRACER = 2,
  HV_COMPONENT_ANALYZER = 3,
  HV_COMPONENT_BREVANT = 4,
  HV_COMPONENT_SETUP = 5,
  HV_COMPONENT_OLDUNIX = 6
};
// Registry types that GetParam reports.
enum { HV_REG_TEXT = 1, HV_REG_NUMBER = 4 };

// Readers leave the output untouched when the value is missing; text outputs hold 256 bytes.
HVRT_C int GetParamStringEx(const char* name, char* out, const char* section, int component);
HVRT_C int GetParamIntEx(const char* name, int* value, const char* section, int component);
HVRT_C int SetParamStringEx(const char* name, const char* text, const char* section, int component);
HVRT_C int SetParamIntEx(const char* name, int value, const char* section, int component);
// Rewrites an existing value with its stored type: 0, -1 key missing, -2 value missing.
HVRT_C short SetParamUnknownTypeEx(const char* name, const char* text, const char* section, int component);
// A text (type 1) or a 32-bit number (type 4, its 4 bytes) into out (256 bytes).
HVRT_C int GetParam(const char* name, void* out, const char* section, int component, int* type);

// The same with the default component (SetSolution).
HVRT_C int GetParamString(const char* name, char* out, const char* section);
HVRT_C int GetParamInt(const char* name, int* value, const char* section);
HVRT_C int SetParamString(const char* name, const char* text, const char* section);
HVRT_C int SetParamInt(const char* name, int value, const char* section);
HVRT_C short SetParamUnknownType(const char* name, const char* text, const char* section);
// The first call chooses the default component; later calls only when forced.
HVRT_C void SetSolution(int component, int force);
// The value, or the default text when it is missing or empty.
HVRT_API std::string GetProfileStr(int component, const char* section, const char* name,
                                   const char* defaultText);
// The whole text, however long: the readers above take 255 characters, as the fixed fields of the settings
// records do, and refuse a longer value; lists ("MA Database List") are read with this one. nullopt when the
// value is missing, empty or not a text. A component below 0 is the default one (SetSolution).
HVRT_API std::optional<std::string> GetParamText(const char* name, const char* section, int component);

// Values in the root, a backslash and the section.
HVRT_C int GetGlobalParamString(const char* name, char* out, const char* section);
HVRT_C int GetGlobalParamInt(const char* name, int* value, const char* section);
HVRT_C int SetGlobalParamString(const char* name, const char* text, const char* section);
HVRT_C int SetGlobalParamInt(const char* name, int value, const char* section);
HVRT_C short SetGlobalParamUnknownType(const char* name, const char* text, const char* section);
