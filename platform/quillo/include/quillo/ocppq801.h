// ocppq801: the object interface of the groupware platform, a thin C++ layer over the C calls of nquillo.h.
// Failing methods return an OQSTATUS, or throw it when OQSetThrowAllErrorsGlobal(1) is in effect (warnings
// are always returned).
#pragma once
#include <quillo/nquillo.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

typedef uint32_t DWORD;
typedef uint16_t WORD;
typedef int32_t BOOL;

class OQDatabase;
class OQNote;
class OQDocument;
class OQForm;
class OQItem;
class OQDatetime;

template <class T>
class OQArray {
 public:
  virtual ~OQArray() = default;
  DWORD GetCount() const { return DWORD(items_.size()); }
  T& operator[](DWORD i) { return items_.at(i); }
  const T& operator[](DWORD i) const { return items_.at(i); }
  void Clear() { items_.clear(); }
  void Add(const T& v) { items_.push_back(v); }
  void Add(T&& v) { items_.push_back(std::move(v)); }

 private:
  std::vector<T> items_;
};

class QUILLO_API OQTextElement {
 public:
  OQTextElement() = default;
  virtual ~OQTextElement();
  const char* GetText() const { return text_.c_str(); }
  DWORD GetLength() const { return DWORD(text_.size()); }

 private:
  friend class OQText;
  std::string text_;
};

class QUILLO_API OQString {
 public:
  OQString() = default;
  OQString(const char* text);
  OQString(const char* text, DWORD length);
  OQString(DWORD number);
  OQString(const OQTextElement& e);
  OQString(const std::string& s) : text_(s) {}
  virtual ~OQString();
  const char* GetText() const { return text_.c_str(); }
  const char* GetPlatformTextPtr() const { return text_.c_str(); }
  DWORD GetLength() const { return DWORD(text_.size()); }
  BOOL IsEmpty() const { return text_.empty(); }
  OQSTATUS FindChar(char c, DWORD* position = nullptr, DWORD start = 0) const;
  OQString& operator=(const char* text);
  OQString& operator+=(const OQString& more);
  bool operator==(const OQString& other) const { return text_ == other.text_; }
  const std::string& str() const { return text_; }

 private:
  std::string text_;
};

// <0, 0, >0; options 0 compares folded, 1 exactly.
QUILLO_API int OQStringCompare(const OQString& a, const OQString& b, DWORD options);
QUILLO_API void OQSetThrowAllErrorsGlobal(BOOL on);
QUILLO_API OQSTATUS OQGetErrorMessageText(OQSTATUS status, char* buffer, WORD size, DWORD flags);

class QUILLO_API OQInternational {
 public:
  OQInternational();  // the process's settings
  virtual ~OQInternational();
  OQSTATUS GetBlock(QINTL& out) const;
  OQSTATUS SetBlock(const QINTL& in);
  BOOL IsTime24Hour() const;
  void SetTime24Hour(BOOL on);
  OQSTATUS GetThousandsSeparator(OQString& out) const;
  OQSTATUS GetDecimalSeparator(OQString& out) const;

 private:
  QINTL block_;
};

class QUILLO_API OQDatetime {
 public:
  OQDatetime();
  OQDatetime(const TIMEDATE& td);
  explicit OQDatetime(const OQString& text);
  virtual ~OQDatetime();
  BOOL IsSet() const;
  void Clear();
  OQSTATUS SetNow();
  TIMEDATE GetTimeDate() const { return td_; }
  OQSTATUS SetTimeDate(const TIMEDATE& td);
  OQSTATUS GetText(OQString& out) const;
  OQSTATUS SetText(const OQString& text);
  OQDatetime& operator=(const OQString& text);
  OQSTATUS SetTime(int hour, int minute, int second, int hundredth);
  OQSTATUS SetDate(int month, int day, int year);
  OQSTATUS SetTimeZone(int zone);
  BOOL IsDSTInEffect() const;
  OQSTATUS AdjustTime(int hours, int minutes, int seconds, int hundredths);
  OQSTATUS AdjustDate(int days, int months = 0, int years = 0);
  int GetYear() const;
  int GetMonth() const;
  int GetDay() const;
  int GetHour() const;
  int GetMinute() const;
  int GetSecond() const;
  int GetWeekday() const;  // 1 Sunday ... 7 Saturday
  double TimeDifference(const OQDatetime& other) const;
  bool operator<(const OQDatetime& o) const;
  bool operator==(const OQDatetime& o) const;
  bool operator>(const OQDatetime& o) const;

