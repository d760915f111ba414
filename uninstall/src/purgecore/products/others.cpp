// CAnalyzer, CBPM, CTracer and CBrevant: one removal sequence per component; shared files and keys go only
// when no product still counted owns them.
#include <string>

#include "ops.h"
#include "os/clock.h"
#include "os/path.h"
#include "products.h"
#include "rtbind.h"

namespace {
// Each product's removal looks here before taking something shared. The count is read afresh every
// time, so the order in which products are removed decides which of them takes the shared item.
bool counted(int type) {
  return Lib().typeCount[type] > 0;
}

// Returns null for a type outside the five cases, so the caller must test the result. The
// partition is moved in one branch only, as each case returns.
std::unique_ptr<CProduct> make(ProductType type, const std::string& version,
                               std::optional<std::string> partition) {
  switch (type) {
    case kMonitor:
      return std::make_unique<CMonitor>(version, std::move(partition));
    case kTracer:
      return std::make_unique<CTracer>(version, std::move(partition));
    case kPerformanceManager:
      return std::make_unique<CBPM>(version, std::move(partition));
    case kAnalyzer:
      return std::make_unique<CAnalyzer>(version, std::move(partition));
    case kBrevant:
      return std::make_unique<CBrevant>(version, std::move(partition));
    default:
      return nullptr;
  }
}
}  // namespace

std::unique_ptr<CProduct> MakeProduct(ProductType type, const std::string& version,
                                      const std::string& partition) {
  // An empty partition name becomes nullopt, so the product classes see an absent partition and
  // not one with an empty name.
  return make(type, version, partition.empty() ? std::nullopt : std::optional<std::string>(partition));
}

// ---- Analyzer

CAnalyzer::CAnalyzer(const std::string& version, std::optional<std::string> partition)
    : CProduct("Analyzer", version, std::move(partition)) {
  CAnalyzer::LoadSettings();
}

bool CAnalyzer::LoadSettings() {
  // With a single id in the list, the member itself can serve as the one-element flag array.
  LoadComponents({kAnalyzerServer}, &server_);
  std::string mail;
  // A failed read leaves mailDatabase_ unchanged; the removal tests it for emptiness before
  // splitting it into directory and name.
  if (RtGetParamString(kCompAnalyzer, "Mail Database", "Mail", mail))
    mailDatabase_ = os::path::toNative(mail);
  OnLoaded(installed_);
  return true;
}

bool CAnalyzer::RemoveAll(ProgressFn progress) {
  return AllFrame(
      progress, true, [] { return 6; },
      [this] {
        if (server_) RemoveAnalyzerServer();
      },
      false);
}

bool CAnalyzer::RemoveComponent(const char* component, ProgressFn progress) {
  // The null test must stay first, because building a std::string from a null pointer is
  // undefined. A wrong name or an absent server returns false without opening a progress frame.
  if (!component || std::string(component) != "Analyzer Server" || !server_) return false;
  return ComponentFrame(
      progress, true, 16, [this] { return RemoveAnalyzerServer(); }, false);
}

bool CAnalyzer::CleanUp() {
  return ProductCleanUp("Analyzer", kAnalyzerServer);
}

