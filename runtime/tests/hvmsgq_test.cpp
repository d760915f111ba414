#include "hvrt/hvmsgq.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "testing/fixture.h"

namespace {
PageRequest page(const std::string& number, const std::string& message) {
  PageRequest rq;
  std::memset(&rq, 0, sizeof rq);
  std::strncpy(rq.pagingNumber, number.c_str(), sizeof rq.pagingNumber - 1);
  std::strncpy(rq.message, message.c_str(), sizeof rq.message - 1);
  rq.port = 21370;
  return rq;
}
}  // namespace

// The queues are process-wide state, so one test walks them through their life.
class MsgqTest : public hvtest::RootTest {};

TEST_F(MsgqTest, RingOfQueues) {
  PageRequest out = page("", "untouched");
  EXPECT_EQ(insertMSGQ(&out), 6);  // no list yet
  ASSERT_EQ(initMSGQLIST(), 0);
  EXPECT_EQ(initMSGQLIST(), 4000);
  EXPECT_EQ(isEmptyMSGQLIST(), 1);
  EXPECT_EQ(GetNumQs(), 0);
  MSGQ* cursor = nullptr;
  EXPECT_EQ(GetNextMSGQ(&cursor), 0);

  PageRequest a1 = page("5551234", "first"), a2 = page("5551234", "second"), b1 = page("5559876", "other");
  ASSERT_EQ(insertMSGQ(&a1), 0);
  ASSERT_EQ(insertMSGQ(&a2), 0);
  ASSERT_EQ(insertMSGQ(&b1), 0);
  EXPECT_EQ(isEmptyMSGQLIST(), 0);
  EXPECT_EQ(GetNumQs(), 2);

  ASSERT_EQ(GetNextMSGQ(&cursor), 1);
  MSGQ* qa = cursor;
  EXPECT_STREQ(qa->name, "5551234");
  EXPECT_EQ(SizeOfMSGQ(*qa), 2);
  ASSERT_EQ(GetNextMSGQ(&cursor), 1);
  MSGQ* qb = cursor;
  EXPECT_STREQ(qb->name, "5559876");
  EXPECT_EQ(qb->next, qa);

  // Peek: position 0 reads the first, beyond the count copies nothing.
  EXPECT_EQ(PeekMSGQ(*qa, 0, &out), 0);
  EXPECT_STREQ(out.message, "first");
  EXPECT_EQ(PeekMSGQ(*qa, 2, &out), 0);
  EXPECT_STREQ(out.message, "second");
  std::strcpy(out.message, "untouched");
  EXPECT_EQ(PeekMSGQ(*qa, 3, &out), 0);
  EXPECT_STREQ(out.message, "untouched");

  // Pop in filing order; an empty queue leaves the record alone.
  EXPECT_EQ(PopMSGQ(qa, &out), 0);
  EXPECT_STREQ(out.message, "first");
  EXPECT_EQ(out.port, 21370);
  EXPECT_EQ(PopMSGQ(qa, &out), 0);
  EXPECT_STREQ(out.message, "second");
  std::strcpy(out.message, "untouched");
  EXPECT_EQ(PopMSGQ(qa, &out), 1);
  EXPECT_STREQ(out.message, "untouched");
  EXPECT_EQ(isEmptyMSGQ(*qa), 1);

  // Only b holds requests: from b the walk comes back to b and finds nothing; from none it finds b.
  cursor = qb;
  EXPECT_EQ(GetNextMSGQ(&cursor), 0);
  EXPECT_EQ(cursor, qb);
  cursor = nullptr;
  EXPECT_EQ(GetNextMSGQ(&cursor), 1);
  EXPECT_EQ(cursor, qb);

  // Emptying keeps the queue in the ring; new requests for the number go into it.
  EXPECT_EQ(DeleteFromListMSGQ(qb), 0);
  EXPECT_EQ(SizeOfMSGQ(*qb), 0);
  EXPECT_EQ(GetNumQs(), 0);
  PageRequest b2 = page("5559876", "again");
  ASSERT_EQ(insertMSGQ(&b2), 0);
  EXPECT_EQ(SizeOfMSGQ(*qb), 1);
  EXPECT_EQ(qa->next, qb);

  // A long paging number names its queue by its first 30 characters and finds it again.
  std::string longNumber(40, '7');
  PageRequest l1 = page(longNumber, "l1"), l2 = page(longNumber, "l2");
  ASSERT_EQ(insertMSGQ(&l1), 0);
  ASSERT_EQ(insertMSGQ(&l2), 0);
  MSGQ* ql = qb->next;
  ASSERT_NE(ql, qa);
  EXPECT_EQ(std::string(ql->name), std::string(30, '7'));
  EXPECT_EQ(SizeOfMSGQ(*ql), 2);
  EXPECT_EQ(ql->next, qa);
  EXPECT_EQ(GetNumQs(), 2);
  // A number that shares those 30 characters is a queue of its own under the same name, found again by its
  // whole number; the first queue keeps only its own requests.
  const std::string sibling = std::string(39, '7') + "8";
  PageRequest m1 = page(sibling, "m1"), m2 = page(sibling, "m2");
  ASSERT_EQ(insertMSGQ(&m1), 0);
  ASSERT_EQ(insertMSGQ(&m2), 0);
  MSGQ* qm = ql->next;
  ASSERT_NE(qm, qa);
  EXPECT_EQ(std::string(qm->name), std::string(30, '7'));
  EXPECT_EQ(std::string(qm->number), sibling);
  EXPECT_EQ(std::string(ql->number), longNumber);
  EXPECT_EQ(SizeOfMSGQ(*qm), 2);
  EXPECT_EQ(SizeOfMSGQ(*ql), 2);
  ASSERT_EQ(PeekMSGQ(*qm, 1, &out), 0);
  EXPECT_STREQ(out.message, "m1");
  EXPECT_EQ(GetNumQs(), 3);

  EXPECT_EQ(DeleteMSGQ(nullptr), 0);
  EXPECT_EQ(AddToFree(nullptr), 1);
  MSGQ bad{};
  EXPECT_EQ(initMSGQ(nullptr, "x"), 5);
  EXPECT_EQ(initMSGQ(&bad, nullptr), 5);
  EXPECT_EQ(bad.mutex, nullptr);  // not set up
  EXPECT_EQ(SizeOfMSGQ(bad), -1);
}
