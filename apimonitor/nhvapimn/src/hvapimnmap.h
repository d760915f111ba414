// A map from a platform handle to what the hooks learnt of it, read and changed without a lock: each bucket
// is a chain of nodes that never change once published, a change swaps in a new chain head (copying the
// few nodes in front of the one it replaces), and the nodes it swapped out serve again once no reader can
// hold them any more (os::epoch's grace period), strings with their capacity, so that a warm map allocates
// nothing. The map keeps what it retires itself: the library may be unloaded, and nothing of it may be left
// for another to free later.
#pragma once
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "os/epoch.h"

namespace hvapimn {

// Entry times are the wall clock's milliseconds (the hooks' records read that clock anyway): one set back
// makes an entry look new, never old.
inline bool older(std::uint64_t now, std::uint64_t at, std::uint64_t ageMs) {
  return now > at && now - at > ageMs;
}

template <class Entry>
class HandleMap {
 public:
  HandleMap() = default;
  // No reader or writer may run any more; the caller is inside no guard.
  ~HandleMap() {
    os::epoch::synchronize();
    for (auto& b : m_buckets) deleteChain(b.exchange(nullptr), &Node::next);
    deleteSpares(m_retired.exchange(nullptr));
    deleteSpares(m_pending);
    deleteSpares(m_free.exchange(nullptr));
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
    if (size() >= limit && !with(key, [](const Entry&) {})) prune(now, limit, ageMs);
    os::epoch::Guard guard;
    Node* fresh = make();
    fresh->key = key;
    fresh->at = now;
    fill(fresh->entry);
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
      retireCopies(first, fresh);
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
      retireCopies(first, found->next);
    }
  }
  bool erase(std::uint32_t key) {
    return erase(key, [](const Entry&) {});
  }

  std::size_t size() const { return m_size.load(std::memory_order_relaxed); }
  // Removes every entry (while no other thread changes the map).
  void clear() {
    for (auto& b : m_buckets)
      for (Node *n = b.exchange(nullptr, std::memory_order_acq_rel), *next = nullptr; n; n = next) {
        next = n->next;
        retire(n);
      }
    m_size.store(0, std::memory_order_relaxed);
  }

 private:
  static constexpr std::size_t kBuckets = 4096;
  static constexpr std::size_t kKeepFree = 256;
  static constexpr std::uint32_t kCollectEvery = 64;

  struct Node {
    std::uint32_t key = 0;
    std::uint64_t at = 0;
    Entry entry{};
    Node* next = nullptr;               // the chain's link: fixed once the node is published
    std::atomic<Node*> spare{nullptr};  // the link of the retired and free lists
  };

  std::atomic<Node*>& bucket(std::uint32_t key) const {
    return m_buckets[(key * 0x9E3779B1u) >> 20 & (kBuckets - 1)];
  }

  static void push(std::atomic<Node*>& list, Node* n) {
    Node* head = list.load(std::memory_order_relaxed);
    do n->spare.store(head, std::memory_order_relaxed);
    while (!list.compare_exchange_weak(head, n, std::memory_order_release, std::memory_order_relaxed));
  }
  // A free node, or a new one. Called under a guard: a node popped here cannot come back to the free list
  // before the guard ends, since it would have to pass a grace period first, so the pop sees no ABA.
  Node* make() {
    Node* n = m_free.load(std::memory_order_acquire);
    while (n && !m_free.compare_exchange_weak(n, n->spare.load(std::memory_order_relaxed),
                                              std::memory_order_acq_rel, std::memory_order_acquire)) {
    }
    if (!n) return new Node;
    m_freeCount.fetch_sub(1, std::memory_order_relaxed);
    return n;
  }
  void retire(Node* n) {
    push(m_retired, n);
    if (m_sinceCollect.fetch_add(1, std::memory_order_relaxed) % kCollectEvery == kCollectEvery - 1)
      collect();
  }
  // One thread at a time: the batch handed to the grace period last time comes back once it has passed,
  // and what was retired since becomes the next batch.
  void collect() {
    if (m_collecting.exchange(true, std::memory_order_acquire)) return;
    if (m_pending && os::epoch::passed(m_pendingTicket)) {
      for (Node *n = m_pending, *next = nullptr; n; n = next) {
        next = n->spare.load(std::memory_order_relaxed);
        if (m_freeCount.load(std::memory_order_relaxed) < kKeepFree) {
          m_freeCount.fetch_add(1, std::memory_order_relaxed);
          push(m_free, n);
        } else {
          delete n;
        }
      }
      m_pending = nullptr;
    }
    if (!m_pending) {
      m_pending = m_retired.exchange(nullptr, std::memory_order_acq_rel);
      if (m_pending) m_pendingTicket = os::epoch::ticket();
    }
    m_collecting.store(false, std::memory_order_release);
  }

  // Copies of the nodes from head up to (not including) stop, the last linked to tail; tail itself when
  // there are none.
  Node* copyBefore(Node* head, Node* stop, Node* tail) {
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
  // Copies that lost the race were never published, yet another thread may have looked at them in the
  // free list: they go back through a grace period too.
  void retireCopies(Node* first, Node* tail) {
    for (Node *n = first, *next = nullptr; n && n != tail; n = next) {
      next = n->next;
      retire(n);
    }
  }
  void retireUpTo(Node* head, Node* last) {
    for (Node *n = head, *next = nullptr;; n = next) {
      next = n->next;
      retire(n);
      if (n == last) return;
    }
  }
  static void deleteChain(Node* n, Node* Node::*link) {
    while (n) {
      Node* next = n->*link;
      delete n;
      n = next;
    }
  }
  static void deleteSpares(Node* n) {
    while (n) {
      Node* next = n->spare.load(std::memory_order_relaxed);
      delete n;
      n = next;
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
      if (older(now, at, ageMs) && erase(key)) --left;
    const std::size_t keep = limit - std::max<std::size_t>(1, limit / 8);
    if (left <= keep) return;
    std::erase_if(entries, [&](const auto& e) { return older(now, e.first, ageMs); });
    std::sort(entries.begin(), entries.end());
    for (std::size_t i = 0; i < entries.size() && left > keep; ++i)
      if (erase(entries[i].second)) --left;
  }

  mutable std::atomic<Node*> m_buckets[kBuckets] = {};
  std::atomic<std::size_t> m_size{0};
  std::atomic<Node*> m_retired{nullptr};  // unlinked since the last batch
  std::atomic<std::uint32_t> m_sinceCollect{0};
  std::atomic<bool> m_collecting{false};
  Node* m_pending = nullptr;  // the batch waiting for its grace period (the collector's)
  std::uint64_t m_pendingTicket = 0;
  std::atomic<Node*> m_free{nullptr};
  std::atomic<std::size_t> m_freeCount{0};
};

}  // namespace hvapimn