 private:
  bool fields(QTIME& q) const;
  TIMEDATE td_;
};

class QUILLO_API OQItemValue {
 public:
  virtual ~OQItemValue();
  virtual WORD GetItemType() const = 0;
  // The value's layout (after the type word), as the C layer stores it.
  virtual std::vector<uint8_t> Encode() const = 0;
  virtual OQSTATUS Decode(WORD type, const uint8_t* data, size_t size) = 0;
};

class QUILLO_API OQText : public OQItemValue {
 public:
  OQText();
  OQText(const OQString& first);
  explicit OQText(OQItem& bound);
  DWORD GetCount() const { return DWORD(entries_.size()); }
  OQSTATUS GetEntry(DWORD index, OQString& out) const;
  OQSTATUS GetEntry(DWORD index, OQTextElement& out) const;
  OQSTATUS SetValue(const OQString& text, BOOL replace = 1);
  OQSTATUS Append(const OQString& text);
  OQSTATUS Insert(DWORD index, const OQString& text);
  OQSTATUS Remove(DWORD index);
  OQSTATUS Clear();
  OQSTATUS GetText(OQString& out, const char* separator = ";") const;
  OQSTATUS FindEntry(const OQString& text, DWORD* index = nullptr) const;
  WORD GetItemType() const override { return QTYPE_TEXT_LIST; }
  std::vector<uint8_t> Encode() const override;
  OQSTATUS Decode(WORD type, const uint8_t* data, size_t size) override;

 private:
  OQSTATUS written();
  std::vector<std::string> entries_;
  OQItem* bound_ = nullptr;
};

class QUILLO_API OQNumbers : public OQItemValue {
 public:
  OQNumbers();
  explicit OQNumbers(double first);
  explicit OQNumbers(OQItem& bound);
  DWORD GetCount() const { return DWORD(values_.size()); }
  OQSTATUS GetEntry(DWORD index, double& out) const;
  OQSTATUS SetValue(double value, BOOL replace = 1);
  OQSTATUS Append(double value);
  OQSTATUS Clear();
  WORD GetItemType() const override { return QTYPE_NUMBER_RANGE; }
  std::vector<uint8_t> Encode() const override;
  OQSTATUS Decode(WORD type, const uint8_t* data, size_t size) override;

 private:
  OQSTATUS written();
  std::vector<double> values_;
  OQItem* bound_ = nullptr;
};

class QUILLO_API OQDatetimes : public OQItemValue {
 public:
  OQDatetimes();
  explicit OQDatetimes(const OQDatetime& first);
  explicit OQDatetimes(OQItem& bound);
  DWORD GetCount() const { return DWORD(values_.size()); }
  OQSTATUS GetEntry(DWORD index, OQDatetime& out) const;
  OQSTATUS SetValue(const OQDatetime& value, BOOL replace = 1);
  OQSTATUS Append(const OQDatetime& value);
  OQSTATUS Clear();
  WORD GetItemType() const override { return QTYPE_TIME_RANGE; }
  std::vector<uint8_t> Encode() const override;
  OQSTATUS Decode(WORD type, const uint8_t* data, size_t size) override;

 private:
  OQSTATUS written();
  std::vector<TIMEDATE> values_;
  OQItem* bound_ = nullptr;
};

