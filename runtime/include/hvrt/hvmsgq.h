// Named in-process queues of page requests, one per paging number, kept in a ring. Every queue has its own
// mutex; the ring is guarded by "MSGQ_MUX" and the store of spare nodes by "FREE_MUX". Locks wait 120 ms.
#pragma once
#include <cstdint>

#include "hvrt/export.h"
#include "hvrt/hvpage.h"

struct MSGQNode {
  PageRequest request;
  MSGQNode* next;
};

struct MSGQ {
  MSGQNode* last;
  MSGQNode* first;
  void** mutex;  // cell holding the queue's mutex handle, shared by copies of the record
  char name[32];
  std::int32_t count;
  MSGQ* next;
  MSGQ* previous;
};

HVRT_C std::int32_t initMSGQLIST();
HVRT_C std::int32_t initMSGQ(MSGQ* queue, const char* name);
HVRT_C std::int32_t insertMSGQ(PageRequest* request);
HVRT_C std::int32_t PushMSGQ(MSGQ* queue, PageRequest* request);
HVRT_C std::int32_t PopMSGQ(MSGQ* queue, PageRequest* request);
HVRT_C std::int32_t PeekMSGQ(MSGQ queue, std::int32_t position, PageRequest* request);
HVRT_C std::int32_t SizeOfMSGQ(MSGQ queue);
HVRT_C std::int32_t isEmptyMSGQ(MSGQ queue);
HVRT_C std::int32_t DeleteMSGQ(MSGQ* queue);
HVRT_C std::int32_t DeleteFromListMSGQ(MSGQ* queue);
HVRT_C std::int32_t AddToFree(MSGQNode* node);
HVRT_C std::int32_t isEmptyMSGQLIST();
HVRT_C std::int32_t GetNumQs();
HVRT_C std::int32_t GetNextMSGQ(MSGQ** cursor);