bool CAnalyzer::RemoveAnalyzerServer() {
  const Paths& p = paths_;
  Report("Removing Analyzer Server...", 1);
  // Replaces the step size set up by the caller's frame: starting at 20, the four Step calls below
  // at 20 each come to 100. Adding or removing a Step means changing these two numbers.
  step_ = 20;
  percent_ = 20;
  Report("Removing Analyzer Server Program Files...", 1);
  Step();
  const std::string dir = Sub(p.program, "Analyzer");
  // A partitioned installation gives up only its own report directory, so partition "P1" removes
  // Analyzer/ReportP1 and leaves the common Analyzer directory to the other partitions.
  if (partitioned_) {
    RemoveTree(Sub(dir, "Report" + partition_));
  } else if (Usable(dir)) {
    DeleteMatchingFiles(dir, "azreadme.txt");
    // HoldsNoFiles also answers true when the directory cannot be listed, and it does not look
    // into directories beginning with '.', so true does not prove that the directory is empty. If
    // files remain, the user is asked about them instead.
    if (HoldsNoFiles(dir)) {
      os::clock::sleepMs(1000);
      RemoveTree(dir);
    } else {
      AskRemainingFiles(dir, 1000);
    }
  }
  Report("Removing Analyzer Server databases...", 2);
  Step();
  DeleteFiles(p.database, {"analyzer.q?f", "hvreport.q?f"});
  DeleteFiles(p.quilloData, {"analyzer.q?f", "hvreport.q?f"});
  DeleteFiles(p.quilloProgram, {"nanalyzer.exe", "fill2.gif"});
  // Monitor may use the same mail database, so it stays while Monitor is counted. CMonitor makes
  // the opposite test, and the last of the two deletes it.
  if (!counted(kMonitor) && !mailDatabase_.empty())
    DeleteFile(os::path::dirName(mailDatabase_), os::path::baseName(mailDatabase_));
  Report("Removing Folder Items...", 3);
  Step();
  Report("Updating the registry...", 4);
  Step();
  DeleteRegistryTree(ProductKey());
  if (!counted(kMonitor)) DeleteRegistryTree(KeyPath("Brevant\\Mail"));
  // Tries the lists ServerTasksAt1 to ServerTasksAt24 in turn and stops at the first one that held
  // the entry. A missing or empty list returns false and the search moves on; with ANALYZER in
  // lists 2 and 5, only list 2 is edited.
  if (!p.settingsFile.empty() && os::path::isAbsolute(p.settingsFile))
    for (int i = 1; i <= 24; ++i)
      if (RemoveIniListEntry(p.settingsFile, "quillo", "ServerTasksAt" + std::to_string(i), "ANALYZER"))
        break;
  Report("Halvern Analyzer successfully removed...", 0);
  // Done here directly, where the other products call ComponentGone. The guard keeps the count
  // from going below zero, and once it is lowered, other removals in the same run stop sparing
  // files for the Analyzer.
  if (Lib().typeCount[kAnalyzer] > 0) --Lib().typeCount[kAnalyzer];
  componentCount_ = 0;
  components_.clear();
  server_ = false;
  installed_ = false;
  return true;
}

// ---- Performance Manager

CBPM::CBPM(const std::string& version, std::optional<std::string> partition)
    : CProduct("Performance Manager", version, std::move(partition)) {
  CBPM::LoadSettings();
}

bool CBPM::LoadSettings() {
  LoadComponents({kBpmServer}, &server_);
  OnLoaded(installed_);
  return true;
}

bool CBPM::RemoveAll(ProgressFn progress) {
  // Six stages match the five Step calls and the closing StepTo100At80 in RemoveBpmServer;
  // RemoveComponent passes the same share as 100 / 6, cut to 16.
  return AllFrame(
      progress, true, [] { return 6; },
      [this] {
        if (server_) RemoveBpmServer();
      },
      true);
}

bool CBPM::RemoveComponent(const char* component, ProgressFn progress) {
  if (!component || std::string(component) != "Performance Manager Server" || !server_) return false;
  return ComponentFrame(
      progress, true, 16, [this] { return RemoveBpmServer(); }, true);
}

bool CBPM::CleanUp() {
  return ProductCleanUp("Performance Manager", kBpmServer);
}

