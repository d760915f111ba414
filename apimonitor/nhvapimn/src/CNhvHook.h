// The identity of the process the extension runs in: program (module) name, the data directory against
// which database paths are made relative, and the user the process works for; the extension's log; the
// platform's id of the calling thread.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "export.h"

class HVCLog;

class HVAPIMN_API CNhvHook {
 public:
  CNhvHook();
  // Runs the extension's deregistration when this is the process's hook object.
  ~CNhvHook();
  CNhvHook(const CNhvHook&) = delete;
  CNhvHook& operator=(const CNhvHook&) = delete;

  // Reads module, data directory and the partition; creates the extension log when there is none yet. On
  // entry *partition holds the partition of the process's data directory, which stays when the setting
  // "Partition Number" is absent. 1, or 0 when the log cannot be created.
  int Init(int* partition);
  char* GetModuleName() { return m_module; }
  // Changes whenever the module name is set, so that what was made of the name can tell it is stale.
  std::uint32_t ModuleVersion() const { return m_moduleVersion.load(std::memory_order_acquire); }
  const char* GetDataDirectory() const { return m_dataDir; }
  // The abbreviated name the process works under, native; filled on the first call.
  char* GetUserNameA();
  // Splits a database path (optionally "server!!file") in place: server gets the server part, path the file
  // relative to the data directory in lower case ("." for the directory itself), with ".qsf" added when
  // addExtension is set and it has no dot. Both buffers hold 257 bytes.
  void FixDbName(char* path, char* server, int addExtension);
  void FixDbName(std::string& path, std::string& server, bool addExtension);
  int Pre45() const { return m_pre45; }
  int AreServer() const;
  int AreClient() const;
  // 1 unless the open options ask the monitor to look away (bit 4).
  int chkOpenEncode(char* path, unsigned short flags);
  // 1 when the path names a server in canonical form ("CN" in front, exactly).
  int chkDbRemote(char* path);

  // The module name a test runs the extension under (the registrations depend on it).
  void SetModuleName(const char* name);

 private:
  int m_pre45 = 0;
  char m_module[257] = "";
  std::atomic<std::uint32_t> m_moduleVersion{0};
  char m_dataDir[257] = "";
  char m_user[514] = "";
  int m_userKnown = 0;
  std::once_flag m_userOnce;
};

// The extension's log (hvapimn.log), made by CNhvHook::Init; null before that.
HVCLog* hvapimnLog();
// Destroys the log (library unload).
void hvapimnLogClose();
// The platform's id of the calling thread, remembered per thread.
std::uint32_t hvapimnThreadId() noexcept;
