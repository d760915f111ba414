// The qualifier base, the free-text kind, the qualifier list and the container with its text form.
#include "hvnrt/qualifiers.h"

#include <cstdio>
#include <utility>

#include "hvnrt/DbQualifiers.h"
#include "hvnrt/ModuleQualifiers.h"
#include "hvnrt/UserQualifiers.h"
#include "hvnrt/ViewQualifiers.h"
#include "hvrt/hvfunc.h"
#include "hvrt/hvunit.h"
#include "os/text.h"

CQualifier::CQualifier(HVCLog* log) : m_kind(kText), m_log(log) {}

CQualifier::CQualifier(std::string text, HVCLog* log) try : m_kind(kText), m_log(log) {
  m_owned = std::make_unique<std::string>(std::move(text));
  // Reads go through m_text, whether the text is owned or borrowed; m_owned is set only when this
  // object must delete it.
  m_text = m_owned.get();
}
HV_GUARD_HANDLER

CQualifier::CQualifier(std::int32_t number, HVCLog* log) : m_kind(kNumber), m_number(number), m_log(log) {}

// The text is copied even when the source only borrows it, so the new object does not depend on
// the lifetime of someone else's string.
CQualifier::CQualifier(const CQualifier& other) try
    : m_kind(other.m_kind), m_number(other.m_number), m_log(other.m_log) {
  if (other.m_text) {
    m_owned = std::make_unique<std::string>(*other.m_text);
    m_text = m_owned.get();
  }
}
HV_GUARD_HANDLER

CQualifier& CQualifier::operator=(const CQualifier& other) {
  HV_GUARD_BEGIN
  if (this == &other) return *this;
  // Copied before release(), so that a failed allocation leaves this object unchanged.
  std::unique_ptr<std::string> copy = other.m_text ? std::make_unique<std::string>(*other.m_text) : nullptr;
  release();
  m_kind = other.m_kind;
  m_owned = std::move(copy);
  m_text = m_owned.get();
  m_number = other.m_number;
  m_log = other.m_log;
  m_borrowed = 0;
  return *this;
  HV_GUARD_END
}

CQualifier::~CQualifier() {
  release();
}

// Deletes the text only if it is owned. A borrowed one is merely let go, since m_owned is empty
// then.
void CQualifier::release() {
  m_owned.reset();
  m_text = nullptr;
  m_borrowed = 0;
}

// With borrowed nonzero the caller keeps the text and must keep it alive while it is in use here.
// With zero this object takes it over and deletes it later, so it must come from new. A null text
// is allowed and reads as an empty string.
void CQualifier::SetQualStr(std::string* text, std::int32_t borrowed) {
  // Without this case release() would delete the very string that is about to be stored.
  if (text && text == m_owned.get()) {
    // The text it already owns: only who owns it changes.
    if (borrowed) static_cast<void>(m_owned.release());
    m_borrowed = borrowed;
    return;
  }
  // A text owned before would be lost otherwise.
  release();
  m_kind = kText;
  m_text = text;
  m_borrowed = borrowed;
  if (!borrowed) m_owned.reset(text);
}

std::string CQualifier::GetQualStr() const {
  HV_GUARD_BEGIN
  if (m_kind == kText) return m_text ? *m_text : std::string();
  if (m_kind == kNumber) {
    char text[16];
    std::snprintf(text, sizeof text, "%i", static_cast<int>(m_number));
    return text;
  }
  return std::string();
  HV_GUARD_END
}

// Succeeds only when both sides are text qualifiers with a text set; otherwise the output pointers
// are left alone. The pointers refer to the qualifiers' own strings and last only as long as those
// do.
bool CQualifier::texts(CQualifier& other, const std::string*& pattern, const std::string*& value) const {
  if (m_kind != kText || other.m_kind != kText || !m_text || !other.m_text) return false;
  pattern = m_text;
  value = other.m_text;
  return true;
}

