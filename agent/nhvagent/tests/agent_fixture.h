// A machine root for the agent's units: the platform runtime on a data directory, the agent's settings for
// server Alpha/Acme in the registry, the suite's databases made from their designs, and helpers that write
// documents and read the server log.
#pragma once
#include <gtest/gtest.h>
#include <quillo/nquillo.h>
#include <quillo/qadmin.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "agent.h"
#include "hvrt/hvparam.h"
#include "os/env.h"
#include "params.h"
#include "quillo_fixture.h"

namespace agenttest {

// The repository from HALVERN_SOURCE, else from where this header lies (agent/nhvagent/tests).
inline std::string sourceFile(const std::string& relative) {
  const char* source = std::getenv("HALVERN_SOURCE");
  std::filesystem::path root = source && *source ? std::filesystem::path(source)
                                                 : std::filesystem::path(__FILE__).parent_path() / "../../..";
  return (root / relative).lexically_normal().string();
}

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

class AgentTest : public nrttest::QuilloTest {
 protected:
  void SetUp() override {
    extraSettings_.push_back({"TaskIdleYield", "1"});
    nrttest::QuilloTest::SetUp();
    if (HasFatalFailure()) return;
    SetSolution(HV_COMPONENT_MONITOR, 1);
    ASSERT_EQ(SetParamStringEx("Server Name", "Alpha/Acme", "Quillo", HV_COMPONENT_BREVANT), 1);
    ASSERT_EQ(SetParamStringEx("Data Directory", data_.c_str(), "Quillo", HV_COMPONENT_BREVANT), 1);
    requestAgentStop(false);
    resetParameterPrecedence();
  }
  void TearDown() override {
    requestAgentStop(false);
    publishAgentSettings(std::make_shared<const AgentSettings>());
    nrttest::QuilloTest::TearDown();
  }

  // A database of the data directory made from one of the suite's designs (setup/designs/<design>.json).
  void createDb(const std::string& path, const std::string& design, const std::string& title = "") {
    ASSERT_EQ(quillo::admin::CreateDatabase(data_ + "/" + path, title.empty() ? path : title,
                                            sourceFile("setup/designs/" + design + ".json")),
              0u)
        << path;
  }

  // Writes a new document; its note id.
  QNOTEID addDoc(const std::string& path, const std::vector<Item>& items) {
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
  void updateDoc(const std::string& path, QNOTEID id, const std::vector<Item>& items) {
    QDBHANDLE db = 0;
    ASSERT_EQ(QSFDbOpen(path.c_str(), &db), 0) << path;
    QNOTEHANDLE n = 0;
    ASSERT_EQ(QSFNoteOpen(db, id, 0, &n), 0);
    writeItems(n, items);
    EXPECT_EQ(QSFNoteUpdate(n, 0), 0);
    QSFnoteClose(n);
    QSFDbClose(db);
  }
  void deleteDoc(const std::string& path, QNOTEID id) {
    QDBHANDLE db = 0;
    ASSERT_EQ(QSFDbOpen(path.c_str(), &db), 0) << path;
    EXPECT_EQ(QSFNoteDelete(db, id, 0), 0);
    QSFDbClose(db);
  }

  // The server log's entries without their time stamps, oldest first.
  std::vector<std::string> logLines() {
    std::vector<std::string> out;
    for (const std::string& e : serverLog()) out.push_back(e.size() > 23 ? e.substr(23) : e);
    return out;
  }
  int logCount(const std::string& line) {
    int n = 0;
    for (const std::string& l : logLines())
      if (l == line) ++n;
    return n;
  }
  bool logHas(const std::string& part) {
    for (const std::string& l : logLines())
      if (l.find(part) != std::string::npos) return true;
    return false;
  }

 private:
  static void writeItems(QNOTEHANDLE n, const std::vector<Item>& items) {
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
};

}  // namespace agenttest
