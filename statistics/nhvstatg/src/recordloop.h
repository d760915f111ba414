// The record thread's pacing, apart from the task so that a benchmark drives the same loop: batches of 20
// records, each taken under the main loop's lock, 5 ms between full batches and 200 ms once the ring is empty
// (both shortened by a test's time factor), until stop is set. The pause bounds the intake at 4,000 records a
// second; the ring drops the oldest records beyond that.
#pragma once
#include <hvrt/hvsync.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

class CSpool;

// The records taken; handle gets each record's text.
std::uint64_t TakeRecords(CSpool& ring, void* consumer, HVHANDLE* lock, const std::atomic<int>& stop,
                          const std::function<void(const std::string&)>& handle);
