// Statistic, chart and report records as the console sends them in a SetDef request, read against a small
// analyzer database that holds one statistic and one chart for the references. The first byte chooses the
// kind (its value modulo 3). A record that reads is written, read again and written again: both writes are
// the same text, and no read moves past the data.
#include <quillo/nquillo.h>
#include <quillo/ocppq801.h>
#include <quillo/qadmin.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "fields.h"
#include "records/reportsdb.h"
#include "records/rptconfig.h"
#include "testing/fuzzroot.h"

namespace {
hvinfo::CIReportsDb* g_db = nullptr;

void checkWithin(const char* pos, const char* begin, const char* end) {
  if (pos < begin || pos > end) std::abort();
}

template <typename Record, typename Read, typename Write>
void roundTrip(const std::string& text, Read read, Write write) {
  Record first;
  const char* pos = text.data();
  try {
    read(first, pos, text.data() + text.size());
  } catch (hvinfo::BadParamError&) {
    checkWithin(pos, text.data(), text.data() + text.size());
    return;
  } catch (OQSTATUS) {  // a date the platform cannot convert
    return;
  }
  checkWithin(pos, text.data(), text.data() + text.size());
  std::string written;
  write(written, first);
  Record second;
  const char* p = written.data();
  read(second, p, written.data() + written.size());  // what was written always reads
  std::string again;
  write(again, second);
  if (again != written) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string data = hvtest::fuzzRoot() + "/data";
  ::setenv("QUILLO_NO_EXTENSIONS", "1", 1);
  if (::mkdir(data.c_str(), 0700) != 0) std::abort();
  const std::string ini = data + "/quillo.ini";
  std::ofstream(ini) << "[Quillo]\nDirectory=" << data << "\nServerName=CN=Fuzz/O=Acme\n";
  const std::string design = std::string(HV_SOURCE_DIR) + "/setup/designs/analyzer.json";
  static OQQuilloSession session;
  if (session.Initialize(801, 0, nullptr, 1, ini.c_str()) != 0) std::abort();
  if (quillo::admin::CreateDatabase(data + "/analyzer.qsf", "HV Analyzer", design) != 0) std::abort();
  static hvinfo::CIReportsDb db(session, std::string("analyzer.qsf"), std::string(), 0);
  hvinfo::RptStatistic s;
  s.name = "Mail.Dead";
  s.title = "Dead mail";
  s.noteId = db.NewStatisticTemplate(s);
  hvinfo::RptChart c;
  c.name = "Mail";
  c.leftStatistics = {s};
  if (!s.noteId || !db.NewChartTemplate(c)) std::abort();
  g_db = &db;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      roundTrip<hvinfo::RptStatistic>(
          text,
          [](hvinfo::RptStatistic& r, const char*& p, const char* e) { hvinfo::ReadStatistic(r, p, e); },
          hvinfo::WriteStatistic);
      break;
    case 1:
      roundTrip<hvinfo::RptChart>(
          text,
          [](hvinfo::RptChart& r, const char*& p, const char* e) {
            hvinfo::ReadChart(r, p, e, [](QNOTEID id) { return g_db->GetStatistic(id); });
          },
          hvinfo::WriteChart);
      break;
    default:
      roundTrip<hvinfo::RptReport>(
          text,
          [](hvinfo::RptReport& r, const char*& p, const char* e) {
            hvinfo::ReadReport(r, p, e, [](QNOTEID id) { return g_db->GetChart(id); });
          },
          hvinfo::WriteReport);
  }
  return 0;
}
