// oq: what the object-interface units share: the throw-all switch and the folded comparison.
#pragma once
#include <quillo/ocppq801.h>

#include <string>
#include <string_view>

struct OQDatabase::Handle {
  QDBHANDLE h = 0;
  explicit Handle(QDBHANDLE handle) : h(handle) {}
  ~Handle() {
    if (h) QSFDbClose(h);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
};

namespace quillo::oq {
// The status a method hands back: thrown instead when throw-all is on and it is an error.
OQSTATUS result(OQSTATUS status);
// Case-folded comparison of UTF-8 texts: the store's fold (base/fold.h), so that names compare as keys do.
int compareFolded(std::string_view a, std::string_view b);
// True when both texts are equal folded, or are the same hierarchical name in different forms.
bool sameEntry(std::string_view a, std::string_view b);
// QERR_TOO_LARGE for a text list whose entry count or an entry's length does not fit the 16-bit fields of its
// layout (it would be stored cut), else 0.
OQSTATUS layoutStatus(const OQItemValue& value);
}  // namespace quillo::oq
