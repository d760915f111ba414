/*
 * Maps a named shared memory block and copies data in and out of it by offset. InitSharedMemory
 * must succeed before any access; until then, and again after CleanSharedMemory, inBounds refuses
 * every request. SetData, GetData and GetDataPtr all pass through that one check and return 1 on
 * success, 0 on refusal.
 */
#include "hvrt/SharedMemory.h"

#include <cstring>
#include <string>

#include "hvrt/hvlogs.h"
#include "hvrt/hvunit.h"

CSharedMemory::CSharedMemory() : m_view(nullptr), m_size(0), m_initialised(0) {}

CSharedMemory::~CSharedMemory() {
  HV_GUARD_BEGIN
  CleanSharedMemory();
  HV_GUARD_END_NOTHROW
}

int CSharedMemory::InitSharedMemory(int size, const char* baseName, int index, int* created, void** view) {
  HV_GUARD_BEGIN
  if (!baseName || size < 1) return 1;
  // Any earlier mapping goes first, so a failed open leaves the object unmapped rather than on its
  // old block.
  CleanSharedMemory();
  std::string name = std::string(baseName) + std::to_string(index);
  if (name.size() > 255) name.resize(255);
  os::shm::Block block;
  bool made = false;
  // One byte more than usable: the bounds checks keep the last byte out of reach.
  os::Result r = os::shm::Block::open(name, static_cast<std::size_t>(size) + 1, block, made);
  // Results are 0 for success, 1 for bad arguments, 4 for a failed open and 6 for a block without
  // an address.
  if (r == os::err::kInvalidParameter) return 1;
  if (r != os::err::kOk) return 4;
  if (!block.data()) return 6;
  m_mapping = block;
  m_view = block.data();
  m_size = size;
  m_initialised = 1;
  if (created) *created = made ? 1 : 0;
  if (view) *view = m_view;
  return 0;
  HV_GUARD_END
}

bool CSharedMemory::inBounds(int offset, int length) const {
  // With size 100, offset 90 and length 10 pass, but length 11 fails below. Offset 100 gets past
  // this line, yet even length 1 then sums to 101.
  if (!m_initialised || !m_view || offset < 0 || length < 1 || offset > m_size) return false;
  // 64-bit sum: a large offset plus a large length must not wrap below the size.
  if (static_cast<std::int64_t>(offset) + length > m_size) return false;
  return m_mapping.contains(static_cast<std::uint64_t>(offset), static_cast<std::uint64_t>(length));
}

int CSharedMemory::SetData(int offset, const void* source, int length) {
  HV_GUARD_BEGIN
  if (!source || !inBounds(offset, length)) return 0;
  std::memcpy(static_cast<char*>(m_view) + offset, source, static_cast<std::size_t>(length));
  return 1;
  HV_GUARD_END
}

int CSharedMemory::GetData(int offset, void* target, int length) {
  HV_GUARD_BEGIN
  if (!target || !inBounds(offset, length)) return 0;
  std::memcpy(target, static_cast<const char*>(m_view) + offset, static_cast<std::size_t>(length));
  return 1;
  HV_GUARD_END
}

// The pointer leads straight into the mapping, so it must not be used after the block is closed or
// replaced.
int CSharedMemory::GetDataPtr(int offset, void** pointer, int length) {
  HV_GUARD_BEGIN
  if (!pointer || !inBounds(offset, length)) return 0;
  *pointer = static_cast<char*>(m_view) + offset;
  return 1;
  HV_GUARD_END
}

int CSharedMemory::CleanSharedMemory() {
  HV_GUARD_BEGIN
  if (!m_initialised || !m_view) return 0;
  m_mapping.close();
  m_view = nullptr;
  m_initialised = 0;
  return 0;
  HV_GUARD_END
}