// An item value as read from a note (or detached). Bound items write through to their open note.
class QUILLO_API OQItem {
 public:
  OQItem();
  OQItem(const OQItem& other);
  OQItem(OQItem&& other) noexcept;
  OQItem& operator=(const OQItem& other);
  OQItem& operator=(OQItem&& other) noexcept;
  virtual ~OQItem();
  BOOL IsValid() const { return valid_; }
  OQSTATUS GetName(OQString& out) const;
  WORD GetType() const { return type_; }
  WORD GetFlags() const { return flags_; }
  DWORD GetValueSize() const;  // type word included
  OQSTATUS Read(DWORD offset, DWORD length, void* buffer, DWORD* read = nullptr) const;
  DWORD GetValueCount() const;
  OQSTATUS GetText(OQString& out, const char* separator = ";") const;
  OQSTATUS GetFirstText(OQString& out) const;
  OQSTATUS GetNumber(double& out, DWORD index = 0) const;
  OQSTATUS GetDatetime(OQDatetime& out, DWORD index = 0) const;
  OQSTATUS GetValue(OQItemValue& out) const;
  OQSTATUS SetValue(const OQItemValue& value);
  OQSTATUS Remove();

 private:
  friend class OQNote;
  friend class OQFormula;
  friend class OQVFEntry;
  std::string name_;
  WORD type_ = 0;
  WORD flags_ = 0;
  std::vector<uint8_t> value_;  // layout without the type word
  QNOTEHANDLE note_ = 0;        // 0: detached
  bool valid_ = false;
};

class QUILLO_API OQSmartPtr {
 public:
  virtual ~OQSmartPtr();
  BOOL IsNull() const { return null_; }

 protected:
  bool null_ = true;
};

class QUILLO_API OQFormula {
 public:
  OQFormula();
  explicit OQFormula(const OQString& text);
  OQFormula(const void* compiled, DWORD length, DWORD flags);
  virtual ~OQFormula();
  OQSTATUS SetFormula(const OQString& text);
  OQSTATUS GetText(OQString& out) const;
  // The result as a detached item; context null = no document (an open note otherwise).
  OQSTATUS Evaluate(OQNote* context, OQItem& result);
  const std::vector<uint8_t>& Compiled() const { return compiled_; }

 private:
  std::string text_;
  std::vector<uint8_t> compiled_;
};

class QUILLO_API OQSearchOptions {
 public:
  OQSearchOptions();
  virtual ~OQSearchOptions();
  void SetNoteType(WORD classMask) { classMask_ = classMask; }
  void SetBeginDate(const OQDatetime& since);
  void SetMaxResults(DWORD max) { max_ = max; }
  WORD GetNoteType() const { return classMask_; }
  DWORD GetMaxResults() const { return max_; }
  TIMEDATE GetBeginDate() const { return since_; }

 private:
  WORD classMask_ = QNOTE_CLASS_DOCUMENT;
  DWORD max_ = 0;
  TIMEDATE since_;
};

enum OQACLLEVEL {
  OQACL_NOACCESS = 0,
  OQACL_DEPOSITOR,
  OQACL_READER,
  OQACL_AUTHOR,
  OQACL_EDITOR,
  OQACL_DESIGNER,
  OQACL_MANAGER
};
enum OQACLUSERTYPE {
  OQACL_PERSON = 0,
  OQACL_SERVER,
  OQACL_MIXED_GROUP,
  OQACL_PERSON_GROUP,
  OQACL_SERVER_GROUP,
  OQACL_UNKNOWN
};

class QUILLO_API OQACLEntry {
 public:
  OQACLEntry();
  virtual ~OQACLEntry();
  OQSTATUS GetName(OQString& out) const;
  OQACLLEVEL GetAccessLevel() const { return level_; }
  OQACLUSERTYPE GetUserType() const { return type_; }
  OQSTATUS SetAccessLevel(OQACLLEVEL level);
  OQSTATUS SetUserType(OQACLUSERTYPE type);
  BOOL IsGroup() const;

  struct List;  // the access list held in memory, freed with its last user

