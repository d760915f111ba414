// The installed products: the base CProduct (an installation's setup record, the removal template, the suite
// clean-up) and one class per product, each removing its components in its own sequence.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "purgecore/purgecore.h"

// The progress protocol of the library's interface.
using ProgressFn = ProgressCallback;

enum ProductType { kMonitor, kPerformanceManager, kTracer, kAnalyzer, kBrevant, kProductTypes };

// The library's process-wide counts (never shared with another process, never guarded: calls do not overlap).
struct LibraryState {
  int installedProducts = 0;
  int typeCount[kProductTypes] = {};
  int installedPartitions = 0;
  int osCode = 2;
  // The installations (partition texts, "" unpartitioned) whose managed databases the user chose to keep, the
  // mail databases kept with them, and the directories whose remaining files the user kept (lexical paths):
  // no later removal of the run takes them.
  std::set<std::string> keptManaged, keptFiles, keptDirs;
};
LibraryState& Lib();
// 0, 1, 2, 3 or 18 from the system's version: NT 3.51 is 3, the NT family from major 3 otherwise 2.
int ComputeOsCode();
// The type of a product name ("Monitor", ...), or kProductTypes.
ProductType TypeOf(const std::string& name);

// The Monitor's managed databases, which "Do you want to delete all HV Monitor Management Agents?" is about
// (a pattern may hold wildcards); kept by another product while it is counted (keptBy a ProductType), by the
// Lookout server of the same Monitor product (kByOwnLookout), or by nothing (kByNone).
struct ManagedDb {
  const char* pattern;
  int keptBy;
};
inline constexpr int kByNone = -1, kByOwnLookout = -2;
std::span<const ManagedDb> ManagedDatabases();

// The setup values of the components, in the index order of MarkComponentRemoved.
enum ComponentIndex {
  kLookoutServer,
  kAnalyzerServer,
  kSnmp,
  kMonitorAgent,
  kPagingServer,
  kBpmServer,
  kBrevantConsole,
  kTracerClient,
  kTracerServer,
  kComponentValues
};
struct ComponentValue {
  const char* value;   // in Setup\Setup
  int weight;          // its part of "Installed"
  const char* listed;  // its name in the component list, null for the SNMP subagent
};
extern const ComponentValue kComponents[kComponentValues];

// The suite's settings root and the entry of the system's list of installed programs.
inline constexpr const char* kSuiteRoot = "SOFTWARE\\Tarnwell\\Halvern";
inline constexpr const char* kUninstallKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Halvern Brevant Enterprise";

// True for a directory the removals may empty: absolute, two levels or more below "/", no "..", not a link,
// neither the machine root nor the home directory nor above either.
bool RemovablePath(const std::string& path);

class CProduct {
 public:
  virtual ~CProduct();
  CProduct(const CProduct&) = delete;
  CProduct& operator=(const CProduct&) = delete;

  virtual bool OnLoaded(bool installed);
  virtual const char* GetTypeName() const = 0;
  // The suite clean-up here; each product's own in its class.
  virtual bool CleanUp();
  virtual bool LoadSettings();
  // The removal template: the announcement, the whole product (null) or one component, the suite clean-up.
  bool Remove(const char* component, ProgressFn progress);
  virtual bool RemoveAll(ProgressFn progress) = 0;
  virtual bool RemoveComponent(const char* component, ProgressFn progress) = 0;

  const std::string& name() const { return name_; }
  const std::string& version() const { return version_; }
  const std::string& partition() const { return partition_; }
  bool partitioned() const { return partitioned_; }
  bool installed() const { return installed_; }
  int componentCount() const { return componentCount_; }
  // The installed components joined by ",", as many as are still counted; empty when none.
  std::string BuildComponentText() const;

  // What the removals read of the installation (native paths, empty when unread).
  struct Paths {
    std::string program, common, logs, database, quilloProgram, quilloData, settingsFile, folder, server;
  };
  const Paths& paths() const { return paths_; }

 protected:
  CProduct(std::string name, std::string version, std::optional<std::string> partition);

  // Progress protocol.
  void Report(const std::string& text, int stage);
  bool Ask(const std::string& text, int stage);
  void Notice(const std::string& text, int stage);  // kind 3
  void Step() { percent_ += step_; }
  // "Percent to 100 at 80".
  void StepTo100At80() { percent_ = percent_ == 80 ? 100 : percent_ + step_; }
  // The remaining-files question for `dir`; a yes removes it (after `waitMs`), a no is reported as kept.
  void AskRemainingFiles(const std::string& dir, std::uint32_t waitMs = 0);
  // Removes `dir` when it holds no files, else asks about the rest.
  void RemoveOrAsk(const std::string& dir);

