// One server as the hub shows it to the console: its "Server" document's state, read again before each
// record, and the alerts raised for it with their per-priority counts and the length estimate of its reply.
#pragma once
#include <quillo/ocppq801.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hub/message.h"

enum MessageOrder : std::uint32_t { kOrderTime = 1, kOrderPriority = 2, kOrderNoteId = 3 };

// What a "Server" document says of its server. The state is 0xFFFFFFFF for a deleted document, 0 for one
// that cannot be had or is not active; the other fields then keep what the caller put in.
struct DocumentState {
  std::string message;
  std::uint32_t responseTime = 0;
  std::uint32_t loadIndex = 0;
  bool active = false;
  OQDatetime lastModified;
};
std::uint32_t GetCurrentStateFromNote(OQDatabase& db, std::uint32_t noteId, DocumentState& out);

class Server {
 public:
  static constexpr std::uint32_t kBaseRecordLength = 434;
  static constexpr std::size_t kNameMax = 256;
  static constexpr std::size_t kStatusMax = 254;

  Server(const std::string& name, std::uint32_t noteId);

  void SetName(const std::string& name) { name_ = name.substr(0, kNameMax); }
  void SetNoteId(std::uint32_t id) { noteId_ = id; }
  // Off also clears the response time, the load index and the status message.
  void SetActive(bool on);
  // Reads the document again (db: the Lookout database, opened here when it is not); the state. A deleted
  // document makes the record forget its note id and its active flag; the state is -1 until the next read.
  std::int32_t GetCurState(OQDatabase& db);
  // The console record "%ld%c%s%c%d%c%d%c%d%c%s%c%ld%c%ld%c%s" after GetCurState, at most 767 characters.
  std::string DataToString(OQDatabase& db, char separator = kHubFieldSeparator);

  std::uint32_t GetMaxPriority() const;
  std::uint32_t GetRecordLength() const { return recordLength_; }
  // Takes the message; its length estimate.
  std::uint32_t InsertMessage(std::unique_ptr<Message> message);
  bool UpdateMessage(const char* text, std::uint32_t priority, const TIMEDATE& time, std::uint32_t noteId,
                     bool hasHistory, const char* dbName, const char* triggerUid, std::uint32_t triggerType);
  // True when removed, or when the list is empty; false when no message has the id.
  bool RemoveMessage(std::uint32_t noteId);
  // Drops the last message of the list (counts kept right); its note id, 0 when the list is empty.
  std::uint32_t DropLastMessage();
  // The index of the message, or -1.
  int FindMessage(std::uint32_t noteId) const;
  // Any other kind sorts by the hub's current order.
  void SortMessages(std::uint32_t kind);
  bool IsSortedBy(std::uint32_t kind) const { return sorted_ && sortKind_ == kind; }

  const std::string& name() const { return name_; }
  std::uint32_t noteId() const { return noteId_; }
  bool isActive() const { return isActive_; }
  std::int32_t curState() const { return curState_; }
  std::uint32_t messageCount() const { return messageCount_; }
  std::uint32_t messageLimit() const { return messageLimit_; }
  void SetMessageLimit(std::uint32_t n) { messageLimit_ = n; }
  std::int32_t priorityCount(std::uint32_t p) const { return p < 4 ? priorityCounts_[p] : 0; }
  const std::vector<std::unique_ptr<Message>>& messages() const { return messages_; }

  // The order that SortMessages takes for a kind outside 1 to 3 (the hub keeps it at 1, 2 or 3).
  static void SetCurrentOrder(std::uint32_t kind);
  static std::uint32_t CurrentOrder();

 private:
  void account(const Message& m, int sign);
  std::array<std::int32_t, 4> priorityCounts_{};
  std::uint32_t messageCount_ = 0;
  std::uint32_t messageLimit_ = 25;
  std::uint32_t recordLength_ = kBaseRecordLength;
  std::uint32_t noteId_;
  std::int32_t curState_ = 0;
  std::uint32_t responseTime_ = 0;
  OQDatetime lastModified_;
  std::uint32_t loadIndex_ = 0;
  bool isActive_ = true;
  std::string statusMessage_;
  std::uint32_t sortKind_ = 0;
  bool sorted_ = false;
  std::string name_;
  std::vector<std::unique_ptr<Message>> messages_;
};