 private:
  friend class OQACL;
  std::shared_ptr<List> acl_;
  std::string name_;
  OQACLLEVEL level_ = OQACL_NOACCESS;
  OQACLUSERTYPE type_ = OQACL_UNKNOWN;
  uint16_t flags_ = 0;
};
typedef OQArray<OQACLEntry> OQACLEntryArray;

// A database's access list. Changes apply to the list in memory; Save stores it.
class QUILLO_API OQACL {
 public:
  OQACL();
  virtual ~OQACL();
  OQSTATUS GetAccessLevel(const OQString& name, OQACLLEVEL& level);  // the entry's own level; none: 1060
  OQSTATUS GetEntries(OQACLLEVEL minimum, OQACLEntryArray& out);     // "-Default-" first, then by name
  OQSTATUS GetEntry(const OQString& name, OQACLEntry& out);          // none: 1060
  OQSTATUS CreateEntry(const OQString& name, OQACLLEVEL level, OQACLEntry* out = nullptr);  // exists: 1061
  OQSTATUS DeleteEntry(const OQString& name);
  OQSTATUS Save();

 private:
  friend class OQDatabase;
  OQSTATUS entries(std::vector<OQACLEntry>& out);
  std::shared_ptr<OQACLEntry::List> acl_;
};

class OQViewFolder;
typedef OQArray<OQNote> OQNoteArray;
typedef OQArray<OQItem> OQItemArray;
typedef OQArray<OQDatabase> OQDatabaseArray;

class QUILLO_API OQDatabase : public OQSmartPtr {
 public:
  OQDatabase();
  OQDatabase(const OQDatabase& other);
  OQDatabase& operator=(const OQDatabase& other);
  virtual ~OQDatabase();
  BOOL IsBound() const { return !path_.empty(); }
  BOOL IsOpen() const { return handle_ != nullptr; }
  QDBHANDLE GetHandle() const;
  OQSTATUS Open(DWORD options = 0, const OQString& reserved = "");
  OQSTATUS Close();
  OQSTATUS GetFilepath(OQString& out) const;
  OQSTATUS GetServer(OQString& out) const;
  OQSTATUS GetTitle(OQString& out);
  OQSTATUS SetTitle(const OQString& title);
  OQSTATUS GetReplicaID(TIMEDATE& out);
  OQSTATUS GetNeverReplicate(BOOL& out);
  OQSTATUS GetDisableReplication(BOOL& out);
  OQSTATUS GetTemplateName(OQString& out);
  OQSTATUS GetInheritsFromTemplateName(OQString& out);
  OQSTATUS SetInheritsFromTemplateName(const OQString& name);
  OQSTATUS GetACL(OQACL& out);
  OQSTATUS GetForm(const OQString& name, OQForm& out);              // by name or alias; missing: 521
  OQSTATUS GetViewFolder(const OQString& name, OQViewFolder& out);  // by name or alias; missing: 521
  OQSTATUS GetViews(WORD flags, OQArray<OQViewFolder>& out);        // note-id order; flag 1: no folders
  OQSTATUS GetNote(QNOTEID id, OQNote& out);
  OQSTATUS GetDocument(QNOTEID id, OQDocument& out);
  OQSTATUS GetDocument(const QUNID& unid, OQDocument& out);
  OQSTATUS CreateDocument(OQDocument& out, const OQString& form = "");
  OQSTATUS DeleteDocument(QNOTEID id);
  OQSTATUS DeleteDocument(OQDocument& document);
  OQSTATUS Search(const OQFormula& formula, OQNoteArray& out, const OQSearchOptions* options = nullptr);
  OQSTATUS Search(const OQString& formula, OQNoteArray& out, const OQSearchOptions* options = nullptr);
  OQSTATUS Search(const OQString& formula, OQNoteArray& out, const OQDatetime& beginDate);
  OQSTATUS GetDocuments(OQNoteArray& out);
  OQSTATUS GetAllNotes(OQNoteArray& out);
  OQSTATUS GetModifiedNotes(OQDatetime& since, WORD classMask, OQNoteArray& out);
  OQSTATUS GetDeletedNoteIDs(const OQDatetime& since, std::vector<QNOTEID>& out);

