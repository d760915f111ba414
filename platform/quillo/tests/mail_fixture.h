// A server's data directory (Alpha) with the runtime started on it, people with mail files, and readers for
// mailboxes, mail files, the routing log and the mail statistics.
#pragma once
#include <gtest/gtest.h>
#include <quillo/nquillo.h>
#include <quillo/qadmin.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <typeinfo>
#include <vector>

#include "mail/mail.h"
#include "testing/fixture.h"

namespace mailtest {

inline constexpr const char* kAlpha = "CN=Alpha/O=Test";
inline constexpr const char* kBeta = "CN=Beta/O=Test";

// One document: its note id and every item as text (values joined by "; ").
struct Doc {
  QNOTEID id = 0;
  std::map<std::string, std::string> items;
  std::string operator[](const std::string& name) const {
    auto it = items.find(name);
    return it == items.end() ? std::string() : it->second;
  }
  bool has(const std::string& name) const { return items.count(name) != 0; }
};

class MailTest : public hvtest::RootTest {
 protected:
  // Alpha's data directory is copied from a template that each fixture class builds once, since making a
  // server and its people costs far more than a copy.
  void SetUp() override {
    hvtest::RootTest::SetUp();
    ::setenv("QUILLO_NO_EXTENSIONS", "1", 1);
    std::string templ = templateData();
    ASSERT_FALSE(templ.empty());
    std::string home = rootPath() + "/servers/Alpha";
    data_ = home + "/data";
    names_ = data_ + "/names.qsf";
    ini_ = home + "/quillo.ini";
    std::filesystem::create_directories(home);
    std::filesystem::copy(templ, data_, std::filesystem::copy_options::recursive);
    {
      std::ofstream out(ini_);
      out << "[Quillo]\nDirectory=" << data_ << "\nServerName=" << kAlpha << "\nNAMES=names\n";
      for (const auto& [k, v] : settings()) out << k << "=" << v << "\n";
    }
    ASSERT_EQ(qcRuntimeInit(ini_.c_str()), 0);
  }
  void TearDown() override {
    qcRuntimeTerm();
    hvtest::RootTest::TearDown();
  }

  // Further settings of Alpha's settings file.
  virtual std::vector<std::pair<std::string, std::string>> settings() { return {}; }
  // Fills the template's data directory (people, groups, mail files), the runtime started on it.
  virtual void populate() {}

  std::string makeServer(const std::string& root, const std::string& name,
                         std::vector<std::pair<std::string, std::string>> extra) {
    quillo::admin::ServerOptions o;
    o.settings = std::move(extra);
    std::string ini;
    EXPECT_EQ(quillo::admin::MakeServer(root, name, o, &ini), 0);
    return ini;
  }

  // A person of Alpha's address book; a mail file is made when the person's mail server is Alpha.
  void person(const std::string& name, const std::string& inet, const std::string& server,
              const std::string& mailFile, bool makeFile = true) {
    ASSERT_EQ(quillo::admin::AddPerson(names_, name, "", inet, server, mailFile, ""), 0);
    if (makeFile) {
      ASSERT_EQ(quillo::admin::CreateMailFile(data_ + "/" + mailFile + ".qsf", name), 0);
    }
  }

  // A message waiting in a mailbox of Alpha.
  QNOTEID deposit(const quillo::admin::Items& items, const std::string& box = "mail.box") {
    QNOTEID id = 0;
    EXPECT_EQ(quillo::admin::WriteDocument(data_ + "/" + box, "Memo", items, &id), 0);
    return id;
  }

  static quillo::admin::ItemValue T(const std::string& t) { return quillo::admin::ItemValue::text(t); }
  static quillo::admin::ItemValue L(const std::vector<std::string>& t) {
    return quillo::admin::ItemValue::textList(t);
  }

  quillo::mail::PassResult pass(const TIMEDATE* now = nullptr) {
    quillo::mail::PassOptions o;
    o.now = now;
    quillo::mail::PassResult r;
    EXPECT_EQ(quillo::mail::routerPass(o, &r), 0);
    return r;
  }

