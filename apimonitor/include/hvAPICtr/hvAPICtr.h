// The "API Collection" block of a partition: the hook table (CHookCont) and the record ring (CSpool) that the
// API monitor's extension in every server process and the statistics task share. InitAPICtr creates the block
// (the first caller) or attaches to it; TermAPICtr lets go of it. The block is gone when its last user
// leaves.
//
// Layout (little-endian; E events, C consumers, S bytes of storage, from the settings of section
// "Memory Storage Buffer" of component Brevant):
//   0                      64        header: magic, layout version, E, S, C, block size, counters, the
//                                    ring's lock word
//   64                     2592      hook tables 0..3, 321 u16 counters and 6 unused bytes each
//   2656                   4E        start array
//   2656 + 4E              4E        end array
//   2656 + 8E              32C       consumer owners: pid, process start time, records lost and not written
//   2656 + 8E + 32C        4(C + 2)  control array: write index, C read indexes, oldest index
//   2656 + 8E + 36C + 8    S         record texts
#pragma once
#include <bit>
#include <cstdint>

#include "hvAPICtr/export.h"

static_assert(std::endian::native == std::endian::little, "the block's integers are little-endian");

class CHookCont;
class CSpool;

// Results of InitAPICtr. The stage codes add 0, 100, 200 or 400 (creating the mapping, clearing it,
// laying out the ring, laying out the table).
enum : int {
  HVAPICTR_OK = 0,
  HVAPICTR_BAD_NAME = 1,         // empty name or size 0
  HVAPICTR_NO_SEGMENT = 4,       // the mapping could not be created or opened
  HVAPICTR_NO_MAPPING = 6,       // the block could not be mapped
  HVAPICTR_NO_SECURITY = 8,      // no memory for the security descriptor
  HVAPICTR_RING_FAILED = 1300,   // the ring's log or arrays
  HVAPICTR_TABLE_FAILED = 2500,  // the table's mutex or tables
  HVAPICTR_ALLOC = 3000,         // + stage: allocation failure
  HVAPICTR_EXCEPTION = 4000,     // + stage: any other exception
  HVAPICTR_LOCK_TIMEOUT = 5000,  // "APIControlLock" not obtained in time
  HVAPICTR_BAD_SETTINGS = 5100,  // sizes out of range
  HVAPICTR_OTHER_LAYOUT = 5200,  // the block exists with another layout
};

// Creates or attaches the block of the partition and lays both objects out on it; 0 or a code above. On
// any failure both objects stay unusable (every operation a no-op) and the caller gives up the API monitor.
HVAPICTR_C int InitAPICtr(CHookCont* table, CSpool* ring, int partition);
// Unmaps the block and leaves both objects unusable; the block goes with its last user.
HVAPICTR_C void TermAPICtr(CHookCont* table, CSpool* ring);

// The sizes of a block and where its parts lie.
struct HVAPICTR_API APICtrLayout {
  static constexpr std::uint32_t kMagic = 0x43415648;  // "HVAC"
  static constexpr std::uint32_t kVersion = 2;         // 2: the ring's lock is a word of the header
  static constexpr std::uint32_t kHeaderBytes = 64;
  static constexpr std::uint32_t kHookBytes = 2592;
  static constexpr std::uint32_t kOwnerBytes = 32;
  static constexpr std::uint32_t kMinEvents = 2, kMaxEvents = 1u << 24;
  static constexpr std::uint32_t kMinStorage = 1, kMaxStorage = 1u << 30;
  static constexpr std::uint32_t kMinConsumers = 1, kMaxConsumers = 4096;

  std::uint32_t events = 40000;
  std::uint32_t storage = 5000000;
  std::uint32_t consumers = 30;

  bool inRange() const;
  std::uint64_t hookOffset() const { return kHeaderBytes; }
  std::uint64_t ringPartOffset() const { return kHeaderBytes + kHookBytes; }
  std::uint64_t startOffset() const { return ringPartOffset(); }
  std::uint64_t endOffset() const { return startOffset() + 4ull * events; }
  std::uint64_t ownerOffset() const { return endOffset() + 4ull * events; }
  std::uint64_t controlOffset() const { return ownerOffset() + std::uint64_t{kOwnerBytes} * consumers; }
  std::uint64_t textOffset() const { return controlOffset() + 4ull * (consumers + 2ull); }
  std::uint64_t ringPartBytes() const { return textOffset() + storage - ringPartOffset(); }
  std::uint64_t blockBytes() const { return textOffset() + storage; }

  // The settings MaxStorage, MaxEvents and MaxConsumers as they stand now, each converted from its leading
  // digits (a value past the range of 32 bits counts as out of range).
  static APICtrLayout FromSettings();
};

// The first 64 bytes of the block. The creator writes the magic last, so an attacher that sees it sees the
// whole layout.
struct APICtrHeader {
  std::uint32_t magic;
  std::uint32_t version;
  std::uint32_t headerBytes;
  std::uint32_t hookBytes;
  std::uint32_t events;
  std::uint32_t storage;
  std::uint32_t consumers;
  std::uint32_t taken;  // consumer slots in use: with none, dropping a record has no reader to move on
  std::uint64_t blockBytes;
  std::uint64_t discarded;        // records dropped to make room, since the block was created
  std::uint64_t inconsistencies;  // times the ring was found inconsistent and emptied
  std::uint32_t lock;             // the ring's lock (os::sync::lockWord): 0 free, else its holder's pid
  std::uint32_t handovers;  // times the lock was let go (wrapping): tells a holder that stays from a queue
};
static_assert(sizeof(APICtrHeader) == APICtrLayout::kHeaderBytes);

// One consumer slot's owner; pid 0 while the slot is free.
struct APICtrOwner {
  std::uint32_t pid;
  std::uint32_t reserved0;
  std::uint64_t startTime;  // clock ticks since boot, tells a reused pid apart
  std::uint64_t lost;       // records dropped before this consumer read them
  std::uint64_t
      unwritten;  // records not written while it read: the ring was not to be had in time, or broken
};
static_assert(sizeof(APICtrOwner) == APICtrLayout::kOwnerBytes);
