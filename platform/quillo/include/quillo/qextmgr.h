/* qextmgr: extension manager record, callback type and event ids of the hooked calls. */
#ifndef QUILLO_QEXTMGR_H
#define QUILLO_QEXTMGR_H

#include <quillo/qtypes.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QEXTRECORD {
  uint16_t eventId; /* event id */
  uint16_t kind;    /* 0 before the call, 1 after it */
  uint16_t status;  /* after: the call's status */
  uint16_t reserved;
  const uint64_t* args; /* argument slots, 8 bytes each, numbered from 0 */
} QEXTRECORD;

typedef QSTATUS (*QEXTCALLBACK)(QEXTRECORD* record);

#define QEXT_BEFORE 0x0001
#define QEXT_AFTER 0x0002

#define QEVT_DBCLOSESESSION 1
#define QEVT_DBCLOSE 2
#define QEVT_DBCREATE 3
#define QEVT_DBDELETE 4
#define QEVT_NOTEOPEN 5
#define QEVT_NOTECLOSE 6
#define QEVT_NOTECREATE 7
#define QEVT_NOTEDELETE 8
#define QEVT_NOTEOPENBYUNID 10
#define QEVT_FTINDEX 12
#define QEVT_FTSEARCH 13
#define QEVT_DBCOMPACT 23
#define QEVT_DBDELETENOTES 24
#define QEVT_TASKSTART 35
#define QEVT_REPLINFOGET 40
#define QEVT_REPLINFOSET 41
#define QEVT_NOTEUPDATE 47
#define QEVT_TASKEND 59
#define QEVT_DBOPEN 63

/* A new recursion id (1, 2, ...) for each call. */
QUILLO_API QSTATUS qcExtMgrRecursionId(uint16_t* id);
/* flags: QEXT_BEFORE, QEXT_AFTER or both; callbacks run in registration order. */
QUILLO_API QSTATUS qcExtMgrRegister(uint16_t eventId, uint16_t flags, QEXTCALLBACK callback,
                                    uint16_t recursionId, QHANDLE* registration);
QUILLO_API QSTATUS qcExtMgrDeregister(QHANDLE registration);

/* Exported by an extension library named in EXTMGR_ADDINS; called once after it is loaded. */
typedef QSTATUS (*QEXTMAINENTRY)(void);

#ifdef __cplusplus
}
#endif

#endif