  static QSTATUS collect(void* ctx, const QSEARCHMATCH* m, const void*) {
    static_cast<std::vector<QNOTEID>*>(ctx)->push_back(m->noteId);
    return 0;
  }
  static QSTATUS itemName(uint16_t, uint16_t, const char* name, uint16_t len, const void*, uint32_t,
                          void* ctx) {
    static_cast<std::vector<std::string>*>(ctx)->emplace_back(name, len);
    return 0;
  }

  // The documents of a database (a path below Alpha's data directory or a full path), in note id order.
  std::vector<Doc> docs(const std::string& db) {
    std::string path = db.front() == '/' ? db : data_ + "/" + db;
    std::vector<Doc> out;
    QDBHANDLE h = 0;
    if (QSFDbOpen(path.c_str(), &h)) return out;
    std::vector<QNOTEID> ids;
    EXPECT_EQ(QSFSearch(h, 0, nullptr, 0, QNOTE_CLASS_DOCUMENT, nullptr, collect, &ids, nullptr), 0);
    for (QNOTEID id : ids) {
      QNOTEHANDLE n = 0;
      if (QSFNoteOpen(h, id, 0, &n)) continue;
      Doc d;
      d.id = id;
      std::vector<std::string> names;
      QSFItemScan(n, itemName, &names);
      std::vector<char> buf(65535);
      for (const auto& name : names) {
        uint16_t len =
            QSFItemConvertToText(n, name.c_str(), buf.data(), static_cast<uint16_t>(buf.size()), 0);
        d.items[name] = std::string(buf.data(), len);
      }
      QSFnoteClose(n);
      out.push_back(std::move(d));
    }
    QSFDbClose(h);
    return out;
  }

  // The documents of a database whose item equals the value.
  std::vector<Doc> docsWhere(const std::string& db, const std::string& item, const std::string& value) {
    std::vector<Doc> out;
    for (auto& d : docs(db))
      if (d[item] == value) out.push_back(std::move(d));
    return out;
  }

  std::vector<std::string> routingLog() {
    std::vector<std::string> lines;
    for (const auto& d : docsWhere("log.qsf", "Form", "Mail Routing")) {
      std::string all = d["EventList"];
      for (size_t b = 0; b < all.size();) {
        size_t e = all.find("; ", b);
        lines.push_back(all.substr(b, e == std::string::npos ? std::string::npos : e - b));
        if (e == std::string::npos) break;
        b = e + 2;
      }
    }
    return lines;
  }
  bool logged(const std::string& text) {
    for (const auto& l : routingLog())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

  static QSTATUS statValue(void* ctx, const char*, const char*, uint16_t, const void* v) {
    std::memcpy(ctx, v, sizeof(uint32_t));
    return 0;
  }
  uint32_t stat(const char* name) {
    uint32_t v = 0;
    StatTraverse("Mail", name, statValue, &v);
    return v;
  }

  std::string ini_, data_, names_;

 private:
  struct Templates {
    std::map<std::string, std::string> dirs;  // fixture class -> template root
    ~Templates() {
      std::error_code ec;
      for (const auto& [k, d] : dirs) std::filesystem::remove_all(d, ec);
    }
  };

  std::string templateData() {
    static Templates templates;
    std::string& root = templates.dirs[typeid(*this).name()];
    if (root.empty()) {
      char pattern[] = "/tmp/mailtemplXXXXXX";
      if (!::mkdtemp(pattern)) return {};
      root = pattern;
      std::string ini = makeServer(root, kAlpha, {});
      data_ = root + "/Alpha/data";
      names_ = data_ + "/names.qsf";
      if (qcRuntimeInit(ini.c_str())) return {};
      populate();
      qcRuntimeTerm();
      if (::testing::Test::HasFatalFailure()) return {};
    }
    return root + "/Alpha/data";
  }
};

}  // namespace mailtest
