// The statistics the application made, by name and by the note id of their definition. The tables only
// point: the application deletes a statistic after taking it out of both, and a table going away deletes
// none. Only the name table's mutex is taken (for a whole load or shutdown); the note-id table changes only
// while it is held.
#pragma once
#include <hvrt/hvsync.h>

#include <cstdint>
#include <map>
#include <string>

#include "hvstatg/export.h"

class CStatistic;

// Names compare as bytes: two names differing only in letter case are two entries.
class HVSTATG_API CStatisticsTable : public std::map<std::string, CStatistic*> {
 public:
  CStatisticsTable();
  ~CStatisticsTable();
  CStatisticsTable(const CStatisticsTable&) = delete;
  CStatisticsTable& operator=(const CStatisticsTable&) = delete;
  // Waits without limit; 0, or 4001 when the wait failed.
  std::uint32_t Lock();
  void Unlock();

 private:
  HVHANDLE m_mutex = nullptr;
};

class HVSTATG_API CStatisticsNoteTable {
 public:
  CStatisticsNoteTable();
  ~CStatisticsNoteTable();
  CStatisticsNoteTable(const CStatisticsNoteTable&) = delete;
  CStatisticsNoteTable& operator=(const CStatisticsNoteTable&) = delete;
  std::uint32_t Lock();
  void Unlock();
  // Inserts, or replaces the pointer of the note id's entry.
  void Set(std::uint32_t noteId, CStatistic* statistic);
  // 1 and the statistic written out; 0 and `out` untouched when there is no entry.
  int Find(std::uint32_t noteId, CStatistic*& out) const;
  void Erase(std::uint32_t noteId);
  std::size_t size() const { return m_map.size(); }

 private:
  std::map<std::uint32_t, CStatistic*> m_map;
  HVHANDLE m_mutex = nullptr;
};
