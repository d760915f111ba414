// The sample documents of a statistics database as the tests read them back, on the platform's public
// headers only.
#pragma once
#include <quillo/nquillo.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "testing/quillo.h"

namespace hvtest {
using SampleDoc = std::vector<std::pair<std::string, std::string>>;

// The (statistic name, value text) pair of every value item of every "User Statistics" document of the
// database (a path relative to the data directory or absolute), in the order of the items' counters,
// document by document.
inline std::vector<SampleDoc> sampleDocs(const std::string& path) {
  std::vector<SampleDoc> docs;
  forEachDoc(path, [&](QNOTEHANDLE n) {
    if (itemText(n, "Form") != "User Statistics") return;
    // Value items are named by a base-36 counter: shorter names count lower, equal lengths compare as text.
    std::vector<std::string> items;
    for (const auto& [name, value] : noteItems(n))
      if (value.first == QTYPE_TEXT_LIST && name.size() >= 3 && name.size() <= 4 &&
          name.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz") == std::string::npos)
        items.push_back(name);
    std::sort(items.begin(), items.end(), [](const std::string& a, const std::string& b) {
      return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    docs.emplace_back();
    for (const std::string& item : items) {
      char name[1024] = "", value[256] = "";
      QSFItemGetTextListEntry(n, item.c_str(), 0, name, sizeof name);
      QSFItemGetTextListEntry(n, item.c_str(), 1, value, sizeof value);
      docs.back().emplace_back(name, value);
    }
  });
  return docs;
}
}  // namespace hvtest
