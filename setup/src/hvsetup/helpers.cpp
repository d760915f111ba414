// The environment, the memory and string helpers and the selection list of the setup engine's scripts.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "hvsetup/hvsetup.h"
#include "os/env.h"
#include "os/text.h"
#include "os/ui.h"
#include "setupbase.h"

// Gives the setup scripts calls to set an environment variable, to get zeroed memory that FreeMem
// releases, to append text and to let the user pick from a comma list; the environment and memory
// calls also leave their outcome as the last error.
HVSETUP_C int SetEnvironmentString(const char* name, const char* value) {
  return hvsetup::guarded(-1, [&] {
    if (!name || !value) return os::err::setLast(os::err::kInvalidParameter), -1;
    const os::Result r = os::env::set(name, value);
    os::err::setLast(r);
    return r == 0 ? 0 : -1;
  });
}

// Size 0 asks calloc for 0 + 1 bytes, so null means failure and not an empty block.
HVSETUP_C void* AllocMem(int size) {
  if (size < 0) {
    os::err::setLast(os::err::kInvalidParameter);
    return nullptr;
  }
  void* p = std::calloc(static_cast<std::size_t>(size) + (size == 0), 1);
  os::err::setLast(p ? 0 : hvsetup::kNotEnoughMemory);
  return p;
}

HVSETUP_C void FreeMem(void* block) {
  std::free(block);
  os::err::setLast(0);
}

// The caller must give target room for both texts and the closing null.
HVSETUP_C int StringCat(const char* text, char* target) {
  if (!text || !target) return 0;
  std::memmove(target + std::strlen(target), text, std::strlen(text) + 1);
  return 1;
}

// Cuts items up in place, so it must be writable. The buffer has to hold the longest entry
// whichever is chosen: "a,bcd," needs an outSize of at least 4.
HVSETUP_C int SelectSingleStringItem(const char* title, const char* prompt, char* items, char* out,
                                     int outSize) {
  return hvsetup::guarded(0, [&] {
    if (!title || !prompt || !items || !out) return 0;
    if (outSize > 0) *out = 0;
    // Each piece that a comma ends is an entry; the script's text after the last comma is none.
    std::vector<std::string> entries;
    std::size_t longest = 0;
    for (char* p = items; char* comma = std::strchr(p, ','); p = comma + 1) {
      *comma = 0;
      entries.emplace_back(p);
      longest = std::max(longest, entries.back().size());
    }
    const std::optional<std::string> chosen = os::ui::chooseOne(title, prompt, std::move(entries));
    if (!chosen || outSize <= 0 || static_cast<std::size_t>(outSize) <= longest) return 0;
    os::text::copyTo(out, static_cast<std::size_t>(outSize), *chosen);
    return 1;
  });
}
