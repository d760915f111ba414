/* qtypes: basic types, constants and fixed layouts of the groupware platform's C interface. */
#ifndef QUILLO_QTYPES_H
#define QUILLO_QTYPES_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define QUILLO_API __attribute__((visibility("default")))
#else
#define QUILLO_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef uint16_t QSTATUS;
typedef uint32_t OQSTATUS;
typedef uint32_t QHANDLE;
typedef QHANDLE QDBHANDLE;
typedef QHANDLE QNOTEHANDLE;
typedef QHANDLE QMEMHANDLE;
typedef uint32_t QNOTEID;
typedef int32_t QBOOL;

#define QNULLHANDLE ((QHANDLE)0)

/* Time stamp: lo = hundredths since midnight UTC, hi = day number (bits 0-23), zone (24-30), DST (31). */
typedef struct TIMEDATE {
  uint32_t lo;
  uint32_t hi;
} TIMEDATE;

#define QTIME_NO_TIME 0xFFFFFFFFu
#define QTICKS_PER_DAY 8640000u
#define QDAY_1970 719163u
#define QTIME_SPECIAL_NONE 0
#define QTIME_SPECIAL_LATEST 1
#define QTIME_SPECIAL_EARLIEST 2

typedef TIMEDATE QDBID;

typedef struct QUNID {
  uint32_t w[4];
} QUNID;

typedef struct QOID {
  QUNID unid;
  uint32_t sequence;
  TIMEDATE sequenceTime;
} QOID;

typedef struct QBLOCKID {
  QMEMHANDLE pool;
  uint32_t offset;
} QBLOCKID;

/* Time fields block. */
typedef struct QTIME {
  int32_t year;
  int32_t month;
  int32_t day;
  int32_t weekday;
  int32_t hour;
  int32_t minute;
  int32_t second;
  int32_t hundredth;
  int32_t dst;
  int32_t zone;
  TIMEDATE td;
} QTIME;

/* Time text format. */
typedef struct QTFMT {
  uint8_t date;
  uint8_t time;
  uint8_t zone;
  uint8_t structure;
} QTFMT;

/* International settings block, 140 bytes. */
#define QINTL_SIZE 140
#define QINTL_24HOUR 0x0001
#define QINTL_CURRENCY_SUFFIX 0x0002
typedef struct QINTL {
  uint16_t flags;
  uint8_t dateOrder; /* 0 MDY, 1 DMY, 2 YMD */
  uint8_t currencyDigits;
  char amText[5];
  char pmText[5];
  char currencySymbol[9];
  char thousandSep[5];
  char decimalSep[5];
  char dateSep[5];
  char timeSep[5];
  uint8_t reserved[97];
} QINTL;

/* Replication settings, 20 bytes. */
#define QREPL_DISABLED 0x0001
#define QREPL_NEVER 0x0002
#define QREPL_NO_DELETIONS 0x0004
#define QREPL_PRIORITY 0x0400
typedef struct QREPLINFO {
  TIMEDATE replicaId;
  uint16_t flags;
  uint16_t cutoffDays;
  TIMEDATE cutoff;
} QREPLINFO;

/* Database information buffer. */
#define QDBINFO_SIZE 128
#define QDBINFO_TITLE 0
#define QDBINFO_CATEGORIES 1
#define QDBINFO_TEMPLATE 2
#define QDBINFO_INHERIT 3

/* Note ids. */
#define QNOTEID_STUB 0x80000000u
#define QNOTEID_MASK 0x7FFFFFFFu
#define QNOTEID_SPECIAL 0xFFFF0000u

/* Note classes. */
#define QNOTE_CLASS_DOCUMENT 0x0001
#define QNOTE_CLASS_INFO 0x0002
#define QNOTE_CLASS_FORM 0x0004
#define QNOTE_CLASS_VIEW 0x0008
#define QNOTE_CLASS_ICON 0x0010
#define QNOTE_CLASS_DESIGN 0x0020
#define QNOTE_CLASS_ACL 0x0040
#define QNOTE_CLASS_HELP_INDEX 0x0080
#define QNOTE_CLASS_HELP 0x0100
#define QNOTE_CLASS_FILTER 0x0200
#define QNOTE_CLASS_FIELD 0x0400
#define QNOTE_CLASS_REPLFORMULA 0x0800
#define QNOTE_CLASS_PRIVATE 0x1000
#define QNOTE_CLASS_DEFAULT 0x8000
#define QNOTE_CLASS_ALL 0x7FFF
#define QNOTE_CLASS_ALLNONDATA 0x7FFE

/* Item types. */
#define QTYPE_INVALID_OR_UNKNOWN 0x0000
#define QTYPE_COMPOSITE 0x0001
#define QTYPE_NOTELINK_LIST 0x0100
#define QTYPE_USERDATA 0x0200
#define QTYPE_NUMBER 0x0300
#define QTYPE_NUMBER_RANGE 0x0301
#define QTYPE_TIME 0x0400
#define QTYPE_TIME_RANGE 0x0401
#define QTYPE_TEXT 0x0500
#define QTYPE_TEXT_LIST 0x0501
#define QTYPE_FORMULA 0x0600
#define QTYPE_MIME_PART 0x0700
#define QTYPE_OBJECT 0x0800

