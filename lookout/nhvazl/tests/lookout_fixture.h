// A Lookout database made from the suite's design in a test's data directory, a session of the object
// interface on it (throwing on every error, as in the task), and readers and writers of its documents.
#pragma once
#include <gtest/gtest.h>
#include <quillo/ocppq801.h>
#include <quillo/qadmin.h>
#include <quillo/qnames.h>

#include <filesystem>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "hvnrt/hvquillo.h"
#include "responsetime.h"
#include "serverlist.h"
#include "testing/quillo.h"
#include "zlglobal.h"

namespace lookouttest {

// A number or a text item.
struct Item {
  std::string name;
  std::variant<double, std::string> value;
};

// Each helper opens the database, does one job and closes it again, so no handle stays open
// between calls. Documents are passed around by note id alone, and a later read fetches the
// document afresh.
class LookoutDbTest : public hvtest::GroupwareRootTest {
 protected:
  LookoutDbTest() { options_.start = hvtest::GroupwareOptions::Start::Session; }
  void SetUp() override {
    hvtest::GroupwareRootTest::SetUp();
    // A fatal assertion in the base set-up returns only from that function, so without this check
    // the steps below would run on a half-built root.
    if (HasFatalFailure()) return;
    // This state belongs to the process, not to the fixture object, so what an earlier test left
    // there has to go before this one starts.
    lookout_detail::ResetLog();
    lookout_detail::ResetDatabaseDirectories();
    ResetTaskFlags();
    std::filesystem::create_directories(data_ + "/halvern");
    createLookoutDb();
    // Switched on last, once the database exists. The setting is global, so TearDown switches it
    // off before anything else.
    OQSetThrowAllErrorsGlobal(1);
  }
  void TearDown() override {
    OQSetThrowAllErrorsGlobal(0);
    lookout_detail::ResetDatabaseDirectories();
    lookout_detail::ResetLog();
    hvtest::GroupwareRootTest::TearDown();
  }

  void createLookoutDb() { create("hvazl.qsf", "HV Advanced Lookout", "hvazl"); }
  // SetUp does not call this; a test that needs the statistics database creates it itself.
  void createStatsDb() { create("hvstats.qsf", "HV Statistics", "hvstats"); }
  void create(const std::string& file, const std::string& title, const std::string& design) {
    std::string error;
    ASSERT_EQ(quillo::admin::CreateDatabase(data_ + "/halvern/" + file, title,
                                            hvtest::sourceFile("setup/designs/" + design + ".json"), &error),
              0u)
        << error;
  }

  OQDatabase db() {
    OQDatabase d;
    session_.GetDatabase(d, "halvern/hvazl.qsf");
    d.Open();
    return d;
  }
  QNOTEID addDoc(const std::string& form, const std::vector<Item>& items) {
    OQDatabase d = db();
    OQDocument doc;
    d.CreateDocument(doc, form.c_str());
    write(doc, items);
    doc.Save(0);
    // The id is taken after the save, which gives a new document its id, and before the close.
    QNOTEID id = doc.GetNoteID();
    doc.Close();
    d.Close();
    return id;
  }
  void updateDoc(QNOTEID id, const std::vector<Item>& items) {
    OQDatabase d = db();
    OQDocument doc;
    d.GetDocument(id, doc);
    doc.Open();
    write(doc, items);
    doc.Save(256);
    doc.Close();
    d.Close();
  }
  void deleteDoc(QNOTEID id) {
    OQDatabase d = db();
    d.DeleteDocument(id);
    d.Close();
  }
  // The documents of a form, as note ids.
  std::vector<QNOTEID> docsOf(const std::string& form) {
    // The form name goes into the formula as it stands, so it must not contain a double quote.
    OQDatabase d = db();
    OQNoteArray notes;
    d.Search(("SELECT Form = \"" + form + "\"").c_str(), notes);
    std::vector<QNOTEID> out;
    for (DWORD i = 0; i < notes.GetCount(); ++i) out.push_back(notes[i].GetNoteID());
    d.Close();
    return out;
  }
  // An item of a document: its text (values joined with ";") and, for a number item, its number.
  struct Read {
    bool present = false;
    bool number = false;
    std::string text;
    double value = 0;
  };
  // An item that is missing gives a Read with present false and the other fields at their
  // defaults, not a failure.
  Read item(QNOTEID id, const char* name) {
    OQDatabase d = db();
    OQDocument doc;
    d.GetDocument(id, doc);
    doc.Open();
    Read r;
    if (doc.HasItem(name)) {
      r.present = true;
      OQItem it;
      doc.GetItem(name, it);
      // The mask drops the low byte, so types that differ only there, such as 0x0300 and 0x0301,
      // compare alike.
      r.number = (it.GetType() & 0xFF00) == QTYPE_NUMBER;
      if (r.number) {
        it.GetNumber(r.value);
      } else {
        OQString t;
        it.GetText(t);
        r.text = t.str();
      }
    }
    doc.Close();
    d.Close();
    return r;
  }
  double number(QNOTEID id, const char* name) {
    Read r = item(id, name);
    // A missing or text item fails the test without ending it, and the caller goes on with 0.
    EXPECT_TRUE(r.present && r.number) << name;
    return r.value;
  }
  std::string textOf(QNOTEID id, const char* name) {
    Read r = item(id, name);
    EXPECT_TRUE(r.present && !r.number) << name;
    return r.text;
  }

  // Passing nullptr for active leaves the IsActive item out altogether, while "" writes it empty.
  QNOTEID serverDoc(const std::string& name, const char* active = "Active") {
    std::vector<Item> items = {{"Server_Name", name},  {"Status", std::string()}, {"Message", std::string()},
                               {"Current_State", 0.0}, {"Response_Time", 0.0},    {"Load_Index", 100.0}};
    if (active) items.push_back({"IsActive", std::string(active)});
    return addDoc("Server", items);
  }

 private:
  // Sets only the items listed and does not save; the caller does that.
  static void write(OQDocument& doc, const std::vector<Item>& items) {
    for (const Item& i : items) {
      if (const double* n = std::get_if<double>(&i.value))
        doc.ReplaceItemValue(i.name.c_str(), OQNumbers(*n));
      else
        doc.ReplaceItemValue(i.name.c_str(), OQText(std::get<std::string>(i.value).c_str()));
    }
  }
};

// Every published response-time statistic: name -> value.
inline std::map<std::string, double> published() {
  std::map<std::string, double> out;
  hvStatTraverse(
      ResponseTimeLogger::Facility().c_str(), nullptr,
      [](void* ctx, const char*, const char* name, std::uint16_t type, const void* value) -> QSTATUS {
        // The value is read as a double only under this type; other statistics are left out of the
        // map.
        if (type == STAT_TYPE_DOUBLE)
          (*static_cast<std::map<std::string, double>*>(ctx))[name] = *static_cast<const double*>(value);
        return 0;
      },
      &out);
  return out;
}

}  // namespace lookouttest