bool CBPM::RemoveBpmServer() {
  const Paths& p = paths_;
  Report("Removing HVBPM Server...", 1);
  // A running server ends the removal before any file is touched, and server_ stays true so that
  // it can be tried again. RemoveAll does not look at this result.
  if (serverRunning_) {
    Notice("The Quillo server must be shut down to remove the HVBPM server!", 1);
    return false;
  }
  Report("Removing HVBPM Server files...", 1);
  Step();
  if (Sole()) {
    DeleteFile(p.quilloProgram, "nhvstatg.exe");
    // The Tracer uses this file too and makes the mirrored test, so the last of the two removes
    // it.
    if (!counted(kTracer)) DeleteFile(p.quilloProgram, "pcache.txt");
  }
  // Shared by three products: the tree stays as long as the console or Monitor is counted.
  if (!counted(kBrevant) && !counted(kMonitor)) RemoveTree(Sub(p.program, "CLIENT"));
  Report("Removing HVBPM Server logs...", 1);
  Step();
  DeleteFile(p.logs, "hvstatg.log");
  Report("Removing HVBPM Server Databases...", 2);
  Step();
  DeleteFiles(p.database, {"hvpmstat.q?f"});
  DeleteFiles(p.quilloData, {"hvpmstat.q?f"});
  // Monitor works in the same database directory, so the wizard database and the directory are
  // left to its removal while it is counted.
  if (!counted(kMonitor)) {
    DeleteFile(p.database, "BrvWizrd.qsf");
    RemoveDatabaseDirectory(false);
  }
  Report("Removing Folder Items...", 3);
  Step();
  // Three layouts are told apart. A folder path that already names the product loses only the
  // console shortcut; under OS code 3 the program-manager items go; otherwise the product's own
  // subfolder is removed whole, provided the parent folder is usable.
  if (p.folder.find("Halvern Brevant Performance Manager") != std::string::npos) {
    DeleteFile(p.folder, "Halvern Brevant Performance Manager Console.lnk");
  } else if (Code3()) {
    ProgmanDeleteItem("Performance Manager Readme File", p.folder + " Performance Manager");
    ProgmanDeleteItem("Performance Manager On-Line Help", p.folder + " Performance Manager");
  } else if (Usable(p.folder)) {
    RemoveTree(Sub(p.folder, "Performance Manager"));
  }
  Report("Updating quillo.ini...", 3);
  Step();
  EditIni("SERVERTASKS", "HVSTATG");
  Report("Updating the registry...", 4);
  // Five steps of 16 make 80 and a sixth would end at 96, which is why the last step is not a
  // plain Step.
  StepTo100At80();
  RtSetParamInt(kCompSetup, "Performance Manager Server", 0, "Setup");
  DeleteRegistryTree(ProductKey());
  // The Tracer reads this key as well, so it outlives the Performance Manager while the Tracer is
  // counted.
  if (!counted(kTracer)) DeleteRegistryTree(KeyPath("Brevant\\Database Directory"));
  Report("HVBPM Server successfully removed...", 0);
  server_ = false;
  ComponentGone("Performance Manager Server");
  return true;
}

// ---- Tracer

CTracer::CTracer(const std::string& version, std::optional<std::string> partition)
    : CProduct("Tracer", version, std::move(partition)) {
  CTracer::LoadSettings();
}

bool CTracer::LoadSettings() {
  bool flags[2] = {};
  LoadComponents({kTracerServer, kTracerClient}, flags);
  // The indices follow the order of the ids passed above, server first.
  server_ = flags[0];
  client_ = flags[1];
  OnLoaded(installed_);
  return true;
}

bool CTracer::RemoveAll(ProgressFn progress) {
  // With both components installed this gives 10 stages, shared by the two removals that run one
  // after the other.
  return AllFrame(
      progress, true, [this] { return (server_ ? 6 : 0) + (client_ ? 4 : 0); },
      [this] {
        // The server goes first and leaves the product key to the client. The client then finds
        // server_ false and deletes the key and the shared library. If the server's removal was
        // refused, server_ is still true and the client's removal spares both.
        if (server_) RemoveTracerServer();
        if (client_) RemoveTracerClient();
      },
      true);
}

bool CTracer::RemoveComponent(const char* component, ProgressFn progress) {
  const std::string c = component ? component : "";
  if (c == "Tracer Server" && server_)
    return ComponentFrame(
        progress, true, 16, [this] { return RemoveTracerServer(); }, true);
  if (c == "Tracer Client" && client_)
    return ComponentFrame(
        progress, true, 25, [this] { return RemoveTracerClient(); }, true);
  return false;
}

