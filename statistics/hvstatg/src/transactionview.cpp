// The API transaction view: records of the groupware server assembled into view opens per thread, database
// and user, and the matching thread that times the completed ones and drops the idle ones.
#include <hvAPICtr/CSpoolRec.h>
#include <hvnrt/ViewQualifiers.h>
#include <hvnrt/qualifiers.h>
#include <hvrt/hvfunc.h>
#include <hvrt/hvgen.h>
#include <hvrt/hvunit.h>

#include <new>

#include "hvstatg/hvStatsApp.h"
#include "hvstatg/perfview.h"
#include "mutexhold.h"

namespace {
// Keeps neighbouring fields of a key apart: without it thread 1 with path "2x" and thread 12 with
// path "x" would look the same.
constexpr char kPart = 0x1F;
constexpr std::uint32_t kViewLockWait = 5000, kStatsLockWait = 1000, kIdleSleep = 1000;
enum Event { kDbOpen = 63, kNoteOpen = 5, kNoteClose = 6, kDbClose = 2 };

TransactionTimeStamp stamp(const CSpoolTime& t) {
  return TransactionTimeStamp{t.seconds, t.millis};
}

using hvstatg_detail::Hold;
}  // namespace

int IsEarlier(const TransactionTimeStamp& a, const TransactionTimeStamp& b) {
  return a.seconds < b.seconds || (a.seconds == b.seconds && a.millis < b.millis) ? 1 : 0;
}

// Gives a minus b, negative when a is the earlier: 12 s 100 ms less 10 s 900 ms is 2000 - 800 =
// 1200.
std::int64_t MillisecondsBetween(const TransactionTimeStamp& a, const TransactionTimeStamp& b) {
  return (a.seconds - b.seconds) * 1000 + (a.millis - b.millis);
}

void ViewTimeStats::Fold(double x, double threshold) {
  if (x > maximum[0]) maximum[0] = x;
  if (count[0] == 0) {
    average[0] = x;
  } else {
    const double r = 1.0 / count[0];
    // A running mean without a stored sum: with 4 values of mean 10 and x = 20, r is 0.25 and (5 +
    // 10) / 1.25 gives 12. It needs the old count, which is raised afterwards.
    average[0] = (r * x + average[0]) / (r + 1.0);
  }
  ++count[0];
  if (threshold > x) ++under[0];
}

// Adds the current figures in slot 0 to slots 1 and 2, then empties slot 0 so that nothing counts
// twice. Means are weighted by count: 20 from 1 value and 10 from 3 give 5 + 7.5 = 12.5. Without
// values the mean is set to 0, which avoids a division by zero.
void ViewTimeStats::Merge() {
  for (int k = 1; k <= 2; ++k) {
    const std::uint32_t n = count[k] + count[0];
    if (maximum[0] > maximum[k]) maximum[k] = maximum[0];
    average[k] = n != 0 ? average[0] / n * count[0] + average[k] / n * count[k] : 0.0;
    count[k] = n;
    under[k] += under[0];
  }
  Clear(0);
}

void ViewTimeStats::Clear(int slot) {
  count[slot] = under[slot] = 0;
  average[slot] = maximum[slot] = 0.0;
}

std::string GenTransactionView::Key(const CSpoolRec& record) {
  std::string key = record.GetModuleName();
  key += kPart;
  key += std::to_string(record.threadId);
  key += kPart;
  key += record.GetDbPath();
  key += kPart;
  key += record.GetFCurUser();
  key += kPart;
  return key;
}

// The mutex is created before the thread, whose first pass already locks it. The thread also uses
// the owner, which therefore has to outlive this object.
GenTransactionView::GenTransactionView(const HVCLog& log, int borderThreshold, CCollectorPerfView* owner)
    : m_borderThreshold(borderThreshold), m_log(log), m_owner(owner) {
  MutexCreate(nullptr, &m_lock, 0);
  m_threadInfo.SetFunction(&GenTransactionView::CheckTransactionView);
  m_threadInfo.SetTitle("CheckTransactionView");
  m_threadInfo.SetStackSize(0);  // the platform's default
  m_threadInfo.SetParams(this);
  if (HVCreateThread(&m_threadInfo) != 1) m_threadEnded.store(true);
}

// The stop flag comes first, then the join, and the mutex goes last, because a pass still running
// may hold it.
GenTransactionView::~GenTransactionView() {
  HV_GUARD_BEGIN
  m_stop.store(1);
  m_threadInfo.ShouldTerm();
  // A pass ends within its bounded waits: the thread is always joined, never ended by force.
  while (!m_threadInfo.Join(60000)) {
  }
  m_transactions.clear();
  MutexDestroy(nullptr, &m_lock);
  HV_GUARD_END_NOTHROW
}

void GenTransactionView::Update(ViewTransaction& t, const CSpoolRec& record) {
  const TransactionTimeStamp begin = stamp(record.beginTime), end = stamp(record.callTime);
  if (IsEarlier(begin, t.start)) t.start = begin;
  if (!IsEarlier(end, t.end)) t.end = end;
}

