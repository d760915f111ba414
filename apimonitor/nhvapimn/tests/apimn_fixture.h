// The settings every test of the extension needs (logs directory, ring sizes, the setup's data directory) and
// a consumer of the partition's block: the test's own hook table and ring, through which it asks for records
// as a statistic would and reads them back decoded.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "hvAPICtr/CHookCont.h"
#include "hvAPICtr/CSpool.h"
#include "hvAPICtr/CSpoolRec.h"
#include "hvAPICtr/hvAPICtr.h"
#include "hvAPICtr/records.h"
#include "testing/hive.h"

namespace apimntest {
inline constexpr char kRS = '\x1E';
inline constexpr const char* kAlpha = "CN=Alpha/O=Test";
// A form and a view whose title shows how records clean it ("|" ends it, "_" goes).
inline constexpr const char* kWorkDesign = R"({
  "format": 1,
  "forms": [ { "name": "Memo", "items": [ { "name": "Subject", "type": "text" } ] } ],
  "views": [ { "name": "By_Subject ", "aliases": ["bysubject"], "selection": "SELECT @All",
               "columns": [ { "title": "Subject", "item": "Subject", "sort": "ascending" } ] } ]
})";

// The settings root of a partition (0: the root itself).
inline std::string settingsKey(int partition, const std::string& component, const std::string& section) {
  std::string key = "Software\\Tarnwell\\Halvern\\";
  if (partition != 0) key += "Partition " + std::to_string(partition) + "\\";
  return key + component + "\\" + section;
}

// Logs into logs/, a small ring, the data directory as setup records it, every message of the extension's
// log (level 3).
inline void writeSettings(const std::string& root, int partition, const std::string& dataDir,
                          unsigned events = 4000, unsigned storage = 1000000) {
  std::filesystem::create_directories(root + "/logs");
  for (int p : {0, partition}) {
    EXPECT_TRUE(hvtest::writeHiveText(settingsKey(p, "Brevant", "Logs"), "Logs Directory", root + "/logs"));
    const std::string ring = settingsKey(p, "Brevant", "Memory Storage Buffer");
    EXPECT_TRUE(hvtest::writeHiveText(ring, "MaxEvents", std::to_string(events)));
    EXPECT_TRUE(hvtest::writeHiveText(ring, "MaxStorage", std::to_string(storage)));
    EXPECT_TRUE(hvtest::writeHiveText(ring, "MaxConsumers", "4"));
    EXPECT_TRUE(hvtest::writeHiveText(settingsKey(p, "Brevant", "API Monitor"), "LogLevel", "3"));
    if (!dataDir.empty()) {
      EXPECT_TRUE(hvtest::writeHiveText(settingsKey(p, "Brevant", "Quillo"), "Data Directory", dataDir));
    }
  }
}

// The lines of a log file of the logs directory.
inline std::vector<std::string> logLines(const std::string& root, const std::string& name) {
  std::vector<std::string> out;
  std::ifstream in(root + "/logs/" + name);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}
inline bool logged(const std::string& root, const std::string& name, const std::string& text) {
  for (const auto& l : logLines(root, name))
    if (l.find(text) != std::string::npos) return true;
  return false;
}

// The fields of a record text.
inline std::vector<std::string> fields(const std::string& record) {
  std::vector<std::string> out;
  std::string f;
  std::istringstream in(record);
  while (std::getline(in, f, kRS)) out.push_back(f);
  if (!record.empty() && record.back() == kRS) out.emplace_back();
  return out;
}

// One record as read, and as the statistics decode it.
struct Record {
  std::string text;
  CSpoolRec rec;
};

// A consumer of the partition's block.
class Consumer {
 public:
  explicit Consumer(int partition = 0) {
    result_ = InitAPICtr(&table_, &ring_, partition);
    if (result_ == 0) id_ = ring_.getConsumerID();
  }
  // What it asked for goes with it: the table lives in the block, for every process of the partition.
  ~Consumer() {
    for (const auto& [id, kind] : wanted_) table_.Deregister(id, kind);
    if (id_) ring_.freeConsumerID(id_);
    TermAPICtr(&table_, &ring_);
  }
  Consumer(const Consumer&) = delete;
  Consumer& operator=(const Consumer&) = delete;
  bool ok() const { return result_ == 0 && id_ != nullptr; }
  // As a statistic asks for records: kind 1 before the call, 2 after it, 3 both.
  void want(int eventId, unsigned long kind = CHookCont::Both) {
    table_.Register(eventId, kind);
    wanted_.emplace_back(eventId, kind);
  }
  CHookCont& table() { return table_; }
  // Records this consumer lost, whichever process could not write them; takes no lock.
  std::uint64_t lost() { return ring_.getLostCount(id_); }
  // A record holds the fields of its row in records.h, no more and no fewer: a hook that writes a field the
  // row does not name shifts every field after it in the decoder.
  static void expectFitsItsRow(const Record& r) {
    const apictr::records::Row* row = apictr::records::rowOf(r.rec.hookId);
    ASSERT_NE(row, nullptr) << r.text;
    const std::size_t header = r.rec.afterCall ? 6 : 5;
    const auto [least, most] = apictr::records::writtenFields(*row, r.rec.afterCall != 0, r.rec.status == 0);
    const auto fields = static_cast<std::size_t>(std::count(r.text.begin(), r.text.end(), kRS)) + 1;
    EXPECT_GE(fields, header + least) << row->name << ": " << r.text;
    EXPECT_LE(fields, header + most) << row->name << ": " << r.text;
  }
  // Every record added since the last call, decoded.
  std::vector<Record> take() {
    std::vector<Record> out;
    std::string text;
    while (ring_.getAPIdata(id_, &text) == spoolAdded) {
      out.emplace_back();
      out.back().text = text;
      out.back().rec.DecodeSpoolRec(std::string_view(out.back().text), true);
      expectFitsItsRow(out.back());
    }
    return out;
  }

 private:
  int result_ = -1;
  CHookCont table_;
  CSpool ring_;
  void* id_ = nullptr;
  std::vector<std::pair<int, unsigned long>> wanted_;
};

// The records of one event and side.
inline std::vector<const Record*> of(const std::vector<Record>& all, std::uint32_t id, int side) {
  std::vector<const Record*> out;
  for (const auto& r : all)
    if (r.rec.hookId == id && static_cast<int>(r.rec.afterCall) == side) out.push_back(&r);
  return out;
}
}  // namespace apimntest
