// General groupware functions, one header per subject: time stamps and windows (hvtime.h), universal ids and
// numbers (hvconvert.h), the server's name, build number and data directory (hvserverinfo.h), database titles
// (hvdbtitle.h), formulas run on a document (hvformula.h), the monitor's lines in the server log
// (hvsrvlog.h), the start of the platform runtime (hvstartup.h) and the local address books (hvnab.h).
#pragma once
#include "hvnrt/hvconvert.h"
#include "hvnrt/hvdbtitle.h"
#include "hvnrt/hvformula.h"
#include "hvnrt/hvnab.h"
#include "hvnrt/hvserverinfo.h"
#include "hvnrt/hvsrvlog.h"
#include "hvnrt/hvstartup.h"
#include "hvnrt/hvtime.h"
