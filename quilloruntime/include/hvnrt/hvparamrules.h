// Which settings a parameter document or the remote console may set: the numbers the suite's components
// read and a few texts, none of which names a program, a command line, a directory, a file, a server or a
// network port that a component would run, open or send to. One table for every writer.
#pragma once
#include "hvnrt/export.h"

// 1 when a parameter document may set the value `name` of the section (both compared without case).
HVNRT_C int hvIsDocumentSetting(const char* name, const char* section);
// 1 when that value is kept as a number.
HVNRT_C int hvIsNumericSetting(const char* name, const char* section);
