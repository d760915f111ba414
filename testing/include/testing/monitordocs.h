// Trigger and command documents made with the suite's own designs: a database built from a design file of
// setup/designs, documents whose items take the kind that the form's design gives them (an item the form
// does not name fails the test), and a byte-exact picture of a document's items.
#pragma once
#include <gtest/gtest.h>
#include <quillo/nquillo.h>
#include <quillo/qadmin.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "hvrt/hvparam.h"
#include "testing/nativeroot.h"

namespace doctest {

namespace qa = quillo::admin;

inline std::string designFile(const std::string& name) {
  return hvtest::designFile(name);
}

// A value as a fixture gives it: a text (NUL bytes between the lines of a multi-line text), the entries of a
// text list, a number or a time.
using Value = std::variant<std::string, std::vector<std::string>, double, TIMEDATE>;
using Doc = std::vector<std::pair<std::string, Value>>;

// Items of a stored document: name -> (type, value bytes).
using Picture = std::map<std::string, std::pair<WORD, std::string>>;

inline TIMEDATE timeOf(const char* text) {
  TIMEDATE t{};
  char* p = const_cast<char*>(text);
  EXPECT_EQ(ConvertTextToTIMEDATE(nullptr, nullptr, &p, static_cast<uint16_t>(std::strlen(text)), &t), 0)
      << text;
  return t;
}

class DocTest : public nrttest::QuilloTest {
 protected:
  // Builds the database from the design and opens it.
  void openDb(const std::string& design, const std::string& file, const std::string& title) {
    path_ = file;
    ASSERT_EQ(qa::CreateDatabase(data_ + "/" + file, title, designFile(design)), 0) << designFile(design);
    ASSERT_EQ(QSFDbOpen(file.c_str(), &db_), 0);
    forms_.clear();
  }
  void TearDown() override {
    if (db_) QSFDbClose(db_);
    db_ = 0;
    nrttest::QuilloTest::TearDown();
  }

  // The items of a form as its design declares them: name -> kind ("text", "textlist", "number", "time").
  const std::map<std::string, std::string>& fields(const std::string& form) {
    auto found = forms_.find(form);
    if (found != forms_.end()) return found->second;
    auto& out = forms_[form];
    QNOTEID id = 0;
    EXPECT_EQ(QIFFindDesignNote(db_, form.c_str(), QNOTE_CLASS_FORM, &id), 0) << "no form " << form;
    QNOTEHANDLE n = 0;
    if (id && QSFNoteOpen(db_, id, 0, &n) == 0) {
      for (uint16_t i = 0, count = QSFItemGetTextListEntries(n, "$Fields"); i < count; ++i) {
        char buf[1024];
        std::string entry(buf, QSFItemGetTextListEntry(n, "$Fields", i, buf, sizeof buf));
        std::size_t tab = entry.find('\t');
        std::size_t tab2 = entry.find('\t', tab + 1);
        out[entry.substr(0, tab)] = entry.substr(tab + 1, tab2 - tab - 1);
      }
      QSFnoteClose(n);
    }
    return out;
  }

  // A document of the form, each item written with the kind the design gives it.
  QNOTEID write(const std::string& form, const Doc& items) {
    const auto& declared = fields(form);
    qa::Items out;
    for (const auto& [name, value] : items) {
      auto kind = declared.find(name);
      if (kind == declared.end()) {
        ADD_FAILURE() << "form " << form << " has no item " << name;
        continue;
      }
      const std::string& k = kind->second;
      if ((k == "text" || k == "any") && std::holds_alternative<std::string>(value)) {
        out.push_back({name, qa::ItemValue::text(std::get<std::string>(value))});
      } else if (k == "textlist" && std::holds_alternative<std::vector<std::string>>(value)) {
        out.push_back({name, qa::ItemValue::textList(std::get<std::vector<std::string>>(value))});
      } else if (k == "number" && std::holds_alternative<double>(value)) {
        out.push_back({name, qa::ItemValue::number(std::get<double>(value))});
      } else if (k == "time" && std::holds_alternative<TIMEDATE>(value)) {
        out.push_back({name, qa::ItemValue::time(std::get<TIMEDATE>(value))});
      } else {
        ADD_FAILURE() << "item " << name << " of form " << form << " is a " << k << " in its design";
      }
    }
    QNOTEID id = 0;
    EXPECT_EQ(qa::WriteDocument(data_ + "/" + path_, form, out, &id), 0);
    return id;
  }

