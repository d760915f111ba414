// records: the API call records of the ring, one row per record, read by both ends: the hooks name a record
// by its id here and write its fields in the row's order (CSpoolRecWriter); CSpoolRec decodes each record
// with the decoder its row makes. An id of 1 to 320 without a row decodes its header alone.
//
// This header includes nothing of the library, so that a writer reads it without the decoder.
//
// A row: X(id, Name, fields...), each field F(when, kind, member) or F2(when, kind, member, source):
//   when    Always; After: in after-call records only; AfterOk: in after-call records of calls that
//           succeeded (status 0); AlwaysReadAfter: in every record, decoded from after-call records only
//   kind    the field's text and how many fields it takes (kFieldsOf): Number (one decimal field), Text, Db
//           (a database group: handle, path, server, user; a user "NULL" decodes as none), DbHandle, DbPath
//           and DbUser (one part of a database group), Note (a note group: note handle, database group,
//           note class, title), Oid, Unid, ItemTable, FtStats, Replica and DbInfo (their members in order),
//           TextList and NumList (entries joined by 0x1F), Attach (type 0x1A size, entries joined by 0x1F),
//           DayTicks (a day number and a time-of-day number), Begin (the begin time: present when the writer
//           had it, so it comes last or before fields that are required anyway); CountOf and One take no
//           field: the member is set to the number of entries of source, or to 1
//   member  the CSpoolRec member the field is decoded into
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