  // An open handle, closed when its last user (the database object or a note bound through it) goes.
  struct Handle;

 private:
  friend class OQQuilloSession;
  friend class OQNote;
  friend class OQVFEntry;
  friend class OQViewFolder;
  OQSTATUS info(char* buffer);
  OQSTATUS setInfoField(WORD field, const OQString& value);
  OQSTATUS bindNote(QNOTEID id, OQNote& out);
  OQSTATUS walk(QMEMHANDLE formula, WORD flags, WORD classMask, const TIMEDATE* since, DWORD max,
                bool selectedOnly, bool stubsOnly, OQNoteArray* notes, std::vector<QNOTEID>* ids,
                TIMEDATE* until);
  std::string path_;    // as bound, '/' separators
  std::string server_;  // "" local
  DWORD options_ = 0;
  std::shared_ptr<Handle> handle_;
};

class QUILLO_API OQNote {
 public:
  OQNote();
  OQNote(const OQNote& other);
  OQNote& operator=(const OQNote& other);
  virtual ~OQNote();
  BOOL IsBound() const { return db_ != nullptr; }
  BOOL IsOpen() const { return note_ != 0; }
  QNOTEHANDLE GetHandle() const { return note_; }
  OQSTATUS Open(DWORD flags = 0);
  OQSTATUS Close();
  OQSTATUS Save(DWORD flags = 0);
  QNOTEID GetNoteID() const { return id_; }
  DWORD GetNoteType() const;
  WORD GetNoteClass() const { return class_; }
  BOOL IsDeleted() const { return deleted_; }
  OQSTATUS GetUNID(QUNID& out) const;
  OQSTATUS GetOriginatorID(QOID& out) const;
  OQSTATUS GetLastModified(OQDatetime& out) const;
  OQSTATUS GetCreated(OQDatetime& out) const;
  OQSTATUS GetName(OQString& out);
  BOOL HasItem(const OQString& name);
  OQSTATUS GetItem(const OQString& name, OQItem& out);
  OQSTATUS GetItems(DWORD typeMask, OQItemArray& out);
  OQSTATUS CreateItem(const OQString& name, const OQItemValue& value, WORD flags, DWORD options,
                      OQItem* out = nullptr);
  OQSTATUS CreateItem(const OQString& name, OQItem& out, WORD flags, DWORD options);
  OQSTATUS DeleteItem(const OQString& name);
  OQSTATUS GetItemText(const OQString& name, OQString& out, const char* separator = ";");
  OQSTATUS GetItemNumber(const OQString& name, double& out);
  OQSTATUS GetItemDatetime(const OQString& name, OQDatetime& out);
  OQSTATUS ReplaceItemValue(const OQString& name, const OQItemValue& value);
  OQSTATUS GetDatabase(OQDatabase& out) const;

 private:
  friend class OQDatabase;
  friend class OQVFEntry;
  friend class OQDocument;
  friend class OQForm;
  // Drops what the object held and binds it to a note of the database db at path on server.
  void bindKey(const std::shared_ptr<OQDatabase::Handle>& db, const std::string& path,
               const std::string& server);
  // bindKey, then the header of the open note h (which stays the caller's).
  void bindHeader(const std::shared_ptr<OQDatabase::Handle>& db, const std::string& path,
                  const std::string& server, QNOTEHANDLE h);
  void readHeader(QNOTEHANDLE h);
  OQSTATUS itemsOf(const std::string* name, DWORD typeMask, std::vector<OQItem>& out);
  std::shared_ptr<OQDatabase::Handle> db_;
  std::string dbPath_, dbServer_;
  QNOTEID id_ = 0;
  QOID oid_{};
  WORD class_ = 0;
  DWORD subtype_ = 0;
  bool deleted_ = false;
  TIMEDATE modified_{0xFFFFFFFFu, 0};
  TIMEDATE created_{0xFFFFFFFFu, 0};
  QNOTEHANDLE note_ = 0;
};

