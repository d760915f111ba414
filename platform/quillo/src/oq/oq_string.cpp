// oq_string: OQString, status texts and the process-wide throw-all switch.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "base/fold.h"
#include "oq/oq.h"

namespace {
// Implements the text class, the comparisons for texts and slash-separated names, and the step by
// which statuses become exceptions. Errors pass through result(), which returns them or, once
// OQSetThrowAllErrorsGlobal has set this flag, throws them. The flag is atomic because all threads
// of the process share it.
std::atomic<bool> gThrowAll{false};

// A name component without its label (CN=, OU=, O=, C=).
std::string_view unlabelled(std::string_view c) {
  for (std::string_view l : {"CN=", "OU=", "O=", "C="}) {
    // The equals sign is part of the label, so "O=" cannot match the front of "OU=Lab".
    if (c.size() >= l.size() && quillo::oq::compareFolded(c.substr(0, l.size()), l) == 0)
      return c.substr(l.size());
  }
  return c;
}

bool sameName(std::string_view a, std::string_view b) {
  while (true) {
    const size_t ea = a.find('/'), eb = b.find('/');
    if (quillo::oq::compareFolded(unlabelled(a.substr(0, ea)), unlabelled(b.substr(0, eb))) != 0)
      return false;
    // Both names must end at the same component: "CN=Ann/O=Lab" equals "Ann/Lab", while "Ann" does
    // not.
    if (ea == std::string_view::npos || eb == std::string_view::npos) return ea == eb;
    a.remove_prefix(ea + 1);
    b.remove_prefix(eb + 1);
  }
}
}  // namespace

namespace quillo::oq {
OQSTATUS result(OQSTATUS status) {
  // Warnings are returned even with the switch on. What is thrown is the bare OQSTATUS value, so a
  // handler must catch that type.
  if (status != 0 && !OQ_IS_WARNING(status) && gThrowAll.load()) throw status;
  return status;
}

int compareFolded(std::string_view a, std::string_view b) {
  return quillo::compareFolded(a, b);
}

bool sameEntry(std::string_view a, std::string_view b) {
  if (compareFolded(a, b) == 0) return true;
  // Labels are ignored just between two names that both have a slash; "CN=Ann" and "Ann" stay
  // different.
  if (a.find('/') == std::string_view::npos || b.find('/') == std::string_view::npos) return false;
  return sameName(a, b);
}
}  // namespace quillo::oq

OQTextElement::~OQTextElement() = default;

OQString::OQString(const char* text) : text_(text ? text : "") {}
// Stops at the first null byte or at length, so a full fixed-size field needs no terminator.
OQString::OQString(const char* text, DWORD length)
    : text_(text ? std::string(text, strnlen(text, length)) : "") {}
OQString::OQString(DWORD number) : text_(std::to_string(number)) {}
OQString::OQString(const OQTextElement& e) : text_(e.GetText(), e.GetLength()) {}
OQString::~OQString() = default;

OQSTATUS OQString::FindChar(char c, DWORD* position, DWORD start) const {
  // The position counts from the beginning of the text, not from start: "abca" searched for 'a'
  // from 1 gives 3. It is not written when nothing is found.
  const size_t p = start < text_.size() ? text_.find(c, start) : std::string::npos;
  if (p == std::string::npos) return OQ_WARN_CHAR_NOT_FOUND;
  if (position) *position = DWORD(p);
  return 0;
}

OQString& OQString::operator=(const char* text) {
  text_ = text ? text : "";
  return *this;
}

OQString& OQString::operator+=(const OQString& more) {
  text_ += more.text_;
  return *this;
}

int OQStringCompare(const OQString& a, const OQString& b, DWORD options) {
  // Option 1 compares byte by byte; other values give the folded order.
  if (options == 1) {
    const int r = a.str().compare(b.str());
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
  }
  return quillo::oq::compareFolded(a.str(), b.str());
}

void OQSetThrowAllErrorsGlobal(BOOL on) {
  gThrowAll.store(on != 0);
}

OQSTATUS OQGetErrorMessageText(OQSTATUS status, char* buffer, WORD size, DWORD) {
  if (!buffer || size == 0) return quillo::oq::result(OQ_ERR_BAD_ARG);
  // Low codes are looked up as string resources. Others are sought in the table below, and those
  // not listed are printed in hexadecimal.
  if (status <= 0xFFFF) {
    OSLoadString(0, QSTATUS(status), buffer, size);
    return 0;
  }
  static const struct {
    OQSTATUS status;
    const char* text;
  } kTexts[] = {
      {OQ_WARN_NO_MATCH, "No documents matched the search"},
      {OQ_WARN_ENTRY_NOT_FOUND, "Entry not found"},
      {OQ_WARN_CHAR_NOT_FOUND, "Character not found"},
      {OQ_WARN_NO_MORE_ENTRIES, "No more entries"},
      {OQ_ERR_NOT_OPEN, "Object is not open"},
      {OQ_ERR_BAD_ARG, "Invalid argument"},
      {OQ_ERR_ITEM_NOT_FOUND, "Item not found"},
      {OQ_ERR_ITEM_TYPE, "Item has another type"},
      {OQ_ERR_RANGE, "Index out of range"},
      {OQ_ERR_NOT_BOUND, "Object is not bound to a database"},
  };
  for (const auto& t : kTexts) {
    if (t.status == status) {
      std::snprintf(buffer, size, "%s", t.text);
      return 0;
    }
  }
  std::snprintf(buffer, size, "Error 0x%08X", unsigned(status));
  return 0;
}
