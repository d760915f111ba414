// One API call record of the hooks, built field by field: the header and the encoders of the call's
// arguments (numbers, texts, times, database and note groups, ID table counts, replica information). The
// encoders that read memory the platform's caller handed over are guarded: a read that faults is logged
// (28011) and the encoder's default is written instead.
#pragma once
#include <quillo/nquillo.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hvAPICtr/CSpoolRecWriter.h"
#include "hvapimncache.h"

namespace hvapimn {

struct Process;

// Thrown when an argument that the record cannot do without cannot be read; the hook gives up the record.
struct UnreadableArgument {};

// The caller's memory, copied; false when it cannot be read.
bool readCaller(void* target, const void* source, std::size_t size) noexcept;
template <class T>
bool readCaller(std::uint64_t slot, T& out) noexcept {
  return readCaller(&out, reinterpret_cast<const void*>(static_cast<std::uintptr_t>(slot)), sizeof out);
}
// A platform text of the caller in the native set, at most max bytes, into text; "" for null. Throws
// UnreadableArgument when it cannot be read.
void callerText(std::uint64_t slot, std::size_t max, std::string& text);
// A view's title as records name it: $TITLE cut at the first "|", without "_", trailing blanks removed.
void viewTitle(QNOTEHANDLE note, std::string& title);
inline bool isView(std::uint16_t noteClass) {
  return (noteClass & QNOTE_CLASS_VIEW) != 0;
}

// The record of one hook. It is built in the calling thread's buffers (CNhvCache::Buffers), which keep their
// capacity from hook to hook, so that a warm hook allocates nothing; a hook that runs inside another of the
// same thread gets buffers of its own.
class CNhvRecord {
 public:
  static constexpr const char* kNull = "NULL";
  explicit CNhvRecord(Process& process);
  ~CNhvRecord();
  CNhvRecord(const CNhvRecord&) = delete;
  CNhvRecord& operator=(const CNhvRecord&) = delete;

  // The header: id, side, status (after the call), time, module, thread; remembers the time's text.
  void Header(std::uint32_t id, std::uint32_t side, std::uint32_t status);
  // The header to write when the first field is (a hook that writes nothing reads no clock).
  void Prepare(std::uint32_t id, std::uint32_t side, std::uint32_t status) {
    m_id = id;
    m_side = side;
    m_status = status;
    m_headed = false;
  }
  const std::string& TimeText();
  // The header's time in milliseconds, for what the caches file with the record.
  std::uint64_t NowMs() {
    head();
    return m_nowMs;
  }

  void IntEncode(std::uint32_t value, bool valid);
  void IntEncode2(std::uint64_t slot, bool valid);
  void StrEncode(std::uint64_t slot, bool valid);
  // A text already in the native set.
  void Text(std::string_view text) {
    head();
    m_writer.Text(text);
  }
  void Field() {
    head();
    m_writer.Field();
  }
  void TimeEncode(const TIMEDATE* time, bool valid);
  void DbHandleEncode(QDBHANDLE db, bool valid, bool doNotAsk, bool useCache);
  // The fields of DbHandleEncode as a text (what the note cache keeps), into out.
  void DbGroup(QDBHANDLE db, bool valid, bool doNotAsk, bool useCache, std::string& out);
  void DbHandleEncodeCliSer(std::uint64_t slot, bool valid);
  // knownDb: the note's database when the caller asked the platform already (0: ask).
  void NoteEncode(QNOTEHANDLE note, bool valid, bool doNotAsk, bool handleGone, bool useCache,
                  QDBHANDLE knownDb = 0);
  void NoteHandleEncode(std::uint64_t slot, bool valid, bool doNotAsk, bool useCache);
  // A note group from what is known of it.
  void NoteGroup(QNOTEHANDLE note, std::string_view dbGroup, std::uint16_t noteClass, std::string_view title);
  void FTIndexStatsEncode(std::uint64_t slot, bool valid);
  void IdTableCountEncode(QHANDLE table, bool valid);
  void DbReplicaInfoEncode(std::uint64_t slot, bool valid);
  // The attachment list of record 306: type 0x1A size, entries separated by 0x1F.
  void AttachmentList(const std::vector<std::pair<std::string, std::uint32_t>>& entries);
  // The begin time filed before the call, taken out of the cache and appended when it is there.
  void BeforeTime(std::string_view call, std::int32_t handle);
  // Files the header's time as the call's begin time.
  void FileBeforeTime(std::string_view call, std::int32_t handle);

  // Logs the record (28020) and adds it to the ring.
  void Add();
  const std::string& text() const { return m_text; }
  // Buffers for the hook's own copies (group, title, path, server, ...).
  CNhvCache::Buffers& buffers() { return *m_buffers; }

 private:
  void head() {
    if (!m_headed) Header(m_id, m_side, m_status);
  }
  void placeholderGroup() { m_writer.Db(0, kNull, kNull, kNull); }
  void memoryViolation(const char* encoder);
  void userOf(QDBHANDLE db, std::string& user);

  Process& m_process;
  std::unique_ptr<CNhvCache::Buffers> m_own;
  CNhvCache::Buffers* m_buffers;
  std::string& m_text;
  CSpoolRecWriter m_writer;
  std::string& m_time;
  std::uint32_t m_id = 0, m_side = 0, m_status = 0;
  std::uint64_t m_nowMs = 0;
  std::uint32_t m_seconds = 0, m_millis = 0;
  bool m_headed = false;
  bool m_timeMade = false;  // m_time holds the header's time (made when first asked for)
};

}  // namespace hvapimn
