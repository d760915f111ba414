// The analyzer handler on 300 statistics, 200 charts and 100 reports. GetDefinitions after one changed chart,
// against one search for modified documents, one read of the changed document and joining the cached texts
// by hand (aim: at most 1.5); the handler's Init, against reading every definition document's items through
// the C interface (aim: at most 2). Prints the median of fifteen paired rounds of each.
#include <quillo/nquillo.h>
#include <quillo/ocppq801.h>
#include <quillo/qadmin.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "handlers/analyzerhandler.h"
#include "hvrt/hvparam.h"
#include "records/reportsdb.h"

namespace {
constexpr int kRounds = 15;

double seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Scan {
  std::size_t bytes = 0;
  std::vector<QNOTEID> ids;
};
QSTATUS collect(void* ctx, const QSEARCHMATCH* m, const void*) {
  static_cast<Scan*>(ctx)->ids.push_back(m->noteId);
  return 0;
}
QSTATUS item(std::uint16_t, std::uint16_t, const char*, std::uint16_t, const void*, std::uint32_t len,
             void* ctx) {
  static_cast<Scan*>(ctx)->bytes += len;
  return 0;
}
void readItems(QDBHANDLE db, QNOTEID id, Scan& scan) {
  QNOTEHANDLE n = 0;
  if (QSFNoteOpen(db, id, 0, &n) != 0) std::exit(1);
  QSFItemScan(n, item, &scan);
  QSFnoteClose(n);
}
QMEMHANDLE formula(const char* text) {
  QMEMHANDLE h = 0;
  std::uint16_t len = 0;
  QSTATUS err = 0;
  if (QSFFormulaCompile(nullptr, 0, text, static_cast<std::uint16_t>(std::strlen(text)), &h, &len, &err,
                        nullptr, nullptr, nullptr, nullptr) != 0)
    std::exit(1);
  return h;
}
}  // namespace