bool CTracer::CleanUp() {
  return ProductCleanUp("Tracer", std::nullopt);
}

bool CTracer::RemoveTracerServer() {
  const Paths& p = paths_;
  Report("Removing HVTracer Server...", 1);
  // Refuses before anything is deleted, as CBPM does, and leaves server_ set.
  if (serverRunning_) {
    Notice("The Quillo server must be shut down to remove the HVTracer server!", 1);
    return false;
  }
  if (Sole()) {
    Report("Removing HVTracer Server files...", 1);
    Step();
    DeleteFile(p.quilloProgram, Exe("hvtrace.exe"));
    if (!counted(kPerformanceManager)) DeleteFile(p.common, "nhvapimn.dll");
    if (!client_) DeleteFile(p.quilloProgram, "hvctrace.exe");
    if (!counted(kPerformanceManager)) DeleteFile(p.quilloProgram, "pcache.txt");
  }
  Report("Removing HVTracer Server logs...", 1);
  Step();
  DeleteFiles(p.logs, {"hvtrace.log", "hvctrcr.log"});
  Report("Removing HVTracer Server Databases...", 2);
  Step();
  Report("Removing Folder Items...", 3);
  Step();
  // The folder is searched for inside the fixed text, not the other way round: "Halvern" passes
  // and "Halvern Brevant" does not. An empty string would be found in any text, hence the separate
  // test.
  if (Code3() && !p.folder.empty() && std::string("Halvern Tracer").find(p.folder) != std::string::npos) {
    ProgmanDeleteItem("On-Line Help", p.folder + " Tracer");
    ProgmanDeleteItem("Tracer Readme File", p.folder + " Tracer");
  }
  Report("Updating quillo.ini...", 3);
  Step();
  EditIni("SERVERTASKS", "HVTRACE");
  if (!counted(kPerformanceManager)) EditIni("EXTMGR_ADDINS", "NHVAPIMN");
  // With no other product type counted, the whole program directory goes. The Tracer's own count
  // is left out of the test because it is the product being removed.
  if (Sole() && !counted(kMonitor) && !counted(kPerformanceManager) && !counted(kAnalyzer) &&
      !counted(kBrevant)) {
    EditIni("SERVERTASKS", "HVINFO");
    RemoveTree(p.program);
  }
  Report("Updating the registry...", 4);
  StepTo100At80();
  MarkComponentRemoved(kTracerServer);
  // Server and client share one product key, so whichever is removed last deletes it.
  if (!client_) DeleteRegistryTree(ProductKey());
  Report("HVTracer Server successfully removed...", 0);
  server_ = false;
  ComponentGone("Tracer Server");
  return true;
}

bool CTracer::RemoveTracerClient() {
  const Paths& p = paths_;
  Report("Removing HVTracer Client...", 1);
  Report("Removing HVTracer Client files...", 1);
  Step();
  DeleteFile(p.common, "nhvCTrcr.dll");
  DeleteFile(p.quilloProgram, "hvCTrace.exe");
  DeleteFile(p.logs, "hvctrace.log");
  // The library also serves the Performance Manager and the Tracer server, and stays while either
  // is present.
  if (!counted(kPerformanceManager) && !server_) DeleteFile(p.common, "nhvAPIMn.dll");
  Report("Removing HVTracer Server Databases...", 2);
  Step();
  Report("Removing Folder Items...", 3);
  Step();
  Report("Updating the registry...", 4);
  Step();
  if (!server_) DeleteRegistryTree(ProductKey());
  // This entry is dropped only when none of the other four products is counted and the Tracer
  // server is gone too. The NHVCTRCR entry below belongs to the client alone and is removed
  // without a test.
  if (!counted(kMonitor) && !counted(kPerformanceManager) && !counted(kAnalyzer) && !counted(kBrevant) &&
      !server_)
    EditIni("EXTMGR_ADDINS", "NHVAPIMN");
  EditIni("EXTMGR_ADDINS", "NHVCTRCR");
  MarkComponentRemoved(kTracerClient);
  Report("HVTracer Client successfully removed...", 0);
  Step();
  client_ = false;
  ComponentGone("Tracer Client");
  return true;
}