  Picture picture(QNOTEID id) {
    QNOTEHANDLE n = 0;
    EXPECT_EQ(QSFNoteOpen(db_, id, 0, &n), 0);
    if (!n) return {};
    Picture out = hvtest::noteItems(n);
    QSFnoteClose(n);
    return out;
  }

  // The same items, byte for byte; the names of those lost or added are told.
  static void expectSameItems(const Picture& before, const Picture& after) {
    EXPECT_EQ(after, before);
    for (const auto& [name, item] : before)
      if (!after.count(name)) ADD_FAILURE() << "lost " << name;
    for (const auto& [name, item] : after)
      if (!before.count(name)) ADD_FAILURE() << "added " << name;
  }

  // Every item of a stored document other than the identity is one its form declares, of that kind.
  void expectDeclared(QNOTEID id, const std::string& form) {
    static const std::map<std::string, WORD> kCodes = {
        {"text", 0x0500}, {"textlist", 0x0501}, {"number", 0x0300}, {"time", 0x0400}};
    const auto& declared = fields(form);
    for (const auto& [name, item] : picture(id)) {
      if (name == "Form" || name == "UniqueID") continue;
      auto kind = declared.find(name);
      if (kind == declared.end()) {
        ADD_FAILURE() << "form " << form << " does not declare the written item " << name;
        continue;
      }
      auto code = kCodes.find(kind->second);
      ASSERT_NE(code, kCodes.end()) << name;
      EXPECT_EQ(item.first, code->second) << "kind of " << name << " in form " << form;
    }
  }

  // A text item as the platform keeps it (NUL bytes and all).
  std::string stored(QNOTEID id, const char* item) {
    QNOTEHANDLE n = 0;
    EXPECT_EQ(QSFNoteOpen(db_, id, 0, &n), 0);
    std::string text = platformText(n, item);
    QSFnoteClose(n);
    return text;
  }
  // Replaces a text item of a stored document.
  void setText(QNOTEID id, const char* item, const char* value) {
    QNOTEHANDLE n = 0;
    ASSERT_EQ(QSFNoteOpen(db_, id, 0, &n), 0);
    EXPECT_EQ(QSFItemSetText(n, item, value, 0xFFFF), 0);
    EXPECT_EQ(QSFNoteUpdate(n, 0), 0);
    QSFnoteClose(n);
  }
  bool has(QNOTEID id, const char* item) {
    QNOTEHANDLE n = 0;
    EXPECT_EQ(QSFNoteOpen(db_, id, 0, &n), 0);
    QBLOCKID block{}, value{};
    WORD type = 0;
    uint32_t len = 0;
    bool present =
        QSFItemInfo(n, item, static_cast<uint16_t>(std::strlen(item)), &block, &type, &value, &len) == 0;
    QSFnoteClose(n);
    return present;
  }
  std::vector<std::string> entries(QNOTEID id, const char* item) {
    std::vector<std::string> out;
    QNOTEHANDLE n = 0;
    EXPECT_EQ(QSFNoteOpen(db_, id, 0, &n), 0);
    for (uint16_t i = 0, count = QSFItemGetTextListEntries(n, item); i < count; ++i) {
      char buf[2048];
      out.emplace_back(buf, QSFItemGetTextListEntry(n, item, i, buf, sizeof buf));
    }
    QSFnoteClose(n);
    return out;
  }

  // A setting of section "User" of the monitor's component, where bracket variables are read.
  static void setVariable(const char* name, const char* value) {
    ASSERT_EQ(SetParamStringEx(name, value, "User", HV_COMPONENT_MONITOR), 1);
  }
  static std::string variable(const char* name) {
    char buf[257] = "";
    GetParamStringEx(name, buf, "User", HV_COMPONENT_MONITOR);
    return buf;
  }

  QDBHANDLE db_ = 0;
  std::string path_;
  std::map<std::string, std::map<std::string, std::string>> forms_;
};

}  // namespace doctest
