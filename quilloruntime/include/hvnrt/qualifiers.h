// Qualifiers: which API call records count for a statistic. A qualifier holds a pattern (or, as a candidate,
// a value from a record); each kind compares pattern and value by its own rule. The container holds one
// statistic's patterns as named lists ("Module", "DbPath", "CurUser", "View", "MiscStr") and renders them as
// text, the key by which the statistics framework finds a collector. This unit holds the base class, the
// free-text kind and the container; the other kinds have a unit each.
#pragma once
#include <cstdint>
#include <forward_list>
#include <memory>
#include <string>
#include <vector>

#include "hvnrt/export.h"

class HVCLog;

// Names of the container's lists.
inline constexpr const char* HVQUAL_MODULE = "Module";
inline constexpr const char* HVQUAL_DBPATH = "DbPath";
inline constexpr const char* HVQUAL_USER = "CurUser";
inline constexpr const char* HVQUAL_VIEW = "View";
inline constexpr const char* HVQUAL_MISC = "MiscStr";

class HVNRT_API CQualifier {
 public:
  enum Kind : std::int32_t { kText = 0, kNumber = 1 };

  // No text yet: it comes through SetQualStr before the qualifier is used.
  explicit CQualifier(HVCLog* log);
  // A text qualifier owning a copy of the text (the kinds change its case first).
  CQualifier(std::string text, HVCLog* log);
  // A number qualifier.
  CQualifier(std::int32_t number, HVCLog* log);
  // A copy owns its own copy of the text.
  CQualifier(const CQualifier& other);
  CQualifier& operator=(const CQualifier& other);
  virtual ~CQualifier();

  // Makes this a text qualifier on that text; with borrowed nonzero the text stays its owner's, else the
  // qualifier takes it over (it must come from new) and releases any text it owned before.
  void SetQualStr(std::string* text, std::int32_t borrowed);
  // The text (kind 0), the number in decimal (kind 1), else "".
  std::string GetQualStr() const;
  std::int32_t GetKind() const { return m_kind; }

  // 1 when this qualifier's pattern matches the other's text by the kind's rule; 0 unless both are text
  // qualifiers carrying a text.
  virtual std::int32_t operator==(CQualifier& other) = 0;

 protected:
  // The base wildcard rule: '?' one character, '*' one or more up to the end of the value (what follows it
  // in the pattern is not looked at); exact as to case.
  static std::int32_t compare(const std::string& pattern, const std::string& value);
  // Both qualifiers text qualifiers with a text: their texts.
  bool texts(CQualifier& other, const std::string*& pattern, const std::string*& value) const;

  std::int32_t m_kind;
  std::string* m_text = nullptr;
  std::int32_t m_number = 0;
  HVCLog* m_log;
  std::int32_t m_borrowed = 0;

 private:
  void release();
  std::unique_ptr<std::string> m_owned;  // the text when it is the qualifier's own
};

// Free text (mail domain, attachment type, log field): '*' any run including none, '?' one character, '#'
// one digit, without regard to case. Stored texts are lower-cased.
class HVNRT_API CMiscStrQualifier : public CQualifier {
 public:
  explicit CMiscStrQualifier(HVCLog* log);
  CMiscStrQualifier(std::string text, HVCLog* log);
  CMiscStrQualifier(const CMiscStrQualifier& other) = default;
  CMiscStrQualifier& operator=(const CMiscStrQualifier& other) = default;
  std::int32_t operator==(CQualifier& other) override;
  static std::int32_t StringQualifierTest(const std::string& pattern, const std::string& value);
};

// One named list of qualifiers, newest first, with the one cursor of its walks.
class HVNRT_API CQualList {
 public:
  CQualList();
  ~CQualList();
  CQualList(const CQualList&) = delete;
  CQualList& operator=(const CQualList&) = delete;

  // Takes the qualifier over and puts it in front; the cursor moves onto it.
  void Add(std::unique_ptr<CQualifier> qualifier);
  void Reset();
  // The qualifier under the cursor, moving on; null at the end, when the cursor goes back to the first.
  CQualifier* Next();
  void Clear();
  std::int32_t GetCount() const { return m_count; }

 private:
  using Nodes = std::forward_list<std::unique_ptr<CQualifier>>;
  std::int32_t m_count = 0;
  Nodes m_nodes;
  Nodes::iterator m_cursor;
};

class HVNRT_API CQualifierContainer {
 public:
  explicit CQualifierContainer(HVCLog* log);
  // Builds the five lists from the texts (an empty text, or an empty list, gives the list's match-all
  // default); the argument lists come back empty. A null list counts as empty.
  CQualifierContainer(std::vector<std::string>* dbPaths, std::vector<std::string>* modules,
                      std::vector<std::string>* users, std::vector<std::string>* views,
                      std::vector<std::string>* misc, HVCLog* log);
  ~CQualifierContainer();
  CQualifierContainer(const CQualifierContainer&) = delete;
  CQualifierContainer& operator=(const CQualifierContainer&) = delete;

  // Takes the qualifier over and puts it in front of the named list, which is created in front when missing.
  void AddQualifier(std::string name, CQualifier* qualifier);
  // 1 when a qualifier of the named list matches the candidate; 0 when none does or there is no such list.
  std::int32_t TestQualifier(std::string name, CQualifier* candidate);
  // The texts of the named list, front first, joined by 0x1A; "" for no such list.
  std::string Qual2Str(std::string name);
  // Module, CurUser, DbPath, View and MiscStr lists joined by the delimiter (always four delimiters).
  std::string Container2Str(char delimiter);

 protected:
  CQualList* FindQual(const std::string& name);

 private:
  struct Named {
    std::string name;
    CQualList list;
  };
  std::forward_list<Named> m_lists;
  std::int32_t m_listCount = 0;
  HVCLog* m_log;
};
