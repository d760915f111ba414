// A map from a platform handle to what the hooks learnt of it, read and changed without a lock: each bucket
// is a chain of nodes that never change once published, a change swaps in a new chain head (copying the
// few nodes in front of the one it replaces), and what it swapped out is freed through os::epoch once no
// reader can hold it. Freed nodes go back to the freeing thread for reuse, strings with their capacity, so
// that a warm map allocates nothing.
#pragma once
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "os/epoch.h"

namespace hvapimn {

template <class Entry>
class HandleMap {
 public:
  HandleMap() = default;
  // No reader or writer may run any more.
  ~HandleMap() {
    for (auto& b : m_buckets)
      for (Node* n = b.exchange(nullptr); n;) {
        Node* next = n->next;
        delete n;
        n = next;
      }
  }
  HandleMap(const HandleMap&) = delete;
  HandleMap& operator=(const HandleMap&) = delete;

  // Hands the key's entry to use (under a read guard: use only copies out of it); false when absent.
  template <class Use>
  bool with(std::uint32_t key, Use&& use) const {
    os::epoch::Guard guard;
    for (const Node* n = bucket(key).load(std::memory_order_acquire); n; n = n->next)
      if (n->key == key) {
        use(static_cast<const Entry&>(n->entry));
        return true;
      }
    return false;
  }

  // Enters or replaces the key's entry; fill(Entry&) writes it into a node that may have served before. A new
  // key at the limit first makes room: entries older than ageMs go, and when too few of them are, the
  // oldest, down to seven eighths of the limit.
  template <class Fill>
  void put(std::uint32_t key, std::uint64_t now, Fill&& fill, std::size_t limit, std::uint64_t ageMs) {
    Node* fresh = make();
    fresh->key = key;
    fresh->at = now;
    fill(fresh->entry);
    if (!with(key, [](const Entry&) {}) && size() >= limit) prune(now, limit, ageMs);
    os::epoch::Guard guard;
    std::atomic<Node*>& b = bucket(key);
    for (;;) {
      Node* head = b.load(std::memory_order_acquire);
      Node* found = head;
      while (found && found->key != key) found = found->next;
      fresh->next = found ? found->next : head;
      Node* first = copyBefore(head, found, fresh);
      if (b.compare_exchange_weak(head, first, std::memory_order_acq_rel, std::memory_order_acquire)) {
        if (found)
          retireUpTo(head, found);
        else
          m_size.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      dropCopies(first, fresh);
    }
  }

  // Removes the key, handing its entry to take first (take only copies out of it); false when absent.
  template <class Take>
  bool erase(std::uint32_t key, Take&& take) {
    os::epoch::Guard guard;
    std::atomic<Node*>& b = bucket(key);
    for (;;) {
      Node* head = b.load(std::memory_order_acquire);
      Node* found = head;
      while (found && found->key != key) found = found->next;
      if (!found) return false;
      Node* first = copyBefore(head, found, found->next);
      if (b.compare_exchange_weak(head, first, std::memory_order_acq_rel, std::memory_order_acquire)) {
        take(static_cast<const Entry&>(found->entry));
        retireUpTo(head, found);
        m_size.fetch_sub(1, std::memory_order_relaxed);
        return true;
      }
      dropCopies(first, found->next);
    }
  }
  bool erase(std::uint32_t key) {
    return erase(key, [](const Entry&) {});
  }

  std::size_t size() const { return m_size.load(std::memory_order_relaxed); }
  // Removes every entry (while no other thread changes the map).
  void clear() {
    for (auto& b : m_buckets) {
      Node* n = b.exchange(nullptr, std::memory_order_acq_rel);
      for (Node* next = nullptr; n; n = next) {
        next = n->next;
        os::epoch::retire(n, recycle);
      }
    }
    m_size.store(0, std::memory_order_relaxed);
  }

 private:
  static constexpr std::size_t kBuckets = 4096;
  struct Node {
    std::uint32_t key = 0;
    std::uint64_t at = 0;
    Entry entry{};
    Node* next = nullptr;
  };

  // The nodes a thread got back, for its next changes.
  struct Pool {
    static constexpr std::size_t kKeep = 64;
    std::vector<Node*> nodes;
    ~Pool() {
      gone() = true;
      for (Node* n : nodes) delete n;
    }
    static bool& gone() {
      static thread_local bool g = false;
      return g;
    }
  };
  static Pool& pool() {
    static thread_local Pool p;
    return p;
  }
  static Node* make() {
    if (!Pool::gone()) {
      Pool& p = pool();
      if (!p.nodes.empty()) {
        Node* n = p.nodes.back();
        p.nodes.pop_back();
        return n;
      }
    }
    return new Node;
  }
  // The destroy step of os::epoch; it may run while the thread ends, after its pool.
  static void recycle(void* p) {
    auto* n = static_cast<Node*>(p);
    if (!Pool::gone()) {
      Pool& pl = pool();
      if (pl.nodes.size() < Pool::kKeep) {
        pl.nodes.push_back(n);
        return;
      }
    }
    delete n;
  }

  std::atomic<Node*>& bucket(std::uint32_t key) const {
    return m_buckets[(key * 0x9E3779B1u) >> 20 & (kBuckets - 1)];
  }
  // Copies of the nodes from head up to (not including) stop, the last linked to tail; tail itself when
  // there are none.
  static Node* copyBefore(Node* head, Node* stop, Node* tail) {
    if (!stop || head == stop) return tail;
    Node* first = nullptr;
    Node** link = &first;
    for (Node* n = head; n != stop; n = n->next) {
      Node* c = make();
      c->key = n->key;
      c->at = n->at;
      c->entry = n->entry;
      *link = c;
      link = &c->next;
    }
    *link = tail;
    return first;
  }
  // Copies that were never published go straight back.
  static void dropCopies(Node* first, Node* tail) {
    for (Node* n = first; n && n != tail;) {
      Node* next = n->next;
      recycle(n);
      n = next;
    }
  }
  static void retireUpTo(Node* head, Node* last) {
    for (Node* n = head;; n = n->next) {
      os::epoch::retire(n, recycle);
      if (n == last) return;
    }
  }

  void prune(std::uint64_t now, std::size_t limit, std::uint64_t ageMs) {
    std::vector<std::pair<std::uint64_t, std::uint32_t>> entries;  // at, key
    {
      os::epoch::Guard guard;
      for (const auto& b : m_buckets)
        for (const Node* n = b.load(std::memory_order_acquire); n; n = n->next)
          entries.push_back({n->at, n->key});
    }
    std::size_t left = entries.size();
    for (const auto& [at, key] : entries)
      if (now - at > ageMs && erase(key)) --left;
    const std::size_t keep = limit - std::max<std::size_t>(1, limit / 8);
    if (left <= keep) return;
    std::erase_if(entries, [&](const auto& e) { return now - e.first > ageMs; });
    std::sort(entries.begin(), entries.end());
    for (std::size_t i = 0; i < entries.size() && left > keep; ++i)
      if (erase(entries[i].second)) --left;
  }

  mutable std::atomic<Node*> m_buckets[kBuckets] = {};
  std::atomic<std::size_t> m_size{0};
};

}  // namespace hvapimn
