// The mail size user report with 10,000 keys (5,000 senders, 5,000 recipients) against hand-written
// baselines in the same run:
//  - one record accounted (the interest test with its user qualifier, then the key's totals) against a bare
//    loop doing the same user-qualifier test and map update;
//  - one Publish of the 10,000 keys, half of them with traffic in the period and half quiet, against the same
//    server-statistic updates and deletions in a bare loop.
// The ratios are printed after the runs.
#include <benchmark/benchmark.h>
#include <hvAPICtr/CSpoolRec.h>
#include <hvnrt/UserQualifiers.h>
#include <hvnrt/hvquillo.h>
#include <hvnrt/qualifiers.h>
#include <quillo/ocppq801.h>
#include <quillo/qadmin.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hvstatg/hvStatsApp.h"
#include "hvstatg/mailsize.h"
#include "scratch.h"

namespace {
constexpr int kUsers = 5000;  // each a sender and a recipient: 10,000 keys

struct Env {
  std::string dir;
  OQQuilloSession session;
  std::unique_ptr<CStatMailSizeUserRpt> statistic;
  CCollectorMailSizeUserRpt* report = nullptr;
  std::vector<CSpoolRec> records;  // one per key, senders first
  std::vector<std::string> names;  // the three statistic names of every key, in the report's order
  std::unique_ptr<CQualifierContainer> bareQualifiers;

  Env() {
    dir = statbench::makeScratch("hvstatgmailbench", session);
    if (quillo::admin::CreateDatabase(dir + "/data/halvern/hvpmstat.qsf", "HV Statistic Definitions",
                                      HALVERN_SOURCE_DIR "/setup/designs/hvpmstat.json"))
      std::abort();
    if (Controls.Init(session) != CONTROL_OK) std::abort();
    bareQualifiers = qualifiers();
    CHookIDArray ids;
    ids.Add(CHookID(306, HVHOOK_AFTER, 0));
    ids.Add(CHookID(307, HVHOOK_AFTER, 0));
    statistic = std::make_unique<CStatMailSizeUserRpt>(ids, "Users", std::vector<std::string>{});
    report = static_cast<CCollectorMailSizeUserRpt*>(
        statistic->CreateCollector(session, qualifiers().release(), "Users", 1, 1, 300));
    report->Start();
    for (int kind = 0; kind < 2; ++kind)
      for (int i = 0; i < kUsers; ++i) {
        char user[64];
        std::snprintf(user, sizeof user, "User %04d/Sales/Acme", i);
        CSpoolRec r;
        r.hookId = kind == 0 ? 306 : 307;
        r.afterCall = 1;
        (kind == 0 ? r.mailSender : r.mailRecipient) = user;
        r.messageBytes = 1000 + static_cast<std::uint32_t>(i);
        records.push_back(r);
      }
    for (CSpoolRec& r : records) report->ProcessSpoolEntry(&r);
    report->Update();
    if (report->KeyCount() != 2 * kUsers) std::abort();
    for (const char* prefix : {"Users.Received.", "Users.Sent."})
      for (int i = 0; i < kUsers; ++i)
        for (const char* value : {".Max", ".Avg", ".Count"}) {
          char name[96];
          std::snprintf(name, sizeof name, "%sUser %04d/Sales/Acme%s", prefix, i, value);
          names.push_back(name);
        }
  }
  ~Env() {
    statistic.reset();
    bareQualifiers.reset();
    Controls.Shutdown();
    session.Term();
    std::filesystem::remove_all(dir);
  }
  static std::unique_ptr<CQualifierContainer> qualifiers() {
    std::vector<std::string> users{"*/Sales/Acme", "Pat*", "Carol Clark/Test"};
    return std::make_unique<CQualifierContainer>(nullptr, nullptr, &users, nullptr, nullptr,
                                                 &hvstatg_detail::moduleLog());
  }
  // The period's traffic: one record for each sender.
  void traffic() {
    for (int i = 0; i < kUsers; ++i) report->ProcessSpoolEntry(&records[static_cast<std::size_t>(i)]);
    report->Update();
  }
};

Env& env() {
  static Env e;
  return e;
}

void BM_ReportAccount(benchmark::State& st) {
  Env& e = env();
  std::size_t i = 0;
  for (auto _ : st) {
    CSpoolRec& r = e.records[i++ % e.records.size()];
    if (e.report->IsInterested(&r)) e.report->ProcessSpoolEntry(&r);
  }
  st.SetItemsProcessed(st.iterations());
}

void BM_BareAccount(benchmark::State& st) {
  Env& e = env();
  std::map<std::string, MailSizeStats> table;
  for (const CSpoolRec& r : e.records)
    table[(r.hookId == 306 ? "Sent." + r.mailSender : "Received." + r.mailRecipient)].Account(1);
  std::string key;
  std::size_t i = 0;
  for (auto _ : st) {
    CSpoolRec& r = e.records[i++ % e.records.size()];
    const bool sent = r.hookId == 306;
    std::string& name = sent ? r.mailSender : r.mailRecipient;
    CUserQualifier user(&hvstatg_detail::moduleLog());
    user.SetQualStr(&name, 1);
    if (!e.bareQualifiers->TestQualifier(HVQUAL_USER, &user)) continue;
    key.assign(sent ? "Sent." : "Received.").append(name);
    auto found = table.find(key);
    if (found == table.end()) found = table.emplace(key, MailSizeStats{}).first;
    found->second.Account(r.messageBytes);
  }
  benchmark::DoNotOptimize(table.size());
  st.SetItemsProcessed(st.iterations());
}

void BM_ReportPublish(benchmark::State& st) {
  Env& e = env();
  // Whatever the accounting runs left goes out first: each period then has the senders' traffic alone.
  e.report->Update();
  e.report->Publish();
  for (auto _ : st) {
    st.PauseTiming();
    e.traffic();
    st.ResumeTiming();
    e.report->Publish();
  }
  st.SetItemsProcessed(st.iterations() * 2 * kUsers);
}

void BM_BarePublish(benchmark::State& st) {
  Env& e = env();
  for (auto _ : st) {
    // The recipients' keys come first and are quiet; the senders' carry the period's traffic.
    for (std::size_t k = 0; k < e.names.size(); ++k) {
      const char* name = e.names[k].c_str();
      if (k < e.names.size() / 2) {
        hvStatDelete("hvStats", name);
      } else {
        const double v = 1000.0 + static_cast<double>(k);
        hvStatUpdate("hvStats", name, 1, 3, &v);
      }
    }
  }
  st.SetItemsProcessed(st.iterations() * 2 * kUsers);
}

BENCHMARK(BM_BareAccount)->UseRealTime();
BENCHMARK(BM_ReportAccount)->UseRealTime();
BENCHMARK(BM_BarePublish)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ReportPublish)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// Prints the ratios of the runs' real times after the table.
class MailRatios : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs)
      if (!r.error_occurred) m_time[r.run_name.function_name] = r.GetAdjustedRealTime();
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto ratio = [&](const char* measured, const char* baseline) {
      const double a = m_time[measured], b = m_time[baseline];
      return b == 0 ? 0.0 : a / b;
    };
    std::printf("\nuser report, one record accounted / bare qualifier test and map update: %.2f (aim <= 2)\n",
                ratio("BM_ReportAccount", "BM_BareAccount"));
    std::printf("user report, one Publish of 10,000 keys / bare updates and deletions: %.2f (aim <= 1.5)\n",
                ratio("BM_ReportPublish", "BM_BarePublish"));
  }

 private:
  std::map<std::string, double> m_time;
};
}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  MailRatios reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