class QUILLO_API OQDocument : public OQNote {
 public:
  OQSTATUS GetForm(OQString& out);    // first value of Form
  OQSTATUS GetFormNote(OQForm& out);  // the form design note it names; none: 521
};

class QUILLO_API OQField {
 public:
  OQField();
  virtual ~OQField();
  OQSTATUS GetName(OQString& out) const;
  WORD GetType() const { return type_; }  // the item type the field holds
  OQSTATUS GetValueFormula(OQFormula& out) const;

 private:
  friend class OQForm;
  std::string name_, formula_;
  WORD type_ = 0;
};

class QUILLO_API OQForm : public OQNote {
 public:
  OQSTATUS GetField(const OQString& name, OQField& out);  // missing: 521
  OQSTATUS GetWindowTitleFormula(OQFormula& out);         // $WindowTitle; none: 521

 private:
  OQSTATUS designText(const char* item, std::vector<std::string>& out);
};

class QUILLO_API OQVFFindOptions {
 public:
  OQVFFindOptions() = default;
  virtual ~OQVFFindOptions();
  void SetFlag(WORD flag, BOOL on) { flags_ = on ? WORD(flags_ | flag) : WORD(flags_ & ~flag); }
  WORD GetFlags() const { return flags_; }

 private:
  WORD flags_ = 11;  // partial, category, accent-insensitive
};

class QUILLO_API OQVFEntry {
 public:
  OQVFEntry();
  virtual ~OQVFEntry();
  WORD GetType() const { return type_; }  // 0 category, 1 document
  BOOL IsMainTopic() const { return type_ == QENTRY_DOCUMENT; }
  BOOL IsCategory() const { return type_ == QENTRY_CATEGORY; }
  WORD GetIndent() const { return indent_; }
  DWORD GetPosition() const { return position_; }
  QNOTEID GetNoteID() const { return id_; }
  OQSTATUS GetColumnItem(WORD column, OQItem& out) const;  // detached value of the column
  OQSTATUS GetDocument(OQDocument& out) const;             // bound, not opened

 private:
  friend class OQViewFolder;
  struct Value {
    WORD type;
    std::vector<uint8_t> bytes;
  };
  WORD type_ = 0, indent_ = 0;
  DWORD position_ = 0;
  QNOTEID id_ = 0;
  std::vector<Value> values_;
  std::shared_ptr<OQDatabase::Handle> db_;
  std::string dbPath_, dbServer_;
};
typedef OQArray<OQVFEntry> OQVFEntryArray;

class QUILLO_API OQVFNavigator {
 public:
  OQVFNavigator();
  virtual ~OQVFNavigator();
  DWORD GetEntryCount() const { return DWORD(entries_.size()); }
  OQSTATUS GetEntry(DWORD index, OQVFEntry& out) const;
  OQSTATUS GotoFirst(OQVFEntry& out);
  OQSTATUS GotoNext(OQVFEntry& out);  // 0xD000013A at the end

 private:
  friend class OQViewFolder;
  std::vector<OQVFEntry> entries_;
  size_t next_ = 0;
};

// A view or folder of a database; its entries as last computed, with a cursor.
class QUILLO_API OQViewFolder {
 public:
  OQViewFolder();
  virtual ~OQViewFolder();
  OQSTATUS Open(DWORD options = 0);
  OQSTATUS Close();
  BOOL IsOpen() const { return open_; }
  OQSTATUS GetName(OQString& out) const;
  DWORD GetEntryCount();
  OQSTATUS Goto(WORD navigation, OQVFEntry* entry = nullptr);
  OQSTATUS GetCurrent(OQVFEntry& entry);
  OQSTATUS GetEntry(DWORD position, OQVFEntry& entry);
  OQSTATUS Find(const OQString& key, OQVFNavigator& found, const OQVFFindOptions* options = nullptr);
  OQSTATUS Find(const OQString& key, OQVFEntry& first, DWORD& count, OQVFNavigator& found,
                const OQVFFindOptions* options = nullptr);
  OQSTATUS GetDescendants(WORD flags, OQVFNavigator& out);
  OQSTATUS DeleteEntries(DWORD position, DWORD count = 1);
  OQSTATUS Refresh();

