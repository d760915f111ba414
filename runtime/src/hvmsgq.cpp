// Page queues of the gateway.
#include "hvrt/hvmsgq.h"

#include <unistd.h>

#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "hvrt/hvsync.h"
#include "os/text.h"

namespace {
// The longest wait for any one lock, handed to MutexBegin.
constexpr std::uint32_t kLockMs = 120;
constexpr auto kExisted = static_cast<std::int32_t>(HV_MUTEX_EXISTED);
constexpr auto kNotObtained = static_cast<std::int32_t>(HV_MUTEX_TIMEOUT);
constexpr std::size_t kNameChars = 30;

// Null until initMSGQLIST succeeds; lock answers 6 for it, so list functions fail cleanly before
// that.
void** gListMutex = nullptr;
// Spent nodes kept for reuse. Only first and the mutex matter here: nodes are added and taken at
// the front, and last and count are not kept up.
MSGQ gFree{};
bool gFreeReady = false;
// Entry to the ring of queues, linked both ways and guarded by gListMutex; null while there is no
// queue.
MSGQ* gAnchor = nullptr;
std::uint16_t gQueues = 0;

// Queue mutexes are named by paging numbers, which arrive from the network: they carry a prefix private to
// this process so that a crafted number cannot take another component's lock.
std::string queueMutexName(const char* name) {
  return "MSGQ." + std::to_string(::getpid()) + "." + name;
}

// The field may be full without a terminator, hence strnlen. The view points into rq and lives no
// longer than it.
std::string_view wholeNumber(const PageRequest& rq) {
  return {rq.pagingNumber, strnlen(rq.pagingNumber, sizeof rq.pagingNumber)};
}

// Returns 0 when the lock is held, 6 when there is no mutex, otherwise the code from MutexBegin.
// Call unlock only after 0.
std::int32_t lock(void** cell) {
  if (cell == nullptr || *cell == nullptr) return 6;
  return static_cast<std::int32_t>(MutexBegin(cell, kLockMs));
}
void unlock(void** cell) {
  if (cell != nullptr && *cell != nullptr) MutexEnd(cell);
}

// Field by field: numbers, and each text up to its terminator, never past its width.
void copyRequest(PageRequest& to, const PageRequest& from) {
  to.trace = from.trace;
  to.connectTimeout = from.connectTimeout;
  to.replyTimeout = from.replyTimeout;
  to.protocolVersion = from.protocolVersion;
  to.maxPageLength = from.maxPageLength;
  to.portSpeed = from.portSpeed;
  to.port = from.port;
#define HV_COPY(f) os::text::copyPadded(to.f, from.f)
  HV_COPY(hostName);
  HV_COPY(commPort);
  HV_COPY(portSpeedText);
  HV_COPY(pagingNumber);
  HV_COPY(pagerId);
  HV_COPY(initString);
  HV_COPY(dialType);
  HV_COPY(message);
  HV_COPY(password);
  HV_COPY(dialAttempts);
  HV_COPY(termination);
#undef HV_COPY
}

std::int32_t ensureFree() {
  if (gFreeReady) return 0;
  std::int32_t r = initMSGQ(&gFree, "FREE_MUX");
  // Set only on success, so a failed set-up is tried again by the next call.
  if (r == 0) gFreeReady = true;
  return r;
}

// Creates the mutex first and touches q only once that has worked, so after a failure q is
// unchanged and owns nothing.
std::int32_t setUp(MSGQ* q, const char* name, std::string_view number, const std::string& mutexName) {
  void** cell = new (std::nothrow) void*(nullptr);
  if (cell == nullptr) return 1;
  std::uint32_t r = MutexCreate(mutexName.c_str(), cell, 0);
  if (r != 0) {
    // A failed creation can still have filled the cell, which must be destroyed before its memory
    // goes.
    if (*cell != nullptr) MutexDestroy(mutexName.c_str(), cell);
    delete cell;
    return static_cast<std::int32_t>(r);
  }
  q->first = q->last = nullptr;
  q->mutex = cell;
  os::text::copyPadded(q->name, name);
  os::text::copyPadded(q->number, number);
  q->count = 0;
  q->next = q->previous = nullptr;
  return 0;
}

// A queue for the request's whole number, named by its first 30 characters; the ring's count in its mutex's
// name keeps apart the mutexes of numbers that share those.
MSGQ* newQueue(const PageRequest& rq, std::int32_t& status) {
  MSGQ* q = new (std::nothrow) MSGQ{};
  if (q == nullptr) {
    status = 8;
    return nullptr;
  }
  const std::string_view number = wholeNumber(rq);
  const std::string name(number.substr(0, kNameChars));
  // With two queues made so far the mutex name ends in ".3". insertMSGQ calls this under
  // gListMutex, so two threads cannot take the same count at once.
  status = setUp(q, name.c_str(), number, queueMutexName(name.c_str()) + "." + std::to_string(gQueues + 1));
  if (status != 0) {
    delete q;
    return nullptr;
  }
  ++gQueues;
  return q;
}
}  // namespace

