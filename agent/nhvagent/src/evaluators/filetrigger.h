// The File trigger: the size, modification time or presence of the file in filePath, with the reference
// value moved to the value found after a firing when the trigger asks for it.
#pragma once
#include <quillo/nquillo.h>

#include "hvnrt/hvtrigger.h"

// 1 when the condition holds for the file in filePath.
int EvaluateFileTrigger(trigger_info* trigger);
int ParseFileSize(const char* text, double* value, const trigger_info* trigger, const char* units);
int ParseFileDate(const char* text, TIMEDATE* value, const trigger_info* trigger);
// After a firing: the value found becomes the reference, kept in the registry variable it came from.
void StoreFileReference(trigger_info* trigger);