// Compares from the left, case-sensitively. A '?' accepts any one character, and a '*' accepts the
// rest at once: ab* against abcd returns 1 at index 2.
std::int32_t CQualifier::compare(const std::string& pattern, const std::string& value) {
  HV_GUARD_BEGIN
  if (pattern.size() != value.size() && pattern.find('*') == std::string::npos) return 0;
  if (pattern.size() > value.size()) return 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // Keeps the index inside a pattern that is shorter than the value, which can get this far when
    // its '*' met a literal '*' in the value.
    if (i >= pattern.size()) return 0;
    if (pattern[i] == value[i]) continue;
    if (pattern[i] == '*') return 1;
    if (pattern[i] == '?') continue;
    return 0;
  }
  return 1;
  HV_GUARD_END
}

// ---- free text

CMiscStrQualifier::CMiscStrQualifier(HVCLog* log) : CQualifier(log) {}

CMiscStrQualifier::CMiscStrQualifier(std::string text, HVCLog* log) try
    : CQualifier(os::text::lower(text), log) {}
HV_GUARD_HANDLER

std::int32_t CMiscStrQualifier::StringQualifierTest(const std::string& pattern, const std::string& value) {
  HV_GUARD_BEGIN
  return WildCardMatch(value.c_str(), pattern.c_str(), 0) ? 1 : 0;
  HV_GUARD_END
}

// The left side is the pattern and the right side the value, so swapping the operands can change
// the result. Numbers and missing texts give 0.
std::int32_t CMiscStrQualifier::operator==(CQualifier& other) {
  HV_GUARD_BEGIN
  const std::string *pattern = nullptr, *value = nullptr;
  return texts(other, pattern, value) ? StringQualifierTest(*pattern, *value) : 0;
  HV_GUARD_END
}

// ---- one named list

CQualList::CQualList() : m_cursor(m_nodes.begin()) {}

CQualList::~CQualList() = default;

// The newest qualifier comes first in a walk. Adding also rewinds the cursor, so a walk in
// progress starts over.
void CQualList::Add(std::unique_ptr<CQualifier> qualifier) {
  m_nodes.push_front(std::move(qualifier));
  ++m_count;
  m_cursor = m_nodes.begin();
}

void CQualList::Reset() {
  m_cursor = m_nodes.begin();
}

// The null that ends a walk also rewinds the cursor, so the call after it returns the first
// qualifier again. The list keeps ownership of what it returns.
CQualifier* CQualList::Next() {
  if (m_cursor == m_nodes.end()) {
    m_cursor = m_nodes.begin();
    return nullptr;
  }
  CQualifier* q = m_cursor->get();
  ++m_cursor;
  return q;
}

void CQualList::Clear() {
  m_nodes.clear();
  m_count = 0;
  m_cursor = m_nodes.begin();
}

// ---- the container

CQualifierContainer::CQualifierContainer(HVCLog* log) : m_log(log) {}

