// Which settings a parameter document or the remote console may set: the numbers the suite's components
// read and a few texts, none of which names a program, a command line, a directory, a file, a server or a
// network port that a component would run, open or send to. One table for every writer.
#pragma once
#include <cstdint>

#include "hvnrt/export.h"

// What the monitor agent reads of a parameter document: the sizes it hands the item reader, which keeps one
// character less. The Value shares the Parameter's size, so it keeps HV_PARAMDOC_TEXT_SIZE - 1 less the
// length of the Parameter text.
inline constexpr std::uint16_t HV_PARAMDOC_NAME_SIZE = 31;   // Section and Category
inline constexpr std::uint16_t HV_PARAMDOC_TEXT_SIZE = 255;  // ServerName, Parameter and Value together

// 1 when a parameter document may set the value `name` of the section (both compared without case).
HVNRT_C int hvIsDocumentSetting(const char* name, const char* section);
// 1 when that value is kept as a number.
HVNRT_C int hvIsNumericSetting(const char* name, const char* section);
// Why the agent would not read a parameter document of these texts whole: "" when it would, else the text
// that is too long ("the category", "the parameter" or "the value"). Texts are native.
HVNRT_C const char* hvParameterDocumentCut(const char* category, const char* parameter, const char* value);