std::int32_t initMSGQLIST() {
  if (gListMutex != nullptr) return kExisted;
  void** cell = new (std::nothrow) void*(nullptr);
  if (cell == nullptr) return 1;
  std::uint32_t r = MutexCreate("MSGQ_MUX", cell, 0);
  if (r != 0) {
    if (*cell != nullptr) MutexDestroy("MSGQ_MUX", cell);
    delete cell;
    return static_cast<std::int32_t>(r);
  }
  // Published only after the mutex exists, since insertMSGQ takes a pointer that is not null as a
  // ready list.
  gListMutex = cell;
  return ensureFree();
}

std::int32_t initMSGQ(MSGQ* q, const char* name) {
  if (q == nullptr || name == nullptr) return 5;  // a queue without a name has no mutex to be found by
  std::string mutexName = std::strcmp(name, "FREE_MUX") == 0 ? std::string("FREE_MUX") : queueMutexName(name);
  return setUp(q, name, name, mutexName);
}

// Copies the request to the end of the queue; rq stays with the caller. The queue is locked before
// the free list, the order PopMSGQ and DeleteMSGQ keep too. The reverse order could leave two
// threads waiting for each other until the time runs out.
std::int32_t PushMSGQ(MSGQ* q, PageRequest* rq) {
  if (q == nullptr || rq == nullptr) return 5;
  std::int32_t r = lock(q->mutex);
  if (r != 0) return r;
  r = ensureFree();
  if (r == 0) r = lock(gFree.mutex);
  if (r != 0) {
    unlock(q->mutex);
    return r;
  }
  MSGQNode* node = gFree.first;
  if (node != nullptr) {
    gFree.first = node->next;
  } else {
    node = new (std::nothrow) MSGQNode;
  }
  std::int32_t status = 0;
  if (node == nullptr) {
    status = 8;
  } else {
    copyRequest(node->request, *rq);
    // A reused node still points into the free list, so its link must be cleared before it becomes
    // the tail.
    node->next = nullptr;
    if (q->first == nullptr)
      q->first = node;
    else
      q->last->next = node;
    q->last = node;
  }
  unlock(gFree.mutex);
  if (status == 0) ++q->count;
  unlock(q->mutex);
  return status;
}

// Puts the request into the queue for its paging number and creates that queue if the ring has
// none. gListMutex is held throughout, so no second queue for the same number can be added
// meanwhile.
std::int32_t insertMSGQ(PageRequest* rq) {
  if (rq == nullptr) return 5;
  if (gListMutex == nullptr) return 6;
  std::int32_t r = lock(gListMutex);
  if (r != 0) return r;
  const std::string_view number = wholeNumber(*rq);
  std::int32_t status = 0;
  if (gAnchor == nullptr) {
    MSGQ* q = newQueue(*rq, status);
    if (q != nullptr) {
      // A single queue is its own neighbour on both sides, which lets the walks below end without
      // a null check.
      q->next = q->previous = q;
      gAnchor = q;
      status = PushMSGQ(q, rq);
    }
    unlock(gListMutex);
    return status;
  }
  MSGQ* q = gAnchor;
  int retries = 0;
  do {
    std::int32_t lr = lock(q->mutex);
    if (lr != 0) {
      // The same queue again, but not for ever: a queue whose lock keeps failing ends the walk.
      if (q == gAnchor || ++retries > 25) {
        unlock(gListMutex);
        return lr;
      }
      // This jumps to the loop condition, which is false at the anchor: trying again there would
      // end the walk as if no queue matched. That is why a failure at the anchor returns at once,
      // while other queues get 25 repeats.
      continue;
    }
    retries = 0;
    if (number == std::string_view(q->number, strnlen(q->number, sizeof q->number))) {
      // PushMSGQ locks q again, so this relies on MutexBegin admitting the thread that already
      // holds the mutex.
      status = PushMSGQ(q, rq);
      unlock(q->mutex);
      unlock(gListMutex);
      return status;
    }
    unlock(q->mutex);
    q = q->next;
  } while (q != gAnchor);

  // No queue matched, so a new one goes between the tail and the anchor. With one queue A, tail
  // and anchor are both A, its mutex is taken twice, and both of A's links end up at the new
  // queue.
  MSGQ* tail = gAnchor->previous;
  r = lock(tail->mutex);
  if (r == 0) {
    r = lock(gAnchor->mutex);
    if (r == 0) {
      MSGQ* fresh = newQueue(*rq, status);
      if (fresh != nullptr) {
        fresh->previous = tail;
        fresh->next = gAnchor;
        tail->next = fresh;
        gAnchor->previous = fresh;
        status = PushMSGQ(fresh, rq);
      }
      unlock(gAnchor->mutex);
    } else {
      status = r;
    }
    unlock(tail->mutex);
  } else {
    status = r;
  }
  unlock(gListMutex);
  return status;
}