int main() {
  std::string tmpl = "/tmp/hvanalyzerbenchXXXXXX";
  const std::string dir = mkdtemp(tmpl.data());
  const std::string data = dir + "/data";
  std::filesystem::create_directories(data + "/halvern");
  std::filesystem::create_directories(dir + "/logs");
  setenv("HALVERN_ROOT", dir.c_str(), 1);
  setenv("QUILLO_NO_EXTENSIONS", "1", 1);
  setenv("HVQUILLOPARTITION", "0", 1);
  std::ofstream(data + "/quillo.ini") << "[Quillo]\nDirectory=" << data << "\nServerName=CN=Alpha/O=Acme\n";
  OQQuilloSession session;
  if (session.Initialize(801, 0, nullptr, 1, (data + "/quillo.ini").c_str()) != 0) return 1;
  SetParamStringEx("Logs Directory", (dir + "/logs").c_str(), "Logs", HV_COMPONENT_BREVANT);
  const std::string path = data + "/halvern/analyzer.qsf";
  if (quillo::admin::CreateDatabase(path, "HV Analyzer",
                                    std::string(HV_SOURCE_DIR) + "/setup/designs/analyzer.json") != 0)
    return 1;
  std::vector<QNOTEID> charts;
  {
    hvinfo::CIReportsDb db(session, std::string("halvern/analyzer.qsf"), std::string(), 0);
    std::vector<hvinfo::RptStatistic> stats;
    for (int i = 0; i < 300; ++i) {
      hvinfo::RptStatistic s;
      s.name = "Stat." + std::to_string(i);
      s.title = "Statistic " + std::to_string(i);
      s.serverNames = {"Alpha/Acme"};
      s.noteId = db.NewStatisticTemplate(s);
      stats.push_back(s);
    }
    std::vector<hvinfo::RptChart> made;
    for (int i = 0; i < 200; ++i) {
      hvinfo::RptChart c;
      c.name = "Chart " + std::to_string(i);
      c.leftStatistics = {stats[static_cast<std::size_t>(i)], stats[static_cast<std::size_t>(i + 100)]};
      c.noteId = db.NewChartTemplate(c);
      charts.push_back(c.noteId);
      made.push_back(c);
    }
    for (int i = 0; i < 100; ++i) {
      hvinfo::RptReport r;
      r.name = "Report " + std::to_string(i);
      r.charts = {made[static_cast<std::size_t>(i)], made[static_cast<std::size_t>(i + 100)]};
      db.NewReportTemplate(r);
    }
  }
  OQSetThrowAllErrorsGlobal(1);
  const std::string logPath = dir + "/logs/bench.log";
  QDBHANDLE db = 0;
  if (QSFDbOpen("halvern/analyzer.qsf", &db) != 0) return 1;

  // Init against reading every definition's items.
  std::vector<double> init, itemsRead;
  for (int round = 0; round < kRounds; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    hvinfo::HVAnalyzerMessage handler(session, nullptr);
    if (!handler.Init(logPath.c_str(), 0)) return 1;
    init.push_back(seconds(t0));
    t0 = std::chrono::steady_clock::now();
    Scan scan;
    QMEMHANDLE f = formula("SELECT Form = \"Statistic\" | Form = \"Chart\" | Form = \"Report\"");
    QSFSearch(db, f, nullptr, 0, QNOTE_CLASS_DOCUMENT, nullptr, collect, &scan, nullptr);
    qcMemFree(f);
    for (QNOTEID id : scan.ids) readItems(db, id, scan);
    itemsRead.push_back(seconds(t0));
    if (scan.ids.size() != 600) return 1;
  }

  // GetDefinitions after one changed chart against its hand-made equivalent.
  hvinfo::HVAnalyzerMessage handler(session, nullptr);
  if (!handler.Init(logPath.c_str(), 0)) return 1;
  OQDatabase odb;
  session.GetDatabase(odb, "halvern/analyzer.qsf");
  odb.Open();
  auto change = [&](int round) {
    OQDocument d;
    odb.GetDocument(charts[static_cast<std::size_t>(round)], d);
    d.Open();
    d.ReplaceItemValue("ChartTitle", OQText(OQString("changed " + std::to_string(round))));
    d.Save(0);
    d.Close();
  };
  std::vector<std::string> texts(600, std::string(120, 'x'));
  std::vector<double> listing, byHand;
  std::size_t replySize = 0;
  // The hand-made window starts, like the handler's, at the store's end time of the previous search: a clock
  // reading would trail the store's change times right after a burst of writes and select nearly everything.
  TIMEDATE since{};
  {
    Scan none;
    QSFSearch(db, 0, nullptr, 0, QNOTE_CLASS_DOCUMENT, nullptr, collect, &none, &since);
  }
  std::size_t handRead = 0;
  // The first reader after a write pays for the store catching up with it: the two sides take turns.
  auto listed = [&] {
    auto t0 = std::chrono::steady_clock::now();
    std::string reply;
    if (!handler.SetRequest(5, 2, 0, 0) || !handler.ReadRequest(nullptr, 0) || !handler.ProcessRequest() ||
        !handler.serialize(reply))
      return false;
    handler.EndRequest();
    listing.push_back(seconds(t0));
    replySize = reply.size();
    return true;
  };
  // The same one change is what the hand-made search finds: each reads one document.
  auto handMade = [&] {
    auto t0 = std::chrono::steady_clock::now();
    Scan scan;
    QMEMHANDLE f = formula("SELECT Form = \"Chart\"");
    QSFSearch(db, f, nullptr, 0, QNOTE_CLASS_DOCUMENT, &since, collect, &scan, &since);
    qcMemFree(f);
    for (QNOTEID id : scan.ids) readItems(db, id, scan);
    std::string joined;
    for (const std::string& t : texts) {
      if (!joined.empty()) joined += '\x1c';
      joined += t;
    }
    byHand.push_back(seconds(t0));
    if (scan.ids.empty() || joined.empty()) return false;
    handRead = std::max(handRead, scan.ids.size());
    return true;
  };
  for (int round = 0; round < kRounds; ++round) {
    change(round);
    if (!(round % 2 ? handMade() && listed() : listed() && handMade())) return 1;
  }
  const double mi = median(init), mr = median(itemsRead), ml = median(listing), mh = median(byHand);
  std::printf(
      "analyzer GetDefinitions after one change: %.2f ms (%zu bytes), by hand: %.2f ms, ratio %.2f "
      "(aim <= 1.5; at most %zu documents read by hand)\n",
      ml * 1e3, replySize, mh * 1e3, ml / mh, handRead);
  std::printf("analyzer Init: %.2f ms, reading every definition's items: %.2f ms, ratio %.2f (aim <= 2)\n",
              mi * 1e3, mr * 1e3, mi / mr);
  qcDbClose(db);
  odb.Close();
  session.Term();
  std::filesystem::remove_all(dir);
  return 0;
}
