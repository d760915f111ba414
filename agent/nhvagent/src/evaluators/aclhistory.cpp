// The ACL History trigger.
#include "evaluators/aclhistory.h"
#include <quillo/qhandles.h>

#include <cstring>
#include <mutex>

#include "agent.h"
#include "evalutil.h"
#include "hvnrt/hvgroup.h"
#include "hvnrt/hvlib.h"
#include "hvnrt/hvquillo.h"
#include "hvnrt/hvtext.h"
#include "hvnrt/hvtrigstate.h"
#include "hvrt/hvparam.h"
#include "hvrt/hvunit.h"
#include "os/text.h"

namespace {
// AppendAclChange keeps the text in usersWork, its terminating zero included, within this many
// bytes.
constexpr std::size_t kUsersWorkSize = 1024;
// History lines are cut to this length both when the newest one is stored and when a line is
// compared with it, so a line of 600 characters still matches itself at the next look.
constexpr std::size_t kRememberedLine = 511;

struct AclWords {
  std::string update = "update", add = "add", remove = "delete";
};

// The words are read on the first call and kept for the life of the process. A parameter that is
// missing or empty leaves the default word in place.
const AclWords& aclWords() {
  static AclWords words;
  static std::once_flag once;
  std::call_once(once, [] {
    auto read = [](const char* name, std::string& into) {
      char value[256] = "";
      if (GetParamStringEx(name, value, "HVAgent", HV_COMPONENT_MONITOR) && value[0]) into = value;
    };
    read("ACL Update String", words.update);
    read("ACL Add String", words.add);
    read("ACL Delete String", words.remove);
  });
  return words;
}

// The time a history line begins with; false when it has none.
bool lineTime(const std::string& line, TIMEDATE* out) {
  std::string prefix = line.substr(0, timeTextLength());
  QSTATUS st = textToTime(prefix, out);
  // For these two statuses the conversion is tried once more with the last two characters of the
  // prefix dropped.
  if ((st == 1036 || st == 1037) && prefix.size() >= 2)
    st = textToTime(prefix.substr(0, prefix.size() - 2), out);
  return st == 0;
}

// Returns 1 when the line's author passes the Scope (0 everyone, 1 names in Users, 2 names not in
// Users), else 0. A line without a recognisable author is looked up in the list as "NOT FOUND".
int AppendAclChange(const std::string& line, trigger_info* t) {
  ACLHISTORY_TRIGGER_INFO& a = t->condition.aclHistory;
  bool qualifies = false;
  switch (a.Scope) {
    case 0:
      qualifies = true;
      break;
    case 1:
      qualifies = NameInList(a.Users, ExtractAclChangeAuthor(line).c_str(), 1, 0) != 0;
      break;
    case 2:
      qualifies = NameInList(a.Users, ExtractAclChangeAuthor(line).c_str(), 1, 0) == 0;
      break;
    default:
      return 0;
  }
  if (!qualifies) return 0;
  const std::size_t used = std::strlen(a.usersWork);
  const std::size_t separator = used ? 4 : 0;
  // The strict comparison leaves room for the terminating zero: with 1000 bytes used and 4 for the
  // separator, a line of 19 fits and one of 20 does not. A line that does not fit is left out
  // whole but still counts as a change.
  if (used + separator + line.size() < kUsersWorkSize) {
    if (separator) std::strcat(a.usersWork, "    ");
    std::strcat(a.usersWork, line.c_str());
  }
  return 1;
}

// Used on the first look, when no line is remembered yet. Returns 1 or 0 as AppendAclChange does,
// and 2 to end the walk at a line not newer than the stamp. A line without a readable time gives
// 0, so the walk goes on past it.
int CheckAclLineByTime(const std::string& line, trigger_info* t) {
  const trigState* st = t->currentState;
  TIMEDATE time{};
  if (!lineTime(line, &time)) return 0;
  if (qcTimeCompare(&time, &st->eventStamp[conditionSlot(t)]) > 0) return AppendAclChange(line, t);
  return 2;
}

// The walk stops at the line seen last, and also at any older line: when the remembered line has left the
// history, the lines before it were reported already.
int CheckAclLineByText(const std::string& line, trigger_info* t) {
  const trigState* st = t->currentState;
  const int ci = conditionSlot(t);
  const std::string_view remembered(st->conditionText[ci], strnlen(st->conditionText[ci], kRememberedLine));
  if (os::text::iequal(std::string_view(line).substr(0, std::min(line.size(), kRememberedLine)), remembered))
    return 2;
  TIMEDATE time{};
  // Only a strictly older line ends the walk: a different line with the same time as the stamp may
  // be a second change of that moment and is still tested.
  if (lineTime(line, &time) && qcTimeCompare(&time, &st->eventStamp[ci]) < 0) return 2;
  return AppendAclChange(line, t);
}
}  // namespace

