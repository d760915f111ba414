// The settings hive: keys with typed values in one text file per root under registry/. Readers see an
// immutable snapshot; writers serialise on a lock, write a new file and rename it over the old one.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "os/err.h"

namespace os::reg {
enum class Root { LocalMachine, PerformanceData };
enum Access : std::uint32_t {
  QueryValue = 1,
  SetValue = 2,
  CreateSubKey = 4,
  EnumerateSubKeys = 8,
  Notify = 16,
  Delete = 32,
  Read = QueryValue | EnumerateSubKeys | Notify,
  Write = SetValue | CreateSubKey,
  AllAccess = 63
};
enum Type : std::uint32_t { Text = 1, Number = 4, ExpandText = 20, MultiText = 21, Binary = 22 };

struct OS_API Value {
  std::uint32_t type = 0;
  std::vector<std::uint8_t> data;  // Text data includes its NUL
  std::string text() const;        // up to the first NUL
  std::uint32_t number() const;    // little-endian, missing bytes 0
  std::vector<std::string> list() const;
};
struct KeyInfo {
  std::uint32_t subKeys, values, maxSubKeyName, maxValueName, maxData;
};

namespace detail {
struct Snapshot;
}

class OS_API Key {
 public:
  static Result open(Root, std::string_view path, std::uint32_t access, Key& out);  // 0, 2, 5, 87, 1521
  static Result create(Root, std::string_view path, std::uint32_t access, Key& out,
                       bool* created = nullptr);  // 0, 5, 87, 1521
  Result openSub(std::string_view sub, std::uint32_t access, Key& out) const;
  Result createSub(std::string_view sub, std::uint32_t access, Key& out, bool* created = nullptr) const;
  // Buffer forms. `data == nullptr` stores the needed size; a short buffer gives 234 with the needed size
  // stored.
  Result query(std::string_view name, std::uint32_t* type, void* data,
               std::uint32_t* size) const;                                         // 0, 2, 234
  Result enumKey(std::uint32_t index, char* name, std::uint32_t* nameSize) const;  // 0, 234, 259
  Result enumValue(std::uint32_t index, char* name, std::uint32_t* nameSize, std::uint32_t* type, void* data,
                   std::uint32_t* dataSize) const;      // 0, 234, 259
  Result get(std::string_view name, Value& out) const;  // 0, 2
  std::vector<std::string> subKeys() const;
  std::vector<std::pair<std::string, Value>> values() const;
  Result info(KeyInfo&) const;
  Result set(std::string_view name, std::uint32_t type, const void* data,
             std::uint32_t size);  // 0, 5, 87, 1520
  Result setText(std::string_view name, std::string_view text, std::uint32_t type = Text);
  Result setNumber(std::string_view name, std::uint32_t value);
  Result setList(std::string_view name, const std::vector<std::string>&);
  Result deleteValue(std::string_view name);  // 0, 2, 5
  Result deleteSub(std::string_view sub);     // 0, 2, 5 (has subkeys or no right), 1010 (empty)
  Result deleteTree(std::string_view sub);    // depth first, then the key; empty: everything below this key
  void refresh();
  bool valid() const { return valid_; }
  void close();
  // The key's path below its root, components as the caller named them.
  std::string path() const;

 private:
  friend struct KeyAccess;
  Root root_ = Root::LocalMachine;
  std::uint32_t access_ = 0;
  std::vector<std::string> comps_;
  std::shared_ptr<const detail::Snapshot> snap_;
  bool valid_ = false;
};

OS_API Result deleteKey(Root, std::string_view path);  // 0, 2, 5 (has subkeys), 1010 (empty path)

// Several changes, one rewrite, all or nothing.
class OS_API Transaction {
 public:
  explicit Transaction(Root);
  ~Transaction();
  Transaction(Transaction&&) noexcept;
  Transaction& operator=(Transaction&&) noexcept;
  Result set(std::string_view path, std::string_view name, std::uint32_t type, const void*, std::uint32_t);
  Result createKey(std::string_view path);
  Result deleteValue(std::string_view path, std::string_view name);
  Result deleteTree(std::string_view path);
  Result commit();

 private:
  struct Impl;
  Root root_;
  std::unique_ptr<Impl> impl_;
};

struct ChangeToken {
  std::uint64_t dev, ino, size, mtimeNs;
  bool operator==(const ChangeToken&) const = default;
};
OS_API ChangeToken changeToken(Root);
// True as soon as the hive differs from `token`; false after `ms` (scaled by the time factor).
OS_API bool waitForChange(Root, const ChangeToken&, std::uint32_t ms);
OS_API Result exportText(Root, std::string_view path, std::string& out);  // one subtree in the file format
OS_API Result importText(Root, std::string_view text);                    // merge, one transaction

// Values computed when read (a stored value of the same name overrides them). The function gives the values
// of the key at `path` (below HKEY_LOCAL_MACHINE); the key opens even when the file lacks it.
using LiveValues = std::function<std::vector<std::pair<std::string, Value>>()>;
OS_API void registerLiveKey(std::string_view path, LiveValues);

// Well-known keys.
inline constexpr const char* kSuiteKey = "Software\\Tarnwell\\Halvern";
inline constexpr const char* kPlatformKey = "Software\\Ormala\\Kessra";
inline constexpr const char* kComputerNameKey =
    "SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName";
inline constexpr const char* kPerflibKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Perflib\\009";
inline constexpr const char* kServicesKey = "SYSTEM\\CurrentControlSet\\Services";
inline constexpr const char* kEventLogSourcesKey =
    "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application";
inline constexpr const char* kSnmpAgentsKey =
    "SYSTEM\\CurrentControlSet\\Services\\SNMP\\Parameters\\ExtensionAgents";
inline constexpr const char* kEnvironmentKey =
    "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";
inline constexpr const char* kUninstallKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Halvern Brevant Enterprise";
inline constexpr const char* kRunOnceKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce";
inline constexpr const char* kSharedDllsKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\SharedDlls";
inline constexpr const char* kSerialPortsKey = "SYSTEM\\Platform\\SerialPorts";
inline constexpr const char* kShutdownKey = "SYSTEM\\Platform\\Shutdown";
inline constexpr const char* kRemoteMachinesKey = "SYSTEM\\Platform\\RemoteMachines";
inline constexpr const char* kEventLogConfigKey = "SYSTEM\\Platform\\EventLog";
}  // namespace os::reg
