// One decoded API call record: the header (event id, side, status, time, module, thread) and the fields of
// the record's event in typed members, with the questions qualifiers ask of every record (database path,
// server, user) and the calling program's name and description. A reader keeps one object and decodes every
// record into it; a record that cannot be parsed comes out with hookId 0.
#pragma once
#include <quillo/qtypes.h>

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "hvAPICtr/export.h"

namespace apictr::detail {
struct Decode;
}

// Seconds since 1970-01-01 UTC and milliseconds 0 to 999, compared seconds first.
struct CSpoolTime {
  std::int64_t seconds = 0;
  std::int32_t millis = 0;
};

// A database as a record names it; server and path are "NULL" when the writer had no handle.
struct CSpoolDb {
  std::uint32_t handle = 0;
  std::string server;
  std::string path;
  std::string user;  // empty when the field was empty or "NULL"
  void clear() {
    handle = 0;
    server.clear();
    path.clear();
    user.clear();
  }
};

struct CSpoolNote {
  std::uint32_t noteHandle = 0;
  CSpoolDb database;
  std::uint32_t noteClass = 0;
  std::string title;  // a view's title, else empty
  void clear() {
    noteHandle = 0;
    database.clear();
    noteClass = 0;
    title.clear();
  }
};

struct CSpoolOID {
  std::string first, second;
  std::uint32_t number = 0;
  std::string third;
};

struct CSpoolReplica {
  std::string id;  // times as the writer renders them
  std::uint32_t flags = 0;
  std::uint32_t cutoffInterval = 0;
  std::string cutoff;
};

struct CSpoolItemTable {
  std::uint32_t length = 0;
  std::uint32_t items = 0;
};

struct CSpoolUNID {
  std::string file, note;
};

// Attachments of one file type in a mail message.
struct attachType {
  std::uint32_t total = 0;  // bytes
  std::uint32_t count = 0;
};
using attachTypeMap = std::map<std::string, attachType>;

// Thrown by the field readers when a field is missing: kind 1 a number, 2 a text.
class HVAPICTR_API CSpoolRecBadFormat {
 public:
  CSpoolRecBadFormat() = default;
  explicit CSpoolRecBadFormat(int k) : kind(k) {}
  int kind = 0;
};

// The library's application object: the table of known programs and their descriptions.
class HVAPICTR_API CHvHookCtApp {
 public:
  CHvHookCtApp();
  // The description of a program (lower case, no directory); null when unknown.
  const std::string* Describe(const std::string& program) const;
  const std::map<std::string, std::string>& Modules() const { return m_modules; }

 private:
  std::map<std::string, std::string> m_modules;
};

class HVAPICTR_API CSpoolRec {
 public:
  static constexpr std::uint32_t kMaxHookId = 320;

  CSpoolRec();
  CSpoolRec(char* text, bool full);
  CSpoolRec(const CSpoolRec&);
  CSpoolRec& operator=(const CSpoolRec&);
  ~CSpoolRec();

  // Decodes one record (length: up to the terminator when omitted); with full false only the header.
  void DecodeSpoolRec(const char* text, bool full);
  void DecodeSpoolRec(std::string_view text, bool full);
  // Decodes the event's fields left by a header-only decode, then lets the working text go.
  void DecodeSpoolRec();
  void DecodeStd(const char* text);

  // First non-empty of db, the note's database, targetPath (targetServer), db2 (the last even when empty).
  std::string GetDbPath() const;
  std::string GetDbServer() const;
  std::string GetFCurUser() const;
  // The members GetDbPath and GetFCurUser copy, for readers that ask every record without a copy.
  const std::string& DbPath() const {
    if (!db.path.empty()) return db.path;
    if (!note.database.path.empty()) return note.database.path;
    if (!targetPath.empty()) return targetPath;
    return db2.path;
  }
  const std::string& FCurUser() const {
    if (!db.user.empty()) return db.user;
    if (!note.database.user.empty()) return note.database.user;
    return db2.user;
  }
  // module after its last directory separator, lower-cased.
  std::string GetModuleName() const;
  // The module table's description of GetModuleName, or that name itself.
  std::string GetModuleDesc() const;
  static void incrementMailIterator(attachTypeMap::iterator& it) { ++it; }

  // Header.
  std::uint32_t afterCall = 0;
  std::uint32_t hookId = 0;
  std::uint32_t status = 0;
  CSpoolTime callTime;
  CSpoolTime beginTime;
  bool hasBeginTime = false;
  std::string module;
  std::uint32_t threadId = 0;

