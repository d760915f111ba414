// The event cache file of the event-console client: the events that no server took, stored one after the
// other exactly as they were put (each ends with its terminator byte 0x01, the file's only delimiter), oldest
// first, bounded in size by cutting the oldest part away; sent again by a flush. Its settings are keys of the
// client's configuration, read at every operation.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace evc {

class Handle;

inline constexpr char kTerminator = '\x01';
// The flush's pause after every "BufferFlushRate" events.
inline constexpr std::uint32_t kFlushPauseMs = 60000;
// Results of cacheWrite besides the length and an error number.
inline constexpr long kCacheOff = -1, kNoRoom = -2;

struct CacheSettings {
  bool on = true;                       // "BufferEvents": "yes", "YES" or missing
  std::string path = "cache.dat";       // "BufEvtPath", %NAME% expanded, relative to the working directory
  std::uint64_t maxBytes = 64 << 10;    // "BufEvtMaxSize" KB
  std::uint64_t shrinkBytes = 8 << 10;  // "BufEvtShrinkSize" KB
  std::uint64_t flushRate = 0;          // "BufferFlushRate": events between pauses, 0 none
  std::uint64_t blockBytes = 65536;     // "BufEvtRdBlkLen": bytes a flush reads at a time
};
// The settings as the configuration gives them now; a number key that does not begin with a digit takes its
// default.
CacheSettings cacheSettings();

// Keeps an event: its length; 0 when the cache filters discard it; kCacheOff when "BufferEvents" is off; -1
// to -4 when the file's directory cannot be created (-1 for another reason than a missing parent, -3 when
// the parent cannot be named, -2 when creating the parent failed, -4 when the directory still cannot be
// created); kNoRoom when the file cannot be cut; a positive error number when the file cannot be opened,
// read or written. An event that would pass the largest size first cuts away the oldest "BufEvtShrinkSize"
// and the rest of the event standing at that mark (a file smaller than that is emptied); while a flush runs
// nothing is cut, so that the flush's own bytes stay where it reads them.
long cacheWrite(std::string_view text);

// Sends every cached event again through the handle's put, in file order, pausing kFlushPauseMs (through the
// handle's sleeper) after every "BufferFlushRate" events; then removes from the file exactly the events it
// handled, so that those that went back to the cache, and bytes behind the last terminator, stay at its start
// in their order. An event longer than the read block is read whole. The number of puts with a positive
// result; 0 when there is no file.
long flushCache(Handle& handle);

// The flush after a sent event (the client's put): nothing while a flush runs; the flush itself when this
// process has cached an event since it last found the file empty, or when it last looked kLookAgainMs ago or
// longer, so that puts at a high rate do not open the file for each event; else 0.
long flushAfterSend(Handle& handle);
inline constexpr std::uint64_t kLookAgainMs = 1000;

// Removes `length` bytes from the start of the file (all of it when it is shorter); nothing when it cannot
// be opened.
void trimCache(const std::string& path, std::uint64_t length);

// True while a flush of this process runs.
bool flushRunning();

}  // namespace evc