std::string ExtractAclChangeAuthor(const std::string& line) {
  const AclWords& w = aclWords();
  std::size_t at = std::string::npos;
  for (const std::string* word : {&w.update, &w.add, &w.remove}) {
    at = line.find(*word);
    if (at != std::string::npos) break;
  }
  const std::size_t start = timeTextLength() + 1;
  // The name lies between the time text and the blank before the word. If start is 18 and the word
  // is found at 27, the 8 characters from 18 to 25 are returned. A word found before start + 1 is
  // refused, because at - 1 - start would wrap around.
  if (at == std::string::npos || at < start + 1) return "NOT FOUND";
  return line.substr(start, at - 1 - start);
}

int CheckACLHistory(trigger_info* t, int thread) {
  HV_GUARD_BEGIN
  ACLHISTORY_TRIGGER_INFO& a = t->condition.aclHistory;
  trigState* st = t->currentState;
  if (!st) return 0;
  const int ci = conditionSlot(t);
  const bool timeMode = st->firstSearch[ci] != 0;
  // The first look takes the cycle's own time as its stamp, so the history that is already there
  // is not reported as new.
  if (timeMode && thread >= 0 && thread <= 2) st->eventStamp[ci] = agent().cycles[thread].current;
  // Failures to read the history are logged in the thread's first cycle only, or the same line
  // would be repeated each cycle. They leave firstSearch set, so the next look is a first look
  // again.
  const bool firstCycle = thread >= 0 && thread <= 2 && agent().cycles[thread].firstCycle;
  const TriggerDatabase db = openTriggerDatabase(a.fullPath, "QSFDbOpen/CheckACLHistory.", t, "ACL History");
  if (!db) return 0;
  QSTATUS aclStatus = 0;
  std::string block;
  std::uint16_t count = 0;
  QSTATUS status = cycleAclHistory(db.get(), &aclStatus, block, &count);
  if (aclStatus != 0) {
    status = aclStatus;
    if (firstCycle) {
      if ((status & 0x3FFF) == 578) {
        logAgent(formatText("%s: %s %s, %s %s", "Database does not have an ACL History", "Trigger",
                            t->basic.Description, "ACL History", a.fullPath));
      } else {
        logEvaluatorFailure(1, "DbReadACL/CheckACLHistory.", status, t, "ACL History", a.fullPath);
      }
    }
    return 0;
  }
  if (status != 0) {
    logEvaluatorFailure(1, "QSFDbOpen/CheckACLHistory.", status, t, "ACL History", a.fullPath);
    return 0;
  }
  if (count == 0) {
    // The first look's stamp stays: a change made before the next look is newer than it and counts.
    st->firstSearch[ci] = 0;
    return 0;
  }
  const char* p = block.data();
  const std::size_t size = block.size();
  a.usersWork[0] = 0;
  int result = 0;
  std::string newest;
  std::size_t at = 0;
  // The block holds zero-terminated lines one after the other, newest first, which is why the walk
  // can end at the first line already seen. strnlen keeps the last line inside the block.
  for (std::uint16_t i = 0; p && i < count && at < size; ++i) {
    const std::size_t length = strnlen(p + at, size - at);
    const std::string line = hvnrt_text::nativeText(std::string_view(p + at, length));
    at += length + 1;
    if (i == 0) newest = line;
    const int r = timeMode ? CheckAclLineByTime(line, t) : CheckAclLineByText(line, t);
    if (r == 2) break;
    if (r == 1) result = 1;
  }
  // The newest line is remembered even when its author did not qualify, so the next look stops
  // there instead of testing the same lines again.
  os::text::copyTo(st->conditionText[ci],
                   std::string_view(newest).substr(0, std::min(newest.size(), kRememberedLine)));
  TIMEDATE newestTime{};
  // Without a readable time in the newest line the earlier stamp stays.
  if (lineTime(newest, &newestTime)) st->eventStamp[ci] = newestTime;
  st->firstSearch[ci] = 0;
  return result;
  HV_GUARD_END
}