  std::string extraText;
  CSpoolDb db;
  CSpoolDb db2;
  CSpoolOID oid;
  CSpoolNote note;
  std::array<std::uint32_t, 4> ftIndexStats{};
  CSpoolReplica replica;
  std::array<std::string, 4> dbInfo;
  std::uint32_t noteId = 0;
  std::uint32_t collectionPos = 0;
  CSpoolItemTable itemTable;
  std::uint32_t idTableCount = 0;
  std::uint32_t itemDefTable = 0;
  std::string dbId;
  CSpoolUNID unid;
  std::string mailSender;
  std::string mailRecipient;
  std::uint32_t attachmentBytes = 0;
  std::uint32_t attachmentCount = 0;
  std::uint32_t messageBytes = 0;
  attachTypeMap attachTypes;

  // Argument block.
  std::uint32_t value0 = 0, value1 = 0, value2 = 0, value3 = 0, value4 = 0, value5 = 0, value6 = 0,
                value7 = 0;
  std::uint32_t value8 = 0, value9 = 0, value10 = 0, value11 = 0, value12 = 0, value13 = 0, value14 = 0;
  std::uint32_t value15 = 0;
  std::string text0, text1, text2;
  TIMEDATE argTime{0, 0};
  std::string text3, text4, text5;
  std::uint32_t value16 = 0, value17 = 0;
  std::string targetServer, targetPath, targetText;
  std::uint32_t targetValue0 = 0, targetValue1 = 0, targetValue2 = 0, targetValue3 = 0, targetValue4 = 0;
  std::string text6, text7;

  std::string routeServer, routeRecipient;
  std::uint32_t routeTime = 0;
  std::string depositSender, depositServer;
  std::uint32_t depositAttachmentBytes = 0, depositAttachmentCount = 0, depositMessageBytes = 0;

  // Extended block.
  std::string extText0, extText1, extText2;
  std::uint32_t extValue0 = 0;
  std::string extText3;
  std::uint16_t extShort = 0;
  std::uint32_t extValue1 = 0, extValue2 = 0, extValue3 = 0, extValue4 = 0;
  std::vector<std::string> extList0, extList1;
  std::vector<std::uint32_t> extNumbers;

 protected:
  static CHvHookCtApp* hvHookCtApp;

  std::string_view NextField();
  std::uint32_t iNextField();
  void DecodeEventTime(bool second);
  void DecodeDbHandle();
  void DecodeInternal(CSpoolDb& target);
  void DecodeInternal(CSpoolOID& target);
  void DecodeInternal(std::uint32_t& idTableCount);
  void DecodeNoteHandle();
  void DecodeOID();
  void DecodeUNID();
  void DecodeDBID();
  void DecodeNoteID();
  void DecodeCollectionPos();
  void DecodeItemTable();
  void DecodeItemDefTable();
  void DecodeIDTable();
  void DecodeFTIndexStats();
  void DecodeReplicaInfo();
  void DecodeDbInfo();
  void DecodeTextList(std::vector<std::string>& target);
  void DecodeNumList(std::vector<std::uint32_t>& target);
  void DecodeAttachType();

 private:
  friend struct apictr::detail::Decode;
  // The fields of the record's row (records.h); none for an id without a row.
  void decodeEvent();
  void reject(int kind);
  void dropWork() { m_hasWork = false; }
  void readFrom(const char* text, std::size_t size, std::size_t pos);
  // The first field of the text (there always is one).
  std::string_view FirstField();
  // NextField and iNextField, inlined into the decoders.
  std::string_view fieldText();
  std::uint32_t fieldNumber();
  // The next separator from from on, or m_size; the second when the stretch of from has none known.
  std::size_t fieldEnd(std::size_t from);
  [[gnu::noinline]] std::size_t laterFieldEnd(std::size_t from);

  // The text being read: the caller's record for a full decode, else m_work. Each decode sets it afresh.
  const char* m_text = nullptr;
  std::size_t m_size = 0;
  std::size_t m_pos = 0;  // the separator before the next field; m_size when none is left
  // The separators of one 64-byte stretch of the text (bit i: the byte at m_chunk + i), found at once so
  // that finding a field's end takes no branch per byte.
  std::size_t m_chunk = 0;
  std::uint64_t m_mask = 0;
  std::string m_work;  // the fields a header-only decode leaves; kept for its capacity once let go
  bool m_hasWork = false;
};
