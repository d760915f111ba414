// CHvpmLang: the fixed English message texts of the statistic-definition store, addressed by number. Callers
// name messages by number, so the numbers are part of the interface; a number outside the table gives the
// table's not-found entry.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "hvnrt/export.h"

class HVNRT_API CHvpmLang {
 public:
  // Entries 0 to 140; the last is the fallback text.
  static constexpr std::int32_t kEntries = 141;
  static constexpr std::int32_t kNotFound = 140;

  CHvpmLang();
  ~CHvpmLang();
  CHvpmLang(const CHvpmLang&) = delete;
  CHvpmLang& operator=(const CHvpmLang&) = delete;

  // 1 when this call filled the table, 0 when it was already filled.
  std::int32_t InitStrings();
  // The text of a number (the not-found text for a number outside 0..140); valid while the object lives.
  const std::string& GetStringPtr(std::int32_t number);
  const char* GetCharPtr(std::int32_t number);

 private:
  static std::int32_t invalidIndex(std::int32_t number);

  std::int32_t m_initialised = 0;
  std::unique_ptr<std::string[]> m_table;
};

// The text of a message formatted printf-style with the arguments its placeholders take ("%s" a text, "%d"
// a count or note id, "%ld" a platform status).
HVNRT_API std::string hvpmFormatMsg(CHvpmLang& messages, std::int32_t number, ...);