CQualifierContainer::CQualifierContainer(std::vector<std::string>* dbPaths, std::vector<std::string>* modules,
                                         std::vector<std::string>* users, std::vector<std::string>* views,
                                         std::vector<std::string>* misc, HVCLog* log) try
    : m_log(log) {
  using Make = std::unique_ptr<CQualifier> (*)(std::string, HVCLog*);
  struct Source {
    const char* name;
    std::vector<std::string>* texts;
    const char* matchAll;
    Make make;
  };
  const Source sources[] = {
      {HVQUAL_MODULE, modules, "*",
       [](std::string t, HVCLog* l) -> std::unique_ptr<CQualifier> {
         return std::make_unique<CModuleQualifier>(std::move(t), l);
       }},
      {HVQUAL_DBPATH, dbPaths, "*.*",
       [](std::string t, HVCLog* l) -> std::unique_ptr<CQualifier> {
         return std::make_unique<CDbQualifier>(std::move(t), l);
       }},
      {HVQUAL_USER, users, "*/*",
       [](std::string t, HVCLog* l) -> std::unique_ptr<CQualifier> {
         return std::make_unique<CUserQualifier>(std::move(t), l);
       }},
      {HVQUAL_VIEW, views, "*",
       [](std::string t, HVCLog* l) -> std::unique_ptr<CQualifier> {
         return std::make_unique<CViewQualifier>(std::move(t), l);
       }},
      {HVQUAL_MISC, misc, "*",
       [](std::string t, HVCLog* l) -> std::unique_ptr<CQualifier> {
         return std::make_unique<CMiscStrQualifier>(std::move(t), l);
       }},
  };
  for (const Source& source : sources) {
    std::vector<std::string> empty;
    std::vector<std::string>& texts = source.texts ? *source.texts : empty;
    // A missing or empty list gets one empty text, which the loop below turns into the match-all
    // pattern. Each of the five names therefore has at least one qualifier.
    if (texts.empty()) texts.emplace_back();
    for (std::string& text : texts)
      AddQualifier(source.name,
                   source.make(text.empty() ? source.matchAll : std::move(text), m_log).release());
    // The texts were moved out, so the caller's vector is handed back empty.
    texts.clear();
  }
}
HV_GUARD_HANDLER

CQualifierContainer::~CQualifierContainer() = default;

// The pointer refers to a list inside the container, which keeps ownership. An unknown name gives
// null.
CQualList* CQualifierContainer::FindQual(const std::string& name) {
  HV_GUARD_BEGIN
  for (Named& named : m_lists)
    if (named.name == name) return &named.list;
  return nullptr;
  HV_GUARD_END
}

void CQualifierContainer::AddQualifier(std::string name, CQualifier* qualifier) {
  // Ownership is taken first, so the qualifier is freed even if the lookup or the insertion
  // throws.
  std::unique_ptr<CQualifier> owned(qualifier);
  if (!owned) return;
  CQualList* list = FindQual(name);
  if (!list) {
    m_lists.emplace_front();
    m_lists.front().name = std::move(name);
    ++m_listCount;
    list = &m_lists.front().list;
  }
  list->Add(std::move(owned));
}

std::int32_t CQualifierContainer::TestQualifier(std::string name, CQualifier* candidate) {
  HV_GUARD_BEGIN
  CQualList* list = FindQual(name);
  if (!list || !candidate) return 0;
  // The cursor lives in the list and is shared by its users, so a walk must start from a known
  // position.
  list->Reset();
  while (CQualifier* q = list->Next()) {
    // The stored qualifier must stand on the left, because it supplies the pattern.
    if (*q == *candidate) {
      list->Reset();
      return 1;
    }
  }
  return 0;
  HV_GUARD_END
}

// Texts come out newest first, as Add() puts them in front: adding a and then b gives b, the
// separator, a. An unknown name gives an empty text.
std::string CQualifierContainer::Qual2Str(std::string name) {
  HV_GUARD_BEGIN
  CQualList* list = FindQual(name);
  std::string text;
  if (!list) return text;
  list->Reset();
  bool firstText = true;
  while (CQualifier* q = list->Next()) {
    if (!firstText) text += '\x1a';
    text += q->GetQualStr();
    firstText = false;
  }
  return text;
  HV_GUARD_END
}

std::string CQualifierContainer::Container2Str(char delimiter) {
  HV_GUARD_BEGIN
  std::string text = Qual2Str(HVQUAL_MODULE);
  // The delimiter is written even for an absent list, so each kind keeps its position. A container
  // without lists gives |||| when the delimiter is '|'.
  for (const char* name : {HVQUAL_USER, HVQUAL_DBPATH, HVQUAL_VIEW, HVQUAL_MISC}) {
    text += delimiter;
    text += Qual2Str(name);
  }
  return text;
  HV_GUARD_END
}
