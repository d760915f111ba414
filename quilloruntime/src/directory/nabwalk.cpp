// The address-book walk of the directory lists.
#include "directory/nabwalk.h"

#include <algorithm>
#include <vector>

#include "hvnrt/hvlnstring.h"
#include "hvnrt/hvnab.h"
#include "hvnrt/hvquillo.h"

std::int32_t hvNabForEach(OQQuilloSession& session, const std::function<std::int32_t(OQDatabase&)>& build) {
  // Builds returning 5 and then 0 give 0, since one book was read; 5 and then 7 give 7; an empty
  // list gives 0.
  std::int32_t read = 0, last = 0;
  bool listed = false;
  OQDbList books;
  try {
    // A list the platform cannot make (no address book at all) leaves it empty: nothing to read.
    hvGetAddressBooks(session, books, OQString(""));
    // Reached only when nothing was thrown. A listing that breaks off halfway may have left some
    // books in the list, but they are then ignored in favour of the local one.
    listed = true;
  } catch (...) {
    // falls back on the local address book below
  }
  if (listed) {
    for (std::uint32_t i = 0; i < books.GetCount(); ++i) {
      last = build(books[i]);
      if (last == 0) ++read;
    }
  } else {
    OQDatabase local;
    hvnrt_text::throwOnStatus(session.GetDatabase(local, OQString("names.qsf"), OQString("")));
    last = build(local);
    ++read;
  }
  return read > 0 ? 0 : last;
}

void hvNabHandOut(const hvNameMap& collected, std::vector<std::string>& names) {
  names.clear();
  names.reserve(collected.size());
  // Only the keys are handed out, so the names come without duplicates.
  for (const auto& entry : collected) names.push_back(entry.first);
}

void hvNabCollectColumn(OQQuilloSession& session, OQDatabase& book, const char* view, WORD column,
                        bool abbreviate, hvNameMap& names) {
  if (!book.IsOpen()) hvnrt_text::throwOnStatus(book.Open());
  OQViewFolder folder;
  hvnrt_text::throwOnStatus(book.GetViewFolder(OQString(view), folder));
  hvnrt_text::throwOnStatus(folder.Open(0));
  const DWORD count = folder.GetEntryCount();
  OQVFEntry entry;
  OQSTATUS moved = folder.Goto(1, &entry);
  // Both the entry count and the last move bound the walk, so it ends early if the view runs out
  // of entries sooner.
  for (DWORD i = 0; i < count && moved == 0; ++i) {
    try {
      OQItem value;
      hvnrt_text::throwOnStatus(entry.GetColumnItem(column, value));
      OQString text;
      // A column without values leaves the text empty, and the entry is then skipped.
      if (value.GetValueCount() > 0) hvnrt_text::throwOnStatus(value.GetFirstText(text));
      if (!text.IsEmpty()) {
        if (abbreviate) {
          OQString shortName;
          hvnrt_text::throwOnStatus(session.AbbreviateName(text, shortName));
          text = shortName;
        }
        // A name already in the map stays as it is, so repeats across entries and books collapse
        // into one.
        names.emplace(hvnrt_text::nativeOf(text), nullptr);
      }
    } catch (...) {
      // this entry only: the walk goes on
    }
    // Kept outside the try so that the walk also moves on after an entry that failed; inside, the
    // same entry would be read again.
    moved = folder.Goto(6, &entry);
  }
  if (folder.IsOpen()) folder.Close();
  if (book.IsOpen()) book.Close();
}
