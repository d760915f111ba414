// A hashed table of unique names that numbers the names it takes in, and a fixed-size name key with the same
// hash; the statistic-definition store numbers its graph vertices with them.
#pragma once
#include <cstdint>

#include "hvrt/StrArr.h"
#include "hvrt/export.h"

struct HVRT_API hvSymTabChain {
  unsigned int number;
  hvSymTabChain* next;
  hvSymTabChain(unsigned int n, hvSymTabChain* nx) : number(n), next(nx) {}
  hvSymTabChain& operator=(const hvSymTabChain&) = default;
};

class HVRT_API hvSymTab {
 public:
  hvSymTab(unsigned int buckets, unsigned int nameBytes, unsigned int initialNames);
  hvSymTab(const hvSymTab&);
  hvSymTab& operator=(const hvSymTab&);
  virtual ~hvSymTab();

  int Insert(const char* name);  // the new number; -1 when present; 0 when it cannot be stored
  unsigned int Search(const char* name) const;
  unsigned int operator[](const char* name) const { return Search(name); }
  const char* operator[](unsigned int number) const { return names_[number]; }
  void Clear();
  static unsigned int Hash(const char* text);

  unsigned int NumEntries() const { return entries_; }
  unsigned int NumBuckets() const { return bucketCount_; }
  int NumCollisions() const { return collisions_; }
  int NumComparisons() const { return comparisons_; }
  int amOK() const { return ok_; }

 private:
  void freeChains();
  void copyChains(const hvSymTab& o);

  StrArr names_;
  hvSymTabChain** buckets_ = nullptr;
  int collisions_ = 0;
  int comparisons_ = 0;
  unsigned int entries_ = 1;
  unsigned int bucketCount_ = 0;
  std::uint8_t ok_ = 0;
};

class HVRT_API hvGraphWord {
 public:
  hvGraphWord();
  explicit hvGraphWord(const char* text);
  hvGraphWord(const hvGraphWord&) = default;
  hvGraphWord& operator=(const hvGraphWord& o);

  const char* Key() const { return key_; }
  char* ModifiableKey() { return key_; }
  operator char*() { return key_; }
  operator const char*() const { return key_; }
  int Match(const char* text) const;
  int Size() const { return static_cast<int>(sizeof key_); }
  static unsigned int Hash(const char* text) { return hvSymTab::Hash(text); }

 private:
  char key_[512];
};