  // A settings path that a removal may touch; an unsafe one is reported once and refused, an empty one
  // refused silently.
  bool Usable(const std::string& dir);
  // Deletions of the suite's files: a file the user chose to keep (Kept) stays.
  void DeleteFile(const std::string& dir, const std::string& name);
  void DeleteFiles(const std::string& dir, std::initializer_list<const char*> patterns);
  // A tree removal; refused, and reported once, when the tree holds the platform's data or program directory,
  // its settings file, a directory whose files the user kept, or the suite's database directory (while that
  // exists); the last two only when they are not `dir` itself.
  bool RemoveTree(const std::string& dir);
  // The databases setup made in the database directory, by their names (and their backups), then the
  // directory when nothing is left in it.
  void RemoveSetupDatabases();
  // The database directory when it holds no files, else (`ask`) the remaining-files question; never the
  // platform's data directory.
  void RemoveDatabaseDirectory(bool ask);
  // The user answered no to deleting the managed databases: they and the mail database stay for the rest of
  // the run, which is reported.
  void KeepManagedDatabases();
  // Whether the file `name` of `dir` is one the user chose to keep.
  bool Kept(const std::string& dir, std::string_view name) const;
  void EditIni(const char* key, const char* entry);
  std::string Sub(const std::string& dir, const std::string& name) const;

  // root[\Partition N]; root[\Partition N]\<key or product name>; the product key.
  std::string PartitionRoot() const;
  std::string KeyPath(const std::string& key) const;
  std::string ProductKey() const { return KeyPath(name_ == "Brevant" ? "Brevant" : name_); }
  bool MarkComponentRemoved(ComponentIndex index);
  bool AnyComponentInstalled();
  bool SetPartitionCount(int n);
  // A program of two builds: "n" + base, or "a" + base on Alpha processors.
  std::string Exe(const std::string& base) const;
  // A product of an unpartitioned installation, or the only installed partition.
  bool Sole() const { return !partitioned_ || Lib().installedPartitions < 2; }
  bool NtSystem() const { return Lib().osCode == 2 || Lib().osCode == 3; }
  bool Code3() const { return Lib().osCode == 3; }
  void FindServer();
  // A process of that image in this machine root (other roots on the machine run their own servers).
  static bool Running(const std::string& image);
  // Loads the component values of `indexes` in order; the listed ones enter the component list.
  void LoadComponents(std::initializer_list<ComponentIndex> indexes, bool* flags);
  // Each product's own clean-up: group or folder, product key, and an optional setup value.
  bool ProductCleanUp(const std::string& group, std::optional<ComponentIndex> mark);
  // Lowers the counts of a product that lost its last component.
  void Retire(bool typeCountToo);
  // The frame every RemoveAll shares: false without components; percent 0, the server looked for (when
  // `findServer`), the step from the planned stages, the sequences, the counts, the product's clean-up; true.
  bool AllFrame(ProgressFn progress, bool findServer, const std::function<int()>& stages,
                const std::function<void()>& sequences, bool typeCount);
  // The frame of one component's removal, once it is known to be installed: the same start with a fixed step,
  // the sequence, and the counts and clean-up when it was the last component; the sequence's result.
  bool ComponentFrame(ProgressFn progress, bool findServer, int step, const std::function<bool()>& sequence,
                      bool typeCount);
  void ComponentGone(const std::string& listed);

  std::string name_, version_, partition_;
  bool partitioned_ = false, installed_ = false, serverRunning_ = false;
  int step_ = 0, percent_ = 0, componentCount_ = 0;
  std::uint16_t architecture_ = 0;
  std::vector<std::string> components_;
  Paths paths_;
  std::string mailDatabase_;
  ProgressFn progress_ = nullptr;

 private:
  // What a removal of `dir` would take that no removal may (see RemoveTree); empty when nothing.
  std::string ShelteredBy(const std::string& dir) const;
  // Reports a refused path once: "Skipping <dir>: <why>".
  void Refuse(const std::string& dir, const std::string& why);
  std::vector<std::string> refused_;
};

// The product object for a product name, loaded from the record of `partition` (empty: unpartitioned).
std::unique_ptr<CProduct> MakeProduct(ProductType type, const std::string& version,
                                      const std::string& partition);
