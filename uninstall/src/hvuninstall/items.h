// The installed items of HVUninstall: products grouped by partition as the library enumerates them, and the
// numbered tree the administrator checks them in.
#pragma once
#include <memory>
#include <string>
#include <vector>

// A group (name: its partition text, "" for no partition), a product (name and version) or a component.
struct CInstalledItem {
  std::string name, version;
  std::vector<std::unique_ptr<CInstalledItem>> children;
  bool checked = false;
};

class InstalledItems {
 public:
  // One enumerated product: its components split at ","; placed by partition and name.
  void Add(const char* name, const char* version, const char* partition, const char* components);
  const std::vector<std::unique_ptr<CInstalledItem>>& groups() const { return groups_; }
  int groupCount() const { return groupCount_; }
  bool empty() const { return groups_.empty(); }

  // The tree as numbered rows: "All Installed Items", then "Partition %s" / "Non-Partitioned" when there are
  // two groups or more, the products and their components. Row 0 is the root.
  struct Row {
    CInstalledItem* item;  // null for the root
    int depth;
    std::string label;
  };
  std::vector<Row> Rows();
  // Toggles row `n` and everything below it; false for a row that does not exist.
  bool Toggle(std::size_t n);
  // Checked components, and checked products without components.
  int CheckedLeaves() const;

 private:
  std::vector<std::unique_ptr<CInstalledItem>> groups_;
  int groupCount_ = 0;
  bool rootChecked_ = false;
};