// The platform's extension-manager events (ids below 300) and the monitor's own records (302 up). The
// events without a platform name are those no hook of this system writes; their rows keep their layout.
#define HVAPICTR_RECORDS(X)                                                                                \
  X(1, DbCloseSession, F(Always, Db, db), F(After, Begin, beginTime))                                      \
  X(2, DbClose, F(Always, Db, db), F(After, Begin, beginTime))                                             \
  X(3, DbCreate, F(Always, Text, targetPath), F(Always, Number, targetValue3), F(Always, Number, value0))  \
  X(4, DbDelete, F(Always, Text, targetPath))                                                              \
  X(5, NoteOpen, F(Always, Db, db), F(Always, Number, value17), F(Always, Number, value0),                 \
    F(AfterOk, Note, note), F(After, Begin, beginTime))                                                    \
  X(6, NoteClose, F(Always, Note, note), F(After, Begin, beginTime))                                       \
  X(7, NoteCreate, F(Always, Db, db), F(AfterOk, Note, note), F(After, Begin, beginTime))                  \
  X(8, NoteDelete, F(Always, Db, db), F(Always, Number, value17), F(Always, Number, value0))               \
  X(10, NoteOpenByUnid, F(Always, Db, db), F(Always, Number, value0), F(AfterOk, Note, note),              \
    F(After, Begin, beginTime))                                                                            \
  X(11, Event11, F(Always, Db, db), F(Always, Text, text5))                                                \
  X(12, FTIndex, F(Always, Db, db), F(Always, Number, value0), F(Always, Text, text6),                     \
    F(After, FtStats, ftIndexStats))                                                                       \
  X(13, FTSearch, F(Always, Db, db), F(Always, Text, text7), F(Always, Number, value0),                    \
    F(Always, Number, value4), F(AlwaysReadAfter, Number, idTableCount), F(After, Number, value5))         \
  X(14, Event14, F(Always, ItemTable, itemTable), F(Always, Number, value0),                               \
    F(After, Number, collectionPos), F(After, Number, value5))                                             \
  X(15, Event15, F(Always, Text, text7), F(Always, Number, value0), F(After, Number, collectionPos),       \
    F(After, Number, value5))                                                                              \
  X(18, Event18, F(Always, Number, collectionPos), F(Always, Number, value0), F(Always, Number, value2),   \
    F(Always, Number, value3), F(Always, Number, value4), F(Always, Number, value1))                       \
  X(22, Event22, F(Always, Db, db), F(Always, Number, value9), F(Always, Number, value10),                 \
    F(Always, Number, value12), F(After, Number, value11))                                                 \
  X(23, DbCompact, F(Always, Text, targetPath), F(Always, Text, targetServer), F(Always, Number, value0),  \
    F(Always, DbUser, db), F(After, Begin, beginTime))                                                     \
  X(24, DbDeleteNotes, F(Always, Db, db), F(Always, Number, idTableCount))                                 \
  X(26, Event26, F(Always, Db, db), F(Always, Number, value0), F(Always, Text, text0),                     \
    F(After, Text, text1))                                                                                 \
  X(29, Event29, F(Always, Db, db), F(Always, Number, value17), F(After, Oid, oid), F(After, Text, text2), \
    F(After, Number, value16))                                                                             \
  X(30, Event30, F(Always, Db, db), F(Always, Unid, unid))                                                 \
  X(31, Event31, F(Always, Db, db), F(Always, Number, value11), F(Always, Number, value15),                \
    F(After, Number, value9), F(After, Number, value10), F(After, Number, value13))                        \
  X(32, Event32, F(Always, Db, db), F(Always, Number, value0), F(After, Number, value17))                  \
  X(33, Event33, F(Always, Db, db), F(After, DbInfo, dbInfo))                                              \
  X(34, Event34, F(Always, Db, db), F(Always, DbInfo, dbInfo))                                             \
  X(35, TaskStart)                                                                                         \
  X(36, Event36, F(Always, Db, db), F(After, Text, text3), F(After, Text, text4))                          \
  X(37, Event37, F(Always, Db, db), F(Always, Number, value11), F(Always, Number, value14),                \
    F(Always, Number, value9))                                                                             \
  X(39, Event39, F(Always, Db, db), F(Always, Number, value11), F(Always, Number, value9))                 \
  X(40, ReplInfoGet, F(Always, Db, db), F(After, Replica, replica))                                        \
  X(41, ReplInfoSet, F(Always, Db, db), F(Always, Replica, replica))                                       \
  X(42, Event42, F(Always, Db, db), F(After, Number, targetValue1), F(After, Number, targetValue2))        \
  X(45, Event45, F(Always, Db, db), F(Always, Number, value11), F(Always, Number, value14),                \
    F(Always, Number, value9))                                                                             \
  X(47, NoteUpdate, F(After, Db, db), F(After, Note, note), F(After, Number, value0),                      \
    F(After, Begin, beginTime))                                                                            \
  X(50, Event50, F(Always, Db, db), F(Always, Db, db2), F(Always, Number, value17),                        \
    F(Always, Number, value0), F(Always, Number, idTableCount), F(After, Unid, unid),                      \
    F(After, Number, value7), F(After, Number, value8))                                                    \
  X(52, Event52, F(Always, Db, db), F(After, Number, targetValue4))                                        \
  X(56, Event56, F(Always, Db, db), F(Always, Number, itemDefTable))                                       \
  X(59, TaskEnd)                                                                                           \
  X(63, DbOpen, F(Always, Text, targetPath), F(Always, Text, targetServer), F(Always, Number, value0),     \
    F(Always, Text, text2), F(Always, DayTicks, argTime), F(After, Db, db), F(After, Text, text3),         \
    F(After, Text, text4), F(After, Begin, beginTime))                                                     \
  X(73, Event73, F(Always, Number, value6))                                                                \
  X(74, Event74, F(Always, Number, value6))                                                                \
  X(302, Event302, F(Always, Text, targetPath), F(Always, DbUser, db), F(Always, Begin, beginTime))        \
  X(303, Event303, F(Always, Text, targetPath), F(Always, DbUser, db), F(Always, Begin, beginTime))        \
  X(304, Event304, F(Always, Text, targetPath), F(Always, DbUser, db), F(Always, Begin, beginTime))        \
  X(305, Event305, F(Always, Text, targetPath), F(Always, DbUser, db), F(Always, Begin, beginTime),        \
    F(Always, Text, extraText))                                                                            \
  X(306, MailSender, F(Always, Text, mailSender), F(Always, Number, attachmentBytes),                      \
    F(Always, Number, attachmentCount), F(Always, Number, messageBytes), F(Always, Attach, attachTypes))   \
  X(307, MailRecipient, F(Always, Text, mailRecipient), F(Always, Number, attachmentBytes),                \
    F(Always, Number, attachmentCount), F(Always, Number, messageBytes))                                   \
  X(308, RouteTime, F(Always, Text, routeServer), F(Always, Text, routeRecipient),                         \
    F(Always, Number, routeTime))                                                                          \
  X(309, Deposit, F(Always, Text, depositSender), F(Always, Text, depositServer),                          \
    F(Always, Number, depositAttachmentBytes), F(Always, Number, depositAttachmentCount),                  \
    F(Always, Number, depositMessageBytes))                                                                \
  X(310, DbOpenWatch, F(Always, DbHandle, db), F(Always, DbPath, db), F(Always, Number, value0),           \
    F(Always, DbUser, db), F(Always, Begin, beginTime))                                                    \
  X(311, Event311, F(Always, Text, extText2), F(Always, Number, extValue0), F(Always, Number, extValue1),  \
    F(Always, Text, extText0), F(Always, Text, extText1), F(Always, Number, extValue2),                    \
    F(Always, Number, extValue3), F(Always, Number, extValue4))                                            \
  X(312, Event312, HVAPICTR_EXT_LISTS, F(Always, TextList, extList0),                                      \
    F2(Always, CountOf, extValue4, extList0))                                                              \
  X(313, Event313, HVAPICTR_EXT_LISTS, F(Always, TextList, extList0),                                      \
    F2(Always, CountOf, extValue4, extList0))                                                              \
  X(314, Event314, HVAPICTR_EXT_LISTS, F(Always, Text, extText3), F(Always, One, extValue4))               \
  X(315, Event315, F(Always, Text, extText1), F(Always, Number, extShort))

