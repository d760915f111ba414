/*
 * Maps names to numbers through a hash table with chained buckets. The text lives in names_, and a
 * chain node holds just the number under which names_ filed it, so names and chains must be copied
 * and cleared together. Number 0 is never given to a name and means failure or not found. If the
 * bucket array is missing, ok_ stays 0 and lookups and inserts return 0.
 */
#include "hvrt/hvSymTab.h"
#include "hvrt/hvlogs.h"
#include "hvrt/hvunit.h"

#include <cstring>
#include <new>
#include <vector>

hvSymTab::hvSymTab(unsigned int buckets, unsigned int nameBytes, unsigned int initialNames)
    : names_(nameBytes, initialNames) {
  buckets_ = buckets ? new (std::nothrow) hvSymTabChain*[buckets]() : nullptr;
  if (buckets_) {
    bucketCount_ = buckets;
    ok_ = 1;
  }
}

hvSymTab::hvSymTab(const hvSymTab& o)
    : names_(o.names_), collisions_(o.collisions_), comparisons_(o.comparisons_), entries_(o.entries_) {
  copyChains(o);
}

hvSymTab& hvSymTab::operator=(const hvSymTab& o) {
  HV_GUARD_BEGIN
  if (this == &o) return *this;
  freeChains();
  names_ = o.names_;
  collisions_ = o.collisions_;
  comparisons_ = o.comparisons_;
  entries_ = o.entries_;
  copyChains(o);
  return *this;
  HV_GUARD_END
}

namespace {
void deleteChain(hvSymTabChain* n) {
  while (n) {
    hvSymTabChain* next = n->next;
    delete n;
    n = next;
  }
}
}  // namespace

hvSymTab::~hvSymTab() {
  freeChains();
}

void hvSymTab::freeChains() {
  if (ok_) {
    for (unsigned int b = 0; b < bucketCount_; ++b) {
      deleteChain(buckets_[b]);
    }
  }
  delete[] buckets_;
  buckets_ = nullptr;
  bucketCount_ = 0;
  ok_ = 0;
}

void hvSymTab::copyChains(const hvSymTab& o) {
  if (!o.ok_) return;
  // The array starts zeroed and nodes are appended whole, so each chain is properly ended even if
  // a later allocation throws.
  buckets_ = new hvSymTabChain*[o.bucketCount_]();
  bucketCount_ = o.bucketCount_;
  ok_ = 1;
  for (unsigned int b = 0; b < bucketCount_; ++b) {
    // Appending through tail keeps the source's chain order; pushing at the head would reverse it.
    hvSymTabChain** tail = &buckets_[b];
    for (const hvSymTabChain* n = o.buckets_[b]; n; n = n->next) {
      *tail = new hvSymTabChain(n->number, nullptr);
      tail = &(*tail)->next;
    }
  }
}

unsigned int hvSymTab::Hash(const char* text) {
  std::uint32_t h = 0;
  if (!text) return 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    h = (h << 4) + *p;
    const std::uint32_t g = h & 0xF0000000u;
    // Folds the top four bits back into bits 4 to 7 before they are cleared, so the hash stays
    // below 2^28. Short names never get there: "ab" gives 0x61, then 0x610 + 0x62 = 0x672.
    if (g != 0) h ^= g >> 24;
    h &= ~g;
  }
  return h;
}

// Returns the new name's number, -1 if the name is already held, or 0 on failure.
int hvSymTab::Insert(const char* name) {
  HV_GUARD_BEGIN
  if (!ok_ || !name) return 0;
  const unsigned int bucket = Hash(name) % bucketCount_;
  const int before = comparisons_;
  int result = 0;
  bool found = false;
  for (const hvSymTabChain* n = buckets_[bucket]; n; n = n->next) {
    ++comparisons_;
    const char* held = names_[n->number];
    if (held && std::strcmp(held, name) == 0) {
      found = true;
      result = -1;
      break;
    }
  }
  if (!found) {
    const unsigned int number = names_.Add(name);
    if (number != 0) {
      auto* node = new (std::nothrow) hvSymTabChain(number, buckets_[bucket]);
      if (node) {
        buckets_[bucket] = node;
        ++entries_;
        result = static_cast<int>(number);
      } else {
        // Undoes the Add, so that no name is stored without a node leading to it.
        names_.RmvLast();
      }
    }
  }
  // Counts inserts that met a non-empty chain, duplicates included, once each however long the
  // chain was.
  if (comparisons_ != before) ++collisions_;
  return result;
  HV_GUARD_END
}

unsigned int hvSymTab::Search(const char* name) const {
  HV_GUARD_BEGIN
  if (!ok_ || !name) return 0;
  for (const hvSymTabChain* n = buckets_[Hash(name) % bucketCount_]; n; n = n->next) {
    const char* held = names_[n->number];
    if (held && std::strcmp(held, name) == 0) return n->number;
  }
  return 0;
  HV_GUARD_END
}

void hvSymTab::Clear() {
  HV_GUARD_BEGIN
  if (ok_) {
    for (unsigned int b = 0; b < bucketCount_; ++b) {
      deleteChain(buckets_[b]);
      buckets_[b] = nullptr;
    }
  }
  names_.Clear();
  // Starts at 1 to include the reserved empty string at number 0.
  entries_ = 1;
  collisions_ = 0;
  comparisons_ = 0;
  HV_GUARD_END
}
