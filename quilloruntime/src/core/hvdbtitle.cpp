// Database titles.
#include "hvnrt/hvdbtitle.h"

#include "hvnrt/hvquillo.h"
#include "hvrt/hvunit.h"

HVNRT_C QSTATUS GetDatabaseTitle(const char* path, char* title) {
  HV_GUARD_BEGIN
  QDBHANDLE h = 0;
  QSTATUS st = hvQSFDbOpen(path, &h);
  if (st) return st;
  char info[QDBINFO_SIZE] = {};
  // The database is open from here on, so a failed read must close it before returning. The parsed
  // title needs 128 bytes at title.
  st = hvQSFDbInfoGet(h, info);
  if (st) {
    QSFDbClose(h);
    return QERR(st);
  }
  hvQSFDbInfoParse(info, QDBINFO_TITLE, title, 128);
  QSFDbClose(h);
  return 0;
  HV_GUARD_END
}
