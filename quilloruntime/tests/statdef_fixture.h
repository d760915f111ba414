// A machine root with a session, the statistic-definition database and the statistics database made from
// the suite's designs, and readers of what the databases hold.
#pragma once
#include <gtest/gtest.h>
#include <quillo/nquillo.h>
#include <quillo/ocppq801.h>
#include <quillo/qadmin.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "hvnrt/hvtext.h"
#include "testing/nativeroot.h"

namespace statdeftest {

namespace qa = quillo::admin;

inline constexpr const char* kDefsPath = "halvern/hvpmstat.qsf";
inline constexpr const char* kStatsPath = "halvern/hvstats.qsf";

inline std::string sourceFile(const std::string& relative) {
  return hvtest::sourceFile(relative);
}

inline nlohmann::json design(const std::string& name) {
  std::ifstream in(sourceFile("setup/designs/" + name + ".json"));
  return nlohmann::json::parse(in);
}

// One stored item: its type and its values as native texts (numbers in their shortest form).
struct StoredItem {
  WORD type = 0;
  WORD flags = 0;
  std::vector<std::string> texts;
  std::vector<double> numbers;
};

// One stored document: its items in the order the note holds them.
struct StoredDoc {
  QNOTEID id = 0;
  std::vector<std::string> order;
  std::map<std::string, StoredItem> items;
  const StoredItem& at(const std::string& name) const { return items.at(name); }
  std::vector<std::string> texts(const std::string& name) const {
    auto it = items.find(name);
    return it == items.end() ? std::vector<std::string>{} : it->second.texts;
  }
};

// A compiled formula where a list is expected: the platform cannot render it as texts, so a document that
// holds it cannot be read.
class FormulaValue : public OQItemValue {
 public:
  WORD GetItemType() const override { return QTYPE_FORMULA; }
  std::vector<uint8_t> Encode() const override { return {1, 2, 3, 4}; }
  OQSTATUS Decode(WORD, const uint8_t*, size_t) override { return 0; }
};

class StatDefTest : public nrttest::QuilloSessionTest {
 protected:
  void SetUp() override {
    nrttest::QuilloSessionTest::SetUp();
    if (HasFatalFailure()) return;
    std::filesystem::create_directories(data_ + "/halvern");
    ASSERT_EQ(qa::CreateDatabase(data_ + "/" + kDefsPath, "HV Statistic Definitions",
                                 sourceFile("setup/designs/hvpmstat.json")),
              0u);
    ASSERT_EQ(qa::CreateDatabase(data_ + "/" + kStatsPath, "HV Statistics",
                                 sourceFile("setup/designs/hvstats.json")),
              0u);
  }

  // A database of the data directory through the session, open; options 0x0004 open it read-only.
  OQDatabase open(const char* relative, DWORD options = 0) {
    OQDatabase db;
    EXPECT_EQ(session_.GetDatabase(db, OQString(relative), OQString("")), 0u);
    EXPECT_EQ(db.Open(options), 0u);
    return db;
  }

  // An item value of a fixture document, of the kind the suite's writers store: a text list or a number list.
  struct Value {
    std::vector<std::string> texts;
    std::vector<double> numbers;
    bool number = false;
  };
  static Value texts(std::vector<std::string> t) { return Value{std::move(t), {}, false}; }
  static Value numbers(std::vector<double> n) { return Value{{}, std::move(n), true}; }
  using Items = std::vector<std::pair<std::string, Value>>;

  // The items into an open document (not saved), each replacing an item of its name.
  static void put(OQDocument& doc, const Items& items) {
    for (const auto& [name, value] : items) {
      if (value.number) {
        OQNumbers n;
        for (double d : value.numbers) n.Append(d);
        EXPECT_EQ(doc.CreateItem(OQString(name), n, 8, 0x20000), 0u) << name;
      } else {
        OQText t;
        for (const std::string& e : value.texts) t.Append(hvnrt_text::platformOf(e));
        EXPECT_EQ(doc.CreateItem(OQString(name), t, 8, 0x20000), 0u) << name;
      }
    }
  }

  // A document written through the object interface, as setup and the store write theirs.
  QNOTEID write(const char* relative, const std::string& form, const Items& items) {
    OQDatabase db = open(relative);
    OQDocument doc;
    EXPECT_EQ(db.CreateDocument(doc, OQString(hvnrt_text::platformOf(form))), 0u);
    put(doc, items);
    EXPECT_EQ(doc.Save(0), 0u);
    return doc.GetNoteID();
  }

  // An API counter document as setup writes it.
  QNOTEID addCounter(const std::string& name, double reference) {
    return write(kDefsPath, "API Counter Definition",
                 {{"APICntDesc", texts({name})}, {"APICntRef", numbers({reference})}});
  }

  static StoredDoc read(OQDocument& doc) {
    StoredDoc out;
    out.id = doc.GetNoteID();
    OQItemArray items;
    EXPECT_EQ(doc.GetItems(0xFFFFFFFFu, items), 0u);
    for (DWORD i = 0; i < items.GetCount(); ++i) {
      OQString name;
      items[i].GetName(name);
      StoredItem item;
      item.type = items[i].GetType();
      item.flags = items[i].GetFlags();
      if (item.type == QTYPE_NUMBER_RANGE) {
        OQNumbers numbers;
        items[i].GetValue(numbers);
        for (DWORD k = 0; k < numbers.GetCount(); ++k) {
          double v = 0;
          numbers.GetEntry(k, v);
          item.numbers.push_back(v);
        }
      } else if (item.type == QTYPE_TEXT_LIST) {
        OQText text;
        items[i].GetValue(text);
        for (DWORD k = 0; k < text.GetCount(); ++k) {
          OQString entry;
          text.GetEntry(k, entry);
          item.texts.push_back(hvnrt_text::nativeOf(entry));
        }
      }
      out.order.push_back(name.str());
      out.items[name.str()] = item;
    }
    return out;
  }

  // Every document of a form, in note-id order.
  std::vector<StoredDoc> documents(const char* relative, const std::string& form) {
    OQDatabase db = open(relative);
    OQNoteArray notes;
    const OQSTATUS found = db.Search(OQString("SELECT Form = \"" + form + "\""), notes);
    EXPECT_TRUE(found == 0 || found == OQ_WARN_NO_MATCH) << found;
    std::vector<StoredDoc> out;
    for (DWORD i = 0; i < notes.GetCount(); ++i) {
      OQDocument doc;
      EXPECT_EQ(db.GetDocument(notes[i].GetNoteID(), doc), 0u);
      EXPECT_EQ(doc.Open(), 0u);
      out.push_back(read(doc));
    }
    return out;
  }
};

}  // namespace statdeftest