// ---- Brevant console

CBrevant::CBrevant(const std::string& version, std::optional<std::string> partition)
    : CProduct("Brevant", version, std::move(partition)) {
  CBrevant::LoadSettings();
}

bool CBrevant::LoadSettings() {
  LoadComponents({kBrevantConsole}, &console_);
  OnLoaded(installed_);
  return true;
}

bool CBrevant::RemoveAll(ProgressFn progress) {
  return AllFrame(
      progress, false, [] { return 6; },
      [this] {
        if (console_) RemoveBrevantConsole();
      },
      false);
}

bool CBrevant::RemoveComponent(const char* component, ProgressFn progress) {
  if (!component || std::string(component) != "Brevant Console" || !console_) return false;
  return ComponentFrame(
      progress, false, 16, [this] { return RemoveBrevantConsole(); }, false);
}

bool CBrevant::CleanUp() {
  if (!Code3()) DeleteFiles(paths_.folder, {"Brevant Console.lnk", "Brevant 99 Readme File.lnk"});
  // Marked first, so that the console is already recorded as removed when AnyComponentInstalled is
  // asked below.
  MarkComponentRemoved(kBrevantConsole);
  // The Brevant key holds what every product of the installation reads (the server and its settings file,
  // the data and logs directories, the network and paging settings): the console's removal took what the
  // remaining products no longer need, and the rest goes with the installation's last product.
  if (partitioned_ ? !AnyComponentInstalled() : Lib().installedProducts == 0)
    DeleteRegistryTree(ProductKey());
  installed_ = false;
  return true;
}

bool CBrevant::RemoveBrevantConsole() {
  const Paths& p = paths_;
  Report("Removing HV Brevant Console...", 1);
  Step();
  Report("Removing Folder Items...", 3);
  Step();
  // A folder path that names the console holds just its own shortcut. Otherwise the item is
  // removed through the program manager under OS code 3, or both shortcuts are deleted from the
  // common folder.
  if (p.folder.find("Brevant Console") != std::string::npos)
    DeleteFile(p.folder, "Brevant Console.lnk");
  else if (Code3())
    ProgmanDeleteItem("Brevant Console", p.folder + " ");
  else
    DeleteFiles(p.folder, {"Brevant Console.lnk", "Brevant 99 Readme File.lnk"});
  Report("Updating the registry...", 4);
  StepTo100At80();
  // Here the console takes the keys of products that are no longer counted, such as those left by
  // an earlier partial removal; a product still counted keeps its own.
  if (!counted(kPerformanceManager)) DeleteRegistryTree(KeyPath("Performance Manager"));
  if (!counted(kMonitor)) {
    DeleteRegistryTree(KeyPath("Monitor"));
    // Monitor and the Analyzer both depend on these two keys, so the test is nested: either
    // product being counted is enough to keep them.
    if (!counted(kAnalyzer)) {
      DeleteRegistryTree(KeyPath("Brevant\\Quillo"));
      DeleteRegistryTree(KeyPath("Brevant\\Mail"));
    }
  }
  // The same key is spared by CBPM for the Tracer, so both counts must be zero before it goes.
  if (!counted(kPerformanceManager) && !counted(kTracer))
    DeleteRegistryTree(KeyPath("Brevant\\Database Directory"));
  RemoveFromSystemPath(paths_.program, "Client");
  Report("HV Brevant was successfully removed...", 0);
  console_ = false;
  // Lowered only after the registry tests above, and not below zero. From here on, Monitor and the
  // Performance Manager no longer keep the CLIENT tree for the console's sake once this was the
  // last one counted.
  if (Lib().typeCount[kBrevant] > 0) --Lib().typeCount[kBrevant];
  ComponentGone("Brevant Console");
  return true;
}
