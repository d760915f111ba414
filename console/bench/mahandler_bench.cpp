// The monitor's triggers through the console: Init of the task 8 handler over 10,000 trigger documents in
// five monitor databases against reading the same documents with ReadTriggerFields alone, ids known
// beforehand (aim: ratio at most 1.5), and a SaveTriggers of one trigger with its reply, request in and reply
// out of the handler manager, against that Init (aim: at most 2 %). For reference also the runtime's save of
// that document alone and the same SaveTriggers on a kept connection, where the message socket's pause before
// every body (20 ms, each way) comes on top. Runs are interleaved; prints the medians and their ratios, and
// the processor times of Init and the saves beside, since a save waits for the disk.
#include <fcntl.h>
#include <quillo/nquillo.h>
#include <quillo/ocppq801.h>
#include <quillo/qadmin.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "handlers/mahandler.h"
#include "hvnrt/hvquillo.h"
#include "hvnrt/hvtrigdoc.h"
#include "hvnrt/hvtrigger.h"
#include "hvrt/hvparam.h"
#include "roundtrip.h"
#include "server/manager.h"
#include "task.h"

namespace {
namespace qa = quillo::admin;
using Items = qa::Items;
using Value = qa::ItemValue;

constexpr int kDatabases = 5, kPerDatabase = 2000, kInitRuns = 5, kSaveRounds = 20, kSaveRuns = 5;
constexpr char kFS = 0x1C, kGS = 0x1D;
constexpr const char* kUser = "CN=Ann Archer/O=Acme";
constexpr const char* kPassword = "ann-secret";

std::string dbName(int i) {
  return "hvmon" + std::to_string(i) + ".qsf";
}

Items operator+(Items a, const Items& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Items common(const std::string& id) {
  return {{"UniqueID", Value::text(id)},
          {"Description", Value::text("A trigger of the benchmark, " + id + ", described in a sentence.")},
          {"Flag", Value::text("Yes")},
          {"Categories", Value::text("Mail")},
          {"MonitorFrequency", Value::number(5)},
          {"DaysOfWeek", Value::textList({"Mon", "Tue", "Wed", "Thu", "Fri"})},
          {"Version", Value::textList({"All"})},
          {"MaxFires", Value::number(3)},
          {"SelectedIDs1", Value::textList({"C1", "C2"})},
          {"Message1", Value::text("fired")},
          {"MessageFailure3", Value::text("still")}};
}

Items location(const std::string& db) {
  return {{"Directory", Value::text("mail")},
          {"SubDirectorySearch", Value::text("Search all sub-directories")},
          {"dbname", Value::text(db)}};
}

// A mix of the kinds a monitor database holds, each with its condition.
struct Kind {
  const char* form;
  Items condition;
};
const std::vector<Kind>& kinds() {
  static const std::vector<Kind> all = {
      {"Application Trigger",
       {{"AppName", Value::text("router")}, {"AppState", Value::text(">")}, {"Instances", Value::number(2)}}},
      {"Database Trigger",
       {{"dbname", Value::text("log.qsf")},
        {"FormName", Value::text("Events")},
        {"Scope", Value::text("New Documents")},
        {"fieldname", Value::text("EventList")},
        {"condition", Value::text("contains")},
        {"FieldValue", Value::text("disk full")},
        {"occurrences", Value::number(2)}}},
      {"Statistic Trigger",
       {{"StatName", Value::text("Server.Users")},
        {"condition", Value::text("range")},
        {"from", Value::text("5")},
        {"to", Value::text("50")},
        {"Percent", Value::text("80")}}},
      {"User Trigger",
       {{"AppName", Value::text("/opt/check.sh --quick")}, {"AppReturnState", Value::number(0)}}},
      {"Document Count Trigger",
       location("names.qsf") + Items{{"condition", Value::text("<>")}, {"FieldValue", Value::number(100)}}},
      {"Availability Trigger",
       Items{{"Type", Value::text("TCP Application")}, {"Port", Value::text("SMTP")}} + location("") +
           Items{{"Timeout", Value::number(20)}, {"SMTPServer", Value::text("mx.acme.test")}}},
  };
  return all;
}

std::string netPath(const std::string& path) {
  char net[QMAXPATH] = "";
  hvOSPathNetConstruct(nullptr, "", path.c_str(), net);
  return net;
}

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = text.find(sep, start);
    out.push_back(text.substr(start, at == std::string::npos ? at : at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

double threadCpu() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Wall seconds of f; its processor seconds on this thread added to *cpu when given.
double seconds(const std::function<void()>& f, std::vector<double>* cpu = nullptr) {
  const double c0 = threadCpu();
  auto t0 = std::chrono::steady_clock::now();
  f();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (cpu) cpu->push_back(threadCpu() - c0);
  return wall;
}
}  // namespace

int main() {
  OQQuilloSession session;
  const std::string dir = benchsocket::makeRoot("mabench", session, kUser, kPassword, "halvern");
  if (dir.empty()) return 1;
  const std::string data = dir + "/data";
  SetParamStringEx("Database Directory", "halvern", "Database Directory", HV_COMPONENT_BREVANT);
  if (qa::CreateDatabase(data + "/hvcmd.qsf", "Brevant Command Database",
                         HALVERN_SOURCE_DIR "/setup/designs/hvcmd.json") != 0)
    return 1;
  std::string list;
  std::vector<std::vector<QNOTEID>> ids(kDatabases);
  for (int d = 0; d < kDatabases; ++d) {
    const std::string path = data + "/" + dbName(d);
    if (qa::CreateDatabase(path, "MA " + dbName(d), HALVERN_SOURCE_DIR "/setup/designs/hvmon.json") != 0)
      return 1;
    for (int i = 0; i < kPerDatabase; ++i) {
      const Kind& k = kinds()[static_cast<std::size_t>(i) % kinds().size()];
      QNOTEID id = 0;
      const std::string unique = "T" + std::to_string(d) + "-" + std::to_string(i);
      if (qa::WriteDocument(path, k.form, common(unique) + k.condition, &id) != 0) return 1;
      ids[static_cast<std::size_t>(d)].push_back(id);
    }
    list += (d ? ", " : "") + dbName(d);
  }
  SetParamStringEx("MA Database List", list.c_str(), "HVAgent", HV_COMPONENT_MONITOR);
  std::filesystem::create_directories(dir + "/logs");
  SetParamStringEx("Logs Directory", (dir + "/logs").c_str(), "Logs", HV_COMPONENT_BREVANT);
  hvinfo::LoadTaskSettings();
  hvinfo::handlerManager manager(session);
  const std::string logPath = hvinfo::taskState().logPath;

  // Init: a new handler every run, so that every cache starts empty.
  std::size_t cached = 0;
  auto init = [&] {
    hvinfo::HVMAMessage handler(session, &manager);
    if (!handler.Init(logPath.c_str(), 0)) {
      std::fprintf(stderr, "Init failed: 0x%x %s\n", handler.GetErrorCode(), handler.GetErrorText().c_str());
      std::exit(1);
    }
    // What it holds: the records of every database.
    cached = 0;
    for (int d = 0; d < kDatabases; ++d) {
      std::string all;
      handler.JoinCachedRecords(handler.FindCache(dbName(d), hvinfo::kTriggerFormula), all, kFS);
      cached += all.empty() ? 0 : split(all, kFS).size();
    }
  };
  std::size_t read = 0;
  auto byHand = [&] {
    read = 0;
    for (int d = 0; d < kDatabases; ++d) {
      QDBHANDLE db = 0;
      if (hvQSFDbOpen(netPath(dbName(d)).c_str(), &db) != 0) std::exit(1);
      for (QNOTEID id : ids[static_cast<std::size_t>(d)]) {
        auto* record = static_cast<trigger_info*>(std::calloc(1, sizeof(trigger_info)));
        char title[QDBINFO_SIZE + 1] = "";
        if (ReadTriggerFields(record, db, id, 0, title) == 0) ++read;
        FreeTriggerInfo(record, 1, 0, 0);
      }
      qcDbClose(db);
    }
  };
  std::vector<double> hi, bi, hic;
  for (int i = 0; i < kInitRuns; ++i) {
    bi.push_back(seconds(byHand));
    hi.push_back(seconds(init, &hic));
  }
  const std::size_t all = static_cast<std::size_t>(kDatabases) * kPerDatabase;
  if (cached != all || read != all) {
    std::fprintf(stderr, "Init holds %zu records, ReadTriggerFields read %zu, of %zu\n", cached, read, all);
    return 1;
  }

  // SaveTriggers of one trigger through the console, its description changed every time.
  manager.hMgrInit(hvinfo::kInstalledMonitor);
  const std::string login = std::string("\x04\x00", 2) + kUser + kFS + kPassword + kFS;
  const std::string target = dbName(kDatabases / 2);
  std::string record;
  {
    MsgHeader h(2, 8, 0x81, 0);
    std::string body = login + target;
    if (manager.hMgrDispatch(h, body) != 0) {
      std::fprintf(stderr, "GetTriggers failed: %s\n", body.c_str());
      return 1;
    }
    const std::string wanted = "T" + std::to_string(kDatabases / 2) + "-" + std::to_string(kPerDatabase / 2);
    for (const auto& r : split(body, kFS))
      if (split(r, kGS).at(4) == wanted) record = r;
    if (record.empty()) return 1;
  }
  int turn = 0;
  std::size_t replyFields = 0;
  auto save = [&](MsgHeader& h, std::string& body) {
    auto fields = split(record, kGS);
    fields[1] = "Changed " + std::to_string(++turn);
    body = login + target + kFS;
    for (std::size_t i = 0; i < fields.size(); ++i) body += (i ? std::string(1, kGS) : "") + fields[i];
    std::uint32_t st = manager.hMgrDispatch(h, body);
    // The reply is the saved record alone.
    if (st == 0 && body.find(kFS) == std::string::npos) replyFields = split(body, kGS).size();
    return st;
  };
  // For reference: the document's save alone, the same record read and written by the runtime.
  std::vector<QNOTEID>& targetIds = ids[static_cast<std::size_t>(kDatabases / 2)];
  const QNOTEID targetId = targetIds[targetIds.size() / 2];
  auto saveAlone = [&] {
    QDBHANDLE db = 0;
    if (hvQSFDbOpen(netPath(target).c_str(), &db) != 0) std::exit(1);
    auto* r = static_cast<trigger_info*>(std::calloc(1, sizeof(trigger_info)));
    char title[QDBINFO_SIZE + 1] = "";
    if (ReadTriggerFields(r, db, targetId, 0, title) != 0) std::exit(1);
    qcDbClose(db);
    for (int i = 0; i < kSaveRounds; ++i) {
      std::snprintf(r->basic.Description, sizeof r->basic.Description, "Alone %d", i);
      if (SaveTriggerFields(nullptr, target.c_str(), r, title) != 0) std::exit(1);
    }
    FreeTriggerInfo(r, 1, 0, 0);
  };
  auto saveHandled = [&] {
    for (int i = 0; i < kSaveRounds; ++i) {
      MsgHeader h(2, 8, 0x83, 0);
      std::string body;
      if (save(h, body) != 0) {
        std::fprintf(stderr, "SaveTriggers failed: %s\n", body.c_str());
        std::exit(1);
      }
    }
  };
  // Every save logs its line also to standard output; the benchmark's own lines are what it prints.
  std::fflush(stdout);
  const int out = dup(1), quiet = open("/dev/null", O_WRONLY);
  dup2(quiet, 1);
  std::vector<double> hs, as, ws, hsc, asc;
  for (int i = 0; i < kSaveRuns; ++i) {
    as.push_back(seconds(saveAlone, &asc));
    hs.push_back(seconds(saveHandled, &hsc));
    ws.push_back(benchsocket::run(login, kSaveRounds, nullptr, save, 8, 0x83));
  }
  std::fflush(stdout);
  dup2(out, 1);
  close(quiet);
  close(out);
  if (replyFields != split(record, kGS).size()) {
    std::fprintf(stderr, "SaveTriggers replied %zu fields, not the saved record\n", replyFields);
    return 1;
  }

  const double mhi = benchsocket::median(hi), mbi = benchsocket::median(bi);
  const double mhs = benchsocket::median(hs) / kSaveRounds, mas = benchsocket::median(as) / kSaveRounds;
  const double mws = benchsocket::median(ws) / kSaveRounds;
  // Each save waits for the disk as long as the machine's other writers make it: processor time beside.
  const double chi = benchsocket::median(hic), chs = benchsocket::median(hsc) / kSaveRounds,
               cas = benchsocket::median(asc) / kSaveRounds;
  std::printf(
      "hvinfo MA Init over %zu triggers in %d databases: %.1f ms, ReadTriggerFields alone: %.1f ms, ratio "
      "%.2f (aim <= 1.5)\n",
      all, kDatabases, mhi * 1e3, mbi * 1e3, mhi / mbi);
  std::printf(
      "hvinfo MA SaveTriggers of one trigger with its reply: %.2f ms, %.2f %% of Init (aim <= 2 %%); "
      "processor "
      "time %.2f ms, %.2f %% of Init's %.1f ms\n",
      mhs * 1e3, mhs / mhi * 100, chs * 1e3, chs / chi * 100, chi * 1e3);
  std::printf(
      "hvinfo MA for reference, SaveTriggerFields of that trigger alone: %.2f ms, %.2f %% of Init; processor "
      "time %.2f ms\n",
      mas * 1e3, mas / mhi * 100, cas * 1e3);
  std::printf("hvinfo MA for reference, that SaveTriggers on a kept connection: %.2f ms, %.2f %% of Init\n",
              mws * 1e3, mws / mhi * 100);
  manager.hMgrDestroyHandlers();
  session.Term();
  std::filesystem::remove_all(dir);
  return 0;
}
