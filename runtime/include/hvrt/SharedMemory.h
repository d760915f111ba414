// Named shared memory for the suite's programs: the first process to ask for a name creates the block, the
// others open it; access goes through bounds-checked copies or a bounds-checked address inside the block.
#pragma once
#include <atomic>
#include <cstdint>

#include "hvrt/export.h"
#include "os/shm.h"

class HVRT_API CSharedMemory {
 public:
  CSharedMemory();
  ~CSharedMemory();
  CSharedMemory(const CSharedMemory&) = default;
  CSharedMemory& operator=(const CSharedMemory&) = default;

  // 0; 1 null base name or size below 1; 4 the block cannot be created or opened; 6 it cannot be mapped.
  // The block's name is baseName followed by the decimal index, cut to 255 characters.
  int InitSharedMemory(int size, const char* baseName, int index, int* created, void** view);
  int SetData(int offset, const void* source, int length);  // 1 copied, 0 refused
  int GetData(int offset, void* target, int length);        // 1 copied, 0 refused
  int GetDataPtr(int offset, void** pointer, int length);   // 1 and the address, 0 refused
  int CleanSharedMemory();                                  // always 0
  // Set once another process cut the block's file short (its pages are private zeros from then on); null
  // while nothing is mapped. Valid until CleanSharedMemory.
  const std::atomic<bool>* CutFlag() const { return m_initialised ? m_mapping.cutFlag() : nullptr; }
  // True when the live process pid has the block open.
  bool HeldBy(std::uint32_t pid) const { return m_initialised && m_mapping.heldBy(pid); }

 private:
  bool inBounds(int offset, int length) const;

  void* m_view;
  os::shm::Block m_mapping;
  int m_size;
  int m_initialised;
};
