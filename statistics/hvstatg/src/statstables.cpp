// The name and note-id tables of the statistics.
#include "hvstatg/statstables.h"

CStatisticsTable::CStatisticsTable() {
  MutexCreate(nullptr, &m_mutex, 0);
}

CStatisticsTable::~CStatisticsTable() {
  MutexDestroy(nullptr, &m_mutex);
  clear();
}

std::uint32_t CStatisticsTable::Lock() {
  return MutexBegin(&m_mutex, HV_INFINITE);
}

void CStatisticsTable::Unlock() {
  MutexEnd(&m_mutex);
}

CStatisticsNoteTable::CStatisticsNoteTable() {
  MutexCreate(nullptr, &m_mutex, 0);
}

CStatisticsNoteTable::~CStatisticsNoteTable() {
  MutexDestroy(nullptr, &m_mutex);
}

// Set, Find and Erase do not lock by themselves; a caller that shares the table between threads
// has to bracket them with Lock and Unlock.
std::uint32_t CStatisticsNoteTable::Lock() {
  return MutexBegin(&m_mutex, HV_INFINITE);
}

void CStatisticsNoteTable::Unlock() {
  MutexEnd(&m_mutex);
}

// Replaces an entry of the same id. The statistic it pointed to is not deleted here.
void CStatisticsNoteTable::Set(std::uint32_t noteId, CStatistic* statistic) {
  m_map[noteId] = statistic;
}

// On a miss, out is left as it was, so test the result first.
int CStatisticsNoteTable::Find(std::uint32_t noteId, CStatistic*& out) const {
  auto it = m_map.find(noteId);
  if (it == m_map.end()) return 0;
  out = it->second;
  return 1;
}

void CStatisticsNoteTable::Erase(std::uint32_t noteId) {
  m_map.erase(noteId);
}
