// What the tests read back of the statistics, on the platform's public headers only: the server statistics
// of the process's data directory and the sample documents of a statistics database.
#pragma once
#include <gtest/gtest.h>
#include <quillo/nquillo.h>
#include <quillo/qnames.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/hive.h"
#include "testing/quillo.h"

namespace hvtest {
// The suite's settings that the statistics read, in the machine root: the logs directory <root>/logs, a
// record ring of the API monitor large enough for a test's calls, and (when given) the data directory.
inline void writeStatisticsSettings(const std::string& root, const std::string& dataDir = "") {
  const std::string halvern = "Software\\Tarnwell\\Halvern\\Brevant\\";
  std::filesystem::create_directories(root + "/logs");
  ASSERT_TRUE(writeHiveText(halvern + "Logs", "Logs Directory", root + "/logs"));
  ASSERT_TRUE(writeHiveText(halvern + "Memory Storage Buffer", "MaxEvents", "4000"));
  ASSERT_TRUE(writeHiveText(halvern + "Memory Storage Buffer", "MaxStorage", "1000000"));
  ASSERT_TRUE(writeHiveText(halvern + "Memory Storage Buffer", "MaxConsumers", "4"));
  if (!dataDir.empty()) {
    ASSERT_TRUE(writeHiveText(halvern + "Quillo", "Data Directory", dataDir));
  }
}

// The number a server statistic holds (a number or a double, named exactly); nullopt while there is none.
inline std::optional<double> statNumber(const std::string& facility, const std::string& name) {
  std::optional<double> found;
  StatTraverse(
      facility.c_str(), name.c_str(),
      [](void* ctx, const char*, const char*, uint16_t type, const void* value) -> QSTATUS {
        auto& out = *static_cast<std::optional<double>*>(ctx);
        if (type == STAT_TYPE_DOUBLE) {
          double v = 0;
          std::memcpy(&v, value, sizeof v);
          out = v;
        } else if (type == STAT_TYPE_NUMBER) {
          uint32_t v = 0;
          std::memcpy(&v, value, sizeof v);
          out = v;
        }
        return 1;
      },
      &found);
  return found;
}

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
