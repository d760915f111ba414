// The configuration sheet "Properties for Crash Detection" as a terminal form: five pages (Notification,
// Actions, Monitoring, Server Load Adjustment, Recycle Options) over the configuration record, each field
// enabled as its page's choices allow and each number field checked against its range when its page is left
// or the sheet confirmed. Commands, one a line:
//
//   page N, next, back   show another page (the page shown is checked first)
//   N                    toggle check box N, or choose radio button N, of the page shown
//   N VALUE              set number field N, or choose the entry VALUE of list N
//   browse N             choose the path of field N: the next line names it (an empty line cancels)
//   ok                   check the page shown and confirm; cancel, or the end of the input, quits
#pragma once
#include <iosfwd>

#include "crdsettings.h"

// Shows the sheet on `out` and takes its commands from `in`. True when confirmed: `record` then holds the
// edited values, to be stored with WriteCrashSettings (a corrective action without a choice is notify
// only); false leaves `record` as it was.
bool RunCrashSheet(CrashSettings& record, std::istream& in, std::ostream& out);

// The sheet on the process's terminal over the stored settings, which it stores when confirmed: 0, or 1
// when it was cancelled.
int ConfigureCrashDetection();
