// The record thread's pacing, apart from the task so that a benchmark drives the same loop: batches of 20
// records, each taken under the main loop's lock, 5 ms between full batches and 200 ms once the ring is empty
// (both shortened by a test's time factor), until stop is set. The pause bounds the intake at 4,000 records a
// second; the ring drops the oldest records beyond that. A batch is handed over whole once taken, outside the
// main loop's lock: its handler holds the collector list's mutex across the records, and the main loop
// takes that one while it holds its own.
#pragma once
#include <hvrt/hvsync.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

class CSpool;

// The records taken; handle gets the texts of each batch, in the ring's order (never an empty batch; the
// records of a batch that stop interrupted are handed over too).
std::uint64_t TakeRecords(CSpool& ring, void* consumer, HVHANDLE* lock, const std::atomic<int>& stop,
                          const std::function<void(std::span<const std::string>)>& handle);