// The fields records 312 to 314 begin with.
#define HVAPICTR_EXT_LISTS                                                                      \
  F(Always, Text, extText2), F(Always, Number, extValue0), F(Always, Number, extValue1),        \
      F(Always, Text, extText0), F(Always, TextList, extList1), F(Always, NumList, extNumbers), \
      F2(Always, CountOf, extValue2, extList1), F(Always, Number, extValue3)

namespace apictr::records {

enum class When : std::uint8_t { Always, After, AfterOk, AlwaysReadAfter };
enum class Kind : std::uint8_t {
  Number,
  Text,
  Db,
  DbHandle,
  DbPath,
  DbUser,
  Note,
  Oid,
  Unid,
  ItemTable,
  FtStats,
  Replica,
  DbInfo,
  TextList,
  NumList,
  Attach,
  DayTicks,
  Begin,
  CountOf,
  One
};

// The fields a kind takes in the text (Begin: at most this many).
constexpr std::size_t kFieldsOf(Kind k) {
  switch (k) {
    case Kind::Db:
    case Kind::Oid:
    case Kind::FtStats:
    case Kind::Replica:
    case Kind::DbInfo:
      return 4;
    case Kind::Note:
      return 7;
    case Kind::Unid:
    case Kind::ItemTable:
    case Kind::DayTicks:
      return 2;
    case Kind::CountOf:
    case Kind::One:
      return 0;
    default:
      return 1;
  }
}

enum class Id : std::uint32_t {
#define HVAPICTR_RECORD_ID(id, name, ...) name = id,
  HVAPICTR_RECORDS(HVAPICTR_RECORD_ID)
#undef HVAPICTR_RECORD_ID
};
constexpr std::uint32_t number(Id id) {
  return static_cast<std::uint32_t>(id);
}

struct Field {
  When when;
  Kind kind;
};

namespace detail {
template <class... F>
constexpr std::array<Field, sizeof...(F)> fields(F... f) {
  return {f...};
}
#define F(when, kind, member)                                    \
  ::apictr::records::Field {                                     \
    ::apictr::records::When::when, ::apictr::records::Kind::kind \
  }
#define F2(when, kind, member, source) F(when, kind, member)
#define HVAPICTR_RECORD_FIELDS(id, name, ...) inline constexpr auto k##name = fields(__VA_ARGS__);
HVAPICTR_RECORDS(HVAPICTR_RECORD_FIELDS)
#undef HVAPICTR_RECORD_FIELDS
#undef F2
#undef F
}  // namespace detail

struct Row {
  Id id;
  std::string_view name;
  std::span<const Field> fields;
};

inline constexpr Row kRows[] = {
#define HVAPICTR_RECORD_ROW(id, name, ...) {Id::name, #name, detail::k##name},
    HVAPICTR_RECORDS(HVAPICTR_RECORD_ROW)
#undef HVAPICTR_RECORD_ROW
};

// The row of an id; null when the id has none.
constexpr const Row* rowOf(std::uint32_t id) {
  for (const Row& r : kRows)
    if (number(r.id) == id) return &r;
  return nullptr;
}

constexpr bool written(When when, bool after, bool ok) {
  return when == When::Always || when == When::AlwaysReadAfter || (after && (when == When::After || ok));
}
constexpr bool read(When when, bool after, bool ok) {
  return when == When::AlwaysReadAfter ? after : written(when, after, ok);
}

// The least and the most fields after the header that a record of the row has on its side (ok: the call
// succeeded).
constexpr std::pair<std::size_t, std::size_t> writtenFields(const Row& row, bool after, bool ok) {
  std::size_t least = 0, most = 0;
  for (const Field& f : row.fields) {
    if (!written(f.when, after, ok)) continue;
    most += kFieldsOf(f.kind);
    if (f.kind != Kind::Begin) least += kFieldsOf(f.kind);
  }
  return {least, most};
}
// The fields after the header that the decoder needs on the side (the begin time is not needed).
constexpr std::size_t neededFields(const Row& row, bool after, bool ok) {
  std::size_t n = 0;
  for (const Field& f : row.fields)
    if (read(f.when, after, ok) && f.kind != Kind::Begin) n += kFieldsOf(f.kind);
  return n;
}

}  // namespace apictr::records
