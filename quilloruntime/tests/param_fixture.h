// A machine root whose server (Alpha/Acme) has a parameter database made from the suite's design, a session
// on it, and helpers that write parameter documents and read back what the database holds.
#pragma once
#include <gtest/gtest.h>
#include <quillo/nquillo.h>
#include <quillo/ocppq801.h>
#include <quillo/qadmin.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "hvnrt/nparamdb.h"
#include "os/env.h"
#include "testing/nativeroot.h"

namespace paramtest {

namespace qa = quillo::admin;

// Where the agent reads it: the data directory, no monitor directory being set.
inline constexpr const char* kDbPath = "hvparam.qsf";
inline constexpr const char* kSuiteKey = "Software\\Tarnwell\\Halvern";

inline std::string designFile() {
  return hvtest::designFile("hvparam");
}

// One document as the store holds it: each item's texts joined by ";", its type and flags, in item order.
struct StoredDoc {
  QNOTEID id = 0;
  std::vector<std::string> order;
  std::map<std::string, std::string> text;
  std::map<std::string, WORD> type, flags;
};

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) { os::env::set(name, value); }
  ~ScopedEnv() { os::env::unset(name_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
};

class ParamTest : public nrttest::QuilloRoot {
 protected:
  void SetUp() override {
    nrttest::QuilloRoot::SetUp();
    if (HasFatalFailure()) return;
    OQSetThrowAllErrorsGlobal(throwAll_);
    ASSERT_EQ(session_.Initialize(801, 0, nullptr, 1, ini_.c_str()), 0u);
    if (createDatabase_) createDatabase(kDbPath);
  }
  void TearDown() override {
    session_.Term();
    OQSetThrowAllErrorsGlobal(0);
    nrttest::QuilloRoot::TearDown();
  }

  void createDatabase(const std::string& relative) {
    std::filesystem::create_directories(std::filesystem::path(data_ + "/" + relative).parent_path());
    ASSERT_EQ(qa::CreateDatabase(data_ + "/" + relative, "HV Parameters", designFile()), 0) << designFile();
  }

  // A parameter document; an item left as nullopt is not written.
  QNOTEID addDoc(std::optional<std::string> server, std::optional<std::string> section,
                 std::optional<std::string> category, std::optional<std::string> parameter,
                 std::optional<std::string> value, const std::string& db = kDbPath) {
    qa::Items items;
    const std::pair<const char*, const std::optional<std::string>*> fields[] = {{"ServerName", &server},
                                                                                {"Section", &section},
                                                                                {"Category", &category},
                                                                                {"Parameter", &parameter},
                                                                                {"Value", &value}};
    for (const auto& [name, v] : fields)
      if (*v) items.push_back({name, qa::ItemValue::textList({**v})});
    QNOTEID id = 0;
    EXPECT_EQ(qa::WriteDocument(db, "Parameters Form", items, &id), 0);
    return id;
  }

  // Every document of the parameter database, in note-id order (raw platform texts).
  std::vector<StoredDoc> documents(const std::string& db = kDbPath) {
    std::vector<StoredDoc> out;
    QDBHANDLE h = 0;
    if (QSFDbOpen(db.c_str(), &h) != 0) {
      ADD_FAILURE() << "cannot open " << db;
      return out;
    }
    auto collect = [](void* ctx, const QSEARCHMATCH* m, const void*) -> QSTATUS {
      static_cast<std::vector<QNOTEID>*>(ctx)->push_back(m->noteId);
      return 0;
    };
    std::vector<QNOTEID> ids;
    QSFSearch(h, 0, nullptr, 0, QNOTE_CLASS_DOCUMENT, nullptr, collect, &ids, nullptr);
    for (QNOTEID id : ids) {
      QNOTEHANDLE n = 0;
      if (QSFNoteOpen(h, id, 0, &n) != 0) continue;
      StoredDoc d;
      d.id = id;
      auto scan = [](std::uint16_t, std::uint16_t flags, const char* name, std::uint16_t nameLen, const void*,
                     std::uint32_t, void* ctx) -> QSTATUS {
        auto* doc = static_cast<StoredDoc*>(ctx);
        std::string item(name, nameLen);
        doc->order.push_back(item);
        doc->flags[item] = flags;
        return 0;
      };
      QSFItemScan(n, scan, &d);
      for (const std::string& name : d.order) {
        WORD type = 0;
        QSFItemInfo(n, name.c_str(), 0xFFFF, nullptr, &type, nullptr, nullptr);
        d.type[name] = type;
        char text[1024] = {};
        std::uint16_t l = QSFItemConvertToText(n, name.c_str(), text, sizeof text, ';');
        d.text[name] = std::string(text, l);
      }
      QSFnoteClose(n);
      out.push_back(d);
    }
    QSFDbClose(h);
    return out;
  }

  bool throwAll_ = true;
  bool createDatabase_ = true;
};

}  // namespace paramtest