// The expected course is database opens (two raise the state to 2, more are accepted), a note open
// with a title, then closes of that title until the handles match too. Another event drops the
// transaction. The caller holds m_lock.
void GenTransactionView::Advance(ViewTransaction& t, const std::string& key, const CSpoolRec& record) {
  const std::uint32_t event = record.hookId;
  bool drop = false, complete = false;
  switch (t.state) {
    case 0:
    case 1:
    case 2:
      if (event == kDbOpen) {
        Update(t, record);
        if (t.state < 2) ++t.state;
      } else if (event == kNoteOpen && t.state == 2 && !record.note.title.empty()) {
        Update(t, record);
        t.dbHandle = record.note.database.handle;
        t.viewTitle = record.note.title;
        t.noteHandle = record.note.noteHandle;
        t.state = 3;
      } else {
        drop = true;
      }
      break;
    case 3:
    case 4:
      if (event == kNoteClose && record.note.title == t.viewTitle) {
        Update(t, record);
        t.state = 4;
        complete = record.note.noteHandle == t.noteHandle && record.note.database.handle == t.dbHandle;
      } else {
        drop = true;
      }
      break;
    default:
      drop = true;
  }
  // Erasing frees t, so it waits until the switch is done with it.
  if (drop) {
    m_transactions.erase(key);
  } else if (complete) {
    // The finished transaction moves to a longer key and waits there for Pass, which frees the
    // plain key for the next view open of the same thread, database and user.
    auto node = m_transactions.extract(key);
    node.mapped()->state = kComplete;
    node.key() = key + std::to_string(m_counter);
    // An insert would leave an entry already under that key in place, so such an entry goes first.
    m_transactions.erase(node.key());
    m_transactions.insert(std::move(node));
  }
}

// Returns 0 when the lock was not had in time, and the record is then not taken in; a null record
// or one of another module gives 1 at once. A new transaction goes through Advance with its first
// record, which may drop it again straight away.
int GenTransactionView::ProcessSpoolEntry(CSpoolRec* record) {
  HV_GUARD_BEGIN
  if (!record || record->GetModuleDesc() != HVCLog::GetMsg(30028)) return 1;
  const std::string key = Key(*record);
  Hold hold(&m_lock, kViewLockWait);
  if (!hold.held) return 0;
  auto it = m_transactions.find(key);
  if (it == m_transactions.end()) {
    auto t = std::unique_ptr<ViewTransaction>(new (std::nothrow) ViewTransaction);
    if (!t) {
      // Released by hand and marked as not held, so that the holder does not release it a second
      // time.
      MutexEnd(&m_lock);
      hold.held = false;
      hvstatg_detail::outOfMemory();
    }
    t->start = stamp(record->beginTime);
    t->end = stamp(record->callTime);
    t->module = record->GetModuleName();
    t->threadId = record->threadId;
    t->user = record->GetFCurUser();
    t->dbPath = record->GetDbPath();
    t->id = "C" + std::to_string(++m_counter);
    std::string line;
    hv_format(line, "Added new event with transid %s.", t->id.c_str());
    m_log.LogMsg(20015, 8, line.c_str());
    it = m_transactions.emplace(key, std::move(t)).first;
  }
  Advance(*it->second, key, *record);
  return 1;
  HV_GUARD_END_AS("GenTransactionView")
}

std::map<std::string, std::uint32_t> GenTransactionView::Snapshot() {
  std::map<std::string, std::uint32_t> out;
  Hold hold(&m_lock, HV_INFINITE);
  for (const auto& [key, t] : m_transactions) out.emplace(key, t->state);
  return out;
}

// Settles at most one transaction per call. True brings the thread back at once, because one was
// removed or the statistics lock was busy; false lets it sleep. A completed one is measured if its
// title passes the qualifiers, an incomplete one is dropped once idle for more than
// m_borderThreshold milliseconds.
bool GenTransactionView::Pass() {
  Hold hold(&m_lock, kViewLockWait);
  if (!hold.held) return false;  // the thread sleeps and tries again
  hvcurtime now{};
  HVGetCurrentTime(&now);
  const TransactionTimeStamp current{now.seconds, static_cast<std::int32_t>(now.millis)};
  for (auto it = m_transactions.begin(); it != m_transactions.end(); ++it) {
    ViewTransaction& t = *it->second;
    bool measured = false;
    if (t.state == kComplete) {
      CViewQualifier title(t.viewTitle, &hvstatg_detail::moduleLog());
      CQualifierContainer* qualifiers = m_owner->GetQualifiers();
      measured = !qualifiers || qualifiers->TestQualifier(HVQUAL_VIEW, &title);
    } else if (MillisecondsBetween(current, t.end) <= m_borderThreshold) {
      continue;
    }
    // Taken while m_lock is held; code that needs both has to keep this order, or the two sides
    // block each other until a wait runs out.
    Hold stats(m_owner->GetStatsLock(), kStatsLockWait);
    if (!stats.held) return true;  // found again in the next pass
    if (measured) {
      double x = static_cast<double>(MillisecondsBetween(t.end, t.start));
      if (x == 0.0) x = 1.0;
      const double threshold = static_cast<double>(m_owner->GetThreshold());
      m_owner->GetTotals().Fold(x, threshold);
      if (m_owner->GetPublishTotals() == 0) m_owner->GetViewStats(t.viewTitle)->Fold(x, threshold);
      hvstatg_detail::moduleLog().LogMsg(22059, 8, t.viewTitle.c_str(), t.dbPath.c_str(), x,
                                         static_cast<int>(t.threadId));
    }
    m_transactions.erase(it);
    // The erase has invalidated the iterator, so the loop must not go on.
    return true;
  }
  return false;
}

void* GenTransactionView::CheckTransactionView(void* params, const int&) {
  auto* view = static_cast<GenTransactionView*>(params);
  HV_GUARD_BEGIN
  while (view->m_stop.load() == 0) {
    if (!view->Pass() && view->m_stop.load() == 0) GenSleep(kIdleSleep);
  }
  HV_GUARD_END_NOTHROW
  view->m_threadEnded.store(true);
  return nullptr;
}
