// The performance manager's definitions through the console on a kept connection, each against the store
// called directly in the same run, over the same kind of connection: GetStatistics of 5,000 definitions
// against getAllStatDefs and a hand-written writer of the same records (aim: ratio at most 1.3), and
// SetStatistic of one definition among them against updateStatDef and getStatDef (aim: at most 2). Runs are
// interleaved; prints the median seconds of each side and their ratio.
#include <quillo/ocppq801.h>
#include <quillo/qadmin.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "hvnrt/hvpmstat.h"
#include "hvnrt/hvpmstatdoc.h"
#include "hvrt/hvparam.h"
#include "roundtrip.h"
#include "server/manager.h"
#include "task.h"

namespace {
// An odd kRuns gives the median a true middle value: of five sorted times it takes the third.
constexpr int kDefinitions = 5000, kGetRounds = 10, kSetRounds = 60, kRuns = 5;
// kFS ends each login field and parts one record from the next, kGS parts the fields inside a
// record, and kRS parts the items of a list field.
constexpr char kFS = 0x1C, kGS = 0x1D, kRS = 0x1E;
constexpr const char* kUser = "CN=Ann Archer/O=Acme";
constexpr const char* kPassword = "ann-secret";

// Four padded digits cover 0 to 4999 at one width, so 7 gives "Statistic 0007". The same call
// later finds a stored definition again by its name.
std::string name(int i) {
  char text[32];
  std::snprintf(text, sizeof text, "Statistic %04d", i);
  return text;
}

// Only the name and the threshold depend on i (2500 gives a threshold of 2600). No note ID is set
// here, so a definition that needs one has to be read back from the store.
hvBPMStatDef definition(int i) {
  hvBPMStatDef d(name(i).c_str());
  d.setType(HVBPM_SERVER_EVENT_COUNT);
  d.setDesc("A statistic of the benchmark, described in a sentence of ordinary length.");
  d.setPublishInterval(15);
  d.setServerList({"CN=Alpha/O=Acme", "CN=Beta/O=Acme"});
  d.setDbQuals({"mail/*.qsf"});
  d.setUserQuals({"*/Acme"});
  d.setThreshold(100 + i);
  return d;
}

// to_chars writes no terminating null, so the text is appended up to r.ptr. The 24 characters hold
// any 64-bit value with its sign, which is why the result's error code is not looked at.
void number(std::string& out, long v) {
  char text[24];
  auto r = std::to_chars(text, text + sizeof text, v);
  out.append(text, r.ptr);
}
// The separator goes before every item but the first, so an empty list adds nothing and its field
// stays empty.
void list(std::string& out, const std::vector<std::string>& items) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += kRS;
    out += items[i];
  }
}
// The record the console gets, written by hand for the benchmark's definitions (texts without separators,
// no sub-statistics).
void writeByHand(const hvBPMStatDef& d, std::string& out) {
  // The order of the fields is fixed: main compares this text byte for byte with the console's
  // reply, and setHandled also sends it as a request.
  number(out, d.getType());
  out += kGS;
  number(out, static_cast<long>(d.getNoteID()));
  out += kGS;
  out += d.getName();
  out += kGS;
  out += d.getDesc();
  out += kGS;
  list(out, d.getServerList());
  out += kGS;
  number(out, d.getWriteLS());
  out += kGS;
  number(out, d.getWriteDb());
  out += kGS;
  number(out, d.getPublishInterval());
  out += kGS;
  number(out, d.getKessraVersionMask());
  out += kGS;
  out += kGS;  // no sub-statistics
  list(out, d.getDbQuals());
  out += kGS;
  // The pointers refer to lists inside d, so no list is copied. Each of the four ends with kGS,
  // even when empty.
  for (const auto* l : {&d.getViewQuals(), &d.getUserQuals(), &d.getAddinQuals(), &d.getMiscQuals()}) {
    list(out, *l);
    out += kGS;
  }
  number(out, d.getThreshold());
  out += kGS;
  number(out, d.getSizeThreshold());
  out += kGS;
  // The last field has no kGS after it; whoever writes several records puts kFS between them.
  number(out, d.getCntThreshold());
}
}  // namespace

