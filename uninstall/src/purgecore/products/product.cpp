// CProduct: an installation's setup record, the removal template, the product and suite clean-ups.
#include "product.h"

#include <algorithm>
#include <cstring>

#include "hvnsetup/suitedbs.h"
#include "ops.h"
#include "os/clock.h"
#include "os/env.h"
#include "os/fs.h"
#include "os/path.h"
#include "os/reg.h"
#include "os/root.h"
#include "os/sys.h"
#include "os/text.h"
#include "rtbind.h"

// Rows follow ComponentIndex, which is used directly as the subscript, so a reordered row would
// clear the wrong setup value. The nonzero weights 1, 2, 4, 8 and 16 add up to the "Installed"
// number. The paging server is listed under another name than its setup value.
const ComponentValue kComponents[kComponentValues] = {
    {"Advanced Lookout Server", 16, "Advanced Lookout Server"},
    {"Analyzer Server", 2, "Analyzer Server"},
    {"HVSNMP", 0, nullptr},
    {"Monitor", 1, "Monitor"},
    {"Paging Server", 0, "Message Center"},
    {"Performance Manager Server", 8, "Performance Manager Server"},
    {"Brevant Console", 0, "Brevant Console"},
    {"Tracer Client", 0, "Tracer Client"},
    {"Tracer Server", 4, "Tracer Server"},
};

