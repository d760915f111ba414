// The library's interface: the product list of every partition, its enumeration, a removal by name, version
// and partition, and the partition functions.
#include "purgecore/purgecore.h"

#include <memory>
#include <string>
#include <vector>

#include "os/env.h"
#include "os/reg.h"
#include "products/product.h"
#include "rtbind.h"

namespace {
// Keeps one process-wide list of installed products and answers enumeration and removal from it.
// InitInstalledApps resets the list and the library state, then selects one partition after
// another and adds the products found there. EnumInstalledApps and UninstallProduct read that
// list, so both return false until it has been filled. The partition functions stand apart and
// work on environment variables and one registry key.
std::vector<std::unique_ptr<CProduct>>& list() {
  static std::vector<std::unique_ptr<CProduct>> products;
  return products;
}

constexpr int kMaxPartitions = 25;
const ProductType kOrder[] = {kMonitor, kTracer, kPerformanceManager, kAnalyzer, kBrevant};

void addProducts(const std::string& partition) {
  // The partition must be selected before the setup record is read, since the read itself names
  // none.
  SelectPartition(partition);
  std::string version;
  if (!RtGetParamString(kCompSetup, "Current Version", "Setup", version) || version.empty()) version = "5.0";
  for (ProductType type : kOrder) {
    std::unique_ptr<CProduct> p = MakeProduct(type, version, partition);
    if (p && p->installed()) list().push_back(std::move(p));
  }
}

bool rootOpens() {
  os::reg::Key root;
  return os::reg::Key::open(os::reg::Root::LocalMachine, kSuiteRoot, os::reg::AllAccess, root) ==
         os::err::kOk;
}

bool partitionKeyExists(int n) {
  os::reg::Key key;
  return os::reg::Key::open(os::reg::Root::LocalMachine,
                            std::string(kSuiteRoot) + "\\Partition " + std::to_string(n), os::reg::Read,
                            key) == os::err::kOk;
}

// The partition number in the environment now: the platform's variable, else the suite's; -1 without either.
int partitionFromEnvironment() {
  // The first variable that is set decides, even when it holds no number: atoi then gives 0, as
  // does a text of more than 99 characters.
  for (const char* name : {"QUILLOPARTITION", "HVQUILLOPARTITION"}) {
    std::optional<std::string> v = os::env::get(name);
    if (!v) continue;
    if (v->size() > 99) return 0;
    return std::atoi(v->c_str());
  }
  return -1;
}
}  // namespace

PURGECORE_C bool InitInstalledApps(void) {
  try {
    list().clear();
    LibraryState& lib = Lib();
    lib = LibraryState{};
    lib.osCode = ComputeOsCode();
    // Where the library's load would have been refused (no usable version information), nothing is listed.
    if (lib.osCode == 18 || !rootOpens()) return false;
    long registered = 0;
    int found = 0;
    if (RtIsPartitioned()) {
      registered = RtGetNumberOfPartitions();
      // Partition numbers may have gaps: with 2 registered and keys 1 and 3, n runs to 3 and finds
      // both. With 3 registered and the same keys it runs to 25, and found stays 2.
      for (int n = 1; n <= kMaxPartitions && found < registered; ++n) {
        SelectPartition(std::to_string(n));
        if (!partitionKeyExists(n)) continue;
        ++found;
        addProducts(std::to_string(n));
      }
    } else {
      addProducts("");
    }
    lib.installedPartitions = found;
    // In that second case 2 replaces the registered 3. Without partitions both numbers are 0 and
    // nothing is written.
    if (found != registered) {
      os::reg::Key root;
      if (os::reg::Key::open(os::reg::Root::LocalMachine, kSuiteRoot, os::reg::AllAccess, root) ==
          os::err::kOk)
        root.setNumber("Number of Partitions", static_cast<std::uint32_t>(found));
    }
    int components = 0;
    lib.installedProducts = 0;
    for (const auto& p : list()) {
      ++lib.installedProducts;
      ProductType t = TypeOf(p->GetTypeName());
      // kProductTypes is no index into typeCount, so such a product counts in the total alone.
      if (t != kProductTypes) ++lib.typeCount[t];
      components += p->componentCount();
    }
    return components > 0;
  } catch (...) {
    return false;
  }
}

PURGECORE_C bool EnumInstalledApps(EnumCallback callback) {
  if (list().empty() || !callback) return false;
  for (const auto& p : list()) {
    // Asked again because a removal since the list was built may have changed the answer.
    if (!p->installed()) continue;
    const std::string components = p->BuildComponentText();
    if (!callback(p->name().c_str(), p->version().c_str(),
                  p->partitioned() ? p->partition().c_str() : nullptr, components.c_str()))
      return false;
  }
  return true;
}

PURGECORE_C bool UninstallProduct(const char* name, const char* version, const char* partition,
                                  const char* component, ProgressCallback progress, std::uint32_t) {
  try {
    if (list().empty() || !name || !version) return false;
    const bool wantPartition = partition && partition[0];
    for (const auto& p : list()) {
      if (p->version() != version || p->name() != name) continue;
      // Both sides must agree: with a partition given its text must be equal, without one the
      // product must be unpartitioned.
      if (wantPartition ? !(p->partitioned() && p->partition() == partition) : p->partitioned()) continue;
      if (!p->installed()) return false;
      return p->Remove(component, progress);
    }
    return false;
  } catch (...) {
    return false;
  }
}

PURGECORE_C int hvGetPartition(void) {
  return partitionFromEnvironment();
}

PURGECORE_C int hvSetPartition(int partition) {
  return os::env::set("HVQUILLOPARTITION", std::to_string(partition)) == os::err::kOk ? 1 : 0;
}

PURGECORE_C int hvShouldCreateEnv(void) {
  os::reg::Key key;
  return os::reg::Key::open(os::reg::Root::LocalMachine, "Software\\Ormala\\Kessra", os::reg::Read, key) ==
                 os::err::kOk
             ? 0
             : 1;
}

PURGECORE_C int hvSetPartitionExt(int partition) {
  int result = hvSetPartition(partition);
  // For other partitions the first result is dropped: 1 then means that QUILLOPARTITION was
  // written, and 0 is also returned when the registry key exists and that variable is left alone.
  if (partition == 0) return result;
  if (hvShouldCreateEnv() == 1)
    return os::env::set("QUILLOPARTITION", std::to_string(partition)) == os::err::kOk ? 1 : 0;
  return 0;
}
