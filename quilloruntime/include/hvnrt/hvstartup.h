// The start of the platform runtime on the suite's settings.
#pragma once
#include "hvnrt/export.h"

// Starts the platform runtime on the settings file that "Quillo.ini Location" names (setting the default
// partition first on a partitioned server whose process has none); 1 when it runs, else 0 after telling the
// user in a message box.
HVNRT_C int InitQuillo(void);
HVNRT_C int SetQuilloExeDir(void);
