// The replica pair of testing/ (orders.qsf on Alpha and Beta) with a session of this
// process, and the notes the replication check's tests write into a copy.
#pragma once
#include <quillo/ocppq801.h>

#include <string>
#include <vector>

#include "testing/quillo.h"
#include "testing/replicas.h"

namespace hvtest {

class SessionPairTest : public ReplicaPairTest {
 protected:
  // Both copies of the pair get the same file name, one for each server.
  SessionPairTest() : ReplicaPairTest("orders.qsf", "orders.qsf") {}
  void SetUp() override {
    ReplicaPairTest::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function, so without this check the
    // session would start on a half-built pair.
    if (HasFatalFailure()) return;
    ASSERT_EQ(session_.Initialize(801, 0, nullptr, 0), 0u);
  }
  void TearDown() override {
    // The session ends before the base class takes the pair down, the reverse of the order in
    // SetUp.
    session_.Term();
    ReplicaPairTest::TearDown();
  }

  OQQuilloSession session_;

 public:
  // A replication formula note: destination titles, source servers, the selection it replicates.
  static QNOTEID formulaNote(const std::string& path, const std::vector<std::string>& titles,
                             const std::vector<std::string>& sources, const std::string& formula) {
    // Stays 0 when a step fails, since an ASSERT inside the lambda leaves only the lambda. Callers
    // can take 0 as no note written.
    QNOTEID id = 0;
    withDb(path, [&](QDBHANDLE db) {
      QNOTEHANDLE n = 0;
      ASSERT_EQ(QSFNoteCreate(db, &n), 0);
      uint16_t cls = QNOTE_CLASS_REPLFORMULA;
      ASSERT_EQ(qcNoteHeaderSet(n, QHDR_CLASS, &cls), 0);
      // The first title creates the list item and later ones are appended to it. An empty vector
      // leaves the note without the item; the source servers below work the same way.
      for (std::size_t i = 0; i < titles.size(); ++i)
        ASSERT_EQ(i ? QSFItemAppendTextList(n, "$TITLE", titles[i].c_str(), 0xFFFF, 1)
                    : QSFItemCreateTextList(n, "$TITLE", titles[i].c_str(), 0xFFFF),
                  0);
      for (std::size_t i = 0; i < sources.size(); ++i)
        ASSERT_EQ(i ? QSFItemAppendTextList(n, "$ReplSrcServers", sources[i].c_str(), 0xFFFF, 1)
                    : QSFItemCreateTextList(n, "$ReplSrcServers", sources[i].c_str(), 0xFFFF),
                  0);
      QMEMHANDLE f = 0;
      uint16_t len = 0;
      QSTATUS err = 0;
      ASSERT_EQ(QSFFormulaCompile(nullptr, 0, formula.c_str(), static_cast<uint16_t>(formula.size()), &f,
                                  &len, &err, nullptr, nullptr, nullptr, nullptr),
                0);
      // The compiled formula is reached through its locked handle, so unlocking and freeing have
      // to wait until the item has been appended.
      ASSERT_EQ(QSFItemAppend(n, 0, "$ReplFormula", 12, QTYPE_FORMULA, qcMemLock(f), len), 0);
      qcMemUnlock(f);
      qcMemFree(f);
      ASSERT_EQ(QSFNoteUpdate(n, 0), 0);
      // The id is read after the update has stored the note and before the close ends the use of
      // its handle.
      qcNoteHeaderGet(n, QHDR_ID, &id);
      QSFnoteClose(n);
    });
    return id;
  }
};

}  // namespace hvtest