 private:
  friend class OQDatabase;
  OQSTATUS load();
  std::shared_ptr<OQDatabase::Handle> db_;
  std::string dbPath_, dbServer_, name_;
  QNOTEID viewId_ = 0;
  std::vector<std::string> columnFlags_;
  std::vector<OQVFEntry> entries_;
  long long cursor_ = -1;  // -1: before the first entry
  bool open_ = false;
};
typedef OQArray<OQViewFolder> OQViewFolderArray;

// ---- Rich text: paragraphs of runs, each run in one font (face, attributes, colour, size in its font id).

class QUILLO_API OQColor {
 public:
  // Palette: 0 black, 1 white, 2 red, 3 green, 4 blue, 5 magenta, 6 yellow, 7 cyan, 8 dark red, 9 dark green,
  // 10 dark blue, 11 dark magenta, 12 dark yellow, 13 dark cyan, 14 gray, 15 light gray.
  explicit OQColor(WORD index);
  virtual ~OQColor();
  WORD GetIndex() const { return index_; }

 private:
  WORD index_;
};

class QUILLO_API OQFontStyle {
 public:
  OQFontStyle();  // the defaults
  virtual ~OQFontStyle();
  void SetDefaults();               // font 0x0A000001: 10-point sans, black, no attributes
  void SetColor(const OQColor& c);  // the palette's 16 colours; higher indices keep their low four bits
  void SetBold(BOOL on);
  void SetItalic(BOOL on);
  void SetSize(WORD points);  // at most 255
  WORD GetColor() const { return WORD((font_ >> 16) & 0x0F); }
  BOOL IsBold() const { return (font_ >> 8) & 1; }
  BOOL IsItalic() const { return (font_ >> 9) & 1; }
  WORD GetSize() const { return WORD(font_ >> 24); }
  DWORD GetFontId() const { return font_; }

 private:
  DWORD font_;
};

class OQRichText;

// A position between the paragraphs of one rich text (element type 7 is the paragraph): at the start of a
// paragraph, or behind the last one. It never outlives its text: then it is no longer valid.
class QUILLO_API OQRTCursor {
 public:
  OQRTCursor();
  virtual ~OQRTCursor();
  OQSTATUS GotoFirst(WORD elementType);
  OQSTATUS GotoEnd(WORD elementType);   // behind the last paragraph
  OQSTATUS GotoNext(WORD elementType);  // 0xD000013A when already behind the last one
  OQSTATUS Copy(OQRTCursor& out) const;
  BOOL IsValid() const;

  struct Body;  // the paragraphs of a rich text, shared with its cursors

 private:
  friend class OQRichText;
  std::weak_ptr<Body> body_;
  DWORD paragraph_ = 0;
};

// Rich text (item type 0x0001). Texts split into paragraphs at line feeds (a CR before one is dropped);
// records the value holds besides paragraphs and runs (style definitions, attachment icons) are kept.
class QUILLO_API OQRichText : public OQItemValue {
 public:
  OQRichText();
  explicit OQRichText(OQItem& bound);  // reads the item; changes write through to its note
  OQRichText(const OQRichText& other);
  OQRichText& operator=(const OQRichText& other);
  virtual ~OQRichText();
  DWORD GetParagraphCount() const;
  OQSTATUS SetValue(const OQString& text);  // one paragraph per line, default font
  // At the end of the text: the first line continues the last paragraph, each further line is a paragraph.
  OQSTATUS Append(const OQString& text, const OQFontStyle* style = nullptr);
  // At the start of the cursor's paragraph: every line but the last becomes a paragraph before it, the last
  // line goes in front of its text. Behind the last paragraph each line becomes a paragraph.
  OQSTATUS Insert(const OQRTCursor& at, const OQString& text, const OQFontStyle* style = nullptr);
  OQSTATUS GetCursor(OQRTCursor& out);  // at the start
  // Every run of the paragraphs from `from` up to (not including) `to` takes the style.
  OQSTATUS SetFontStyle(const OQRTCursor& from, const OQRTCursor& to, const OQFontStyle& style);
  OQSTATUS GetText(OQString& out, const char* paragraphSeparator = "\r\n") const;
  WORD GetItemType() const override { return QTYPE_COMPOSITE; }
  std::vector<uint8_t> Encode() const override;
  OQSTATUS Decode(WORD type, const uint8_t* data, size_t size) override;

