// Internals of the settings hive shared by its units: the key tree and the text file format.
#pragma once
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "os/reg.h"
#include "os/text.h"

namespace os::reg::detail {
struct Node;
using NodePtr = std::shared_ptr<Node>;
// One key. Subkeys are keyed by their ASCII-folded name, which gives the enumeration order.
struct Node {
  std::string name;
  std::vector<std::pair<std::string, Value>> values;  // creation order
  std::map<std::string, NodePtr> subs;
};

struct Snapshot {
  NodePtr root;         // never null; never changed once published
  ChangeToken token{};  // of the file it was read from (zeros: no file)
  Result status = 0;    // 0 or kHiveCorrupt
  int fd = -1;          // the file stays open so its inode cannot be reused while this snapshot is cached
  ~Snapshot();
};

// Parses the file format; `requireHeader` is false for imports. On failure returns kHiveCorrupt with the
// line.
Result parse(std::string_view text, bool requireHeader, NodePtr& out, std::size_t& errorLine);
// The whole hive, or one subtree written with its full path (`prefix` is the path of `node`).
void serialize(const Node& node, const std::string& prefix, std::string& out);
std::string header();

// The host's own computer name, as the live ComputerName value gives it.
std::string hostComputerName();
}  // namespace os::reg::detail