namespace {
// The managed databases; the ones another product's data lives in are kept while it is counted. The
// Blackberry MA is made from the MA template as the others are, so it goes and stays with them.
const ManagedDb kManaged[] = {{"hvcorrpt.qsf", kByNone},
                              {"hvnet.qsf", kByNone},
                              {"hvadvsrv.qsf", kByNone},
                              {"hvmscc.qsf", kByNone},
                              {"hvmbl.qsf", kByNone},
                              {"hvreplca.qsf", kByNone},
                              {"hvserver.qsf", kByNone},
                              {"hvsmtp.qsf", kByNone},
                              {"hvcmd.qsf", kByNone},
                              {"hvparam.qsf", kByNone},
                              {"hvexpma.qsf", kByNone},
                              {"hvexpcm.qsf", kByNone},
                              {"hvstatus.q?f", kByNone},
                              {"hvreport.qsf", kAnalyzer},
                              {"Analyzer.qsf", kAnalyzer},
                              {"hvazl.qsf", kByOwnLookout},
                              {"hvazlbk.qsf", kByOwnLookout},
                              {"hvmail.qsf", kByNone},
                              {"hvcorrpt.qsf.bak*", kByNone},
                              {"hvnet.qsf.bak*", kByNone},
                              {"hvadvsrv.qsf.bak*", kByNone},
                              {"hvmscc.qsf.bak*", kByNone},
                              {"hvmbl.qsf.bak*", kByNone},
                              {"hvreplca.qsf.bak*", kByNone},
                              {"hvserver.qsf.bak*", kByNone},
                              {"hvsmtp.qsf.bak*", kByNone},
                              {"hvcmd.qsf.bak*", kByNone},
                              {"hvparam.qsf.bak*", kByNone},
                              {"hvpmstat.qsf.bak*", kPerformanceManager},
                              {"hvstats.qsf.bak*", kByNone},
                              {"hvreport.qsf.bak*", kAnalyzer},
                              {"Analyzer.qsf.bak*", kAnalyzer},
                              {"hvazl.qsf.bak*", kByOwnLookout},
                              {"hvazlbk.qsf.bak*", kByOwnLookout},
                              {"hvmail.qsf.bak*", kByNone}};

using os::reg::Key;
using os::reg::Root;

// In the order of ProductType: TypeOf casts the position found here to the enum.
const char* const kTypeNames[kProductTypes] = {"Monitor", "Performance Manager", "Tracer", "Analyzer",
                                               "Brevant"};

// A lexical form without "." components and repeated or trailing separators; empty when ".." occurs.
std::string lexical(const std::string& path) {
  // "a//b/./c/" becomes "/a/b/c", so a relative path comes out rooted. Empty input gives "/",
  // which leaves the empty result to mean ".." alone.
  std::string out;
  for (const std::string& part : os::text::split(path, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return {};
    out += '/';
    out += part;
  }
  return out.empty() ? "/" : out;
}

// Both arguments must be in lexical form. The character after the prefix has to be a separator:
// "/a/b" is above "/a/b/c" but not above "/a/bc". An empty `path` would count as above every
// rooted path, so callers rule it out first.
bool sameOrAbove(const std::string& path, const std::string& other) {
  if (other.empty()) return false;
  if (path == "/") return true;
  return other == path || (other.size() > path.size() && other.compare(0, path.size(), path) == 0 &&
                           other[path.size()] == '/');
}

// A value that cannot be read and one that is empty look the same to the caller.
std::string readSetupText(const char* value) {
  std::string text;
  if (!RtGetParamString(kCompSetup, value, "Setup", text)) return {};
  return text;
}

// Empty stays empty, the mark of an unset path. Trailing separators go because callers append
// "/Common" and the like, but a lone "/" is left.
std::string nativeDir(const std::string& text) {
  if (text.empty()) return {};
  std::string p = os::path::toNative(text);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}
}  // namespace

std::span<const ManagedDb> ManagedDatabases() {
  return kManaged;
}

// Created at the first call and shared by all product objects, so a choice made while removing one
// product still binds the next.
LibraryState& Lib() {
  static LibraryState state;
  return state;
}

int ComputeOsCode() {
  const os::sys::Version v = os::sys::osVersion();
  switch (v.platform) {
    case 0:
      return 0;
    case 1:
      return 1;
    case os::sys::kFamilyNt:
      // From major 3 on only the minor number decides: 3.51 gives 3, while 3.50 and 4.0 give 2.
      if (v.major < 3) return 18;
      return v.minor == 51 ? 3 : 2;
    default:
      return 18;
  }
}

// The match is exact and case-sensitive. kProductTypes is one past the last index of typeCount, so
// test for it before using the result as a subscript.
ProductType TypeOf(const std::string& name) {
  for (int i = 0; i < kProductTypes; ++i)
    if (name == kTypeNames[i]) return static_cast<ProductType>(i);
  return kProductTypes;
}

bool RemovablePath(const std::string& path) {
  if (!os::path::isAbsolute(path)) return false;
  const std::string p = lexical(path);
  // Counts separators in the lexical form, where doubled ones are already gone: "/a" has one and
  // is refused, "/a/b" has two and passes.
  if (p.empty() || std::count(p.begin(), p.end(), '/') < 2) return false;
  if (sameOrAbove(p, lexical(os::root::path()))) return false;
  if (std::optional<std::string> home = os::env::get("HOME");
      home && !home->empty() && sameOrAbove(p, lexical(*home)))
    return false;
  // A path that does not exist passes too; callers that need the directory to be there check that
  // themselves.
  os::fs::Stat st;
  return !(os::fs::stat(p, st, false) == os::err::kOk && st.isLink);
}

CProduct::CProduct(std::string name, std::string version, std::optional<std::string> partition)
    : name_(std::move(name)), version_(std::move(version)) {
  // The flag is kept apart from the text because an empty partition text is also what an
  // unpartitioned product holds.
  if (partition) {
    partition_ = *partition;
    partitioned_ = true;
  }
  // Each construction sets the shared product count back to 0, so products must be counted after
  // the last one is constructed.
  Lib().installedProducts = 0;
  Lib().osCode = ComputeOsCode();
  SelectPartition(partition_);
}

CProduct::~CProduct() = default;

bool CProduct::OnLoaded(bool) {
  return false;
}

bool CProduct::LoadSettings() {
  architecture_ = os::sys::processorArchitecture();
  paths_.program = nativeDir(readSetupText("Program Directory"));
  // Without this test an unset program directory would yield "/Common" and "/Logs" at the top of
  // the file system.
  if (!paths_.program.empty()) {
    paths_.common = paths_.program + "/Common";
    paths_.logs = paths_.program + "/Logs";
  }
  paths_.folder = nativeDir(readSetupText("Folder Location"));
  paths_.quilloProgram = nativeDir(readSetupText("Quillo Directory"));
  paths_.quilloData = nativeDir(readSetupText("Quillo Data Directory"));
  paths_.settingsFile = nativeDir(readSetupText("Quillo.ini"));
  paths_.database = nativeDir(readSetupText("Database Directory"));
  // The server name comes from the registry below this installation's own root. A missing key or a
  // value that is not text leaves it empty, and CleanUp then skips the server's key.
  Key key;
  if (Key::open(Root::LocalMachine, PartitionRoot() + "\\Brevant\\Quillo", os::reg::Read, key) ==
      os::err::kOk) {
    os::reg::Value v;
    if (key.get("Server Name", v) == os::err::kOk &&
        (v.type == os::reg::Text || v.type == os::reg::ExpandText))
      paths_.server = v.text();
  }
  // Missing settings are no failure: their paths stay empty, and Usable later turns the removals
  // away from them.
  return true;
}

// `flags` needs room for one entry per index, in the order given. The list and count are appended
// to, not reset, so a second call on the same object would list the components twice.
void CProduct::LoadComponents(std::initializer_list<ComponentIndex> indexes, bool* flags) {
  // Qualified so that the base version runs; a virtual call would go to a product's override.
  CProduct::LoadSettings();
  std::size_t i = 0;
  for (ComponentIndex index : indexes) {
    int value = 0;
    const bool on = RtGetParamInt(kCompSetup, kComponents[index].value, "Setup", value) && value == 1;
    flags[i++] = on;
    // The SNMP subagent sets its flag but is not counted, so on its own it does not make a product
    // installed.
    if (!on || !kComponents[index].listed) continue;
    components_.emplace_back(kComponents[index].listed);
    ++componentCount_;
  }
  installed_ = componentCount_ > 0;
}

std::string CProduct::BuildComponentText() const {
  std::string text;
  // Bounded by both the count and the list, because ComponentGone lowers the count even when it
  // finds no such name.
  for (int i = 0; i < componentCount_ && i < static_cast<int>(components_.size()); ++i) {
    if (i) text += ',';
    text += components_[static_cast<std::size_t>(i)];
  }
  return text;
}

// Takes the listed name, such as "Message Center", not the setup value. ComponentFrame reads the
// count afterwards to learn whether the product has lost its last component.
void CProduct::ComponentGone(const std::string& listed) {
  for (auto it = components_.begin(); it != components_.end(); ++it)
    if (*it == listed) {
      // erase invalidates the iterator, so the loop must end here.
      components_.erase(it);
      break;
    }
  if (componentCount_ > 0) --componentCount_;
}

void CProduct::Report(const std::string& text, int stage) {
  if (progress_) progress_(text.c_str(), percent_, stage, 1);
}

bool CProduct::Ask(const std::string& text, int stage) {
  // Without a callback the answer is no, so files that need a yes are kept.
  return progress_ && progress_(text.c_str(), percent_, stage, 2);
}

void CProduct::Notice(const std::string& text, int stage) {
  if (progress_) progress_(text.c_str(), percent_, stage, 3);
}

void CProduct::AskRemainingFiles(const std::string& dir, std::uint32_t waitMs) {
  // A directory the user already declined is not asked about again.
  if (!Usable(dir) || Lib().keptDirs.count(lexical(dir))) return;
  // Tested before the question, so the user is not asked to approve a removal that would then be
  // refused.
  if (const std::string holds = ShelteredBy(dir); !holds.empty()) {
    Refuse(dir, "it holds " + holds + ".");
    return;
  }
  if (!Ask("There are still files in " + dir +
               ".  Do you want to delete the remaining files and remove the directory?",
           1)) {
    // Stored in lexical form, which lets ShelteredBy find it when a directory above it is to be
    // removed later.
    Lib().keptDirs.insert(lexical(dir));
    Report("Keeping the remaining files in " + dir + ".", 1);
    return;
  }
  if (waitMs) os::clock::sleepMs(waitMs);
  // Called directly because the checks RemoveTree would make, Usable and ShelteredBy, have both
  // passed above.
  RemoveDirectoryTree(dir);
}

void CProduct::RemoveOrAsk(const std::string& dir) {
  if (!Usable(dir)) return;
  os::fs::Stat st;
  // A directory that is already gone needs neither removal nor a question.
  if (os::fs::stat(dir, st, false) != os::err::kOk) return;
  if (HoldsNoFiles(dir))
    RemoveTree(dir);
  else
    AskRemainingFiles(dir);
}

bool CProduct::Usable(const std::string& dir) {
  if (dir.empty()) return false;
  if (RemovablePath(dir)) return true;
  Refuse(dir, "not a directory the uninstaller may remove.");
  return false;
}

void CProduct::Refuse(const std::string& dir, const std::string& why) {
  // Compares the path as given, within this product object. Only the first reason for a path is
  // reported, even if a later refusal has a different one.
  for (const auto& r : refused_)
    if (r == dir) return;
  refused_.push_back(dir);
  Report("Skipping " + dir + ": " + why, 1);
}

// Returns the first protected path at or below `dir`: with the data directory at "/p/app/data", a
// removal of "/p/app" gets "/p/app/data" back and is refused.
std::string CProduct::ShelteredBy(const std::string& dir) const {
  const std::string d = lexical(dir);
  // A path with ".." cannot be compared, so it is reported as sheltering itself and the removal is
  // refused.
  if (d.empty()) return dir;
  std::vector<std::string> kept = {paths_.quilloData, paths_.quilloProgram, paths_.settingsFile};
  os::fs::Stat st;
  // The database directory shelters its parents only while it exists. Excluding `dir` itself lets
  // RemoveDatabaseDirectory remove it, after which the program directory around it can go.
  if (!paths_.database.empty() && lexical(paths_.database) != d &&
      os::fs::stat(paths_.database, st, false) == os::err::kOk)
    kept.push_back(paths_.database);
  for (const std::string& k : Lib().keptDirs)
    if (k != d) kept.push_back(k);
  for (const std::string& k : kept)
    if (!k.empty() && os::path::isAbsolute(k) && sameOrAbove(d, lexical(k))) return k;
  return {};
}

bool CProduct::Kept(const std::string& dir, std::string_view name) const {
  // Managed databases are matched by name alone, in whatever directory is being cleaned, for this
  // object's partition; "hvstatus.q?f" keeps both hvstatus.qsf and hvstatus.qtf. Files in
  // keptFiles are matched by their full path instead.
  if (Lib().keptManaged.count(partition_))
    for (const ManagedDb& m : kManaged)
      if (os::fs::matchWildcard(name, m.pattern)) return true;
  return !Lib().keptFiles.empty() && Lib().keptFiles.count(lexical(dir + "/" + std::string(name)));
}

void CProduct::KeepManagedDatabases() {
  Lib().keptManaged.insert(partition_);
  // lexical would turn a relative name into a rooted path and so protect some other file; only
  // absolute paths are recorded.
  if (!mailDatabase_.empty() && os::path::isAbsolute(mailDatabase_))
    Lib().keptFiles.insert(lexical(mailDatabase_));
  Report(paths_.database.empty() ? std::string("Keeping the HV Monitor Management Agents.")
                                 : "Keeping the HV Monitor Management Agents in " + paths_.database + ".",
         2);
}

std::string CProduct::Sub(const std::string& dir, const std::string& name) const {
  // Joining to an empty directory would give "/name" at the top of the file system; an empty
  // result is refused by Usable.
  if (dir.empty()) return {};
  return dir + "/" + name;
}

void CProduct::DeleteFile(const std::string& dir, const std::string& name) {
  if (Usable(dir)) DeleteMatchingFiles(dir, name, [&](std::string_view n) { return Kept(dir, n); });
}

void CProduct::DeleteFiles(const std::string& dir, std::initializer_list<const char*> patterns) {
  if (!Usable(dir)) return;
  for (const char* p : patterns)
    DeleteMatchingFiles(dir, p, [&](std::string_view n) { return Kept(dir, n); });
}

bool CProduct::RemoveTree(const std::string& dir) {
  if (!Usable(dir)) return false;
  if (const std::string holds = ShelteredBy(dir); !holds.empty()) {
    Refuse(dir, "it holds " + holds + ".");
    return false;
  }
  return RemoveDirectoryTree(dir);
}

void CProduct::RemoveSetupDatabases() {
  const std::string& db = paths_.database;
  if (!Usable(db)) return;
  // Both names go through DeleteFile, so a database the user chose to keep survives here, and its
  // backup too if a managed pattern covers it.
  for (const SuiteDatabase& d : kSuiteDatabases) {
    DeleteFile(db, d.databaseFile);
    DeleteFile(db, std::string(d.databaseFile) + kSuiteBackupSuffix);
  }
  // No question here: a directory that still holds files stays as it is.
  RemoveDatabaseDirectory(false);
}

void CProduct::RemoveDatabaseDirectory(bool ask) {
  const std::string& db = paths_.database;
  if (!Usable(db)) return;
  os::fs::Stat st;
  if (os::fs::stat(db, st, false) != os::err::kOk || !st.isDir) return;
  // The platform keeps its own files there: the directory stays, and no question is asked about them.
  if (!paths_.quilloData.empty() && lexical(db) == lexical(paths_.quilloData)) return;
  if (HoldsNoFiles(db))
    RemoveTree(db);
  else if (ask)
    AskRemainingFiles(db);
}

void CProduct::EditIni(const char* key, const char* entry) {
  // An unset or relative settings file is left alone, without a report.
  if (paths_.settingsFile.empty() || !os::path::isAbsolute(paths_.settingsFile)) return;
  RemoveIniListEntry(paths_.settingsFile, "Quillo", key, entry);
}

std::string CProduct::PartitionRoot() const {
  // The flag decides, not the text: partition "2" gives the suite root followed by "\Partition 2".
  std::string path = kSuiteRoot;
  if (partitioned_) path += "\\Partition " + partition_;
  return path;
}

std::string CProduct::KeyPath(const std::string& key) const {
  return PartitionRoot() + "\\" + key;
}

bool CProduct::MarkComponentRemoved(ComponentIndex index) {
  Key key;
  if (Key::create(Root::LocalMachine, PartitionRoot() + "\\Setup\\Setup", os::reg::AllAccess, key) !=
      os::err::kOk)
    return false;
  bool ok = key.setNumber(kComponents[index].value, 0) == os::err::kOk;
  // Components without a weight have no part in "Installed", so the number is neither read nor
  // needed for them.
  if (kComponents[index].weight == 0) return ok;
  std::uint32_t type = 0, size = 4;
  unsigned char data[4] = {};
  // The value's type is read along with its four bytes and used again for writing, so the stored
  // type does not change.
  if (key.query("Installed", &type, data, &size) != os::err::kOk || size != 4) return false;
  std::int32_t installed = 0;
  std::memcpy(&installed, data, 4);
  // Plain subtraction: 19 (16 + 2 + 1) without the Analyzer Server's 2 becomes 17. The weight
  // comes off at every call, so call this once for a component that is installed.
  installed -= kComponents[index].weight;
  // The new number is written even if clearing the component's own value failed; the result is
  // true only when both succeeded.
  return key.set("Installed", type, &installed, 4) == os::err::kOk && ok;
}

// Reads the registry rather than components_, so it also sees components of other products in the
// same partition. It therefore depends on MarkComponentRemoved having cleared the values of what
// is gone. A key that cannot be opened counts as nothing installed.
bool CProduct::AnyComponentInstalled() {
  Key key;
  if (Key::open(Root::LocalMachine, PartitionRoot() + "\\Setup\\Setup", os::reg::Read, key) != os::err::kOk)
    return false;
  for (const ComponentValue& c : kComponents) {
    // Declared inside the loop because query writes to the size, which must be 4 again for the
    // next value.
    std::uint32_t type = 0, size = 4, value = 0;
    if (key.query(c.value, &type, &value, &size) == os::err::kOk && type == os::reg::Number && value == 1)
      return true;
  }
  return false;
}

// A positive `n` is stored as it is; 0 or less lowers the stored number by one, not below 0, so 3
// becomes 2. The count in Lib() is not touched, and CleanUp lowers that itself.
bool CProduct::SetPartitionCount(int n) {
  Key key;
  if (Key::create(Root::LocalMachine, kSuiteRoot, os::reg::AllAccess, key) != os::err::kOk) return false;
  if (n > 0) return key.setNumber("Number of Partitions", static_cast<std::uint32_t>(n)) == os::err::kOk;
  std::uint32_t type = 0, size = 4, value = 0;
  if (key.query("Number of Partitions", &type, &value, &size) != os::err::kOk) return false;
  return key.setNumber("Number of Partitions", value > 0 ? value - 1 : 0) == os::err::kOk;
}

std::string CProduct::Exe(const std::string& base) const {
  return (architecture_ == 2 ? "a" : "n") + base;
}

bool CProduct::Running(const std::string& image) {
  return ImageRunsHere(image);
}

void CProduct::FindServer() {
  // Looked up once at the start of a removal; serverRunning_ does not follow a server that stops
  // later.
  serverRunning_ = NtSystem() && Running("qserver");
}

void CProduct::Retire(bool typeCountToo) {
  if (Lib().installedProducts > 0) --Lib().installedProducts;
  // The test against kProductTypes keeps an unknown type name from indexing past the end of
  // typeCount.
  ProductType t = TypeOf(GetTypeName());
  if (typeCountToo && t != kProductTypes && Lib().typeCount[t] > 0) --Lib().typeCount[t];
}

bool CProduct::AllFrame(ProgressFn progress, bool findServer, const std::function<int()>& stages,
                        const std::function<void()>& sequences, bool typeCount) {
  if (componentCount_ == 0) return false;
  progress_ = progress;
  percent_ = 0;
  if (findServer) FindServer();
  // Called after the server lookup, so the number of planned stages can depend on serverRunning_.
  const int n = stages();
  // Integer division: 6 stages give steps of 16, and six of them end at 96 rather than 100. A plan
  // of 0 stages gives step 0 instead of dividing by zero.
  step_ = n > 0 ? 100 / n : 0;
  sequences();
  // The counts drop before any clean-up, because the suite clean-up that Remove runs afterwards
  // stops while an unpartitioned installation still counts products.
  Retire(typeCount);
  CleanUp();
  return true;
}

bool CProduct::ComponentFrame(ProgressFn progress, bool findServer, int step,
                              const std::function<bool()>& sequence, bool typeCount) {
  progress_ = progress;
  percent_ = 0;
  if (findServer) FindServer();
  step_ = step;
  const bool result = sequence();
  // Depends on the ComponentGone calls made by the sequence, not on its result: a sequence that
  // returns false still leads to the clean-up if no component is left.
  if (componentCount_ == 0) {
    Retire(typeCount);
    CleanUp();
  }
  return result;
}

bool CProduct::Remove(const char* component, ProgressFn progress) {
  // The name must equal an entry of the component list. An unknown one returns before anything is
  // reported or changed.
  if (component) {
    bool listed = false;
    for (const auto& c : components_) listed = listed || c == component;
    if (!listed) return false;
  }
  progress_ = progress;
  // Selected again because each product constructed since then has selected its own partition.
  SelectPartition(partition_);
  std::string text = "Removing " + name_ + " " + version_;
  if (component) text += std::string(" ") + component;
  text += partitioned_ ? " - Partition " + partition_ + " from your computer..." : " from your computer...";
  percent_ = 0;
  Report(text, 1);
  const bool result = component ? RemoveComponent(component, progress) : RemoveAll(progress);
  // Qualified to reach the suite clean-up; the virtual call would run the product's own. It runs
  // whatever the result was and decides for itself whether anything remains installed.
  CProduct::CleanUp();
  // Cleared only after the clean-up, which still reports refused directories through it.
  progress_ = nullptr;
  return result;
}

bool CProduct::ProductCleanUp(const std::string& group, std::optional<ComponentIndex> mark) {
  // With code 3 the group is a Program Manager group named "<folder> <group>"; otherwise it is a
  // subdirectory of the folder.
  if (Code3())
    ProgmanDeleteGroup(paths_.folder.empty() ? std::string() : paths_.folder + " " + group);
  else if (Usable(paths_.folder))
    RemoveTree(Sub(paths_.folder, group));
  DeleteRegistryTree(ProductKey());
  // Must come before the suite clean-up, which for a partition stops as long as any setup value
  // still reads 1.
  if (mark) MarkComponentRemoved(*mark);
  installed_ = false;
  return true;
}

// The suite clean-up: nothing while other products (or this partition's components) remain; the whole
// installation when this was the last product of the machine, else this partition alone. Databases go by the
// names setup gave them, never by a pattern that a user's own file could match, and not when kept.
bool CProduct::CleanUp() {
  // An unpartitioned installation relies on the count in memory, a partition on the setup values
  // in its registry key.
  if (!partitioned_ && Lib().installedProducts > 0) return false;
  if (partitioned_ && AnyComponentInstalled()) return false;
  const Paths& p = paths_;
  if (!partitioned_ || Lib().installedPartitions <= 1) {
    StopAndDeleteSuiteServices();
    // The user's choice still applies here: with the managed databases kept, hvstatus.qsf stays,
    // while hvcmd.qtf, which no managed pattern matches, goes.
    DeleteFiles(p.quilloData,
                {"hvstats.q?f", "hvazl.q?f", "hvpmstat.q?f", "hvmon.qtf", "hvcmd.qtf", "hvparam.q?f",
                 "hvreport.q?f", "analyzer.q?f", "console.q?f", "brvWizrd.q?f", "hvstatus.q?f"});
    // Before the program directory, which may hold the database directory.
    RemoveSetupDatabases();
    if (Usable(p.program)) {
      os::clock::sleepMs(5000);
      // Refused if the database directory lies inside and still exists, for instance because kept
      // databases are in it.
      RemoveTree(p.program);
      // The maker's directory above ours goes too when nothing else lives in it, never a drive root.
      const std::size_t at = p.program.find("Halvern");
      // The name must start a path component: ".../Tarnwell/Halvern" has the parent
      // ".../Tarnwell", while ".../OldHalvern" is passed over. Testing `at > 0` first keeps the
      // index from wrapping.
      if (at != std::string::npos && at > 0 && p.program[at - 1] == '/') {
        const std::string parent = p.program.substr(0, at - 1);
        const std::string drives = os::root::path() + "/drives";
        // With the machine root "/r", "/r/drives/c" has no further separator and counts as a drive
        // root; "/r/drives/c/Tarnwell" has one and may go.
        const bool driveRoot = parent.size() > drives.size() &&
                               parent.compare(0, drives.size() + 1, drives + "/") == 0 &&
                               parent.find('/', drives.size() + 1) == std::string::npos;
        if (!driveRoot && RemovablePath(parent)) {
          os::clock::sleepMs(1000);
          if (HoldsNoFiles(parent)) RemoveTree(parent);
        }
      }
    }
    // Deleted one by one because the platform's program directory is itself sheltered from tree
    // removal.
    DeleteFiles(p.quilloProgram,
                {"nhvazl.exe", "nhvagent.exe", "nhvinfo.exe", "nhvstatg.exe", "nhvtrace.exe", "nhvrcycl.exe",
                 "nhvrboot.exe", "nhvlog.exe", "nanalyzer.exe", "nextpath.dll"});
    EditIni("EXTMGR_ADDINS", "NEXTPATH");
    EditIni("EXTMGR_ADDINS", "NHVAPIMN");
    EditIni("$HVCommandDb", "*");
    EditIni("SERVERTASKS", "HVINFO");
    if (Lib().osCode == 2) RemoveTree(p.folder);
    DeleteRegistryTree(kSuiteRoot);
    // Only after the suite root below it is gone can this key be empty; other keys under it keep
    // it in place.
    if (IsKeyEmpty("SOFTWARE\\Tarnwell")) DeleteRegistryTree("SOFTWARE\\Tarnwell");
    DeleteRegistryTree(kUninstallKey);
    DeleteValuesContaining(kSnmpAgentsKey, "SNMP PathName", false);
    RemoveFromSystemPath(p.program);
    // Keeps what precedes "Start Menu": "/u/Start Menu/Programs" leads to "/u/Desktop".
    if (const std::size_t at = p.folder.find("Start Menu"); at != std::string::npos)
      DeleteFiles(p.folder.substr(0, at) + "Desktop", {"brvsetup.log", "hm46log.log", "hv.log"});
    ScheduleSelfRemoval();
  } else {
    --Lib().installedPartitions;
    // Leaves out hvmon.qtf and hvcmd.qtf, which go only with the last partition, as do the program
    // files and the "$HVCommandDb" setting.
    DeleteFiles(p.quilloData, {"hvstats.q?f", "hvazl.q?f", "hvpmstat.q?f", "hvparam.q?f", "hvreport.q?f",
                               "analyzer.q?f", "console.q?f", "brvWizrd.q?f", "hvstatus.q?f"});
    RemoveSetupDatabases();
    // This branch is reached only by a partitioned product, so the path names its own partition
    // key and not the root the others share.
    DeleteRegistryTree(PartitionRoot());
    // The server's own key below the root; a name that would reach into another key is not used.
    if (!p.server.empty() && p.server.find('\\') == std::string::npos)
      DeleteRegistryTree(std::string(kSuiteRoot) + "\\" + p.server);
    // 0 asks for the stored number to be lowered by one.
    SetPartitionCount(0);
    EditIni("EXTMGR_ADDINS", "NEXTPATH");
    EditIni("EXTMGR_ADDINS", "NHVAPIMN");
    EditIni("SERVERTASKS", "HVINFO");
  }
  // Runs for the last partition and for a single one alike. The test on the data directory keeps
  // an unset path from turning into "/kessra/html/Halvern".
  if (Usable(p.quilloData)) RemoveTree(p.quilloData + "/kessra/html/Halvern");
  return true;
}