int main() {
  OQQuilloSession session;
  const std::string dir = benchsocket::makeRoot("pmstatbench", session, kUser, kPassword, "halvern");
  if (dir.empty()) return 1;
  const std::string data = dir + "/data";
  namespace qa = quillo::admin;
  SetParamStringEx("Database Directory", "halvern", "Database Directory", HV_COMPONENT_BREVANT);
  if (qa::CreateDatabase(data + "/halvern/hvpmstat.qsf", "HV Statistic Definitions",
                         HALVERN_SOURCE_DIR "/setup/designs/hvpmstat.json") != 0)
    return 1;
  {
    OQDatabase defs;
    // The path is relative to the data directory named in quillo.ini, so this opens the database
    // just created under data/halvern.
    if (session.GetDatabase(defs, OQString("halvern/hvpmstat.qsf")) || defs.Open()) return 1;
    CHvpmLang messages;
    CAPIStr2Ref counters;
    CHvpmStatDocs docs(messages, counters);
    std::vector<std::string> errors;
    for (int i = 0; i < kDefinitions; ++i) {
      OQDocument doc;
      if (docs.createStatInDatabase(defs, definition(i), doc, errors)) return 1;
    }
  }
  std::filesystem::create_directories(dir + "/logs");
  SetParamStringEx("Logs Directory", (dir + "/logs").c_str(), "Logs", HV_COMPONENT_BREVANT);
  hvinfo::LoadTaskSettings();

  hvinfo::handlerManager manager(session);
  manager.hMgrInit(hvinfo::kInstalledPerfMgr);
  // body carries the request in and the reply out, and the returned value becomes the error code
  // of the reply's header.
  auto handled = [&](MsgHeader& h, std::string& body) { return manager.hMgrDispatch(h, body); };
  // The length 2 is given because the second byte is null, and a string built from the bare
  // literal would stop before it.
  const std::string login = std::string("\x06\x00", 2) + kUser + kFS + kPassword + kFS;

  // GetStatistics.
  CHvpmstat store(session);
  // The request is ignored and cleared before the reply is written. A failure returns 1, which
  // makes the client in benchsocket::run end the program. Both results are unsigned so that the
  // lambda has a single return type.
  auto byHand = [&](MsgHeader&, std::string& body) {
    std::vector<hvBPMStatDef> all;
    std::vector<std::string> errors;
    if (store.getAllStatDefs(all, errors, 1) != 0) return 1u;
    body.clear();
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (i) body += kFS;
      writeByHand(all[i], body);
    }
    return 0u;
  };
  {
    // Both sides give the same text.
    MsgHeader h(2, 10, 0x80, 0);
    // viaConsole goes in as the login request and comes back as the reply, while direct starts
    // empty.
    std::string viaConsole = login, direct;
    manager.hMgrDispatch(h, viaConsole);
    byHand(h, direct);
    // Equality alone would accept two empty replies. The descriptions of 5,000 definitions alone
    // exceed 300,000 bytes, so a shorter text than the limit means that records are absent.
    if (viaConsole != direct || direct.size() < 100000) {
      std::fprintf(stderr, "the replies differ (%zu and %zu bytes)\n", viaConsole.size(), direct.size());
      return 1;
    }
  }
  std::vector<double> hg, bg;
  for (int i = 0; i < kRuns; ++i) {
    // Both sides send the same login over a new connection, so the transport costs them the same.
    // The answer runs on the server thread, which run joins before it returns, so the two sides
    // never overlap.
    bg.push_back(benchsocket::run(login, kGetRounds, nullptr, byHand, 10, 0x80));
    hg.push_back(benchsocket::run(login, kGetRounds, nullptr, handled, 10, 0x80));
  }

  // SetStatistic of one definition, its description changed every time.
  hvBPMStatDef target;
  std::vector<std::string> errors;
  // The target is read from the store, so it carries the note ID that writeByHand puts into the
  // record.
  if (store.getStatDef(name(kDefinitions / 2), target, errors) != 0) return 1;
  int turn = 0;
  // Both sides share the counter, so no two updates carry the same description: "Changed 1",
  // "Changed 2" and so on.
  auto changed = [&] {
    hvBPMStatDef d = target;
    d.setDesc("Changed " + std::to_string(++turn));
    return d;
  };
  auto setDirect = [&](MsgHeader&, std::string& body) {
    std::vector<std::string> e;
    const hvBPMStatDef d = changed();
    hvBPMStatDef stored;
    // The read back runs only after a successful update, and its result is what the reply holds.
    if (store.updateStatDef(d, e, 0) != 0 || store.getStatDef(d.getName(), stored, e) != 0) return 1u;
    body.clear();
    writeByHand(stored, body);
    return 0u;
  };
  auto setHandled = [&](MsgHeader& h, std::string& body) {
    std::string record;
    writeByHand(changed(), record);
    // The client sends only the login; the full request is put together here, within the measured
    // time. The login already ends with kFS, so the record follows directly.
    body = login + record;
    return manager.hMgrDispatch(h, body);
  };
  std::vector<double> hs, bs;
  for (int i = 0; i < kRuns; ++i) {
    bs.push_back(benchsocket::run(login, kSetRounds, nullptr, setDirect, 10, 0x81));
    hs.push_back(benchsocket::run(login, kSetRounds, nullptr, setHandled, 10, 0x81));
  }
  // These are seconds for a whole run. The output divides by the rounds, so 0.5 s for 10 rounds
  // prints as 50 ms; the ratio needs no division because both sides run equally many.
  const double mhg = benchsocket::median(hg), mbg = benchsocket::median(bg);
  const double mhs = benchsocket::median(hs), mbs = benchsocket::median(bs);
  std::printf(
      "hvinfo GetStatistics of %d definitions: %.2f ms, store and hand-written writer: %.2f ms, ratio "
      "%.2f (aim <= 1.3)\n",
      kDefinitions, mhg / kGetRounds * 1e3, mbg / kGetRounds * 1e3, mhg / mbg);
  std::printf(
      "hvinfo SetStatistic of one among %d: %.2f ms, updateStatDef and getStatDef: %.2f ms, ratio %.2f "
      "(aim <= 2)\n",
      kDefinitions, mhs / kSetRounds * 1e3, mbs / kSetRounds * 1e3, mhs / mbs);
  // The handlers are destroyed while the session still runs, and the folder goes last because the
  // session's databases lie in it.
  manager.hMgrDestroyHandlers();
  session.Term();
  std::filesystem::remove_all(dir);
  return 0;
}
