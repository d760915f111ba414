// In-process registries of named processes: HVProcessList for one partition, HVPartitionMap from partition
// numbers to lists. Both keep running totals of the text their names, ids and partitions take when written
// out, so callers can size a buffer first. Copies share their records (shared ownership).
#pragma once
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hvrt/export.h"

struct PROCESS_INFO {
  std::string name;
  std::uint32_t pid;
};

class HVRT_API HVProcessList : public std::list<std::shared_ptr<PROCESS_INFO>> {
 public:
  HVProcessList(const char* logFile, int logLevel);
  HVProcessList(const HVProcessList&);
  HVProcessList& operator=(const HVProcessList&);
  ~HVProcessList();

  int addProcess(const std::string& name, std::uint32_t pid);  // 0, or -1 when it cannot be allocated
  void removeProcess(std::uint32_t pid);
  int findInstance(const std::string& name, std::uint32_t* pid);
  // The ids of all records of that name in list order; null when none. size: sum of (digits + 1).
  std::unique_ptr<std::vector<std::uint32_t>> findAllInstances(const std::string& name, int* size);
  bool getProcessName(std::uint32_t pid, std::string& name);
  bool instanceExists(const std::string& name, std::uint32_t pid);
  int Size() const { return static_cast<int>(size()); }
  PROCESS_INFO* getFirst();
  PROCESS_INFO* getNext();
  void clearList();
  int getTotalProcessNameSize() const { return totalProcessNameSize; }
  int getTotalPIDSize() const { return totalPIDSize; }

 private:
  void log(const char* format, const std::string& name, long long number);

  char logFile[512];
  int logLevel;
  char message[1024];
  iterator cursor;
  int totalProcessNameSize;
  int totalPIDSize;
};

class HVRT_API HVPartitionMap : public std::map<int, std::shared_ptr<HVProcessList>> {
 public:
  HVPartitionMap(const char* logFile, int logLevel);
  HVPartitionMap(const HVPartitionMap&);
  HVPartitionMap& operator=(const HVPartitionMap&);
  ~HVPartitionMap();

  int registerProcess(int partition, const std::string& name, std::uint32_t pid);  // 0 or -1
  void deregisterProcess(int partition, std::uint32_t pid);
  HVProcessList* GetProcessList(int partition);
  int findInstance(int partition, const std::string& name, std::uint32_t* pid);
  int findInstance(const std::string& name, std::uint32_t* pid);
  HVProcessList* getFirst(int* partition);
  HVProcessList* getNext(int* partition);
  int getTotalProcessNameSize() const;
  int getTotalPIDSize() const;
  int getTotalPartitionSize() const { return totalPartitionSize; }
  void clearList();

 private:
  char logFile[512];
  int logLevel;
  char message[1024];
  int totalPartitionSize;
  iterator cursor;
};
