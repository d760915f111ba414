// The address-book walk of the directory lists.
#include "nabwalk.h"

#include <algorithm>
#include <vector>

#include "hvnrt/hvlib.h"
#include "hvnrt/hvlnstring.h"
#include "hvnrt/hvquillo.h"

// Runs a callback over the listed address books, or over the local names.qsf when the listing
// throws, and gathers one view column's texts as native strings. hvNabCollectColumn adds keys to a
// map the caller owns, and hvNabHandOut copies those keys into a vector. Platform failures travel
// as thrown OQSTATUS values, raised through hvNabCheck.
void hvNabCheck(OQSTATUS status) {
  if (status) throw status;
}

std::string hvNabNative(const OQString& text) {
  hvOQString native(text);
  return native.GetBuf();
}

OQString hvNabPlatform(const std::string& native) {
  if (native.empty()) return OQString("");
  // A native byte becomes at most two of the platform's set.
  const std::size_t inLen = std::min<std::size_t>(native.size(), 0x7FFE);
  // The cap of 32766 input bytes keeps this buffer at 65533 or less, so its size fits the 16-bit
  // length passed below; longer text is cut.
  std::vector<char> out(2 * inLen + 1, '\0');
  const std::uint16_t n =
      hvOSTranslate(OS_TRANSLATE_NATIVE_TO_QUILLO, native.data(), static_cast<std::uint16_t>(inLen),
                    out.data(), static_cast<std::uint16_t>(out.size()));
  return OQString(out.data(), n);
}

std::int32_t hvNabForEach(OQQuilloSession& session, const std::function<std::int32_t(OQDatabase&)>& build) {
  std::int32_t read = 0, last = 0;
  bool listed = false;
  OQDbList books;
  try {
    // A list the platform cannot make (no address book at all) leaves it empty: nothing to read.
    hvGetAddressBooks(session, books, OQString(""));
    listed = true;
  } catch (...) {
    // falls back on the local address book below
  }
  // A nonzero result from build does not stop the loop, but an exception does, as these calls
  // stand outside the try.
  if (listed) {
    for (std::uint32_t i = 0; i < books.GetCount(); ++i) {
      last = build(books[i]);
      if (last == 0) ++read;
    }
  } else {
    OQDatabase local;
    hvNabCheck(session.GetDatabase(local, OQString("names.qsf"), OQString("")));
    last = build(local);
    ++read;
  }
  // One readable book is enough: listed results 5, 0, 7 return 0, while 5, 7 return 7. An empty
  // list also returns 0.
  return read > 0 ? 0 : last;
}

void hvNabHandOut(const hvNameMap& collected, std::vector<std::string>& names) {
  names.clear();
  names.reserve(collected.size());
  for (const auto& entry : collected) names.push_back(entry.first);
}

void hvNabCollectColumn(OQQuilloSession& session, OQDatabase& book, const char* view, WORD column,
                        bool abbreviate, hvNameMap& names) {
  if (!book.IsOpen()) hvNabCheck(book.Open());
  OQViewFolder folder;
  hvNabCheck(book.GetViewFolder(OQString(view), folder));
  hvNabCheck(folder.Open(0));
  const DWORD count = folder.GetEntryCount();
  OQVFEntry entry;
  OQSTATUS moved = folder.Goto(1, &entry);
  for (DWORD i = 0; i < count && moved == 0; ++i) {
    try {
      OQItem value;
      hvNabCheck(entry.GetColumnItem(column, value));
      OQString text;
      if (value.GetValueCount() > 0) hvNabCheck(value.GetFirstText(text));
      if (!text.IsEmpty()) {
        if (abbreviate) {
          OQString shortName;
          hvNabCheck(session.AbbreviateName(text, shortName));
          text = shortName;
        }
        names.emplace(hvNabNative(text), nullptr);
      }
    } catch (...) {
      // this entry only: the walk goes on
    }
    // Moving on outside the try steps past an entry that threw; a nonzero status ends the loop
    // without an error.
    moved = folder.Goto(6, &entry);
  }
  if (folder.IsOpen()) folder.Close();
  // A book that was already open on entry is closed as well.
  if (book.IsOpen()) book.Close();
}
