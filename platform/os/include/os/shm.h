// Named shared memory: a block that every process of the installation can map. The first user creates it
// (zero-filled), the others attach; it is gone when its last live user detaches or dies.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "os/err.h"

namespace os::shm {
class OS_API Block {
 public:
  // Create or attach. 87: empty name or size 0; 1527: an existing block is smaller than size; 5: no access;
  // 1526: too many processes hold it.
  static Result open(std::string_view name, std::size_t size, Block& out, bool& created);
  // Attach to a block that exists; 2 when absent (or when every holder died).
  static Result openExisting(std::string_view name, Block& out);

  std::byte* data() const;   // page-aligned payload
  std::size_t size() const;  // payload size (the creator's)
  // True when [offset, offset + length) lies inside the payload; computed without overflow.
  bool contains(std::uint64_t offset, std::uint64_t length) const;
  std::uint32_t attachCount() const;  // live processes attached, this one included
  // True when the live process pid is attached (a look at the holder table, under the namespace lock).
  bool heldBy(std::uint32_t pid) const;
  // Set once another process cut the block's file short: the pages are private zeros from then on (see
  // os::mem::guardRange), and nothing written any more reaches the other processes. The flag lives as long
  // as this block (or a copy) is open.
  const std::atomic<bool>* cutFlag() const;
  bool cut() const { return map_ && cutFlag()->load(std::memory_order_acquire); }
  void close();  // the last detach removes the block
  bool valid() const { return static_cast<bool>(map_); }

  struct Mapping;

 private:
  std::shared_ptr<Mapping> map_;  // copies share one attachment
};

// Name of the POSIX object behind a block of this root (the naming of os/sync.h, kind 'b').
OS_API std::string objectPath(std::string_view name);
// Strips "Global\" / "Local\"; false for names over 260 bytes.
OS_API bool normaliseName(std::string_view in, std::string& out);
// True while a live process holds the block.
OS_API bool exists(std::string_view name);
}  // namespace os::shm
