// A data directory with the statistics database made from the suite's design, the service's state reset for
// this server, and readers of the status log, the reports and the published statistics.
#pragma once
#include <gtest/gtest.h>
#include <quillo/qadmin.h>
#include <quillo/qnames.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "hvrt/hvparam.h"
#include "hvstats_internal.h"
#include "os/env.h"
#include "testing/quillo.h"

namespace statstest {
namespace qa = quillo::admin;
using namespace hvstats_detail;
using hvtest::serverLog;

inline constexpr const char* kSelf = "Alpha/Acme";  // the abbreviated identity of the fixture's settings

// The time is taken by value, so the caller's copy stays as it was. Negative seconds go back:
// shifted(t, -86400) is one day before t.
inline TIMEDATE shifted(TIMEDATE t, int seconds) {
  qcTimeShift(&t, seconds, 0, 0, 0, 0, 0);
  return t;
}

// A text that does not parse fails the test without ending it, so the caller still gets a time
// back and runs on.
inline TIMEDATE at(const std::string& text) {
  TIMEDATE t{};
  EXPECT_TRUE(parseTime(text, t)) << text;
  return t;
}

// An empty server stands for a record that has no ServerName item at all.
struct StatusRecord {
  std::string server, status;
  TIMEDATE time;
};

// The runtime started on <data>/quillo.ini of the server CN=Alpha/O=Acme, the suite's settings unpartitioned.
class StatsTest : public hvtest::GroupwareRootTest {
 protected:
  StatsTest() {
    options_.server = "CN=Alpha/O=Acme";
    options_.iniInData = true;
  }
  void prepareRoot() override { os::env::set("HVQUILLOPARTITION", "0"); }
  void SetUp() override {
    GroupwareRootTest::SetUp();
    // A fatal failure in the base SetUp returns from that function alone; without this check the
    // lines below would run on a runtime that did not start.
    if (HasFatalFailure()) return;
    ensureLocks();
    State& s = state();
    s.dataDirectory = data_;
    s.serverName = kSelf;
    s.statusDatabase = 0;
    s.interval = 1;
    s.enabled = 1;
    s.running = 1;
    s.calculationDue = 0;
    s.calculationActive = 0;
    // The text has a time of day but no date; the call to ComputeNextCalculationTime below needs
    // it in place first.
    s.configuredCalculationTime = s.nextCalculationTime = at("11:45 PM");
    s.lastCalculationTime = TIMEDATE{};
    ComputeNextCalculationTime(0);  // dated, as the service keeps it
    createDb(kStatsDb);
  }

  // The old file is removed first, so a second call within a test starts again from an empty
  // database. A fatal failure here leaves this helper but not the test that called it.
  void createDb(const char* file) {
    const std::string path = data_ + "/" + file;
    std::filesystem::remove(path);
    // The name is compared as text, not by pointer. Anything but kStatusDb gets the hvstats
    // design.
    const char* design = std::string(file) == kStatusDb ? "hvstatus" : "hvstats";
    ASSERT_EQ(qa::CreateDatabase(path, file, hvtest::designFile(design)), 0) << path;
  }

  void writeStatus(const StatusRecord& r, const char* file = kStatsDb) {
    qa::Items items = {{"Form", qa::ItemValue::text("Server Status Log")},
                       {"StatusTime", qa::ItemValue::time(r.time)},
                       {"Status", qa::ItemValue::text(r.status)}};
    // Leaving the item out differs from storing an empty text: documents() then returns a map
    // without the key "ServerName".
    if (!r.server.empty()) items.push_back({"ServerName", qa::ItemValue::text(r.server)});
    ASSERT_EQ(qa::WriteDocument(data_ + "/" + file, "Server Status Log", items), 0);
  }

  // The caller chooses the daily value; the other four periods get fixed values that differ from
  // each other, so a reader taking the wrong one of them is noticed.
  void writeReport(const std::string& server, const TIMEDATE& when, double daily) {
    qa::Items items = {{"Form", qa::ItemValue::text("Statistics Report")},
                       {"Availability.Time", qa::ItemValue::time(when)},
                       {"Availability.Daily", qa::ItemValue::number(daily)},
                       {"Availability.Weekly", qa::ItemValue::number(0.5)},
                       {"Availability.Monthly", qa::ItemValue::number(0.6)},
                       {"Availability.Quarterly", qa::ItemValue::number(0.7)},
                       {"Availability.Yearly", qa::ItemValue::number(0.8)}};
    // Reports name their server in "Server.Name", with a dot, while status records use
    // "ServerName".
    if (!server.empty()) items.push_back({"Server.Name", qa::ItemValue::text(server)});
    ASSERT_EQ(qa::WriteDocument(data_ + "/" + kStatsDb, "Statistics Report", items), 0);
  }

  // Every document of a database with the given form: its items' texts.
  std::vector<std::map<std::string, std::string>> documents(const char* file, const std::string& form) {
    std::vector<std::map<std::string, std::string>> out;
    QDBHANDLE db = 0;
    // A database that cannot be opened gives an empty list, the same result as one without
    // matching documents.
    if (QSFDbOpen((data_ + "/" + file).c_str(), &db)) return out;
    QHANDLE table = 0;
    TIMEDATE since{0, 1}, end{};
    if (qcDbChangedIdTable(db, QNOTE_CLASS_DOCUMENT, &since, &table, &end) == 0) {
      QNOTEID id = 0;
      // The first call starts the walk through the table; clearing first after each round makes
      // the later calls go on from id.
      for (QBOOL first = 1; qcIdTableNext(table, first, &id); first = 0) {
        QNOTEHANDLE n = 0;
        // An ID with its top bit set is skipped before any open, and so is a note that fails to
        // open; neither leaves a handle to close.
        if ((id & 0x80000000u) || QSFNoteOpen(db, id, 0, &n)) continue;
        std::map<std::string, std::string> d;
        for (const char* item : {"Form", "ServerName", "StatusTime", "Status", "Server.Name",
                                 "Availability.Time", "Availability.Daily", "Availability.Weekly",
                                 "Availability.Monthly", "Availability.Quarterly", "Availability.Yearly"}) {
          char buf[256] = "";
          std::uint16_t len = QSFItemConvertToText(n, item, buf, sizeof buf, 0);
          // An item without text gets no entry, so look it up with find() or expect operator[] to
          // add an empty one.
          if (len) d[item] = std::string(buf, len);
        }
        if (d["Form"] == form) out.push_back(d);
        QSFnoteClose(n);
      }
      qcMemFree(table);
    }
    QSFDbClose(db);
    return out;
  }

  // The published statistics of the facility "Availability" as text, by name.
  static std::map<std::string, std::string> published() {
    std::map<std::string, std::string> out;
    // The callback captures nothing, so that it converts to a plain function pointer; the result
    // map travels through ctx instead.
    StatTraverse(
        "Availability", nullptr,
        [](void* ctx, const char* facility, const char* name, uint16_t type, const void* value) -> QSTATUS {
          char n[128] = "", v[256] = "";
          StatToText(facility, name, type, value, n, sizeof n, v, sizeof v);
          (*static_cast<std::map<std::string, std::string>*>(ctx))[n] = v;
          return 0;
        },
        &out);
    return out;
  }

  // The buffer starts empty and the call's result is ignored; tests wait for a setting to appear
  // by polling until this text is no longer empty.
  static std::string setting(const char* key) {
    char text[257] = "";
    GetParamString(key, text, kSection);
    return text;
  }
};

}  // namespace statstest
