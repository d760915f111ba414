// The process map: a shared registry, one per partition, of the processes that must go down with a
// groupware server ("HVBRVPROCSHMEMBASE<n>" guarded by the global mutex "HVBRVPROCMUTEXBASE<n>").
#pragma once
#include <cstdint>
#include <vector>

#include "hvrt/export.h"
#include "hvrt/hvsync.h"
#include "os/shm.h"

// Shared layout: 512 slots of 520 bytes; used byte, 3 reserved, pid (LE 32-bit), 512-byte name.
inline constexpr int HV_PROCMAP_SLOTS = 512;
inline constexpr int HV_PROCMAP_SLOT_SIZE = 520;
inline constexpr int HV_PROCMAP_SIZE = HV_PROCMAP_SLOTS * HV_PROCMAP_SLOT_SIZE;  // 266,240

class HVRT_API HvProcessMap {
 public:
  HvProcessMap();  // hvMainInit, then Init
  ~HvProcessMap();
  HvProcessMap(const HvProcessMap&) = default;
  HvProcessMap& operator=(const HvProcessMap&) = default;

  int Init();                                 // 0, or -1 when the block cannot be created or mapped
  int CleanUp();                              // 0
  int AddProcess(int pid, const char* name);  // 0, or -1 when all slots are used
  int AddCurProcess();                        // 0, or -1 when full or the own name cannot be read
  int RemoveCurProcess();                     // 0
  // Program name of a running process (base name of its program file cut at the first '.'); 0 or -1.
  int GetProcNameFromPid(int pid, char* buffer, int size);
  // Live registered processes of that name (case-insensitive); the id of the highest slot goes to *pid.
  int GetPSInstanceNum(const char* name, int* pid);
  // Live registered processes in slot order; at most capacity ids are written, the result is the number
  // written (slots beyond the capacity are still cleaned).
  int GetAllQuilloProcess(int* pids, int capacity);
  std::vector<int> GetAllQuilloProcess();

 private:
  class Guard;
  unsigned char* slot(int i) const { return m_view + static_cast<std::size_t>(i) * HV_PROCMAP_SLOT_SIZE; }
  int addSlot(int pid, const char* name);

  HVHANDLE m_mutex;
  os::shm::Block m_mapping;
  unsigned char* m_view;
};

HVRT_C void HVProcCleanup(void);