 private:
  OQSTATUS written();
  bool owns(const OQRTCursor& c) const;
  std::shared_ptr<OQRTCursor::Body> body_;
  OQItem* bound_ = nullptr;
};

// ---- The add-in task's side of its server: its status line, the server log, the stop request.

class QUILLO_API OQServerAddin {
 public:
  OQServerAddin();
  OQServerAddin(const OQServerAddin&) = delete;  // one owner per status line
  OQServerAddin& operator=(const OQServerAddin&) = delete;
  virtual ~OQServerAddin();  // releases the status line
  OQSTATUS SetStatusLineText(const OQString& text);
  OQSTATUS SetDefaultStatusLineText(const OQString& text);  // sets this line and makes it the default
  OQSTATUS AppendLogMessage(const OQString& text);          // the text as it is (no format) to the server log
  BOOL Idle();                                              // yields; non-zero when the task must end
  BOOL ShouldAddinTerminate();
  OQSTATUS Release();  // removes the status line now
  QHANDLE GetStatusLine() const { return line_; }

 private:
  friend class OQQuilloSession;
  QHANDLE line_ = 0;
};

class QUILLO_API OQQuilloSession {
 public:
  OQQuilloSession();
  virtual ~OQQuilloSession();
  OQSTATUS Initialize(DWORD version, int argc = 0, char** argv = nullptr, BOOL startRuntime = 1,
                      const char* iniPath = nullptr);
  OQSTATUS Term(DWORD flags = 0);
  OQSTATUS InitThread();
  OQSTATUS TermThread();
  BOOL IsInitialized() const { return initialized_; }
  OQSTATUS GetDatabase(OQDatabase& out, const OQString& path, const OQString& server = "");
  // The database of that replica id on the server ("" = local); none: 259.
  OQSTATUS GetDatabase(OQDatabase& out, const TIMEDATE& replicaId, const OQString& server);
  // Databases of the local data directory in byte order of their relative paths; kinds 1 .qsf, 2 .qtf,
  // 4 subdirectories too, 8 .box.
  OQSTATUS GetDatabases(OQDatabaseArray& out, const OQString& server, const OQString& directory, WORD kinds);
  OQSTATUS IsServerAvailable(const OQString& server, BOOL& available);  // the server answers a ping
  OQSTATUS GetQuilloVersion(const OQString& server, WORD& build);       // "" = own server
  OQSTATUS GetCurrentDatetime(OQDatetime& out);
  OQSTATUS GetUserName(OQString& out);  // the process's identity, canonical
  OQSTATUS AbbreviateName(const OQString& name, OQString& out);
  OQSTATUS CanonicalizeName(const OQString& name, OQString& out);
  OQSTATUS GetEnvironmentString(const OQString& name, OQString& out);
  OQSTATUS SetEnvironmentString(const OQString& name, const OQString& value);
  OQSTATUS GetInternational(OQInternational& out);
  // Creates the task's status line named `taskName` showing `statusText` and binds `out` to it; a
  // process's first line is its default line.
  OQSTATUS GetServerAddin(OQServerAddin& out, const OQString& taskName, const OQString& statusText);

 private:
  bool initialized_ = false;
  bool threadOnly_ = false;  // opened by InitThread on a running runtime: never ends the runtime
  int threads_ = 0;
};