/* Item flags. */
#define QITEM_SUMMARY 0x0004
#define QITEM_PLAIN 0x0008
#define QITEM_NAMES 0x0100
#define QITEM_READERS 0x0200
#define QITEM_AUTHORS 0x0400
#define QITEM_PROTECTED 0x0800

/* Largest item value (bytes, layout without the type word). */
#define QITEM_MAX_VALUE (16u * 1024u * 1024u)

/* Note open flags. */
#define QOPEN_SUMMARY 0x0001
#define QOPEN_STUB 0x0002
#define QOPEN_HEADER_ONLY 0x01000000u
#define QOPEN_NOACCESSCHECK 0x02000000u

/* Note update flags. */
#define QUPDATE_FORCE 0x0001
#define QUPDATE_NEW 0x0004
#define QUPDATE_NOUSERWRITE 0x0100

/* Note delete flags. */
#define QDELETE_NOSTUB 0x0001

/* Database open options. */
#define QDBOPEN_READONLY 0x0001
#define QDBOPEN_NOACTIVITY 0x0002
#define QDBOPEN_INTERNAL 0x0010

/* Database create flags. */
#define QDBCREATE_FORCE 0x0001
#define QDBCREATE_NOACL 0x0002

/* Search flags. */
#define QSEARCH_SUMMARY 0x0002
#define QSEARCH_STUBS 0x0004

/* Search match flags. */
#define QMATCH_SELECTED 0x0001
#define QMATCH_STUB 0x0002

/* Note header members. */
#define QHDR_DB 0
#define QHDR_ID 1
#define QHDR_OID 2
#define QHDR_CLASS 3
#define QHDR_MODIFIED 4
#define QHDR_FLAGS 5
#define QHDR_CREATED 6
#define QHDR_ADDED 7
#define QHDR_PARENT 8
#define QHDR_SEQUENCE 9
#define QHDR_SEQTIME 10
#define QHDR_BASETIME 13
#define QHDR_SUBTYPE 14
#define QHDRFLAG_STUB 0x0001
#define QHDRFLAG_SUMMARY 0x0002

typedef struct QSEARCHMATCH {
  QNOTEID noteId;
  QOID oid;
  uint16_t noteClass;
  uint16_t flags;
  TIMEDATE modified;
  uint16_t subtype; /* the design element's kind within its class (forms: 1 form, 2 subform, ...) */
} QSEARCHMATCH;

typedef QSTATUS (*QSEARCHROUTINE)(void* ctx, const QSEARCHMATCH* match, const void* summary);
typedef QSTATUS (*QITEMSCANROUTINE)(uint16_t spare, uint16_t flags, const char* name, uint16_t nameLen,
                                    const void* value, uint32_t valueLen, void* ctx);
typedef QSTATUS (*QIDROUTINE)(void* ctx, QNOTEID id);

/* User activity summary, 64 bytes. */
typedef struct QUSERACTIVITY {
  TIMEDATE first;
  TIMEDATE last;
  uint32_t uses;
  uint32_t reads;
  uint32_t writes;
  uint32_t counters[9];
} QUSERACTIVITY;

/* Paragraph style of compound text. */
typedef struct QCOMPOUNDSTYLE {
  uint16_t justify;
  uint16_t spaceBefore;
  uint16_t spaceAfter;
  uint16_t flags;
} QCOMPOUNDSTYLE;

/* Collection read flags and entry types. */
#define QCOLL_NOTEID 0x0001
#define QCOLL_SUMMARY 0x0002
#define QCOLL_SKIPCATEGORIES 0x0004
#define QCOLL_MAX_VALUES 25
#define QENTRY_CATEGORY 0
#define QENTRY_DOCUMENT 1

/* Navigation codes of collections and views. */
#define QNAV_FIRST 1
#define QNAV_LAST 2
#define QNAV_PREV 3
#define QNAV_PARENT 4
#define QNAV_CHILD 5
#define QNAV_NEXT 6
#define QNAV_NEXT_PEER 7
#define QNAV_NEXT_ALT 8

/* Find options. */
#define QFIND_PARTIAL 0x0001
#define QFIND_CATEGORY 0x0002
#define QFIND_CASE 0x0004
#define QFIND_ACCENT 0x0008

/* Network paths and data directory outputs. */
#define QMAXPATH 256
#define QMAXPATH_OUT 257

/* Memory blocks are at most this large. */
#define QMEM_MAX (256u * 1024u * 1024u)

#ifdef __cplusplus
}

static_assert(sizeof(TIMEDATE) == 8, "TIMEDATE layout");
static_assert(sizeof(QUNID) == 16, "QUNID layout");
static_assert(sizeof(QOID) == 28, "QOID layout");
static_assert(sizeof(QINTL) == QINTL_SIZE, "QINTL layout");
static_assert(offsetof(QINTL, thousandSep) == 23 && offsetof(QINTL, decimalSep) == 28, "QINTL offsets");
static_assert(sizeof(QREPLINFO) == 20 && offsetof(QREPLINFO, cutoff) == 12, "QREPLINFO layout");
static_assert(sizeof(QUSERACTIVITY) == 64, "QUSERACTIVITY layout");
#endif

#endif
