// Named in-process queues of page requests, one per paging number, kept in a ring. Every queue has its own
// mutex; the ring is guarded by "MSGQ_MUX" and the store of spare nodes by "FREE_MUX". Locks wait 120 ms.
#pragma once
#include <cstdint>

#include "hvrt/export.h"
#include "hvrt/hvpage.h"
#include "hvrt/hvsync.h"

struct MSGQNode {
  PageRequest request;
  MSGQNode* next;
};

struct MSGQ {
  MSGQNode* last;
  MSGQNode* first;
  void** mutex;   // cell holding the queue's mutex handle, shared by copies of the record
  char name[32];  // the first 30 characters of the paging number
  std::int32_t count;
  MSGQ* next;
  MSGQ* previous;
  // The whole paging number, by which a request finds its queue: two numbers that share their first 30
  // characters are two queues (and two calls), though their names are the same.
  char number[sizeof(PageRequest::pagingNumber) + 1];
};

// Results. The two mutex results of hvsync.h have one meaning throughout: 4000 (HV_MUTEX_EXISTED) means a
// mutex of that name existed already, so nothing was set up; 4001 (HV_MUTEX_TIMEOUT) means a lock was not
// obtained within 120 ms (or its last owner ended without releasing it). Any other lock failure returns the
// platform's error code of the wait, 6 for an invalid mutex handle; 8 means no memory for a queue or node.

// Sets up the ring once per process: 0; 4000 when it was set up already (nothing changes); 1 when the
// handle cell cannot be had; otherwise the mutex creation's error code.
HVRT_C std::int32_t initMSGQLIST();
// Sets up one queue record under name (its number too): 0; 5 for a null record; 4000 when its mutex existed
// already (the record is not set up); 1 when the handle cell cannot be had; otherwise the creation's error
// code.
HVRT_C std::int32_t initMSGQ(MSGQ* queue, const char* name);
// Files a copy of the request into the queue of its whole paging number, making the queue (named by the
// number's first 30 characters, with a mutex of its own) when it is the number's first request: 0, 5 for a
// null request, 6 before initMSGQLIST, 8, or a lock failure.
HVRT_C std::int32_t insertMSGQ(PageRequest* request);
// Appends a copy of the request: 0, 5 for a null argument, 8, or a lock failure.
HVRT_C std::int32_t PushMSGQ(MSGQ* queue, PageRequest* request);
// Moves the first request into *request: 0; 1 when the queue is empty (*request untouched); 5 for a null
// queue; a lock failure.
HVRT_C std::int32_t PopMSGQ(MSGQ* queue, PageRequest* request);
// Copies the request at position (from 1; below 1 reads the first) without removing it; nothing is copied
// past the count. 0, or a lock failure.
HVRT_C std::int32_t PeekMSGQ(MSGQ queue, std::int32_t position, PageRequest* request);
// The count of the record passed; -1 on a lock failure.
HVRT_C std::int32_t SizeOfMSGQ(MSGQ queue);
// 1 when the record passed has no first node, 0 when it has; 4001 on a lock failure (callers take any
// non-zero result for empty).
HVRT_C std::int32_t isEmptyMSGQ(MSGQ queue);
// Empties the queue, its nodes going to the free store: 0 (also for a null queue), or a lock failure.
HVRT_C std::int32_t DeleteMSGQ(MSGQ* queue);
// DeleteMSGQ under the ring's mutex; the queue stays in the ring. 0, or a lock failure.
HVRT_C std::int32_t DeleteFromListMSGQ(MSGQ* queue);
// Pushes a spare node onto the free store: 0; 1 for a null node; 4001 when the store cannot be locked.
HVRT_C std::int32_t AddToFree(MSGQNode* node);
// 1 before the first queue exists, 0 after; a lock failure.
HVRT_C std::int32_t isEmptyMSGQLIST();
// The number of queues holding at least one request; -1 on a lock failure.
HVRT_C std::int32_t GetNumQs();
// Moves *cursor to the next queue after it (from the first queue when it is null) that holds requests: 1;
// 0 when there is none other (also on a lock failure), the cursor unchanged.
HVRT_C std::int32_t GetNextMSGQ(MSGQ** cursor);
