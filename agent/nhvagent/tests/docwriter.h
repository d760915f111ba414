// Documents written item by item through the C interface, for the agent's tests: texts, numbers, text lists
// and times of day; and what a database holds afterwards.
#pragma once
#include <gtest/gtest.h>
#include <quillo/nquillo.h>
#include <quillo/qnames.h>

#include <cstdint>
#include <string>
#include <vector>

#include "testing/quillo.h"

namespace agenttest {

// Item values of a document to write: a text, a number, or a text list ("a;b").
struct Item {
  enum Kind { Text, Number, List, Time } kind;
  std::string name;
  std::string text;
  double number = 0;
};
inline Item text(const std::string& name, const std::string& value) {
  return {Item::Text, name, value, 0};
}
inline Item number(const std::string& name, double value) {
  return {Item::Number, name, "", value};
}
inline Item list(const std::string& name, const std::string& entries) {
  return {Item::List, name, entries, 0};
}
// A time item from its text ("08:00:00 AM" is a time of day without a date).
inline Item timeItem(const std::string& name, const std::string& value) {
  return {Item::Time, name, value, 0};
}

// The items into an open note, each replacing an item of its name.
inline void writeItems(QNOTEHANDLE n, const std::vector<Item>& items) {
  for (const Item& i : items) {
    QSFItemDelete(n, i.name.c_str(), 0xFFFF);
    if (i.kind == Item::Text) {
      EXPECT_EQ(QSFItemSetText(n, i.name.c_str(), i.text.c_str(), 0xFFFF), 0) << i.name;
    } else if (i.kind == Item::Time) {
      TIMEDATE td{};
      std::string copy = i.text;
      char* p = copy.data();
      EXPECT_EQ(ConvertTextToTIMEDATE(nullptr, nullptr, &p, static_cast<uint16_t>(copy.size()), &td), 0)
          << i.text;
      EXPECT_EQ(QSFItemSetTime(n, i.name.c_str(), &td), 0) << i.name;
    } else if (i.kind == Item::Number) {
      EXPECT_EQ(QSFItemSetNumber(n, i.name.c_str(), &i.number), 0) << i.name;
    } else {
      std::vector<std::string> entries;
      std::size_t start = 0;
      for (;;) {
        std::size_t end = i.text.find(';', start);
        entries.push_back(i.text.substr(start, end == std::string::npos ? end : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
      }
      EXPECT_EQ(QSFItemCreateTextList(n, i.name.c_str(), entries[0].c_str(), 0xFFFF), 0) << i.name;
      for (std::size_t k = 1; k < entries.size(); ++k)
        QSFItemAppendTextList(n, i.name.c_str(), entries[k].c_str(), 0xFFFF, 1);
    }
  }
}

// Writes a new document into the database at path; its note id.
inline QNOTEID addDoc(const std::string& path, const std::vector<Item>& items) {
  QDBHANDLE db = 0;
  EXPECT_EQ(QSFDbOpen(path.c_str(), &db), 0) << path;
  QNOTEHANDLE n = 0;
  EXPECT_EQ(QSFNoteCreate(db, &n), 0);
  writeItems(n, items);
  EXPECT_EQ(QSFNoteUpdate(n, 0), 0);
  QNOTEID id = 0;
  qcNoteHeaderGet(n, 1, &id);
  QSFnoteClose(n);
  QSFDbClose(db);
  return id;
}

inline void updateDoc(const std::string& path, QNOTEID id, const std::vector<Item>& items) {
  QDBHANDLE db = 0;
  ASSERT_EQ(QSFDbOpen(path.c_str(), &db), 0) << path;
  QNOTEHANDLE n = 0;
  ASSERT_EQ(QSFNoteOpen(db, id, 0, &n), 0);
  writeItems(n, items);
  EXPECT_EQ(QSFNoteUpdate(n, 0), 0);
  QSFnoteClose(n);
  QSFDbClose(db);
}

inline void deleteDoc(const std::string& path, QNOTEID id) {
  QDBHANDLE db = 0;
  ASSERT_EQ(QSFDbOpen(path.c_str(), &db), 0) << path;
  EXPECT_EQ(QSFNoteDelete(db, id, 0), 0);
  QSFDbClose(db);
}

// The live documents of a database.
inline int documentCount(const std::string& db) {
  int n = 0;
  hvtest::forEachDoc(db, [&](QNOTEHANDLE) { ++n; });
  return n;
}

// A name's level in a database's access list; 0xFFFF when the list cannot be read.
inline std::uint16_t aclLevel(const std::string& db, const char* name) {
  QDBHANDLE h = 0;
  std::uint16_t level = 0xFFFF;
  if (QSFDbOpen(db.c_str(), &h)) return level;
  QHANDLE acl = 0;
  if (DbReadACL(h, &acl) == 0) {
    qcAclNameLevel(acl, name, &level);
    qcMemFree(acl);
  }
  QSFDbClose(h);
  return level;
}

}  // namespace agenttest