// Hands the node over for reuse. Its next is overwritten, so the caller must have read that link
// beforehand.
std::int32_t AddToFree(MSGQNode* node) {
  if (node == nullptr) return 1;
  if (ensureFree() != 0 || lock(gFree.mutex) != 0) return kNotObtained;
  node->next = gFree.first;
  gFree.first = node;
  unlock(gFree.mutex);
  return 0;
}

std::int32_t PopMSGQ(MSGQ* q, PageRequest* rq) {
  if (q == nullptr) return 5;
  std::int32_t r = lock(q->mutex);
  if (r != 0) return r;
  if (q->first == nullptr) {
    unlock(q->mutex);
    return 1;
  }
  MSGQNode* node = q->first;
  // Copied before AddToFree, after which another thread may fill the node again. A null rq just
  // discards the front request.
  if (rq != nullptr) copyRequest(*rq, node->request);
  --q->count;
  q->first = node->next;
  // last must not keep pointing at a node that goes to the free list.
  if (q->first == nullptr) q->last = nullptr;
  AddToFree(node);
  unlock(q->mutex);
  return 0;
}

// Positions count from 1, and smaller ones are taken as 1; position 3 follows two links. A
// position beyond the count leaves rq untouched and still returns 0.
std::int32_t PeekMSGQ(MSGQ q, std::int32_t position, PageRequest* rq) {
  std::int32_t r = lock(q.mutex);
  if (r != 0) return r;
  if (position < 1) position = 1;
  if (q.first != nullptr && position <= q.count && rq != nullptr) {
    MSGQNode* n = q.first;
    for (std::int32_t i = 1; i < position && n->next != nullptr; ++i) n = n->next;
    copyRequest(*rq, n->request);
  }
  unlock(q.mutex);
  return 0;
}

std::int32_t SizeOfMSGQ(MSGQ q) {
  if (lock(q.mutex) != 0) return -1;
  unlock(q.mutex);
  return q.count;
}

// Returns 1 for empty, 0 for not empty and kNotObtained when the lock fails, so callers must
// compare with 0 rather than test for truth.
std::int32_t isEmptyMSGQ(MSGQ q) {
  if (lock(q.mutex) != 0) return kNotObtained;
  unlock(q.mutex);
  return q.first == nullptr ? 1 : 0;
}

// Empties the queue; the MSGQ itself and its mutex remain usable.
std::int32_t DeleteMSGQ(MSGQ* q) {
  if (q == nullptr) return 0;
  std::int32_t r = lock(q->mutex);
  if (r != 0) return r;
  MSGQNode* n = q->first;
  while (n != nullptr) {
    // Read first, because AddToFree overwrites the link.
    MSGQNode* next = n->next;
    AddToFree(n);
    n = next;
  }
  q->first = q->last = nullptr;
  q->count = 0;
  unlock(q->mutex);
  return 0;
}

// The queue is emptied under the list lock but stays in the ring, so a later insertMSGQ for its
// number finds it again.
std::int32_t DeleteFromListMSGQ(MSGQ* q) {
  std::int32_t r = lock(gListMutex);
  if (r != 0) return r;
  r = DeleteMSGQ(q);
  unlock(gListMutex);
  return r;
}

std::int32_t isEmptyMSGQLIST() {
  std::int32_t r = lock(gListMutex);
  if (r != 0) return r;
  // This asks whether the ring has queues at all; queues without requests still count.
  std::int32_t empty = gAnchor == nullptr ? 1 : 0;
  unlock(gListMutex);
  return empty;
}

std::int32_t GetNumQs() {
  if (lock(gListMutex) != 0) return -1;
  std::int32_t n = 0;
  if (gAnchor != nullptr) {
    MSGQ* q = gAnchor;
    do {
      // Counts queues that hold requests; one whose lock fails is left out.
      if (isEmptyMSGQ(*q) == 0) ++n;
      q = q->next;
    } while (q != gAnchor);
  }
  unlock(gListMutex);
  return n;
}

// Moves the cursor to the next queue with requests and returns 1, or returns 0 and leaves it
// alone. In a ring A, B, C a cursor at B looks at C, then A. A cursor that is not null must point
// to a queue in the ring.
std::int32_t GetNextMSGQ(MSGQ** cursor) {
  if (cursor == nullptr || lock(gListMutex) != 0) return 0;
  std::int32_t found = 0;
  if (gAnchor != nullptr) {
    MSGQ* start = *cursor;
    MSGQ* q = start == nullptr ? gAnchor : start->next;
    MSGQ* stop = start == nullptr ? gAnchor : start;
    bool first = true;
    // With a cursor the walk ends back at the cursor, which is not looked at again; without one it looks
    // at every queue once, the anchor first.
    while (start == nullptr ? (first || q != stop) : q != stop) {
      first = false;
      if (isEmptyMSGQ(*q) == 0) {
        *cursor = q;
        found = 1;
        break;
      }
      q = q->next;
    }
  }
  unlock(gListMutex);
  return found;
}
